// The runner's pieces: scripted paths, JSON lines, options, and the loader with the test plug-in.

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <numbers>

#include "flight_path.h"
#include "json.h"
#include "options.h"
#include "plugin_loader.h"
#include "world.h"

using namespace simhost;

namespace {

// Checks the runner's building blocks one by one: scripted flight paths, JSON output, option
// parsing, and the plug-in loader run against the simulated world. The path tests compare sampled
// points with results worked out by hand from speed, turn rate and acceleration. The loader tests
// use the process-wide world() object, which records log lines, calls and misuse while the test
// plug-in runs. Because those records add up, the main loader test resets the world first and then
// compares exact totals.
constexpr double deg = std::numbers::pi / 180.0;  // radians in a degree

TEST(FlightPath, StraightLineAtKnownTimes) {
    PathPlan s;
    s.kind = PathKind::straight;
    s.lat = 0.0;
    s.lon = 10.0;
    s.alt_ft = 10000.0;
    s.heading = 90.0;
    s.speed_kt = 360.0;  // 0.1 nm a second
    s.climb_fpm = 600.0;
    // Along the equator eastwards, 600 s make 60 nm = 1 degree.
    const PathPoint p = sample_path(s, 600.0, 0.0);
    EXPECT_NEAR(p.lat, 0.0, 1e-9);
    // The expected value is just under 11: 60 nm is 111120 m, while a degree on a sphere of
    // 6371000 m radius is about 111195 m, so the longitude grows by about 0.99933.
    EXPECT_NEAR(p.lon, 10.0 + 111120.0 / (6371000.0 * deg), 1e-9);
    EXPECT_NEAR(p.heading, 90.0, 1e-9);
    // 600 ft a minute for ten minutes adds 6000 ft, and elev is in metres: 16000 ft gives 4876.8.
    EXPECT_NEAR(p.elev, 10000.0 * 0.3048 + 6000.0 * 0.3048, 1e-9);
    EXPECT_NEAR(p.gs, 360.0 * 1852.0 / 3600.0, 1e-9);
    EXPECT_FALSE(p.on_ground);

    // Off the equator and on a slanted heading only the distance covered is checked. At 360 kt,
    // 1000 s must give 185200 m, and t = 0 must give the start itself.
    s.lat = 47.0;
    s.heading = 30.0;
    for (double t : {0.0, 10.0, 100.0, 1000.0}) {
        const PathPoint q = sample_path(s, t, 0.0);
        EXPECT_NEAR(distance_m(s.lat, s.lon, q.lat, q.lon), s.speed_kt * knot * t, 1e-6) << t;
    }
}

TEST(FlightPath, CircleClosesAfterOneTurn) {
    PathPlan s;
    s.kind = PathKind::circle;
    s.lat = 47.0;
    s.lon = 8.0;
    s.alt_ft = 3000.0;
    s.heading = 0.0;
    s.speed_kt = 120.0;
    s.turn_rate = 3.0;  // a standard-rate turn: 120 s for the full circle
    // Radius is speed over angular rate in radians: about 61.73 m/s over 0.05236 rad/s gives about
    // 1179 m.
    const double r = 120.0 * knot / (3.0 * deg);
    const PathPoint start = sample_path(s, 0.0, 0.0);
    EXPECT_NEAR(start.lat, 47.0, 1e-9);
    EXPECT_NEAR(start.heading, 0.0, 1e-6);
    const PathPoint quarter = sample_path(s, 30.0, 0.0);  // r east and r north of the start
    EXPECT_NEAR(quarter.heading, 90.0, 0.02);  // east, less the meridians' convergence
    // The heading is the direction of motion along the whole circle.
    for (double t : {10.0, 30.0, 75.0, 110.0}) {
        // The bearing between two points 0.02 s apart stands in for the tangent at t. The chosen
        // times have headings of about 30, 90, 225 and 330, clear of north, where 359.999 and
        // 0.001 would compare as far apart.
        const PathPoint a = sample_path(s, t - 0.01, 0.0), b = sample_path(s, t + 0.01, 0.0);
        EXPECT_NEAR(bearing_to(a.lat, a.lon, b.lat, b.lon), sample_path(s, t, 0.0).heading, 1e-3) << t;
    }
    // After a quarter turn the chord is r times the square root of 2, about 1667 m; after half a
    // turn it is the diameter, about 2358 m.
    EXPECT_NEAR(distance_m(47.0, 8.0, quarter.lat, quarter.lon), r * std::sqrt(2.0), 0.05);
    const PathPoint half = sample_path(s, 60.0, 0.0);
    EXPECT_NEAR(half.heading, 180.0, 0.05);
    EXPECT_NEAR(distance_m(47.0, 8.0, half.lat, half.lon), 2.0 * r, 0.05);
    EXPECT_NEAR(bearing_to(47.0, 8.0, half.lat, half.lon), 90.0, 1e-3);
    const PathPoint full = sample_path(s, 120.0, 0.0);
    EXPECT_NEAR(distance_m(47.0, 8.0, full.lat, full.lon), 0.0, 1e-3);
    // In a coordinated turn the tangent of the bank is speed times turn rate over gravity, here
    // about 18 degrees.
    EXPECT_NEAR(half.roll, std::atan(120.0 * knot * 3.0 * deg / gravity) / deg, 1e-9);

    s.turn_rate = -3.0;  // left: the half-way point lies west
    EXPECT_NEAR(bearing_to(47.0, 8.0, sample_path(s, 60.0, 0.0).lat, sample_path(s, 60.0, 0.0).lon), 270.0, 1e-3);
    EXPECT_LT(sample_path(s, 60.0, 0.0).roll, 0.0);
}

TEST(FlightPath, TakeoffAndLandingTouchTheGroundWhenTheyShould) {
    PathPlan s;
    s.kind = PathKind::takeoff;
    s.speed_kt = 60.0;
    const double ground = 400.0;
    // With constant acceleration from rest, the lift-off speed is reached after speed /
    // acceleration seconds. At half that time the distance is a quarter of the full ground roll,
    // hence the division by 4 below.
    const double t_rot = 60.0 * knot / takeoff_accel;
    const PathPoint roll = sample_path(s, t_rot / 2, ground);
    EXPECT_TRUE(roll.on_ground);
    EXPECT_EQ(roll.elev, ground);
    EXPECT_NEAR(distance_m(s.lat, s.lon, roll.lat, roll.lon), 0.5 * takeoff_accel * t_rot * t_rot / 4, 1e-6);
    const PathPoint climb = sample_path(s, t_rot + 60.0, ground);
    EXPECT_FALSE(climb.on_ground);
    // The climb is expected to start right at t_rot: 60 s later the aircraft is 1000 ft, or 304.8
    // m, above the ground.
    EXPECT_NEAR(climb.elev, ground + 1000.0 * 0.3048, 1e-9);
    EXPECT_EQ(climb.gear, 0.0);

    s.kind = PathKind::landing;
    s.speed_kt = 120.0;
    s.alt_ft = ground / 0.3048 + 100.0 / 0.3048;  // 100 m above the ground
    const double sink = 120.0 * knot * std::tan(glide_deg * deg);
    // On a straight glide the 100 m are used up after 100 / sink seconds, so one second earlier
    // the height left equals sink.
    const double t_td = 100.0 / sink;
    const PathPoint approach = sample_path(s, t_td - 1.0, ground);
    EXPECT_FALSE(approach.on_ground);
    EXPECT_NEAR(approach.elev, ground + sink, 1e-6);
    EXPECT_NEAR(approach.vs_fpm, -sink * 60.0 / 0.3048, 1e-9);
    const PathPoint touch = sample_path(s, t_td + 0.1, ground);
    EXPECT_TRUE(touch.on_ground);
    EXPECT_GT(touch.g, 1.0);
    const PathPoint stopped = sample_path(s, t_td + 200.0, ground);
    // Exact comparison: the aircraft must come to a full stop with the load back at 1, not merely
    // approach those values.
    EXPECT_EQ(stopped.gs, 0.0);
    EXPECT_EQ(stopped.g, 1.0);
}

TEST(Json, LinesEscapeTextAndIgnoreTheLocale) {
    // A decimal comma in the process locale must not reach the output.
    const char* old = std::setlocale(LC_ALL, "de_DE.UTF-8");
    // The expected line pins several rules: fields keep the order of the calls, a float prints as
    // 0.85 without the digits that widening to double would add, NaN becomes null since JSON has
    // no such number, and 1.0 prints as 1.
    const std::string line = JsonObject("log", 1.5)
                                 .str("text", "say \"hi\"\\\n\x01")
                                 .num("x", -0.25)
                                 .num("f", 0.85f)
                                 .num("nan", std::nan(""))
                                 .integer("n", -3)
                                 .boolean("b", true)
                                 .nums("v", {1.0, 2.5})
                                 .text();
    // setlocale returns null where the German locale is not installed. The locale is then
    // unchanged, there is nothing to put back, and the text is still compared.
    if (old) std::setlocale(LC_ALL, "C");
    EXPECT_EQ(line,
              R"({"type":"log","t":1.5,"text":"say \"hi\"\\\n\u0001","x":-0.25,"f":0.85,"nan":null,"n":-3,)"
              R"("b":true,"v":[1,2.5]})");
    EXPECT_EQ(json_string("caf\xc3\xa9 \xff"), "\"caf\xc3\xa9 \xef\xbf\xbd\"");  // invalid UTF-8 repaired
}

