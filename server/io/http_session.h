/*
 * Carries one accepted connection from the TLS handshake through its HTTP requests to its end,
 * each step starting the next from a completion handler. start() leads to read_request(),
 * on_header() and on_body(); send() and write() answer, and then await_request() loops back,
 * linger() drains the input or close() ends it. A WebSocket upgrade or the map feed moves the
 * stream into another session, after which this one must not use it. The pending handler owns the
 * session, so a path that starts nothing further destroys it. Its entries in http_conns and
 * http_room change under state_mutex.
 */
#pragma once

// One TCP connection before any upgrade: TLS handshake, HTTP requests, and the upgrade that hands
// the socket to a WebSocket session.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "corvane/build_config.h"
#include "io/map_page_session.h"
#include "io/relay_server_impl.h"
#include "io/ws_session.h"
#include "base/text.h"

namespace corvane::relay {

inline constexpr std::size_t max_header_bytes = 8 * 1024;
inline constexpr std::chrono::seconds tls_handshake_time{10};
// The most that linger() discards after an answer before it closes regardless of what is still
// arriving.
inline constexpr std::size_t linger_bytes = 4 * 1024 * 1024;

// Also handed to the map feed, which writes its own response head and so does not pass through
// write().
inline std::string server_name() { return std::string("corvane-relay/") + corvane::version; }

// "Connection: upgrade" and "Upgrade: websocket", in any case and among other tokens.
inline bool is_upgrade(const http::request<http::string_body>& req) {
    // For "keep-alive, Upgrade" the first comma is at 10, giving "keep-alive"; the next search
    // finds none, so the end (19) stands in and positions 11 to 18 give "upgrade" once trimmed. An
    // absent header is an empty value: one empty token, no match.
    auto has_token = [](beast::string_view value, std::string_view token) {
        const std::string lower = ascii_lower(std::string_view(value.data(), value.size()));
        std::size_t start = 0;
        while (start <= lower.size()) {
            const std::size_t comma = std::min(lower.find(',', start), lower.size());
            if (trim(std::string_view(lower).substr(start, comma - start)) == token) return true;
            start = comma + 1;
        }
        return false;
    };
    return has_token(req[http::field::connection], "upgrade") && has_token(req[http::field::upgrade], "websocket");
}

// Why a server-side TLS handshake failed.
inline HandshakeCause handshake_cause(const beast::error_code& ec) {
    // A timeout comes from the stream's own deadline, not from OpenSSL, so it is told apart before
    // the categories are looked at.
    if (ec == beast::error::timeout) return HandshakeCause::timeout;
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset ||
        ec == asio::error::broken_pipe) {
        return HandshakeCause::closed;
    }
    if (ec.category() == asio::error::get_ssl_category()) {
        // The error value is OpenSSL's packed code, and only its reason part compares with the
        // SSL_R constants. These reasons are alerts the client sent about our certificate; other
        // reasons fall through to protocol.
        switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
            return HandshakeCause::certificate_refused;
        default: break;
        }
    }
    return HandshakeCause::protocol;
}

