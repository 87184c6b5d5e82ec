#pragma once

// The host's callbacks into the menu, the windows and the dialogs: each borrows the plug-in state
// under the fault guard, hands the feature its part, and carries out what the feature asks for.
// Handed to the features when their windows and menu are made.

#include <cstdint>

#include "xplm/host_types.h"

namespace corvane {

extern "C" void menu_handler(void* menu_ref, void* item_ref);
extern "C" void draw_pilot_list(xp::WindowID window, void* refcon);
extern "C" int key_dialog_handler(xp::WidgetMessage message, xp::WidgetID widget, std::intptr_t param1,
                                  std::intptr_t param2);
extern "C" int flight_window_handler(xp::WidgetMessage message, xp::WidgetID widget, std::intptr_t param1,
                                     std::intptr_t param2);
// Another plug-in let go of the multiplayer aircraft.
extern "C" void planes_available(void* refcon);

}  // namespace corvane
