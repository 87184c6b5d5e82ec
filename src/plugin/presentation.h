#pragma once

// The presentation step: turns the plug-in state into what the pilot sees — the pilot list and
// its status line, the menu's status item and check marks, the key dialog's status caption.
// Features only change their records and post notices; this is the one place that paints.

#include <string>

#include "plugin/plugin_state.h"

namespace corvane {

// The frame's step, after everything else: the check marks that changed; the pilot list when its
// refresh is due (a list already shown waits a little for a frame that `sent` no State), or at
// once when a notice was posted or `repaint` asks for it.
void present(PluginState& state, double now, bool sent, bool repaint);

// Everything painted now: after a command carried out outside the frame.
void refresh_presentation(PluginState& state, double now);

// The status line and the pilot list recomputed, shown in the menu, the key dialog and the window.
void refresh_overlay(PluginState& state, double now);

// The menu's check marks as the state is now.
void show_menu_switches(PluginState& state);

// Shows, hides and sizes the pilot list's window for the lines it has.
void lay_out_pilot_list(PluginState& state);

// The status line for the state at `now`.
std::string overlay_status(const PluginState& state, double now);

}  // namespace corvane
