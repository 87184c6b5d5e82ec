#pragma once

// What every non-blocking socket of ours needs, the same on Linux and macOS.

#include <sys/socket.h>

namespace corvane {

// Flags for send(2): no SIGPIPE from a peer that went away. macOS has no MSG_NOSIGNAL; there
// `prepare_socket` sets SO_NOSIGPIPE on the socket instead.
#ifdef MSG_NOSIGNAL
inline constexpr int send_flags = MSG_NOSIGNAL;
#else
inline constexpr int send_flags = 0;
#endif

// After a failed call on a non-blocking descriptor: true when it only has to wait and try again.
bool would_block();

// Close-on-exec (a process the simulator starts must not inherit it) and non-blocking.
bool make_nonblocking(int fd);

// `make_nonblocking`, and no SIGPIPE on macOS.
bool prepare_socket(int fd);

}  // namespace corvane
