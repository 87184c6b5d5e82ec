/*
 * Keeps one WebSocket connection to a relay open on a background thread and passes messages
 * between it and the threads that call Online. Callers and the thread share one Exchange: queues,
 * status and error under its mutex, an atomic stop flag, and a pipe whose byte ends the thread's
 * poll early. run_relay calls run_connection again after each failure with growing delays. Each
 * round of run_connection waits, reads, delivers whole messages and then sends what is queued or
 * due. Callers add to the queue first and wake the thread after, so no message waits unseen for
 * long.
 */
#include "online/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "online/url.h"
#include "xplm/log_queue.h"

namespace corvane::online {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point then) {
    return std::chrono::duration<double>(Clock::now() - then).count();
}

// Must run on the thread to be named, since the macOS call can name only its caller.
void name_this_thread(const char* name) {
#if defined(__APPLE__)
    pthread_setname_np(name);
#elif defined(__linux__)
    // Linux keeps 15 characters of a thread name.
    char shortened[16] = {};
    // Stopping at 15 keeps the last zero as terminator: "xp-corvane-online" becomes
    // "xp-corvane-onli". Linux refuses a longer name outright instead of cutting it.
    for (int i = 0; i < 15 && name[i] != '\0'; ++i) shortened[i] = name[i];
    pthread_setname_np(pthread_self(), shortened);
#else
    (void)name;
#endif
}

// Waits up to `seconds`, looking at `stop` every `step`; true when stop was asked for.
bool wait_or_stop(const std::atomic<bool>& stop, double seconds, double step) {
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!stop.load()) {
        const auto now = Clock::now();
        if (now >= end) return false;
        const Clock::duration left = end - now;
        const auto nap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step));
        // The last nap is cut to the time left, so the wait does not overrun by a step. A stop
        // raised during a nap is seen when it ends, so `step` bounds that delay.
        std::this_thread::sleep_for(std::min<Clock::duration>(left, nap));
    }
    return true;
}

// The thread's own copy of what start was given, used again for each reconnect.
struct Session {
    std::string url;
    std::string relay_id;
    bool sim = false;
    std::string key;
    RelayTiming timing;
};

Status send_message(Stream& stream, const OutMessage& m) {
    // A state travels as a plain binary message; its kind matters only here, for merging and
    // pacing.
    const std::uint8_t op = m.kind == OutKind::text ? opcode::text : opcode::binary;
    return send_frame(stream, op, m.payload.data(), m.payload.size());
}

