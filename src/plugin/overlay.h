#pragma once

// The pilot list: a translucent panel in the top-left corner with a status line, the nearest
// pilots and the latest notices; and `notify`, the one way to tell the pilot something.

#include <array>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "xplm/host_types.h"

namespace corvane {

struct PluginState;

struct Overlay {
    static constexpr std::size_t max_notices = 4;
    static constexpr double notice_lifetime = 10.0;

    xp::WindowID window = nullptr;
    std::string status_text;
    std::vector<std::string> lines;                   // first one the title
    std::deque<std::pair<double, std::string>> notices;  // (time, text), newest last
    int shown = 2;                                    // 0 hidden, 1 shown, 2 not yet set
    std::array<int, 4> rect{};                        // left, top, right, bottom given to the host
};

// Creates the (hidden) window at start.
void create_overlay(PluginState& state);
void destroy_overlay(PluginState& state);

// Logs the message and shows it in the panel for ten seconds.
void notify(PluginState& state, const std::string& message, double now);

// Recomputes the status and the lines, and lays the window out.
void refresh_overlay(PluginState& state, double now);

// Shows, hides and sizes the window for the current lines, telling the host only what changed.
void lay_out_overlay(PluginState& state);

// The status line's text for the current state.
std::string overlay_status(const PluginState& state, double now);

}  // namespace corvane
