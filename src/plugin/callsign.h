#pragma once

#include <string>

namespace corvane {

struct PluginState;

// The callsign in use: the typed flight number when it overrides, else the typed flight number,
// else "Pilot".
std::string callsign(const PluginState& state);

}  // namespace corvane
