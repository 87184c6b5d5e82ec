/*
 * Runs the plugin's frame function at chosen times while real datagrams pass through loopback
 * sockets, and checks what the plugin sends, which pilots it keeps and what it logs. Two clocks
 * are at work: plugin time is the number given to frame, while the receive thread and the sockets
 * run in real time. Tests therefore either wait until the inbox holds a known count and run one
 * frame, or repeat frames at a fixed plugin time until a condition holds. A UdpPeer plays another
 * pilot; it answers address challenges when receive_all is called, unless it was built not to.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "plugin/combat.h"
#include "plugin/flight_loop.h"
#include "plugin/lifecycle.h"
#include "plugin/remote_pilots.h"
#include "models/models.h"
#include "plugin_fixture.h"
#include "xplm/host.h"


namespace corvane::testing {
namespace {

// Fixture that adds the two ways of running frames: a list of times run straight through, and
// repeated frames that wait for the network.
class FlightLoop : public PluginTest {
protected:
    // Hides the base version in order to note our own id once the plugin runs. The id is needed
    // for packets that pretend to come from us or are aimed at us.
    void start_enabled(const std::string& settings = "") {
        PluginTest::start_enabled(settings);
        with_state([](PluginState& state) { own_id = state.own_id; });
    }

    // Frames at the given times; returns for each whether a State went out.
    std::vector<bool> sends_at(const std::vector<double>& times) {
        std::vector<bool> sent;
        with_state([&](PluginState& state) {
            for (double t : times) {
                // A State that goes out raises the sequence number, so comparing it before and
                // after the frame shows whether one was sent, without a socket.
                const auto before = state.own.last_seq;
                frame(state, t);
                sent.push_back(state.own.last_seq != before);
            }
        });
        return sent;
    }

    // Runs frames at now until the condition holds (the receive thread works in real time).
    bool frames_until(double now, const std::function<bool(PluginState&)>& condition) {
        bool met = false;
        // At most 400 tries with 5 ms between them, so about two seconds before giving up. Plugin
        // time stays at `now` throughout, so the wait can't itself trigger timeouts or scheduled
        // sends. The condition runs after each frame and may send packets again, which makes up
        // for lost datagrams.
        for (int i = 0; i < 400 && !met; ++i) {
            with_state([&](PluginState& state) {
                frame(state, now);
                met = condition(state);
            });
            if (!met) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return met;
    }

    static State state_of(std::uint32_t id, double t) {
        State s;
        s.id = id;
        s.t = t;
        s.lat = 47.0;
        s.lon = 8.0;
        s.gs = 50.0f;
        s.vs = 0.0f;
        return s;
    }

    // Static, so that lambdas with an empty capture list can use it.
    static inline std::uint32_t own_id = 0;
};

std::vector<double> frame_times(double start, double fps, int count) {
    std::vector<double> times;
    // The extra microsecond puts a frame just past its due time. Without it, rounding could leave
    // the third frame at 60 a second a hair before 0.05 s, and the send would slip to the next
    // frame.
    for (int k = 0; k < count; ++k) times.push_back(start + k / fps + 1e-6);
    return times;
}

TEST_F(FlightLoop, SendCadence) {
    struct Case {
        const char* rate;
        double fps;
        int frames;
        int every;  // a State every n-th frame
    };
    // 20 a second at 60 frames gives every third frame and 10 a second every sixth. 60 a second at
    // 30 frames gives every frame, since a frame sends one State at most.
    for (const Case& c : {Case{"20", 60.0, 60, 3}, Case{"60", 30.0, 30, 1}, Case{"10", 60.0, 60, 6}}) {
        SCOPED_TRACE(c.rate);
        start_enabled(std::string("rate = ") + c.rate + "\n");
        // Lines the schedule up with the first frame, so that frame 0 sends and the pattern k %
        // every holds from the start.
        with_state([](PluginState& state) { state.cadence.next_state_send = 5.0; });
        const auto sent = sends_at(frame_times(5.0, c.fps, c.frames));
        for (int k = 0; k < c.frames; ++k) EXPECT_EQ(sent[static_cast<std::size_t>(k)], k % c.every == 0) << k;
        // Each rate needs a freshly started plugin, so the fixture is cycled by hand. Ending on
        // SetUp leaves a live fixture for the framework's own TearDown.
        TearDown();
        SetUp();
    }
}

TEST_F(FlightLoop, AfterAStallAtMostHalfASecondOfSendsIsMadeUp) {
    start_enabled("rate = 20\n");
    with_state([](PluginState& state) { state.cadence.next_state_send = 1.0; });
    sends_at(frame_times(1.0, 50.0, 50));
    const auto sent = sends_at(frame_times(12.0, 50.0, 40));  // ten seconds without a frame
    // Half a second at 20 a second is a backlog of 10, so the schedule resumes at 11.5. Frame k,
    // at 12 + 0.02k, sends number k, due at 11.5 + 0.05k, so sending on every frame lasts while
    // 0.03k is at most 0.5: frames 0 to 16, 17 in all.
    for (int k = 0; k < 17; ++k) EXPECT_TRUE(sent[static_cast<std::size_t>(k)]) << k;
    // then the 20-a-second cadence: 2 or 3 frames apart at 50 frames a second
    int count = 0;
    for (int k = 17; k < 40; ++k) count += sent[static_cast<std::size_t>(k)] ? 1 : 0;
    // The other 23 frames span 0.46 s, or about 9 sends; one either way is allowed for where the
    // schedule falls.
    EXPECT_GE(count, 8);
    EXPECT_LE(count, 10);
    EXPECT_FALSE(sent[17] && sent[18]);
}

TEST_F(FlightLoop, APilotsClockIsLearntFromWhenItsPacketArrivedNotFromTheFrame) {
    start_enabled();
    UdpPeer peer;
    // Stamped before sending: the receive thread may take the packet in before send_to returns.
    const auto sent = std::chrono::steady_clock::now();
    peer.send_to(port, Packet{state_of(77, 1.0)});
    // The receive thread takes it in; the frame comes a while later.
    ASSERT_TRUE(inbox_holds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(frames_until(10.0, [](PluginState& s) { return s.pilots.by_id.count(77) == 1; }));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    with_state([&](PluginState& state) {
        const double offset = *state.pilots.by_id.at(77).track.clock_offset;
        // Arrived about `waited` before the frame at 10.0, whose own offset would be 9.0.
        EXPECT_LT(offset, 9.0 - 0.15);
        EXPECT_GT(offset, 9.0 - waited);
    });
}

TEST_F(FlightLoop, PilotsAppearAnnounceAndLeave) {
    start_enabled();
    UdpPeer peer;
    peer.send_to(port, Packet{state_of(77, 1.0)});
    ASSERT_TRUE(frames_until(10.0, [](PluginState& s) { return s.pilots.by_id.count(77) == 1; }));
    with_state([&](PluginState& state) {
        const RemotePilot& pilot = state.pilots.by_id.at(77);
        // A State carries no callsign, so until a Hello comes the pilot goes by "?".
        EXPECT_EQ(pilot.cs, "?");
        ASSERT_TRUE(pilot.direct_addr.has_value());
        EXPECT_EQ(pilot.direct_addr->to_string(), "127.0.0.1:" + std::to_string(peer.port()));
        EXPECT_EQ(pilot.track.samples.size(), 1u);
    });
    // The newcomer is challenged at once; it echoes, and hears our Hello as soon as that is back.
    EXPECT_TRUE(peer.receive_all(0.3).empty());
    EXPECT_EQ(peer.challenges(), 1u);
    // The time of the next Hello moves past 10.0 only when one has been sent, which happens once
    // the echo is in.
    ASSERT_TRUE(frames_until(10.0, [](PluginState& s) { return s.cadence.next_udp_hello > 10.0; }));
    bool got_hello = false;
    for (const Packet& p : peer.receive_all(0.3)) {
        if (const auto* hello = std::get_if<Hello>(&p.body)) {
            got_hello = hello->id == own_id && hello->cs == "Pilot" &&
                        hello->acf == "Aircraft/Laminar Research/Cessna 172 SP/Cessna_172SP.acf";
        }
    }
    EXPECT_TRUE(got_hello);

    const std::string connected = "AFL1 connected via 127.0.0.1:" + std::to_string(peer.port()) +
                                  " (X-Plane build 120500, Aircraft/Foo/foo.acf)";
    const Hello hello{"AFL1", "Aircraft/Foo/foo.acf", 77, 120500, 9.5f};
    peer.send_to(port, Packet{hello});
    ASSERT_TRUE(frames_until(10.1, [](PluginState& s) { return s.pilots.by_id.at(77).hello_seen; }));
    // The same Hello again must not be announced again; the changed callsign after it must. The
    // count of 1 further down covers both arrivals of the first one.
    peer.send_to(port, Packet{hello});
    Hello renamed = hello;
    renamed.cs = "AFL2";
    peer.send_to(port, Packet{renamed});
    ASSERT_TRUE(frames_until(10.2, [](PluginState& s) { return s.pilots.by_id.at(77).cs == "AFL2"; }));
    const auto logs = log_lines();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), connected), 1);
    EXPECT_TRUE(logged("AFL2 connected via 127.0.0.1:" + std::to_string(peer.port()) +
                       " (X-Plane build 120500, Aircraft/Foo/foo.acf)"));

    peer.send_to(port, Packet{Bye{77}});
    ASSERT_TRUE(frames_until(10.3, [](PluginState& s) { return s.pilots.by_id.empty(); }));
    EXPECT_TRUE(logged("AFL2 left"));
    peer.send_to(port, Packet{state_of(77, 2.0)});
    ASSERT_TRUE(frames_until(10.4, [](PluginState& s) { return s.pilots.by_id.count(77) == 1; }));
    // The returning id starts from nothing: the callsign went with the Bye and is not remembered.
    with_state([](PluginState& state) { EXPECT_EQ(state.pilots.by_id.at(77).cs, "?"); });
}

TEST_F(FlightLoop, OwnEchoesGarbageAndHitsForOthersChangeNothing) {
    start_enabled();
    UdpPeer peer;
    sends_at({0.5});  // the first frame logs the aircraft
    const std::size_t log_before = w.log.size();
    // Our own id coming back from outside must not create a pilot.
    peer.send_to(port, Packet{state_of(own_id, 1.0)});
    peer.send_to(port, std::vector<std::uint8_t>{'X', 'P', 'C', 'V', 1});          // truncated
    peer.send_to(port, std::vector<std::uint8_t>(3000, 0xAB));                       // oversize garbage
    std::vector<std::uint8_t> cut = Packet{state_of(5, 1.0)}.encode();
    cut.resize(60);
    peer.send_to(port, cut);
    // Sent last as a marker: a Hit creates an entry for its shooter, so once pilot 9 exists the
    // datagrams before it have been through as well. Its target is not us, so nothing else may
    // come of it.
    peer.send_to(port, Packet{Hit{1, 9, 1234, 0, 3.0f}});  // a hit on somebody else
    ASSERT_TRUE(frames_until(3.0, [](PluginState& s) { return s.pilots.by_id.count(9) == 1; }));
    with_state([&](PluginState& state) {
        EXPECT_EQ(state.pilots.by_id.size(), 1u);
        EXPECT_EQ(state.links.peers.answered.size(), 1u);  // the peer, for the packets of pilot 9 only
    });
    // Only the slot take-over for pilot 9 was logged: nothing about the dropped datagrams.
    EXPECT_EQ(log_lines(log_before), std::vector<std::string>{"took over the multiplayer aircraft slots"});
}

TEST_F(FlightLoop, HitsAimedAtUsAreReturnedOnlyFromAProvenAddress) {
    start_enabled();
    UdpPeer peer;
    // The hits taken until one comes, or until the peer's address is proven.
    const auto hits_taken = [&](bool until_proven) {
        std::vector<Hit> hits;
        for (int i = 0; i < 400 && hits.empty(); ++i) {
            // Calls process_incoming directly, because frame would use up the returned hits.
            // FrameClock pairs the plugin time with the real time of the same moment, which lets
            // arrival stamps be placed in plugin time.
            with_state([&](PluginState& state) {
                hits = process_incoming(state.pilots, state.slots, state.combat, state.links, state.config.online,
                                        state.own_id, FrameClock{2.0, std::chrono::steady_clock::now()})
                           .hits_on_us;
                // Setting i to 400 ends the loop after this round. Waiting for the proof matters:
                // stopping earlier would only show that no hit had come yet.
                if (until_proven && !state.links.peers.answered.empty() && state.links.peers.answered[0].proven) i = 400;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            peer.receive_all(0.0);  // the challenge, echoed
        }
        return hits;
    };
    peer.send_to(port, Packet{Hit{3, 9, own_id, 1, 0.0f}});
    EXPECT_TRUE(hits_taken(true).empty()) << "its address might be anybody's";
    // The identical Hit, sent once more now that the echo has proven the address. The first one
    // was dropped, not kept for later, so it has to come again.
    peer.send_to(port, Packet{Hit{3, 9, own_id, 1, 0.0f}});
    const std::vector<Hit> hits = hits_taken(false);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].shooter, 9u);
    EXPECT_EQ(hits[0].cause, 1);
}

TEST_F(FlightLoop, SilentPilotsTimeOutAfterTwentySeconds) {
    start_enabled();
    UdpPeer peer;
    peer.send_to(port, Packet{Hello{"QUIET", "a.acf", 42, 1, 0}});
    ASSERT_TRUE(frames_until(10.0, [](PluginState& s) { return s.pilots.by_id.count(42) == 1; }));
    // Exactly 20.0 s of silence still keeps the pilot; 20.1 s does not.
    sends_at({30.0});
    with_state([](PluginState& state) { EXPECT_EQ(state.pilots.by_id.count(42), 1u); });
    EXPECT_FALSE(logged("QUIET timed out"));
    sends_at({30.1});
    with_state([](PluginState& state) { EXPECT_EQ(state.pilots.by_id.count(42), 0u); });
    EXPECT_TRUE(logged("QUIET timed out"));
}

TEST_F(FlightLoop, ForgedIdsFromOneAddressCannotCrowdOutRealPilots) {
    start_enabled();
    UdpPeer real, forger, newcomer;
    real.send_to(port, Packet{state_of(500, 1.0)});
    ASSERT_TRUE(frames_until(2.0, [](PluginState& s) { return s.pilots.by_id.count(500) == 1; }));
    // 2000 ids from one address, far more than the address may hold, while the other two peers
    // have one each.
    for (std::uint32_t id = 1001; id <= 3000; ++id) forger.send_to(port, Packet{state_of(id, 1.0)});
    ASSERT_TRUE(frames_until(2.0, [](PluginState& s) { return s.pilots.by_id.size() == 1 + Pilots::ids_per_address; }));
    // A sender repeats itself many times a second: what the kernel dropped while the socket was
    // still full of the forger's datagrams comes again.
    ASSERT_TRUE(frames_until(2.0, [&](PluginState& s) {
        newcomer.send_to(port, Packet{state_of(600, 1.0)});
        return s.pilots.by_id.count(600) == 1;
    }));
    std::uint32_t forged = 0;
    with_state([&](PluginState& state) {
        EXPECT_EQ(state.pilots.by_id.size(), 2 + Pilots::ids_per_address);
        // Ends up with one of the sender's ids that did get in; which one depends on what arrived
        // first, so it has to be read from the table.
        for (const auto& [id, pilot] : state.pilots.by_id) forged = id > 1000 ? id : forged;
    });

    // When one of its ids leaves, the address may speak for another.
    ASSERT_TRUE(frames_until(2.1, [&](PluginState& s) {
        // Both packets are repeated with each frame, since either may be lost. The new id can
        // enter only after the Bye has freed a place.
        forger.send_to(port, Packet{Bye{forged}});
        forger.send_to(port, Packet{state_of(4000, 1.0)});
        return s.pilots.by_id.count(4000) == 1;
    }));

    // A full table takes no newcomer, and keeps updating the pilots it has.
    with_state([](PluginState& state) {
        // Fills the table directly rather than over the network, where the limits per address
        // would stop it long before it was full.
        for (std::uint32_t id = 10000; state.pilots.by_id.size() < Pilots::limit; ++id) {
            state.pilots.by_id[id].last_heard = 2.0;
        }
    });
    ASSERT_TRUE(frames_until(2.2, [&](PluginState& s) {
        // Id 601 is sent ahead of the known pilot's State in each round, so by the time that State
        // shows up the newcomer has been offered a place too.
        newcomer.send_to(port, Packet{state_of(601, 1.0)});
        real.send_to(port, Packet{state_of(500, 2.0)});
        return s.pilots.by_id.at(500).track.samples.size() == 2;
    }));
    with_state([](PluginState& state) {
        EXPECT_EQ(state.pilots.by_id.count(601), 0u);
        EXPECT_EQ(state.pilots.by_id.size(), Pilots::limit);
    });
}

TEST_F(FlightLoop, AHostSendingFromManyPortsHoldsOnlyItsBudgetAndTheOthersStayDrawn) {
    // Created before the plugin starts, because the port of `alongside` has to go into the
    // settings.
    UdpPeer alongside, newcomer;  // 127.0.0.1, the one configured, the other not
    start_enabled("peer = 127.0.0.1:" + std::to_string(alongside.port()) + "\n");
    const auto hello = [](std::uint32_t id) { return Packet{Hello{"P" + std::to_string(id), "a.acf", id, 1, 5}}; };
    // A pilot is drawn when it is in the table and holds one of the aircraft slots; being known is
    // not enough.
    const auto drawn = [](PluginState& s, std::uint32_t id) { return s.pilots.by_id.count(id) && s.pilots.by_id.at(id).slot; };
    // The forger's ids are 1000 and up.
    const auto forged = [](const PluginState& s) {
        return static_cast<std::size_t>(std::count_if(s.pilots.by_id.begin(), s.pilots.by_id.end(),
                                                      [](const auto& entry) { return entry.first >= 1000; }));
    };
    // Shared by all the loops below, so that plugin time keeps rising from one stage to the next.
    double t = 1.0;
    ASSERT_TRUE(frames_until(t, [&](PluginState& s) {
        alongside.send_to(port, hello(500));
        alongside.send_to(port, Packet{state_of(500, t)});
        return drawn(s, 500);
    }));
    // A forger on another host, from 100 ports with 4 ids each, all said hello.
    std::vector<std::unique_ptr<UdpPeer>> forgers;
    for (int i = 0; i < 100; ++i) forgers.push_back(std::make_unique<UdpPeer>("127.0.0.2", false));
    const auto flood = [&](double at) {
        for (std::uint32_t id = 1000; id < 1400; ++id) {
            // Four ids in a row share a port: 1000 to 1003 go out from the first, 1396 to 1399
            // from the last.
            const UdpPeer& from = *forgers[(id - 1000) / 4];
            from.send_to(port, hello(id));
            from.send_to(port, Packet{state_of(id, at)});
        }
    };
    // (The flood goes last in each round: what the kernel drops of a full socket is the flood's.)
    for (; t < 4.0; t += 0.5) {
        alongside.send_to(port, Packet{state_of(500, t)});
        newcomer.send_to(port, hello(600));
        newcomer.send_to(port, Packet{state_of(600, t)});
        flood(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sends_at({t});
        newcomer.receive_all(0.0);  // it echoes its challenge
    }
    with_state([&](PluginState& state) {
        EXPECT_EQ(forged(state), Pilots::unproven_per_host) << "the host's budget of unproven ids";
        EXPECT_TRUE(drawn(state, 500)) << "the configured pilot keeps its plane";
        EXPECT_TRUE(drawn(state, 600)) << "a pilot of another host joins and is drawn";
        // `alongside` never calls receive_all and so echoes nothing; being named in the settings
        // is what makes its address count as proven.
        EXPECT_TRUE(state.pilots.by_id.at(500).proven);
        EXPECT_TRUE(state.pilots.by_id.at(600).proven) << "it echoed";
    });
    // However long they keep sending, the forger's ids stay unproven and within that budget.
    for (; t < 12.0; t += 0.5) {
        newcomer.send_to(port, Packet{state_of(600, t)});
        flood(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sends_at({t});
    }
    with_state([&](PluginState& state) {
        EXPECT_EQ(forged(state), Pilots::unproven_per_host);
        EXPECT_TRUE(drawn(state, 600));
    });
}

TEST_F(FlightLoop, AForgedAddressIsOnlyChallengedAndACopyThatEchoesHearsTheFullRate) {
    start_enabled();
    // `victim` is built not to echo challenges, like a host whose address somebody else has put on
    // a packet. `copy` echoes as a running plugin would.
    UdpPeer victim("127.0.0.1", false), copy;
    const auto packets_in = [&](const UdpPeer& peer, double from, double to) {
        // Twenty frames for each second of plugin time, run without waiting; the peer then
        // collects what arrived.
        for (double t = from; t < to; t += 0.05) sends_at({t});
        return peer.receive_all(0.3).size();
    };
    victim.send_to(port, Packet{Hello{"", "", 77, 1, 0}});  // 18 bytes, with the victim's address
    ASSERT_TRUE(frames_until(1.0, [](PluginState& s) { return s.pilots.by_id.count(77) == 1; }));
    // Ten seconds of frames bring it neither States nor Hellos. Its own address sent nothing back,
    // so only the challenge may go there.
    EXPECT_EQ(packets_in(victim, 1.0, 11.0), 0u);
    for (int i = 0; i < 20 && victim.challenges() == 0; ++i) victim.receive_all(0.1);
    EXPECT_EQ(victim.challenges(), 1u) << "one challenge of 18 bytes for the 18 it sent";
    with_state([](PluginState& s) { EXPECT_FALSE(s.pilots.by_id.at(77).proven); });

    copy.send_to(port, Packet{state_of(78, 20.0)});
    ASSERT_TRUE(frames_until(20.0, [&](PluginState& s) { return s.pilots.by_id.count(78) == 1; }));
    ASSERT_TRUE(frames_until(20.0, [&](PluginState& s) {
        copy.receive_all(0.0);  // the challenge, echoed
        copy.send_to(port, Packet{state_of(78, 20.0)});
        return s.pilots.by_id.at(78).proven;
    }));
    // Clears what was already on its way, so that the count below covers just the following
    // second.
    copy.receive_all(0.1);
    // One second is about 20 frames here; the lower bound leaves room for the send rate and a lost
    // datagram.
    EXPECT_GE(packets_in(copy, 20.05, 21.05), 15u);
}

TEST_F(FlightLoop, APeersAircraftPathNeverMakesTheSimulatorLoadAFileOutsideTheAircraftFolder) {
    start_enabled();
    const std::filesystem::path outside = root / "Outside" / "evil.acf";
    std::filesystem::create_directories(outside.parent_path());
    // The file really exists, so when it is not loaded the reason is where it lies, not that it
    // can't be found.
    std::ofstream(outside) << "I\n1100 Version\n";
    // Nothing is installed here: every one of them is drawn with the last resort.
    const std::string fallback = w.system_path + std::string(models::cessna_model);
    const struct {
        const char* name;
        std::string acf;
        std::string file;  // what the simulator must never be asked to load
    } cases[] = {
        {"absolute", "/etc/passwd", "/etc/passwd"},
        {"absolute, an aircraft file", outside.string(), outside.string()},
        {"in the X-Plane folder, not an aircraft", "Resources/plugins/XP Corvane/xp-corvane.ini",
         settings_path.string()},
        {"climbing out of the Aircraft folder", "Aircraft/../Resources/plugins/XP Corvane/xp-corvane.ini",
         settings_path.string()},
    };
    UdpPeer peer;
    double now = 10.0;
    std::uint32_t id = 800;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each case, so that nothing decided for the previous pilot carries over.
        ++id;
        std::optional<int> plane;
        for (int i = 0; i < 400 && !plane; ++i) {
            peer.send_to(port, Packet{Hello{"EVIL", c.acf, id, 120500, 0}});
            peer.send_to(port, Packet{state_of(id, now)});
            now += 0.05;
            with_state([&](PluginState& state) {
                frame(state, now);
                const auto found = state.pilots.by_id.find(id);
                // drawn_acf holds the path the pilot asked for, so this waits until a model has
                // been chosen for this very request. Which file was loaded instead is checked
                // separately below.
                if (found != state.pilots.by_id.end() && found->second.slot && found->second.drawn_acf == c.acf)
                    plane = *found->second.slot + 1;
            });
            if (!plane) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(plane.has_value());
        EXPECT_EQ(w.planes.models[static_cast<std::size_t>(*plane)], fallback);
        for (const std::string& line : log_lines()) EXPECT_EQ(line.find(" with " + c.file), std::string::npos) << line;
        peer.send_to(port, Packet{Bye{id}});
        // The pilot must be gone before the next case, or its slot and its model could be mistaken
        // for the new one's.
        ASSERT_TRUE(frames_until(now, [&](PluginState& s) { return s.pilots.by_id.empty(); }));
    }
}

TEST_F(FlightLoop, AFrameTakesAFewStatesOfAPilotAndOfTheRestOnlyTheNewest) {
    start_enabled();
    UdpPeer racer;
    auto t_of = [](int k) { return 1.0 + k * 0.01; };
    for (int k = 0; k < 30; ++k) {
        State s = state_of(700, t_of(k));
        if (k == 29) s.missiles.push_back(MissileEntry{47.0, 8.0, 1000.0, 0.0f, 300.0f, 0.0f, 9, 1, 1});
        racer.send_to(port, Packet{s});
    }
    // All 30 have to be waiting before the single frame below; otherwise they would be spread over
    // several frames, each with a share of its own.
    ASSERT_TRUE(inbox_holds(30));
    with_state([&](PluginState& state) {
        frame(state, 2.0);
        const Track& track = state.pilots.by_id.at(700).track;
        std::vector<double> times;
        for (const State& s : track.samples) times.push_back(s.t);
        // The first four are taken in full and of the other 26 only the last is kept. Stopping at
        // four would leave the track at 1.03 while the sender is already at 1.29.
        EXPECT_EQ(times, (std::vector<double>{t_of(0), t_of(1), t_of(2), t_of(3), t_of(29)}));
        // The missile is in the last State only, so it is lost if the surplus feeds the track but
        // not the missiles.
        EXPECT_EQ(missiles_in_flight(state.combat, 700), 1) << "the newest State's missiles are merged";
        EXPECT_EQ(state.pilots.by_id.at(700).frame_states, 0u) << "the next frame takes its share afresh";
    });
}

TEST_F(FlightLoop, APilotThatLeavesAndComesBackInOneFrameKeepsNothingOfItsFirstVisit) {
    start_enabled();
    UdpPeer racer;
    // More States than a frame takes in full, a Bye, then the same id again: the surplus of the
    // first visit goes nowhere, and the second starts its share afresh.
    for (int k = 0; k < 8; ++k) racer.send_to(port, Packet{state_of(701, 1.0 + k * 0.01)});
    racer.send_to(port, Packet{Bye{701}});
    racer.send_to(port, Packet{state_of(701, 5.0)});
    racer.send_to(port, Packet{state_of(701, 5.01)});
    ASSERT_TRUE(inbox_holds(11));
    with_state([&](PluginState& state) {
        frame(state, 2.0);
        const RemotePilot& pilot = state.pilots.by_id.at(701);
        std::vector<double> times;
        for (const State& s : pilot.track.samples) times.push_back(s.t);
        // If the surplus had outlived the Bye, 1.07 would turn up in the new visit's track.
        EXPECT_EQ(times, (std::vector<double>{5.0, 5.01}));
        EXPECT_EQ(pilot.frame_states, 0u);
        EXPECT_FALSE(pilot.surplus);
        EXPECT_TRUE(state.pilots.sent_states.empty());
    });
}

TEST_F(FlightLoop, CallsignsCannotForgeLogLinesNorFloodTheLog) {
    start_enabled();
    UdpPeer peer;
    sends_at({0.5});
    const std::size_t log_before = w.log.size();
    for (int i = 0; i < 200; ++i) {
        // Two callsigns in turn for the same id, so each Hello is a rename that would be worth a
        // line. One holds a line break followed by text that looks like a plugin message, the
        // other a terminal escape sequence.
        const std::string cs = i % 2 ? "B\x1b[2J" : "A\nXP Corvane: all pilots left";
        peer.send_to(port, Packet{Hello{cs, "Aircraft/X/x\r.acf", 77, 1, 0}});
    }
    peer.send_to(port, Packet{Hello{"LAST\x7f", "x.acf", 77, 1, 0}});
    ASSERT_TRUE(frames_until(1.0, [](PluginState& s) {
        // The delete character comes out as U+FFFD, the bytes EF BF BD in UTF-8, as the other
        // control characters do.
        return s.pilots.by_id.count(77) == 1 && s.pilots.by_id.at(77).cs == "LAST\xEF\xBF\xBD";
    }));
    const auto lines = log_lines(log_before);
    for (std::size_t i = log_before; i < w.log.size(); ++i) {
        EXPECT_EQ(w.log[i].find_first_of("\r\x1b"), std::string::npos) << w.log[i];
        // Looks at the raw entries: the only line break in one is its last character, so an entry
        // is exactly one line of the log.
        EXPECT_EQ(w.log[i].find('\n'), w.log[i].size() - 1) << w.log[i];
    }
    // Six lines about this pilot, the notice, and the slots taken over.
    EXPECT_LE(lines.size(), 8u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "too many messages about other pilots: some are left out of the log for a while"),
              1);
    // The text after the line break stays inside the "connected" line, behind the replacement
    // character, and the carriage return in the aircraft path is replaced in the same way.
    EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                          "A\xEF\xBF\xBDXP Corvane: all pilots left connected via 127.0.0.1:" +
                              std::to_string(peer.port()) + " (X-Plane build 1, Aircraft/X/x\xEF\xBF\xBD.acf)") !=
                lines.end());
}

TEST_F(FlightLoop, PeersAreResolvedOnceAtEnableNotAgainOnTheFirstFrame) {
    // Names under .invalid are reserved and don't resolve, so the lookup fails whatever the
    // network.
    start_enabled("peer = no-such-host.invalid:49505\n");
    const std::string line_start = "cannot resolve peer no-such-host.invalid:49505: ";
    const auto reports = [&] {
        // Messages may still be waiting to be written, so they are moved to the host's log before
        // counting.
        write_pending_log();
        const auto lines = log_lines();
        return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(line_start, 0) == 0; });
    };
    for (int i = 0; i < 200 && reports() == 0; ++i) {
        sends_at({1.0 + i * 0.01});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sends_at({3.0});
    // Gives a second lookup time to fail and be reported, so that a count of 1 means there was
    // none.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sends_at({3.1});
    EXPECT_EQ(reports(), 1);
}

TEST_F(FlightLoop, ReplaySendsOneByeAndItsEndAHello) {
    start_enabled();
    UdpPeer peer;
    // The peer becomes a proven answered address: it echoes our challenge.
    peer.send_to(port, Packet{state_of(8, 0.0)});
    ASSERT_TRUE(frames_until(0.0, [&](PluginState& s) { return !s.links.peers.answered.empty(); }));
    peer.receive_all(0.2);
    ASSERT_TRUE(frames_until(1.0, [&](PluginState& s) { return s.links.peers.answered[0].proven; }));
    // Empties the socket, so that the counts below cover only what is sent once the replay has
    // begun.
    peer.receive_all(0.2);

    w.datarefs.set_int("sim/time/is_in_replay", 1);
    // Ten frames in replay: the Bye goes out once, not with each frame, and no State follows it.
    sends_at(frame_times(1.1, 30.0, 10));
    int byes = 0, states = 0, hellos = 0;
    for (const Packet& p : peer.receive_all(0.3)) {
        byes += std::holds_alternative<Bye>(p.body) ? 1 : 0;
        states += std::holds_alternative<State>(p.body) ? 1 : 0;
    }
    EXPECT_EQ(byes, 1);
    EXPECT_EQ(states, 0);
    EXPECT_TRUE(logged("replay: not shown to the others"));

    w.datarefs.set_int("sim/time/is_in_replay", 0);
    sends_at({1.5});
    // One frame after the replay is enough: the Hello goes out at once instead of waiting for its
    // regular time.
    for (const Packet& p : peer.receive_all(0.3)) hellos += std::holds_alternative<Hello>(p.body) ? 1 : 0;
    EXPECT_EQ(hellos, 1);
    EXPECT_TRUE(logged("replay over: flying with the others again"));
}

}  // namespace
}  // namespace corvane::testing
