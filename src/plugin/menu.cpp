/*
 * Builds the plug-in's submenu and keeps its checkmarks and texts in step with the state, calling
 * the host only for what changed. Each item carries its MenuCommand as the reference the host
 * hands back on a click, and menu_command_of turns that into a command again. build_menu comes
 * first, as it stores the menu handle and the item indexes; without a menu the show functions
 * return at once. PluginMenu also remembers what was last shown, which is what new values are
 * compared with.
 */
#include "plugin/menu.h"

#include <cstdint>
#include <vector>

#include "online/relay_name.h"
#include "xplm/host.h"

namespace corvane {
namespace {

struct ItemSpec {
    const char* text;  // nullptr: a separator
    MenuCommand command;
};

// The table's order is the order in the menu. A separator's `command` is not read.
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

// The items changed after the build, whose indexes are kept. An item that a show function looks up
// must be listed here, or items.at() throws.
bool is_tracked(MenuCommand c) {
    return c == MenuCommand::status || c == MenuCommand::connected || c == MenuCommand::online ||
           c == MenuCommand::map_public || c == MenuCommand::show_list;
}

}  // namespace

void build_menu(PluginMenu& m, xp::MenuHandler handler) {
    const HostApi& host = host_api();
    xp::MenuID plugins = host.XPLMFindPluginsMenu();
    const int parent_item = host.XPLMAppendMenuItem(plugins, "XP Corvane", nullptr, 0);
    // Also forgets what an earlier menu showed, so the first show_switches sets every checkmark.
    m = PluginMenu{};
    m.menu = host.XPLMCreateMenu("XP Corvane", plugins, parent_item, handler, nullptr);
    for (const ItemSpec& item : menu_items()) {
        if (item.text == nullptr) {
            host.XPLMAppendMenuSeparator(m.menu);
            continue;
        }
        // The number itself travels in the pointer, which is never dereferenced.
        void* ref = reinterpret_cast<void*>(static_cast<std::intptr_t>(item.command));
        const int index = host.XPLMAppendMenuItem(m.menu, item.text, ref, 0);
        if (is_tracked(item.command)) m.items[item.command] = index;
    }
    // The status line is there to be read, so it is disabled and cannot be clicked.
    host.XPLMEnableMenuItem(m.menu, m.items.at(MenuCommand::status), 0);
}

void destroy_menu(PluginMenu& m) {
    if (!m.menu) return;
    host_api().XPLMDestroyMenu(m.menu);
    m = PluginMenu{};
}

void show_switches(PluginMenu& m, const MenuSwitches& switches) {
    if (!m.menu) return;
    const HostApi& host = host_api();
    const std::optional<MenuSwitches> shown = m.switches_shown;
    // Before anything was shown, each switch is sent; afterwards, if only `online` differs, there
    // is one host call.
    const auto check = [&](MenuCommand command, bool MenuSwitches::*field) {
        if (shown && (*shown).*field == switches.*field) return;
        host.XPLMCheckMenuItem(m.menu, m.items.at(command),
                               switches.*field ? xp::menu_checked : xp::menu_unchecked);
    };
    check(MenuCommand::connected, &MenuSwitches::connected);
    check(MenuCommand::online, &MenuSwitches::online);
    check(MenuCommand::map_public, &MenuSwitches::map_public);
    check(MenuCommand::show_list, &MenuSwitches::show_list);
    m.switches_shown = switches;
}

void show_status_in_menu(PluginMenu& m, const std::string& status) {
    if (!m.menu || m.status_shown == status) return;
    m.status_shown = status;
    host_api().XPLMSetMenuItemName(m.menu, m.items.at(MenuCommand::status), to_host_text(status).c_str(), 0);
}

std::string online_item_text(const std::string& relay_url) {
    if (online::is_service_relay(relay_url)) return "Fly with everyone (Orbalan server)";
    return "Fly with everyone (" + online::relay_host(relay_url) + ")";
}

void show_relay_in_menu(PluginMenu& m, const std::string& relay_url) {
    if (!m.menu || m.relay_shown == relay_url) return;
    // A first call with the service's relay needs no renaming. After a change to
    // relay.example.org, relay_shown is set, so going back to the service does rename the item.
    const bool renamed = m.relay_shown || !online::is_service_relay(relay_url);
    m.relay_shown = relay_url;
    // Built with the service's name: a host call only when the name changes from that.
    if (!renamed) return;
    host_api().XPLMSetMenuItemName(m.menu, m.items.at(MenuCommand::online),
                                   to_host_text(online_item_text(relay_url)).c_str(), 0);
}

MenuCommand menu_command_of(void* item_ref) {
    const auto number = reinterpret_cast<std::intptr_t>(item_ref);
    // Checked as a wide integer before the cast. The upper bound relies on check_updates being the
    // last command; one added after it would be refused here.
    if (number < 0 || number > static_cast<std::intptr_t>(MenuCommand::check_updates)) {
        throw InternalFault("unknown menu command " + std::to_string(number));
    }
    return static_cast<MenuCommand>(number);
}

}  // namespace corvane
