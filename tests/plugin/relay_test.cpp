/*
 * Checks when the plug-in opens a relay connection, when it refuses to, and what the log and the
 * status line then tell the pilot. Most tests choose the case through the settings given to
 * start_enabled, then look at state.links.online, which is null without a connection, and at
 * overlay_status. Attempts run beside the test, so their outcome is polled, with the state
 * borrowed briefly for each look. The last two tests follow a newly adopted key into memory, the
 * settings file and the profile.
 */
#include <chrono>
#include <thread>

#include "config/key_store.h"
#include "plugin/carry_out.h"
#include "plugin/presentation.h"
#include "plugin/relay_gate.h"
#include "plugin/self_update.h"
#include "plugin/settings_ops.h"
#include "online/relay_name.h"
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
        // A missing key is worth a message only once a feature needs it, so with both off the log
        // must not mention it.
        for (const auto& line : log_lines()) EXPECT_EQ(line.find("pilot key"), std::string::npos) << line;

        // One of the two features is enough to need a relay. The plug-in is already enabled, so
        // the changed setting takes effect through a direct call of start_online.
        state.config.map_public = true;
        start_online(state.links, state.meta, state.config, state.relay_id);
        EXPECT_EQ(state.links.online, nullptr);
        EXPECT_TRUE(logged("online needs your pilot key: orbalan.net -> Settings -> Account, then key = ... in "
                           "xp-corvane.ini"));
        EXPECT_EQ(overlay_status(state, 1.0), "Online needs your pilot key - Plugins > XP Corvane > Pilot key");
    });
}

TEST_F(RelayGate, AGroupsPilotWithoutAKeyIsSentToTheGroupsAdmin) {
    start_enabled("online = 1\nrelay = wss://relay.example.org/api/traffic\n");
    EXPECT_TRUE(logged("online needs your pilot key for relay.example.org: ask your group's admin, then key = ... in "
                       "xp-corvane.ini"));
    // The group's admin hands out the key here, so naming the service's own site would send the
    // pilot to the wrong place.
    for (const auto& line : log_lines()) EXPECT_EQ(line.find(site), std::string::npos) << line;
}

