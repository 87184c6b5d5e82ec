#include "plugin/menu.h"

#include <cstdint>
#include <vector>

#include "keydlg/open_target.h"
#include "plugin/combat.h"
#include "plugin/flight_number.h"
#include "plugin/key_dialog_ops.h"
#include "plugin/lifecycle.h"
#include "plugin/overlay.h"
#include "plugin/plugin_state.h"
#include "plugin/relay_gate.h"
#include "plugin/remote_pilots.h"
#include "plugin/self_update.h"
#include "plugin/settings_ops.h"
#include "xplm/host.h"

namespace corvane {
namespace {

struct ItemSpec {
    const char* text;  // nullptr: a separator
    MenuCommand command;
};

const std::vector<ItemSpec>& menu_items() {
    static const std::vector<ItemSpec> items{
        {"Starting...", MenuCommand::status},
        {"Connected", MenuCommand::connected},
        {"Fly with everyone (Orbalan server)", MenuCommand::online},
        {"Show me on the Orbalan map to everyone", MenuCommand::map_public},
        {"Pilot key...", MenuCommand::pilot_key},
        {"Flight number...", MenuCommand::flight_number},
        {"Show pilot list", MenuCommand::show_list},
        {nullptr, MenuCommand::status},
        {"Repair aircraft", MenuCommand::repair_aircraft},
        {nullptr, MenuCommand::status},
        {"Reload settings", MenuCommand::reload_settings},
        {"Edit settings (xp-corvane.ini)", MenuCommand::edit_settings},
        {"Check for updates", MenuCommand::check_updates},
    };
    return items;
}

bool is_tracked(MenuCommand c) {
    return c == MenuCommand::status || c == MenuCommand::connected || c == MenuCommand::online ||
           c == MenuCommand::map_public || c == MenuCommand::show_list;
}

const char* flag(bool on) { return on ? "1" : "0"; }

void switch_connected(PluginState& state) {
    state.links.connected = !state.links.connected;
    if (state.links.connected) {
        start_services(state);
    } else {
        stop_services(state);
    }
}

void switch_online(PluginState& state) {
    Config& config = state.config;
    config.online = !config.online;
    save_setting(state, "online", flag(config.online));
    if (!config.online) {
        if (state.links.online) state.links.online->send_bin(Packet{Bye{state.own_id}}.encode());
        std::vector<std::uint32_t> relay_only;
        for (const auto& [id, pilot] : state.pilots.by_id) {
            if (!pilot.direct_addr) relay_only.push_back(id);
        }
        for (std::uint32_t id : relay_only) remove_pilot(state, id);
    }
    if (state.links.connected) start_online(state);
}

void switch_map_public(PluginState& state) {
    Config& config = state.config;
    config.map_public = !config.map_public;
    save_setting(state, "map_public", flag(config.map_public));
    // The relay runs for the map alone when flying with everyone is off: it starts or stops.
    // While disconnected nothing starts; connecting again starts what the settings ask for.
    if (!config.online && state.links.connected) start_online(state);
}

void edit_settings(PluginState& state) {
    Config::load(state.settings_path);  // writes the template when the file is missing
    const std::string target = state.settings_path.string();
    if (const Status opened = open_target(target); !opened) log("cannot open " + target + ": " + opened.error());
}

extern "C" void menu_handler(void*, void* item_ref) {
    guarded_on_state([&](PluginState& state) {
        const auto number = reinterpret_cast<std::intptr_t>(item_ref);
        if (number < 0 || number > static_cast<std::intptr_t>(MenuCommand::check_updates)) {
            throw InternalFault("unknown menu command " + std::to_string(number));
        }
        run_menu_command(state, static_cast<MenuCommand>(number), state.now());
    });
}

}  // namespace

void build_menu(PluginState& state) {
    const HostApi& host = host_api();
    xp::MenuID plugins = host.XPLMFindPluginsMenu();
    const int parent_item = host.XPLMAppendMenuItem(plugins, "XP Corvane", nullptr, 0);
    xp::MenuID menu = host.XPLMCreateMenu("XP Corvane", plugins, parent_item, menu_handler, nullptr);
    state.menu = PluginMenu{};
    state.menu.menu = menu;
    for (const ItemSpec& item : menu_items()) {
        if (item.text == nullptr) {
            host.XPLMAppendMenuSeparator(menu);
            continue;
        }
        void* ref = reinterpret_cast<void*>(static_cast<std::intptr_t>(item.command));
        const int index = host.XPLMAppendMenuItem(menu, item.text, ref, 0);
        if (is_tracked(item.command)) state.menu.items[item.command] = index;
    }
    host.XPLMEnableMenuItem(menu, state.menu.items.at(MenuCommand::status), 0);
    update_checkmarks(state);
}

void destroy_menu(PluginState& state) {
    if (!state.menu.menu) return;
    host_api().XPLMDestroyMenu(state.menu.menu);
    state.menu = PluginMenu{};
}

void update_checkmarks(PluginState& state) {
    if (!state.menu.menu) return;
    const HostApi& host = host_api();
    const Config& config = state.config;
    const std::pair<MenuCommand, bool> switches[] = {
        {MenuCommand::connected, state.links.connected},
        {MenuCommand::online, config.online},
        {MenuCommand::map_public, config.map_public},
        {MenuCommand::show_list, config.show_list},
    };
    for (const auto& [command, on] : switches) {
        host.XPLMCheckMenuItem(state.menu.menu, state.menu.items.at(command), on ? xp::menu_checked : xp::menu_unchecked);
    }
}

void show_status_in_menu(PluginState& state) {
    PluginMenu& m = state.menu;
    if (!m.menu || m.status_shown == state.overlay.status_text) return;
    m.status_shown = state.overlay.status_text;
    host_api().XPLMSetMenuItemName(m.menu, m.items.at(MenuCommand::status), to_host_text(m.status_shown).c_str(), 0);
}

void run_menu_command(PluginState& state, MenuCommand command, double now) {
    switch (command) {
        case MenuCommand::status: break;  // a disabled item: the host never sends it
        case MenuCommand::connected: switch_connected(state); break;
        case MenuCommand::online: switch_online(state); break;
        case MenuCommand::map_public: switch_map_public(state); break;
        case MenuCommand::pilot_key: open_key_dialog(state, now); break;
        case MenuCommand::flight_number: open_flight_window(state); break;
        case MenuCommand::show_list: state.config.show_list = !state.config.show_list; break;
        case MenuCommand::reload_settings: reload_settings(state, now); break;
        case MenuCommand::edit_settings: edit_settings(state); break;
        case MenuCommand::repair_aircraft: repair_aircraft(state, now); break;
        case MenuCommand::check_updates: check_for_updates(state, now); break;
    }
    update_checkmarks(state);
    refresh_overlay(state, now);
}

}  // namespace corvane
