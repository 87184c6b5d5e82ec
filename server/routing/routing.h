#pragma once

// The router that decides which connection receives which packet, and the rate limiter.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "routing/nearest_sets.h"
#include "proto/flight_meta.h"
#include "proto/relay_wire.h"
#include "proto/websocket.h"
#include "base/result.h"

namespace corvane::relay {

// Allows max_rate messages in each one-second window; far beyond that the sender is flooding.
class RateLimiter {
public:
    enum class Verdict { pass, drop, close };
    RateLimiter(std::uint32_t per_second, std::uint32_t flood_factor)
        : per_second_(per_second), flood_(static_cast<std::uint64_t>(per_second) * flood_factor) {}
    Verdict admit(double now);

private:
    std::uint32_t per_second_;
    std::uint64_t flood_;
    double window_start_ = -1e300;
    std::uint64_t count_ = 0;
};

// A packet as it is forwarded: its bytes, shared by all its receivers, with the header of the
// binary frame that carries it to them encoded once beside them.
class PacketBytes : public std::vector<std::uint8_t> {
public:
    explicit PacketBytes(std::span<const std::uint8_t> packet);
    std::span<const std::uint8_t> frame_header() const { return {header_.data(), header_size_}; }

private:
    std::array<std::uint8_t, ws::max_server_frame_header> header_{};
    std::size_t header_size_ = 0;
};
using SharedBytes = std::shared_ptr<const PacketBytes>;

// The connection side the router talks to.
class Sink {
public:
    // One binary message (a packet) for this connection.
    virtual void deliver(const SharedBytes& packet) = 0;
    // Another connection of the same account has opened: say so and close.
    virtual void replaced() = 0;
    // The account left the keys file: close. A sink that is no account's connection ignores it.
    virtual void revoked() {}

protected:
    ~Sink() = default;
};

struct RouterOptions {
    std::size_t neighbours = relay_neighbours;
    double range_m = relay_range_nm * nautical_mile_m;
    // Places of a receiver's set that the pilots of one other node take while others want them.
    std::size_t slots_per_node = 12;
};

// A connection that receives another, with its sink at hand so forwarding needs no look-up.
struct Receiver {
    ConnId id;
    Sink* sink;
};

// Everything the router knows about one connection.
struct RelayConnection {
    Sink* sink = nullptr;
    std::size_t account = 0;
    std::uint32_t sender_id = 0;
    bool sim = false;
    bool foreign = false;  // a pilot that another relay node serves: seen here, sent nothing
    std::uint64_t origin = 0;  // of a foreign pilot: the node that serves it
    bool newcomer = false;     // of a foreign pilot: heard here only lately (NearestSets::Point::newcomer)
    bool has_position = false;
    double lat = 0;
    double lon = 0;
    double elev = 0;             // m above sea level, from the latest State like lat and lon
    float heading = 0;           // deg true
    std::optional<float> gs;     // m/s, when the latest State carried it
    double unit[3] = {0, 0, 0};  // position on the unit sphere
    SharedBytes hello;           // latest Hello, handed to receivers that start to see us
    std::size_t targets = relay_neighbours;  // how many nearest it asked for (TrafficQuery::targets)
    std::vector<ConnId> nearest;    // senders this connection receives (sorted)
    std::vector<ConnId> farther;    // senders it receives at the lower rate (sorted), none of `nearest`
    std::vector<Receiver> receivers;  // connections that receive this one
    std::vector<Receiver> farther_receivers;  // connections that receive this one at the lower rate
    double farther_due = 0;      // s on the server's clock: its first State from then on goes to farther_receivers too
    std::shared_ptr<const meta::FlightMeta> meta;  // latest flight metadata, while on the map; shared
                                                   // with the map listings built from it
    std::optional<meta::Landing> last_landing;  // latest landing report it carried, kept after it
    bool on_map = false;                      // metadata came and no {"t":"off"} since
    std::uint64_t meta_texts = 0;             // metadata texts received, withdrawals not counted
};

// Which packet goes where. A State, Hello or Bye from S goes to every other sim connection R
// whose nearest set holds S: the `neighbours` nearest positioned sim senders within `range_m` of R.
// A receiver that asked for more targets (add()) also has a farther set, the nearest after those
// up to its targets within the same range; S's States reach the receivers that hold it there
// about once every relay_target_interval_s, and its Hello and Bye reach them as they come.
// The sets are recomputed by refresh(), which the server calls every Limits::refresh_s, so
// forwarding follows positions at most one refresh period late. Pilots of other nodes take
// part with the rules of NearestSets: one node's pilots take at most `slots_per_node` places
// while others want them, and a newcomer among them displaces nobody. The server splits a
// refresh in three so that the search runs without its lock: snapshot(), then
// NearestSets::compute() with nearest_options(), then apply(). A sender that starts to be seen
// by R is introduced with its latest Hello at that refresh. A Hit goes only to the connection
// whose sender id is its target. Packets whose sender id is not the connection's own are dropped.
class Router {
public:
    explicit Router(RouterOptions options = {}) : options_(options) {}