// Stream is a plain or a TLS stream, told apart at compile time with is_tls. Members other than
// the registration are used without a lock, so the handlers of one session must not run at the
// same time.
template <class Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>>, public HttpConn {
public:
    // `peer`: the client's address, as the log names it.
    HttpSession(RelayServer::Impl& srv, Worker& worker, Stream&& stream, HttpRoom::Ticket ticket, std::string peer)
        : srv_(srv), worker_(worker), stream_(std::move(stream)), ticket_(ticket), peer_(std::move(peer)) {
        ++srv_.http_open;
        // http_conns gets a raw pointer, which does not keep the session alive. It stays valid for
        // whoever holds state_mutex, because the destructor needs the same mutex to erase it.
        const std::lock_guard lock(srv_.state_mutex);
        srv_.http_conns.emplace(ticket_, this);
    }
    ~HttpSession() {
        --srv_.http_open;
        // Until this lock is taken, evict() can still be called on the dying session. It then
        // finds no owner left and returns, while the object itself waits here, intact.
        const std::lock_guard lock(srv_.state_mutex);
        srv_.http_conns.erase(ticket_);
        srv_.http_room.leave(ticket_);
    }

    // Call it once the session is owned by a shared_ptr, not from the constructor:
    // shared_from_this() throws while there is no owner.
    void start() {
        if constexpr (is_tls<Stream>) {
            // Covers the whole handshake, so a client that connects and stays silent is dropped
            // after ten seconds.
            beast::get_lowest_layer(stream_).expires_after(tls_handshake_time);
            stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
                if (!ec) return self->read_request();
                // An eviction (a newcomer needed the place) or the server stopping is no failure.
                if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
                self->handshake_failed(ec);
            });
        } else {
            read_request();
        }
    }

    // Called with state_mutex held, from the accepting thread.
    void evict() override {
        // Nothing to do for a session already on its way out.
        auto self = this->weak_from_this().lock();
        // The last owner is gone and the destructor is waiting for state_mutex, so the place is
        // about to be freed anyway.
        if (!self) return;
        // Moved, not copied: the last owner must never be this caller, which holds state_mutex
        // that the destructor takes.
        asio::post(worker_.context(), [self = std::move(self)] { self->close_now(); });
    }

