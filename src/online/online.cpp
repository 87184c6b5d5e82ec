#include "online/online.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "online/url.h"
#include "base/address_text.h"
#include "base/log_queue.h"
#include "proto/relay_wire.h"

namespace corvane::online {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point then) {
    return std::chrono::duration<double>(Clock::now() - then).count();
}

struct Session {
    std::string url;
    std::string relay_id;
    bool sim = false;
    std::string key;
    RelayTiming timing;
    RelayLookup lookup;
};

// One open relay connection as the thread sees it.
struct Link {
    std::unique_ptr<Conn> conn;
    ws::FrameReader reader = relay_frame_reader();  // received bytes that do not yet form a whole message
    Clock::time_point last_ping;
    Clock::time_point last_state;
    std::optional<OutMessage> pending;  // the newest state, waiting for its slot
};

// Nothing when the step went well, otherwise the failure that ends the connection.
using Step = std::optional<Error>;

StreamOptions link_options(const ParsedUrl& url, const Session& s, const StopSignal& stop) {
    StreamOptions options;
    options.host = url.host;
    options.port = url.port;
    options.tls = url.tls;
    options.connect_timeout = s.timing.connect_timeout;
    options.read_timeout = s.timing.handshake_timeout;
    options.write_timeout = s.timing.handshake_timeout;
    options.no_delay = true;
    options.unresolved_text = "cannot resolve the relay";
    options.stop = &stop;
    return options;
}

// Trying again would only repeat the refusal.
bool final_failure(const Error& failure) {
    return failure.kind == ErrorKind::replaced || failure.kind == ErrorKind::unauthorized ||
           failure.kind == ErrorKind::bad_setting;
}

// Connect to one of the relay's addresses, then TLS and the WebSocket upgrade, all within the
// handshake deadline.
Result<Link> open_link_at(const ResolvedAddress& address, const ParsedUrl& url, const Session& s,
                          const StreamOptions& options) {
    auto opened = open_stream_to(address, options);
    if (!opened) return opened.failure();
    Link link;
    link.conn = std::move(opened.value());
    // A relay that drips its answer a byte at a time gets this long for all of it.
    link.conn->set_deadline(Deadline::in(s.timing.handshake_timeout));
    auto handshake = ws_handshake(*link.conn, url.host, url.path, s.relay_id, s.sim, s.key);
    if (!handshake) return handshake.failure();
    // What came with the answer is far less than the reader takes.
    link.reader.append(handshake.value());

    link.conn->set_deadline(Deadline::never());
    link.conn->set_read_timeout(s.timing.poll_timeout);
    link.conn->set_write_timeout(s.timing.send_timeout);
    link.last_ping = Clock::now();
    // As if a state had gone out one interval ago, so the first one leaves at once.
    link.last_state = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(s.timing.state_interval));
    return link;
}

// The relay's addresses in turn until one takes us: a node behind the name that is gone or
// broken costs an attempt, not the retry wait. One that refused the pilot speaks for them all.
// When none takes us, the first address's failure is the one shown.
Result<Link> open_link(const ParsedUrl& url, const Session& s, const StopSignal& stop) {
    const StreamOptions options = link_options(url, s, stop);
    auto addresses = s.lookup ? s.lookup(options) : stream_addresses(options, max_relay_addresses);
    if (!addresses) return addresses.failure();
    const std::size_t count = std::min(addresses->size(), max_relay_addresses);
    std::optional<Error> first;
    for (std::size_t i = 0; i < count; ++i) {
        const ResolvedAddress& address = (*addresses)[i];
        Result<Link> link = open_link_at(address, url, s, options);
        if (link || stop.raised() || final_failure(link.failure())) return link;
        if (!first) first = link.failure();
        if (count > 1) {
            queue_log("online: " + address_text(address.address) + ": " + link.error() +
                      (i + 1 < count ? " - trying the next address" : ""));
        }
    }
    return first ? *first : fail(options.unresolved_text);
}

void mark_connected(Online::Exchange& ex, const std::string& url) {
    {
        std::lock_guard lock(ex.mutex);
        ex.shared.connected = true;
        ex.shared.error.reset();
    }
    queue_log("online: connected to " + url);
}

Status send_message(Stream& stream, const OutMessage& m) {
    const std::uint8_t op = m.kind == OutKind::text ? opcode::text : opcode::binary;
    return send_frame(stream, op, m.payload.data(), m.payload.size());
}

Step send_one(Link& link, const OutMessage& m) {
    if (Status sent = send_message(*link.conn, m); !sent) return sent.failure();
    if (m.kind == OutKind::state) link.last_state = Clock::now();
    return std::nullopt;
}

