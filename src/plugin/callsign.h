#pragma once

#include <string>

namespace corvane {

struct PluginState;

// The callsign in use: the typed flight number when it overrides, else the aircraft's FMS flight
// number, else the typed flight number, else the callsign of the pilot's account as the relay
// reported it, else "Pilot".
std::string callsign(const PluginState& state);

}  // namespace corvane
