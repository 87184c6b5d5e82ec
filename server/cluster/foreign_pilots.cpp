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
    std::optional<Cell> cell;  // of a State
    if (const auto* s = std::get_if<State>(&decoded->body)) {
        sender = s->id;
        cell = cell_of(s->lat, s->lon);
    } else if (const auto* h = std::get_if<Hello>(&decoded->body)) {
        sender = h->id;
    } else if (const auto* b = std::get_if<Bye>(&decoded->body)) {
        sender = b->id;
        bye = true;
    } else {
        // A Hit from a pilot seen here: the router delivers it when the target is one of ours.
        const auto shooter = pilots_.find(std::get<Hit>(decoded->body).shooter);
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
        if (bye || pilots_.size() >= max_pilots || of_node >= max_per_node || (new_node && per_node_.size() >= max_nodes)) {
            return;
        }
        if (cell && !room_in(*cell)) return;
        const ConnId id = next_id_++;
        if (!router.add_foreign(id, nobody_, sender, node).ok()) return;
        ++per_node_[node];
        it = pilots_.emplace(sender, Foreign{id, node, now, std::nullopt}).first;
    }
    if (cell && !move(it->second, cell)) {
        // Into a full cell: those who showed it get its Bye.
        router.remove(it->second.id);
        forget(it);
        return;
    }
    it->second.heard = now;
    router.on_binary(it->second.id, packet, now);
    if (bye) {
        router.remove(it->second.id);
        forget(it);
    }
}

ForeignPilots::Pilots::iterator ForeignPilots::forget(Pilots::iterator it) {
    const auto n = per_node_.find(it->second.node);
    if (n != per_node_.end() && --n->second == 0) per_node_.erase(n);
    uncount(it->second.cell);
    return pilots_.erase(it);
}

bool ForeignPilots::room_in(const Cell& cell) const {
    const auto c = per_cell_.find(cell);
    return c == per_cell_.end() || c->second < max_per_cell;
}

bool ForeignPilots::move(Foreign& pilot, const std::optional<Cell>& cell) {
    if (pilot.cell == cell) return true;
    if (cell && !room_in(*cell)) return false;
    uncount(pilot.cell);
    if (cell) ++per_cell_[*cell];
    pilot.cell = cell;
    return true;
}

void ForeignPilots::uncount(const std::optional<Cell>& cell) {
    if (!cell) return;
    const auto c = per_cell_.find(*cell);
    if (c != per_cell_.end() && --c->second == 0) per_cell_.erase(c);
}

void ForeignPilots::expire(Router& router, double now) {
    for (auto it = pilots_.begin(); it != pilots_.end();) {
        Foreign& f = it->second;
        if (now - f.heard < silence_s) {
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
    for (const Position& p : positions) cells.merge(cells_within(p.lat, p.lon, range_m));
    std::set<std::string> channels;
    for (const Cell& c : cells) channels.insert(cell_channel(c));
    return channels;
}

}  // namespace corvane::relay
