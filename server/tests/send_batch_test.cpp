// Batched sends, through io_uring and one by one: each send ends at once with its own result.

#include "io/send_batch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::relay {
namespace {

// Both ends of a non-blocking stream socket pair; closed at the end.
struct Pair {
    int ours = -1;
    int theirs = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        ours = fds[0];
        theirs = fds[1];
        ::fcntl(ours, F_SETFL, O_NONBLOCK);
        ::fcntl(theirs, F_SETFL, O_NONBLOCK);
    }
    ~Pair() {
        if (ours >= 0) ::close(ours);
        if (theirs >= 0) ::close(theirs);
    }
    std::vector<std::uint8_t> received() const {
        std::vector<std::uint8_t> all;
        std::uint8_t buf[4096];
        for (ssize_t n; (n = ::read(theirs, buf, sizeof buf)) > 0;) all.insert(all.end(), buf, buf + n);
        return all;
    }
};

class SendBatchTest : public ::testing::TestWithParam<SendBatch::Mode> {
protected:
    void SetUp() override {
        if (batch.mode() != GetParam()) GTEST_SKIP() << "io_uring is not available here";
    }
    SendBatch batch{GetParam()};
};

TEST_P(SendBatchTest, SendsOfABatchArriveInOrderEachWithItsOwnResult) {
    // More sends than one submission takes, interleaved over three sockets.
    Pair pairs[3];
    std::vector<std::uint8_t> bytes(600);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i / 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) batch.add(pairs[i % 3].ours, {&bytes[i], 1});
    const auto results = batch.submit();
    ASSERT_EQ(results.size(), bytes.size());
    for (const ssize_t r : results) EXPECT_EQ(r, 1);
    for (const Pair& p : pairs) {
        const auto got = p.received();
        ASSERT_EQ(got.size(), 200u);
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<std::uint8_t>(i)) << i;
    }
    EXPECT_TRUE(batch.submit().empty()) << "a batch is sent once";
}

TEST_P(SendBatchTest, FullClosedAndWrongSocketsFailAloneWithoutWaiting) {
    Pair full, closed, fine;
    ::close(closed.theirs);
    closed.theirs = -1;
    const std::vector<std::uint8_t> big(8 << 20, 7);
    const std::vector<std::uint8_t> small(99, 1);
    batch.add(full.ours, big);    // takes what fits, and no more
    batch.add(full.ours, small);  // no room left: does not wait for it
    batch.add(closed.ours, small);
    batch.add(-1, small);
    batch.add(fine.ours, small);
    const auto results = batch.submit();  // with no SIGPIPE, or the test would end here
    ASSERT_EQ(results.size(), 5u);
    EXPECT_GT(results[0], 0);
    EXPECT_LT(results[0], static_cast<ssize_t>(big.size()));
    EXPECT_EQ(results[1], -EAGAIN);
    EXPECT_EQ(results[2], -EPIPE);
    EXPECT_EQ(results[3], -EBADF);
    EXPECT_EQ(results[4], 99);
    EXPECT_EQ(fine.received(), small);
}

INSTANTIATE_TEST_SUITE_P(Modes, SendBatchTest, ::testing::Values(SendBatch::Mode::ring, SendBatch::Mode::plain),
                         [](const auto& info) { return info.param == SendBatch::Mode::ring ? "ring" : "plain"; });

}  // namespace
}  // namespace corvane::relay
