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

    // Writes the settings file before start; the UDP port is always a free one.
    void write_settings(const std::string& extra_lines = "");
    int start();
    // Runs body with the plug-in state; fails the test when there is none.
    void with_state(const std::function<void(PluginState&)>& body);
    // Log lines without the prefix and the line feed, from index `from` on.
    std::vector<std::string> log_lines(std::size_t from = 0) const;
    bool logged(const std::string& line) const;

    // Widgets as a pilot finds them on screen: the shown ones of a class, in creation order, and
    // the shown one with this text.
    std::vector<simhost::Widget*> shown_widgets(int widget_class);
    simhost::Widget* shown_widget(int widget_class, const std::string& text);

    simhost::World& w = simhost::world();
    std::filesystem::path root;
    std::filesystem::path plugin_dir;
    std::filesystem::path settings_path;
    std::filesystem::path home;
    std::uint16_t port = 0;
};

}  // namespace corvane::testing
