#pragma once

// The pilots that other relay nodes serve, as this node's router sees them: each comes in
// through the cells this node listens to, takes part in the nearest-19 choice exactly like a pilot
// of our own, from its first packet on, and is delivered to our pilots only. One that goes quiet
// is forgotten, with a Bye to those who showed it. What they cost is bounded, not which of them
// are shown: one node holds at most max_per_node places of the table, one cell at most
// max_per_cell (a pilot of another node that comes into a full cell is forgotten, with its Bye),
// and pilots of at most max_nodes nodes are kept. A node that sends more than that is cut there:
// its further pilots are not kept, and the others' places stay theirs.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "routing/cells.h"
#include "routing/routing.h"

namespace corvane::relay {

class ForeignPilots {
public:
    static constexpr double silence_s = 5;         // a foreign pilot not heard for this long is forgotten
    static constexpr std::size_t max_pilots = 10'000;  // foreign pilots kept at once
    static constexpr std::size_t max_per_node = 2'000;  // of those, from one node: what a node serves by default
    static constexpr std::size_t max_nodes = 16;        // other nodes whose pilots are kept at once
    // Of those, in one cell (cells.h, 100 nm square), from all nodes together: so that a flood
    // in one place leaves half of the table to the rest of the world.
    static constexpr std::size_t max_per_cell = 5'000;

    explicit ForeignPilots(std::atomic<ConnId>& next_id) : next_id_(next_id) {}

    // A State, Hello, Bye or Hit that another node published (a Hit reaches its target when the
    // target is ours and its shooter is known here). `now`: s on the server's clock;
    // `node`: the publishing node's id.
    void take(Router& router, std::span<const std::uint8_t> packet, double now, std::uint64_t node = 0);
    // Forgets the pilots not heard for silence_s.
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
        double heard;               // s on the server's clock
        std::optional<Cell> cell;   // where its latest State was; none before its first
    };
    using Pilots = std::unordered_map<std::uint32_t, Foreign>;
    // Forgets a pilot the router no longer holds.
    Pilots::iterator forget(Pilots::iterator it);
    // Counts the pilot in `cell` from now on; false when the cell is full and it is not there yet.
    bool move(Foreign& pilot, const std::optional<Cell>& cell);
    bool room_in(const Cell& cell) const;
    void uncount(const std::optional<Cell>& cell);

    std::atomic<ConnId>& next_id_;
    Nobody nobody_;
    Pilots pilots_;  // by sender id
    std::unordered_map<std::uint64_t, std::size_t> per_node_;  // pilots_ by node
    std::map<Cell, std::size_t> per_cell_;                     // pilots_ by cell, of those with a State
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
