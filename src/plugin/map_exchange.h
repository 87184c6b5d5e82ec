#pragma once

// The flight loop's side of the local map server: starting it with the services, taking what the
// web map handed over, and publishing the live position five times a second.

#include "localmap/live_json.h"

namespace corvane {

struct PluginState;

// Stops a running server, then starts one on the map_port setting unless it is 0; a port that
// cannot be had is logged and shown on the status line. While our previous server still holds
// the port it only notes `map_retry_until`; the frame calls it again until then.
void start_local_map(PluginState& state, double now);

// One frame's exchange: the pilot key and the map_public choice handed over by the web map, and
// the live position when it is due.
void map_exchange(PluginState& state, double now);

// The own aircraft's live position from the current dataref values.
localmap::LiveFix live_fix(const PluginState& state);

}  // namespace corvane
