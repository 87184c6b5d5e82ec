/*
 * Steps update checks by hand, passing the time to frame() as a number so that hours go by at
 * once. frame() starts the periodic check and takes a finished result, while check_for_updates is
 * the menu's way in. Both work on state.self_update, where update_job is set while a check runs
 * and manual_update_check tells whether the menu asked. Failures come from a loopback relay
 * without a listener; the other outcomes are put into a ResultSlot by the test, with no network.
 * Each test starts and enables the plug-in before its first frame.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include "plugin/flight_loop.h"
#include "plugin/self_update.h"
#include "plugin_fixture.h"

// C linkage keeps the name unmangled, as the simulator looks it up by name.
extern "C" int XPluginEnable();

namespace corvane::testing {
namespace {

using SelfUpdate = PluginTest;
using Kind = update::UpdateResult::Kind;

// Nothing listens there: a check fails at once.
const std::string dead_relay = "relay = ws://127.0.0.1:9/api/traffic\n";

// Counts by prefix because the text after it, such as the reason of a failure, varies.
std::size_t count_with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Frames until the running check's result has been taken.
void finish_check(PluginState& state, double now) {
    // Up to 500 frames with 10 ms between them, about five seconds of real time. All carry the
    // same now, so waiting does not move the plug-in's clock towards another periodic check.
    for (int i = 0; i < 500 && state.self_update.update_job; ++i) {
        frame(state, now);
        if (state.self_update.update_job) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(state.self_update.update_job) << "the check did not end";
}

TEST_F(SelfUpdate, PeriodicChecksStartAfterTwentySecondsAndFailQuietly) {
    write_settings(dead_relay);  // update = auto by default
    ASSERT_EQ(start(), 1);
    ASSERT_EQ(XPluginEnable(), 1);
    with_state([&](PluginState& state) {
        // The last frame of this loop is at 19.5, and steps of 0.5 are exact in binary, so the
        // frame at 20.0 below is the first to reach the limit.
        for (double t = 0.0; t < 20.0; t += 0.5) frame(state, t);
        EXPECT_FALSE(state.self_update.update_job);
        frame(state, 20.0);
        ASSERT_TRUE(state.self_update.update_job);
        // The next check is booked when this one starts, not when it ends: 20 + 21600 s is six
        // hours later.
        EXPECT_DOUBLE_EQ(state.self_update.next_check, 20.0 + 21600.0);
        finish_check(state, 20.1);
        EXPECT_EQ(count_with_prefix(log_lines(), "update check: "), 1u);
        EXPECT_EQ(count_with_prefix(log_lines(), "update failed: "), 0u);  // shown only for the menu's checks
        frame(state, 1000.0);
        EXPECT_FALSE(state.self_update.update_job);  // a failed check is not repeated early
    });
}

TEST_F(SelfUpdate, OffMeansNoPeriodicCheckButTheMenuStillWorks) {
    write_settings(dead_relay + "update = off\n");
    ASSERT_EQ(start(), 1);
    ASSERT_EQ(XPluginEnable(), 1);
    with_state([&](PluginState& state) {
        // 30 s is past the 20 s at which a periodic check would start with update = auto.
        frame(state, 30.0);
        EXPECT_FALSE(state.self_update.update_job);
        check_for_updates(state.self_update, state.config, state.notices, 30.0);
        check_for_updates(state.self_update, state.config, state.notices,
                          30.1);  // a second click while the first runs starts nothing
        EXPECT_EQ(count_with_prefix(log_lines(), "checking for updates..."), 1u);
        finish_check(state, 30.2);
        EXPECT_EQ(count_with_prefix(log_lines(), "update failed: "), 1u);
        // The flag goes with the result; left set, it would make a later periodic check report
        // like one from the menu.
        EXPECT_FALSE(state.self_update.manual_update_check);
    });
}

TEST_F(SelfUpdate, ResultsAreReported) {
    write_settings(dead_relay + "update = notify\n");
    ASSERT_EQ(start(), 1);
    ASSERT_EQ(XPluginEnable(), 1);
    with_state([&](PluginState& state) {
        // Plays a check that has just ended: the slot is filled before the frame, so one frame
        // takes the result. The time stays at 1.0, before the first periodic check is due.
        const auto hand_over = [&](update::UpdateResult result, bool manual) {
            state.self_update.update_job = std::make_shared<update::ResultSlot>();
            state.self_update.update_job->put(std::move(result));
            state.self_update.manual_update_check = manual;
            frame(state, 1.0);
        };
        // Nobody asked, so this result adds no line: six results are handed over, five lines are
        // expected.
        hand_over({Kind::UpToDate, {}, {}}, false);
        hand_over({Kind::UpToDate, {}, {}}, true);
        using Held = update::UpdateResult::Held;
        hand_over({Kind::Available, "0.6.8", {}, Held::NotAsked}, false);
        // Over ws:// or without this platform's file the menu would only say the same again:
        // say what stands in the way instead.
        hand_over({Kind::Available, "0.6.8", {}, Held::PlainRelay}, true);
        hand_over({Kind::Available, "0.6.8", {}, Held::NoOwnFile}, true);
        hand_over({Kind::Installed, "0.6.8", {}}, false);
        const std::vector<std::string> expected = {
            "XP Corvane 0.6.7 is the latest version",  // for the menu's check only
            "XP Corvane 0.6.8 is out - Plugins > XP Corvane > Check for updates installs it",
            "XP Corvane 0.6.8 is out - it installs only through a secure relay (wss://); download it by hand",
            "XP Corvane 0.6.8 is out, but not yet for this platform - nothing to install",
            "XP Corvane 0.6.8 installed - restart X-Plane to use it",
        };
        std::vector<std::string> seen;
        for (const auto& line : log_lines())
            if (line.rfind("XP Corvane ", 0) == 0) seen.push_back(line);
        // Comparing the whole list also fixes the order and fails on an extra line.
        EXPECT_EQ(seen, expected);

        // Installed: no further checks in this run, and the menu says why.
        EXPECT_TRUE(state.self_update.update_installed);
        // 50000 s is beyond both the first 20 s and the six-hour interval, so only the installed
        // update holds the check back.
        frame(state, 50000.0);
        EXPECT_FALSE(state.self_update.update_job);
        check_for_updates(state.self_update, state.config, state.notices, 50000.0);
        EXPECT_FALSE(state.self_update.update_job);
        EXPECT_TRUE(logged("the update is installed - restart X-Plane to use it"));
    });
}

}  // namespace
}  // namespace corvane::testing
