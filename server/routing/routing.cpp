/*
 * Keeps the connections of one relay node and sends each packet to the sinks that should get it.
 * Connections enter through add() or add_foreign(); on_binary() decodes what they send, updates
 * the sender's record and passes the bytes to the receivers listed there. Those lists come from a
 * refresh: snapshot() copies the positioned sim pilots out, NearestSets picks the sets, and
 * apply() writes them back as links held at both ends. Forwarding between refreshes follows the
 * stored links, so remove() has to cut them before a record disappears.
 */
#include "routing/routing.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>
#include <variant>

#include "proto/packet.h"

namespace corvane::relay {

// Counts every message, dropped ones too. With per_second 10 and flood factor 5, messages 1 to 10
// of a window pass, 11 to 50 are dropped and the 51st closes.
RateLimiter::Verdict RateLimiter::admit(double now) {
    // A window starts with the first message after the last one ran out, not on a fixed beat. A
    // clock that steps back also starts a new one; otherwise the old count would stand until the
    // clock caught up.
    if (now - window_start_ >= 1.0 || now < window_start_) {
        window_start_ = now;
        count_ = 0;
    }
    ++count_;
    if (count_ > flood_) return Verdict::close;
    if (count_ > per_second_) return Verdict::drop;
    return Verdict::pass;
}

// The header is written into header_ while header_size_ is being initialised, which works because
// header_ is declared first and so already exists. Swapping the two members would let header_'s
// own initialiser wipe the bytes.
PacketBytes::PacketBytes(std::span<const std::uint8_t> packet)
    : std::vector<std::uint8_t>(packet.begin(), packet.end()),
      header_size_(ws::frame_header(ws::opcode::binary, packet.size(), nullptr, header_.data())) {}

// An id held by another node's pilot counts as available, since add() evicts that pilot.
bool Router::id_available(std::size_t account, std::uint32_t sender_id) const {
    const auto it = by_sender_.find(sender_id);
    if (it == by_sender_.end()) return true;
    const auto p = connections_.find(it->second);
    return p == connections_.end() || p->second.foreign || p->second.account == account;
}

Status Router::add(ConnId id, Sink& sink, std::size_t account, std::uint32_t sender_id, bool sim,
                   std::size_t targets) {
    // Both checks come before any change, so a failed add() leaves the router as it was.
    if (!id_available(account, sender_id)) return fail("id in use");
    if (connections_.count(id) != 0) return fail("connection already registered");
    // A pilot of our own goes before one that another node serves with the same id.
    if (const auto held = by_sender_.find(sender_id); held != by_sender_.end() && connections_.at(held->second).foreign) {
        // by_sender_ still names the foreign pilot here, so remove() sends its receivers a Bye and
        // frees the id.
        remove(held->second);
    }
    if (const auto old = by_account_.find(account); old != by_account_.end()) {
        const ConnId old_id = old->second;
        connections_.at(old_id).sink->replaced();
        // The same aircraft coming back keeps its sender id: its receivers keep showing it.
        if (connections_.at(old_id).sender_id == sender_id) by_sender_[sender_id] = id;
        // With the same sender id, by_sender_ already points to the new connection, so remove()
        // sends no Bye and leaves that entry alone. With a different one, the old id is released
        // and its receivers get a Bye.
        remove(old_id);
    }
    RelayConnection& p = enter(id, sink, sender_id, sim);
    p.account = account;
    p.targets = std::clamp(targets, relay_neighbours, relay_targets);
    by_account_[account] = id;
    return {};
}

Status Router::add_foreign(ConnId id, Sink& sink, std::uint32_t sender_id, std::uint64_t origin) {
    if (by_sender_.count(sender_id) != 0) return fail("id in use");
    if (connections_.count(id) != 0) return fail("connection already registered");
    // Entered as sim, because snapshot() skips anyone who is not. The account stays at its default
    // 0 and by_account_ is not touched.
    RelayConnection& p = enter(id, sink, sender_id, true);
    p.foreign = true;
    p.origin = origin;
    p.newcomer = true;
    return {};
}

void Router::settle(ConnId id) {
    if (const auto it = connections_.find(id); it != connections_.end()) it->second.newcomer = false;
}

// Callers check first that the id is new; an existing record would be reused with its old links.
// The returned reference survives later insertions into the map, but not the removal of this
// entry.
RelayConnection& Router::enter(ConnId id, Sink& sink, std::uint32_t sender_id, bool sim) {
    RelayConnection& p = connections_[id];
    p.sink = &sink;
    p.sender_id = sender_id;
    p.sim = sim;
    by_sender_[sender_id] = id;
    return p;
}

bool Router::replace(ConnId id) {
    const auto it = connections_.find(id);
    if (it == connections_.end() || it->second.foreign) return false;
    it->second.sink->replaced();
    remove(id);
    return true;
}

void Router::remove(ConnId id) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    RelayConnection& p = it->second;
    if (const auto s = by_sender_.find(p.sender_id); s != by_sender_.end() && s->second == id) {
        by_sender_.erase(s);
        // A sender that already said Bye has no position, so it is not announced as gone twice.
        // The Bye must go out before drop_links() empties the receiver lists.
        if (p.has_position && (!p.receivers.empty() || !p.farther_receivers.empty())) {
            const Packet bye{Bye{p.sender_id}};
            forward(p, std::make_shared<const PacketBytes>(bye.encode()));
        }
    }
    // A foreign pilot's account is the default 0, which may also be a real account's number, so it
    // must not erase that entry.
    if (const auto a = by_account_.find(p.account); !p.foreign && a != by_account_.end() && a->second == id) {
        by_account_.erase(a);
    }
    drop_links(id, p);
    connections_.erase(it);
}

