#pragma once

// What every non-blocking socket of ours needs, behind one interface on every system: the system's
// socket headers, and the few calls whose form differs between POSIX and Winsock 2. Descriptors are
// `int` everywhere; on Windows a socket handle is a kernel handle, which 64-bit Windows keeps within
// 32 bits (so that 32-bit processes can share them), so it fits. socket_io_posix.cpp and
// socket_io_win.cpp implement it; the build picks one.

#include <cerrno>
#include <cstddef>
#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace corvane {

// Flags for send(2): no SIGPIPE from a peer that went away. macOS has no MSG_NOSIGNAL; there
// `prepare_socket` sets SO_NOSIGPIPE on the socket instead. Windows raises no signal at all.
#ifdef MSG_NOSIGNAL
inline constexpr int send_flags = MSG_NOSIGNAL;
#else
inline constexpr int send_flags = 0;
#endif

// The error code of a connection attempt that ran out of time, for `socket_error_text`.
#if defined(_WIN32)
inline constexpr int timed_out_error = WSAETIMEDOUT;
#else
inline constexpr int timed_out_error = ETIMEDOUT;
#endif

// A byte count or -1, as send(2) and recv(2) return it.
using IoCount = std::ptrdiff_t;

// Starts the system's sockets for the process, once (Winsock 2.2 on Windows; nothing elsewhere).
// open_socket does it too; name resolution before any socket needs it first.
void start_sockets();

// A new socket, or -1 (the reason in `socket_error()`). Not inherited by programs the process starts. A datagram socket on Windows is also told to
// ignore the ICMP "port unreachable" of an earlier send, which would fail its next receive.
int open_socket(int family, int type, int protocol);
void close_socket(int fd);
// Ends both directions of a connection: a thread waiting on it wakes and finds it closed; the
// descriptor stays open until close_socket.
void shutdown_socket(int fd);
// accept(2): the new connection's socket (not inherited, blocking as the system gives it), or -1.
int accept_socket(int listener);
// A second descriptor of the same socket, for another thread; -1 on failure.
int duplicate_socket(int fd);

// The reason of the last failed socket call on this thread (errno, or WSAGetLastError() on Windows)
// and its text.
int socket_error();
std::string socket_error_text(int error);

// After a failed call on a non-blocking descriptor: true when it only has to wait and try again.
bool would_block();
// After a failed call: true when a signal cut it short and it may simply be made again.
bool interrupted();
// After connect(2) on a non-blocking socket failed: true when the connection is under way.
bool connect_pending();
// After accept(2) failed: true when only that one connection was lost, not the listener.
bool connection_aborted();

// Close-on-exec (a process the simulator starts must not inherit it) and non-blocking.
bool make_nonblocking(int fd);

// `make_nonblocking`, and no SIGPIPE on macOS.
bool prepare_socket(int fd);

// setsockopt(2) with an `int` value.
bool set_int_option(int fd, int level, int name, int value);
// For a listening TCP socket: a restarted server may take its port back while connections of the
// last one linger (SO_REUSEADDR on POSIX). On Windows, where SO_REUSEADDR would let another program
// take over a bound port, the port is claimed exclusively instead; lingering connections do not
// keep it from being bound there.
void reuse_listen_address(int fd);
// The pending error of a socket (SO_ERROR), read and cleared.
int pending_error(int fd);

IoCount send_bytes(int fd, const void* data, std::size_t size);
IoCount receive_bytes(int fd, void* data, std::size_t size);
IoCount send_to(int fd, const void* data, std::size_t size, const sockaddr* to, int to_length);
IoCount receive_from(int fd, void* data, std::size_t size, sockaddr* from, int* from_length);

// One entry of `poll_sockets`, as poll(2) takes it.
#if defined(_WIN32)
using PollItem = WSAPOLLFD;
#else
using PollItem = pollfd;
#endif
inline PollItem poll_item(int fd, short events) {
    PollItem item{};
    item.fd = static_cast<decltype(item.fd)>(fd);
    item.events = events;
    return item;
}
// poll(2) over sockets (and, on POSIX, pipes); `ms` < 0 waits without limit. Entries with a
// negative descriptor are skipped, on every system.
int poll_sockets(PollItem* items, std::size_t count, int ms);

// A pair of descriptors for waking a thread that waits in `poll_sockets`: `wake` makes `read_fd`
// readable until `drain` empties it again. A pipe on POSIX, a connected loopback UDP pair on Windows,
// where poll waits on sockets only. Both ends are non-blocking; false when the system gave none.
struct WakePair {
    int read_fd = -1;
    int write_fd = -1;
};
bool open_wake_pair(WakePair& pair);
void close_wake_pair(WakePair& pair);
void wake(const WakePair& pair);
void drain(const WakePair& pair);

// How often a thread the flight loop hands work to (the UDP sender, the relay link) looks at its
// queue. The frame never wakes such a thread: a wake-up is a system call in the frame, the woken
// thread tends to be put on the frame's own processor and take it over for a while (perf showed it
// at every frame that queued a datagram), and on Windows the call may cross into another process
// (under Wine every socket call goes through its server) and keep the frame waiting for
// milliseconds on a busy machine. A receiver learns a sender's clock from its fastest packets, so
// these few milliseconds of send delay do not move where it draws the plane.
inline constexpr double queue_look_interval = 0.005;  // s

}  // namespace corvane
