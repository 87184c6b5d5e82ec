/*
 * Runs a small HTTP server on the loopback address, from binding the port to closing each
 * connection. The listener paces and counts connections, then gives each one a detached thread
 * that reads the head, has it judged by decide() and sends one answer, or passes the socket on to
 * the stream hub. The threads share one Shared record through a shared_ptr, so a connection thread
 * that outlives the LocalMap still finds its data. The flight loop's calls only touch the exchange
 * under its mutex, and no socket is written while that mutex is held. A single stop signal ends
 * every wait.
 */
#include "localmap/local_map.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/held_ports.h"
#include "base/socket_io.h"
#include "base/thread_name.h"

namespace corvane::localmap {
namespace {

// Out of descriptors and the like: the listener stays readable, so it rests this long (s).
constexpr double accept_pause = 0.1;

// A token bucket: `rate` connections a second, up to `rate` at once after a quiet while.
class AcceptBudget {
public:
    // The bucket starts full, so the first `rate` connections pass without a wait.
    explicit AcceptBudget(double rate) : rate_(rate), tokens_(rate), last_(SteadyClock::now()) {}
    // Seconds until a connection may be taken; 0 when one may be now.
    double wait() {
        const auto now = SteadyClock::now();
        // Refills for the time since the last call and caps the total at one second's worth. At a
        // rate of 100, a bucket holding 0.25 tokens gives a wait of (1 - 0.25) / 100 = 0.0075 s.
        tokens_ = std::min(rate_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
        last_ = now;
        return tokens_ >= 1.0 ? 0.0 : (1.0 - tokens_) / rate_;
    }
    // To be called only after wait() has returned 0, or the count would go below zero.
    void take() { tokens_ -= 1.0; }

private:
    double rate_;
    double tokens_;
    SteadyClock::time_point last_;
};

// Must be called before any other socket call, which could overwrite the error it reads.
std::string last_error() { return socket_error_text(socket_error()); }

// One accepted connection: its socket and its place among the server's connection threads.
class Client {
public:
    Client(int fd, std::atomic<int>& count, const StopSignal& stop, const MapLimits& limits)
        : fd_(fd), count_(count), stop_(stop), limits_(limits) {}
    // Runs on every way out of serve(), so the socket is closed and uncounted exactly once unless
    // the hub has taken both duties over.
    ~Client() {
        if (fd_ < 0) return;  // handed over
        close_socket(fd_);
        count_.fetch_sub(1);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Every byte, or false when the client went away, stopped taking bytes or the server stops.
    bool send_all(std::string_view bytes) {
        // Set once for the whole call: bytes that do get through do not extend it.
        const Deadline deadline = Deadline::in(limits_.write_timeout);
        while (!bytes.empty()) {
            const IoCount n = send_bytes(fd_, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && would_block()) {
                // The socket does not block, so a full send buffer shows up here; the wait ends
                // early when the server stops.
                if (wait_for(stop_, fd_, POLLOUT, deadline) != WaitResult::ready) return false;
            } else {
                return false;
            }
        }
        return true;
    }

    // Reads the request head within the head time-out; the parser's last step.
    HeadParser::Step read_head(HeadParser& parser) {
        // One deadline for the whole head, so a client sending a byte now and then gains no extra
        // time.
        const Deadline deadline = Deadline::in(limits_.head_timeout);
        char buffer[max_line];
        for (;;) {
            const WaitResult wait = wait_for(stop_, fd_, POLLIN, deadline);
            if (wait == WaitResult::stopped) return HeadParser::Step::refuse;
            // With a request line already in hand the parser answers `done`, and the request is
            // judged by the headers that came so far.
            if (wait == WaitResult::timed_out) return parser.timed_out();
            const IoCount n = receive_bytes(fd_, buffer, sizeof buffer);
            HeadParser::Step step = HeadParser::Step::more;
            if (n > 0) {
                step = parser.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
            } else if (n == 0) {
                step = parser.end_of_stream();
            } else if (!would_block()) {
                step = parser.timed_out();  // a read error ends what was read
            }
            // `more` also covers a wake-up without data: the loop then waits again for what is
            // left of the deadline.
            if (step != HeadParser::Step::more) return step;
        }
    }

    // Hands the socket to the streams' thread, which sends `head`, then the events, and closes
    // and uncounts the socket in the end.
    StreamHub::Adopted hand_over(StreamHub& hub, std::string head) {
        const StreamHub::Adopted adopted = hub.adopt(fd_, std::move(head));
        // Only a `yes` gives the socket away. After any other result this object still owns it, so
        // the caller can send an answer before the destructor closes it.
        if (adopted == StreamHub::Adopted::yes) fd_ = -1;
        return adopted;
    }

private:
    int fd_;
    std::atomic<int>& count_;
    const StopSignal& stop_;
    const MapLimits& limits_;
};

// Returns a copy, so that the lock is gone before a slow client is written to.
std::string current_live(MapExchange& exchange) {
    std::lock_guard lock(exchange.mutex);
    return exchange.live;
}

std::vector<std::string> current_read_origins(MapExchange& exchange) {
    std::lock_guard lock(exchange.mutex);
    return exchange.read_origins;
}

}  // namespace

Result<std::unique_ptr<LocalMap>> LocalMap::start(std::uint16_t port, MapLimits limits) {
    if (port_held(Transport::tcp, port)) {
        return fail("still closing the previous map server on this port", ErrorKind::not_yet);
    }
    const int fd = open_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return fail(last_error());
    // Has to come before bind() to have an effect on it.
    reuse_listen_address(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order matters: getsockname() can report the port picked for port 0 only after bind(),
    // and the chain stops at the first failure, so last_error() belongs to that step.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, limits.backlog) != 0 ||
        !prepare_socket(fd) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Taken before close_socket(), which may change the error code.
        std::string error = last_error();
        close_socket(fd);
        return fail(std::move(error));
    }
    auto shared = std::make_shared<Shared>(limits, ntohs(address.sin_port));
    // Started before the listener, so the hub's thread exists before a connection can be handed to
    // it. The lambda holds its own shared_ptr.
    auto streams = BackgroundThread::start("xp-corvane-map-streams",
                                           [shared](const StopSignal&) { shared->streams.run(shared->stop); });
    if (!streams) {
        close_socket(fd);
        return fail(streams.error());
    }
    const std::uint16_t bound = shared->port;  // the one the system chose for port 0
    // Held before the listener thread exists: that thread releases the port when it ends, and a
    // release must not come before the hold.
    hold_port(Transport::tcp, bound);
    auto listener = BackgroundThread::start("xp-corvane-map", [fd, bound, shared](const StopSignal&) {
        listen_loop(fd, shared);
        release_port(Transport::tcp, bound);
    });
    if (!listener) {
        // The streams' thread is already running and needs the signal to end. The listener's
        // lambda never ran, so its socket and port are given back here.
        shared->stop.raise();
        close_socket(fd);
        release_port(Transport::tcp, bound);
        return fail(listener.error());
    }
    std::unique_ptr<LocalMap> map(new LocalMap(bound, std::move(shared)));
    map->streams_thread_ = std::move(streams.value());
    map->listener_thread_ = std::move(listener.value());
    return map;
}

LocalMap::~LocalMap() {
    // Every thread of the server waits on this one signal.
    shared_->stop.raise();
    // The signal is already raised, so both threads wind down at the same time although they are
    // stopped in turn.
    listener_thread_.stop();
    streams_thread_.stop();
}

void LocalMap::publish(std::string text) {
    std::lock_guard lock(shared_->exchange.mutex);
    // The swap leaves the old text in the parameter, which is freed after the lock is released.
    shared_->exchange.live.swap(text);
    // Counts even when the text is the same as before.
    ++shared_->exchange.version;
}

void LocalMap::set_read_origins(std::vector<std::string> origins) {
    std::lock_guard lock(shared_->exchange.mutex);
    shared_->exchange.read_origins = std::move(origins);
}

std::optional<MapRequest> LocalMap::take_request() {
    std::lock_guard lock(shared_->exchange.mutex);
    std::optional<MapRequest> request;
    // Leaves `pending` empty, so each request is given out once.
    request.swap(shared_->exchange.pending);
    return request;
}

void LocalMap::HeadReaders::enter(int fd) {
    std::lock_guard lock(mutex);
    sockets.push_back(fd);
}

void LocalMap::HeadReaders::leave(int fd) {
    std::lock_guard lock(mutex);
    // Finding nothing is normal: evict_oldest() may have removed the socket already.
    if (const auto found = std::find(sockets.begin(), sockets.end(), fd); found != sockets.end()) sockets.erase(found);
}

bool LocalMap::HeadReaders::evict_oldest() {
    // Under the lock: the socket's thread cannot have closed it, its number is still its own.
    std::lock_guard lock(mutex);
    if (sockets.empty()) return false;
    // Shut down, not closed: the descriptor stays with its own thread, which wakes from its wait,
    // leaves and closes it. Closing it here could let the system give the number to a new
    // connection while that thread still uses it.
    shutdown_socket(sockets.front());
    sockets.pop_front();
    return true;
}

void LocalMap::listen_loop(int listener, const std::shared_ptr<Shared>& shared) {
    const StopSignal& stop = shared->stop;
    AcceptBudget budget(shared->limits.accepts_per_second);
    while (wait_for(stop, listener, POLLIN, Deadline::never()) == WaitResult::ready) {
        if (const double wait = budget.wait(); wait > 0) {
            sleep_until(stop, Deadline::in(wait));
            continue;
        }
        const int client = accept_socket(listener);
        if (client < 0) {
            // A client that gave up before being accepted is no reason to pause; other errors
            // would repeat at once, as the listener stays readable.
            if (!would_block() && !connection_aborted()) sleep_until(stop, Deadline::in(accept_pause));
            continue;
        }
        budget.take();
        const MapLimits& limits = shared->limits;
        const int open = shared->connections.load();
        // With the default limits, 0 to 63 open connections let a new one in, 64 to 79 do so only
        // if one can be evicted, and from 80 on it is closed. The extra room is needed because an
        // evicted connection counts until its thread has ended. Eviction is tried only at the
        // limit, thanks to the short circuit.
        const bool room = open < limits.max_connections ||
                          (open < limits.max_connections + limits.eviction_room && shared->heads.evict_oldest());
        if (!prepare_socket(client) || !room) {
            close_socket(client);
            continue;
        }
        // Counted and entered before the thread starts, because serve() undoes both and could
        // otherwise do so first.
        shared->connections.fetch_add(1);
        shared->heads.enter(client);
        try {
            std::thread(serve, client, shared).detach();
        } catch (const std::system_error&) {
            // No Client exists to clean up, so all three steps are undone here.
            shared->heads.leave(client);
            shared->connections.fetch_sub(1);
            close_socket(client);
        }
    }
    close_socket(listener);
}

// `shared` is taken by value: the Client refers to its counter, signal and limits, and as a local
// it is destroyed before the parameter.
void LocalMap::serve(int fd, std::shared_ptr<Shared> shared) {
    set_thread_name("xp-corvane-map-conn");
    Client client(fd, shared->connections, shared->stop, shared->limits);
    MapExchange& exchange = shared->exchange;
    HeadParser parser;
    const HeadParser::Step step = client.read_head(parser);
    // Must come before the Client closes the socket; otherwise evict_oldest() could shut down a
    // number that now belongs to another connection.
    shared->heads.leave(fd);
    if (step != HeadParser::Step::done) return;
    const RequestHead& head = parser.head();
    const Decision decision = decide(head, shared->port, current_read_origins(exchange));
    switch (decision.route) {
        case Route::misdirected:
            client.send_all(answer_misdirected(shared->port));
            break;
        case Route::options:
            client.send_all(answer_no_content(decision.cors));
            break;
        case Route::state:
            client.send_all(answer_json(decision.cors, current_live(exchange)));
            break;
        case Route::stream:
            // Only `full` is answered here; after any result but `yes`, the Client closes the
            // socket.
            if (client.hand_over(shared->streams, stream_head(decision.cors)) == StreamHub::Adopted::full)
                client.send_all(answer_streams_busy(decision.cors));
            break;
        case Route::config: {
            MapRequest request = map_request(head.query);
            std::string live;
            {
                // The request is stored and the text copied under one lock; parsing comes before
                // it and sending after it. An older request not yet taken is overwritten.
                std::lock_guard lock(exchange.mutex);
                exchange.pending = std::move(request);
                live = exchange.live;
            }
            client.send_all(answer_json(decision.cors, live));
            break;
        }
        case Route::forbidden:
            client.send_all(answer_forbidden(decision.cors));
            break;
        case Route::plain:
            client.send_all(answer_plain(decision.cors));
            break;
    }
}

}  // namespace corvane::localmap
