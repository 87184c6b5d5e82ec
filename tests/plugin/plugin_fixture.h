#pragma once

// The real plug-in code in-process, on the simulated host: a fresh simulator folder per test, the
// entry points called as the simulator calls them, and the plug-in state reachable for frames
// driven with a controlled clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plugin/plugin_state.h"
#include "udp_peer.h"
#include "world.h"

namespace corvane::testing {

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the settings file before start; its UDP port is `port`, 0 (one the system chooses)
    // unless a test set another.
    void write_settings(const std::string& extra_lines = "");
    int start();
    // Writes the settings, starts and enables the plug-in.
    void start_enabled(const std::string& settings = "");
    // One frame at plug-in time `now`.
    void frame_at(double now);
    // Runs body with the plug-in state; fails the test when there is none.
    void with_state(const std::function<void(PluginState&)>& body);
    // Log lines without the prefix and the line feed, from index `from` on.
    std::vector<std::string> log_lines(std::size_t from = 0) const;
    bool logged(const std::string& line) const;
    // The port the plug-in's UDP link listens on now; 0 without a link.
    std::uint16_t udp_port_now();
    // Waits until the UDP link's inbox holds `count` packets (its thread receives in real time), for
    // 10 s at most; whether it came to hold them.
    bool inbox_holds(std::size_t count);

    // Widgets as a pilot finds them on screen: the shown ones of a class, in creation order, and
    // the shown one with this text.
    std::vector<simhost::Widget*> shown_widgets(int widget_class);
    simhost::Widget* shown_widget(int widget_class, const std::string& text);
    // Presses the shown button with this label; false when there is none.
    bool press(const std::string& label);

    static std::string read_file(const std::filesystem::path& path);

    simhost::World& w = simhost::world();
    std::filesystem::path root;
    std::filesystem::path plugin_dir;
    std::filesystem::path settings_path;
    std::filesystem::path home;
    std::uint16_t port = 0;  // after start_enabled: the one the link got
};

}  // namespace corvane::testing
