/*
 * Drives the plug-in through the C entry points the simulator calls and checks the log, the
 * simulated host and the shared PluginState. Start reads the settings, enable opens the links and
 * registers the flight loop, and disable takes both down again while the state lives on until
 * stop. A test therefore writes its settings before start, and changes a port in the state between
 * start and enable. The state sits in one slot that is borrowed for the length of a lambda, so
 * values needed later are copied out through captured variables.
 */
#include "plugin/lifecycle.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "config/config.h"
#include "localmap/local_map.h"
#include "net/net.h"
#include "plugin/carry_out.h"
#include "plugin/flight_loop.h"
#include "plugin/presentation.h"
#include "plugin/state_slot.h"
#include "plugin_fixture.h"
#include "proto/relay_wire.h"
#include "udp_peer.h"

// Declared by hand with C linkage. The linker compares only the names, so a parameter list that
// differs from the definition would still link and then be undefined behaviour.
extern "C" int XPluginStart(char*, char*, char*);
extern "C" void XPluginStop();
extern "C" int XPluginEnable();
extern "C" void XPluginDisable();
extern "C" void XPluginReceiveMessage(int, int, void*);

namespace corvane::testing {
namespace {

using Lifecycle = PluginTest;

TEST_F(Lifecycle, StartWritesTheTemplateWhenMissingAndLogsVersionAndStart) {
    // X-Plane's plug-in interface provides 256 characters for each of these texts.
    char name[256], signature[256], description[256];
    ASSERT_EQ(XPluginStart(name, signature, description), 1);
    EXPECT_STREQ(name, "XP Corvane");
    EXPECT_STREQ(signature, "velmora.xpcorvane");
    EXPECT_STREQ(description, "Fly together: see each other's aircraft across X-Plane 11 and 12.");
    // With this feature on, X-Plane exchanges native paths, which on macOS means slashes instead
    // of the old colon-separated form.
    EXPECT_TRUE(w.features["XPLM_USE_NATIVE_PATHS"]);

    EXPECT_EQ(read_file(settings_path), settings_template());
    // The whole log is compared, so an extra line at start or a change of order fails here.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "XPCORVANE_VERSION=0.6.7;",
                               "0.6.7 started (X-Plane build 121100), settings: " + settings_path.string(),
                           }));
}

TEST_F(Lifecycle, StartLeavesAPresentSettingsFileAloneAndUsesIt) {
    write_settings("rate = 25 # comment\n");
    // Read back from disk because write_settings adds lines of its own to the text it is given.
    const std::string before = read_file(settings_path);
    ASSERT_EQ(start(), 1);
    EXPECT_EQ(read_file(settings_path), before);
    with_state([&](PluginState& state) {
        EXPECT_EQ(state.config.port, port);
        // The comment after the value is cut off before the number is read.
        EXPECT_FLOAT_EQ(state.config.rate, 25.0f);
        EXPECT_EQ(state.relay_id, relay_id(state.own_id));
        EXPECT_NE(state.own_id, 0u);
    });
}

TEST_F(Lifecycle, LinesNotTakenAsTheyStandAreLoggedAtStartAndAtReload) {
    // These lines are reported as 5 and 6 because write_settings puts four of its own before them;
    // a change to that helper shifts the numbers below. 70000 is above 65535, so the port from the
    // helper's line stays in force, and the misspelt name is ignored.
    write_settings("port = 70000\nonlin = 0\n");
    ASSERT_EQ(start(), 1);
    const std::vector<std::string> expected = {
        R"(settings line 5, "port = 70000": not a port number (0 to 65535); )" + std::to_string(port) + " kept",
        R"(settings line 6, "onlin = 0": no such setting; ignored)",
    };
    // Counts instead of asking whether the line was logged, since the reload has to say it a
    // second time: 1 after start, 2 after the reload.
    const auto count = [&](const std::string& line) {
        const auto lines = log_lines();
        return std::count(lines.begin(), lines.end(), line);
    };
    for (const auto& line : expected) EXPECT_EQ(count(line), 1) << line;
    with_state([&](PluginState& state) { carry_out(state, MenuCommand::reload_settings, 1.0); });
    for (const auto& line : expected) EXPECT_EQ(count(line), 2) << line;
}

