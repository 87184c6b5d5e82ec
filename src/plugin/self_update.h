#pragma once

// Update checks from the flight loop and the menu, and what the pilot is told of their results.

namespace corvane {

struct PluginState;

// Flight-loop step: reports a finished check, then starts the periodic one when it is due.
void update_step(PluginState& state, double now);

// The menu command: a check that installs, whatever the update mode.
void check_for_updates(PluginState& state, double now);

}  // namespace corvane
