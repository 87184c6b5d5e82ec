#pragma once

// The local map server: HTTP on 127.0.0.1 for the web map open in the pilot's browser. A listener
// thread accepts, one short-lived thread per connection reads the request and answers it; an event
// stream is handed to the one thread that serves them all. Everything they hand to the flight loop
// goes through one small locked exchange record.

#include <atomic>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "localmap/live_json.h"
#include "localmap/map_http.h"
#include "localmap/stream_hub.h"
#include "base/background_thread.h"
#include "base/result.h"
#include "base/stop_signal.h"

namespace corvane::localmap {

// Shared by the flight loop, the listener and every connection thread; each holds the lock only
// to copy or swap a value.
struct MapExchange {
    std::mutex mutex;
    std::string live{live_none};       // the current live-position JSON
    std::optional<MapRequest> pending;  // the latest "/config" not yet taken; a newer one replaces it
    std::uint64_t version = 0;          // +1 at every publish; event streams compare it
    std::vector<std::string> read_origins;  // pages the pilot lets read the live position ("map_origins")
};

struct MapLimits {
    // Open connections, event streams included. At the limit the connection that has waited
    // longest for its request head is closed to make room, so clients that never finish a head
    // cannot keep the pilot's own map out; with none to close, or `eviction_room` more open while
    // the closed ones end, a new connection is closed at once. The web map keeps one event
    // stream open and makes a few short requests.
    int max_connections = 64;
    int eviction_room = 16;
    // Event streams open at once: one per open map page is the use. The rest of the connections
    // stay for "/state" and "/config"; a stream beyond the limit is answered 503.
    int max_streams = 16;
    double head_timeout = 5.0;   // s for the whole request head to arrive
    double write_timeout = 5.0;  // s a client may take no bytes of an answer before it is dropped
    // New connections taken a second, in bursts of up to as many: a client that connects again
    // and again cannot keep the server reading head after head. Beyond it connections wait in
    // the listener's queue (`backlog` long; the system turns away the rest for a moment).
    double accepts_per_second = 100.0;
    int backlog = 128;
};

class LocalMap {
public:
    static constexpr double stream_cycle = 0.18;  // s between the event streams' looks at the exchange
    static constexpr double stream_repeat = 1.0;   // s after which an unchanged text is sent again

    // Listens on 127.0.0.1:port (0: any free port) and starts the threads "xp-corvane-map" (the
    // listener) and "xp-corvane-map-streams". ErrorKind::not_yet while the listener of a server of
    // this process still holds the port, as one that was told to stop does until it has run.
    static Result<std::unique_ptr<LocalMap>> start(std::uint16_t port, MapLimits limits = {});

    // Stops the listener, the streams' thread and every connection thread. Waits only for the
    // first two, which wake at once (and are let go after a short grace all the same); connection
    // threads end by themselves within moments and never hold this up.
    ~LocalMap();
    LocalMap(const LocalMap&) = delete;
    LocalMap& operator=(const LocalMap&) = delete;

    void publish(std::string text);
    std::optional<MapRequest> take_request();
    // The pages besides the origin rule's that may read the live position, from now on.
    void set_read_origins(std::vector<std::string> origins);

    std::uint16_t port() const { return port_; }
    // Connections open now, event streams included.
    int connections() const { return shared_->connections.load(); }
    int streams() const { return shared_->streams.open_streams(); }

private:
    // The sockets of the connections still reading their request head, oldest first.
    struct HeadReaders {
        std::mutex mutex;
        std::deque<int> sockets;

        void enter(int fd);
        // Done with the head: from here on nobody else shuts the socket down.
        void leave(int fd);
        // Shuts the oldest down, its thread then ends; false when there is none.
        bool evict_oldest();
    };
    struct Shared {
        Shared(const MapLimits& l, std::uint16_t p)
            : port(p), limits(l), streams(exchange, connections, l.max_streams, l.write_timeout) {}
        std::uint16_t port;  // the one requests must name
        MapExchange exchange;
        StopSignal stop;  // for every thread of the server
        std::atomic<int> connections{0};  // open connections, event streams included
        MapLimits limits;
        StreamHub streams;
        HeadReaders heads;
    };

    LocalMap(std::uint16_t port, std::shared_ptr<Shared> shared) : port_(port), shared_(std::move(shared)) {}
    static void listen_loop(int listener, const std::shared_ptr<Shared>& shared);
    static void serve(int client, std::shared_ptr<Shared> shared);

    std::uint16_t port_;
    std::shared_ptr<Shared> shared_;
    BackgroundThread listener_thread_;
    BackgroundThread streams_thread_;
};

}  // namespace corvane::localmap
