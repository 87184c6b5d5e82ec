#pragma once

// The pilot list: a translucent panel in the top-left corner with a status line, the nearest
// pilots and the latest notices. It shows what the presentation step gives it.

#include <array>
#include <string>
#include <vector>

#include "config/config.h"
#include "plugin/combat.h"
#include "plugin/links.h"
#include "plugin/notices.h"
#include "plugin/own_aircraft.h"
#include "plugin/remote_pilot.h"
#include "xplm/host_types.h"

namespace corvane {

struct Overlay {
    static constexpr double refresh_interval = 0.5;  // s
    static constexpr double refresh_wait = 0.1;      // s a refresh may wait for a frame without a send

    xp::WindowID window = nullptr;
    std::string status_text;
    std::vector<std::string> lines;  // first one the title
    int shown = 2;                   // 0 hidden, 1 shown, 2 not yet set
    std::array<int, 4> rect{};       // left, top, right, bottom given to the host
    double next_refresh = 0.0;       // s on the plug-in clock
};

// Creates the (hidden) window at start; the host calls `draw` to paint it.
void create_overlay(Overlay& overlay, xp::DrawWindowCallback draw);
void destroy_overlay(Overlay& overlay);

// The status line for what the links, the settings and the pilots are doing now.
std::string status_line(const Links& links, const Config& config, const Pilots& pilots, bool planes_waiting,
                        const OwnPosition& own, double now);

// The panel's lines: the title with the status, the nearest pilots and the current notices.
std::vector<std::string> overlay_lines(const std::string& status, const Pilots& pilots, const Combat& combat,
                                       const OwnPosition& own, const Notices& notices, double now);

// Shows or hides the window and sizes it for the current lines, telling the host only what changed.
void lay_out_overlay(Overlay& overlay, bool shown);

// Paints the lines into the window; the window's draw callback.
void draw_overlay(const Overlay& overlay, xp::WindowID window);

}  // namespace corvane
