/*
 * Accepts TCP or TLS connections, answers HTTP requests for pictures and plug-in files, and turns
 * granted traffic requests into WebSocket sessions that exchange packets through the router. An
 * HttpSession reads a request and either replies through route() or sends the 101 answer and moves
 * its stream into a WsSession, which registers with the router as a Sink. Handlers run on the one
 * thread inside run(), so the router, counters and queues have no locks; stop() therefore posts
 * its work there. A session lives as long as some pending handler holds a shared pointer to it.
 * create() opens the listening socket before run() begins serving.
 */
#include "relay_server.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

#include "corvane/build_config.h"
#include "xplm/text.h"

namespace corvane::relay {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Selects the code path with if constexpr, because the TLS stream has no socket() member of its
// own and must be reached through get_lowest_layer().
template <class Stream>
constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

// A longer request head makes the parser fail with header_limit, which on_header() answers with
// status 431.
constexpr std::size_t max_header_bytes = 8 * 1024;
constexpr std::size_t max_plain_body = 16 * 1024;  // requests other than a livery upload
// Set once when the wait for a request begins and not renewed, so the head, the body and the
// writing of the answer share these 30 seconds.
constexpr auto http_idle = 30s;
constexpr auto tls_handshake_time = 10s;
constexpr auto ws_idle = 60s;  // a ping goes out after half of it in silence; all of it closes
// Upper bound on what linger() discards for one refused request, so that a client that keeps
// sending cannot hold the session open for good.
constexpr std::size_t linger_bytes = 4 * 1024 * 1024;

std::string server_name() { return std::string("corvane-relay/") + corvane::version; }

// Both views point into the request's own target string, so a Target must not outlive the request
// or parser it was split from.
struct Target {
    std::string_view path;
    std::string_view query;
};

// Cuts at the first question mark: "/api/livery?h=ab&has=1" gives the path "/api/livery" and the
// query "h=ab&has=1". Without one the query is empty, and nothing is percent-decoded here.
Target split_target(beast::string_view t) {
    const std::string_view target(t.data(), t.size());
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
}

// What to answer to a plain HTTP request.
struct Reply {
    http::status status = http::status::ok;
    std::string body;
    std::string content_type = "text/plain; charset=utf-8";
    std::filesystem::path file;  // when set, served instead of body
};

Reply text_reply(http::status status, std::string body) { return Reply{status, std::move(body), {}, {}}; }

// "Connection: upgrade" and "Upgrade: websocket", in any case and among other tokens.
bool is_upgrade(const http::request<http::string_body>& req) {
    // Walks the comma-separated list. For "keep-alive, Upgrade" the first comma is at 10, so
    // "keep-alive" is compared first; then start is 11, no further comma is found, and the rest
    // trims to "upgrade", a match. On a miss start becomes 20, past the length of 19, which ends
    // the loop. The token argument must be given in lower case.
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

}  // namespace

struct RelayServer::Impl {
    Impl(ServerOptions o, KeyTable k) : options(std::move(o)), keys(std::move(k)) {}

    ServerOptions options;
    KeyTable keys;
    Router router;
    // Raised and lowered by the constructor and destructor of HttpSession, and compared with
    // max_http before a new socket gets a session.
    std::size_t http_open = 0;  // sockets not (yet) upgraded
    // upgrade() adds one for the time the 101 answer is being written, and after that the
    // WsSession itself holds the count.
    std::size_t ws_open = 0;    // WebSocket sessions, accepted or being accepted
    ConnId next_id = 1;
    // Once set, sessions being destroyed leave the router alone, and the accept and refresh
    // handlers stop rearming themselves.
    bool shutting_down = false;
    // Empty means plain TCP. It is declared before the io context and so outlives the TLS streams
    // that sessions still held by that context refer to.
    std::optional<ssl::context> tls;
    const std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();

    // io objects after the context they run on, so they go first when this is destroyed;
    // the sessions that the context still holds then find the router and counters alive.
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer refresh_timer{ioc};
    std::optional<asio::signal_set> signals;

    // Seconds on the steady clock since construction, so a change of the system time does not
    // disturb the rate limiter that is fed with it.
    double now() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch).count();
    }

    void log(const std::string& text) const {
        if (options.quiet) return;
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
        std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
    }

    void do_accept();
    void schedule_refresh();
    void shutdown();
    Reply route(const http::request<http::string_body>& req);
    // Checks a request head before its body is read; an answer means "refuse now".
    std::optional<Reply> precheck(const http::request_parser<http::string_body>& parser);
};