TEST_F(Lifecycle, AnUnreadableSettingsFileKeepsEveryServiceOffUntilItIsMendedAndReloaded) {
    // The file says offline, but it is too large to read: nothing may go out meanwhile.
    const std::string text = "port = " + std::to_string(port) + "\nonline = 0\nmap_public = 0\n" +
                             std::string(70 * 1024, '#') + "\n";
    std::ofstream(settings_path) << text;
    ASSERT_EQ(start(), 1);
    ASSERT_EQ(XPluginEnable(), 1);
    EXPECT_TRUE(logged("cannot read " + settings_path.string() + ": larger than 64 KiB - offline until it is "
                       "mended and the settings are reloaded (Plugins > XP Corvane > Reload settings)"));
    with_state([&](PluginState& state) {
        // Enable itself still returns 1; only the links stay closed.
        EXPECT_EQ(state.links.net, nullptr);
        EXPECT_EQ(state.links.local_map, nullptr);
        EXPECT_EQ(state.links.online, nullptr);
        EXPECT_EQ(overlay_status(state, 1.0), "Cannot read xp-corvane.ini - offline until it is mended and reloaded");
        carry_out(state, MenuCommand::online, 1.0);  // a switch cannot write the file either
        EXPECT_EQ(state.links.online, nullptr);
    });
    EXPECT_EQ(read_file(settings_path), text) << "never overwritten";

    write_settings();
    bool opened = false;
    with_state([&](PluginState& state) {
        carry_out(state, MenuCommand::reload_settings, 2.0);
        // The reload opens the link at once, with no new disable and enable. The result is copied
        // out of the lambda so that it can be checked after the state is released.
        opened = state.links.net != nullptr;
        EXPECT_FALSE(state.config.unreadable);
    });
    EXPECT_TRUE(opened) << "the reload did not open the UDP link";
}

TEST_F(Lifecycle, EnableDisableStopAndASecondStartInOneProcess) {
    write_settings();
    ASSERT_EQ(start(), 1);
    EXPECT_EQ(w.live_probes(), 1);
    ASSERT_EQ(XPluginEnable(), 1);
    EXPECT_EQ(w.registered_flight_loops(), 1);
    EXPECT_TRUE(logged("listening on UDP " + std::to_string(udp_port_now())));
    w.run_frame(0.1);
    // The half span is half of size_x: 11.0 / 2 = 5.5.
    EXPECT_TRUE(logged("our aircraft: Aircraft/Laminar Research/Cessna 172 SP/Cessna_172SP.acf "
                       "(half span 5.5 m, wing 5.5, size_x 11.0)"));

    simhost::Window* panel = nullptr;
    // The pointer is kept across the disable below, which hides the panel without destroying it.
    // After XPluginStop the host has no windows left and the pointer must not be used.
    with_state([&](PluginState& state) { panel = w.window(state.overlay.window); });
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->visible);

    XPluginDisable();
    EXPECT_EQ(w.registered_flight_loops(), 0);
    EXPECT_FALSE(panel->visible);
    with_state([](PluginState& state) {
        EXPECT_FALSE(state.links.connected);
        EXPECT_EQ(state.links.net, nullptr);
    });
    // Enable has to work again after a disable without another start; the part after XPluginStop
    // then repeats the whole cycle in the same process.
    ASSERT_EQ(XPluginEnable(), 1);
    XPluginDisable();
    XPluginStop();
    EXPECT_EQ(w.live_probes(), 0);
    EXPECT_TRUE(w.windows.empty());

    std::uint32_t first_id = 0;
    ASSERT_EQ(start(), 1);
    with_state([&](PluginState& state) { first_id = state.own_id; });
    ASSERT_EQ(XPluginEnable(), 1);
    w.run_frame(0.2);
    EXPECT_EQ(w.registered_flight_loops(), 1);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(w.misuse.empty()) << w.misuse.front();
    EXPECT_NE(first_id, 0u);
}

