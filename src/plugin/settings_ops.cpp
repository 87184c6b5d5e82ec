#include "plugin/settings_ops.h"

#include "config/key_store.h"
#include "plugin/overlay.h"
#include "plugin/plugin_state.h"
#include "plugin/relay.h"
#include "xplm/host.h"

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
    if (state.connected) start_online(state);
    refresh_overlay(state, now);
}

}  // namespace corvane
