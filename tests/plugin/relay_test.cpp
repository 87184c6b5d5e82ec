/*
 * Checks when the plug-in opens its relay link and what it tells the pilot when it does not. Tests
 * start the plug-in from settings text, then look at state.links.online inside with_state, at the
 * status line from overlay_status and at the log. A loopback address without a listener stands in
 * for the relay, so a link can be started and seen to fail without a server. The later tests hand
 * AdoptKey to carry_out and follow the key into memory, the settings file and the profile.
 */
#include <chrono>
#include <thread>

#include "config/key_store.h"
#include "plugin/carry_out.h"
#include "plugin/presentation.h"
#include "plugin/relay_gate.h"
#include "plugin/self_update.h"
#include "plugin/settings_ops.h"
#include "plugin_fixture.h"

namespace corvane::testing {
namespace {

// A relay address where nothing listens.
const std::string dead_relay = "ws://127.0.0.1:9/api/traffic";

using RelayGate = PluginTest;

TEST_F(RelayGate, NoRelayWhenBothFeaturesAreOffOrTheKeyIsMissing) {
    start_enabled();  // online and map_public off
    with_state([&](PluginState& state) {
        EXPECT_EQ(state.links.online, nullptr);
        for (const auto& line : log_lines()) EXPECT_EQ(line.find("pilot key"), std::string::npos) << line;

        state.config.map_public = true;
        // The config was changed in memory after the start, so start_online is called by hand.
        // map_public alone is enough to need the key; online stays off.
        start_online(state.links, state.meta, state.config, state.relay_id);
        EXPECT_EQ(state.links.online, nullptr);
        EXPECT_TRUE(logged("online needs your pilot key: orbalan.net -> Settings -> Account, then key = ... in "
                           "xp-corvane.ini"));
        EXPECT_EQ(overlay_status(state, 1.0), "Online needs your pilot key - Plugins > XP Corvane > Pilot key");
    });
}

TEST_F(RelayGate, AKeyStartsTheRelayAndItsFailureShowsOnTheStatusLine) {
    start_enabled("online = 1\nkey = ORB-AAAA-BBBB-CCCC\nrelay = " + dead_relay + "\n");
    EXPECT_TRUE(logged("connecting to " + dead_relay + " (fly with everyone: true, on everyone's map: false)"));
    std::string status;
    for (int i = 0; i < 200; ++i) {
        with_state([&](PluginState& state) {
            // A fatal assertion inside a lambda returns from the lambda only. On the first round
            // status would then still be empty, which ends the loop and fails the prefix check
            // below as well.
            ASSERT_NE(state.links.online, nullptr);
            status = overlay_status(state, 1.0);
        });
        if (status != "Connecting to the Orbalan server...") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // rfind with position 0 tests for a prefix; the reason after the colon depends on the system.
    EXPECT_EQ(status.rfind("No connection to the Orbalan server: ", 0), 0u) << status;
}

TEST_F(RelayGate, AMistypedRelayLineConnectsNowhereAndSaysWhy) {
    // Not the default server with the group's key: nothing at all, and the reason in the log and on screen.
    start_enabled("online = 1\nmap_public = 1\nkey = ORB-AAAA-BBBB-CCCC\nrelay = https://127.0.0.1:8080/api/traffic\n");
    // The relay line is the fourth of the text given above; the 8 also counts the lines the
    // settings file has ahead of that text.
    EXPECT_TRUE(logged(R"(settings line 8, "relay = https://127.0.0.1:8080/api/traffic": not a ws:// or wss:// )"
                       "address; no relay is used until the line is mended"));
    EXPECT_TRUE(logged(R"(not connecting to any server: xp-corvane.ini says "relay = https://127.0.0.1:8080/api/)"
                       R"(traffic", which is not a ws:// or wss:// address)"));
    for (const auto& line : log_lines()) EXPECT_EQ(line.find("connecting to wss://"), std::string::npos) << line;
    with_state([&](PluginState& state) {
        EXPECT_EQ(state.links.online, nullptr);
        EXPECT_EQ(overlay_status(state, 1.0),
                  "Not connecting: relay = https://127.0.0.1:8080/api/traffic is not a ws:// or wss:// address");
        check_for_updates(state.self_update, state.config, state.notices, 1.0);
        EXPECT_FALSE(state.self_update.update_job);
    });
}

TEST_F(RelayGate, AdoptedKeysGoToBothFilesAndRestartTheRelay) {
    start_enabled("map_public = 1\nrelay = " + dead_relay + "\n");
    with_state([&](PluginState& state) {
        EXPECT_EQ(state.links.online, nullptr);
        carry_out(state, AdoptKey{"ORB-1234-ABCD-WXYZ"}, 1.0);
        EXPECT_EQ(state.config.key, "ORB-1234-ABCD-WXYZ");
        // The link was null a moment ago; adopting the key has to start it within the same call,
        // with map_public as the only feature on.
        EXPECT_NE(state.links.online, nullptr);
        EXPECT_EQ(overlay_status(state, 1.0).find("pilot key"), std::string::npos);
    });
    EXPECT_TRUE(logged("connecting to " + dead_relay + " (fly with everyone: false, on everyone's map: true)"));
    EXPECT_EQ(profile_key(), "ORB-1234-ABCD-WXYZ");
    // The newlines on both sides make the match a whole line of its own.
    EXPECT_NE(read_file(settings_path).find("\nkey = ORB-1234-ABCD-WXYZ\n"), std::string::npos);
    EXPECT_EQ(Config::load(settings_path).key, "ORB-1234-ABCD-WXYZ");
}

TEST_F(RelayGate, WithoutAProfileFolderTheKeyIsStillAdopted) {
    write_settings();
    ASSERT_EQ(start(), 1);
    ::unsetenv("HOME");
    with_state([&](PluginState& state) { carry_out(state, AdoptKey{"ORB-0000-1111-2222"}, 1.0); });
    EXPECT_TRUE(logged("cannot keep the pilot key in the profile: no profile folder"));
    EXPECT_EQ(Config::load(settings_path).key, "ORB-0000-1111-2222");

    // An unwritable settings file is reported, the key still held in memory.
    std::filesystem::remove(settings_path);
    // A directory of the same name makes the write fail whatever rights the test runs with.
    std::filesystem::create_directory(settings_path);
    with_state([&](PluginState& state) {
        carry_out(state, AdoptKey{"ORB-3333-4444-5555"}, 1.0);
        EXPECT_EQ(state.config.key, "ORB-3333-4444-5555");
    });
    bool reported = false;
    for (const auto& line : log_lines()) reported |= line.rfind("cannot save key to " + settings_path.string() + ": ", 0) == 0;
    EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace corvane::testing