TEST_F(Lifecycle, AContainedFaultPausesTheFlightLoopUntilTheNextEnable) {
    write_settings();
    ASSERT_EQ(start(), 1);
    ASSERT_EQ(XPluginEnable(), 1);
    w.run_frame(0.1);
    const int calls = w.flight_loop_calls;

    // guarded() catches what the callable throws, logs it, sets the pause flag and returns false,
    // so no exception crosses into the simulator's C code.
    EXPECT_FALSE(guarded([] { throw InternalFault("boom"); }));
    EXPECT_TRUE(logged("internal error, plugin paused: boom"));
    // A thrown int carries no text, so nothing follows the colon.
    EXPECT_FALSE(guarded([] { throw 42; }));
    EXPECT_TRUE(logged("internal error, plugin paused: "));

    w.run_frame(0.2);  // the flight loop sees the pause and asks not to be called again
    w.run_frame(0.3);
    w.run_frame(0.4);
    // Only the frame at 0.2 adds a call; those at 0.3 and 0.4 find the loop no longer scheduled.
    EXPECT_EQ(w.flight_loop_calls, calls + 1);

    XPluginDisable();
    ASSERT_EQ(XPluginEnable(), 1);
    w.run_frame(0.5);
    w.run_frame(0.6);
    // One call from before plus the frames at 0.5 and 0.6 makes 3: enabling again cleared the
    // pause.
    EXPECT_EQ(w.flight_loop_calls, calls + 3);
    EXPECT_FALSE(main_flags().paused);
}

TEST_F(Lifecycle, ACallbackReenteredWhileTheStateIsBorrowedDoesNothing) {
    write_settings();
    ASSERT_EQ(start(), 1);
    bool inner_ran = false;
    // The inner borrow finds the slot taken and returns without running its lambda. Waiting
    // instead would hang, as both are on the same thread.
    with_state([&](PluginState&) { state_slot().borrow([&](PluginState&) { inner_ran = true; }); });
    EXPECT_FALSE(inner_ran);
    with_state([&](PluginState&) {});  // released again after the outer borrow
}

TEST_F(Lifecycle, Messages) {
    write_settings();
    ASSERT_EQ(start(), 1);
    // Cleared by hand so that the checks below can tell which message sets it.
    main_flags().aircraft_loaded = false;
    // The pointer argument carries the aircraft's index as a number, not an address: 1 is another
    // aircraft and is ignored, 0 (nullptr) is the user's own.
    XPluginReceiveMessage(0, xp::msg_plane_loaded, reinterpret_cast<void*>(std::intptr_t{1}));
    EXPECT_FALSE(main_flags().aircraft_loaded);
    XPluginReceiveMessage(0, xp::msg_plane_loaded, nullptr);
    EXPECT_TRUE(main_flags().aircraft_loaded);
    XPluginReceiveMessage(0, xp::msg_airport_loaded, nullptr);
    EXPECT_TRUE(main_flags().airport_loaded);
    XPluginReceiveMessage(0, xp::msg_release_planes, nullptr);
    EXPECT_TRUE(logged("another plugin asked for the multiplayer aircraft; turn XP Corvane off (Plugins menu) "
                       "to hand them over"));
}

