// The socket seam on the system it is built for (Linux here; Windows under Wine in the cross build).

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/socket_io.h"
#include "base/stop_signal.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A non-blocking UDP socket bound to a free loopback port, and that port's address.
struct LoopbackUdp {
    int fd = open_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};

    // The port in the zeroed address is 0, so bind lets the system pick a free one and getsockname
    // writes it back for to(). The chain stops at the first failure, so the error text belongs to
    // the call that failed.
    LoopbackUdp() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                           ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                           make_nonblocking(fd);
        EXPECT_TRUE(bound) << socket_error_text(socket_error());
    }
    ~LoopbackUdp() {
        if (fd >= 0) close_socket(fd);
    }
    const sockaddr* to() const { return reinterpret_cast<const sockaddr*>(&address); }
};

TEST(SocketIo, DatagramOverLoopbackReachesTheSocketAndItsDuplicate) {
    LoopbackUdp receiver;
    LoopbackUdp sender;
    char buffer[16];
    sockaddr_storage from{};
    int from_length = sizeof from;
    // Nothing has been sent yet, so the read must fail at once instead of waiting. The reason is
    // asked for directly afterwards, before another socket call can replace the last error.
    EXPECT_LT(receive_from(receiver.fd, buffer, sizeof buffer, reinterpret_cast<sockaddr*>(&from), &from_length), 0);
    EXPECT_TRUE(would_block());

    const int copy = duplicate_socket(receiver.fd);
    ASSERT_GE(copy, 0) << socket_error_text(socket_error());
    ASSERT_TRUE(make_nonblocking(copy));
    ASSERT_EQ(send_to(sender.fd, "ping", 4, receiver.to(), sizeof receiver.address), 4);
    StopSignal stop;
    // The wait is on the copy although the datagram went to the receiver's port: both descriptors
    // name one socket. Five seconds is only the upper limit.
    ASSERT_EQ(wait_for(stop, copy, POLLIN, Deadline::in(5)), WaitResult::ready);
    from_length = sizeof from;
    const IoCount n = receive_from(copy, buffer, sizeof buffer, reinterpret_cast<sockaddr*>(&from), &from_length);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::memcmp(buffer, "ping", 4), 0);
    // The sender was bound before it sent, so the datagram carries that port as its source.
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&from)->sin_port, sender.address.sin_port);
    close_socket(copy);
}

TEST(SocketIo, WakePairTurnsReadableUntilDrained) {
    WakePair pair;
    ASSERT_TRUE(open_wake_pair(pair));
    PollItem item = poll_item(pair.read_fd, POLLIN);
    EXPECT_EQ(poll_sockets(&item, 1, 0), 0);
    // Two wakes before one drain: the drain must take both away, or the last poll would still find
    // the pair readable.
    wake(pair);
    wake(pair);
    item = poll_item(pair.read_fd, POLLIN);
    EXPECT_EQ(poll_sockets(&item, 1, 5000), 1);
    EXPECT_NE(item.revents & POLLIN, 0);
    drain(pair);
    item = poll_item(pair.read_fd, POLLIN);
    EXPECT_EQ(poll_sockets(&item, 1, 0), 0);
    close_wake_pair(pair);
    EXPECT_EQ(pair.read_fd, -1);
}

TEST(SocketIo, StopSignalEndsAWaitAtOnceAndNegativeDescriptorsAreSkipped) {
    LoopbackUdp quiet;  // nothing ever arrives
    StopSignal stop;
    const auto start = std::chrono::steady_clock::now();
    std::thread raiser([&] {
        std::this_thread::sleep_for(50ms);
        stop.raise();
    });
    // The item with -1 must count neither as ready nor as an error, and no data comes for the
    // other, so only the raise can end this wait.
    PollItem items[2] = {poll_item(-1, POLLIN), poll_item(quiet.fd, POLLIN)};
    EXPECT_EQ(wait_for(stop, items, Deadline::in(30)), WaitResult::stopped);
    raiser.join();
    // The raise comes after about 50 ms. The limit of 5 s leaves room for a slow machine and still
    // proves that the 30 s deadline was not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // A short sleep with nothing to watch ends by its deadline, not as if stopped.
    StopSignal idle;
    EXPECT_TRUE(sleep_until(idle, Deadline::in(0.05)));
}

}  // namespace
}  // namespace corvane