// Waits for data, the time a waiting state is due or the next look at the queue, whichever comes
// first; then reads what came and hands over whole messages.
Step receive(Link& link, Online::Exchange& ex, const Session& s, const StopSignal& stop) {
    double wait = std::min(s.timing.poll_timeout, queue_look_interval);
    if (link.pending) wait = std::clamp(s.timing.state_interval - seconds_since(link.last_state), 0.0, wait);
    bool readable = link.conn->buffered();
    if (!readable) {
        readable = wait_for(stop, link.conn->native_handle(), POLLIN, Deadline::in(wait)) == WaitResult::ready;
    }
    // What this round reads arrived now: the flight loop may take it in up to a frame later.
    const Clock::time_point arrived = Clock::now();
    if (readable) {
        // No more than the reader takes: it never says it needs more while it has no room.
        std::uint8_t piece[8192];
        const ReadResult r = link.conn->read(piece, std::min(sizeof piece, link.reader.room()));
        if (r.kind == ReadResult::Kind::data) {
            if (r.n == 0) return fail("connection closed");
            link.reader.append({piece, r.n});
        } else if (r.kind != ReadResult::Kind::timeout) {
            return fail(r.error);
        }
    }
    FrameBatch batch = read_frames(*link.conn, link.reader);
    if (!batch.packets.empty() || !batch.texts.empty()) {
        std::lock_guard lock(ex.mutex);
        deliver(ex.shared, batch, arrived);
    }
    return batch.error;
}

std::deque<OutMessage> take_outgoing(Online::Exchange& ex) {
    std::deque<OutMessage> taken;
    std::lock_guard lock(ex.mutex);
    taken.swap(ex.shared.outgoing);
    return taken;
}

// The queued messages in order, the waiting state when its slot has come, and the ping.
Step send_due(Link& link, Online::Exchange& ex, const Session& s) {
    for (const OutMessage& m : order_round(take_outgoing(ex), link.pending))
        if (Step failed = send_one(link, m)) return failed;
    if (link.pending && seconds_since(link.last_state) >= s.timing.state_interval) {
        if (Step failed = send_one(link, *link.pending)) return failed;
        link.pending.reset();
    }
    if (seconds_since(link.last_ping) >= s.timing.ping_interval) {
        if (Status sent = send_frame(*link.conn, opcode::text, "ping"); !sent) return sent.failure();
        link.last_ping = Clock::now();
    }
    return std::nullopt;
}

// Leaving of our own accord: what is still queued goes out, then a normal close. The stop
// signal is raised, so a send that would have to wait for room gives up at once.
void say_goodbye(Link& link, Online::Exchange& ex) {
    std::vector<OutMessage> last = order_round(take_outgoing(ex), link.pending);
    if (link.pending) last.push_back(std::move(*link.pending));
    for (const OutMessage& m : last)
        if (!send_message(*link.conn, m)) return;
    send_frame(*link.conn, opcode::close, ws::close_payload(ws::close_code::normal, ""));
}

// One connection from start to end. Nothing when it ended because stop was asked for,
// otherwise the failure text.
Step run_connection(Online::Exchange& ex, const Session& s, const StopSignal& stop) {
    const auto url = parse_url(s.url);
    if (!url) return fail("bad relay URL " + s.url);
    auto opened = open_link(*url, s, stop);
    if (stop.raised()) return std::nullopt;
    if (!opened) return opened.failure();
    Link& link = opened.value();
    mark_connected(ex, s.url);
    for (;;) {
        Step failed = receive(link, ex, s, stop);
        if (!failed && !stop.raised()) failed = send_due(link, ex, s);
        if (stop.raised()) {
            if (!failed) say_goodbye(link, ex);
            return std::nullopt;
        }
        if (failed) return failed;
    }
}

void mark_failed(Online::Exchange& ex, const Error& failure) {
    std::lock_guard lock(ex.mutex);
    ex.shared.connected = false;
    ex.shared.outgoing.clear();
    ex.shared.error = failure;
}