namespace {

// --- WebSocket session ---------------------------------------------------------------------------

// One relay connection after the upgrade. Frames are written by hand rather than through a
// WebSocket stream object so that everything queued for a connection leaves in one write: with
// hundreds of pilots each receiving hundreds of small packets a second, the number of system
// calls is what the relay's CPU time goes to.
template <class Stream>
class WsSession final : public std::enable_shared_from_this<WsSession<Stream>>, public Sink {
public:
    // The count goes up here rather than in start(), so that it pairs with the destructor even for
    // a session that never gets registered.
    WsSession(RelayServer::Impl& srv, Stream&& stream, std::size_t account, TrafficQuery query)
        : srv_(srv),
          stream_(std::move(stream)),
          reader_(srv.options.limits.max_message),
          keepalive_(stream_.get_executor()),
          account_(account),
          query_(std::move(query)),
          limiter_(srv.options.limits.max_rate, srv.options.limits.flood_factor) {
        ++srv_.ws_open;
    }

    // The router holds a reference to this object, so a session still registered must be taken out
    // before it goes. During shutdown that is skipped, since the remaining sessions are then torn
    // down together with the server.
    ~WsSession() {
        --srv_.ws_open;
        if (registered_ && !srv_.shutting_down) srv_.router.remove(id_);
    }

    // Starts after the 101 answer has gone out; `early` holds frames that came with the request.
    void start(std::span<const std::uint8_t> early) {
        // The stream still carries the 30 second HTTP deadline, which would cut off a healthy
        // relay connection. From here on the keepalive timer decides about silence.
        beast::get_lowest_layer(stream_).expires_never();
        id_ = srv_.next_id++;
        // Returning without starting any operation leaves no handler holding the session, so it is
        // destroyed as soon as the caller lets go of it.
        if (srv_.shutting_down) return;
        // upgrade() has already asked whether the id is free, but other handlers may have run
        // while the 101 answer was being written, so the outcome of add() is what counts.
        Status added = srv_.router.add(id_, *this, account_, query_.sender_id, query_.sim);
        if (!added.ok()) {
            // Another account took the id after the upgrade was granted.
            close_with(1008, added.error());
        } else {
            registered_ = true;
            srv_.log(relay_name() + " connected as " + srv_.keys.callsign(account_) +
                     (query_.sim ? "" : " (map only)"));
            push(opcode::text, hello_text(srv_.keys.callsign(account_)));
        }
        // Also done when the registration failed: the session then goes on reading to see the
        // peer's close frame, while data messages are thrown away because registered_ is false. In
        // that case tick() returns at once, leaving the timer to close_with().
        reader_.append(early);
        if (handle_frames()) read();
        tick();
    }

    // Queues a reference to the shared packet without copying it. Both limits are tested before
    // adding, so the queue never grows past them through this method. The message count includes
    // control and text frames, whereas queued_bytes_ covers binary packets alone.
    void deliver(const SharedBytes& packet) override {
        if (closing_) return;
        const auto& limits = srv_.options.limits;
        if (queue_.size() >= limits.queue_messages || queued_bytes_ + packet->size() > limits.queue_bytes) {
            // A reader this far behind would only make us buffer more; drop it instead.
            srv_.log(relay_name() + " dropped: not reading fast enough");
            drop();
            return;
        }
        queued_bytes_ += packet->size();
        queue_.push_back(Out{opcode::binary, packet, {}});
        schedule_flush();
    }

    void replaced() override {
        // Must come before anything that could lead to finish(), which would otherwise ask the
        // router to remove an entry it is dropping on its own.
        registered_ = false;  // the router forgets us itself
        if (closing_) return;
        srv_.log(relay_name() + " replaced by a new connection of the same account");
        // The notice is queued ahead of the close frame, because flush() clears whatever stands
        // behind a close.
        push(opcode::text, std::string(replaced_text));
        close_with(replaced_close_code, "replaced");
    }

private:
    struct Out {
        std::uint8_t op;
        SharedBytes bytes;  // binary packets, shared by all their receivers
        std::string text;   // anything else
        // For text the span points into this entry's own string, so it is valid only until the
        // entry leaves the queue; flush() copies it before popping.
        std::span<const std::uint8_t> payload() const {
            if (bytes) return *bytes;
            return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
        }
    };

    // Log label built from the sender id as eight hex digits: 42 gives "relay xpc0000002a". The id
    // part takes 11 characters plus the terminator, which fits the buffer of 16.
    std::string relay_name() const {
        char id[16];
        std::snprintf(id, sizeof id, "xpc%08x", query_.sender_id);
        return std::string("relay ") + id;
    }