TEST(Options, ParsesPathsEventsAndRejectsNonsense) {
    auto o = parse_options({"--plugin", "out/XP Corvane", "--fps", "50", "--duration", "2.5", "--path", "circle",
                            "--lat", "47.5", "--turn-rate", "-3", "--xplane", "11", "--ini-line", "online = 0",
                            "--at", "1.5:menu=Show pilot list", "--at", "2:set=sim/weapons/x=1,2,3", "--at",
                            "0:disable"});
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->fps, 50.0);
    EXPECT_EQ(o->path.kind, PathKind::circle);
    EXPECT_EQ(o->path.turn_rate, -3.0);
    EXPECT_EQ(o->version, XPlaneVersion::xp11);
    EXPECT_EQ(o->ini_lines, std::vector<std::string>{"online = 0"});
    // An ASSERT, since the lines below index into the vector. The events stay in command-line
    // order: the one at time 0 comes last.
    ASSERT_EQ(o->events.size(), 3u);
    EXPECT_EQ(o->events[0].t, 1.5);
    EXPECT_EQ(o->events[0].name, "menu");
    EXPECT_EQ(o->events[0].value, "Show pilot list");
    // Only the first '=' after the event name splits it from its value, so the value keeps its own
    // '='.
    EXPECT_EQ(o->events[1].value, "sim/weapons/x=1,2,3");
    EXPECT_EQ(o->events[2].name, "disable");

    // Each list breaks one thing, from a missing plug-in or value to an unknown path, event or
    // option.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--plugin"},
        {"--plugin", "x", "--fps", "fast"},
        {"--plugin", "x", "--fps", "0"},
        {"--plugin", "x", "--path", "loop"},
        {"--plugin", "x", "--at", "soon:disable"},
        {"--plugin", "x", "--at", "1:explode"},
        {"--plugin", "x", "--colour"},
    };
    for (const auto& args : bad) EXPECT_FALSE(parse_options(args).ok()) << testing::PrintToString(args);
}

