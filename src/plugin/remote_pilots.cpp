#include "plugin/remote_pilots.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/text.h"
#include "plugin/combat.h"
#include "plugin/relay_gate.h"
#include "plugin/slots.h"
#include "xplm/host.h"

namespace corvane {
namespace {

constexpr double pilot_timeout = 20.0;
constexpr double udp_hello_interval = 2.0;
constexpr double relay_hello_near = 2.0;
constexpr double relay_hello_far = 10.0;

std::uint32_t sender_of(const Packet& packet) {
    return std::visit(
        [](const auto& body) -> std::uint32_t {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, Hit>) {
                return body.shooter;
            } else {
                return body.id;
            }
        },
        packet.body);
}

void take_hello(PilotLines& lines, std::uint32_t id, RemotePilot& pilot, const Hello& hello,
                const std::optional<SocketAddress>& from, const std::string& relay_name, double now) {
    // The callsign is only ever shown; the aircraft path stays as sent for the model match and
    // is made printable where it is logged.
    std::string cs = printable_text(hello.cs);
    if (!pilot.hello_seen || pilot.cs != cs) {
        const std::string how = from ? from->to_string() : relay_name;
        pilot_log(lines, id,
                  cs + " connected via " + how + " (X-Plane build " + std::to_string(hello.build) + ", " +
                      hello.acf + ")",
                  now);
    }
    pilot.cs = std::move(cs);
    pilot.acf = hello.acf;
    pilot.build = hello.build;
    pilot.half_span = hello.half_span;
    pilot.hello_seen = true;
}

bool is_among(const std::vector<SocketAddress>& list, const SocketAddress& address) {
    return std::find(list.begin(), list.end(), address) != list.end();
}

// How many pilots each UDP source address and each sending host speak for, kept up to date while
// a frame's packets are merged. Configured peers are the pilot's own choice: their hosts are not
// counted.
class Speakers {
public:
    Speakers(const Pilots& pilots, const std::vector<SocketAddress>& configured) : configured_(configured) {
        for (const auto& [id, pilot] : pilots.by_id) count(pilot.direct_addr, pilot.proven, +1);
    }

    // Whether a packet from `from` may speak for a pilot now reached at `at` (absent: a new pilot,
    // or one reached through the relay) that is unproven now (`was_unproven`) and will be
    // `proven` after the packet.
    bool admits(const SocketAddress& from, const std::optional<SocketAddress>& at, bool was_unproven,
                bool proven) const {
        if (at == from) return true;
        if (const auto found = by_address_.find(from);
            found != by_address_.end() && found->second >= Pilots::ids_per_address) {
            return false;
        }
        if (configured(from)) return true;
        if (!proven && !was_unproven && unproven_ >= Pilots::unproven_limit) return false;
        const SocketAddress host = host_of(from);
        if (at && !configured(*at) && host_of(*at) == host) return true;  // its host's count stays
        const auto found = by_host_.find(host);
        if (found == by_host_.end()) return true;
        return found->second.ids < Pilots::ids_per_host && (proven || found->second.unproven < Pilots::unproven_per_host);
    }

    void moved(const std::optional<SocketAddress>& from, bool was_proven, const std::optional<SocketAddress>& to,
               bool proven) {
        count(from, was_proven, -1);
        count(to, proven, +1);
    }

private:
    struct HostCount {
        std::size_t ids = 0;
        std::size_t unproven = 0;
    };

    void count(const std::optional<SocketAddress>& at, bool proven, int step) {
        if (!at) return;
        add(by_address_[*at], step);
        if (configured(*at)) return;
        HostCount& host = by_host_[host_of(*at)];
        add(host.ids, step);
        if (!proven) {
            add(host.unproven, step);
            add(unproven_, step);
        }
    }

    static void add(std::size_t& n, int step) { n = step > 0 ? n + 1 : (n > 0 ? n - 1 : 0); }
    bool configured(const SocketAddress& address) const { return is_among(configured_, address); }

    const std::vector<SocketAddress>& configured_;
    std::map<SocketAddress, std::size_t, AddressLess> by_address_;
    std::map<SocketAddress, HostCount, AddressLess> by_host_;
    std::size_t unproven_ = 0;  // over all hosts
};

}  // namespace

void pilot_log(PilotLines& lines, std::uint32_t id, const std::string& text, double now) {
    switch (lines.admit(id, now)) {
        case PilotLines::Verdict::write:
            log(text);
            break;
        case PilotLines::Verdict::hold_and_notice:
            log("too many messages about other pilots: some are left out of the log for a while");
            break;
        case PilotLines::Verdict::hold:
            break;
    }
}

