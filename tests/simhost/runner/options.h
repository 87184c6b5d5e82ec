#pragma once

// The runner's command line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flight_path.h"
#include "world.h"
#include "base/result.h"

namespace simhost {

struct Event {
    double t = 0.0;
    std::string name;   // e.g. "menu"
    std::string value;  // e.g. "Connected"; may be empty
};

struct Options {
    std::string plugin_dir;  // holds 64/lin.xpl
    std::string sim_root;    // empty: a temporary simulator folder
    bool keep_sim = false;
    std::string ini_file;
    std::vector<std::string> ini_lines;
    std::string widgets_lib;  // copied to Resources/plugins/XPWidgets_64.so
    bool no_widgets = false;
    std::string user_aircraft = "Aircraft/Laminar Research/Cessna 172 SP/Cessna_172SP.acf";
    std::vector<std::string> extra_aircraft;  // further .acf files to create, relative paths
    double fps = 30.0;
    double duration = 10.0;
    PathPlan path;
    double terrain = 0.0;
    XPlaneVersion version = XPlaneVersion::xp12;
    std::string out_file;  // empty: stdout
    double own_interval = 1.0;
    double planes_interval = 1.0;
    double draw_interval = 1.0;
    bool echo_log = false;
    bool expect_start_failure = false;
    bool strict = false;
    std::string picture_file;  // a picture of the windows after the last frame; empty: none
    bool picture_crop = false;  // pictures show the visible windows and a margin, not the whole screen
    std::string picture_font;   // empty: the default font
    bool effects = false;  // report every effect instance's position at every frame
    std::vector<Event> events;
};

// Parses the arguments after the program name.
corvane::Result<Options> parse_options(const std::vector<std::string>& args);
std::string usage();

}  // namespace simhost
