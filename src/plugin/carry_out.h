#pragma once

// Carrying out what the pilot asked for: the one place where a click or a handed-over key starts
// and stops services, reloads the settings or changes several features at once.

#include "plugin/command.h"
#include "plugin/plugin_state.h"

namespace corvane {

// Carries the command out at plug-in time `now`. It paints nothing: the caller refreshes the
// presentation (a callback at once, the frame at its end).
void carry_out(PluginState& state, const Command& command, double now);

}  // namespace corvane
