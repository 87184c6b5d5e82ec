#include "online/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <system_error>

#include "online/tls.h"

namespace corvane::online {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int send_flags = MSG_NOSIGNAL;
#else
constexpr int send_flags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

std::string errno_text(int err) { return std::system_category().message(err); }

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// A socket BIO of our own: it sends without raising SIGPIPE (the simulator's process may not
// ignore it) and tells OpenSSL about an end of stream so that a missing close alert is seen.
struct SocketBio {
    int fd;
    bool eof;
};

int bio_write(BIO* bio, const char* data, int len) {
    auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(s->fd, data, static_cast<std::size_t>(len), send_flags);
    if (n < 0) {
        if (would_block(errno)) BIO_set_retry_write(bio);
        return -1;
    }
    return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int len) {
    auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(s->fd, data, static_cast<std::size_t>(len), 0);
    if (n < 0) {
        if (would_block(errno)) BIO_set_retry_read(bio);
        return -1;
    }
    if (n == 0) s->eof = true;
    return static_cast<int>(n);
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
    auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
    switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_EOF: return s != nullptr && s->eof ? 1 : 0;
        default: return 0;
    }
}

int bio_destroy(BIO* bio) {
    delete static_cast<SocketBio*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD* socket_bio_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_destroy(m, bio_destroy);
        return m;
    }();
    return method;
}

void set_timeout(int fd, int option, double seconds) {
    timeval tv{};
    if (seconds > 0) {
        double whole = std::floor(seconds);
        tv.tv_sec = static_cast<decltype(tv.tv_sec)>(whole);
        tv.tv_usec = static_cast<decltype(tv.tv_usec)>((seconds - whole) * 1e6);
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    }
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

Status connect_with_timeout(int fd, const sockaddr* addr, socklen_t len, double seconds) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, addr, len) != 0) {
        if (errno != EINPROGRESS) return fail(errno_text(errno));
        pollfd p{fd, POLLOUT, 0};
        int ms = static_cast<int>(std::ceil(seconds * 1000.0));
        int r;
        do {
            r = ::poll(&p, 1, ms);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return fail(errno_text(errno));
        if (r == 0) return fail(errno_text(ETIMEDOUT));
        int err = 0;
        socklen_t err_len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
        if (err != 0) return fail(errno_text(err));
    }
    ::fcntl(fd, F_SETFL, flags);
    return {};
}

bool is_ip_literal(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

bool valid_server_name(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The TLS library's text for a failed call, with the certificate check's own reason when that
// is what failed.
std::string ssl_failure(SSL* ssl, int ret, ReadResult::Kind* kind) {
    int code = SSL_get_error(ssl, ret);
    if (kind != nullptr) *kind = ReadResult::Kind::error;
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        if (kind != nullptr) *kind = ReadResult::Kind::timeout;
        return "timed out";
    }
    if (code == SSL_ERROR_SYSCALL) {
        int err = errno;
        std::string text = tls_error_text("");
        if (!text.empty()) return text;
        if (err == 0) {
            if (kind != nullptr) *kind = ReadResult::Kind::unexpected_eof;
            return "unexpected end of file";
        }
        return errno_text(err);
    }
    if (code == SSL_ERROR_SSL) {
        unsigned long first = ERR_peek_error();
        if (ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            if (kind != nullptr) *kind = ReadResult::Kind::unexpected_eof;
            return "unexpected end of file";
        }
        std::string text = tls_error_text("TLS failure");
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
        return text;
    }
    return tls_error_text("TLS failure");
}

}  // namespace

Conn::~Conn() {
    if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
    if (fd_ >= 0) ::close(fd_);
}

Status Conn::handshake() {
    auto* ssl = static_cast<SSL*>(ssl_);
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r != 1) {
        ReadResult::Kind kind;
        std::string text = ssl_failure(ssl, r, &kind);
        if (kind == ReadResult::Kind::timeout) return fail("TLS handshake timed out");
        return fail(text);
    }
    handshake_done_ = true;
    return {};
}

