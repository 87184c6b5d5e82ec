/*
 * Feeds packets from other nodes into the local router under connection ids drawn here, and works
 * out which cell channels our own pilots' positions call for. take() finds or registers the sender
 * and passes the packet on unchanged; expire() has to be called repeatedly, since silence and
 * settling are noticed only there. Entries leave pilots_ through forget(), which keeps per_node_
 * in step.
 */
#include "cluster/foreign_pilots.h"

#include <variant>

#include "routing/cells.h"
#include "proto/packet.h"

namespace corvane::relay {

void ForeignPilots::take(Router& router, std::span<const std::uint8_t> packet, double now, std::uint64_t node) {
    const auto decoded = Packet::decode(packet);
    if (!decoded) return;
    std::uint32_t sender = 0;
    bool bye = false;
    if (const auto* s = std::get_if<State>(&decoded->body)) {
        sender = s->id;
    } else if (const auto* h = std::get_if<Hello>(&decoded->body)) {
        sender = h->id;
    } else if (const auto* b = std::get_if<Bye>(&decoded->body)) {
        sender = b->id;
        bye = true;
    } else {
        // A Hit from a pilot seen here: the router delivers it when the target is one of ours.
        const auto shooter = pilots_.find(std::get<Hit>(decoded->body).shooter);
        // A Hit neither registers its shooter nor counts as hearing from it: `heard` stays as it
        // was.
        if (shooter != pilots_.end() && router.connection(shooter->second.id) != nullptr) {
            router.on_binary(shooter->second.id, packet, now);
        }
        return;
    }
    auto it = pilots_.find(sender);
    // A pilot of our own may have taken the id since.
    if (it != pilots_.end() && router.connection(it->second.id) == nullptr) it = forget(it);
    if (it == pilots_.end()) {
        const auto held = per_node_.find(node);
        const std::size_t of_node = held == per_node_.end() ? 0 : held->second;
        const bool new_node = held == per_node_.end();
        // The limits bind newcomers only; pilots already in the table are still updated when it is
        // full. A Bye from an unknown sender has nothing to end.
        if (bye || pilots_.size() >= max_pilots || of_node >= max_per_node || (new_node && per_node_.size() >= max_nodes)) {
            return;
        }
        const ConnId id = next_id_++;
        // When the router refuses, no entry or count has been made yet; the drawn id is just
        // skipped.
        if (!router.add_foreign(id, nobody_, sender, node).ok()) return;
        ++per_node_[node];
        it = pilots_.emplace(sender, Foreign{id, node, now, now}).first;
    }
    it->second.heard = now;
    // A Bye is routed too, before the connection it came in on is removed.
    router.on_binary(it->second.id, packet, now);
    if (bye) {
        router.remove(it->second.id);
        forget(it);
    }
}

ForeignPilots::Pilots::iterator ForeignPilots::forget(Pilots::iterator it) {
    const auto n = per_node_.find(it->second.node);
    // A node's count goes at zero, because per_node_.size() is compared with max_nodes. This comes
    // before the erase, which invalidates `it`.
    if (n != per_node_.end() && --n->second == 0) per_node_.erase(n);
    return pilots_.erase(it);
}

void ForeignPilots::expire(Router& router, double now) {
    for (auto it = pilots_.begin(); it != pilots_.end();) {
        Foreign& f = it->second;
        // Silence is tested first: a pilot heard only at 100 is forgotten at 105, while one heard
        // again at 103 is settled then.
        if (now - f.heard < silence_s) {
            if (!f.settled && now - f.since >= settle_s) {
                router.settle(f.id);
                f.settled = true;
            }
            ++it;
            continue;
        }
        router.remove(f.id);
        it = forget(it);
    }
}

void own_positions(const Router& router, std::vector<Position>& out) {
    out.clear();
    router.for_each_connection([&](ConnId, const RelayConnection& p) {
        if (p.sim && p.has_position && !p.foreign) out.push_back({p.lat, p.lon});
    });
}

std::set<std::string> channels_in_view(std::span<const Position> positions, double range_m) {
    std::set<Cell> cells;
    // Overlapping views collapse in the set, so a cell seen by several pilots is named once.
    for (const Position& p : positions) cells.merge(cells_within(p.lat, p.lon, range_m));
    std::set<std::string> channels;
    for (const Cell& c : cells) channels.insert(cell_channel(c));
    return channels;
}

}  // namespace corvane::relay
