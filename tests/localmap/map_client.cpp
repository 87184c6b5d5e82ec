/*
 * Talks to a server over loopback TCP: the client sends raw bytes and gathers the answer into one
 * buffer, polling before each read for the time that is left. The reading methods share that
 * buffer and the end-of-stream flag, so a later call goes on where the last one stopped and
 * returns the earlier bytes too. The free functions and the listener find a port, occupy one and
 * count this process's threads.
 */
#include "map_client.h"

#include "base/socket_io.h"  // before windows.h, which winsock2.h must precede

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#endif

#include <chrono>
#include <filesystem>

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

MapClient::MapClient(std::uint16_t port) {
    fd_ = open_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves fd_ at -1, so connected() is false and sends and reads do nothing.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) close();
}

MapClient::~MapClient() { close(); }

void MapClient::close() {
    if (fd_ >= 0) close_socket(fd_);
    // Lets close() run twice, as when the destructor follows an explicit call.
    fd_ = -1;
}

void MapClient::shutdown_write() {
#if defined(_WIN32)
    if (fd_ >= 0) ::shutdown(static_cast<SOCKET>(fd_), SD_SEND);
#else
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
#endif
}

void MapClient::send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        const IoCount n = send_bytes(fd_, bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool MapClient::read_some(double seconds) {
    if (fd_ < 0 || ended_) return false;
    PollItem p = poll_item(fd_, POLLIN);
    // A timeout is not an end: it returns true and leaves the caller's clock to stop the loop.
    // Time is cut to whole milliseconds, so 0.0005 s polls without waiting.
    if (poll_sockets(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return true;
    char buffer[65536];
    const IoCount n = receive_bytes(fd_, buffer, sizeof buffer);
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::string MapClient::read_all(double seconds) {
    const auto start = Clock::now();
    // With seconds at 0 nothing is read, so closed_within(0) tells only of an end seen before.
    while (seconds_since(start) < seconds && read_some(seconds - seconds_since(start))) {
    }
    return received_;
}

std::string MapClient::read_until(std::string_view what, double seconds) {
    const auto start = Clock::now();
    while (received_.find(what) == std::string::npos && seconds_since(start) < seconds &&
           read_some(seconds - seconds_since(start))) {
    }
    return received_;
}

bool MapClient::closed_within(double seconds) {
    read_all(seconds);
    // A receive error, such as a reset, counts as closed too; a client that never connected gives
    // false.
    return ended_;
}

std::string fetch(std::uint16_t port, std::string_view request) {
    MapClient client(port);
    client.send(request);
    return client.read_all();
}

std::uint16_t free_tcp_port() {
    const int fd = open_socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind lets the system choose and getsockname reads the choice back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close_socket(fd);
    return ntohs(address.sin_port);
}

ForeignListener::ForeignListener() : fd_(open_socket(AF_INET, SOCK_STREAM, 0)) {
    reuse_listen_address(fd_);  // as a server does: on Windows, no other socket may share the port
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // port_ stays 0 unless all three calls succeed, which a test can check.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port_ = ntohs(address.sin_port);
    }
}

ForeignListener::~ForeignListener() { close_socket(fd_); }

int thread_count() {
    int n = 0;
#if defined(_WIN32)
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    // The snapshot holds the threads of the whole system, hence the owner check.
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    }
    CloseHandle(snapshot);
#else
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
#endif
    return n;
}

}  // namespace corvane::testing
