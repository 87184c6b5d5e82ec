/*
 * Brings the plug-in state up and takes it down in two layers: what is held in the simulator for
 * the whole run, and the network services, which can stop and start in between. Both work on the
 * one PluginState; stop_services still uses the combat state that release_host_resources then
 * stops, so it comes first. A port still held by a stopping thread is no failure at first: the two
 * openers note a deadline in Links through try_port_again and count on being called again on later
 * frames.
 */
#include "plugin/lifecycle.h"

#include <chrono>
#include <random>

#include "base/file_name.h"
#include "corvane/build_config.h"
#include "plugin/callbacks.h"
#include "plugin/combat.h"
#include "plugin/flight_number.h"
#include "plugin/key_dialog_ops.h"
#include "plugin/menu.h"
#include "plugin/presentation.h"
#include "plugin/relay_gate.h"
#include "plugin/remote_pilots.h"
#include "plugin/settings_ops.h"
#include "plugin/slots.h"
#include "plugin/tcas_targets.h"
#include "proto/relay_wire.h"
#include "update/install.h"
#include "xplm/host.h"

namespace corvane {
namespace {

// Spreads each input bit over the whole word. Both the shift-xors and the multiplications by odd
// constants can be undone modulo 2^64, so different inputs never give the same result; 0 stays 0.
std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

}  // namespace

std::uint32_t make_own_id() {
    // A keyed hash of the wall-clock time: two copies started in the same nanosecond still differ
    // through their random keys, and a weak random device still gets the clock's entropy.
    std::random_device random;
    // Each draw gives 32 bits. The first is widened before the shift, because shifting a 32-bit
    // value by 32 is undefined.
    const std::uint64_t key0 = (std::uint64_t{random()} << 32) | random();
    const std::uint64_t key1 = (std::uint64_t{random()} << 32) | random();
    const auto nanoseconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const auto id = static_cast<std::uint32_t>(mix64(mix64(nanoseconds ^ key0) ^ key1));
    // Keeping only the low 32 bits can leave 0 even when the hash is not, and the id has to be
    // non-zero.
    return id == 0 ? 1 : id;
}

// Fills the state in order of need: the folders and build number before the steps that take them,
// own_id before the relay_id made from it. No port is opened here; that is left to start_services.
std::unique_ptr<PluginState> start_plugin() {
    auto state = std::make_unique<PluginState>();
    state->system_folder = system_folder();
    state->settings_path = plugin_folder() / "xp-corvane.ini";
    const std::filesystem::path objects_dir = plugin_folder() / "objects";
    write_effects(objects_dir);
    state->config = load_settings(state->settings_path);
    update::cleanup(path_from_utf8(plugin_path()));

    log(std::string("XPCORVANE_VERSION=") + version + ";");
    const int build = get_int(find_dataref("sim/version/xplane_internal_version"));
    // A negative build must not reach the cast: -1 would become 4294967295 and pass for a very new
    // simulator.
    state->xp_build = build > 0 ? static_cast<std::uint32_t>(build) : 0;
    state->own_id = make_own_id();
    state->start_instant = std::chrono::steady_clock::now();
    state->own.own_refs = OwnRefs::find();
    state->own.terrain_probe = host_api().XPLMCreateProbe(xp::probe_y);
    state->slots = Slots::find(state->system_folder, state->xp_build, planes_available);
    state->tcas.refs = TcasRefs::find();
    state->flight = FlightNumber::find();
    start_combat(state->combat, objects_dir, state->system_folder);
    state->relay_id = relay_id(state->own_id);
    // The menu has to exist before its switches are shown, since show_switches does nothing
    // without one.
    build_menu(state->menu, menu_handler);
    show_menu_switches(*state);
    create_overlay(state->overlay, draw_pilot_list);

    log(std::string(version) + " started (X-Plane build " + std::to_string(state->xp_build) +
        "), settings: " + utf8_name(state->settings_path));
    return state;
}

// With the wait of 2 s, a first not_yet at 10.0 sets `until` to 12.0; calls up to then return
// true, and the one at 12.0 clears it and returns false, so the caller reports the port. Another
// kind of error ends the tries at once.
bool try_port_again(std::optional<double>& until, ErrorKind kind, double now) {
    if (kind == ErrorKind::not_yet) {
        if (!until) until = now + port_retry_wait;
        if (now < *until) return true;
    }
    until.reset();
    return false;
}

void open_udp_link(Links& links, std::uint16_t port, double now) {
    // The old link goes first, as it may hold the very port about to be opened.
    links.net.reset();
    links.udp_port_problem.reset();
    auto net = Net::open(port);
    if (net) {
        links.udp_retry_until.reset();
        links.net = std::move(net.value());
        log("listening on UDP " + std::to_string(links.net->port()));  // port 0: the one the system chose
        return;
    }
    // During the tries udp_port_problem stays empty, so a short handover is not reported as a busy
    // port.
    if (try_port_again(links.udp_retry_until, net.kind(), now)) return;
    links.udp_port_problem = "UDP port " + std::to_string(port) + " is busy";
    log("cannot open UDP port " + std::to_string(port) + ": " + net.error());
}

void start_local_map(Links& links, const Config& config, double now) {
    // Comes before the check for port 0, so that setting the port to 0 also stops a running
    // server.
    links.local_map.reset();
    links.map_port_problem.reset();
    const std::uint16_t port = config.map_port;
    if (port == 0) return;
    const std::string address = "http://localhost:" + std::to_string(port);
    auto started = localmap::LocalMap::start(port);
    if (started) {
        links.map_retry_until.reset();
        links.local_map = std::move(started.value());
        links.local_map->set_read_origins(config.map_origins);
        log("Orbalan map live position on " + address);
    } else if (!try_port_again(links.map_retry_until, started.kind(), now)) {
        links.map_port_problem = "map port " + std::to_string(port) + " busy (sim bridge running?)";
        log("cannot open " + address + " for the Orbalan map: " + started.error() +
            " - is the sim bridge running?");
    }
}

void start_services(PluginState& state) {
    // An unreadable settings file may have said offline: nothing opens until it can be read.
    if (state.config.unreadable) return;
    const double now = state.now();
    open_udp_link(state.links, state.config.port, now);
    resolve_peers(state.links.peers.resolved, state.config.peer_addrs());
    start_online(state.links, state.meta, state.config, state.relay_id);
    start_local_map(state.links, state.config, now);

    state.cadence.next_resolve = now + UdpPeers::resolve_interval;  // resolved just now: not again on the first frame
    // Due immediately, so the first frame already sends our state and both hellos.
    state.cadence.next_state_send = now;
    state.cadence.next_udp_hello = now;
    state.cadence.next_relay_hello = now;
}

void leave_the_others(PluginState& state) {
    say_goodbye(state.links, state.config.online, state.own_id);
    withdraw_metadata(state.meta, state.links.online.get());
}

void stop_services(PluginState& state) {
    // Has to run while the links are open, because the goodbyes go out through them.
    leave_the_others(state);
    state.links.online.reset();
    state.links.local_map.reset();
    state.links.net.reset();
    // Without clearing the deadlines, a port noted for another try could be opened again after the
    // stop.
    state.links.udp_retry_until.reset();
    state.links.map_retry_until.reset();
    state.links.peers.answered.clear();
    state.cadence.traffic_near = false;

    // The ids are copied first, so that the loop does not walk by_id while remove_pilot changes
    // it.
    std::vector<std::uint32_t> ids;
    for (const auto& entry : state.pilots.by_id) ids.push_back(entry.first);
    for (std::uint32_t id : ids) remove_pilot(state.pilots, state.slots, state.combat, id);
    release_tcas(state.tcas, state.slots);  // while the planes are still ours
    release_planes(state.slots);
}

void release_host_resources(PluginState& state) {
    destroy_key_dialog(state.key_dialog, state.system_folder);
    destroy_flight_window(state.flight, state.system_folder);
    destroy_overlay(state.overlay);
    destroy_menu(state.menu);
    if (state.own.terrain_probe) {
        host_api().XPLMDestroyProbe(state.own.terrain_probe);
        // Cleared so that a second call does not destroy the probe twice.
        state.own.terrain_probe = nullptr;
    }
    stop_combat(state.combat);
}

}  // namespace corvane