    // Keeps one read outstanding, since the next starts only after the frames of the last are
    // handled. The shared pointer in the handler is what keeps an otherwise idle session alive.
    // Any read error, including the one caused by hang_up(), ends in finish(true).
    void read() {
        stream_.async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](beast::error_code ec,
                                                                                           std::size_t n) {
            if (ec) return self->finish(true);
            self->heard_ = true;
            self->reader_.append({self->scratch_.data(), n});
            if (self->handle_frames()) self->read();
        });
    }

    // Handles every whole message received; false once the connection is being closed.
    bool handle_frames() {
        FrameReader::Message m;
        for (;;) {
            switch (reader_.next(m)) {
            // The reader keeps a partial frame until more bytes are appended, so a message may be
            // spread over any number of reads.
            case FrameReader::Status::need_more: return true;
            case FrameReader::Status::error:
                srv_.log(relay_name() + " closed: " + reader_.error().reason);
                // The session leaves the router before the close frame is queued, so no packet is
                // forwarded to a connection that is already ending. The other closing branches
                // keep the same order.
                finish(false);
                close_with(reader_.error().code, reader_.error().reason);
                return false;
            case FrameReader::Status::message: break;
            }
            switch (m.op) {
            case opcode::close:
                // Answer with the same code and hang up once that is written.
                peer_closed_ = true;
                finish(false);
                if (!closing_) {
                    // The code is the first two payload bytes, high byte first: 0x03 and 0xE8 give
                    // 768 + 232 = 1000. A close frame without a code is answered with 1000, the
                    // normal closure.
                    const std::uint16_t code =
                        m.payload.size() >= 2 ? static_cast<std::uint16_t>((m.payload[0] << 8) | m.payload[1]) : 1000;
                    close_with(code, "");
                }
                return false;
            case opcode::ping:
                // The WebSocket protocol requires a pong to carry the same payload as its ping.
                // Control frames are handled before the rate limiter and do not count against it.
                push(opcode::pong, std::string(m.payload.begin(), m.payload.end()));
                break;
            case opcode::pong: break;
            default:
                // A session that was refused, replaced or dropped may still have messages in the
                // reader; they are consumed here without reaching the router.
                if (!registered_ || closing_) break;
                switch (limiter_.admit(srv_.now())) {
                case RateLimiter::Verdict::pass:
                    if (m.op == opcode::binary) {
                        srv_.router.on_binary(id_, m.payload);
                    } else {
                        srv_.router.on_text(id_, {reinterpret_cast<const char*>(m.payload.data()), m.payload.size()});
                    }
                    break;
                // The message is lost without notice to the sender, but the connection stays open.
                case RateLimiter::Verdict::drop: break;
                case RateLimiter::Verdict::close:
                    srv_.log(relay_name() + " closed: too many messages");
                    finish(false);
                    close_with(1008, "too many messages");
                    return false;
                }
            }
        }
    }

    // Leaves the router; nothing more is forwarded to or from this connection.
    void finish(bool lost) {
        if (registered_) {
            registered_ = false;
            srv_.router.remove(id_);
            srv_.log(relay_name() + " disconnected");
        }
        if (lost) hang_up();
    }

    void push(std::uint8_t op, std::string text) {
        queue_.push_back(Out{op, nullptr, std::move(text)});
        schedule_flush();
    }

    // Sends a close frame after what is queued, then no more; the peer has a few seconds to
    // hang up itself.
    void close_with(std::uint16_t code, std::string_view reason) {
        // The first reason wins; a later call changes neither the code nor the deadline.
        if (closing_) return;
        closing_ = true;
        queue_.push_back(Out{opcode::close, nullptr, close_payload(code, reason)});
        schedule_flush();
        // Takes over the timer used by tick(). Setting a new expiry cancels the pending keepalive
        // wait, whose handler then sees an error and returns. If that handler was already due to
        // run, its check of closing_ stops it from rearming the timer and losing this deadline.
        keepalive_.expires_after(5s);
        keepalive_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (!ec) self->hang_up();
        });
    }

    // Called from inside the router's forwarding: it must not call back into the router. The
    // failing read that follows the hang-up takes the connection out of it.
    void drop() { hang_up(); }

    // Ends the connection without a close frame. Cancelling the timer and closing the socket make
    // the outstanding waits, reads and writes complete with errors, and as those handlers finish
    // they release their references to the session. The flag is set first, so that finish(true)
    // coming from the failed read returns here at once.
    void hang_up() {
        if (hung_up_) return;
        hung_up_ = true;
        closing_ = true;
        keepalive_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).close();
    }

    // Writes are gathered: whatever is queued when the flush runs leaves in one write.
    void schedule_flush() {
        // At most one flush is posted and one write is running. While a write is in progress
        // nothing needs posting, because its completion handler calls flush() again.
        if (writing_ || flush_posted_ || hung_up_) return;
        flush_posted_ = true;
        // Posting instead of flushing directly lets the current handler finish first. If the
        // router delivers ten packets to this session in one pass, they are all in the queue when
        // the flush runs and go out together.
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            self->flush_posted_ = false;
            self->flush();
        });
    }

    void flush() {
        if (writing_ || hung_up_ || queue_.empty()) return;
        // The buffer is handed to async_write by reference and must stay unchanged until that
        // completes, which the writing_ check above ensures. Clearing keeps its capacity for the
        // next batch.
        wbuf_.clear();
        bool close_sent = false;
        // The size is tested before an entry is added, so a batch can exceed 64 KiB by one
        // message. With 65,000 bytes gathered, a 2,000 byte message still goes in, and the rest
        // waits for the next flush.
        while (!queue_.empty() && wbuf_.size() < 64 * 1024 && !close_sent) {
            const Out& out = queue_.front();
            const auto payload = out.payload();
            std::uint8_t header[max_frame_header];
            const std::size_t h = frame_header(out.op, payload.size(), header);
            wbuf_.insert(wbuf_.end(), header, header + h);
            wbuf_.insert(wbuf_.end(), payload.begin(), payload.end());
            // Bytes stop counting against the queue limit once they are copied here, even though
            // the write has not finished.
            if (out.bytes) queued_bytes_ -= out.bytes->size();
            close_sent = out.op == opcode::close;
            queue_.pop_front();
        }
        // Nothing may follow a close frame, so entries queued behind it, such as a late pong, are
        // discarded.
        if (close_sent) queue_.clear();
        writing_ = true;
        asio::async_write(stream_, asio::buffer(wbuf_),
                          [self = this->shared_from_this(), close_sent](beast::error_code ec, std::size_t) {
                              self->writing_ = false;
                              if (ec) return self->finish(true);
                              // Otherwise the session waits for the peer, at most until the timer
                              // set by close_with() runs out.
                              if (close_sent && self->peer_closed_) return self->hang_up();
                              if (close_sent) {
                                  // Half-close on plain TCP so the peer sees the end at once.
                                  if constexpr (!is_tls<Stream>) {
                                      beast::error_code ignored;
                                      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                                  }
                                  return;
                              }
                              self->flush();
                          });
    }

    // Every half idle period: a ping when the client has been quiet, and a hang-up when it has
    // been quiet for the whole period.
    void tick() {
        if (closing_) return;
        keepalive_.expires_after(ws_idle / 2);
        keepalive_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || self->closing_) return;
            if (!self->heard_ && self->pinged_) {
                self->srv_.log(self->relay_name() + " timed out");
                self->finish(false);
                return self->hang_up();
            }
            self->pinged_ = !self->heard_;
            if (self->pinged_) self->push(opcode::ping, "");
            self->heard_ = false;
            self->tick();
        });
    }

    RelayServer::Impl& srv_;
    // Must be declared before keepalive_, which is constructed from this stream's executor.
    Stream stream_;
    FrameReader reader_;
    asio::steady_timer keepalive_;
    std::size_t account_;
    TrafficQuery query_;
    RateLimiter limiter_;
    ConnId id_ = 0;
    bool registered_ = false;
    bool closing_ = false;  // a close frame is queued or the connection was dropped
    bool hung_up_ = false;
    bool peer_closed_ = false;
    bool writing_ = false;
    bool flush_posted_ = false;
    bool heard_ = false;
    bool pinged_ = false;
    std::array<std::uint8_t, 16 * 1024> scratch_{};
    std::deque<Out> queue_;
    // Payload bytes of the binary packets in queue_, without frame headers or text entries.
    std::size_t queued_bytes_ = 0;
    std::vector<std::uint8_t> wbuf_;
};

