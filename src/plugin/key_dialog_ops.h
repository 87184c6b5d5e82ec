#pragma once

// The pilot key dialog in the running plug-in: opened from the menu, pasting from the clipboard
// and adopting the key; without the widget library, the clipboard alone.

namespace corvane {

struct PluginState;

// "Pilot key...": shows the dialog (built on first use); without the widget library, takes the
// key straight from the clipboard, or sends the pilot to the web service to copy it.
void open_key_dialog(PluginState& state, double now);

// Writes the status line into the dialog's status caption while it is shown.
void show_status_in_key_dialog(PluginState& state);

// Destroys the dialog at stop.
void destroy_key_dialog(PluginState& state);

// The web service's start page.
const char* web_start_page();

}  // namespace corvane