private:
    void handshake_failed(const beast::error_code& ec) {
        const HandshakeCause cause = handshake_cause(ec);
        worker_.counters().handshake_failed[ThreadCounters::at(cause)].add();
        srv_.log_limited(srv_.handshake_log, "TLS handshake with " + peer_ + " failed: " + ec.message() +
                                                 (cause == HandshakeCause::certificate_refused
                                                      ? " (the client does not trust our certificate)"
                                                      : ""));
    }

    // Refuses the upgrade with `reply`, counted and logged with the client's address.
    void refuse(RefusalCause cause, http::status status, const std::string& why) {
        worker_.counters().refused[ThreadCounters::at(cause)].add();
        srv_.log_limited(srv_.refusal_log, "relay refused from " + peer_ + ": " + why);
        send(text_reply(status, why), false);
    }

    // Runs on the worker's context, posted by evict(). Cancelling hold_ drops an answer still held
    // back, and closing the socket aborts a pending read or write; their handlers then get an
    // error and release the session.
    void close_now() {
        hold_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).close();
    }

    // Turns a limit in fractional seconds into clock ticks, cutting off what is smaller than a
    // tick: 0.25 becomes 250000000 on a clock that counts nanoseconds.
    static std::chrono::steady_clock::duration span(double seconds) {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    }

    // A kept-alive connection first waits, for a short while, for the next request to begin.
    void await_request() {
        // A client may send its next request without waiting for the answer. Those bytes are
        // already here, and waiting for the socket to deliver more could run into the deadline
        // with a complete request in hand.
        if (buffer_.size() > 0) return read_request();
        beast::get_lowest_layer(stream_).expires_after(span(srv_.options.limits.http_keepalive_s));
        // Reads just the first bytes, so that the idle limit covers the wait alone; read_request()
        // then sets the longer-lived request deadline and parses from what was committed to the
        // buffer.
        stream_.async_read_some(buffer_.prepare(1024), [self = this->shared_from_this()](beast::error_code ec,
                                                                                        std::size_t n) {
            if (ec) return self->close();
            self->buffer_.commit(n);
            self->read_request();
        });
    }

    // From here the whole request, head and body, has one deadline.
    void read_request() {
        // A parser serves a single message, so each request gets a new one. This ends the life of
        // the previous request: references obtained from parser_->get() must not be kept across
        // it.
        parser_.emplace();
        parser_->header_limit(max_header_bytes);
        // No limit while the head is read, so that a declared length too large gets a proper
        // answer from precheck(); the limit that fits the target is set before the body is read.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        beast::get_lowest_layer(stream_).expires_after(span(srv_.options.limits.http_request_s));
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_header(ec);
                                });
    }

    void on_header(beast::error_code ec) {
        // The client closed between requests, before any byte of a new one: a normal end, with
        // nothing to answer.
        if (ec == http::error::end_of_stream) return close();
        if (ec) {
            if (ec == http::error::header_limit) {
                return send(text_reply(http::status::request_header_fields_too_large, "header too large"), false);
            }
            // Comparing categories catches every HTTP parsing error at once; bad_target merely
            // serves to name the category. Socket and timeout errors belong to other categories
            // and get no answer.
            if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
                return send(text_reply(http::status::bad_request, "bad request: " + ec.message()), false);
            }
            return;  // the connection itself failed or timed out
        }
        // RFC 9112 3.2: an HTTP/1.1 request without a Host, and any request with more than one.
        const auto& head = parser_->get();
        const auto hosts = head.count(http::field::host);
        // Beast gives the version as major times ten plus minor, so 11 is HTTP/1.1; an HTTP/1.0
        // request may leave the header out.
        if (hosts > 1 || (hosts == 0 && head.version() >= 11)) {
            return send(text_reply(http::status::bad_request, "one Host header needed"), false);
        }
        // Upgrades branch off before precheck() and the body read, so upgrade() has to make all
        // its own checks.
        if (is_upgrade(head)) return upgrade();
        if (auto refused = srv_.precheck(*parser_)) return send(std::move(*refused), false);
        const Target target = split_target(parser_->get().target());
        const bool upload = parser_->get().method() == http::verb::post && target.path == livery_endpoint;
        // Must be set before async_read, which enforces it. Only a POST to the livery endpoint
        // gets the larger allowance; another method on that path gets the plain one.
        parser_->body_limit(upload ? max_livery_bytes : max_plain_body);
        // The deadline set in read_request() keeps running; it is not renewed for the body.
        http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code e, std::size_t) {
            self->on_body(e);
        });
    }

    void on_body(beast::error_code ec) {
        if (ec == http::error::body_limit) {
            return send(text_reply(http::status::payload_too_large, "picture larger than 1500000 bytes"), false);
        }
        // The connection failed or ran out of time in the middle of the body. Returning releases
        // the last owner, and the destructor cleans up.
        if (ec) return;
        const auto& req = parser_->get();
        if (split_target(req.target()).path == map_feed_path) return open_map_feed();
        send(srv_.route(req, client_address()), req.keep_alive());
    }

    // As the per-address limits name it; empty once the socket is gone.
    std::string client_address() {
        beast::error_code ec;
        const tcp::endpoint peer = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
        return ec ? std::string() : address_key(peer);
    }

    // The map page's live feed takes the connection over.
    void open_map_feed() {
        if (parser_->get().method() != http::verb::get) return send(text_reply(http::status::method_not_allowed, "GET only"), false);
        const std::string client = client_address();
        // Without an address the page could not be counted against its client's share.
        if (client.empty()) return close();
        // The stream is moved from only when a place was granted. A refusal leaves it whole, which
        // is why the answer can still be sent on it here.
        if (auto refused = open_map_page(srv_.map_pages, stream_, client, server_name())) {
            send(std::move(*refused), false);
        }
    }

    // Checks run from the request's form to the account and then to the relay place. Up to
    // reserve_ws() a refusal has nothing to undo; after it, each refusal must give the place back
    // by decrementing ws_open.
    void upgrade() {
        const auto& req = parser_->get();
        const Target target = split_target(req.target());
        if (target.path != traffic_path) return send(text_reply(http::status::not_found, "not found"), false);
        const std::string ws_key(req[http::field::sec_websocket_key]);
        if (req.method() != http::verb::get || req.version() != 11 || !valid_websocket_key(ws_key)) {
            return refuse(RefusalCause::bad_request, http::status::bad_request, "bad WebSocket request");
        }
        if (req[http::field::sec_websocket_version] != "13") {
            return refuse(RefusalCause::bad_request, http::status::upgrade_required, "WebSocket version 13 only");
        }
        auto query = parse_traffic_query(target.query);
        if (!query.ok()) return refuse(RefusalCause::bad_request, http::status::bad_request, query.error());
        const auto keys = srv_.accounts();
        const auto found = keys->find(query->key);
        if (!found) return refuse(RefusalCause::unknown_key, http::status::unauthorized, "unknown key");
        const std::uint64_t account = keys->number(*found);
        // Counted as a relay connection from here on, so the limit holds during the write.
        if (!srv_.reserve_ws()) return refuse(RefusalCause::full, http::status::service_unavailable, "relay full");
        if (!srv_.id_allowed(account, query->sender_id)) {
            --srv_.ws_open;
            return refuse(RefusalCause::id_in_use, http::status::conflict, "id in use");
        }
        // Without cells there are no other nodes to ask, and the local id_allowed() check settles
        // it.
        if (!srv_.cells) return accept(ws_key, std::move(query.value()), account, keys->callsign(*found));
        // The other nodes may have bound the id to another account: asked without waiting, the
        // answer comes back to this connection's thread.
        const std::uint32_t sender_id = query->sender_id;
        auto granted = [self = this->shared_from_this(), ws_key, query = std::move(query.value()), account,
                        callsign = keys->callsign(*found)](bool allowed) mutable {
            // Fetched in a statement of its own: the order in which call arguments are evaluated
            // is not fixed, so self could already be moved from when its stream is asked for the
            // executor.
            auto executor = self->stream_.get_executor();
            asio::post(executor, [self = std::move(self), ws_key = std::move(ws_key), query = std::move(query), account,
                                  callsign = std::move(callsign), allowed]() mutable {
                // The place was reserved before asking, so a denial has to return it, just as the
                // local check does.
                if (!allowed) {
                    --self->srv_.ws_open;
                    return self->refuse(RefusalCause::id_in_use, http::status::conflict, "id in use");
                }
                self->accept(ws_key, std::move(query), account, std::move(callsign));
            });
        };
        srv_.bind_shared_id(account, sender_id, std::move(granted));
    }

    // Answers 101 and hands the socket to a relay connection; the place among the relay
    // connections is taken already.
    void accept(const std::string& ws_key, TrafficQuery query, std::uint64_t account, std::string callsign) {
        // Shared with the write's handler, since async_write does not copy the message and it must
        // outlive the operation.
        auto res = std::make_shared<http::response<http::empty_body>>(http::status::switching_protocols, 11);
        res->set(http::field::server, server_name());
        res->set(http::field::upgrade, "websocket");
        res->set(http::field::connection, "Upgrade");
        res->set(http::field::sec_websocket_accept, websocket_accept(ws_key));
        // No newcomer may take its place.
        {
            const std::lock_guard lock(srv_.state_mutex);
            srv_.http_room.pin(ticket_);
        }
        // The handler's lambda is not mutable, so a query captured directly would be const and
        // could not be moved out. Behind the pointer it can.
        auto session_slot = std::make_shared<std::optional<TrafficQuery>>(std::move(query));
        http::async_write(stream_, *res, [self = this->shared_from_this(), res, session_slot, account,
                                          callsign = std::move(callsign)](beast::error_code ec, std::size_t) {
            // The reservation made in upgrade() ends here on both outcomes, a failed write
            // included.
            --self->srv_.ws_open;
            if (ec) return;
            // The client may have sent its first frames right behind the request. They were read
            // into buffer_ along with the head and would be lost if the new session got the socket
            // alone.
            const auto early = self->buffer_.cdata();
            std::vector<std::uint8_t> pending(static_cast<const std::uint8_t*>(early.data()),
                                              static_cast<const std::uint8_t*>(early.data()) + early.size());
            auto session = std::make_shared<WsSession<Stream>>(self->srv_, self->worker_, std::move(self->stream_),
                                                               account, callsign, std::move(**session_slot));
            session->start(pending);
        });
    }

    template <class Body>
    void write(std::shared_ptr<http::response<Body>> res, bool keep_alive) {
        res->set(http::field::server, server_name());
        res->keep_alive(keep_alive);
        // Sets Content-Length or chunking from the body, so the body must be filled in before
        // write() is called.
        res->prepare_payload();
        // Anything the client still sends after a refusal is read and discarded, so that
        // closing does not reset the connection before the answer arrives.
        const bool unread_body = !parser_->is_done();
        http::async_write(stream_, *res,
                          [self = this->shared_from_this(), res, unread_body](beast::error_code ec, std::size_t) {
                              if (ec) return;
                              // With part of the body unread, the next bytes on the connection are
                              // the rest of that body and would be parsed as a new request, so
                              // such a connection is not reused.
                              if (res->keep_alive() && !unread_body) return self->await_request();
                              if (unread_body) return self->linger();
                              self->close();
                          });
    }

    void send(Reply reply, bool keep_alive) {
        if (reply.delay_s > 0) {
            // The exchange zeroes the delay before the reply moves into the handler; otherwise the
            // second send() would hold it back again, without end.
            hold_.expires_after(span(std::exchange(reply.delay_s, 0)));
            hold_.async_wait([self = this->shared_from_this(), reply = std::move(reply), keep_alive](beast::error_code ec) mutable {
                if (!ec) self->send(std::move(reply), keep_alive);
            });
            return;
        }
        const unsigned version = parser_ ? parser_->get().version() : 11;
        // A file comes first, then static bytes, then the reply's own body. A file that opens is
        // answered with 200 whatever reply.status says; one that does not becomes a 404 and falls
        // through to the last branch.
        if (!reply.file.empty()) {
            http::file_body::value_type file;
            beast::error_code ec;
            file.open(reply.file.c_str(), beast::file_mode::scan, ec);
            if (!ec) {
                auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, version);
                set_head(*res, reply);
                res->body() = std::move(file);
                return write(std::move(res), keep_alive);
            }
            reply = text_reply(http::status::not_found, "not found");
        }
        if (!reply.static_body.empty()) {
            auto res = std::make_shared<http::response<http::span_body<const char>>>(reply.status, version);
            set_head(*res, reply);
            // The response merely points at these bytes, and the reply is gone when send()
            // returns. They must therefore live elsewhere until the write has finished.
            res->body() = {reply.static_body.data(), reply.static_body.size()};
            return write(std::move(res), keep_alive);
        }
        auto res = std::make_shared<http::response<http::string_body>>(reply.status, version);
        set_head(*res, reply);
        res->body() = std::move(reply.body);
        write(std::move(res), keep_alive);
    }

    template <class Body>
    static void set_head(http::response<Body>& res, const Reply& reply) {
        if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
        // set() replaces a field of the same name, so an entry here overrides content_type, and
        // write() in turn overrides Server.
        for (const auto& [field, value] : reply.fields) res.set(field, value);
    }

    void linger() {
        // Plain TCP closes the sending side first, so the client sees the answer end while its own
        // bytes are still being read.
        if constexpr (!is_tls<Stream>) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        // Each read gets five seconds anew, so linger_bytes is what bounds the total. At 16384
        // bytes a read, 256 reads reach exactly 4194304, which still passes, and the 257th ends
        // it.
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
        stream_.async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](beast::error_code ec,
                                                                                          std::size_t n) {
            self->lingered_ += n;
            if (ec || self->lingered_ > linger_bytes) return self->close();
            self->linger();
        });
    }

    void close() {
        // Errors are ignored because the peer may have gone already; the socket is closed either
        // way.
        beast::error_code ignored;
        if constexpr (is_tls<Stream>) {
            beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        } else {
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        beast::get_lowest_layer(stream_).close();
    }

    RelayServer::Impl& srv_;
    Worker& worker_;
    // Must stay declared before hold_, whose initializer takes the executor from it; members are
    // initialized in declaration order.
    Stream stream_;
    asio::steady_timer hold_{stream_.get_executor()};  // an answer held back (Reply::delay_s)
    // Kept across requests, since a read may bring in bytes beyond the message being parsed.
    beast::flat_buffer buffer_;
    // Empty until the first read_request(), then replaced for every request.
    std::optional<http::request_parser<http::string_body>> parser_;
    std::array<char, 16 * 1024> scratch_{};
    std::size_t lingered_ = 0;
    HttpRoom::Ticket ticket_;
    std::string peer_;
};

}  // namespace corvane::relay