namespace {

// One frame's packets going into the pilot table, from both roads.
class Intake {
public:
  Intake(Pilots& pilots, Slots& slots, Combat& combat, UdpPeers& peers, const Net* net,
         const std::string& relay_name, std::uint32_t own_id, double now)
      : pilots_(pilots), slots_(slots), combat_(combat), peers_(peers), net_(net), relay_name_(relay_name),
        own_id_(own_id), now_(now) {}

  // A packet of `bytes` that arrived at plug-in time `arrived` (from the relay: no address).
  void take(const std::optional<SocketAddress>& from, Packet& packet, double arrived, std::size_t bytes);
  // The newest of the States that pilots sent beyond their share of this frame; then every
  // pilot's share starts afresh.
  void finish();

  Incoming incoming;

private:
    void take_state(std::uint32_t id, RemotePilot& pilot, State&& s, double arrived);
    // The configured peers' addresses, copied once a frame when first asked for.
    const std::vector<SocketAddress>& configured() {
        if (!configured_) {
            std::lock_guard lock(peers_.resolved->mutex);
            configured_ = peers_.resolved->addresses;
        }
        return *configured_;
    }

    Pilots& pilots_;
    Slots& slots_;
    Combat& combat_;
    UdpPeers& peers_;
    const Net* net_;
    const std::string& relay_name_;  // how the log names the relay's pilots' road
    std::uint32_t own_id_;
    double now_;
    std::optional<std::vector<SocketAddress>> configured_;
    std::optional<Speakers> speakers_;
};

void Intake::take(const std::optional<SocketAddress>& from, Packet& packet, double arrived, std::size_t bytes) {
    auto& pilots = pilots_.by_id;
    const std::uint32_t id = sender_of(packet);
    if (id == own_id_) return;  // our own packet, echoed back

    auto found = pilots.find(id);
    const bool is_new = found == pilots.end();
    const bool trusted = !from || trusted_address(peers_, configured(), *from);
    // A pilot we trust is spoken for only by its own road until another proves itself: a forger
    // who learnt its id can neither move it nor send it away.
    const bool hijack = !is_new && !trusted && found->second.proven && found->second.direct_addr != from;
    if (std::holds_alternative<Bye>(packet.body)) {
        if (!is_new && !hijack) {
            pilot_log(pilots_.lines, id, found->second.cs + " left", now_);
            if (speakers_) speakers_->moved(found->second.direct_addr, found->second.proven, std::nullopt, true);
            remove_pilot(pilots_, slots_, combat_, id);
        }
        return;
    }
    // Every address that sends is heard, and challenged to prove it receives, even when the table
    // has no room for what it says: a copy proves itself through any flood.
    if (from && note_sender(peers_, *from, bytes, now_) && net_ && !trusted) {
        net_->send(challenge_for(peers_, *from, own_id_, now_).encode(), *from);
    }
    if (hijack) return;
    // A full table refuses newcomers: nobody already flying with us is pushed out.
    if (is_new && pilots.size() >= Pilots::limit) return;
    if (from) {
        // Counted only when a packet speaks for a pilot from another address than its last: in a
        // frame of known pilots nobody counts.
        const std::optional<SocketAddress> at = is_new ? std::nullopt : found->second.direct_addr;
        if (at != from) {
            if (!speakers_) speakers_.emplace(pilots_, configured());
            if (!speakers_->admits(*from, at, !is_new && !found->second.proven, trusted)) return;
        }
    }
    if (is_new) found = pilots.emplace(id, RemotePilot{}).first;
    RemotePilot& pilot = found->second;
    const std::optional<SocketAddress> was_at = pilot.direct_addr;
    const bool was_proven = pilot.proven;
    pilot.direct_addr = from;
    pilot.last_heard = now_;
    pilot.proven = trusted;
    if (speakers_) speakers_->moved(was_at, was_proven, pilot.direct_addr, pilot.proven);

    if (auto* s = std::get_if<State>(&packet.body)) {
        take_state(id, pilot, std::move(*s), arrived);
    } else if (const auto* hello = std::get_if<Hello>(&packet.body)) {
        take_hello(pilots_.lines, id, pilot, *hello, from, relay_name_, now_);
    } else if (const auto* hit = std::get_if<Hit>(&packet.body)) {
        // A hit does damage: one from an address that may be forged is not taken.
        if (hit->target == own_id_ && trusted) incoming.hits_on_us.push_back(*hit);
    }
    // One not proven hears our Hello once it is.
    if (is_new && trusted) incoming.newcomer = true;
}

void Intake::take_state(std::uint32_t id, RemotePilot& pilot, State&& s, double arrived) {
    pilot.state_heard = now_;
    if (pilot.frame_states == 0) {
        pilot.sent_at = pilots_.sent_states.size();
        pilots_.sent_states.push_back({id, &pilot});
    }
    if (pilot.frame_states < Pilots::states_per_frame) {
        ++pilot.frame_states;
        merge_missiles(combat_, id, s, now_);
        pilot.track.push(std::move(s), arrived);
        return;
    }
    // A real sender has about one State in a frame. Beyond its share only the newest counts, so
    // a flood of States costs the frame a move each and no more.
    pilot.surplus = std::move(s);
    pilot.surplus_arrived = arrived;
}

void Intake::finish() {
    for (const Pilots::Sent& sent : pilots_.sent_states) {
        if (!sent.pilot) continue;  // gone with a Bye later in the frame
        RemotePilot& pilot = *sent.pilot;
        pilot.frame_states = 0;
        if (!pilot.surplus) continue;
        merge_missiles(combat_, sent.id, *pilot.surplus, now_);
        pilot.track.push(std::move(*pilot.surplus), pilot.surplus_arrived);
        pilot.surplus.reset();
    }
    pilots_.sent_states.clear();
}

}  // namespace

