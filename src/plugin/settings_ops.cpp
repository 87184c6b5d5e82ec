#include "plugin/settings_ops.h"

#include "config/key_store.h"
#include "plugin/callsign.h"
#include "plugin/lifecycle.h"
#include "plugin/remote_pilots.h"
#include "plugin/overlay.h"
#include "plugin/plugin_state.h"
#include "plugin/relay_gate.h"
#include "xplm/host.h"
#include "base/text.h"

namespace corvane {

void save_setting(PluginState& state, std::string_view name, std::string_view value) {
    const Status saved = Config::save_key(state.settings_path, name, value);
    if (!saved) {
        log("cannot save " + std::string(name) + " to " + state.settings_path.string() + ": " + saved.error());
    }
}

void adopt_key(PluginState& state, const std::string& key, double now) {
    save_setting(state, "key", key);
    if (const Status kept = save_profile_key(key); !kept) {
        log("cannot keep the pilot key in the profile: " + kept.error());
    }
    state.config.key = key;
    if (state.links.connected) start_online(state);
    refresh_overlay(state, now);
}

namespace {

const char* true_false(bool value) { return value ? "true" : "false"; }

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const auto& item : items) out += (out.size() > 1 ? ",\"" : "\"") + item + "\"";
    return out + "]";
}

}  // namespace

void reload_settings(PluginState& state, double now) {
    const std::uint16_t old_port = state.config.port;
    const std::uint16_t old_map_port = state.config.map_port;
    state.config = Config::load(state.settings_path);
    const Config& config = state.config;
    log("settings reloaded: callsign " + printable_text(callsign(state)) + ", online " + true_false(config.online) +
        ", map_public " + true_false(config.map_public) + ", port " + std::to_string(config.port) + ", peers " +
        printable_text(quoted_list(config.peers)));
    const bool restart = config.port != old_port || config.map_port != old_map_port || !state.links.net;
    if (state.links.connected && restart) {
        stop_services(state);
        start_services(state);
    } else {
        resolve_peers(state.links.peers.resolved, config.peer_addrs());
        if (state.links.connected) start_online(state);
    }
    request_hello(state, now);
}

}  // namespace corvane
