#pragma once

// One relay connection after the WebSocket upgrade.

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/out_queue.h"
#include "proto/packet.h"
#include "io/relay_server_impl.h"
#include "io/send_batch.h"

namespace corvane::relay {

inline constexpr std::chrono::seconds ws_idle{60};  // a ping goes out after half of it in silence; all of it closes

// One relay connection after the upgrade. Frames are written by hand rather than through a
// WebSocket stream object so that everything queued for a connection leaves in one write: with
// hundreds of pilots each receiving hundreds of small packets a second, the number of system
// calls is what the relay's CPU time goes to.
template <class Stream>
class WsSession final : public std::enable_shared_from_this<WsSession<Stream>>, public Sink, public PacketTarget {
public:
    // `account`: the account's number (KeyTable::number).
    WsSession(RelayServer::Impl& srv, Worker& worker, Stream&& stream, std::uint64_t account, std::string callsign,
              TrafficQuery query)
        : srv_(srv),
          worker_(worker),
          stream_(std::move(stream)),
          reader_(ws::Sender::client, srv.options.limits.max_message),
          keepalive_(stream_.get_executor()),
          account_(account),
          callsign_(std::move(callsign)),
          query_(std::move(query)),
          limiter_(srv.options.limits.max_rate, srv.options.limits.flood_factor),
          queue_(srv.options.limits.queue_messages, srv.options.limits.queue_bytes) {
        ++srv_.ws_open;
    }

    ~WsSession() {
        --srv_.ws_open;
        worker_.detach(id_);
        if (in_router()) counters().pilots.add(-1);
        if (in_router() && !srv_.shutting_down) srv_.with_router([this](Router& r) { r.remove(id_); });
        queue_.clear();
        count_queue();
    }

    // Starts after the 101 answer has gone out; `early` holds frames that came with the request.
    void start(std::span<const std::uint8_t> early) {
        beast::get_lowest_layer(stream_).expires_never();
        if constexpr (!is_tls<Stream>) {
            beast::error_code ignored;  // without it, a send straight from the loop would wait for room
            beast::get_lowest_layer(stream_).socket().non_blocking(true, ignored);
        }
        id_ = srv_.next_id++;
        if (srv_.shutting_down) return;
        if (srv_.leaving) {
            read();
            return close_with(ws::close_code::going_away, "going away");
        }
        last_heard_ = srv_.now();
        worker_.attach(id_, *this);
        Status added =
            srv_.with_router([this](Router& r) { return r.add(id_, *this, account_, query_.sender_id, query_.sim, query_.targets); });
        if (!added.ok()) {
            // Another account took the id after the upgrade was granted.
            close_with(ws::close_code::policy, added.error());
        } else {
            phase_ = Phase::open;
            opened_ = true;
            counters().pilots.add(1);
            srv_.use_id(account_, query_.sender_id);
            srv_.claim_account(account_, id_);
            srv_.log(relay_name() + " connected as " + callsign_ + (query_.sim ? "" : " (map only)"));
            push(ws::opcode::text, hello_text(callsign_));
            // A reload that removed the account after its key was checked closes it here, or
            // finds it in the router (the table is replaced before the router is searched).
            if (!srv_.accounts()->has_number(account_)) on_revoked();
        }
        if (take_bytes(early)) read();
        tick();
    }

    // Called by the router, on whichever thread forwards: the packet goes to our thread.
    void deliver(const SharedBytes& packet) override {
        // Only worker threads route; at shutdown nothing is delivered any more.
        if (Worker* here = Worker::current()) here->forward(worker_.index(), id_, packet);
    }

    // On our thread. The write waits for our worker's write_taken(), after the rest of the
    // batch, unless one is already due.
    bool take(const SharedBytes& packet) override {
        if (phase_ != Phase::open) return false;
        if (!queue_.push(OutQueue::Out{ws::opcode::binary, packet, {}, packet->frame_header()})) {
            overflow();
            return false;
        }
        count_queue();
        if (writer_ != Writer::idle) return false;
        writer_ = Writer::posted;
        return true;
    }

    // A plain connection adds its send to the worker's batch; TLS writes its own way.
    bool write_taken(SendBatch& batch) override { return flush_is_due() && flush(&batch); }

    void sent(ssize_t result) override {
        writer_ = Writer::idle;
        after_send(result);
    }