Incoming process_incoming(Pilots& pilots, Slots& slots, Combat& combat, Links& links, bool relay_online,
                          std::uint32_t own_id, const FrameClock& clock) {
    Intake intake(pilots, slots, combat, links.peers, links.net.get(), links.relay_name, own_id, clock.now);
    if (links.net) {
        // Echoes first: an address proven by one is trusted for the packets of the same frame, and
        // hears our Hello at once, as a newcomer does.
        for (const ReceivedProbe& p : links.net->take_probes()) {
            if (answer_probe(links.net.get(), links.peers, p, own_id, clock.now)) intake.incoming.newcomer = true;
        }
        for (Received& r : links.net->take_inbox()) intake.take(r.from, r.packet, clock.at(r.at), r.bytes);
    }
    if (links.online && relay_online) {
        for (online::Received& r : links.online->drain()) intake.take(std::nullopt, r.packet, clock.at(r.at), 0);
    }
    intake.finish();
    expire_answered(links.peers, clock.now);
    return std::move(intake.incoming);
}

void remove_pilot(Pilots& pilots, Slots& slots, Combat& combat, std::uint32_t id) {
    const auto found = pilots.by_id.find(id);
    if (found == pilots.by_id.end()) return;
    if (found->second.slot) free_slot(slots, *found->second.slot);
    forget_ranking(slots);  // it points into the table
    if (found->second.frame_states > 0) pilots.sent_states[found->second.sent_at].pilot = nullptr;  // and so does this
    pilots.by_id.erase(found);
    combat.remote_missiles.erase(id);
}

void expire_pilots(Pilots& pilots, Slots& slots, Combat& combat, double now) {
    std::vector<std::uint32_t> silent;
    for (const auto& [id, pilot] : pilots.by_id) {
        if (now - pilot.last_heard > pilot_timeout) silent.push_back(id);
    }
    for (std::uint32_t id : silent) {
        pilot_log(pilots.lines, id, pilots.by_id.at(id).cs + " timed out", now);
        remove_pilot(pilots, slots, combat, id);
    }
}

void announce(Cadence& cadence, Links& links, bool relay_online, double now,
              const std::function<Hello()>& hello) {
    const bool udp_due = now >= cadence.next_udp_hello;
    const bool relay_due = relay_up(links) && relay_online && now >= cadence.next_relay_hello;
    if (!udp_due && !relay_due) return;
    const auto bytes = Packet{hello()}.encode();
    if (udp_due) {
        send_to_peers(links.net.get(), links.peers, bytes);
        cadence.next_udp_hello = now + udp_hello_interval;
    }
    if (relay_due) {
        links.online->send_bin(bytes);
        cadence.next_relay_hello = now + (cadence.traffic_near ? relay_hello_near : relay_hello_far);
    }
}

void request_hello(Cadence& cadence, double now) {
    cadence.next_udp_hello = now;
    cadence.next_relay_hello = now;
}

void say_goodbye(Links& links, bool relay_online, std::uint32_t own_id) {
    const std::vector<std::uint8_t> bye = Packet{Bye{own_id}}.encode();
    send_to_peers(links.net.get(), links.peers, bye);
    if (links.online && relay_online) links.online->send_bin(bye);
}

void send_to_pilot(Links& links, const RemotePilot& pilot, std::vector<std::uint8_t> bytes, double now) {
    if (const auto& to = pilot.direct_addr) {
        send_repeated(links.net.get(), links.peers, std::move(bytes), *to, now);
    } else if (links.online) {
        links.online->send_bin(std::move(bytes));
    }
}

}  // namespace corvane
