/*
 * Builds a throw-away simulator folder under /tmp, points the simulated host and HOME into it, and
 * calls the plug-in's entry points directly. start_enabled writes the settings before the start,
 * because the plug-in reads them from that folder, and TearDown stops the plug-in before the
 * folder goes. The helpers for frames, port and inbox reach the plug-in through with_state; those
 * for log and widgets read the host's world, which outlives a test and is therefore reset first.
 */
#include "plugin_fixture.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "plugin/flight_loop.h"
#include "plugin/lifecycle.h"
#include "plugin/state_slot.h"

extern "C" int XPluginStart(char*, char*, char*);
extern "C" int XPluginEnable();
extern "C" void XPluginStop();

namespace corvane::testing {

void PluginTest::SetUp() {
    w.reset();
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/corvane-plugin-test-XXXXXX";
    root = ::mkdtemp(pattern);
    plugin_dir = root / "Resources/plugins/XP Corvane";
    std::filesystem::create_directories(plugin_dir / "64");
    // The simulator's widget library, as every installed simulator has it.
    std::filesystem::copy_file(SIMHOST_WIDGETS_LIB, root / "Resources/plugins/XPWidgets_64.so");
    settings_path = plugin_dir / "xp-corvane.ini";
    // Set anew for each test, since a test may unset HOME; the profile's copy of the pilot key
    // then stays inside this folder.
    home = root / "home";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    w.system_path = root.string() + "/";
    w.plugin.file_path = (plugin_dir / "64/lin.xpl").string();
    w.planes.user_acf_path = w.system_path + "Aircraft/Laminar Research/Cessna 172 SP/Cessna_172SP.acf";
    port = 0;  // the system chooses; start_enabled learns which
    main_flags() = MainFlags{};
}

void PluginTest::TearDown() {
    XPluginStop();
    std::filesystem::remove_all(root);
}

void PluginTest::write_settings(const std::string& extra_lines) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // plug-in starts. An extra "online = 1" comes after the "online = 0" here and is the one that
    // counts.
    std::ofstream(settings_path) << "port = " << port << "\nmap_port = 0\nonline = 0\nmap_public = 0\n"
                                 << extra_lines;
}

int PluginTest::start() {
    char name[256], signature[256], description[256];
    return XPluginStart(name, signature, description);
}

void PluginTest::start_enabled(const std::string& settings) {
    write_settings(settings);
    ASSERT_EQ(start(), 1);
    ASSERT_EQ(XPluginEnable(), 1);
    // Keeping the port makes a later write_settings in the same test name it instead of 0.
    if (port == 0) {
        port = udp_port_now();
        ASSERT_NE(port, 0) << "the UDP link did not open";
    }
}

void PluginTest::frame_at(double now) {
    with_state([&](PluginState& state) { frame(state, now); });
}

void PluginTest::with_state(const std::function<void(PluginState&)>& body) {
    bool had_state = false;
    state_slot().borrow([&](PluginState& state) {
        had_state = true;
        body(state);
    });
    // The flag stays false when borrow finds no state to run the lambda with. A failed ASSERT
    // leaves only this function, so the caller goes on.
    ASSERT_TRUE(had_state) << "no plug-in state";
}

std::uint16_t PluginTest::udp_port_now() {
    std::uint16_t now = 0;
    with_state([&](PluginState& state) { now = state.links.net ? state.links.net->port() : 0; });
    return now;
}

bool PluginTest::inbox_holds(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Each look borrows the state anew, and nothing is borrowed during the sleep.
        std::size_t held = 0;
        with_state([&](PluginState& state) { held = state.links.net ? state.links.net->inbox_size() : 0; });
        if (held >= count) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<std::string> PluginTest::log_lines(std::size_t from) const {
    std::vector<std::string> lines;
    const std::string prefix = "XP Corvane: ";
    for (std::size_t i = from; i < w.log.size(); ++i) {
        std::string line = w.log[i];
        // Matches at the start only: "XP Corvane: ready\n" becomes "ready", and a line without the
        // prefix is kept.
        if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool PluginTest::logged(const std::string& line) const {
    for (const auto& l : log_lines()) {
        if (l == line) return true;
    }
    return false;
}

std::vector<simhost::Widget*> PluginTest::shown_widgets(int widget_class) {
    std::vector<simhost::Widget*> out;
    for (auto& [id, widget] : w.widgets) {
        if (widget.widget_class == widget_class && w.widget_shown(id)) out.push_back(&widget);
    }
    return out;
}

simhost::Widget* PluginTest::shown_widget(int widget_class, const std::string& text) {
    for (simhost::Widget* widget : shown_widgets(widget_class)) {
        if (widget->descriptor == text) return widget;
    }
    return nullptr;
}

bool PluginTest::press(const std::string& label) {
    simhost::Widget* button = shown_widget(simhost::widget_class_button, label);
    return button != nullptr && w.press_button(button->id);
}

std::string PluginTest::read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    // A file that cannot be opened gives an empty string, just as an empty file does.
    text << in.rdbuf();
    return text.str();
}

}  // namespace corvane::testing