// One connection from start to end. Nothing when it ended because `stop` was asked for,
// otherwise the failure text.
std::optional<std::string> run_connection(Online::Exchange& ex, const Session& s) {
    const auto url = parse_url(s.url);
    if (!url) return "bad relay URL " + s.url;

    StreamOptions options;
    options.host = url->host;
    options.port = url->port;
    options.tls = url->tls;
    options.connect_timeout = s.timing.connect_timeout;
    options.read_timeout = s.timing.handshake_timeout;
    options.no_delay = true;
    options.unresolved_text = "cannot resolve the relay";
    auto opened = open_stream(options);
    if (!opened) return opened.error();
    // `opened` still owns the connection, so this reference holds until the function returns.
    Conn& conn = *opened.value();

    auto handshake = ws_handshake(conn, url->host, url->path, s.relay_id, s.sim, s.key);
    if (!handshake) return handshake.error();
    // Bytes that arrived behind the handshake answer start the buffer, so a frame sent right after
    // it is not lost.
    std::vector<std::uint8_t> buffer = std::move(handshake.value());

    conn.set_read_timeout(s.timing.poll_timeout);
    {
        // Messages queued before this point were dropped by queue_message; from here on they are
        // kept.
        std::lock_guard lock(ex.mutex);
        ex.shared.connected = true;
        ex.shared.error.reset();
    }
    queue_log("online: connected to " + s.url);

    auto last_ping = Clock::now();
    // As if a state had gone out one interval ago, so the first one leaves at once.
    auto last_state = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(s.timing.state_interval));
    std::optional<OutMessage> pending;

    // Stamps every state that goes out, also one sent early ahead of another message, so the next
    // paced state waits a full interval after it.
    auto send = [&](const OutMessage& m) -> Status {
        Status sent = send_message(conn, m);
        if (sent && m.kind == OutKind::state) last_state = Clock::now();
        return sent;
    };

    while (!ex.stop.load()) {
        // Wait for data, a queued message or the time a waiting state is due, whichever comes
        // first, and never longer than one read time-out so that `stop` is seen.
        double wait = s.timing.poll_timeout;
        // With an interval of 33 ms and a poll time-out of 15 ms, a state sent 10 ms ago gives 23
        // ms, cut to 15; one sent 30 ms ago gives 3. An overdue state gives 0 and the poll returns
        // at once.
        if (pending) wait = std::clamp(s.timing.state_interval - seconds_since(last_state), 0.0, wait);
        // Data the connection already holds would not make the socket readable, so polling first
        // would delay it.
        bool readable = conn.buffered();
        if (!readable) {
            pollfd fds[2] = {{conn.native_handle(), POLLIN, 0}, {ex.wake_read, POLLIN, 0}};
            // Rounded up: 0.4 ms cut to 0 would make the loop spin until the state is due.
            const int ms = static_cast<int>(std::ceil(wait * 1000.0));
            if (::poll(fds, 2, ms) > 0) {
                // Hang-up and error flags count as readable too, so that the read below reports
                // the failure.
                readable = fds[0].revents != 0;
                if (fds[1].revents != 0) {
                    char sink[64];
                    // Empties the pipe, or the next poll would return at once. This comes before
                    // the queue is taken: a message added after that leaves a new byte for the
                    // next poll.
                    while (::read(ex.wake_read, sink, sizeof sink) > 0) {
                    }
                }
            }
        }
        if (readable) {
            std::uint8_t piece[8192];
            ReadResult r = conn.read(piece, sizeof piece);
            if (r.kind == ReadResult::Kind::data) {
                if (r.n == 0) return std::string("connection closed");
                buffer.insert(buffer.end(), piece, piece + r.n);
            } else if (r.kind != ReadResult::Kind::timeout) {
                return r.error;
            }
        }

        // Runs even when nothing was read, because the handshake's leftover bytes may already hold
        // a message.
        FrameBatch batch = read_frames(conn, buffer);
        if (!batch.packets.empty() || !batch.texts.empty()) {
            std::lock_guard lock(ex.mutex);
            deliver(ex.shared, batch);
        }
        // Checked after delivery, so messages that came before the failure still reach the caller.
        if (batch.error) return batch.error;

        std::deque<OutMessage> taken;
        {
            // Only the swap is locked; sending may block and must not hold up callers.
            std::lock_guard lock(ex.mutex);
            taken.swap(ex.shared.outgoing);
        }
        for (const OutMessage& m : order_round(std::move(taken), pending))
            if (Status sent = send(m); !sent) return sent.error();

        if (pending && seconds_since(last_state) >= s.timing.state_interval) {
            if (Status sent = send(*pending); !sent) return sent.error();
            pending.reset();
        }
        if (seconds_since(last_ping) >= s.timing.ping_interval) {
            if (Status sent = send_frame(conn, opcode::text, "ping"); !sent) return sent.error();
            last_ping = Clock::now();
        }
    }

    // Leaving of our own accord: what is still queued goes out, then a normal close.
    std::deque<OutMessage> taken;
    {
        std::lock_guard lock(ex.mutex);
        taken.swap(ex.shared.outgoing);
    }
    std::vector<OutMessage> last = order_round(std::move(taken), pending);
    if (pending) last.push_back(std::move(*pending));
    for (const OutMessage& m : last)
        if (!send_message(conn, m)) return std::nullopt;
    // Status 1000, a normal closure, with the high byte first as WebSocket requires.
    static constexpr std::uint8_t normal_close[] = {0x03, 0xE8};
    send_frame(conn, opcode::close, normal_close, sizeof normal_close);
    return std::nullopt;
}

void run_relay(std::shared_ptr<Online::Exchange> exchange, Session s) {
    name_this_thread("xp-corvane-online");
    Online::Exchange& ex = *exchange;
    // Never reset within one thread: a service that keeps dropping us is asked less and less.
    double delay = s.timing.first_retry;
    while (!ex.stop.load()) {
        std::optional<std::string> failure = run_connection(ex, s);
        {
            std::lock_guard lock(ex.mutex);
            ex.shared.connected = false;
            // Cleared in the same lock that ends `connected`, so nothing queued for this
            // connection goes out on the next one.
            ex.shared.outgoing.clear();
            if (failure) ex.shared.error = *failure;
        }
        if (!failure || ex.stop.load()) return;

        // Both tests rely on the wording of the failure text. The spaces around 401 keep it from
        // matching inside a longer number.
        if (*failure == replaced_error || failure->find(" 401 ") != std::string::npos) {
            queue_log("online: " + *failure);
            // Trying again would only repeat the refusal: wait to be dropped.
            const auto nap = std::chrono::duration<double>(s.timing.final_check);
            while (!ex.stop.load()) std::this_thread::sleep_for(nap);
            return;
        }
        queue_log("online: " + *failure + " - retrying in " + format_seconds(delay) + " s");
        if (wait_or_stop(ex.stop, delay, s.timing.retry_check)) return;
        // With a first delay of 2 s and a limit of 60 s the waits are 2, 4, 8, 16, 32, 60, 60.
        delay = std::min(delay * 2, s.timing.max_retry);
    }
}

}  // namespace