    // Called by the router, on whichever thread the new connection is served; the router forgets
    // us itself.
    void replaced() override {
        // A session already being destroyed has nothing left to tell.
        auto self = this->weak_from_this().lock();
        if (!self) return;
        // Moved, not copied: the last owner must never be this caller, which holds the router's
        // lock that the destructor takes.
        asio::post(stream_.get_executor(), [self = std::move(self)] { self->on_replaced(); });
    }

    // Called by the server under the router's lock, on any thread, as replaced().
    void revoked() override {
        auto self = this->weak_from_this().lock();
        if (!self) return;
        asio::post(stream_.get_executor(), [self = std::move(self)] { self->on_revoked(); });
    }

    // Likewise, when the relay stops.
    void going_away() override {
        auto self = this->weak_from_this().lock();
        if (!self) return;
        asio::post(stream_.get_executor(), [self = std::move(self)] { self->on_going_away(); });
    }

private:
    ThreadCounters& counters() { return worker_.counters(); }

    // Counts how the connection ended; the first cause counts, and only for one that opened.
    void ended(CloseCause cause) {
        if (end_counted_ || !opened_) return;
        end_counted_ = true;
        counters().closed[ThreadCounters::at(cause)].add();
    }

    // Brings this thread's queue gauges up to date with the queue.
    void count_queue() {
        counters().queued_messages.add(static_cast<std::int64_t>(queue_.size()) - counted_messages_);
        counters().queued_bytes.add(static_cast<std::int64_t>(queue_.bytes()) - counted_bytes_);
        counted_messages_ = static_cast<std::int64_t>(queue_.size());
        counted_bytes_ = static_cast<std::int64_t>(queue_.bytes());
    }

    void on_revoked() {
        if (phase_ != Phase::open) return;
        ended(CloseCause::removed);
        srv_.log(relay_name() + " closed: the account " + callsign_ + " left the keys file");
        close_with(ws::close_code::policy, removed_reason);
    }

    // The other nodes see our Bye as we leave the router, and the client learns that it may come
    // back at once, to another address (RFC 6455 7.4.1: 1001, an endpoint going away).
    void on_going_away() {
        if (phase_ != Phase::open) return;
        ended(CloseCause::stopping);
        close_with(ws::close_code::going_away, "going away");
    }

    void on_replaced() {
        // The router has let us go already.
        if (phase_ == Phase::dropped) {
            counters().pilots.add(-1);
            phase_ = Phase::closed;
        }
        if (phase_ != Phase::open) return;
        phase_ = Phase::outside;
        counters().pilots.add(-1);
        ended(CloseCause::replaced);
        srv_.log(relay_name() + " replaced by a new connection of the same account");
        push(ws::opcode::text, std::string(replaced_text));
        close_with(replaced_close_code, "replaced");
    }

    // Where the connection is in its life. It only moves down this list, except that `dropped`
    // becomes `closed` once the router has let it go.
    enum class Phase {
        outside,    // not in the router and not closing: before it joins, or while the server stops
        open,       // in the router: packets flow both ways
        dropped,    // socket closed from inside the router's forwarding; still in the router
                    // until the failing read takes it out
        closing,    // out of the router; our close frame is queued or sent, the peer has a few
                    // seconds to hang up
        answering,  // out of the router; the peer sent a close: hang up once ours is written
        closed,     // socket closed and out of the router
    };
    // The write pump: idle, a flush posted, or a write under way.
    enum class Writer { idle, posted, writing };

    bool in_router() const { return phase_ == Phase::open || phase_ == Phase::dropped; }
    bool hung_up() const { return phase_ == Phase::dropped || phase_ == Phase::closed; }

    std::string relay_name() const { return "relay " + relay_id(query_.sender_id); }

