/*
 * Opens TCP connections, wraps them in TLS when asked, and moves bytes over them without blocking
 * past a time-out or a stop request. An address is looked up, a non-blocking socket is connected
 * to it, and the socket, with its TLS client if there is one, passes to a Conn that owns both. The
 * TLS handshake is not part of opening: the first read or write runs it if nothing has before.
 * Whenever the socket is not ready, the code waits on the socket, the stop signal and a deadline
 * together, then repeats the call that could not proceed.
 */
#include "online/stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <cmath>

#include "base/socket_io.h"
#include "online/socket_bio.h"
#include "online/tls.h"

namespace corvane::online {
namespace {

std::string errno_text(int err) { return socket_error_text(err); }

// Expects the address without brackets: "::1" counts as a literal, "[::1]" does not, so callers
// pass the result of bare_host.
bool is_ip_literal(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

bool valid_server_name(const std::string& host) {
    // 253 characters is the longest a DNS name can be in its written form.
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// A non-blocking socket connected to the address, or the system's text.
Result<Socket> connect_socket(const ResolvedAddress& to, const StopSignal& stop, Deadline deadline) {
    // The Socket owns the descriptor from here on, so each early return below closes it.
    Socket socket(open_socket(to.family, SOCK_STREAM, IPPROTO_TCP));
    if (!socket.valid()) return fail(errno_text(socket_error()));
    const int fd = socket.fd();
    prepare_socket(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.address), to.length) != 0) {
        if (!connect_pending()) return fail(errno_text(socket_error()));
        switch (wait_for(stop, fd, POLLOUT, deadline)) {
            case WaitResult::stopped: return fail("stopped");
            case WaitResult::timed_out: return fail(errno_text(timed_out_error));
            case WaitResult::ready: break;
        }
        // A socket turns writable when the connect ends, whether it worked or not; only the
        // socket's pending error tells a refused connection from a made one.
        if (const int err = pending_error(fd); err != 0) return fail(errno_text(err));
    }
    return socket;
}

// The TLS client for `host` on the socket: server name, certificate name check.
Result<void*> make_tls_client(int fd, const std::string& host, std::uint16_t port, const std::string& written_host) {
    const bool literal = is_ip_literal(host);
    if (!literal && !valid_server_name(host)) return fail("'" + written_host + "' cannot serve as a TLS server name");
    auto ctx = tls_client_context(host, port);
    if (!ctx) return ctx.failure();
    SSL* ssl = SSL_new(ctx.value());
    // SSL_new takes its own reference to the context, so this gives up only ours. It also frees
    // the context when SSL_new failed.
    SSL_CTX_free(ctx.value());
    BIO* bio = ssl != nullptr ? new_socket_bio(fd) : nullptr;
    if (bio == nullptr) {
        std::string text = tls_error_text("cannot set up TLS");
        if (ssl != nullptr) SSL_free(ssl);
        return fail(text);
    }
    // The TLS client now owns the BIO, given once for both directions, so SSL_free releases both
    // from here on. The descriptor stays with the caller's Socket.
    SSL_set_bio(ssl, bio, bio);
    bool named;
    if (literal) {
        // No server name indication for an address; the certificate must name the address.
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
        // Two separate settings: the first tells the server which name is wanted, the second is
        // the name its certificate is checked against.
        named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    }
    if (!named) {
        ERR_clear_error();
        SSL_free(ssl);
        return fail("'" + written_host + "' cannot serve as a TLS server name");
    }
    // Only sets the client role; no bytes are sent until the handshake runs.
    SSL_set_connect_state(ssl);
    return static_cast<void*>(ssl);
}

// Never destroyed: a worker that was let go may still wait with it while the process exits.
const StopSignal& never_raised() {
    static const StopSignal* const signal = new StopSignal;
    return *signal;
}

const StopSignal& stop_of(const StreamOptions& options) {
    return options.stop != nullptr ? *options.stop : never_raised();
}

// The host without the brackets an IPv6 literal may have.
std::string bare_host(const std::string& host) {
    // "[::1]" becomes "::1", the form the address parser and the certificate check take. The size
    // check keeps a lone bracket from being cut.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// The TLS library's text for a failed call, with the certificate check's own reason when that
// is what failed.
std::string ssl_failure(SSL* ssl, int ret, ReadResult::Kind* kind) {
    // SSL_get_error looks at the thread's error queue as well as `ret`, which is why each TLS call
    // in Conn is preceded by ERR_clear_error: a leftover entry would make a plain wait look like a
    // failure.
    int code = SSL_get_error(ssl, ret);
    if (kind != nullptr) *kind = ReadResult::Kind::error;
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        if (kind != nullptr) *kind = ReadResult::Kind::timeout;
        return "timed out";
    }
    if (code == SSL_ERROR_SYSCALL) {
        // Taken before any other call can overwrite the system's error code.
        int err = socket_error();
        std::string text = tls_error_text("");
        if (!text.empty()) return text;
        // Neither the library nor the system has an error to give: the peer closed the connection
        // without a close alert.
        if (err == 0) {
            if (kind != nullptr) *kind = ReadResult::Kind::unexpected_eof;
            return "unexpected end of file";
        }
        return errno_text(err);
    }
    if (code == SSL_ERROR_SSL) {
        // OpenSSL 3 reports that same missing alert as a library error, so both forms are mapped
        // to one kind. Peeking leaves the entry queued for tls_error_text when it is something
        // else.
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

Socket::~Socket() {
    if (fd_ >= 0) close_socket(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check a self-assignment would close the descriptor and then keep its number,
    // which the system may hand to another file.
    if (this != &other) {
        if (fd_ >= 0) close_socket(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Takes over the socket and `ssl`. The stop signal is kept as a pointer, so it must outlive the
// Conn; with none given, a signal that is never raised stands in and stop_ is never null.
Conn::Conn(Socket socket, void* ssl, const StreamOptions& options)
    : socket_(std::move(socket)),
      ssl_(ssl),
      host_(bare_host(options.host)),
      port_(options.port),
      read_timeout_(options.read_timeout),
      write_timeout_(options.write_timeout),
      stop_(options.stop != nullptr ? options.stop : &never_raised()) {}

Conn::~Conn() {
    // Before the socket closes: the TLS client's BIO still points at it.
    if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
}

// A time-out of zero or less sets no limit of its own, but deadline_ still applies. With a
// time-out of 15 s and deadline_ 4 s away, the wait ends after 4 s.
WaitResult Conn::wait(short events, double timeout) {
    const Deadline limit = (timeout > 0 ? Deadline::in(timeout) : Deadline::never()).or_sooner(deadline_);
    return wait_for(*stop_, socket_.fd(), events, limit);
}

// The direction comes from the TLS library, not from the caller's operation: a read may first have
// to send protocol data, and a write may have to receive some.
WaitResult Conn::wait_for_tls(int ssl_error, double timeout) {
    return wait(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, timeout);
}

Status Conn::handshake() {
    auto* ssl = static_cast<SSL*>(ssl_);
    for (;;) {
        ERR_clear_error();
        const int r = SSL_connect(ssl);
        if (r == 1) break;
        const int code = SSL_get_error(ssl, r);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            // Each round gets the full read time-out again, so against a peer that sends a little
            // at a time it is deadline_ that bounds the handshake as a whole.
            const WaitResult w = wait_for_tls(code, read_timeout_);
            if (w == WaitResult::ready) continue;
            return fail(w == WaitResult::stopped ? "stopped" : "TLS handshake timed out");
        }
        std::string text = ssl_failure(ssl, r, nullptr);
        if (is_untrusted_chain(SSL_get_verify_result(ssl))) text += untrusted_certificate_hint(host_, port_);
        return fail(text);
    }
    handshake_done_ = true;
    return {};
}

ReadResult Conn::read(std::uint8_t* buf, std::size_t len) {
    ReadResult out;
    // A zero length gives the same result as an orderly end of stream, so it cannot be used to
    // probe the connection.
    if (len == 0) return out;
    const auto waited = [&](WaitResult w) {
        out.kind = w == WaitResult::stopped ? ReadResult::Kind::error : ReadResult::Kind::timeout;
        out.error = w == WaitResult::stopped ? "stopped" : "timed out";
        return out;
    };
    if (ssl_ == nullptr) {
        for (;;) {
            const IoCount n = receive_bytes(socket_.fd(), buf, len);
            // Zero is the peer's orderly end and is passed on as n = 0.
            if (n >= 0) {
                out.n = static_cast<std::size_t>(n);
                return out;
            }
            if (interrupted()) continue;
            if (!would_block()) {
                out.kind = ReadResult::Kind::error;
                out.error = errno_text(socket_error());
                return out;
            }
            if (const WaitResult w = wait(POLLIN, read_timeout_); w != WaitResult::ready) return waited(w);
        }
    }
    auto* ssl = static_cast<SSL*>(ssl_);
    if (!handshake_done_) {
        if (Status s = handshake(); !s) {
            // A handshake that ran out of time is reported as an error too; the time-out kind is
            // left for a wait for data on an established connection.
            out.kind = ReadResult::Kind::error;
            out.error = s.error();
            return out;
        }
    }
    // SSL_read takes an int, so a 3 GiB buffer is offered as 2147483647 bytes. The caller has to
    // expect short reads anyway, as one call returns at most one TLS record.
    const int want = len > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    for (;;) {
        ERR_clear_error();
        const int r = SSL_read(ssl, buf, want);
        if (r > 0) {
            out.n = static_cast<std::size_t>(r);
            return out;
        }
        const int code = SSL_get_error(ssl, r);
        if (code == SSL_ERROR_ZERO_RETURN) return out;  // close alert: orderly end
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            if (const WaitResult w = wait_for_tls(code, read_timeout_); w != WaitResult::ready) return waited(w);
            continue;
        }
        out.error = ssl_failure(ssl, r, &out.kind);
        return out;
    }
}

// Succeeds only once all the bytes are handed over. A failure does not say how many went out, so
// the message cannot be resumed on this connection.
Status Conn::write(const std::uint8_t* data, std::size_t len) {
    const auto waited = [](WaitResult w) { return fail(w == WaitResult::stopped ? "stopped" : "write timed out"); };
    if (ssl_ == nullptr) {
        while (len > 0) {
            const IoCount n = send_bytes(socket_.fd(), data, len);
            if (n < 0) {
                if (interrupted()) continue;
                if (!would_block()) return fail(errno_text(socket_error()));
                if (const WaitResult w = wait(POLLOUT, write_timeout_); w != WaitResult::ready) return waited(w);
                continue;
            }
            // The socket may take only part: of 1000 bytes it accepts 600, and the loop goes on
            // with the last 400 and a fresh write time-out.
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
        // A write that has to wait is repeated with the same bytes, as the TLS library asks.
        const int chunk = len > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
        const int r = SSL_write(ssl, data, chunk);
        if (r <= 0) {
            const int code = SSL_get_error(ssl, r);
            if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
                // After a failed wait the TLS record stream cannot be resumed: the caller drops it.
                if (const WaitResult w = wait_for_tls(code, write_timeout_); w != WaitResult::ready) return waited(w);
                continue;
            }
            return fail(ssl_failure(ssl, r, nullptr));
        }
        data += r;
        len -= static_cast<std::size_t>(r);
    }
    return {};
}

// Bytes already decrypted no longer make the socket readable, so a caller that waits on the socket
// itself has to ask here first or it may sleep on data it already has.
bool Conn::buffered() const { return ssl_ != nullptr && SSL_pending(static_cast<SSL*>(ssl_)) > 0; }

// Every write goes straight to the socket, so there is nothing buffered to push.
Status Conn::flush() { return {}; }

// Applies from the next wait on, and to the handshake as well.
void Conn::set_read_timeout(double seconds) { read_timeout_ = seconds; }

void Conn::set_write_timeout(double seconds) { write_timeout_ = seconds; }

Result<std::vector<ResolvedAddress>> stream_addresses(const StreamOptions& options, std::size_t limit) {
    const std::string host = bare_host(options.host);
    // A relay whose own authorities file does not read gets no connection at all.
    if (options.tls) {
        if (Status trusted = relay_trust_status(host, options.port); !trusted) return trusted.failure();
    }
    // The connect time-out starts here and again in open_stream_to: with 10 s, look-up and connect
    // together may take up to 20 s.
    return resolve_all(host, options.port, options.unresolved_text, stop_of(options),
                       Deadline::in(options.connect_timeout), limit);
}

Result<std::unique_ptr<Conn>> open_stream_to(const ResolvedAddress& address, const StreamOptions& options) {
    auto socket = connect_socket(address, stop_of(options), Deadline::in(options.connect_timeout));
    if (!socket) return fail(socket.error());
    if (options.no_delay) {
        // Sends small messages at once instead of holding them back to be merged with later ones.
        set_int_option(socket->fd(), IPPROTO_TCP, TCP_NODELAY, 1);
    }
    if (!options.tls) return std::unique_ptr<Conn>(new Conn(std::move(socket.value()), nullptr, options));
    auto ssl = make_tls_client(socket->fd(), bare_host(options.host), options.port, options.host);
    if (!ssl) return fail(ssl.error());
    // Moving the Socket keeps the descriptor's number, so the BIO made for it above remains valid
    // inside the Conn.
    return std::unique_ptr<Conn>(new Conn(std::move(socket.value()), ssl.value(), options));
}

Result<std::unique_ptr<Conn>> open_stream(const StreamOptions& options) {
    auto addresses = stream_addresses(options, 1);
    if (!addresses) return addresses.failure();
    // Only the first address is tried. Taking front() relies on resolve_all failing, rather than
    // returning an empty list, when the name has no address.
    return open_stream_to(addresses->front(), options);
}

}  // namespace corvane::online