// Each link is stored twice: S in R's nearest or farther, and R with its sink in S's matching
// receiver list. All four directions are cut here, because a Receiver left behind would keep a raw
// pointer to a sink that may be gone.
void Router::drop_links(ConnId id, RelayConnection& peer) {
    auto is_this = [id](const Receiver& r) { return r.id == id; };
    for (ConnId s : peer.nearest) {
        if (const auto it = connections_.find(s); it != connections_.end()) std::erase_if(it->second.receivers, is_this);
    }
    for (ConnId s : peer.farther) {
        if (const auto it = connections_.find(s); it != connections_.end()) {
            std::erase_if(it->second.farther_receivers, is_this);
        }
    }
    for (const Receiver& r : peer.receivers) {
        if (const auto it = connections_.find(r.id); it != connections_.end()) std::erase(it->second.nearest, id);
    }
    for (const Receiver& r : peer.farther_receivers) {
        if (const auto it = connections_.find(r.id); it != connections_.end()) std::erase(it->second.farther, id);
    }
    peer.nearest.clear();
    peer.farther.clear();
    peer.receivers.clear();
    peer.farther_receivers.clear();
}

const RelayConnection* Router::connection(ConnId id) const {
    const auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : &it->second;
}

void Router::forward(const RelayConnection& from, const SharedBytes& bytes, bool farther) {
    for (const Receiver& r : from.receivers) r.sink->deliver(bytes);
    if (farther) {
        for (const Receiver& r : from.farther_receivers) r.sink->deliver(bytes);
    }
}