// --- HTTP session --------------------------------------------------------------------------------

template <class Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(RelayServer::Impl& srv, Stream&& stream) : srv_(srv), stream_(std::move(stream)) { ++srv_.http_open; }
    ~HttpSession() { --srv_.http_open; }

    // The TLS handshake has its own shorter deadline. If it fails, no new operation is started and
    // the session ends with its last reference, with no HTTP answer.
    void start() {
        if constexpr (is_tls<Stream>) {
            beast::get_lowest_layer(stream_).expires_after(tls_handshake_time);
            stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
                if (!ec) self->read_request();
            });
        } else {
            read_request();
        }
    }

private:
    void read_request() {
        // A parser handles a single message, so each request gets a fresh one. buffer_ is kept,
        // because it may already hold the start of the next request on the same connection.
        parser_.emplace();
        parser_->header_limit(max_header_bytes);
        // No limit while the head is read, so that a declared length too large gets a proper
        // answer from precheck(); the limit that fits the target is set before the body is read.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        beast::get_lowest_layer(stream_).expires_after(http_idle);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_header(ec);
                                });
    }

    void on_header(beast::error_code ec) {
        // The client closed cleanly between requests, which is the usual end of a kept-alive
        // connection and needs no answer.
        if (ec == http::error::end_of_stream) return close();
        if (ec) {
            if (ec == http::error::header_limit) {
                return send(text_reply(http::status::request_header_fields_too_large, "header too large"), false);
            }
            if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
                return send(text_reply(http::status::bad_request, "bad request: " + ec.message()), false);
            }
            return;  // the connection itself failed or timed out
        }
        // Upgrades branch off before precheck() and do not read a body; upgrade() makes its own
        // checks.
        if (is_upgrade(parser_->get())) return upgrade();
        if (auto refused = srv_.precheck(*parser_)) return send(std::move(*refused), false);
        const Target target = split_target(parser_->get().target());
        const bool upload = parser_->get().method() == http::verb::post && target.path == "/api/livery";
        // A body sent in chunks declares no length and passes precheck(), so this limit is what
        // stops it while it is being read.
        parser_->body_limit(upload ? max_livery_bytes : max_plain_body);
        http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code e, std::size_t) {
            self->on_body(e);
        });
    }

    void on_body(beast::error_code ec) {
        if (ec == http::error::body_limit) {
            return send(text_reply(http::status::payload_too_large, "picture larger than 1500000 bytes"), false);
        }
        if (ec) return;
        const auto& req = parser_->get();
        send(srv_.route(req), req.keep_alive());
    }

    // The checks run from the form of the request, through the key, to the state of the relay, and
    // each failure has its own status. Nothing is reserved until they have all passed, so a
    // refusal has nothing to undo.
    void upgrade() {
        const auto& req = parser_->get();
        const Target target = split_target(req.target());
        if (target.path != "/api/traffic") return send(text_reply(http::status::not_found, "not found"), false);
        const std::string ws_key(req[http::field::sec_websocket_key]);
        if (req.method() != http::verb::get || req.version() != 11 || !valid_websocket_key(ws_key)) {
            return send(text_reply(http::status::bad_request, "bad WebSocket request"), false);
        }
        if (req[http::field::sec_websocket_version] != "13") {
            return send(text_reply(http::status::upgrade_required, "WebSocket version 13 only"), false);
        }
        auto query = parse_traffic_query(target.query);
        if (!query.ok()) return send(text_reply(http::status::bad_request, query.error()), false);
        const auto account = srv_.keys.find(query->key);
        if (!account) {
            srv_.log("relay refused: unknown key");
            return send(text_reply(http::status::unauthorized, "unknown key"), false);
        }
        // Includes upgrades whose 101 answer is still being written, so several simultaneous
        // requests cannot exceed the limit together.
        if (srv_.ws_open >= srv_.options.limits.max_connections) {
            srv_.log("relay refused: connection limit reached");
            return send(text_reply(http::status::service_unavailable, "relay full"), false);
        }
        if (!srv_.router.id_available(*account, query->sender_id)) {
            return send(text_reply(http::status::conflict, "id in use"), false);
        }
        auto res = std::make_shared<http::response<http::empty_body>>(http::status::switching_protocols, 11);
        res->set(http::field::server, server_name());
        res->set(http::field::upgrade, "websocket");
        res->set(http::field::connection, "Upgrade");
        res->set(http::field::sec_websocket_accept, websocket_accept(ws_key));
        // Counted as a relay connection from here on, so the limit holds during the write.
        auto session_slot = std::make_shared<std::optional<TrafficQuery>>(std::move(query.value()));
        ++srv_.ws_open;
        // The handler keeps the response alive for the whole write and then gives the reserved
        // place back. The WsSession constructor takes it again within the same handler, so no
        // other handler sees the count too low.
        http::async_write(stream_, *res, [self = this->shared_from_this(), res, session_slot,
                                          account = *account](beast::error_code ec, std::size_t) {
            --self->srv_.ws_open;
            if (ec) return;
            // A client may send frames right behind its request without waiting for the 101. They
            // were read into the HTTP buffer and must be copied out, since this session ends after
            // the hand-over and the new one has a buffer of its own.
            const auto early = self->buffer_.cdata();
            std::vector<std::uint8_t> pending(static_cast<const std::uint8_t*>(early.data()),
                                              static_cast<const std::uint8_t*>(early.data()) + early.size());
            auto session = std::make_shared<WsSession<Stream>>(self->srv_, std::move(self->stream_), account,
                                                               std::move(**session_slot));
            session->start(pending);
        });
    }

    template <class Body>
    void write(std::shared_ptr<http::response<Body>> res, bool keep_alive) {
        res->set(http::field::server, server_name());
        res->keep_alive(keep_alive);
        // Sets the Content-Length from the body, which for a file is the file's size, so the
        // client can tell where the answer ends on a kept connection.
        res->prepare_payload();
        // Anything the client still sends after a refusal is read and discarded, so that
        // closing does not reset the connection before the answer arrives.
        const bool unread_body = !parser_->is_done();
        http::async_write(stream_, *res,
                          [self = this->shared_from_this(), res, unread_body](beast::error_code ec, std::size_t) {
                              if (ec) return;
                              // Reading another request is possible only if the previous body was
                              // consumed; otherwise its remaining bytes would be parsed as a
                              // request head.
                              if (res->keep_alive() && !unread_body) return self->read_request();
                              if (unread_body) return self->linger();
                              self->close();
                          });
    }

    void send(Reply reply, bool keep_alive) {
        const unsigned version = parser_ ? parser_->get().version() : 11;
        if (!reply.file.empty()) {
            http::file_body::value_type file;
            beast::error_code ec;
            // route() saw the file earlier, but it may have gone or be unreadable by now. That
            // turns into a 404 instead of a broken answer.
            file.open(reply.file.c_str(), beast::file_mode::scan, ec);
            if (!ec) {
                auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, version);
                res->set(http::field::content_type, reply.content_type);
                res->body() = std::move(file);
                return write(std::move(res), keep_alive);
            }
            reply = text_reply(http::status::not_found, "not found");
        }
        auto res = std::make_shared<http::response<http::string_body>>(reply.status, version);
        res->set(http::field::content_type, reply.content_type);
        res->body() = std::move(reply.body);
        write(std::move(res), keep_alive);
    }

    // Calls itself after every read until the client closes, five seconds pass without data, or
    // more than linger_bytes have arrived. On plain TCP the sending side is shut first, so the
    // client sees the end of the answer while its own data is still being drained.
    void linger() {
        if constexpr (!is_tls<Stream>) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        beast::get_lowest_layer(stream_).expires_after(5s);
        stream_.async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](beast::error_code ec,
                                                                                          std::size_t n) {
            self->lingered_ += n;
            if (ec || self->lingered_ > linger_bytes) return self->close();
            self->linger();
        });
    }

    void close() {
        beast::error_code ignored;
        if constexpr (is_tls<Stream>) {
            beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        } else {
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        beast::get_lowest_layer(stream_).close();
    }

    RelayServer::Impl& srv_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::array<char, 16 * 1024> scratch_{};
    std::size_t lingered_ = 0;
};

}  // namespace