TEST_F(RelayGate, AKeyStartsTheRelayAndItsFailureShowsOnTheStatusLine) {
    start_enabled("online = 1\nkey = ORB-AAAA-BBBB-CCCC\nrelay = " + dead_relay + "\n");
    EXPECT_TRUE(logged("connecting to " + dead_relay + " (fly with everyone: true, on everyone's map: false)"));
    std::string status;
    // Waits up to 200 x 10 ms = 2 s for the refused connection to reach the status line.
    for (int i = 0; i < 200; ++i) {
        with_state([&](PluginState& state) {
            // A failure leaves only the lambda: on the first pass status is then still empty,
            // which ends the loop and fails the check below.
            ASSERT_NE(state.links.online, nullptr);
            status = overlay_status(state, 1.0);
        });
        if (status != "Connecting to the relay 127.0.0.1...") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Only the beginning is compared, as the reason after the colon comes from the system. The
    // host stands there without its port.
    EXPECT_EQ(status.rfind("No connection to the relay 127.0.0.1: ", 0), 0u) << status;
}

// The status line names the server the pilot uses: the service's texts as they stand for its own
// address, the host for a group's relay.
TEST_F(RelayGate, TheStatusLineNamesTheRelayInUse) {
    start_enabled("online = 1\nkey = ORB-AAAA-BBBB-CCCC\nrelay = " + dead_relay + "\n");
    const std::string service = std::string("wss://") + site + "/api/traffic";
    const std::string group = "wss://relay.example.org/api/traffic";
    struct Case {
        std::string url;
        std::optional<Error> failure;  // none: the attempt never ends
        std::string status;
    };
    // Three outcomes for each of the two servers: pending, failed, and key refused. For a refused
    // key the pilot reads what to do, and the relay's HTTP answer is left out.
    const Case cases[] = {
        {service, std::nullopt, "Connecting to the Orbalan server..."},
        {group, std::nullopt, "Connecting to the relay relay.example.org..."},
        {service, fail("timed out"), "No connection to the Orbalan server: timed out"},
        {group, fail("timed out"), "No connection to the relay relay.example.org: timed out"},
        {service, fail("relay answered 'HTTP/1.1 401 Unauthorized'", ErrorKind::unauthorized),
         "Pilot key not valid - Plugins > XP Corvane > Pilot key"},
        {group, fail("relay answered 'HTTP/1.1 401 Unauthorized'", ErrorKind::unauthorized),
         "Pilot key not valid on the relay relay.example.org - ask your group's admin, then Plugins > XP Corvane > "
         "Pilot key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.status);
        // The address's look-up stands in for the whole attempt: it fails as told, or waits to be stopped.
        online::RelayLookup lookup = [failure = c.failure](const online::StreamOptions& options)
            -> Result<std::vector<online::ResolvedAddress>> {
            // The lambda holds its own copy of the failure because the link made from it lives on
            // after this pass of the loop, and the last one after the test body.
            if (failure) return *failure;
            // With a deadline that never comes, only the stop signal ends this wait, so the status
            // stays at "Connecting" for as long as the test looks.
            sleep_until(*options.stop, Deadline::never());
            return fail("stopped");
        };
        std::string status;
        with_state([&](PluginState& state) {
            // Online::start is not handed the links, so the name the status line shows has to be
            // set beside it.
            state.links.relay_name = online::relay_name(c.url);
            state.links.online = online::Online::start(c.url, state.relay_id, true, state.config.key, {}, lookup);
            status = overlay_status(state, 1.0);
        });
        // Cases without a failure skip the loop, since "Connecting" is their final text. The
        // others get up to 500 x 10 ms = 5 s to leave it.
        for (int i = 0; c.failure && i < 500 && status.starts_with("Connecting"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            with_state([&](PluginState& state) { status = overlay_status(state, 1.0); });
        }
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(RelayGate, AMistypedRelayLineConnectsNowhereAndSaysWhy) {
    // Not the default server with the group's key: nothing at all, and the reason in the log and on screen.
    start_enabled("online = 1\nmap_public = 1\nkey = ORB-AAAA-BBBB-CCCC\nrelay = https://127.0.0.1:8080/api/traffic\n");
    EXPECT_TRUE(logged(R"(settings line 8, "relay = https://127.0.0.1:8080/api/traffic": not a ws:// or wss:// )"
                       "address; no relay is used until the line is mended"));
    EXPECT_TRUE(logged(R"(not connecting to any server: xp-corvane.ini says "relay = https://127.0.0.1:8080/api/)"
                       R"(traffic", which is not a ws:// or wss:// address)"));
    for (const auto& line : log_lines()) EXPECT_EQ(line.find("connecting to wss://"), std::string::npos) << line;
    with_state([&](PluginState& state) {
        EXPECT_EQ(state.links.online, nullptr);
        EXPECT_EQ(overlay_status(state, 1.0),
                  "Not connecting: relay = https://127.0.0.1:8080/api/traffic is not a ws:// or wss:// address");
        // With this relay line the update check must not start a job either.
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
        EXPECT_NE(state.links.online, nullptr);
        // The attempt may be pending or already failed by now, so the test asks only that the key
        // is no longer complained about.
        EXPECT_EQ(overlay_status(state, 1.0).find("pilot key"), std::string::npos);
    });
    // "false" comes from the fixture's "online = 0", "true" from the extra map_public line.
    EXPECT_TRUE(logged("connecting to " + dead_relay + " (fly with everyone: false, on everyone's map: true)"));
    EXPECT_EQ(profile_key(), "ORB-1234-ABCD-WXYZ");
    // The line feeds on both sides make this a whole line, not the tail of another setting.
    EXPECT_NE(read_file(settings_path).find("\nkey = ORB-1234-ABCD-WXYZ\n"), std::string::npos);
    EXPECT_EQ(Config::load(settings_path).key, "ORB-1234-ABCD-WXYZ");
}

TEST_F(RelayGate, WithoutAProfileFolderTheKeyIsStillAdopted) {
    write_settings();
    ASSERT_EQ(start(), 1);
    ::unsetenv("HOME");
    // The state exists from XPluginStart on, so a key can be adopted without enabling the plug-in.
    with_state([&](PluginState& state) { carry_out(state, AdoptKey{"ORB-0000-1111-2222"}, 1.0); });
    EXPECT_TRUE(logged("cannot keep the pilot key in the profile: no profile folder"));
    EXPECT_EQ(Config::load(settings_path).key, "ORB-0000-1111-2222");

    // An unwritable settings file is reported, the key still held in memory.
    std::filesystem::remove(settings_path);
    // A folder in the file's place cannot be opened for writing, whatever rights the test runs
    // with.
    std::filesystem::create_directory(settings_path);
    with_state([&](PluginState& state) {
        carry_out(state, AdoptKey{"ORB-3333-4444-5555"}, 1.0);
        EXPECT_EQ(state.config.key, "ORB-3333-4444-5555");
    });
    bool reported = false;
    // Compares the beginning only, since the system's reason follows; |= keeps an earlier match
    // when later lines differ.
    for (const auto& line : log_lines()) reported |= line.rfind("cannot save key to " + settings_path.string() + ": ", 0) == 0;
    EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace corvane::testing