// An unknown connection gives an empty Own, while an undecodable packet or one with another's
// sender id gives one marked refused. The record changes only after the sender id matched.
Router::Own Router::on_binary(ConnId id, std::span<const std::uint8_t> bytes, double now) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return {};
    std::size_t used = 0;
    auto packet = Packet::decode(bytes, &used);
    Own refused;
    refused.refused = true;
    if (!packet) return refused;
    // Only the packet goes on: bytes after it would cost every receiver for nothing.
    bytes = bytes.first(used);
    RelayConnection& p = it->second;
    // Copies the bytes only when called, so a State that nobody receives costs no allocation. It
    // captures the trimmed view by reference, so the copy ends where the packet ends.
    auto shared = [&] { return std::make_shared<const PacketBytes>(bytes); };
    if (const auto* s = std::get_if<State>(&packet->body)) {
        if (s->id != p.sender_id) return refused;
        constexpr double rad = std::numbers::pi / 180.0;
        p.has_position = true;
        p.lat = s->lat;
        p.lon = s->lon;
        p.elev = s->elev;
        p.heading = s->heading;
        p.gs = s->gs;
        // Latitude and longitude become a unit vector: 0, 90 gives about (0, 1, 0), and the north
        // pole about (0, 0, 1).
        const double cl = std::cos(s->lat * rad);
        p.unit[0] = cl * std::cos(s->lon * rad);
        p.unit[1] = cl * std::sin(s->lon * rad);
        p.unit[2] = std::sin(s->lat * rad);
        // The farther receivers get a State every relay_target_interval_s, on a steady beat
        // unless the sender fell silent for longer.
        const bool farther = !p.farther_receivers.empty() && now >= p.farther_due;
        if (farther) {
            // If the interval were 5 s and the due time 100, a State at 101 would set the next to
            // 105, so small delays don't add up. One at 107 is more than an interval late and sets
            // 112, which avoids a burst of catching up.
            p.farther_due = now - p.farther_due < relay_target_interval_s ? p.farther_due + relay_target_interval_s
                                                                         : now + relay_target_interval_s;
        }
        if (!p.receivers.empty() || farther) forward(p, shared(), farther);
        return {used, p.lat, p.lon};
    } else if (const auto* h = std::get_if<Hello>(&packet->body)) {
        if (h->id != p.sender_id) return refused;
        // Kept even when nobody receives it now, since apply() hands it to those who start to see
        // this sender later.
        p.hello = shared();
        forward(p, p.hello);
        return {used, p.lat, p.lon, p.has_position};
    } else if (const auto* b = std::get_if<Bye>(&packet->body)) {
        if (b->id != p.sender_id) return refused;
        // Taken before the position is withdrawn, so the caller still learns where the sender was.
        const Own own{used, p.lat, p.lon, p.has_position};
        forward(p, shared());
        // Gone until it flies again: it is introduced anew by its next Hello and position.
        p.hello.reset();
        p.has_position = false;
        return own;
    } else if (const auto* hit = std::get_if<Hit>(&packet->body)) {
        if (hit->shooter != p.sender_id) return refused;
        const auto target = by_sender_.find(hit->target);
        // A Hit on an unknown id or on the shooter itself is ignored without being marked refused.
        if (target == by_sender_.end() || target->second == id) return {};
        const auto t = connections_.find(target->second);
        if (t == connections_.end()) return {};
        if (t->second.foreign) {
            // The target's sink is not used; the caller gets the length and the target's latest
            // position to pass the Hit on.
            Own other_node{used, t->second.lat, t->second.lon, t->second.has_position};
            other_node.hit = true;
            return other_node;
        }
        t->second.sink->deliver(shared());
    }
    return {};
}

void Router::on_text(ConnId id, std::string_view text) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    RelayConnection& p = it->second;
    if (text.starts_with(meta::meta_prefix)) {
        // A text that does not read as metadata changes nothing.
        if (auto parsed = meta::parse_meta(text)) {
            // Copied before the move below empties parsed. A text without a landing keeps the
            // earlier one.
            if (parsed->ldg) p.last_landing = parsed->ldg;
            p.meta = std::make_shared<const meta::FlightMeta>(std::move(*parsed));
            p.on_map = true;
            ++p.meta_texts;
        }
    } else if (text == meta::off_text) {
        p.meta.reset();
        p.on_map = false;
    }
    // "ping" and anything else: nothing to keep.
}

void Router::refresh() {
    snapshot(points_, &held_);
    const NearestOptions o = nearest_options();
    sets_.compute(points_, {o.k, o.limit2, o.per_origin, held_});
    apply(sets_);
}

