// The plug-in's menu: its items and check marks, and what each switch and action does.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "config/config.h"
#include "plugin/flight_loop.h"
#include "plugin/lifecycle.h"
#include "plugin/state_slot.h"
#include "plugin_fixture.h"

extern "C" int XPluginEnable();
extern "C" void XPluginStop();

namespace corvane::testing {
namespace {

// Fixture for the menu tests. The tests click items by name, then check the mark in the host's
// menu, the plug-in's state, the log and the settings file. Inside this class plain Menu means the
// fixture, so the host's type has to be written simhost::Menu.
class Menu : public PluginTest {
protected:
    // Hides the base version to run one frame at 0.1 s after enabling, so a test begins with the
    // flight loop already run once. A test that calls start() and XPluginEnable() itself doesn't
    // get that frame.
    void start_enabled(const std::string& settings = "") {
        PluginTest::start_enabled(settings);
        frame_at(0.1);
    }
    // Looks the menu up by name on every call, because a stop and start replaces it. Null means
    // there is none, which is how the first test sees that the submenu was removed.
    simhost::Menu* plugin_menu() {
        simhost::Menu* found = nullptr;
        for (auto& [id, menu] : w.menus) {
            if (menu.name == "XP Corvane") found = &menu;  // the newest one
        }
        return found;
    }
    // 0 is an item without a mark, 1 a switch that is off and 2 one that is on. -1 means no item
    // has that name, so a renamed item can't pass for an unchecked one.
    int check(const std::string& item) {
        auto ref = w.find_menu_item(item);
        return ref.item() ? ref.item()->check : -1;
    }
    // The status line is the first item. The menu pointer is used without a check, so call this
    // only while the plug-in is started.
    std::string status_item() { return plugin_menu()->items.at(0).name; }
    simhost::Window* panel() {
        simhost::Window* window = nullptr;
        with_state([&](PluginState& state) { window = w.window(state.overlay.window); });
        return window;
    }
};

TEST_F(Menu, ItemsInOrderUnderThePluginsMenuWithTheirCheckMarks) {
    start_enabled("map_public = 1\n");
    simhost::Menu* menu = plugin_menu();
    ASSERT_NE(menu, nullptr);
    const simhost::Menu& plugins = w.menus.at(w.plugins_menu);
    ASSERT_EQ(plugins.items.size(), 1u);
    EXPECT_EQ(plugins.items[0].name, "XP Corvane");
    EXPECT_EQ(menu->parent, w.plugins_menu);

    struct Expected {
        const char* name;  // nullptr: separator
        int check;
        bool enabled;
    };
    // One row for each item, in menu order. With map_public = 1 and no key the status asks for the
    // pilot key, although online itself is off and shows mark 1.
    const Expected expected[] = {
        {"Online needs your pilot key - Plugins > XP Corvane > Pilot key", 0, false},
        {"Connected", 2, true},
        {"Fly with everyone (Orbalan server)", 1, true},
        {"Show me on the Orbalan map to everyone", 2, true},
        {"Pilot key...", 0, true},
        {"Flight number...", 0, true},
        {"Show pilot list", 2, true},
        {nullptr, 0, true},
        {"Repair aircraft", 0, true},
        {nullptr, 0, true},
        {"Reload settings", 0, true},
        {"Edit settings (xp-corvane.ini)", 0, true},
        {"Check for updates", 0, true},
    };
    // Has to stop the test on a mismatch, since the loop below indexes both lists by the table's
    // size.
    ASSERT_EQ(menu->items.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const simhost::MenuItem& item = menu->items[i];
        EXPECT_EQ(item.separator, expected[i].name == nullptr);
        // A separator has no name or mark worth comparing, and its null name must not reach the
        // string comparison.
        if (expected[i].name == nullptr) continue;
        EXPECT_EQ(item.name, expected[i].name);
        EXPECT_EQ(item.check, expected[i].check);
        EXPECT_EQ(item.enabled, expected[i].enabled);
    }
    // The status item cannot be clicked.
    EXPECT_FALSE(w.click_menu_item(status_item()));
    // front() runs only when the check fails, so it is never called on an empty list.
    EXPECT_TRUE(w.misuse.empty()) << w.misuse.front();

    // Stop removes the submenu.
    XPluginStop();
    EXPECT_EQ(plugin_menu(), nullptr);
}

TEST_F(Menu, ConnectedOffStopsEveryLinkAndOnRestartsThem) {
    start_enabled();
    with_state([](PluginState& state) { EXPECT_NE(state.links.net, nullptr); });
    ASSERT_TRUE(panel()->visible);

    ASSERT_TRUE(w.click_menu_item("Connected"));
    EXPECT_EQ(check("Connected"), 1);
    EXPECT_EQ(status_item(), "Disconnected");
    EXPECT_FALSE(panel()->visible);
    with_state([](PluginState& state) {
        EXPECT_FALSE(state.links.connected);
        EXPECT_EQ(state.links.net, nullptr);
        EXPECT_EQ(state.links.online, nullptr);
    });

    // Taken before the click, so that log_lines(before) holds only what the reconnect writes.
    const std::size_t before = w.log.size();
    ASSERT_TRUE(w.click_menu_item("Connected"));
    EXPECT_EQ(check("Connected"), 2);
    EXPECT_EQ(status_item(), "Offline - turn on Fly with everyone");
    EXPECT_TRUE(panel()->visible);
    // The link just closed may still hold the port for a moment: the frames try again meanwhile.
    for (int i = 0; i < 1000 && log_lines(before).empty(); ++i) {
        // Up to 1000 passes of 2 ms give the old socket about two seconds of real time, while the
        // simulated time stays at 0.2.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        frame_at(0.2);
    }
    // Comparing the whole list also shows that the attempts made while the port was still held
    // logged nothing.
    EXPECT_EQ(log_lines(before), std::vector<std::string>{"listening on UDP " + std::to_string(udp_port_now())});
    with_state([](PluginState& state) { EXPECT_NE(state.links.net, nullptr); });
}

TEST_F(Menu, FlyWithEveryoneOffDropsRelayPilotsKeepsDirectOnesAndIsWritten) {
    // A file that names each switch once, as the template does.
    std::ofstream(settings_path) << "port = " << port << "\nmap_port = 0\nonline = 1\nmap_public = 0\n";
    ASSERT_EQ(start(), 1);
    ASSERT_EQ(XPluginEnable(), 1);
    with_state([](PluginState& state) {
        // Only pilot 11 gets a direct address. Switching online off must drop 22 and 33, leaving
        // one entry of three.
        state.pilots.by_id[11].direct_addr = SocketAddress::ipv4("127.0.0.1", 5000);
        state.pilots.by_id[22];  // heard only through the relay
        state.pilots.by_id[33];
    });
    ASSERT_TRUE(w.click_menu_item("Fly with everyone (Orbalan server)"));
    EXPECT_EQ(check("Fly with everyone (Orbalan server)"), 1);
    with_state([](PluginState& state) {
        EXPECT_FALSE(state.config.online);
        ASSERT_EQ(state.pilots.by_id.size(), 1u);
        EXPECT_EQ(state.pilots.by_id.count(11), 1u);
    });
    // Parsing the file again proves that the switch reached the disk and not just the state in
    // memory.
    EXPECT_EQ(Config::parse(read_file(settings_path)).online, false);

    // "Show pilot list" lives in memory only; "Show me on the map" is written too.
    ASSERT_TRUE(w.click_menu_item("Show pilot list"));
    ASSERT_TRUE(w.click_menu_item("Show me on the Orbalan map to everyone"));
    EXPECT_EQ(check("Show pilot list"), 1);
    EXPECT_EQ(check("Show me on the Orbalan map to everyone"), 2);
    EXPECT_FALSE(panel()->visible);

    // A restart tells saved switches from unsaved ones: online stays off and the map switch on, as
    // written, while the pilot list returns to 2 after being switched off. The marks are already
    // there after start(), before enabling.
    XPluginStop();
    ASSERT_EQ(start(), 1);
    EXPECT_EQ(check("Fly with everyone (Orbalan server)"), 1);
    EXPECT_EQ(check("Show me on the Orbalan map to everyone"), 2);
    EXPECT_EQ(check("Show pilot list"), 2);
}

TEST_F(Menu, ReloadWithANewPortRestartsEverythingWithANewPeerKeepsTheSocket) {
    start_enabled();
    // Kept only to compare addresses: the same pointer after a reload means the link was not
    // rebuilt.
    const Net* first = nullptr;
    with_state([&](PluginState& state) { first = state.links.net.get(); });

    // Appended, so the earlier settings stay. The two peer lines add up to two peers instead of
    // the second replacing the first.
    std::ofstream(settings_path, std::ios::app) << "peer = 127.0.0.1:1234\npeer = pc.local\n";
    std::size_t before = w.log.size();
    ASSERT_TRUE(w.click_menu_item("Reload settings"));
    EXPECT_EQ(log_lines(before),
              std::vector<std::string>{"settings reloaded: callsign Pilot, online false, map_public false, port 0, "
                                       "peers [\"127.0.0.1:1234\",\"pc.local\"]"});
    with_state([&](PluginState& state) {
        EXPECT_EQ(state.links.net.get(), first);
        EXPECT_EQ(state.config.peers.size(), 2u);
    });

    // A port of our own: the one the system chose for the link (the settings said 0), now named.
    const std::uint16_t new_port = port;
    std::ofstream(settings_path, std::ios::app) << "port = " << new_port << "\n";
    before = w.log.size();
    ASSERT_TRUE(w.click_menu_item("Reload settings"));
    // The link just closed still holds the port for a moment: the frames try again meanwhile.
    for (int i = 0; i < 1000 && log_lines(before).size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        frame_at(0.2);
    }
    const auto lines = log_lines(before);
    // Two lines are expected, the reload summary and then the new listener. The size must hold
    // before lines[1] is read.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "listening on UDP " + std::to_string(new_port));
    with_state([&](PluginState& state) {
        ASSERT_NE(state.links.net, nullptr);
        EXPECT_EQ(state.config.port, new_port);
    });
}

TEST_F(Menu, AClickWhileTheStateIsInUseIsDroppedAndAFaultIsContained) {
    start_enabled();
    // with_state holds the state during the click, so the menu handler finds it in use and cannot
    // change it.
    with_state([&](PluginState& state) {
        EXPECT_TRUE(w.click_menu_item("Show pilot list"));  // the host delivers it ...
        EXPECT_TRUE(state.config.show_list);                // ... and it is dropped
    });
    EXPECT_EQ(check("Show pilot list"), 2);

    // An item reference the plug-in never gave out is a broken invariant.
    simhost::Menu* menu = plugin_menu();
    // Calls the handler directly, because a click by name can only deliver references of items
    // that exist.
    menu->handler(menu->menu_ref, reinterpret_cast<void*>(std::intptr_t{99}));
    EXPECT_TRUE(logged("internal error, plugin paused: unknown menu command 99"));
    EXPECT_TRUE(main_flags().paused);
    with_state([](PluginState&) {});  // the state is released again
}

TEST_F(Menu, RepairAndUpdateItems) {
    start_enabled();
    const std::size_t before = w.log.size();
    EXPECT_TRUE(w.click_menu_item("Repair aircraft"));
    EXPECT_TRUE(w.click_menu_item("Check for updates"));
    EXPECT_TRUE(w.click_menu_item("Check for updates"));  // the first check still runs: no second one
    const std::vector<std::string> lines = log_lines(before);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "aircraft repaired"), 1);
    // Two clicks but one log line: the second is ignored while the first check is running.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "checking for updates..."), 1);
    with_state([](PluginState& state) { EXPECT_TRUE(state.self_update.manual_update_check); });
}

TEST_F(Menu, FlyWithEveryoneNamesTheGroupsRelayAndFollowsAReload) {
    start_enabled("relay = ws://127.0.0.1:9/api/traffic\n");
    EXPECT_EQ(check("Fly with everyone (127.0.0.1)"), 1);
    EXPECT_EQ(check("Fly with everyone (Orbalan server)"), -1);
    ASSERT_TRUE(w.click_menu_item("Fly with everyone (127.0.0.1)"));
    EXPECT_EQ(check("Fly with everyone (127.0.0.1)"), 2);

    // Back to the service's own address: its own name again.
    std::ofstream(settings_path) << "port = " << port << "\nmap_port = 0\nonline = 0\nmap_public = 0\n";
    ASSERT_TRUE(w.click_menu_item("Reload settings"));
    // The rewritten file has no relay line and says online = 0, so the reload restores the name
    // and also undoes the click that had set the mark to 2.
    EXPECT_EQ(check("Fly with everyone (Orbalan server)"), 1);
}

}  // namespace
}  // namespace corvane::testing