// --- routes ----------------------------------------------------------------------------------

std::optional<Reply> RelayServer::Impl::precheck(const http::request_parser<http::string_body>& parser) {
    const auto& req = parser.get();
    const Target target = split_target(req.target());
    if (req.method() == http::verb::post && target.path == "/api/livery") {
        // Refuse before reading up to 1.5 MB from someone who may not upload at all.
        if (!keys.find(std::string(req["X-ORB-Key"])).has_value()) {
            return text_reply(http::status::unauthorized, "unknown key");
        }
        if (const auto length = parser.content_length(); length && *length > max_livery_bytes) {
            return text_reply(http::status::payload_too_large, "picture larger than 1500000 bytes");
        }
    } else if (const auto length = parser.content_length(); length && *length > max_plain_body) {
        return text_reply(http::status::payload_too_large, "request body too large");
    }
    return std::nullopt;
}

Reply RelayServer::Impl::route(const http::request<http::string_body>& req) {
    const Target target = split_target(req.target());
    const bool get = req.method() == http::verb::get;
    if (target.path == "/api/livery") {
        // The hash is validated before livery_path() turns it into a file name, and a missing "h"
        // is treated as an empty hash. This order must stay, because the value comes straight from
        // the client.
        auto params = parse_query(target.query);
        if (!params.ok()) return text_reply(http::status::bad_request, params.error());
        const auto h = params->find("h");
        const std::string hash = h == params->end() ? std::string() : h->second;
        if (!valid_livery_hash(hash)) return text_reply(http::status::bad_request, "bad hash");
        const auto path = livery_path(options.data_dir, hash);
        std::error_code ec;
        const bool stored = std::filesystem::is_regular_file(path, ec);
        if (get) {
            // With "has=1" the client learns from the status, 200 or 404, whether an upload is
            // needed, without fetching the picture.
            const auto has = params->find("has");
            if (has != params->end() && has->second == "1") {
                return stored ? text_reply(http::status::ok, "yes") : text_reply(http::status::not_found, "no");
            }
            if (!stored) return text_reply(http::status::not_found, "not found");
            return Reply{http::status::ok, {}, "image/png", path};
        }
        if (req.method() != http::verb::post) return text_reply(http::status::method_not_allowed, "GET or POST");
        // precheck() already refused unknown keys, but the account found here is also needed for
        // the log line below.
        const auto key = keys.find(std::string(req["X-ORB-Key"]));
        if (!key) return text_reply(http::status::unauthorized, "unknown key");
        const std::string& body = req.body();
        const std::span<const std::uint8_t> picture{reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
        if (Status ok = check_livery(hash, picture); !ok.ok()) {
            const std::string& why = ok.error();
            // The status is chosen by comparing the error text exactly, so rewording a message in
            // check_livery() would silently turn a 415 or 413 into a 400.
            const auto status = why == "not a PNG"                            ? http::status::unsupported_media_type
                                : why == "picture larger than 1500000 bytes" ? http::status::payload_too_large
                                                                              : http::status::bad_request;
            return text_reply(status, why);
        }
        // A picture that is already there is not written again, yet the upload is still checked
        // and answered with "stored", so repeating an upload does no harm.
        if (!stored) {
            if (Status st = store_livery(options.data_dir, hash, picture); !st.ok()) {
                log("livery " + hash + ": " + st.error());
                return text_reply(http::status::internal_server_error, "cannot store the picture");
            }
            log("livery " + hash + " stored (" + std::to_string(picture.size()) + " bytes, " +
                keys.callsign(*key) + ")");
        }
        return text_reply(http::status::ok, "stored");
    }
    if (target.path.starts_with("/plugin/")) {
        if (!get) return text_reply(http::status::method_not_allowed, "GET only");
        // Skips the eight characters of "/plugin/", so "/plugin/list.txt" gives "list.txt". The
        // name must pass valid_file_name() before it is joined to the data directory.
        const std::string_view name = target.path.substr(8);
        if (!valid_file_name(name)) return text_reply(http::status::bad_request, "bad file name");
        const auto path = options.data_dir / "plugin" / std::string(name);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return text_reply(http::status::not_found, "not found");
        const bool manifest = name.ends_with(".txt");
        return Reply{http::status::ok, {}, manifest ? "text/plain; charset=utf-8" : "application/octet-stream", path};
    }
    if (target.path == "/api/traffic") return text_reply(http::status::upgrade_required, "WebSocket only");
    return text_reply(http::status::not_found, "not found");
}

// --- server ----------------------------------------------------------------------------------

void RelayServer::Impl::do_accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        // Closing the acceptor in shutdown() completes the pending accept with operation_aborted;
        // returning here ends the accept loop.
        if (ec == asio::error::operation_aborted || shutting_down) return;
        if (ec) {
            // A failed accept is logged and does not end the loop.
            log(std::string("accept: ") + ec.message());
        } else if (http_open >= options.limits.max_http) {
            beast::error_code ignored;
            // Over the limit the socket is closed without an HTTP answer, before any session or
            // TLS state is created for it.
            socket.close(ignored);
        } else {
            beast::error_code ignored;
            // Without this the system may hold back a small write while earlier data is
            // unacknowledged, which would delay traffic packets. The sessions already gather their
            // writes themselves.
            socket.set_option(tcp::no_delay(true), ignored);
            if (tls) {
                std::make_shared<HttpSession<TlsStream>>(*this, TlsStream(beast::tcp_stream(std::move(socket)), *tls))
                    ->start();
            } else {
                std::make_shared<HttpSession<PlainStream>>(*this, PlainStream(std::move(socket)))->start();
            }
        }
        do_accept();
    });
}

