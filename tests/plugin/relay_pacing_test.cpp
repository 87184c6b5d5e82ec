// How often the relay gets our State and Hello, decided frame by frame, with a real relay
// connection to a loopback WebSocket server; and the Bye it gets on replay and at stop.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "loopback_server.h"
#include "plugin/flight_loop.h"
#include "plugin/lifecycle.h"
#include "plugin/relay_gate.h"
#include "plugin_fixture.h"


namespace corvane::testing {
namespace {

constexpr double own_lat = 47.0, own_lon = 8.0;
// One nautical mile in degrees of latitude, about 0.01666, so 10 nm is about 0.167 degrees and 60
// nm about 1. It doesn't hold for longitude, which is why fly() shifts only the latitude.
constexpr double nm_in_degrees = 1852.0 / 111194.93;
constexpr std::uint32_t relay_pilot = 4242;

// Every packet and text the relay received, in order.
struct Received {
    // Guards both lists: the server's handler fills them while the test counts, so go through the
    // counting helpers or take the lock.
    std::mutex mutex;
    std::vector<Packet> packets;
    std::vector<std::string> texts;

    int texts_with(const std::string& part) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count_if(texts.begin(), texts.end(),
                                              [&](const std::string& t) { return t.find(part) != std::string::npos; }));
    }

    int byes() {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count_if(packets.begin(), packets.end(),
                                              [](const Packet& p) { return std::holds_alternative<Bye>(p.body); }));
    }
};

class RelayPacing : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        received = std::make_shared<Received>();
        // The handler holds its own share of the record, which therefore stays valid when SetUp
        // replaces `received` for the next case.
        server = std::make_unique<LoopbackServer>([seen = received](ServerConn& conn) {
            if (!ws_accept(conn)) return;
            // Ends when no further frame can be read. In WebSocket terms 0x8 is a close, 0x1 a
            // text and 0x2 a binary frame; other kinds are passed over, as are binary frames that
            // don't decode.
            while (auto frame = conn.read_frame()) {
                if (frame->op == 0x8) break;
                if (frame->op == 0x1) {
                    std::lock_guard lock(seen->mutex);
                    seen->texts.emplace_back(frame->payload.begin(), frame->payload.end());
                }
                if (frame->op != 0x2) continue;
                if (auto packet = Packet::decode(frame->payload)) {
                    std::lock_guard lock(seen->mutex);
                    seen->packets.push_back(std::move(*packet));
                }
            }
        });
    }
    void TearDown() override {
        // The plug-in stops first, while the server is still there to receive what it sends on
        // stopping.
        PluginTest::TearDown();
        server.reset();
    }

    // Starts with the relay connected; `features` turns on flying online and/or the map.
    void start_connected(const std::string& features) {
        // `features` has to end with a line feed, or the key would run on in its last line.
        start_enabled(features + "key = ORB-AAAA-BBBB-CCCC\nrelay = " + server->url() + "\n");
        w.datarefs.set_double("sim/flightmodel/position/latitude", own_lat);
        w.datarefs.set_double("sim/flightmodel/position/longitude", own_lon);
        bool up = false;
        // Polls for up to 300 times 10 ms, three seconds, without running frames. The sleep is
        // outside with_state, so the state isn't held while waiting.
        for (int i = 0; i < 300 && !up; ++i) {
            with_state([&](PluginState& state) { up = relay_up(state.links); });
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(up);
    }

    // Plug-in times of the frames in which a send was seen: all our States, those to the relay,
    // and the relay Hellos.
    struct Sends {
        std::vector<double> states, relay_states, relay_hellos;
    };

    // Frames at 60 a second from `from` for `seconds`, with a pilot reached only through the
    // relay `nm` away (none when negative); when each kind of send went out.
    Sends fly(double from, double seconds, double nm) {
        Sends sends;
        with_state([&](PluginState& state) {
            for (int k = 0; k < static_cast<int>(seconds * 60.0); ++k) {
                // Computed from the frame number, not summed up, so rounding errors don't build up
                // over a long flight. No real time is waited for: 21 s is 1260 frames run back to
                // back.
                const double t = from + k / 60.0;
                if (nm >= 0.0) {
                    RemotePilot& pilot = state.pilots.by_id[relay_pilot];
                    // True only in the pilot's first frame: it gets one position and stays there,
                    // while last_heard below is renewed in each frame to keep it current.
                    if (!pilot.hello_seen) {
                        pilot.hello_seen = true;
                        State s;
                        s.t = 1.0;
                        s.lat = own_lat + nm * nm_in_degrees;
                        s.lon = own_lon;
                        pilot.track.push(s, t);
                    }
                    pilot.last_heard = t;
                }
                // Sends are recognised by what the frame changes: a new sequence number means a
                // State went out, and a moved deadline means one went to the relay.
                const auto seq = state.own.last_seq;
                const double relay_state = state.cadence.next_relay_state, relay_hello = state.cadence.next_relay_hello;
                frame(state, t);
                if (state.own.last_seq != seq) sends.states.push_back(t);
                if (state.cadence.next_relay_state != relay_state) sends.relay_states.push_back(t);
                // Only a deadline moved later counts; one pulled forward isn't a send.
                if (state.cadence.next_relay_hello > relay_hello) sends.relay_hellos.push_back(t);
            }
        });
        return sends;
    }

    // Gives one gap fewer than there are times: 2, 3, 5 gives 1, 2. Fewer than two times give
    // none, and a loop over them would pass unnoticed, so callers check the count first.
    static std::vector<double> gaps(const std::vector<double>& times) {
        std::vector<double> out;
        for (std::size_t i = 1; i < times.size(); ++i) out.push_back(times[i] - times[i - 1]);
        return out;
    }

    std::shared_ptr<Received> received;
    std::unique_ptr<LoopbackServer> server;
};

