/*
 * Pushes the plug-in state out to the menu, the pilot list and the key dialog. present decides
 * each frame whether a refresh is due, while refresh_presentation skips that timing; both end in
 * refresh_overlay, which works out the status once and gives the same text to all three.
 */
#include "plugin/presentation.h"

#include "base/text.h"
#include "plugin/key_dialog_ops.h"
#include "plugin/menu.h"
#include "plugin/overlay.h"

namespace corvane {

void present(PluginState& state, double now, bool sent, bool repaint) {
    show_menu_switches(state);
    Overlay& overlay = state.overlay;
    // Sending and refreshing the pilot list are the heaviest of the timed work: a list already
    // shown waits for a frame without a send, a little while at most.
    const bool due = now >= overlay.next_refresh;
    // With next_refresh at 20.0, a sending frame at 20.03 waits and one at 20.12 refreshes anyway.
    const bool waits = sent && !overlay.lines.empty() && now < overlay.next_refresh + Overlay::refresh_wait;
    if (due && !waits) {
        refresh_overlay(state, now);
        // Counted from now, so a late refresh isn't followed by a burst to catch up.
        overlay.next_refresh = now + Overlay::refresh_interval;
    } else if (repaint || state.notices.unseen) {
        // Leaves next_refresh alone, so the regular beat goes on.
        refresh_overlay(state, now);
    }
}

void refresh_presentation(PluginState& state, double now) {
    show_menu_switches(state);
    refresh_overlay(state, now);
}

void refresh_overlay(PluginState& state, double now) {
    Overlay& overlay = state.overlay;
    overlay.status_text = printable_text(overlay_status(state, now));
    show_status_in_menu(state.menu, overlay.status_text);
    drop_old_notices(state.notices, now);
    overlay.lines = overlay_lines(overlay.status_text, state.pilots, state.combat,
                                  own_position(state.own.own_refs), state.notices, now);
    // Cleared once the lines hold the notices; left set, it would force a refresh every frame.
    state.notices.unseen = false;
    show_status_in_key_dialog(state.key_dialog, state.system_folder, overlay.status_text, now);
    // Comes last because the window's size depends on the new lines.
    lay_out_pilot_list(state);
}

void show_menu_switches(PluginState& state) {
    show_relay_in_menu(state.menu, state.config.relay);
    // Filled by position: all four are bools, so a wrong order would still compile.
    show_switches(state.menu, {state.links.connected, state.config.online, state.config.map_public,
                               state.config.show_list});
}

void lay_out_pilot_list(PluginState& state) {
    lay_out_overlay(state.overlay, state.config.show_list && state.links.connected);
}

std::string overlay_status(const PluginState& state, double now) {
    return status_line(state.links, state.config, state.pilots, state.slots.planes_waiting,
                       own_position(state.own.own_refs), now);
}

}  // namespace corvane
