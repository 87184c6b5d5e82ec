#pragma once

// Changes to the settings that the running plug-in makes itself.

#include <string>
#include <string_view>

namespace corvane {

struct PluginState;

// Writes one setting to the settings file; a failure is logged. The caller changes the setting
// in memory itself.
void save_setting(PluginState& state, std::string_view name, std::string_view value);

// The one way a new pilot key enters the running plug-in: both files, the settings in memory,
// the relay connection and the pilot list.
void adopt_key(PluginState& state, const std::string& key, double now);

// Reads the settings file again and replaces the settings: a new port (or none open) restarts
// every service; otherwise the peers are resolved again and the relay connection restarted.
void reload_settings(PluginState& state, double now);

}  // namespace corvane