#ifndef SIMHOST_TEST_PLUGIN
#define SIMHOST_TEST_PLUGIN ""
#endif

TEST(Loader, RunsTheTestPluginInTheSimulatorsOrderAndRestartsIt) {
    auto& w = world();
    w.reset();
    std::string error;
    auto plugin = LoadedPlugin::open(SIMHOST_TEST_PLUGIN, error);
    ASSERT_NE(plugin, nullptr) << error;
    EXPECT_EQ(w.plugin.file_path, SIMHOST_TEST_PLUGIN);
    EXPECT_FALSE(plugin->receive_message(102, 0));  // not enabled yet

    ASSERT_TRUE(plugin->start());
    EXPECT_EQ(w.plugin.name, "Simhost Test");
    EXPECT_TRUE(w.features["XPLM_USE_NATIVE_PATHS"]);
    EXPECT_EQ(w.live_probes(), 1);
    ASSERT_TRUE(plugin->enable());
    EXPECT_EQ(w.registered_flight_loops(), 1);
    // Drawing replaces the window's earlier strings, so after three frames only "frames 3" is
    // left.
    for (int k = 1; k <= 3; ++k) {
        w.run_frame(0.1 * k);
        w.draw_windows();
    }
    EXPECT_EQ(w.flight_loop_calls, 3);
    EXPECT_EQ(w.planes.holder, PlanesHolder::plugin);
    EXPECT_EQ(w.windows.begin()->second.strings.at(0).text, "frames 3");
    EXPECT_TRUE(w.click_menu_item("Say hello"));
    EXPECT_TRUE(plugin->receive_message(103, 0));

    plugin->stop();  // disables first
    EXPECT_EQ(w.registered_flight_loops(), 0);
    EXPECT_EQ(w.planes.holder, PlanesHolder::none);
    EXPECT_EQ(w.live_probes(), 0);
    EXPECT_TRUE(w.windows.empty());

    // The log must show the plug-in starting afresh, while the world's count of flight loop calls
    // goes on from 3 to 4.
    ASSERT_TRUE(plugin->start());  // again, in the same process
    ASSERT_TRUE(plugin->enable());
    w.run_frame(1.0);
    EXPECT_EQ(w.flight_loop_calls, 4);
    plugin.reset();  // stops it before unloading

    // "terrain 0" appears once per run because the plug-in probes on frames 1, 21 and so on, and
    // neither run gets as far as 21.
    const std::vector<std::string> expected = {
        "Simhost Test: started in /XPlane/\n", "Simhost Test: enabled\n", "Simhost Test: flight loop running\n",
        "Simhost Test: took the planes\n",     "Simhost Test: terrain 0\n", "Simhost Test: hello from the menu\n",
        "Simhost Test: message 103 from 0 param 0\n", "Simhost Test: disabled\n", "Simhost Test: stopped\n",
        "Simhost Test: started in /XPlane/\n", "Simhost Test: enabled\n", "Simhost Test: flight loop running\n",
        "Simhost Test: took the planes\n",     "Simhost Test: terrain 0\n", "Simhost Test: disabled\n",
        "Simhost Test: stopped\n"};
    EXPECT_EQ(w.log, expected);
    EXPECT_TRUE(w.misuse.empty()) << testing::PrintToString(w.misuse);
}

TEST(Loader, ReportsAFileThatIsNoPlugin) {
    std::string error;
    EXPECT_EQ(LoadedPlugin::open("/nonexistent/lin.xpl", error), nullptr);
    EXPECT_FALSE(error.empty());
}

}  // namespace
