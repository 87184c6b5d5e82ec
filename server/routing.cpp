/*
 * Keeps the connected pilots and decides who gets whose packets. add() and remove() maintain maps
 * by connection, sender id and account that must agree with one another. refresh() finds the
 * nearest pilots of each simulator connection with a position and inverts those sets into receiver
 * lists. on_binary() sends a packet along its sender's list, except a Hit, which goes straight to
 * its target; a pilot therefore enters the lists at the first refresh() after its position is
 * known.
 */
#include "routing.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>
#include <variant>

#include "proto/packet.h"

namespace corvane::relay {

// Counts messages in windows of one second; a clock that steps back also opens a new window.
// Dropped messages count too: with per_second_ 30 and flood_ 100, message 31 of a window is
// dropped and message 101 returns close.
RateLimiter::Verdict RateLimiter::admit(double now) {
    if (now - window_start_ >= 1.0 || now < window_start_) {
        window_start_ = now;
        count_ = 0;
    }
    ++count_;
    if (count_ > flood_) return Verdict::close;
    if (count_ > per_second_) return Verdict::drop;
    return Verdict::pass;
}

// The holder's own account may take the id again, which lets a pilot reconnect while the old
// connection is still registered.
bool Router::id_available(std::size_t account, std::uint32_t sender_id) const {
    const auto it = by_sender_.find(sender_id);
    if (it == by_sender_.end()) return true;
    const auto p = connections_.find(it->second);
    return p == connections_.end() || p->second.account == account;
}

// Both refusals come before any change, so a failed add() leaves the router as it was. The sink is
// kept by pointer and must outlive the registration.
Status Router::add(ConnId id, Sink& sink, std::size_t account, std::uint32_t sender_id, bool sim) {
    if (!id_available(account, sender_id)) return fail("id in use");
    if (connections_.count(id) != 0) return fail("connection already registered");
    if (const auto old = by_account_.find(account); old != by_account_.end()) {
        const ConnId old_id = old->second;
        connections_.at(old_id).sink->replaced();
        // The same aircraft coming back keeps its sender id: its receivers keep showing it.
        if (connections_.at(old_id).sender_id == sender_id) by_sender_[sender_id] = id;
        // If the sender id was handed over above, remove() finds that it no longer names the old
        // connection and sends no Bye. Under a different sender id it still matches, and receivers
        // learn that the old aircraft is gone.
        remove(old_id);
    }
    RelayConnection& p = connections_[id];
    p.sink = &sink;
    p.account = account;
    p.sender_id = sender_id;
    p.sim = sim;
    by_sender_[sender_id] = id;
    by_account_[account] = id;
    return {};
}

void Router::remove(ConnId id) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    RelayConnection& p = it->second;
    if (const auto s = by_sender_.find(p.sender_id); s != by_sender_.end() && s->second == id) {
        by_sender_.erase(s);
        if (p.has_position && !p.receivers.empty()) {
            const Packet bye{Bye{p.sender_id}};
            forward(p, std::make_shared<const std::vector<std::uint8_t>>(bye.encode()));
        }
    }
    if (const auto a = by_account_.find(p.account); a != by_account_.end() && a->second == id) {
        by_account_.erase(a);
    }
    // Must follow the Bye, which goes out over the receiver list cleared here, and precede the
    // erase, which destroys p.
    drop_links(id, p);
    connections_.erase(it);
}

// A link is stored at both ends: nearest holds whom a connection sees, receivers who sees it. Both
// must go together, or forward() would use the sink of a removed connection.
void Router::drop_links(ConnId id, RelayConnection& peer) {
    for (ConnId s : peer.nearest) {
        if (const auto it = connections_.find(s); it != connections_.end()) {
            std::erase_if(it->second.receivers, [id](const Receiver& r) { return r.id == id; });
        }
    }
    for (const Receiver& r : peer.receivers) {
        if (const auto it = connections_.find(r.id); it != connections_.end()) std::erase(it->second.nearest, id);
    }
    peer.nearest.clear();
    peer.receivers.clear();
}

const RelayConnection* Router::connection(ConnId id) const {
    const auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : &it->second;
}

void Router::forward(const RelayConnection& from, const SharedBytes& bytes) {
    for (const Receiver& r : from.receivers) r.sink->deliver(bytes);
}