void Router::snapshot(std::vector<NearestSets::Point>& out, std::vector<ConnId>* held) const {
    out.clear();
    if (held) held->clear();
    bool newcomers = false;
    for (const auto& [id, p] : connections_) {
        if (!(p.sim && p.has_position)) continue;
        NearestSets::Point point{p.unit[0], p.unit[1], p.unit[2], p.sender_id, id};
        point.origin = p.foreign ? p.origin : 0;
        point.newcomer = p.newcomer;
        point.receives = !p.foreign;
        point.targets = static_cast<std::uint32_t>(p.targets);
        newcomers = newcomers || p.newcomer;
        out.push_back(point);
    }
    // The sets held now matter only where a newcomer could take a place.
    if (!held || !newcomers) return;
    // Sets are laid end to end: sets of 3 and 2 ids take [0, 3) and [3, 5). When this is skipped,
    // both offsets stay 0 and every held set reads as empty.
    for (NearestSets::Point& point : out) {
        if (!point.receives) continue;
        const std::vector<ConnId>& nearest = connections_.at(point.id).nearest;
        point.held_begin = static_cast<std::uint32_t>(held->size());
        held->insert(held->end(), nearest.begin(), nearest.end());
        point.held_end = static_cast<std::uint32_t>(held->size());
    }
}

// An arc of angle a has the chord 2 sin(a / 2); for 0.02 rad that is about 0.02, and its square
// about 0.0004. Comparing squares spares the search a square root.
Router::NearestOptions Router::nearest_options() const {
    // Within the range, the chord length orders points as the arc does.
    const double chord = 2 * std::sin(options_.range_m / earth_radius_m / 2);
    return {options_.neighbours, chord * chord, options_.slots_per_node};
}

void Router::apply(const NearestSets& sets) {
    // Checked against the connections as they are now, so the at() calls below find every id that
    // passes.
    auto seen = [this](ConnId s) {
        const auto it = connections_.find(s);
        return it != connections_.end() && it->second.sim && it->second.has_position;
    };
    for (auto& [id, p] : connections_) {
        // A pilot of another node receives through that node.
        if (!(p.sim && p.has_position) || p.foreign) {
            p.nearest.clear();
            p.farther.clear();
            continue;
        }
        const auto computed = sets.of(id);
        const auto computed_farther = sets.farther_of(id);
        next_.clear();
        // Without a computed set the present one is filtered instead. Filtering keeps the order by
        // id, which the merges and the difference below rely on.
        for (ConnId s : computed ? *computed : std::span<const ConnId>(p.nearest)) {
            if (seen(s)) next_.push_back(s);
        }
        next_farther_.clear();
        for (ConnId s : computed_farther ? *computed_farther : std::span<const ConnId>(p.farther)) {
            if (seen(s)) next_farther_.push_back(s);
        }
        // Moving between the set and the farther set needs no new introduction.
        seen_before_.clear();
        std::merge(p.nearest.begin(), p.nearest.end(), p.farther.begin(), p.farther.end(), std::back_inserter(seen_before_));
        seen_now_.clear();
        std::merge(next_.begin(), next_.end(), next_farther_.begin(), next_farther_.end(), std::back_inserter(seen_now_));
        added_.clear();
        // With 2, 5, 9 before and 2, 7, 9 now, only 7 is added, and only its Hello is delivered.
        std::set_difference(seen_now_.begin(), seen_now_.end(), seen_before_.begin(), seen_before_.end(),
                            std::back_inserter(added_));
        p.nearest.assign(next_.begin(), next_.end());
        p.farther.assign(next_farther_.begin(), next_farther_.end());
        for (ConnId s : added_) {
            const RelayConnection& sp = connections_.at(s);
            if (sp.hello) p.sink->deliver(sp.hello);
        }
    }
    // The receiver lists are rebuilt from the finished sets. All are cleared before any is filled,
    // because the next loop writes into other connections' lists, and clearing there would lose
    // entries just added.
    for (auto& [id, p] : connections_) {
        p.receivers.clear();
        p.farther_receivers.clear();
    }
    for (auto& [id, p] : connections_) {
        for (ConnId s : p.nearest) connections_.at(s).receivers.push_back({id, p.sink});
        for (ConnId s : p.farther) connections_.at(s).farther_receivers.push_back({id, p.sink});
    }
}

}  // namespace corvane::relay
