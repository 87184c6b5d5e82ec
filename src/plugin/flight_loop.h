#pragma once

#include "plugin/plugin_state.h"

namespace corvane {

// The callback the host calls every frame: writes the queued log lines, runs one frame under the
// fault guard, and asks to be called again unless the plug-in paused.
extern "C" float flight_loop(float since_last_call, float since_last_loop, int counter, void* refcon);

// One frame of work on the plug-in state at plug-in time now: the features' steps in their
// order, then the presentation step.
void frame(PluginState& state, double now);

// Sends the hits that combat queued, each by the road its pilot reaches us by.
void send_hits(PluginState& state, double now);

}  // namespace corvane
