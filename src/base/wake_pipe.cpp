/*
 * Makes a call from another thread visible to poll: a byte written turns the read end readable
 * until it is drained.
 */
#include "base/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace corvane {

WakePipe::WakePipe() {
    int fds[2];
    // Both members stay -1, which the other methods test before use.
    if (::pipe(fds) != 0) return;
    for (int fd : fds) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    read_ = fds[0];
    write_ = fds[1];
}

WakePipe::~WakePipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
}

void WakePipe::wake() const {
    if (write_ >= 0) [[maybe_unused]] auto n = ::write(write_, "", 1);
}

void WakePipe::drain() const {
    char sink[64];
    // Ends when the emptied, non-blocking pipe makes read fail.
    while (read_ >= 0 && ::read(read_, sink, sizeof sink) > 0) {
    }
}

}  // namespace corvane
