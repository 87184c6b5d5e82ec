#include "plugin/flight_loop.h"

#include <algorithm>

#include "plugin/flight_number.h"
#include "plugin/combat.h"
#include "plugin/landing.h"
#include "plugin/lifecycle.h"
#include "plugin/map_exchange.h"
#include "plugin/metadata.h"
#include "plugin/overlay.h"
#include "plugin/own_aircraft.h"
#include "plugin/relay_gate.h"
#include "plugin/remote_pilots.h"
#include "plugin/self_update.h"
#include "plugin/slots.h"
#include "xplm/host.h"

namespace corvane {
namespace {

constexpr double overlay_interval = 0.5;
constexpr double overlay_wait = 0.1;  // s the pilot list may wait for a frame without a send
// After a stall at most this much of the missed send schedule is made up.
constexpr double send_catch_up = 0.5;

// Entering or leaving a replay of a recording: the others stop or start seeing us.
void follow_replay(PluginState& state, double now) {
    const xp::DataRef replay_ref = state.own.own_refs.is_in_replay;
    if (!replay_ref && !state.in_replay) return;
    const bool replaying = get_int(replay_ref) != 0;
    if (replaying == state.in_replay) return;
    state.in_replay = replaying;
    reset_landing_detector(state.landing);
    if (replaying) {
        say_goodbye(state);  // disconnected, every link is closed and nothing goes out
        notify(state, "replay: not shown to the others", now);
    } else {
        request_hello(state, now);
        state.meta.next_meta_send = now;
        notify(state, "replay over: flying with the others again", now);
    }
}

// How long until the relay gets our next State: every packet up to 15 a second while somebody
// reached only through the relay is near, else one a second, and one in five seconds for an
// aircraft that stands still and is only shown on the map.
double relay_state_interval(const PluginState& state, bool flying_online) {
    const double rate = state.config.rate;
    if (flying_online && state.cadence.traffic_near) return 1.0 / std::min(rate, 15.0) - 0.5 / rate;
    if (!flying_online && get_float(state.own.own_refs.groundspeed) < 1.0f) return 5.0;
    return 1.0;
}

void send_own_state(PluginState& state, double now) {
    const State own = sample_state(state.own, state.own_id, now, sample_weapons(state, now));
    std::vector<std::uint8_t> bytes = Packet{own}.encode();
    send_to_peers(state.links.net.get(), state.links.peers, bytes);
    // The send's place in the even schedule. The relay's pacing counts from it rather than from
    // the frame that happened to carry the send: frames land anywhere between two slots, and
    // counting from them would drop a State now and then where every one is meant to go.
    const double slot = std::max(now - send_catch_up, state.cadence.next_state_send);
    const bool up = relay_up(state.links);
    const bool flying_online = up && state.config.online;
    const bool on_map = up && state.config.map_public;
    if ((flying_online || on_map) && slot >= state.cadence.next_relay_state) {
        state.links.online->send_state(std::move(bytes));
        state.cadence.next_relay_state = slot + relay_state_interval(state, flying_online);
    }
    check_my_hits(state, now);
    check_collisions(state, now);
    state.cadence.next_state_send = slot + 1.0 / state.config.rate;
}

// The steps that need the network services on; true when a State went out.
bool connected_steps(PluginState& state, double now) {
    apply_hits(state, process_incoming(state, now), now);
    const bool send = now >= state.cadence.next_state_send && !state.in_replay;
    if (send) send_own_state(state, now);
    announce(state, now);
    map_exchange(state, now);
    check_fms_flight_number(state, now);
    if (!state.in_replay) update_metadata(state, now);
    if (now >= state.cadence.next_resolve) {
        resolve_peers(state.links.peers.resolved, state.config.peer_addrs());
        state.cadence.next_resolve = now + UdpPeers::resolve_interval;
    }
    flush_outbox(state.links.net.get(), state.links.peers, now);
    expire_pilots(state, now);
    state.cadence.traffic_near = slots_step(state, now);
    draw_missiles(state, now);
    return send;
}

}  // namespace

void frame(PluginState& state, double now) {
    MainFlags& flags = main_flags();

    if (flags.aircraft_loaded) {
        flags.aircraft_loaded = false;
        read_aircraft(state.own, state.system_folder);
        state.combat.damage_state = weapons::DamageState::create(weapons::clock_seed());
        state.cadence.next_udp_hello = now;
        schedule_flight_prompt(state, now);
    }
    if (flags.airport_loaded) {
        flags.airport_loaded = false;
        schedule_flight_prompt(state, now);
    }
    follow_flight_prompt(state, now);
    if (flags.planes_available) {
        flags.planes_available = false;
        state.slots.planes_waiting = false;
    }
    follow_replay(state, now);
    if (!state.in_replay) detect_landing(state, now);
    if (state.links.connected && state.links.udp_retry_until) open_udp_link(state, now);
    if (state.links.connected && state.links.map_retry_until) start_local_map(state, now);
    const bool sent = state.links.connected && connected_steps(state, now);
    update_step(state, now);
    // Sending and refreshing the pilot list are the heaviest of the timed work: a list already
    // shown waits for a frame without a send, a little while at most.
    const double overlay_due = state.cadence.next_overlay_refresh;
    const bool overlay_waits = sent && !state.overlay.lines.empty() && now < overlay_due + overlay_wait;
    if (now >= overlay_due && !overlay_waits) {
        refresh_overlay(state, now);
        state.cadence.next_overlay_refresh = now + overlay_interval;
    }
}

extern "C" float flight_loop(float, float, int, void*) {
    guarded([] { write_pending_log(); });
    guarded_on_state([](PluginState& state) { frame(state, state.now()); });
    return main_flags().paused ? 0.0f : -1.0f;
}

}  // namespace corvane
