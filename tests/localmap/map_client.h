#pragma once

// A plain TCP client on loopback for the local map server's tests, every wait bounded.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::testing {

class MapClient {
public:
    explicit MapClient(std::uint16_t port);
    ~MapClient();
    MapClient(const MapClient&) = delete;
    MapClient& operator=(const MapClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(std::string_view bytes);
    // Everything until the server closes, or what came within `seconds`.
    std::string read_all(double seconds = 3.0);
    // Reads until the text holds `what` or `seconds` pass; returns what was read so far.
    std::string read_until(std::string_view what, double seconds);
    // Whether the server closed the connection within `seconds`.
    bool closed_within(double seconds);
    // The bytes read so far.
    const std::string& received() const { return received_; }
    // Forgets the bytes read so far (a long stream's reader keeps only what comes next).
    void forget_received() { received_.clear(); }
    // The client says it has sent everything.
    void shutdown_write();
    void close();

private:
    // One read of what is there within `seconds`; false when the stream ended.
    bool read_some(double seconds);

    int fd_ = -1;
    bool ended_ = false;
    std::string received_;
};

// One request, whole answer.
std::string fetch(std::uint16_t port, std::string_view request);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();

// Another program's listener on a loopback port the system chose (a server of this process on a
// port would be told apart: the next one on it hears that it is still closing).
class ForeignListener {
public:
    ForeignListener();
    ~ForeignListener();
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Threads of this process now.
int thread_count();

}  // namespace corvane::testing