void RelayServer::Impl::schedule_refresh() {
    // Goes through a floating-point duration, so fractions of a second work: 0.5 becomes 500 ms.
    // The next wait starts after refresh() has returned, so refreshes cannot pile up.
    refresh_timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options.limits.refresh_s)));
    refresh_timer.async_wait([this](beast::error_code ec) {
        if (ec || shutting_down) return;
        router.refresh();
        schedule_refresh();
    });
}

// Must run on the serving thread, because it touches the acceptor and timers that the handlers
// use. Stopping the context makes run() return without executing the remaining handlers; the
// sessions they hold are released when the context is destroyed.
void RelayServer::Impl::shutdown() {
    shutting_down = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    refresh_timer.cancel();
    if (signals) signals->cancel(ignored);
    ioc.stop();
}

// Everything that can fail at startup is done here and reported as text, so the caller learns of a
// bad certificate or an occupied port before serving begins. On failure the half-built Impl is
// freed and its socket closed with it.
Result<std::unique_ptr<RelayServer>> RelayServer::create(const ServerOptions& options, KeyTable keys) {
    auto impl = std::make_unique<Impl>(options, std::move(keys));
    std::error_code fs_ec;
    std::filesystem::create_directories(options.data_dir / "liveries", fs_ec);
    if (fs_ec) return fail("cannot create " + (options.data_dir / "liveries").string() + ": " + fs_ec.message());
    // An empty certificate path selects plain TCP, and the key path is then not looked at. The
    // Asio calls in this block throw on a missing or malformed file, hence the catch.
    if (!options.tls_cert.empty()) {
        try {
            impl->tls.emplace(ssl::context::tls_server);
            SSL_CTX_set_min_proto_version(impl->tls->native_handle(), TLS1_2_VERSION);
            impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                   ssl::context::no_sslv3 | ssl::context::single_dh_use);
            impl->tls->use_certificate_chain_file(options.tls_cert.string());
            impl->tls->use_private_key_file(options.tls_key.string(), ssl::context::pem);
        } catch (const std::exception& e) {
            return fail("TLS certificate or key: " + std::string(e.what()));
        }
    }
    beast::error_code ec;
    const auto address = asio::ip::make_address(options.host, ec);
    if (ec) return fail("bad listen address " + options.host);
    const tcp::endpoint endpoint(address, options.port);
    auto& acc = impl->acceptor;
    if (acc.open(endpoint.protocol(), ec); ec) return fail("socket: " + ec.message());
    // Lets a restarted relay bind its port while connections of the previous run are still in
    // TIME_WAIT. The error is not checked, as the bind that follows reports whether the address
    // can be used.
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (acc.bind(endpoint, ec); ec) {
        return fail("cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " + ec.message());
    }
    // From here the system accepts connections into its backlog, where they wait until run() posts
    // the first accept.
    if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen: " + ec.message());
    return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// After the join no handler started by start() is running, so Impl can be destroyed. The flag is
