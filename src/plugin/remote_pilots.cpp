#include "plugin/remote_pilots.h"

#include <optional>
#include <utility>

#include "plugin/callsign.h"
#include "plugin/combat.h"
#include "plugin/plugin_state.h"
#include "plugin/relay.h"
#include "xplm/host.h"

namespace corvane {
namespace {

constexpr double pilot_timeout = 20.0;
constexpr double udp_hello_interval = 2.0;
constexpr double relay_hello_near = 2.0;
constexpr double relay_hello_far = 10.0;

struct Incoming {
    std::optional<SocketAddress> from;  // none for a relay packet
    Packet packet;
};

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

std::vector<Incoming> take_all_incoming(PluginState& state) {
    std::vector<Incoming> all;
    if (state.net) {
        for (auto& [from, packet] : state.net->take_inbox()) all.push_back({from, std::move(packet)});
    }
    if (state.online && state.config.online) {
        for (Packet& packet : state.online->drain()) all.push_back({std::nullopt, std::move(packet)});
    }
    return all;
}

void take_hello(RemotePilot& pilot, const Hello& hello, const std::optional<SocketAddress>& from) {
    if (!pilot.hello_seen || pilot.cs != hello.cs) {
        const std::string how = from ? from->to_string() : "the Orbalan server";
        log(hello.cs + " connected via " + how + " (X-Plane build " + std::to_string(hello.build) + ", " +
            hello.acf + ")");
    }
    pilot.cs = hello.cs;
    pilot.acf = hello.acf;
    pilot.build = hello.build;
    pilot.half_span = hello.half_span;
    pilot.hello_seen = true;
}

}  // namespace

std::vector<Hit> process_incoming(PluginState& state, double now) {
    std::vector<Hit> hits_on_us;
    auto& pilots = state.pilots.by_id;
    for (Incoming& in : take_all_incoming(state)) {
        const std::uint32_t id = sender_of(in.packet);
        if (id == state.own_id) continue;  // our own packet, echoed back

        if (std::holds_alternative<Bye>(in.packet.body)) {
            if (auto found = pilots.find(id); found != pilots.end()) {
                log(found->second.cs + " left");
                remove_pilot(state, id);
            }
            continue;
        }
        if (in.from) note_sender(state.link, *in.from, now);

        auto found = pilots.find(id);
        const bool is_new = found == pilots.end();
        if (is_new) {
            if (pilots.size() >= Pilots::limit) continue;
            found = pilots.emplace(id, RemotePilot{}).first;
        }
        RemotePilot& pilot = found->second;
        pilot.direct_addr = in.from;
        pilot.last_heard = now;

        if (auto* s = std::get_if<State>(&in.packet.body)) {
            merge_missiles(state, id, *s, now);
            pilot.track.push(std::move(*s), now);
        } else if (const auto* hello = std::get_if<Hello>(&in.packet.body)) {
            take_hello(pilot, *hello, in.from);
        } else if (const auto* hit = std::get_if<Hit>(&in.packet.body)) {
            if (hit->target == state.own_id) hits_on_us.push_back(*hit);
        }
        if (is_new) request_hello(state, now);
    }
    expire_answered(state.link, now);
    return hits_on_us;
}

void remove_pilot(PluginState& state, std::uint32_t id) {
    const auto found = state.pilots.by_id.find(id);
    if (found == state.pilots.by_id.end()) return;
    if (found->second.slot) free_slot(state, *found->second.slot);
    state.pilots.by_id.erase(found);
    state.combat.remote_missiles.erase(id);
}

void expire_pilots(PluginState& state, double now) {
    std::vector<std::uint32_t> silent;
    for (const auto& [id, pilot] : state.pilots.by_id) {
        if (now - pilot.last_heard > pilot_timeout) silent.push_back(id);
    }
    for (std::uint32_t id : silent) {
        log(state.pilots.by_id.at(id).cs + " timed out");
        remove_pilot(state, id);
    }
}

void announce(PluginState& state, double now) {
    if (state.in_replay) return;
    const bool udp_due = now >= state.next_udp_hello;
    const bool relay_due = relay_up(state) && state.config.online && now >= state.next_relay_hello;
    if (!udp_due && !relay_due) return;
    const auto hello =
        Packet{Hello{callsign(state), state.acf_path, state.own_id, state.xp_build, state.half_span}}.encode();
    if (udp_due) {
        send_to_peers(state.net.get(), state.link, hello);
        state.next_udp_hello = now + udp_hello_interval;
    }
    if (relay_due) {
        state.online->send_bin(hello);
        state.next_relay_hello = now + (state.slots.traffic_near ? relay_hello_near : relay_hello_far);
    }
}

void request_hello(PluginState& state, double now) {
    state.next_udp_hello = now;
    state.next_relay_hello = now;
}

}  // namespace corvane
