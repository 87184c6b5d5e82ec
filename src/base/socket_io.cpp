/*
 * Sets descriptors up through fcntl and reads errno to tell a wait from a real failure.
 */
#include "base/socket_io.h"

#include <fcntl.h>

#include <cerrno>

namespace corvane {

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

bool make_nonblocking(int fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // F_SETFL replaces the whole set of flags, so the present ones are read and kept.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool prepare_socket(int fd) {
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return make_nonblocking(fd);
}

}  // namespace corvane