TEST_F(Lifecycle, APortOurOwnServiceStillHoldsIsTriedAgainEachFrameForAWhile) {
    // A thread of this process on the port, as one that was told to stop and has not run yet: opened
    // on a port the system chooses, and the settings name it.
    struct Case {
        const char* name;
        // Opens the service on a free port and writes that port into both the config and the
        // second argument. shared_ptr<void> keeps the right deleter for either type, so one loop
        // can hold and release both.
        std::function<std::shared_ptr<void>(Config&, std::uint16_t&)> hold;
        std::function<std::string(std::uint16_t)> listening, busy, problem;
        std::function<bool(const PluginState&)> up;
    };
    const auto map_address = [](std::uint16_t p) { return "http://localhost:" + std::to_string(p); };
    const Case cases[] = {
        {"UDP link",
         [](Config& config, std::uint16_t& held_port) -> std::shared_ptr<void> {
             // Port 0 lets the system choose a free one, which port() then reports.
             auto net = Net::open(0);
             EXPECT_TRUE(net) << net.error();
             held_port = config.port = net.value()->port();
             return std::move(net.value());
         },
         [](std::uint16_t p) { return "listening on UDP " + std::to_string(p); },
         [](std::uint16_t p) {
             return "cannot open UDP port " + std::to_string(p) + ": still closing the previous link on this port";
         },
         [](std::uint16_t p) { return "UDP port " + std::to_string(p) + " is busy"; },
         [](const PluginState& state) { return state.links.net != nullptr; }},
        {"local map",
         [](Config& config, std::uint16_t& held_port) -> std::shared_ptr<void> {
             auto map = localmap::LocalMap::start(0);
             EXPECT_TRUE(map) << map.error();
             held_port = config.map_port = map.value()->port();
             return std::move(map.value());
         },
         [&](std::uint16_t p) { return "Orbalan map live position on " + map_address(p); },
         [&](std::uint16_t p) {
             return "cannot open " + map_address(p) +
                    " for the Orbalan map: still closing the previous map server on this port - is the sim bridge "
                    "running?";
         },
         [](std::uint16_t p) { return "map port " + std::to_string(p) + " busy (sim bridge running?)"; },
         [](const PluginState& state) { return state.links.local_map != nullptr; }},
    };
    for (const Case& c : cases) {
        for (const bool let_go : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (let_go ? ", let go" : ", held"));
            write_settings();
            ASSERT_EQ(start(), 1);
            std::shared_ptr<void> held;
            std::uint16_t held_port = 0;
            // Has to come after start, which creates the config, and before enable, which tries to
            // open the port named there.
            with_state([&](PluginState& state) { held = c.hold(state.config, held_port); });
            ASSERT_TRUE(held);
            ASSERT_EQ(XPluginEnable(), 1);
            const std::size_t before = w.log.size();
            const auto said = [&](const std::string& line) {
                const auto lines = log_lines(before);
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            };
            double now = 0.0;
            with_state([&](PluginState& state) {
                now = state.now();
                EXPECT_FALSE(c.up(state));
                // Enable has already failed to open the port, but while the retry time runs no
                // problem is reported.
                EXPECT_EQ(state.links.udp_port_problem, std::nullopt);
                EXPECT_EQ(state.links.map_port_problem, std::nullopt);
            });
            // Still within the wait, so neither the success line nor the busy line may appear yet.
            frame_at(now + 0.1);
            EXPECT_FALSE(said(c.listening(held_port)));
            EXPECT_FALSE(said(c.busy(held_port)));
            if (let_go) {
                held.reset();
                for (int i = 0; i < 1000 && !said(c.listening(held_port)); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    // Each round passes the same simulated time, so the retry time cannot run out
                    // however long the old service takes to close. Only the real wait is bounded,
                    // at 1000 rounds of 2 ms.
                    frame_at(now + 0.2);
                }
                with_state([&](PluginState& state) {
                    EXPECT_TRUE(c.up(state));
                    // Success must also clear the retry deadline, or later frames would go on
                    // trying.
                    EXPECT_EQ(state.links.udp_retry_until, std::nullopt);
                    EXPECT_EQ(state.links.map_retry_until, std::nullopt);
                });
            } else {
                // Just past the retry time with the port still held: now the plug-in gives up and
                // says so.
                frame_at(now + port_retry_wait + 0.1);
                EXPECT_TRUE(said(c.busy(held_port)));
                with_state([&](PluginState& state) {
                    // Takes the UDP problem if there is one, otherwise the map's, so one check
                    // serves both cases.
                    EXPECT_EQ(state.links.udp_port_problem.value_or(state.links.map_port_problem.value_or("")),
                              c.problem(held_port));
                    EXPECT_FALSE(c.up(state));
                });
            }
            // Each pass needs its own start and stop. The held service goes out of scope only
            // after this, so the port stays taken up to the end of the pass.
            XPluginStop();
        }
    }
}

TEST_F(Lifecycle, ABusyUdpPortIsReportedAndTheRestStarts) {
    write_settings();
    ASSERT_EQ(start(), 1);
    UdpPeer holder;  // another program on our port
    with_state([&](PluginState& state) { state.config.port = holder.port(); });
    ASSERT_EQ(XPluginEnable(), 1);
    const std::string p = std::to_string(holder.port());
    // This socket was not opened by the plug-in's own service, so the log carries the system's
    // error text, and the problem is set during enable with no retry time first.
    EXPECT_TRUE(logged("cannot open UDP port " + p + ": Address already in use"));
    with_state([&](PluginState& state) {
        EXPECT_EQ(state.links.udp_port_problem, "UDP port " + p + " is busy");
        EXPECT_EQ(state.links.net, nullptr);
    });
    // A missing UDP link does not fail the enable: the flight loop is registered all the same.
    EXPECT_EQ(w.registered_flight_loops(), 1);
}

}  // namespace
}  // namespace corvane::testing