    void read() {
        stream_.async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](beast::error_code ec,
                                                                                           std::size_t n) {
            if (ec) return self->lost();
            self->last_heard_ = self->srv_.now();
            self->counters().received_bytes.add(n);
            if (self->take_bytes({self->scratch_.data(), n})) self->read();
        });
    }

    // Hands received bytes to the reader and handles every whole message in them, as much at a
    // time as the reader takes; false once the connection is being closed.
    bool take_bytes(std::span<const std::uint8_t> bytes) {
        do {
            bytes = bytes.subspan(reader_.append(bytes));
            if (!handle_frames()) return false;
        } while (!bytes.empty());
        return true;
    }

    // Handles every whole message received; false once the connection is being closed.
    bool handle_frames() {
        ws::FrameReader::Message m;
        for (;;) {
            switch (reader_.next(m)) {
            case ws::FrameReader::Status::need_more: return true;
            case ws::FrameReader::Status::error:
                ended(CloseCause::bad_frame);
                srv_.log(relay_name() + " closed: " + reader_.error().reason);
                close_with(reader_.error().code, reader_.error().reason);
                return false;
            case ws::FrameReader::Status::message: break;
            }
            switch (m.op) {
            case ws::opcode::close: {
                // Answer with the same code and hang up once that is written.
                ended(CloseCause::client);
                close_with(ws::close_code_of(m.payload).value_or(ws::close_code::normal), "");
                if (phase_ == Phase::closing && close_written_) {
                    hang_up();  // both closes are through: the TCP connection goes (RFC 6455 7.1.1)
                } else if (phase_ == Phase::closing) {
                    phase_ = Phase::answering;
                }
                return false;
            }
            default:
                // Pings and pongs count against the rate as any message does: a ping costs us a
                // pong, and a flood of either costs us the time to read it.
                const MessageKind kind = m.op == ws::opcode::binary ? MessageKind::packet
                                         : m.op == ws::opcode::text ? MessageKind::text
                                                                    : MessageKind::control;
                counters().received[ThreadCounters::at(kind)].add();
                switch (limiter_.admit(srv_.now())) {
                case RateLimiter::Verdict::pass: take(m); break;
                case RateLimiter::Verdict::drop: counters().dropped[ThreadCounters::at(DropCause::rate)].add(); break;
                case RateLimiter::Verdict::close:
                    ended(CloseCause::flood);
                    srv_.log(relay_name() + " closed: too many messages");
                    close_with(ws::close_code::policy, "too many messages");
                    return false;
                }
            }
            if (hung_up()) return false;
        }
    }

    // Leaves the router; nothing more is forwarded to or from this connection.
    void leave_router() {
        if (!in_router()) return;
        counters().pilots.add(-1);
        srv_.with_router([this](Router& r) { r.remove(id_); });
        if (last_cell_) {
            // The other nodes' pilots stop showing us at once, as ours do.
            const auto bye = Packet{Bye{query_.sender_id}}.encode();
            srv_.share(Router::Own{bye.size(), 0, 0, false}, bye, last_cell_);
        }
        srv_.use_id(account_, query_.sender_id);
        srv_.log(relay_name() + " disconnected");
        phase_ = phase_ == Phase::dropped ? Phase::closed : Phase::outside;
    }

    // The socket failed or ended.
    void lost() {
        ended(CloseCause::lost);
        leave_router();
        hang_up();
    }

    // A message within the rate: a ping is answered, a pong needs nothing, packets and texts
    // go to the router.
    void take(const ws::FrameReader::Message& m) {
        if (m.op == ws::opcode::ping) return push(ws::opcode::pong, std::string(m.payload.begin(), m.payload.end()));
        if (m.op == ws::opcode::pong || phase_ != Phase::open) return;
        if (m.op == ws::opcode::binary) {
            const Router::Own own = srv_.with_router([&](Router& r) { return r.on_binary(id_, m.payload, srv_.now()); });
            if (own.refused) counters().dropped[ThreadCounters::at(DropCause::invalid)].add();
            srv_.share(own, m.payload, last_cell_);
        } else {
            const std::string_view text(reinterpret_cast<const char*>(m.payload.data()), m.payload.size());
            srv_.with_router([&](Router& r) { r.on_text(id_, text); });
        }
    }

    void push(std::uint8_t op, std::string text) { enqueue(OutQueue::Out{op, nullptr, std::move(text)}); }

    // Everything that goes out passes here, so the whole queue stays within its limits. A reader
    // this far behind would only make us buffer more; it is dropped instead.
    void enqueue(OutQueue::Out out) {
        if (hung_up()) return;
        if (!queue_.push(std::move(out))) return overflow();
        count_queue();
        schedule_flush();
    }

    void overflow() {
        ended(CloseCause::slow_reader);
        srv_.log(relay_name() + " dropped: not reading fast enough");
        drop();
    }

    // Leaves the router and sends a close frame after what is queued, then no more; the peer
    // has a few seconds to hang up itself.
    void close_with(std::uint16_t code, std::string_view reason) {
        leave_router();
        if (phase_ != Phase::outside) return;
        phase_ = Phase::closing;
        push(ws::opcode::close, ws::close_payload(code, reason));
        keepalive_.expires_after(std::chrono::seconds(5));
        keepalive_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (!ec) self->hang_up();
        });
    }

    // Called from inside the router's forwarding: it must not call back into the router. The
    // failing read that follows the hang-up takes the connection out of it.
    void drop() { hang_up(); }

    void hang_up() {
        if (hung_up()) return;
        phase_ = phase_ == Phase::open ? Phase::dropped : Phase::closed;
        keepalive_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).close();
    }

    // Writes are gathered: whatever is queued when the flush runs leaves in one write.
    void schedule_flush() {
        if (writer_ != Writer::idle || hung_up()) return;
        writer_ = Writer::posted;
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->flush_is_due()) self->flush();
        });
    }

    // True once for each flush posted.
    bool flush_is_due() {
        if (writer_ != Writer::posted) return false;
        writer_ = Writer::idle;
        return true;
    }

    // Writes what is queued. The socket's buffer almost always has room: then a plain connection's
    // bytes leave in one system call (or, with `batch`, in the worker's batch: true when added,
    // and the result comes to sent()), with none of an asynchronous write's handlers. A close
    // frame, and TLS, take the asynchronous way.
    bool flush(SendBatch* batch = nullptr) {
        if (writer_ == Writer::writing || hung_up() || queue_.empty()) return false;
        const std::size_t before = queue_.size();
        const bool close_sent = queue_.take_frames(wbuf_, 64 * 1024);
        counters().sent.add(before - queue_.size());
        count_queue();
        if constexpr (!is_tls<Stream>) {
            if (!close_sent) {
                const int fd = beast::get_lowest_layer(stream_).socket().native_handle();
                if (!batch) {
                    after_send(send_now(fd, wbuf_));
                    return false;
                }
                batch->add(fd, wbuf_);
                writer_ = Writer::writing;
                return true;
            }
        }
        write_rest(close_sent);
        return false;
    }

    // After a send straight from the loop: a failed socket hangs up, and the failing read takes
    // the connection out of the router; what did not fit goes on asynchronously.
    void after_send(ssize_t result) {
        if (result < 0 && result != -EAGAIN) return drop();
        counters().sent_bytes.add(static_cast<std::uint64_t>(std::max<ssize_t>(result, 0)));
        wbuf_.erase(wbuf_.begin(), wbuf_.begin() + std::max<ssize_t>(result, 0));
        if (!wbuf_.empty()) return write_rest(false);
        flush();
    }

    // Writes wbuf_ asynchronously, then goes on with what was queued meanwhile.
    void write_rest(bool close_sent) {
        writer_ = Writer::writing;
        asio::async_write(stream_, asio::buffer(wbuf_),
                          [self = this->shared_from_this(), close_sent](beast::error_code ec, std::size_t n) {
                              self->writer_ = Writer::idle;
                              self->counters().sent_bytes.add(n);
                              if (ec) return self->lost();
                              if (close_sent && self->phase_ == Phase::answering) return self->hang_up();
                              if (close_sent) {
                                  self->close_written_ = true;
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

    // Every half idle period: a ping when the client has been quiet that long, and a hang-up
    // when it has been quiet for the whole period.
    void tick() {
        if (phase_ != Phase::outside && phase_ != Phase::open) return;
        keepalive_.expires_after(ws_idle / 2);
        keepalive_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || (self->phase_ != Phase::outside && self->phase_ != Phase::open)) return;
            const double quiet = self->srv_.now() - self->last_heard_;
            const double idle = std::chrono::duration<double>(ws_idle).count();
            if (quiet >= idle) {
                self->ended(CloseCause::timeout);
                self->srv_.log(self->relay_name() + " timed out");
                return self->lost();
            }
            if (quiet >= idle / 2) self->push(ws::opcode::ping, "");
            self->tick();
        });
    }

    RelayServer::Impl& srv_;
    Worker& worker_;
    Stream stream_;
    ws::FrameReader reader_;
    asio::steady_timer keepalive_;
    std::uint64_t account_;
    std::string callsign_;
    TrafficQuery query_;
    RateLimiter limiter_;
    ConnId id_ = 0;
    Phase phase_ = Phase::outside;
    bool opened_ = false;       // it was open in the router once
    bool end_counted_ = false;  // how it ended is counted
    bool close_written_ = false;  // our close frame is out: the peer's own close ends it
    std::int64_t counted_messages_ = 0;  // what this queue adds to its thread's gauges
    std::int64_t counted_bytes_ = 0;
    Writer writer_ = Writer::idle;
    double last_heard_ = 0;  // s on the server's clock: when the client last sent anything
    std::optional<Cell> last_cell_;  // where our latest State was sent, for the other nodes
    std::array<std::uint8_t, 16 * 1024> scratch_{};
    OutQueue queue_;
    std::vector<std::uint8_t> wbuf_;
};

}  // namespace corvane::relay
