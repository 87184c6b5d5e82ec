#pragma once

// The pilots that other relay nodes serve, as this node's router sees them: each comes in
// through the cells this node listens to, takes part in the nearest-19 choice like a pilot of
// our own, and is delivered to our pilots only. One that goes quiet is forgotten, with a Bye to
// those who showed it.

#include <atomic>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "routing.h"

namespace corvane::relay {

class ForeignPilots {
public:
    static constexpr double silence_s = 5;         // a foreign pilot not heard for this long is forgotten
    static constexpr std::size_t max_pilots = 10'000;  // foreign pilots kept at once

    explicit ForeignPilots(std::atomic<ConnId>& next_id) : next_id_(next_id) {}

    // A State, Hello or Bye that another node published. `now`: s on the server's clock.
    void take(Router& router, std::span<const std::uint8_t> packet, double now);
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
        double heard;  // s on the server's clock
    };

    std::atomic<ConnId>& next_id_;
    Nobody nobody_;
    std::unordered_map<std::uint32_t, Foreign> pilots_;  // by sender id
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