TEST_F(RelayPacing, StatesAndHellosToTheRelayFollowTheTrafficNearAndTheMap) {
    struct Case {
        const char* name;
        const char* settings;
        double nm;         // the relay pilot's distance; negative: none
        float groundspeed;  // m/s
        int states_per_relay_state;  // 0: paced by `relay_gap` instead
        double relay_gap;   // s between two States to the relay
        double hello_gap;   // s between two relay Hellos; 0: none
    };
    // With traffic near, the relay gets each State at rate 20 but every second one at rate 30, so
    // 15 a second. Otherwise it gets one a second, or one in 5 s when standing. Hellos go every 2
    // s with traffic near and every 10 s without, and not at all for the map alone.
    const Case cases[] = {
        {"rate 20, traffic near", "rate = 20\nonline = 1\n", 10.0, 50.0f, 1, 0.0, 2.0},
        {"rate 30, traffic near", "rate = 30\nonline = 1\n", 10.0, 50.0f, 2, 0.0, 2.0},
        {"rate 20, traffic beyond 40 nm", "rate = 20\nonline = 1\n", 60.0, 50.0f, 0, 1.0, 10.0},
        {"rate 20, nobody", "rate = 20\nonline = 1\n", -1.0, 50.0f, 0, 1.0, 10.0},
        {"map only, standing", "rate = 20\nmap_public = 1\n", 10.0, 0.5f, 0, 5.0, 0.0},
        {"map only, moving", "rate = 20\nmap_public = 1\n", 10.0, 50.0f, 0, 1.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_connected(c.settings);
        w.datarefs.set_float("sim/flightmodel/position/groundspeed", c.groundspeed);
        fly(1.0, 1.0, c.nm);  // the first frames send at once and learn who is near
        const Sends sends = fly(2.0, 21.0, c.nm);
        if (c.states_per_relay_state > 0) {
            // At 20 a second, 21 s give about 420 States.
            ASSERT_GT(sends.states.size(), 400u);
            std::vector<double> expected;
            for (std::size_t i = 0; i < sends.states.size(); ++i) {
                if (i % static_cast<std::size_t>(c.states_per_relay_state) == 0) expected.push_back(sends.states[i]);
            }
            // Which of the two in a pair starts the cadence depends on the first frames.
            if (!sends.relay_states.empty() && !expected.empty() && sends.relay_states[0] != expected[0]) {
                // With States at 2.00, 2.03, 2.07 and 2.10, the relay may get the first and third
                // or the second and fourth. Both are right, but the alternation must then hold to
                // the end.
                expected.clear();
                for (std::size_t i = 1; i < sends.states.size(); i += 2) expected.push_back(sends.states[i]);
            }
            // Exact comparison of the times works because both lists store the same `t` of the
            // same frame.
            EXPECT_EQ(sends.relay_states, expected);
        } else {
            ASSERT_GE(sends.relay_states.size(), 4u);
            // The tolerance is a little more than the 0.05 s between two States at rate 20. For
            // the Hellos below it is a little more than one frame, 0.0167 s.
            for (double gap : gaps(sends.relay_states)) EXPECT_NEAR(gap, c.relay_gap, 0.06);
        }
        if (c.hello_gap > 0.0) {
            ASSERT_GE(sends.relay_hellos.size(), 2u);
            for (double gap : gaps(sends.relay_hellos)) EXPECT_NEAR(gap, c.hello_gap, 0.02);
        } else {
            EXPECT_TRUE(sends.relay_hellos.empty());
        }
        // Gives each case a new plug-in, server and record. The SetUp after the last case leaves
        // something for the framework's own TearDown to take down.
        TearDown();
        SetUp();
    }
}

TEST_F(RelayPacing, APilotComingNearGetsOurNextStateNotTheOneASecondLater) {
    start_connected("rate = 20\nonline = 1\n");
    w.datarefs.set_float("sim/flightmodel/position/groundspeed", 50.0f);
    // Alone, at the slow pace, until a State has just gone to the relay.
    double t = 1.0, last_relay = 0.0;
    // Runs single frames so that it can stop right after a relay State at 2.0 s or later, when the
    // slow pace has nearly a full second left to wait.
    for (; t < 5.0 && last_relay < 2.0; t += 1.0 / 60) {
        const Sends frame_sends = fly(t, 1.0 / 60, -1.0);
        if (!frame_sends.relay_states.empty()) last_relay = frame_sends.relay_states.back();
    }
    ASSERT_GE(last_relay, 2.0);
    fly(t, 0.2, -1.0);
    // A pilot comes near 0.2 s later: the slow pace would keep it waiting 0.8 s more.
    const double appears = t + 0.2;
    const Sends near = fly(appears, 0.5, 10.0);
    ASSERT_FALSE(near.relay_states.empty());
    // At most one State interval plus one frame, about 0.067 s.
    EXPECT_LE(near.relay_states.front() - appears, 1.0 / 20 + 1.0 / 60);
    // Half a second at 20 a second gives about ten; the slow pace would give one at most.
    EXPECT_GE(near.relay_states.size(), 8u);
}

TEST_F(RelayPacing, ByeOnReplayAndAtStopOnlyWhenFlyingOnline) {
    for (const bool online : {true, false}) {
        SCOPED_TRACE(online ? "online" : "map only");
        start_connected(online ? "online = 1\n" : "map_public = 1\n");
        fly(1.0, 0.5, 10.0);
        w.datarefs.set_int("sim/time/is_in_replay", 1);
        fly(1.5, 0.5, 10.0);
        if (online) {
            // The packet crosses a real socket, so it is waited for in real time. The count is
            // exact: 30 replay frames must give a single Bye.
            EXPECT_TRUE(eventually([&] { return received->byes() == 1; }));
        }
        w.datarefs.set_int("sim/time/is_in_replay", 0);
        fly(2.0, 0.5, 10.0);
        // Called directly, so the state is still there afterwards; TearDown does the full stop.
        with_state([](PluginState& state) { stop_services(state); });
        if (online) {
            EXPECT_TRUE(eventually([&] { return received->byes() == 2; }));
        } else {
            // Something that must not arrive can't be waited for, so a stray Bye gets 300 ms to
            // show up before the count.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(received->byes(), 0);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(RelayPacing, TheTrainingMarkFromTheFlightWindowReachesTheMapAtTheNextTick) {
    start_connected("map_public = 1\n");
    fly(1.0, 1.5, -1.0);
    ASSERT_TRUE(eventually([&] { return received->texts_with(R"("t":"meta")") >= 1; }));
    EXPECT_EQ(received->texts_with(R"("train":1)"), 0);
    with_state([](PluginState& state) { state.flight.training_flight = true; });
    // Just over a second, so one comparison of the map message falls within these frames. After it
    // the text is unchanged, hence exactly one message with the mark.
    fly(2.5, 1.1, -1.0);
    EXPECT_TRUE(eventually([&] { return received->texts_with(R"(,"train":1})") == 1; }));
}

}  // namespace
}  // namespace corvane::testing
