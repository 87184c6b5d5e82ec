/*
 * Turns host events into calls on the features and acts on the command a feature hands back. The
 * dialog handlers only report a command; carry_out runs it here, within the same guarded call.
 * Menu and key dialog commands are followed by a refresh of what is shown.
 */
#include "plugin/callbacks.h"

#include "plugin/carry_out.h"
#include "plugin/flight_number.h"
#include "plugin/key_dialog_ops.h"
#include "plugin/menu.h"
#include "plugin/overlay.h"
#include "plugin/presentation.h"
#include "plugin/state_slot.h"

namespace corvane {

extern "C" void menu_handler(void*, void* item_ref) {
    guarded_on_state([&](PluginState& state) {
        // Read once, so the command and the refresh work with the same time.
        const double now = state.now();
        carry_out(state, menu_command_of(item_ref), now);
        refresh_presentation(state, now);
    });
}

extern "C" void draw_pilot_list(xp::WindowID window, void*) {
    guarded_on_state([&](PluginState& state) { draw_overlay(state.overlay, window); });
}

extern "C" int key_dialog_handler(xp::WidgetMessage message, xp::WidgetID, std::intptr_t param1,
                                  std::intptr_t) {
    // Stays 0, meaning not handled, unless the guarded work gets as far as setting it.
    int handled = 0;
    guarded_on_state([&](PluginState& state) {
        const double now = state.now();
        const DialogOutcome outcome =
            handle_key_dialog(state.key_dialog, state.system_folder, message, param1, now);
        // Set before the command runs, because a message can be handled without giving one.
        handled = outcome.handled ? 1 : 0;
        if (!outcome.command) return;
        carry_out(state, *outcome.command, now);
        refresh_presentation(state, now);
        show_key_saved(state.key_dialog, state.system_folder);
    });
    return handled;
}

extern "C" int flight_window_handler(xp::WidgetMessage message, xp::WidgetID, std::intptr_t param1,
                                     std::intptr_t) {
    int handled = 0;
    guarded_on_state([&](PluginState& state) {
        const DialogOutcome outcome =
            handle_flight_window(state.flight, state.system_folder, message, param1);
        handled = outcome.handled ? 1 : 0;
        if (outcome.command) carry_out(state, *outcome.command, state.now());
    });
    return handled;
}

extern "C" void planes_available(void*) {
    // Only raises a flag, without borrowing the plug-in state.
    main_flags().planes_available = true;
}

}  // namespace corvane
