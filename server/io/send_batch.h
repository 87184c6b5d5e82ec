#pragma once

// Sends for many sockets at once. The relay writes hundreds of small messages a millisecond, each
// to another socket, and on a virtual machine the system call around each send costs about as
// much as the send itself. Where the kernel offers io_uring, one call submits every send of a
// batch; elsewhere each is a send() of its own. Either way a send never waits: the sockets are
// non-blocking and each send asks not to wait, so it takes what the socket has room for and
// reports how much, and the caller keeps the rest.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace corvane::relay {

// Sends `bytes` on non-blocking `fd` without SIGPIPE: bytes taken, or -errno (-EAGAIN: no room).
ssize_t send_now(int fd, std::span<const std::uint8_t> bytes);

class SendBatch {
public:
    enum class Mode {
        ring,   // one io_uring submission for the whole batch
        plain,  // a send() each
    };

    // Falls back to plain when no ring can be set up (an older kernel, or io_uring switched off).
    explicit SendBatch(Mode wanted);
    ~SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

    Mode mode() const;

    // Queues a send; `bytes` must stay as they are until submit() returns.
    void add(int fd, std::span<const std::uint8_t> bytes);
    // Sends everything added since the last call and returns one result per add(), in order, as
    // send_now() gives them. Every send has ended when it returns.
    std::span<const ssize_t> submit();

private:
    struct Ring;
    struct Send {
        int fd;
        std::span<const std::uint8_t> bytes;
    };

    std::unique_ptr<Ring> ring_;  // null: plain
    std::vector<Send> sends_;
    std::vector<ssize_t> results_;
};

}  // namespace corvane::relay
