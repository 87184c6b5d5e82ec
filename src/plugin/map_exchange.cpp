#include "plugin/map_exchange.h"

#include <chrono>
#include <string>

#include "keydlg/parse_key.h"
#include "localmap/local_map.h"
#include "plugin/lifecycle.h"
#include "plugin/menu.h"
#include "plugin/plugin_state.h"
#include "plugin/relay_gate.h"
#include "plugin/settings_ops.h"
#include "xplm/host.h"

namespace corvane {
namespace {

constexpr double live_interval = 0.2;  // s between publishes of the live position

std::uint64_t wall_clock_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void take_map_key(PluginState& state, const std::string& handed_over, double now) {
    const auto key = parse_key(localmap::key_candidate(handed_over));
    if (!key || *key == state.config.key) return;
    log("pilot key from the Orbalan map");
    adopt_key(state, *key, now);
}

void take_map_share(PluginState& state, bool share) {
    if (share == state.config.map_public) return;
    state.config.map_public = share;
    save_setting(state, "map_public", share ? "1" : "0");
    update_checkmarks(state);
    // Flying online keeps its connection; the map alone needs one started or dropped.
    if (!state.config.online) start_online(state);
}

}  // namespace

void start_local_map(PluginState& state, double now) {
    state.links.local_map.reset();
    state.links.map_port_problem.reset();
    const std::uint16_t port = state.config.map_port;
    if (port == 0) return;
    const std::string address = "http://localhost:" + std::to_string(port);
    auto started = localmap::LocalMap::start(port);
    if (started) {
        state.links.map_retry_until.reset();
        state.links.local_map = std::move(started.value());
        log("Orbalan map live position on " + address);
    } else if (!try_port_again(state.links.map_retry_until, started.kind(), now)) {
        state.links.map_port_problem = "map port " + std::to_string(port) + " busy (sim bridge running?)";
        log("cannot open " + address + " for the Orbalan map: " + started.error() + " - is the sim bridge running?");
    }
}

localmap::LiveFix live_fix(const PluginState& state) {
    const OwnRefs& refs = state.own.own_refs;
    localmap::LiveFix fix;
    fix.t = wall_clock_ms();
    fix.lat = get_double(refs.latitude);
    fix.lon = get_double(refs.longitude);
    fix.alt = get_double(refs.elevation);
    fix.hdg = get_float(refs.true_psi);
    fix.gs = get_float(refs.groundspeed);
    fix.ias = get_float(refs.indicated_airspeed);
    fix.vs = get_float(refs.vh_ind_fpm);
    fix.agl = get_float(refs.y_agl);
    fix.id = state.relay_id;
    fix.share = state.config.map_public;
    fix.on = state.config.map_public && relay_up(state.links);
    return fix;
}

void map_exchange(PluginState& state, double now) {
    if (state.links.local_map) {
        if (const auto request = state.links.local_map->take_request()) {
            if (request->key) take_map_key(state, *request->key, now);
            if (request->share) take_map_share(state, *request->share);
        }
    }
    if (now < state.cadence.next_live_publish) return;
    if (state.links.local_map) {
        state.links.local_map->publish(state.in_replay ? std::string(localmap::live_replay)
                                                 : localmap::live_json(live_fix(state)));
    }
    state.cadence.next_live_publish = now + live_interval;
}

}  // namespace corvane
