#pragma once

// The plug-in's submenu under the simulator's Plugins menu: a status line, four switches with
// check marks and the actions.

#include <map>
#include <string>

#include "xplm/host_types.h"

namespace corvane {

struct PluginState;

// The command number each item carries as its reference.
enum class MenuCommand : int {
    status = 0,
    connected = 1,
    show_list = 2,
    reload_settings = 3,
    edit_settings = 4,
    repair_aircraft = 5,
    online = 6,
    map_public = 7,
    pilot_key = 8,
    flight_number = 9,
    check_updates = 10,
};

struct PluginMenu {
    xp::MenuID menu = nullptr;
    std::map<MenuCommand, int> items;  // item index of the status line and the switches
    std::string status_shown;          // the status item's text as last given to the host
};

// Builds the submenu at start and sets its check marks.
void build_menu(PluginState& state);

// Removes the submenu at stop.
void destroy_menu(PluginState& state);

// Shows the four switches as they are now.
void update_checkmarks(PluginState& state);

// Names the status item after the status line, when it changed.
void show_status_in_menu(PluginState& state);

// What a click on an item does, then the check marks and the pilot list are brought up to date.
void run_menu_command(PluginState& state, MenuCommand command, double now);

}  // namespace corvane
