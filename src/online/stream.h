#pragma once

// Byte streams to the web service: a bare TCP socket or a TLS client on top of one (Conn),
// opened with time-outs by open_stream. Streams are used on background threads only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "online/resolve.h"
#include "base/stop_signal.h"

namespace corvane::online {

// What a read gave. A read of 0 bytes with kind `data` means the peer closed the stream.
struct ReadResult {
    enum class Kind {
        data,            // n bytes (0: orderly end of stream)
        timeout,         // the read time-out passed or the call would block: no data yet
        unexpected_eof,  // the peer closed without ending TLS properly
        error,           // any other failure; `error` holds the text
    };
    Kind kind = Kind::data;
    std::size_t n = 0;
    std::string error;

    bool failed() const { return kind == Kind::unexpected_eof || kind == Kind::error; }
};

// The stream operations every protocol layer here is written against. Tests and fuzz targets
// put scripted streams behind it.
class Stream {
public:
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    virtual ~Stream() = default;

    virtual ReadResult read(std::uint8_t* buf, std::size_t len) = 0;
    // Writes all bytes or fails.
    virtual Status write(const std::uint8_t* data, std::size_t len) = 0;
    virtual Status flush() = 0;
    // Seconds; 0 waits without limit.
    virtual void set_read_timeout(double seconds) = 0;

    Status write(const std::string& text) {
        return write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
};

struct StreamOptions {
    std::string host;  // name or address; an IPv6 literal may keep its brackets
    std::uint16_t port = 0;
    bool tls = false;
    double connect_timeout = 10.0;  // s, for the name look-up and again for the TCP connect
    double read_timeout = 0.0;      // s, longest wait for data; 0: none
    double write_timeout = 0.0;     // s, longest wait for room to send; 0: none
    bool no_delay = false;          // turn off Nagle's algorithm
    // Error text when the name resolves to no address.
    std::string unresolved_text = "cannot resolve the site";
    // When given, every wait of the stream (look-up, connect, TLS, reads and writes) also ends
    // at once when it is raised, failing with "stopped". It must outlive the stream.
    const StopSignal* stop = nullptr;
};

// The one owner of a socket descriptor: closed when dropped.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// One connection to a server: the non-blocking socket and, when asked for, the TLS client
// running on it. Every wait is bounded by the time-outs, the overall deadline and the stop
// signal. The TLS handshake runs during the first read or write.
class Conn final : public Stream {
public:
    ~Conn() override;

    ReadResult read(std::uint8_t* buf, std::size_t len) override;
    Status write(const std::uint8_t* data, std::size_t len) override;
    using Stream::write;
    Status flush() override;
    void set_read_timeout(double seconds) override;
    void set_write_timeout(double seconds);
    // A limit for every wait from now on, whatever the time-outs (the relay bounds its whole
    // handshake with it); Deadline::never() lifts it.
    void set_deadline(Deadline deadline) { deadline_ = deadline; }

    bool uses_tls() const { return ssl_ != nullptr; }
    // The socket, for waiting on it together with other descriptors.
    int native_handle() const { return socket_.fd(); }
    // Decrypted data is waiting inside the TLS client, so a read returns without the socket.
    bool buffered() const;

private:
    friend Result<std::unique_ptr<Conn>> open_stream_to(const ResolvedAddress&, const StreamOptions&);
    Conn(Socket socket, void* ssl, const StreamOptions& options);
    Status handshake();
    // Waits until the socket has `events`, `timeout` seconds (0: none) or the deadline pass,
    // or the stop signal is raised.
    WaitResult wait(short events, double timeout);
    WaitResult wait_for_tls(int ssl_error, double timeout);

    Socket socket_;
    void* ssl_ = nullptr;  // SSL*, kept opaque so callers need no OpenSSL headers
    std::string host_;     // without brackets, for what a refused certificate asks of the pilot
    std::uint16_t port_ = 0;
    bool handshake_done_ = false;
    double read_timeout_ = 0.0;
    double write_timeout_ = 0.0;
    Deadline deadline_;
    const StopSignal* stop_;
};

// The addresses of the host to connect to, at most `limit`, in the order to try them; none for
// a relay whose own authorities file does not read.
Result<std::vector<ResolvedAddress>> stream_addresses(const StreamOptions& options, std::size_t limit);

// Connects to `address`, one of the host's, and sets up TLS for the host when asked for. The
// socket is closed on every failure.
Result<std::unique_ptr<Conn>> open_stream_to(const ResolvedAddress& address, const StreamOptions& options);

// Resolves the host and opens a stream to its first address.
Result<std::unique_ptr<Conn>> open_stream(const StreamOptions& options);

}  // namespace corvane::online
