#include "plugin/flight_loop.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "plugin/callbacks.h"
#include "plugin/callsign.h"
#include "plugin/carry_out.h"
#include "plugin/combat.h"
#include "plugin/flight_number.h"
#include "plugin/landing.h"
#include "plugin/lifecycle.h"
#include "plugin/map_exchange.h"
#include "plugin/metadata.h"
#include "plugin/own_aircraft.h"
#include "plugin/presentation.h"
#include "plugin/relay_gate.h"
#include "plugin/remote_pilots.h"
#include "plugin/self_update.h"
#include "plugin/slots.h"
#include "plugin/state_slot.h"
#include "plugin/tcas_targets.h"
#include "xplm/host.h"

namespace corvane {
namespace {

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
        leave_the_others(state);  // disconnected, every link is closed and nothing goes out
        notify(state.notices, "replay: not shown to the others", now);
    } else {
        request_hello(state.cadence, now);
        state.meta.next_meta_send = now;
        notify(state.notices, "replay over: flying with the others again", now);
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
    Combat& combat = state.combat;
    const State own =
        sample_state(state.own, state.own_id, now, sample_weapons(combat, state.config.weapons_log, now));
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
    check_my_hits(combat, state.pilots, state.own_id, state.notices, now);
    check_collisions(combat, state.pilots, state.own, state.config.damage, state.own_id, state.notices, now);
    send_hits(state, now);
    state.cadence.next_state_send = slot + 1.0 / state.config.rate;
}

Hello own_hello(const PluginState& state) {
    return Hello{callsign(state.config, state.flight, state.links.online.get()), state.own.acf_path,
                 state.own_id, state.xp_build, state.own.half_span};
}

// The steps that need the network services on; true when a State went out. `repaint` is set when
// a command from the web map was carried out.
bool connected_steps(PluginState& state, const FrameClock& clock, bool& repaint) {
    const double now = clock.now;
    const Incoming incoming = process_incoming(state.pilots, state.slots, state.combat, state.links,
                                               state.config.online, state.own_id, clock);
    if (incoming.newcomer) request_hello(state.cadence, now);
    apply_hits(state.combat, state.pilots, state.own, state.config.damage, state.notices, incoming.hits_on_us,
               now);
    const bool send = now >= state.cadence.next_state_send && !state.in_replay;
    if (send) send_own_state(state, now);
    if (!state.in_replay) {
        announce(state.cadence, state.links, state.config.online, now, [&] { return own_hello(state); });
    }
    for (const Command& command : take_map_requests(state.links, state.config)) {
        carry_out(state, command, now);
        repaint = true;
    }
    publish_live(state.links, state.cadence, state.config, state.own, state.relay_id, state.in_replay, now);
    if (check_fms_flight_number(state.flight, now)) request_hello(state.cadence, now);
    if (!state.in_replay) {
        update_metadata(state.meta, state.links.online.get(), state.config, state.own, state.flight,
                        state.landing_report, state.system_folder, now);
    }
    if (now >= state.cadence.next_resolve) {
        resolve_peers(state.links.peers.resolved, state.config.peer_addrs());
        state.cadence.next_resolve = now + UdpPeers::resolve_interval;
    }
    flush_outbox(state.links.net.get(), state.links.peers, now);
    expire_pilots(state.pilots, state.slots, state.combat, now);
    // The TCAS override goes before the planes do: the slots give them back when nobody is left.
    if (state.pilots.by_id.empty()) release_tcas(state.tcas, state.slots);
    const bool traffic_near = slots_step(state.slots, state.pilots, state.own, state.config, now);
    // Somebody came near through the relay: our next State goes to it, not the one after the
    // second the slow pace would still wait; they would see our plane stand still that long.
    if (traffic_near && !state.cadence.traffic_near) {
        state.cadence.next_relay_state = std::min(state.cadence.next_relay_state, state.cadence.next_state_send);
    }
    state.cadence.traffic_near = traffic_near;
    tcas_step(state.tcas, state.slots, state.pilots, static_cast<double>(state.config.delay), now);
    draw_missiles(state.combat, state.pilots, state.config.delay, now);
    return send;
}

}  // namespace

void send_hits(PluginState& state, double now) {
    for (const Hit& hit : std::exchange(state.combat.hits_out, {})) {
        const auto pilot = state.pilots.by_id.find(hit.target);
        if (pilot != state.pilots.by_id.end())
            send_to_pilot(state.links, pilot->second, Packet{hit}.encode(), now);
    }
}

void frame(PluginState& state, double now) {
    // The steady clock beside the plug-in clock: packets carry the receive threads' stamps.
    const FrameClock clock{now, std::chrono::steady_clock::now()};
    MainFlags& flags = main_flags();

    if (flags.aircraft_loaded) {
        flags.aircraft_loaded = false;
        read_aircraft(state.own, state.system_folder);
        state.combat.damage_state = weapons::DamageState::create(weapons::clock_seed());
        state.cadence.next_udp_hello = now;
        schedule_flight_prompt(state.flight, state.config.ask_flight, now);
    }
    if (flags.airport_loaded) {
        flags.airport_loaded = false;
        schedule_flight_prompt(state.flight, state.config.ask_flight, now);
    }
    if (flight_prompt_due(state.flight, now)) {
        open_flight_window(state.flight, state.system_folder, state.config, flight_window_handler);
    }
    if (flags.planes_available) {
        flags.planes_available = false;
        state.slots.planes_waiting = false;
    }
    follow_replay(state, now);
    if (!state.in_replay)
        detect_landing(state.landing, state.landing_report, state.own.own_refs, state.notices, now);
    if (state.links.connected && state.links.udp_retry_until)
        open_udp_link(state.links, state.config.port, now);
    if (state.links.connected && state.links.map_retry_until)
        start_local_map(state.links, state.config, now);
    bool repaint = false;
    const bool sent = state.links.connected && connected_steps(state, clock, repaint);
    update_step(state.self_update, state.config, state.notices, now);
    present(state, now, sent, repaint);
}

extern "C" float flight_loop(float, float, int, void*) {
    guarded([] { write_pending_log(); });
    guarded_on_state([](PluginState& state) { frame(state, state.now()); });
    return main_flags().paused ? 0.0f : -1.0f;
}

}  // namespace corvane
