#pragma once

// Test servers on 127.0.0.1: a scripted TCP/TLS server that runs a handler per connection, the
// test authority with its server certificates, and (not on Windows) a child process helper for
// Python servers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace corvane::testing {

using Bytes = std::vector<std::uint8_t>;

// One accepted connection, seen from the server.
class ServerConn {
public:
    ServerConn(int fd, SSL* ssl, const std::atomic<bool>& stopping);
    ~ServerConn();
    ServerConn(const ServerConn&) = delete;
    ServerConn& operator=(const ServerConn&) = delete;

    bool write(const std::string& text);
    bool write(const Bytes& bytes);
    // Reads until the head's blank line; nothing when the peer closes first or the server stops.
    std::optional<std::string> read_head();
    // Reads exactly n bytes; nothing on end of stream or stop.
    std::optional<Bytes> read_exact(std::size_t n);
    // Reads until the peer closes or the server stops; everything that came.
    Bytes read_to_end();
    // Closes the socket without a TLS close alert.
    void close_now();
    bool stopping() const { return stopping_.load(); }

    struct Frame {
        std::uint8_t op = 0;
        bool fin = false;
        bool masked = false;
        Bytes payload;
        std::string text() const { return std::string(payload.begin(), payload.end()); }
    };
    // One client frame, unmasked.
    std::optional<Frame> read_frame();

private:
    // Bytes read or 0 at end; waits in short steps so that a stopping server is noticed.
    long read_some(std::uint8_t* buf, std::size_t len);

    int fd_;
    SSL* ssl_;
    const std::atomic<bool>& stopping_;
    Bytes pending_;
};

struct TlsFiles {
    std::string cert;  // PEM chain
    std::string key;
};

class LoopbackServer {
public:
    using Handler = std::function<void(ServerConn&)>;
    explicit LoopbackServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/api/traffic") const;
    // Times (seconds since the server started) of every accepted connection.
    std::vector<double> accept_times() const;

private:
    void accept_loop();

    Handler handler_;
    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::chrono::steady_clock::time_point started_;
    mutable std::mutex mutex_;
    std::vector<double> accept_times_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A loopback TCP port that refuses connections: bound, never listening, so that no other program
// can take it while the test runs.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A server frame (unmasked unless a key is given).
Bytes server_frame(std::uint8_t op, const Bytes& payload, const std::uint8_t* mask = nullptr);
Bytes server_frame(std::uint8_t op, const std::string& payload);
Bytes bytes_of(const std::string& text);

// Reads the handshake request and answers with `status_line` and a blank line after the
// upgrade headers; the request head, or nothing when the client went away.
std::optional<std::string> ws_accept(ServerConn& conn,
                                     const std::string& status_line = "HTTP/1.1 101 Switching Protocols");

// The test authority and the server certificates it signed, made once per process with OpenSSL
// in a temporary folder.
struct TestPki {
    std::string dir;
    std::string ca_pem;           // the authority's certificate (PEM text)
    TlsFiles ip_server;           // valid for 127.0.0.1
    TlsFiles wrong_name_server;   // valid only for wrong-name.test
    TlsFiles localhost_server;    // valid for the name localhost
    bool ok = false;
    std::string error;
};
const TestPki& test_pki();

#if !defined(_WIN32)
// A child process whose first stdout line is read back; killed when dropped.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // The first line the child wrote, waiting at most `seconds`.
    std::optional<std::string> first_line(double seconds);

private:
    int pid_ = -1;
    int out_fd_ = -1;
};
#endif

// Waits until pred() holds, at most `seconds`; the last value of pred().
bool eventually(const std::function<bool()>& pred, double seconds = 3.0);

// The log lines queued since the last call.
std::vector<std::string> take_log();

#if !defined(_WIN32)
std::string python3();  // path of the Python with websockets, or empty
#endif

}  // namespace corvane::testing
