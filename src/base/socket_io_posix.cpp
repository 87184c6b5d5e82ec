#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/socket_io.h"

namespace corvane {

void start_sockets() {}

int open_socket(int family, int type, int protocol) {
    const int fd = ::socket(family, type, protocol);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

int accept_socket(int listener) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

int duplicate_socket(int fd) {
    const int copy = ::dup(fd);
    // dup does not carry close-on-exec over to the copy, so it is set again. The non-blocking mode
    // needs no such step: both descriptors share it.
    if (copy >= 0) ::fcntl(copy, F_SETFD, FD_CLOEXEC);
    return copy;
}

void close_socket(int fd) { ::close(fd); }

void shutdown_socket(int fd) { ::shutdown(fd, SHUT_RDWR); }

int socket_error() { return errno; }

// std::strerror is not safe from several threads at once; this is.
std::string socket_error_text(int error) { return std::system_category().message(error); }

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

bool interrupted() { return errno == EINTR; }

// A connect cut short by a signal goes on in the background, so EINTR counts as under way, and
// repeating the call is not the answer.
bool connect_pending() { return errno == EINPROGRESS || errno == EINTR; }

bool connection_aborted() { return errno == ECONNABORTED; }

bool make_nonblocking(int fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const int flags = ::fcntl(fd, F_GETFL, 0);
    // The flags read above are kept, since F_SETFL replaces them all; a failed read (-1) must not
    // be combined with O_NONBLOCK.
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool prepare_socket(int fd) {
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return make_nonblocking(fd);
}

bool set_int_option(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

void reuse_listen_address(int fd) { set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

int pending_error(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    // When the query itself fails, its own errno stands in for the socket's error, so 0 still
    // means no error.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

IoCount send_bytes(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, send_flags); }

IoCount receive_bytes(int fd, void* data, std::size_t size) { return ::recv(fd, data, size, 0); }

IoCount send_to(int fd, const void* data, std::size_t size, const sockaddr* to, int to_length) {
    return ::sendto(fd, data, size, send_flags, to, static_cast<socklen_t>(to_length));
}

IoCount receive_from(int fd, void* data, std::size_t size, sockaddr* from, int* from_length) {
    // The length goes in as the buffer's room and comes back as the address's size; the local copy
    // bridges `int` and socklen_t.
    socklen_t length = static_cast<socklen_t>(*from_length);
    const IoCount n = ::recvfrom(fd, data, size, 0, from, &length);
    *from_length = static_cast<int>(length);
    return n;
}

int poll_sockets(PollItem* items, std::size_t count, int ms) {
    return ::poll(items, static_cast<nfds_t>(count), ms);
}

bool open_wake_pair(WakePair& pair) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    // Non-blocking at both ends: `drain` stops once the pipe is empty, and `wake` returns when it
    // is full.
    make_nonblocking(fds[0]);
    make_nonblocking(fds[1]);
    pair = {fds[0], fds[1]};
    return true;
}

void close_wake_pair(WakePair& pair) {
    if (pair.read_fd >= 0) ::close(pair.read_fd);
    if (pair.write_fd >= 0) ::close(pair.write_fd);
    // Back to -1, so a second close does nothing and cannot hit a descriptor number the system has
    // since reused.
    pair = {};
}

void wake(const WakePair& pair) {
    if (pair.write_fd < 0) return;
    const char byte = 1;
    // A full pipe is awake already.
    while (::write(pair.write_fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

void drain(const WakePair& pair) {
    char sink[64];
    if (pair.read_fd < 0) return;
    // Many wakes fold into one drain: with 100 bytes pending, the reads give 64, 36 and then -1.
    while (::read(pair.read_fd, sink, sizeof sink) > 0) {
    }
}

}  // namespace corvane
