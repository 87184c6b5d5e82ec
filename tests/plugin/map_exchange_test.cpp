// The local map server in the running plug-in: started with the services, the live position
// published from the datarefs, and the key and map_public handed over by the web map.

#include "plugin/map_exchange.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "config/key_store.h"
#include "map_client.h"
#include "plugin/flight_loop.h"
#include "plugin/lifecycle.h"
#include "plugin/presentation.h"
#include "plugin_fixture.h"

extern "C" int XPluginEnable();
extern "C" void XPluginDisable();
extern "C" void XPluginStop();

namespace corvane::testing {
namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

class MapExchange : public PluginTest {
protected:
    // The map port is one free a moment ago (0 turns the server off): when another program took it
    // meanwhile, the plug-in stops and starts again on another, with a log of its own.
    void start_with_map(const std::string& extra = "") {
        for (int attempt = 0; attempt < 5; ++attempt) {
            map_port = free_tcp_port();
            start_enabled("map_port = " + std::to_string(map_port) + "\n" + extra);
            bool up = false;
            with_state([&](PluginState& state) { up = state.links.local_map != nullptr; });
            if (up) return;
            XPluginStop();
            w.log.clear();
        }
        FAIL() << "no map port could be opened";
    }

    // A request for the server, with its Host, from a page of `origin` when one is given.
    std::string ask(const std::string& line, const std::string& origin = "") {
        return fetch(map_port, line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(map_port) + "\r\n" +
                                   (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n");
    }

    std::string state_json() { return body_of(ask("GET /state")); }

    // A /config request from the web map's page on localhost.
    std::string config(const std::string& query) { return ask("POST /config?" + query, "http://localhost:5173"); }

    std::uint16_t map_port = 0;
};

TEST_F(MapExchange, PublishesTheLivePositionFiveTimesASecond) {
    w.datarefs.set_double("sim/flightmodel/position/latitude", 47.25);
    w.datarefs.set_double("sim/flightmodel/position/longitude", 8.5);
    w.datarefs.set_double("sim/flightmodel/position/elevation", 1234.5);
    w.datarefs.set_float("sim/flightmodel/position/true_psi", 90.5f);
    w.datarefs.set_float("sim/flightmodel/position/groundspeed", 51.25f);
    w.datarefs.set_float("sim/flightmodel/position/indicated_airspeed", 99.5f);
    w.datarefs.set_float("sim/flightmodel/position/vh_ind_fpm", -300.0f);
    w.datarefs.set_float("sim/flightmodel/position/y_agl", 800.25f);
    start_with_map("map_public = 1\n");
    EXPECT_TRUE(logged("Orbalan map live position on http://localhost:" + std::to_string(map_port)));
    EXPECT_EQ(state_json(), R"({"live":false})");

    std::string relay_id;
    with_state([&](PluginState& state) { relay_id = state.relay_id; });
    frame_at(10.0);
    const std::string live = state_json();
    const auto t_at = live.find(R"("t":)");
    const auto lat_at = live.find(R"(,"lat":)");
    ASSERT_NE(t_at, std::string::npos);
    ASSERT_NE(lat_at, std::string::npos);
    const double t = std::stod(live.substr(t_at + 4, lat_at - t_at - 4));
    EXPECT_NEAR(t / 1000.0, static_cast<double>(std::time(nullptr)), 5.0);
    EXPECT_EQ(live.substr(0, t_at), R"({"live":true,"sim":"xp",)");
    EXPECT_EQ(live.substr(lat_at), R"(,"lat":47.25,"lon":8.5,"alt":1234.5,"hdg":90.5,"gs":51.25,"ias":99.5,"vs":-300,)"
                                   R"("agl":800.25,"relay":{"id":")" + relay_id + R"(","share":true,"on":false}})");

    // Not again before 0.2 s have passed, then again.
    w.datarefs.set_double("sim/flightmodel/position/latitude", 48.0);
    frame_at(10.19);
    EXPECT_NE(state_json().find(R"("lat":47.25,)"), std::string::npos);
    frame_at(10.2);
    EXPECT_NE(state_json().find(R"("lat":48,)"), std::string::npos);

    w.datarefs.set_int("sim/time/is_in_replay", 1);
    frame_at(10.4);
    EXPECT_EQ(state_json(), R"({"live":false,"replay":true})");
}

TEST_F(MapExchange, ShareTurnsMapPublicOnAndOffAndIsSaved) {
    start_with_map();
    const std::string answer = config("share=1");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(body_of(answer), R"({"live":false})");
    frame_at(1.0);
    with_state([&](PluginState& state) { EXPECT_TRUE(state.config.map_public); });
    EXPECT_NE(read_text(settings_path).find("\nmap_public = 1\n"), std::string::npos);
    // online is off: the relay is asked for, which needs the pilot key
    EXPECT_TRUE(logged("online needs your pilot key: orbalan.net -> Settings -> Account, then key = ... in "
                       "xp-corvane.ini"));

    for (const char* off : {"share=true", "share="}) {
        config("share=1");
        frame_at(1.5);
        config(off);
        frame_at(2.0);
        with_state([&](PluginState& state) { EXPECT_FALSE(state.config.map_public) << off; });
        EXPECT_NE(read_text(settings_path).find("\nmap_public = 0\n"), std::string::npos) << off;
    }

    // No share parameter, or a refused origin: nothing changes.
    config("key=nothing");
    ask("GET /config?share=1", "https://localhost");
    ask("GET /config?share=1");
    frame_at(3.0);
    with_state([&](PluginState& state) { EXPECT_FALSE(state.config.map_public); });
}

TEST_F(MapExchange, AKeyIsAdoptedInItsNormalFormOnce) {
    start_with_map();
    config("key=+orb-abcd.1234_wxyz%0A&share=0");
    frame_at(1.0);
    with_state([&](PluginState& state) { EXPECT_EQ(state.config.key, "ORB-ABCD-1234-WXYZ"); });
    EXPECT_TRUE(logged("pilot key from the Orbalan map"));
    EXPECT_NE(read_text(settings_path).find("\nkey = ORB-ABCD-1234-WXYZ\n"), std::string::npos);
    EXPECT_EQ(profile_key(), "ORB-ABCD-1234-WXYZ");

    // The key in use again, or no key at all: nothing logged, nothing written.
    std::filesystem::remove(settings_path);
    const std::size_t lines = w.log.size();
    config("key=ORBABCD1234WXYZ");
    frame_at(2.0);
    config("key=ORB-ABCD-1234");
    frame_at(3.0);
    EXPECT_EQ(log_lines(lines), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(settings_path));

    // Two requests between two frames: only the later one counts; %2B is a plus sign, dropped by the filter.
    config("key=ORB-1111-2222-3333");
    config("key=orb-4444%2B5555%2B6666");
    frame_at(4.0);
    with_state([&](PluginState& state) { EXPECT_EQ(state.config.key, "ORB-4444-5555-6666"); });
}

TEST_F(MapExchange, ABusyPortIsShownAndTheRestRuns) {
    auto holder = std::make_unique<ForeignListener>();
    const std::uint16_t busy = holder->port();
    ASSERT_NE(busy, 0);
    write_settings("map_port = " + std::to_string(busy) + "\n");
    ASSERT_EQ(start(), 1);
    ASSERT_EQ(XPluginEnable(), 1);
    const std::string port_text = std::to_string(busy);
    EXPECT_TRUE(logged("cannot open http://localhost:" + port_text +
                       " for the Orbalan map: Address already in use - is the sim bridge running?"));
    EXPECT_TRUE(logged("listening on UDP " + std::to_string(udp_port_now())));
    with_state([&](PluginState& state) {
        EXPECT_EQ(state.links.local_map, nullptr);
        EXPECT_EQ(overlay_status(state, 1.0),
                  "Offline - turn on Fly with everyone (map port " + port_text + " busy (sim bridge running?))");
        frame(state, 1.0);
    });

    // The port freed, a restart of the services takes it and the suffix goes.
    holder.reset();
    with_state([&](PluginState& state) {
        stop_services(state);
        start_services(state);
        // The freed port's listener lets go of it on its own thread; the frames try again meanwhile.
        for (int i = 0; i < 1000 && state.links.local_map == nullptr; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            frame(state, state.now());
        }
        EXPECT_NE(state.links.local_map, nullptr);
        EXPECT_EQ(overlay_status(state, 1.0), "Offline - turn on Fly with everyone");
    });
}

TEST_F(MapExchange, WithoutAPortNothingListensAndOnlyTheTimerMoves) {
    write_settings();  // map_port = 0
    ASSERT_EQ(start(), 1);
    ASSERT_EQ(XPluginEnable(), 1);
    with_state([&](PluginState& state) {
        EXPECT_EQ(state.links.local_map, nullptr);
        EXPECT_FALSE(state.links.map_port_problem);
        publish_live(state.links, state.cadence, state.config, state.own, state.relay_id, state.in_replay,
                     5.0);
        EXPECT_DOUBLE_EQ(state.cadence.next_live_publish, 5.2);
    });
    for (const auto& line : log_lines()) EXPECT_EQ(line.find("Orbalan map"), std::string::npos) << line;
}

TEST_F(MapExchange, PagesListedInTheSettingsReadFromStartAndAfterAReload) {
    start_with_map("map_origins = https://Group.example/\n");
    const auto readable_by = [&](const std::string& origin) {
        return ask("GET /state", origin).find("\r\nAccess-Control-Allow-Origin: " + origin + "\r\n") !=
               std::string::npos;
    };
    EXPECT_TRUE(readable_by("https://group.example"));
    EXPECT_FALSE(readable_by("https://other.example"));

    std::ofstream(settings_path, std::ios::app) << "map_origins = https://other.example\n";
    ASSERT_TRUE(w.click_menu_item("Reload settings"));
    EXPECT_FALSE(readable_by("https://group.example"));
    EXPECT_TRUE(readable_by("https://other.example"));
}

TEST_F(MapExchange, DisableClosesThePort) {
    start_with_map();
    frame_at(1.0);
    EXPECT_EQ(state_json().rfind(R"({"live":true,)", 0), 0u);
    XPluginDisable();
    // The listener lets go of the port on its own thread, moments after disable on a busy machine.
    bool refused = false;
    for (int i = 0; i < 1000 && !refused; ++i) {
        refused = !MapClient(map_port).connected();
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace corvane::testing
