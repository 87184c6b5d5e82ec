#pragma once

// Byte streams to the web service: a bare TCP socket or a TLS client on top of one (Conn),
// opened with time-outs by open_stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "xplm/result.h"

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
    double connect_timeout = 10.0;
    double read_timeout = 0.0;   // 0: none
    double write_timeout = 0.0;  // 0: none
    bool no_delay = false;       // turn off Nagle's algorithm
    // Error text when the name resolves to no address.
    std::string unresolved_text = "cannot resolve the site";
};

// One connection to a server: the socket and, when asked for, the TLS client running on it.
// The TLS handshake runs during the first read or write.
class Conn final : public Stream {
public:
    ~Conn() override;

    ReadResult read(std::uint8_t* buf, std::size_t len) override;
    Status write(const std::uint8_t* data, std::size_t len) override;
    using Stream::write;
    Status flush() override;
    void set_read_timeout(double seconds) override;
    void set_write_timeout(double seconds);

    bool uses_tls() const { return ssl_ != nullptr; }
    // The socket, for waiting on it together with other descriptors.
    int native_handle() const { return fd_; }
    // Decrypted data is waiting inside the TLS client, so a read returns without the socket.
    bool buffered() const;

private:
    friend Result<std::unique_ptr<Conn>> open_stream(const StreamOptions&);
    Conn(int fd, void* ssl) : fd_(fd), ssl_(ssl) {}
    Status handshake();

    int fd_ = -1;
    void* ssl_ = nullptr;  // SSL*, kept opaque so callers need no OpenSSL headers
    bool handshake_done_ = false;
};


// Resolves the host, connects to the first address and sets up TLS when asked for. The socket
// is closed on every failure.
Result<std::unique_ptr<Conn>> open_stream(const StreamOptions& options);

}  // namespace corvane::online
