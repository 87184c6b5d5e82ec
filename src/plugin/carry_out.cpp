/*
 * Turns each command into changes of the one PluginState that all handlers share. `carry_out` at
 * the bottom picks the handler by the command's type, and a menu click goes through one more
 * switch. Handlers change `state.config` first and restart links afterwards, because the start
 * functions read the configuration they are given. No handler starts the network services or the
 * relay while `links.connected` is false; the changed settings then wait for the next connect.
 */
#include "plugin/carry_out.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/file_name.h"
#include "base/text.h"
#include "config/key_store.h"
#include "keydlg/open_target.h"
#include "plugin/callbacks.h"
#include "plugin/callsign.h"
#include "plugin/key_dialog_ops.h"
#include "plugin/lifecycle.h"
#include "plugin/relay_gate.h"
#include "plugin/remote_pilots.h"
#include "plugin/self_update.h"
#include "plugin/settings_ops.h"
#include "xplm/host.h"

namespace corvane {
namespace {

// The form a switch takes in the settings file; log lines spell theirs with `true_false`.
const char* flag(bool on) {
    return on ? "1" : "0";
}
const char* true_false(bool value) {
    return value ? "true" : "false";
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    // A size above 1 means an item already follows the bracket, so a comma is due: items a and b
    // give ["a","b"], and an empty list gives [].
    for (const auto& item : items) out += (out.size() > 1 ? ",\"" : "\"") + item + "\"";
    return out + "]";
}

// Also called after a switch went off, so callers must store the new setting first: `start_online`
// works from the configuration passed here.
void restart_online(PluginState& state) {
    start_online(state.links, state.meta, state.config, state.relay_id);
}

// The flag is flipped before the services start or stop, and it is not written to the settings
// file.
void switch_connected(PluginState& state) {
    state.links.connected = !state.links.connected;
    if (state.links.connected) {
        start_services(state);
    } else {
        stop_services(state);
    }
}

void switch_online(PluginState& state) {
    Config& config = state.config;
    config.online = !config.online;
    save_setting(state.settings_path, "online", flag(config.online));
    if (!config.online) {
        // The goodbye must go out while the present relay link still exists, so it comes before
        // the restart at the end.
        if (state.links.online) state.links.online->send_bin(Packet{Bye{state.own_id}}.encode());
        // The ids are collected first because removing a pilot while looping over `by_id` would
        // invalidate the loop's iterator. Pilots with a direct address stay, as they are reached
        // without the relay: with pilot 4 direct and pilot 7 not, only 7 is removed.
        std::vector<std::uint32_t> relay_only;
        for (const auto& [id, pilot] : state.pilots.by_id) {
            if (!pilot.direct_addr) relay_only.push_back(id);
        }
        for (std::uint32_t id : relay_only) remove_pilot(state.pilots, state.slots, state.combat, id);
    }
    if (state.links.connected) restart_online(state);
}

// Takes the wanted value rather than toggling, so a repeated request from the web map changes
// nothing; the menu passes the opposite of the present value. With `online` on, the relay link is
// left alone, since the frame reads `map_public` anew for each State it sends.
void set_map_public(PluginState& state, bool share) {
    Config& config = state.config;
    config.map_public = share;
    save_setting(state.settings_path, "map_public", flag(share));
    // The relay runs for the map alone when flying with everyone is off: it starts or stops.
    // While disconnected nothing starts; connecting again starts what the settings ask for.
    if (!config.online && state.links.connected) restart_online(state);
}

void edit_settings(PluginState& state, double now) {
    Config::load(state.settings_path);  // writes the template when the file is missing
    const std::string target = utf8_name(state.settings_path);
    // Without a program to open it the pilot still needs to know where the file is.
    if (const Status opened = open_target(target); !opened) {
        notify(state.notices,
               "cannot open " + target + ": " + opened.error() +
                   " - edit that file in any text editor, then Plugins > XP Corvane > Reload settings",
               now);
    }
}

// The one way a new pilot key enters the running plug-in: both files, the settings in memory and
// the relay connection.
void adopt_key(PluginState& state, const std::string& key) {
    save_setting(state.settings_path, "key", key);
    // A failure here costs only the profile copy: the key is still used for this session.
    if (const Status kept = save_profile_key(key); !kept) {
        log("cannot keep the pilot key in the profile: " + kept.error());
    }
    state.config.key = key;
    if (state.links.connected) restart_online(state);
}

// Reads the settings file again and replaces the settings: a new port (or none open) restarts
// every service; otherwise the peers are resolved again and the relay connection restarted.
void reload_settings(PluginState& state, double now) {
    // Both ports are copied before the load overwrites them, for the comparison below.
    const std::uint16_t old_port = state.config.port;
    const std::uint16_t old_map_port = state.config.map_port;
    state.config = load_settings(state.settings_path);
    state.links.relay_ca_logged.reset();  // the settings are new: what they get wrong is told again
    const Config& config = state.config;
    log("settings reloaded: callsign " +
        printable_text(callsign(config, state.flight, state.links.online.get())) + ", online " +
        true_false(config.online) + ", map_public " + true_false(config.map_public) + ", port " +
        std::to_string(config.port) + ", peers " + printable_text(quoted_list(config.peers)));
    // Without an open socket a restart is due even when the ports are unchanged, so a reload also
    // serves as another try at opening it.
    const bool restart = config.port != old_port || config.map_port != old_map_port || !state.links.net;
    // A file that cannot be read stops the services and starts none, whatever the ports say.
    if (state.links.connected && config.unreadable) {
        stop_services(state);
    } else if (state.links.connected && restart) {
        stop_services(state);
        start_services(state);
    } else {
        // Reached while disconnected too: the peers are resolved either way, but the relay is
        // restarted only when connected. The local map keeps running here, so it has to be handed
        // the new origins.
        resolve_peers(state.links.peers.resolved, config.peer_addrs());
        if (state.links.connected) restart_online(state);
        if (state.links.local_map) state.links.local_map->set_read_origins(config.map_origins);
    }
    // The Hello carries the callsign, which the new settings may have changed.
    request_hello(state.cadence, now);
}

// Number, override and destination go to the file and to memory; the training mark is kept in
// memory only.
void set_flight(PluginState& state, const SetFlight& answer, double now) {
    save_setting(state.settings_path, "flight_number", answer.number);
    save_setting(state.settings_path, "flight_override", flag(answer.override_fms));
    save_setting(state.settings_path, "destination", answer.destination);
    state.config.flight_number = answer.number;
    state.config.flight_override = answer.override_fms;
    state.config.destination = answer.destination;
    state.flight.training_flight = answer.training;

    request_hello(state.cadence, now);
    // The map hears of it on the next frame, even when the message has not changed.
    state.meta.next_meta_send = now;
    state.meta.meta_resend_at = now;
    // Logged after the assignments so that `callsign` sees the new values. It can differ from the
    // typed number: without the override, a flight number in the FMS comes first.
    log("flight number: '" + answer.number + "'" + (answer.override_fms ? " (instead of the FMS)" : "") +
        " - callsign now " + printable_text(callsign(state.config, state.flight, state.links.online.get())) +
        "; destination '" + answer.destination + "' (when the FMS has none)" +
        (answer.training ? "; training flight" : ""));
}

void run_menu_command(PluginState& state, MenuCommand command, double now) {
    switch (command) {
        case MenuCommand::status:
            break;  // a disabled item: the host never sends it
        case MenuCommand::connected:
            switch_connected(state);
            break;
        case MenuCommand::online:
            switch_online(state);
            break;
        case MenuCommand::map_public:
            set_map_public(state, !state.config.map_public);
            break;
        case MenuCommand::pilot_key:
            // A key returned at once is adopted here; one that the dialog delivers later arrives
            // as an `AdoptKey` command and ends in the same function.
            if (const auto pasted = open_key_dialog(state.key_dialog, state.system_folder, state.config.key,
                                                    state.overlay.status_text, group_relay(state.config),
                                                    key_dialog_handler)) {
                adopt_key(state, pasted->key);
            }
            break;
        case MenuCommand::flight_number:
            // Only opens the window; the answer comes back later as a `SetFlight` command.
            open_flight_window(state.flight, state.system_folder, state.config, flight_window_handler);
            break;
        case MenuCommand::show_list:
            // Changed in memory only, so a settings reload replaces it with what the load returns.
            state.config.show_list = !state.config.show_list;
            break;
        case MenuCommand::reload_settings:
            reload_settings(state, now);
            break;
        case MenuCommand::edit_settings:
            edit_settings(state, now);
            break;
        case MenuCommand::repair_aircraft:
            repair_aircraft(state.combat, state.notices, now);
            break;
        case MenuCommand::check_updates:
            check_for_updates(state.self_update, state.config, state.notices, now);
            break;
    }
}

}  // namespace

void carry_out(PluginState& state, const Command& command, double now) {
    // One overload for each alternative of `Command`: a new alternative that none of them accepts
    // stops the build at `std::visit`. The visitor holds a reference to the state and lives only
    // for this call.
    struct Visit {
        PluginState& state;
        double now;
        void operator()(MenuCommand c) const { run_menu_command(state, c, now); }
        void operator()(const AdoptKey& c) const { adopt_key(state, c.key); }
        void operator()(const ShareOnMap& c) const { set_map_public(state, c.share); }
        void operator()(const SetFlight& c) const { set_flight(state, c, now); }
    };
    std::visit(Visit{state, now}, command);
}

}  // namespace corvane
