#pragma once

// The plug-in's submenu under the simulator's Plugins menu: a status line, four switches with
// check marks and the actions. It shows what it is given and turns clicks into commands.

#include <map>
#include <optional>
#include <string>

#include "plugin/command.h"
#include "xplm/host_types.h"

namespace corvane {

// The four switches as the menu shows them.
struct MenuSwitches {
    bool connected = false;
    bool online = false;
    bool map_public = false;
    bool show_list = false;
    bool operator==(const MenuSwitches&) const = default;
};

struct PluginMenu {
    xp::MenuID menu = nullptr;
    std::map<MenuCommand, int> items;            // item index of the status line and the switches
    std::string status_shown;                    // the status item's text as last given to the host
    std::optional<std::string> relay_shown;      // the relay address the "Fly with everyone" item names
    std::optional<MenuSwitches> switches_shown;  // the check marks as last given to the host
};

// Builds the submenu at start; clicks go to `handler` with the item's command as its reference.
void build_menu(PluginMenu& menu, xp::MenuHandler handler);

// Removes the submenu at stop.
void destroy_menu(PluginMenu& menu);

// Sets the check marks that differ from what the menu shows.
void show_switches(PluginMenu& menu, const MenuSwitches& switches);

// Names the status item after the status line, when it changed.
void show_status_in_menu(PluginMenu& menu, const std::string& status);

// "Fly with everyone (Orbalan server)", or with the host of a group's relay in the brackets.
std::string online_item_text(const std::string& relay_url);

// Names the "Fly with everyone" item after the relay in use, when it changed.
void show_relay_in_menu(PluginMenu& menu, const std::string& relay_url);

// The command of a clicked item's reference; an internal fault for a reference no item carries.
MenuCommand menu_command_of(void* item_ref);

}  // namespace corvane