void queue_message(RelayShared& shared, OutMessage message) {
    if (!shared.connected) return;
    if (shared.outgoing.size() >= max_outgoing) shared.outgoing.pop_front();
    shared.outgoing.push_back(std::move(message));
}

std::optional<std::string> hello_callsign(std::string_view text) {
    static constexpr std::string_view prefix = "{\"t\":\"hello\",\"cs\":\"";
    // The start must match byte for byte, so other spacing or key order yields nothing, as does a
    // callsign without its closing quote.
    if (!text.starts_with(prefix)) return std::nullopt;
    std::string cs;
    for (std::size_t i = prefix.size(); i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') return cs;
        // The backslash is dropped and the character after it kept as it is, so an escaped quote
        // does not end the callsign.
        if (c == '\\') {
            if (++i == text.size()) break;
            c = text[i];
        }
        cs += c;
    }
    return std::nullopt;
}

void deliver(RelayShared& shared, FrameBatch& batch) {
    for (const IncomingPacket& bytes : batch.packets) {
        // A full list drops the rest of the packets, but the texts below are still looked at. A
        // packet that does not decode is skipped without ending the connection.
        if (shared.incoming.size() >= max_incoming) break;
        if (auto packet = Packet::decode(bytes)) shared.incoming.push_back(std::move(*packet));
    }
    for (const std::string& text : batch.texts)
        if (auto cs = hello_callsign(text)) shared.account_cs = std::move(*cs);
}

// Taking state A, state B, text T, state C returns B, T and leaves C in `pending`; A is
// overwritten. `pending` carries over between rounds, so a state left from the last one also goes
// ahead of T.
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
        // Restores leading zeros: 2.005 s is 2005 ms, the remainder 5 becomes "005" and the result
        // "2.005". The trimming below stops at a nonzero digit, which `frac != 0` ensures.
        digits.insert(0, 3 - digits.size(), '0');
        while (digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    return out;
}

std::unique_ptr<Online> Online::start(std::string url, std::string relay_id, bool sim, std::string key,
                                      RelayTiming timing) {
    std::unique_ptr<Online> online(new Online());
    online->exchange_ = std::make_shared<Exchange>();
    // The thread gets its own reference to the exchange, which must exist before this line.
    online->thread_ = std::thread(run_relay, online->exchange_,
                                  Session{std::move(url), std::move(relay_id), sim, std::move(key), timing});
    return online;
}

Online::~Online() {
    // The flag is set before the wake-up, so the woken loop sees it. The pipe ends only the poll:
    // during a connect, a handshake or a retry nap, the join waits for that step to end.
    exchange_->stop.store(true);
    exchange_->wake();
    if (thread_.joinable()) thread_.join();
}

void Online::queue(OutKind kind, std::vector<std::uint8_t> payload) {
    OutMessage m{kind, std::move(payload)};
    {
        std::lock_guard lock(exchange_->mutex);
        queue_message(exchange_->shared, std::move(m));
    }
    // Woken after the lock is released, so the thread does not run straight into a held mutex.
    exchange_->wake();
}

Online::Exchange::Exchange() {
    int fds[2];
    // Both ends are non-blocking: the reader's emptying loop must end once the pipe is empty, and
    // wake must not block its caller when it is full.
    if (::pipe(fds) == 0) {
        for (int fd : fds) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        wake_read = fds[0];
        wake_write = fds[1];
    }
}

Online::Exchange::~Exchange() {
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
}

void Online::Exchange::wake() {
    // A full pipe already holds a wake-up; the byte is not needed then.
    if (wake_write >= 0) [[maybe_unused]] auto n = ::write(wake_write, "", 1);
}

void Online::send_bin(std::vector<std::uint8_t> packet) { queue(OutKind::binary, std::move(packet)); }

void Online::send_state(std::vector<std::uint8_t> packet) { queue(OutKind::state, std::move(packet)); }

void Online::send_text(std::string text) { queue(OutKind::text, std::vector<std::uint8_t>(text.begin(), text.end())); }

std::vector<Packet> Online::drain() {
    std::vector<Packet> out;
    std::lock_guard lock(exchange_->mutex);
    // Leaves an empty list behind, which gives deliver its full room again.
    out.swap(exchange_->shared.incoming);
    return out;
}

bool Online::connected() const {
    std::lock_guard lock(exchange_->mutex);
    return exchange_->shared.connected;
}

std::optional<std::string> Online::error() const {
    std::lock_guard lock(exchange_->mutex);
    return exchange_->shared.error;
}

std::optional<std::string> Online::account_cs() const {
    std::lock_guard lock(exchange_->mutex);
    return exchange_->shared.account_cs;
}

}  // namespace corvane::online
