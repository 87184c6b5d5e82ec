#include "base/socket_io.h"

#include <mswsock.h>

#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace corvane {

// Winsock 2.2, started once for the life of the process: the plug-in's threads may still hold
// sockets while the simulator unloads it, and WSACleanup would pull them away underneath.
void start_sockets() {
    // Threads that arrive together wait here until the first has finished WSAStartup, so none goes
    // on too early.
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

namespace {

// Through unsigned int first, so that a value with its top bit set is not sign-extended: on 64-bit
// Windows -2 becomes 0xFFFFFFFE, not 0xFFFFFFFFFFFFFFFE.
SOCKET handle(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

// Winsock takes lengths as `int`. A larger size is cut to the maximum rather than turning
// negative, and the caller sees a partial count, as with any short send.
int clamp_size(std::size_t size) { return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size); }

}  // namespace

int open_socket(int family, int type, int protocol) {
    start_sockets();
    const SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return -1;
    // FALSE switches off the reporting of an unreachable port as a connection reset on a later
    // receive. It applies to datagram sockets only.
    if (type == SOCK_DGRAM) {
        BOOL report = FALSE;
        DWORD returned = 0;
        WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    }
    return static_cast<int>(s);
}

int accept_socket(int listener) {
    const SOCKET s = ::accept(handle(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return -1;
    // accept has no flag for this, so inheritance is taken away afterwards.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<int>(s);
}

int duplicate_socket(int fd) {
    WSAPROTOCOL_INFOW info{};
    // Two steps, as Winsock has no dup: the socket is described for this same process, and the
    // description is then opened as a second descriptor. Either step failing gives -1.
    if (WSADuplicateSocketW(handle(fd), GetCurrentProcessId(), &info) != 0) return -1;
    const SOCKET s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

void close_socket(int fd) { ::closesocket(handle(fd)); }

void shutdown_socket(int fd) { ::shutdown(handle(fd), SD_BOTH); }

int socket_error() { return WSAGetLastError(); }

std::string socket_error_text(int error) { return std::system_category().message(error); }

bool would_block() {
    const int e = WSAGetLastError();
    return e == WSAEWOULDBLOCK || e == WSAEINTR;
}

bool interrupted() { return WSAGetLastError() == WSAEINTR; }

bool connect_pending() {
    const int e = WSAGetLastError();
    // Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK, where POSIX says
    // EINPROGRESS.
    return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS || e == WSAEINTR;
}

bool connection_aborted() {
    const int e = WSAGetLastError();
    // A peer that resets before it is accepted shows up here as WSAECONNRESET, and the listener
    // stays usable.
    return e == WSAECONNABORTED || e == WSAECONNRESET;
}

bool make_nonblocking(int fd) {
    u_long on = 1;
    // Sets the mode only; inheritance was already settled when the socket was made.
    return ::ioctlsocket(handle(fd), FIONBIO, &on) == 0;
}

bool prepare_socket(int fd) { return make_nonblocking(fd); }

bool set_int_option(int fd, int level, int name, int value) {
    return ::setsockopt(handle(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

void reuse_listen_address(int fd) { set_int_option(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); }

int pending_error(int fd) {
    int error = 0;
    int length = sizeof error;
    // If the query fails, its own error code is returned, so 0 still means no error.
    if (::getsockopt(handle(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        return WSAGetLastError();
    }
    return error;
}

IoCount send_bytes(int fd, const void* data, std::size_t size) {
    return ::send(handle(fd), static_cast<const char*>(data), clamp_size(size), 0);
}

IoCount receive_bytes(int fd, void* data, std::size_t size) {
    return ::recv(handle(fd), static_cast<char*>(data), clamp_size(size), 0);
}

IoCount send_to(int fd, const void* data, std::size_t size, const sockaddr* to, int to_length) {
    return ::sendto(handle(fd), static_cast<const char*>(data), clamp_size(size), 0, to, to_length);
}

IoCount receive_from(int fd, void* data, std::size_t size, sockaddr* from, int* from_length) {
    return ::recvfrom(handle(fd), static_cast<char*>(data), clamp_size(size), 0, from, from_length);
}

int poll_sockets(PollItem* items, std::size_t count, int ms) {
    // As poll(2) does, an entry whose descriptor is negative is skipped (WSAPoll would call it
    // invalid); WSAPoll also refuses an empty set, where a plain sleep waits the same.
    std::vector<WSAPOLLFD> valid;
    // Where each kept entry came from. With descriptors 7, -1 and 9, `valid` holds 7 and 9 and
    // `at` holds 0 and 2, so the second result goes back to items[2].
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < count; ++i) {
        // Cleared for every entry, so skipped ones, a timeout or a failure leave no old events
        // behind.
        items[i].revents = 0;
        if (static_cast<int>(items[i].fd) < 0) continue;
        valid.push_back(items[i]);
        at.push_back(i);
    }
    if (valid.empty()) {
        ::Sleep(ms < 0 ? INFINITE : static_cast<DWORD>(ms));
        return 0;
    }
    const int r = ::WSAPoll(valid.data(), static_cast<ULONG>(valid.size()), ms);
    // Results are copied back only when something is ready; on 0 or an error the cleared values
    // stand.
    for (std::size_t k = 0; r > 0 && k < valid.size(); ++k) items[at[k]].revents = valid[k].revents;
    return r;
}

// Two UDP sockets on the loopback address, each connected to the other: a datagram sent on one
// makes the other readable, and nothing else can reach it (a connected UDP socket takes datagrams
// from its peer only).
bool open_wake_pair(WakePair& pair) {
    const int reader = open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const int writer = open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // The port stays 0, so the system picks a free one at each bind and both sockets can use this
    // same address.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in reader_at{}, writer_at{};
    int reader_len = sizeof reader_at, writer_len = sizeof writer_at;
    // The order matters: each socket must be bound before getsockname can tell its port, and both
    // ports must be known before either can connect to the other. The chain stops at the first
    // failure.
    const bool ok = reader >= 0 && writer >= 0 &&
                    ::bind(handle(reader), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
                    ::bind(handle(writer), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
                    ::getsockname(handle(reader), reinterpret_cast<sockaddr*>(&reader_at), &reader_len) == 0 &&
                    ::getsockname(handle(writer), reinterpret_cast<sockaddr*>(&writer_at), &writer_len) == 0 &&
                    ::connect(handle(reader), reinterpret_cast<const sockaddr*>(&writer_at), writer_len) == 0 &&
                    ::connect(handle(writer), reinterpret_cast<const sockaddr*>(&reader_at), reader_len) == 0 &&
                    make_nonblocking(reader) && make_nonblocking(writer);
    if (!ok) {
        // Either socket may have been made before the failure, so each is checked by itself;
        // `pair` is left untouched.
        if (reader >= 0) close_socket(reader);
        if (writer >= 0) close_socket(writer);
        return false;
    }
    pair = {reader, writer};
    return true;
}

void close_wake_pair(WakePair& pair) {
    if (pair.read_fd >= 0) close_socket(pair.read_fd);
    if (pair.write_fd >= 0) close_socket(pair.write_fd);
    // Back to -1, so closing again or a late `wake` does nothing.
    pair = {};
}

void wake(const WakePair& pair) {
    if (pair.write_fd < 0) return;
    const char byte = 1;
    // A full buffer is awake already.
    ::send(handle(pair.write_fd), &byte, 1, 0);
}

void drain(const WakePair& pair) {
    char sink[64];
    if (pair.read_fd < 0) return;
    // Each recv takes one datagram, so the loop runs once per pending wake. It ends when the
    // non-blocking socket has nothing left and returns -1; on a blocking one it would hang.
    while (::recv(handle(pair.read_fd), sink, sizeof sink, 0) > 0) {
    }
}

}  // namespace corvane