// set once more for a server whose run() was never entered, where the posted shutdown() does not
// execute. If run() was called directly, it must have returned before this.
RelayServer::~RelayServer() {
    stop();
    if (thread_.joinable()) thread_.join();
    impl_->shutting_down = true;
}

// Asks the socket rather than the options, so with a configured port of 0 it returns the one the
// system picked. It throws once shutdown() has closed the acceptor.
std::uint16_t RelayServer::port() const { return impl_->acceptor.local_endpoint().port(); }

// Blocks until shutdown() stops the context; the pending accept and refresh timer keep it supplied
// with work until then. A stopped context is not restarted, so a server can be run only once.
void RelayServer::run(bool handle_signals) {
    Impl& s = *impl_;
    if (handle_signals) {
        s.signals.emplace(s.ioc, SIGINT, SIGTERM);
        s.signals->async_wait([&s](beast::error_code ec, int) {
            if (ec) return;
            s.log("stopping");
            s.shutdown();
        });
    }
    s.log("listening on " + s.options.host + ":" + std::to_string(port()) + (s.tls ? " with TLS" : "") + ", " +
          std::to_string(s.keys.size()) + " keys");
    s.do_accept();
    s.schedule_refresh();
    s.ioc.run();
}

void RelayServer::start() {
    // Signals are left to the owner of the process here. The thread uses this object, so the
    // destructor joins it.
    thread_ = std::thread([this] { run(false); });
}

// Can be called from another thread and returns without waiting; the destructor does the waiting
// for a server begun with start().
void RelayServer::stop() {
    // Runs on the serving thread, or first thing in run() when that has not started yet.
    asio::post(impl_->ioc, [impl = impl_.get()] { impl->shutdown(); });
}

}  // namespace corvane::relay