void Router::on_binary(ConnId id, std::span<const std::uint8_t> bytes) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    std::size_t used = 0;
    auto packet = Packet::decode(bytes, &used);
    if (!packet) return;
    // Only the packet goes on: bytes after it would cost every receiver for nothing.
    bytes = bytes.first(used);
    RelayConnection& p = it->second;
    auto shared = [&] { return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()); };
    if (const auto* s = std::get_if<State>(&packet->body)) {
        // The packet must carry the id this connection registered; the branches below apply the
        // same rule.
        if (s->id != p.sender_id) return;
        constexpr double rad = std::numbers::pi / 180.0;
        p.has_position = true;
        p.lat = s->lat;
        p.lon = s->lon;
        // The position becomes a point on the unit sphere, so refresh() compares distances without
        // trigonometry: latitude 0, longitude 90 gives about (0, 1, 0).
        const double cl = std::cos(s->lat * rad);
        p.unit[0] = cl * std::cos(s->lon * rad);
        p.unit[1] = cl * std::sin(s->lon * rad);
        p.unit[2] = std::sin(s->lat * rad);
        if (!p.receivers.empty()) forward(p, shared());
    } else if (const auto* h = std::get_if<Hello>(&packet->body)) {
        if (h->id != p.sender_id) return;
        p.hello = shared();
        forward(p, p.hello);
    } else if (const auto* b = std::get_if<Bye>(&packet->body)) {
        if (b->id != p.sender_id) return;
        forward(p, shared());
        // Gone until it flies again: it is introduced anew by its next Hello and position.
        p.hello.reset();
        p.has_position = false;
    } else if (const auto* hit = std::get_if<Hit>(&packet->body)) {
        if (hit->shooter != p.sender_id) return;
        const auto target = by_sender_.find(hit->target);
        if (target == by_sender_.end() || target->second == id) return;
        if (const auto t = connections_.find(target->second); t != connections_.end()) t->second.sink->deliver(shared());
    }
}

void Router::on_text(ConnId id, std::string_view text) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    RelayConnection& p = it->second;
    if (text.starts_with(meta::meta_prefix)) {
        // A text that does not read as metadata changes nothing.
        if (auto parsed = meta::parse_meta(text)) {
            // Taken before the move below. A later text without a landing leaves last_landing as
            // it is, and so does the off text.
            if (parsed->ldg) p.last_landing = parsed->ldg;
            p.meta = std::move(*parsed);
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
    constexpr double deg = 180.0 / std::numbers::pi;
    candidates_.clear();
    for (auto& [id, p] : connections_) {
        if (p.sim && p.has_position) {
            candidates_.push_back({p.lat, p.unit[0], p.unit[1], p.unit[2], id, p.sender_id});
        }
    }
    std::sort(candidates_.begin(), candidates_.end(),
              [](const Candidate& a, const Candidate& b) { return a.lat < b.lat; });
    // A latitude difference never exceeds the great-circle distance, so only a band of
    // latitudes needs looking at; within it the chord length orders points as the arc does.
    const double angle = options_.range_m / earth_radius_m;
    const double band = angle * deg + 1e-9;
    // An angle of 0.02 rad, for example, gives a band of about 1.146 degrees and a chord of 2 *
    // sin(0.01), about 0.0199997. Squares are compared, which saves a root per pair.
    const double chord = 2 * std::sin(angle / 2);
    const double limit2 = chord * chord;

    struct Near {
        double d2;
        std::uint32_t sender_id;
        ConnId id;
    };
    std::vector<Near> found;
    std::vector<ConnId> next;
    std::vector<ConnId> added;
    for (auto& [id, p] : connections_) {
        if (!(p.sim && p.has_position)) {
            p.nearest.clear();
            continue;
        }
        found.clear();
        auto c = std::lower_bound(candidates_.begin(), candidates_.end(), p.lat - band,
                                  [](const Candidate& a, double lat) { return a.lat < lat; });
        for (; c != candidates_.end() && c->lat <= p.lat + band; ++c) {
            if (c->id == id) continue;
            const double dx = c->x - p.unit[0];
            const double dy = c->y - p.unit[1];
            const double dz = c->z - p.unit[2];
            const double d2 = dx * dx + dy * dy + dz * dz;
            if (d2 <= limit2) found.push_back({d2, c->sender_id, c->id});
        }
        auto closer = [](const Near& a, const Near& b) {
            return a.d2 < b.d2 || (a.d2 == b.d2 && a.sender_id < b.sender_id);
        };
        if (found.size() > options_.neighbours) {
            std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(options_.neighbours),
                             found.end(), closer);
            found.resize(options_.neighbours);
        }
        next.clear();
        for (const Near& n : found) next.push_back(n.id);
        // set_difference needs both ranges sorted, and p.nearest was itself filled from a sorted
        // next. With next {2, 5, 9} and nearest {2, 7}, added is {5, 9}.
        std::sort(next.begin(), next.end());
        added.clear();
        std::set_difference(next.begin(), next.end(), p.nearest.begin(), p.nearest.end(),
                            std::back_inserter(added));
        p.nearest.assign(next.begin(), next.end());
        for (ConnId s : added) {
            const auto sp = connections_.find(s);
            // A pilot newly in view is introduced by its stored Hello. If none has come yet,
            // on_binary() forwards it on arrival over the lists built below.
            if (sp != connections_.end() && sp->second.hello) p.sink->deliver(sp->second.hello);
        }
    }
    // All lists are emptied before the first is filled, because the next loop writes to the lists
    // of other connections.
    for (auto& [id, p] : connections_) p.receivers.clear();
    for (auto& [id, p] : connections_) {
        for (ConnId s : p.nearest) connections_.at(s).receivers.push_back({id, p.sink});
    }
}

}  // namespace corvane::relay
