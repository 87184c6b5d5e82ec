#include "io/send_batch.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/socket_io.h"

#if CORVANE_HAVE_IO_URING
#include <liburing.h>
#endif

namespace corvane::relay {

ssize_t send_now(int fd, std::span<const std::uint8_t> bytes) {
    for (;;) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), send_flags | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
}

#if CORVANE_HAVE_IO_URING

struct SendBatch::Ring {
    static constexpr unsigned entries = 256;  // sends per submission; a larger batch takes several
    io_uring ring{};
    bool ok = false;

    Ring() { ok = io_uring_queue_init(entries, &ring, 0) == 0; }
    ~Ring() {
        if (ok) io_uring_queue_exit(&ring);
    }

    // Sends sends[first, first + count) and stores their results.
    void run(std::span<const Send> sends, std::size_t first, std::vector<ssize_t>& results) {
        for (std::size_t i = 0; i < sends.size(); ++i) {
            io_uring_sqe* sqe = io_uring_get_sqe(&ring);
            // MSG_DONTWAIT makes a send without room end at once with -EAGAIN instead of waiting
            // in the kernel for room, so every send has ended when its completion is read below.
            io_uring_prep_send(sqe, sends[i].fd, sends[i].bytes.data(), sends[i].bytes.size(),
                               send_flags | MSG_DONTWAIT);
            io_uring_sqe_set_data64(sqe, first + i);
        }
        std::size_t done = 0;
        int retries = 0;
        while (done < sends.size()) {
            const int rc = io_uring_submit_and_wait(&ring, 1);
            const bool passing = rc == -EINTR || rc == -EAGAIN || rc == -EBUSY;
            if (rc < 0 && (!passing || ++retries > max_retries)) {
                // The ring itself fails. What it did not take is reported as failed (those
                // connections close, and their clients connect again) and the ring is not
                // used again: sending it now one by one could send some twice.
                for (std::size_t i = 0; i < sends.size(); ++i) {
                    if (results[first + i] == pending) results[first + i] = -EIO;
                }
                ok = false;
                return;
            }
            unsigned head = 0;
            unsigned seen = 0;
            io_uring_cqe* cqe = nullptr;
            io_uring_for_each_cqe(&ring, head, cqe) {
                results[io_uring_cqe_get_data64(cqe)] = cqe->res;
                ++seen;
            }
            io_uring_cq_advance(&ring, seen);
            done += seen;
        }
    }

    static constexpr int max_retries = 100;
    static constexpr ssize_t pending = -EINPROGRESS;
};

SendBatch::SendBatch(Mode wanted) {
    if (wanted != Mode::ring) return;
    ring_ = std::make_unique<Ring>();
    if (!ring_->ok) ring_.reset();
}

#else

// Never made: without io_uring every batch is sent plainly.
struct SendBatch::Ring {
    static constexpr unsigned entries = 1;
    bool ok = false;
    void run(std::span<const Send>, std::size_t, std::vector<ssize_t>&) {}
    static constexpr ssize_t pending = -EINPROGRESS;
};

SendBatch::SendBatch(Mode) {}

#endif

SendBatch::~SendBatch() = default;

SendBatch::Mode SendBatch::mode() const { return ring_ ? Mode::ring : Mode::plain; }

void SendBatch::add(int fd, std::span<const std::uint8_t> bytes) { sends_.push_back({fd, bytes}); }

std::span<const ssize_t> SendBatch::submit() {
    results_.clear();
    if (ring_ && !ring_->ok) ring_.reset();  // it failed in an earlier batch
    if (ring_) {
        results_.assign(sends_.size(), Ring::pending);
        for (std::size_t first = 0; first < sends_.size(); first += Ring::entries) {
            const std::size_t count = std::min<std::size_t>(Ring::entries, sends_.size() - first);
            if (ring_->ok) {
                ring_->run(std::span<const Send>(sends_).subspan(first, count), first, results_);
            } else {
                std::fill_n(results_.begin() + static_cast<std::ptrdiff_t>(first), count, -EIO);
            }
        }
    } else {
        for (const Send& s : sends_) results_.push_back(send_now(s.fd, s.bytes));
    }
    sends_.clear();
    return results_;
}

}  // namespace corvane::relay
