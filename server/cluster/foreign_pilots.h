#pragma once

// The pilots that other relay nodes serve, as this node's router sees them: each comes in
// through the cells this node listens to, takes part in the nearest-19 choice like a pilot of
// our own (within its node's share of each set, see NearestSets), and is delivered to our pilots
// only. It is a newcomer, which takes no place already held, until heard for settle_s. One that
// goes quiet is forgotten, with a Bye to those who showed it. One node holds at most
// max_per_node of the places in the table, so a node that sends more cannot keep the others' out;
// and pilots of at most max_nodes nodes are kept, which bounds the work of choosing the sets.

#include <atomic>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "routing/routing.h"

namespace corvane::relay {

class ForeignPilots {
public:
    static constexpr double silence_s = 5;         // a foreign pilot not heard for this long is forgotten
    static constexpr std::size_t max_pilots = 10'000;  // foreign pilots kept at once
    static constexpr std::size_t max_per_node = 2'000;  // of those, from one node: what a node serves by default
    static constexpr std::size_t max_nodes = 16;        // other nodes whose pilots are kept at once
    static constexpr double settle_s = 5;  // until heard this long, a foreign pilot takes no place already held

    explicit ForeignPilots(std::atomic<ConnId>& next_id) : next_id_(next_id) {}

    // A State, Hello, Bye or Hit that another node published (a Hit reaches its target when the
    // target is ours and its shooter is known here). `now`: s on the server's clock;
    // `node`: the publishing node's id.
    void take(Router& router, std::span<const std::uint8_t> packet, double now, std::uint64_t node = 0);
    // Forgets the pilots not heard for silence_s, and settles those heard for settle_s.
    void expire(Router& router, double now);
    std::size_t size() const { return pilots_.size(); }

private:
    // Foreign pilots receive through their own node: nothing is sent to them from here.
    struct Nobody final : Sink {
        void deliver(const SharedBytes&) override {}
        void replaced() override {}
    };
    struct Foreign {
        ConnId id;
        std::uint64_t node;
        double heard;          // s on the server's clock
        double since;          // s on the server's clock: when first heard
        bool settled = false;
    };
    using Pilots = std::unordered_map<std::uint32_t, Foreign>;
    // Forgets a pilot the router no longer holds.
    Pilots::iterator forget(Pilots::iterator it);

    std::atomic<ConnId>& next_id_;
    Nobody nobody_;
    Pilots pilots_;  // by sender id
    std::unordered_map<std::uint64_t, std::size_t> per_node_;  // pilots_ by node
};

struct Position {
    double lat;  // deg
    double lon;  // deg
};
// Where the positioned pilots of our own are; taken under the router's lock, so that the cells
// are worked out without it.
void own_positions(const Router& router, std::vector<Position>& out);
// The cell channels that pilots at these positions can see into.
std::set<std::string> channels_in_view(std::span<const Position> positions, double range_m);

}  // namespace corvane::relay