    // Whether a new connection may use this sender id: it is free or held by the same account.
    bool id_available(std::size_t account, std::uint32_t sender_id) const;
    // Registers a connection. An open connection of the same account is told it was replaced
    // and removed first. Fails when another account holds the sender id. `targets`: how many
    // nearest it receives in all, taken within [relay_neighbours, relay_targets].
    Status add(ConnId id, Sink& sink, std::size_t account, std::uint32_t sender_id, bool sim,
               std::size_t targets = relay_neighbours);
    // Registers a pilot that another node serves, with no account here; a sink that takes
    // nothing, as it receives through its own node. It is a newcomer until settle(). Fails when
    // the sender id is in use; a pilot of our own that comes with the id later takes it over.
    // `origin`: the node that serves it.
    Status add_foreign(ConnId id, Sink& sink, std::uint32_t sender_id, std::uint64_t origin);
    // Another node's pilot has been heard long enough to take places like anyone else.
    void settle(ConnId id);
    // A newer connection of the same account opened on another node: the connection is told it
    // was replaced and forgotten, as add() does on this node. False for an id that is not a
    // connection of our own here.
    bool replace(ConnId id);
    // Forgets a connection (no-op for unknown ids). Unless another connection took over its
    // sender id, its receivers get a Bye so they stop showing it at once.
    void remove(ConnId id);

    // A sender's own State, Hello or Bye: its length, and where the sender was when it came.
    struct Own {
        std::size_t length = 0;  // 0: not one (a Hit, someone else's id, not a packet)
        double lat = 0;          // deg
        double lon = 0;          // deg
        bool positioned = true;  // false: the sender has no position yet
        bool refused = false;    // not a packet, or a packet of another sender: dropped
        bool hit = false;        // a Hit for another node's pilot, which that node delivers:
                                 // lat and lon are the target's latest
    };
    // `now`: s on the server's clock, which paces the States of the farther sets.
    Own on_binary(ConnId id, std::span<const std::uint8_t> bytes, double now);
    void on_text(ConnId id, std::string_view text);
    void refresh();
    // Everyone who can be seen, for NearestSets::compute(); with `held`, also the set each of
    // our pilots holds now (NearestSets::Rules::held).
    void snapshot(std::vector<NearestSets::Point>& out, std::vector<ConnId>* held = nullptr) const;
    struct NearestOptions {
        std::size_t k;
        double limit2;  // squared chord distance on the unit sphere
        std::size_t per_origin;
    };
    NearestOptions nearest_options() const;
    // Takes the sets computed from a snapshot. Connections that came or went, or lost their
    // position, since the snapshot are taken as they are now; one that got its position since
    // keeps its set until the next refresh.
    void apply(const NearestSets& sets);

    std::size_t size() const { return connections_.size(); }
    // Every connection, in no particular order.
    template <class F>
    void for_each_connection(F&& body) const {
        for (const auto& [id, peer] : connections_) body(id, peer);
    }
    // Calls f(account, sender_id) for every connection of our own.
    template <class F>
    void each_sender(F&& f) const {
        for (const auto& [id, p] : connections_) {
            if (!p.foreign) f(p.account, p.sender_id);
        }
    }
    const RelayConnection* connection(ConnId id) const;

private:
    // The new connection's record, found by its sender id from now on.
    RelayConnection& enter(ConnId id, Sink& sink, std::uint32_t sender_id, bool sim);
    // To the receivers of `from`, and with `farther` to its farther receivers too.
    void forward(const RelayConnection& from, const SharedBytes& bytes, bool farther = true);
    void drop_links(ConnId id, RelayConnection& peer);

    RouterOptions options_;
    std::unordered_map<ConnId, RelayConnection> connections_;
    std::unordered_map<std::uint32_t, ConnId> by_sender_;
    std::unordered_map<std::size_t, ConnId> by_account_;
    // Scratch space of refresh() and apply(), kept to avoid reallocating each time.
    std::vector<NearestSets::Point> points_;
    std::vector<ConnId> held_;
    NearestSets sets_;
    std::vector<ConnId> next_, next_farther_;
    std::vector<ConnId> seen_before_, seen_now_;  // a receiver's set and farther set together
    std::vector<ConnId> added_;
};

}  // namespace corvane::relay