ReadResult Conn::read(std::uint8_t* buf, std::size_t len) {
    ReadResult out;
    if (len == 0) return out;
    if (ssl_ == nullptr) {
        ssize_t n;
        do {
            n = ::recv(fd_, buf, len, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                out.kind = ReadResult::Kind::timeout;
                out.error = "timed out";
            } else {
                out.kind = ReadResult::Kind::error;
                out.error = errno_text(errno);
            }
            return out;
        }
        out.n = static_cast<std::size_t>(n);
        return out;
    }
    auto* ssl = static_cast<SSL*>(ssl_);
    if (!handshake_done_) {
        if (Status s = handshake(); !s) {
            out.kind = ReadResult::Kind::error;
            out.error = s.error();
            return out;
        }
    }
    ERR_clear_error();
    int want = len > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    int r = SSL_read(ssl, buf, want);
    if (r > 0) {
        out.n = static_cast<std::size_t>(r);
        return out;
    }
    if (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN) return out;  // close alert: orderly end
    out.error = ssl_failure(ssl, r, &out.kind);
    return out;
}

Status Conn::write(const std::uint8_t* data, std::size_t len) {
    if (ssl_ == nullptr) {
        while (len > 0) {
            ssize_t n = ::send(fd_, data, len, send_flags);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("write timed out");
                return fail(errno_text(errno));
            }
            data += n;
            len -= static_cast<std::size_t>(n);
        }
        return {};
    }
    auto* ssl = static_cast<SSL*>(ssl_);
    if (!handshake_done_) {
        if (Status s = handshake(); !s) return s;
    }
    while (len > 0) {
        ERR_clear_error();
        int chunk = len > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
        int r = SSL_write(ssl, data, chunk);
        if (r <= 0) {
            ReadResult::Kind kind;
            std::string text = ssl_failure(ssl, r, &kind);
            // After a timed-out write the TLS record stream cannot be resumed safely.
            return fail(kind == ReadResult::Kind::timeout ? "write timed out" : text);
        }
        data += r;
        len -= static_cast<std::size_t>(r);
    }
    return {};
}

bool Conn::buffered() const { return ssl_ != nullptr && SSL_pending(static_cast<SSL*>(ssl_)) > 0; }

// Every write goes straight to the socket, so there is nothing buffered to push.
Status Conn::flush() { return {}; }

void Conn::set_read_timeout(double seconds) { set_timeout(fd_, SO_RCVTIMEO, seconds); }

void Conn::set_write_timeout(double seconds) { set_timeout(fd_, SO_SNDTIMEO, seconds); }

Result<std::unique_ptr<Conn>> open_stream(const StreamOptions& options) {
    std::string host = options.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    std::string port = std::to_string(options.port);
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc == EAI_NONAME
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
        || rc == EAI_NODATA
#endif
    ) {
        return fail(options.unresolved_text);
    }
    if (rc != 0) return fail(rc == EAI_SYSTEM ? errno_text(errno) : std::string(::gai_strerror(rc)));
    if (found == nullptr) return fail(options.unresolved_text);

    int fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (fd < 0) {
        int err = errno;
        ::freeaddrinfo(found);
        return fail(errno_text(err));
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    int one_nosig = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one_nosig, sizeof one_nosig);
#endif
    Status connected = connect_with_timeout(fd, found->ai_addr, found->ai_addrlen, options.connect_timeout);
    ::freeaddrinfo(found);
    if (!connected) {
        ::close(fd);
        return fail(connected.error());
    }
    if (options.no_delay) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    set_timeout(fd, SO_RCVTIMEO, options.read_timeout);
    set_timeout(fd, SO_SNDTIMEO, options.write_timeout);

    if (!options.tls) return std::unique_ptr<Conn>(new Conn(fd, nullptr));

    const bool literal = is_ip_literal(host);
    if (!literal && !valid_server_name(host)) {
        ::close(fd);
        return fail("'" + options.host + "' cannot serve as a TLS server name");
    }
    auto ctx = tls_client_context();
    if (!ctx) {
        ::close(fd);
        return fail(ctx.error());
    }
    SSL* ssl = SSL_new(ctx.value());
    SSL_CTX_free(ctx.value());
    BIO* bio = ssl != nullptr ? BIO_new(socket_bio_method()) : nullptr;
    if (bio == nullptr) {
        std::string text = tls_error_text("cannot set up TLS");
        if (ssl != nullptr) SSL_free(ssl);
        ::close(fd);
        return fail(text);
    }
    BIO_set_data(bio, new SocketBio{fd, false});
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    bool named;
    if (literal) {
        // No server name indication for an address; the certificate must name the address.
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
        named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    }
    if (!named) {
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        return fail("'" + options.host + "' cannot serve as a TLS server name");
    }
    SSL_set_connect_state(ssl);
    return std::unique_ptr<Conn>(new Conn(fd, ssl));
}

}  // namespace corvane::online