void run_relay(Online::Exchange& ex, const Session& s, const StopSignal& stop) {
    // Never reset within one thread: a service that keeps dropping us is asked less and less.
    double delay = s.timing.first_retry;
    bool went_away = false;  // the latest connection ended with the relay stopping
    for (;;) {
        const Step failure = run_connection(ex, s, stop);
        if (!failure) return;  // stopped
        // Logged before it is shown, so whoever sees the failure finds its log line queued.
        if (final_failure(*failure)) {
            // A setting in the way (the relay's authorities file) was logged when it was applied;
            // the connection waits for the settings to change.
            if (failure->kind != ErrorKind::bad_setting) queue_log("online: " + failure->text);
            mark_failed(ex, *failure);
            sleep_until(stop, Deadline::never());  // wait to be dropped
            return;
        }
        // A relay that stops sends us to another of its addresses at once; twice in a row, it
        // waits its turn as any failure does.
        const bool again_now = failure->kind == ErrorKind::going_away && !went_away;
        went_away = failure->kind == ErrorKind::going_away;
        if (again_now) {
            queue_log("online: " + failure->text + " - connecting again now");
            mark_failed(ex, *failure);
            continue;
        }
        queue_log("online: " + failure->text + " - retrying in " + format_seconds(delay) + " s");
        mark_failed(ex, *failure);
        if (!sleep_until(stop, Deadline::in(delay))) return;
        delay = std::min(delay * 2, s.timing.max_retry);
    }
}

}  // namespace

void queue_message(RelayShared& shared, OutMessage message) {
    if (!shared.connected) return;
    if (shared.outgoing.size() >= max_outgoing) shared.outgoing.pop_front();
    shared.outgoing.push_back(std::move(message));
}

void deliver(RelayShared& shared, FrameBatch& batch, Clock::time_point at) {
    for (const IncomingPacket& bytes : batch.packets) {
        if (shared.incoming.size() >= max_incoming) break;
        if (auto packet = Packet::decode(bytes)) shared.incoming.push_back(Received{std::move(*packet), at});
    }
    for (const std::string& text : batch.texts)
        if (auto cs = hello_callsign(text)) shared.account_cs = std::move(*cs);
}

std::vector<OutMessage> order_round(std::deque<OutMessage> taken, std::optional<OutMessage>& pending) {
    std::vector<OutMessage> out;
    for (OutMessage& m : taken) {
        if (m.kind == OutKind::state) {
            pending = std::move(m);
            continue;
        }
        if (pending) {
            out.push_back(std::move(*pending));
            pending.reset();
        }
        out.push_back(std::move(m));
    }
    return out;
}

std::string format_seconds(double seconds) {
    const auto ms = static_cast<long long>(std::llround(seconds * 1000.0));
    std::string out = std::to_string(ms / 1000);
    long long frac = ms % 1000;
    if (frac != 0) {
        std::string digits = std::to_string(frac);
        digits.insert(0, 3 - digits.size(), '0');
        while (digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    return out;
}

std::unique_ptr<Online> Online::start(std::string url, std::string relay_id, bool sim, std::string key,
                                      RelayTiming timing, RelayLookup lookup) {
    std::unique_ptr<Online> online(new Online());
    auto exchange = std::make_shared<Exchange>();
    online->exchange_ = exchange;
    Session session{std::move(url), std::move(relay_id), sim, std::move(key), timing, std::move(lookup)};
    auto thread = BackgroundThread::start("xp-corvane-online", [exchange, session](const StopSignal& stop) {
        run_relay(*exchange, session, stop);
    });
    if (thread) {
        online->thread_ = std::move(thread.value());
    } else {
        mark_failed(*exchange, thread.failure());
        queue_log("online: " + thread.error());
    }
    return online;
}

// The thread is told to stop and let go within a few milliseconds; one that is still busy
// ends by itself, holding its own reference to the exchange.
Online::~Online() { thread_.stop(); }

void Online::queue(OutKind kind, std::vector<std::uint8_t> payload) {
    OutMessage m{kind, std::move(payload)};
    {
        std::lock_guard lock(exchange_->mutex);
        queue_message(exchange_->shared, std::move(m));
    }
}

void Online::send_bin(std::vector<std::uint8_t> packet) { queue(OutKind::binary, std::move(packet)); }

void Online::send_state(std::vector<std::uint8_t> packet) { queue(OutKind::state, std::move(packet)); }

void Online::send_text(std::string text) { queue(OutKind::text, std::vector<std::uint8_t>(text.begin(), text.end())); }

std::vector<Received> Online::drain() {
    std::vector<Received> out;
    std::lock_guard lock(exchange_->mutex);
    out.swap(exchange_->shared.incoming);
    return out;
}

bool Online::connected() const {
    std::lock_guard lock(exchange_->mutex);
    return exchange_->shared.connected;
}

std::optional<std::string> Online::error() const {
    std::lock_guard lock(exchange_->mutex);
    if (!exchange_->shared.error) return std::nullopt;
    return exchange_->shared.error->text;
}

std::optional<Error> Online::failure() const {
    std::lock_guard lock(exchange_->mutex);
    return exchange_->shared.error;
}

std::optional<std::string> Online::account_cs() const {
    std::lock_guard lock(exchange_->mutex);
    return exchange_->shared.account_cs;
}

}  // namespace corvane::online
