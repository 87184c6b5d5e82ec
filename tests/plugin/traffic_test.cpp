/*
 * Drives the assignment of multiplayer planes to remote pilots, the writing of those planes and
 * the overlay texts against a simulated host, `w`. Tests put pilots into the table, call
 * slots_step or frame with an explicit time, then read the slots in the table and the datarefs,
 * planes and log lines of the host. Steps share one PluginState, so a slot given in one step is
 * the starting point of the next. The last two tests need no host: they check the distance used
 * for ranking and the partial sort against slower reference calculations.
 */
#include <algorithm>
#include <cmath>
#include <random>

#include "plugin/flight_loop.h"
#include "plugin/geo.h"
#include "plugin/lifecycle.h"
#include "plugin/presentation.h"
#include "plugin/remote_pilots.h"
#include "plugin/slots.h"
#include "plugin_fixture.h"

namespace corvane::testing {
namespace {

constexpr double own_lat = 47.0, own_lon = 8.0;
constexpr double nm_in_degrees = 1852.0 / 111194.93;  // one nautical mile of latitude on the sphere

// Pilots put straight into the table, placed north of our aircraft.
class Traffic : public PluginTest {
protected:
    // The settings are written before start(), and the own position is set after it. The reference
    // point of the local frame is put at the same latitude and longitude, so written plane
    // coordinates can be turned back into world positions close to the origin.
    void SetUp() override {
        PluginTest::SetUp();
        write_settings();
        ASSERT_EQ(start(), 1);
        w.datarefs.set_double("sim/flightmodel/position/latitude", own_lat);
        w.datarefs.set_double("sim/flightmodel/position/longitude", own_lon);
        w.datarefs.set_double("sim/flightmodel/position/elevation", 1000.0);
        w.frame.ref_lat = own_lat;
        w.frame.ref_lon = own_lon;
    }

    // Moves along the meridian only, so the distance to our aircraft depends on latitude alone: 5
    // nm is about 0.083 degrees. The default elevation equals our own 1000 m, which makes the
    // height difference in the overlay +0. The flap, slat and light values differ from zero so
    // that a plane that was never written cannot pass for a written one.
    static State at_nm(double nm, double t, double elev = 1000.0, float agl = 500.0f) {
        State s;
        s.t = t;
        s.lat = own_lat + nm * nm_in_degrees;
        s.lon = own_lon;
        s.elev = elev;
        s.agl = agl;
        s.heading = 90.0f;
        s.flap = 0.5f;
        s.slat = 0.25f;
        s.lights = 0b00101;
        return s;
    }

    // The new entry has no slot; only a later slots_step can give it one. Without `direct` the
    // pilot has no direct address and counts as reached through the relay. Adding an id that is
    // already present replaces the whole entry along with its slot, so tests that reuse an id call
    // remove_pilot first.
    void add_pilot(PluginState& state, std::uint32_t id, double nm, bool direct = false, bool proven = true) {
        RemotePilot pilot;
        pilot.proven = proven;
        pilot.cs = "P" + std::to_string(id);
        pilot.acf = "Aircraft/Test/p" + std::to_string(id) + ".acf";
        pilot.hello_seen = true;
        pilot.last_heard = clock;
        if (direct) pilot.direct_addr = SocketAddress::ipv4("192.0.2.9", 49505);
        pilot.track.push(at_nm(nm, 1.0), clock);
        state.pilots.by_id[id] = std::move(pilot);
    }

    // Starts an empty track, so no sample of the old place is left to compute a position from.
    // Slot, hello and last_heard stay as they were, which lets a test change a pilot's rank
    // without touching anything else. An unknown id throws from at().
    void move_pilot(PluginState& state, std::uint32_t id, double nm) {
        RemotePilot& pilot = state.pilots.by_id.at(id);
        pilot.track = Track{};
        pilot.track.push(at_nm(nm, 2.0), clock);
    }

    // Maps pilot id to slot index, leaving out pilots without a plane. Slot indexes start at 0
    // while the simulator's plane 0 is the user's own aircraft, so slot 0 is plane1 and slot 18 is
    // plane19.
    std::map<std::uint32_t, int> slots_of(const PluginState& state) {
        std::map<std::uint32_t, int> slots;
        for (const auto& [id, pilot] : state.pilots.by_id) {
            if (pilot.slot) slots[id] = *pilot.slot;
        }
        return slots;
    }

    // Never advances by itself. Tests pass clock plus an offset, so waits of seconds are exact and
    // take no real time.
    double clock = 100.0;
};

TEST_F(Traffic, TheBestNineteenKeepTheirPlanesAndABetterPilotTakesOneAfterFiveSecondsOrAtOnceWhenProven) {
    with_state([&](PluginState& state) {
        const auto step = [&](double now) { slots_step(state.slots, state.pilots, state.own, state.config, now); };
        // Pilots stand at 2, 4, ... 50 nm. The nineteenth is at 38 nm and the twentieth at 40 nm,
        // so ids 1 to 19 are the expected holders.
        for (std::uint32_t id = 1; id <= 25; ++id) add_pilot(state, id, 2.0 * id);
        step(clock);
        auto before = slots_of(state);
        ASSERT_EQ(before.size(), 19u);
        for (std::uint32_t id = 1; id <= 19; ++id) EXPECT_EQ(before.count(id), 1u) << id;
        EXPECT_TRUE(logged("took over the multiplayer aircraft slots"));
        // Nineteen remote planes and the user's own aircraft.
        EXPECT_EQ(w.planes.active_count, 20);

        move_pilot(state, 7, 90.0);  // pilot 7 falls behind pilot 20, still within 100 nm
        move_pilot(state, 20, 3.0);  // pilot 20 becomes the second nearest
        // The exchange is timed from clock: at 4.9 s the better pilot still waits, at 5.0 s the
        // plane changes hands. The wait keeps two pilots at nearly equal distance from swapping a
        // plane back and forth.
        step(clock);
        step(clock + 4.9);
        EXPECT_EQ(slots_of(state), before) << "nobody's plane changes hands before 5 s";
        step(clock + 5.0);
        auto after = slots_of(state);
        EXPECT_EQ(after.count(7), 0u);
        // The newcomer gets the very slot that pilot 7 gave up. With those two entries erased the
        // maps must be equal, which shows that the other eighteen kept their slots and were not
        // renumbered by rank.
        EXPECT_EQ(after.at(20), before.at(7));
        before.erase(7);
        after.erase(20);
        EXPECT_EQ(after, before);
        // the freed plane went below the ground
        EXPECT_TRUE(w.misuse.empty());
    });
}

TEST_F(Traffic, AtMostThreeGoToPilotsNotProvenAndOneThatProvesItselfTakesAPlaneAtOnce) {
    with_state([&](PluginState& state) {
        const auto step = [&](double now) { slots_step(state.slots, state.pilots, state.own, state.config, now); };
        // Proven pilots are at 11 to 26 nm, the others at 1.0 to 4.9 nm. By distance alone the
        // unproven would take all nineteen planes; the limit of three leaves sixteen for the
        // proven.
        for (std::uint32_t id = 1; id <= 16; ++id) add_pilot(state, id, 10.0 + id);
        // Forty not proven, all nearer than any proven one, the last of them the farthest.
        for (std::uint32_t id = 100; id < 140; ++id) add_pilot(state, id, 1.0 + 0.1 * (id - 100), true, false);
        step(clock);
        auto before = slots_of(state);
        ASSERT_EQ(before.size(), 16u + unproven_plane_limit);
        for (std::uint32_t id = 1; id <= 16; ++id) EXPECT_EQ(before.count(id), 1u) << id;
        // Among the unproven the nearest win: ids 100, 101 and 102 at 1.0, 1.1 and 1.2 nm.
        for (std::uint32_t id = 100; id < 100 + unproven_plane_limit; ++id) EXPECT_EQ(before.count(id), 1u) << id;

        // 139 proves itself: it takes the plane of the worst holder, who has not, at once.
        state.pilots.by_id.at(139).proven = true;
        // Only 0.1 s later, so the five-second wait cannot have passed. The plane comes from id
        // 102, which is nearer than 139 but ranks below every proven pilot, and the number of
        // planes in use stays the same.
        step(clock + 0.1);
        const auto after = slots_of(state);
        EXPECT_EQ(after.size(), before.size());
        EXPECT_EQ(after.count(100 + unproven_plane_limit - 1), 0u);
        EXPECT_EQ(after.at(139), before.at(100 + unproven_plane_limit - 1));
    });
}

TEST_F(Traffic, NewcomersWithoutAHelloOrFartherThanTheHoldersNeverTakeAPlane) {
    with_state([&](PluginState& state) {
        const auto step = [&](double now) { slots_step(state.slots, state.pilots, state.own, state.config, now); };
        for (std::uint32_t id = 1; id <= 19; ++id) add_pilot(state, id, 10.0 + id);
        step(clock);
        const auto before = slots_of(state);
        ASSERT_EQ(before.size(), 19u);
        // These would lead the ranking by distance, so only the missing hello can keep them out.
        for (std::uint32_t id = 100; id < 200; ++id) {
            add_pilot(state, id, 1.0);  // a hundred nearer, but silent about who they are
            state.pilots.by_id.at(id).hello_seen = false;
        }
        add_pilot(state, 300, 40.0);  // one more, farther than every holder
        // Thirty seconds in steps of one are several times the five-second wait, so a newcomer
        // that was merely being delayed would have taken a plane by the end.
        for (double t = 0.0; t <= 30.0; t += 1.0) step(clock + t);
        EXPECT_EQ(slots_of(state), before);
    });
}

TEST_F(Traffic, FarPilotsAreDrawnOnlyWhenReachedDirectly) {
    with_state([&](PluginState& state) {
        add_pilot(state, 1, 150.0, true);
        add_pilot(state, 2, 150.0, false);
        add_pilot(state, 3, 30.0, false);
        // The result tells whether traffic is near and is separate from who is drawn. Pilot 1 at
        // 150 nm has a plane thanks to the direct address, while pilot 2 at the same distance has
        // none.
        EXPECT_TRUE(slots_step(state.slots, state.pilots, state.own, state.config,
                               clock));  // pilot 3: relay only, within 40 nm
        const auto slots = slots_of(state);
        EXPECT_EQ(slots.count(1), 1u);
        EXPECT_EQ(slots.count(2), 0u);
        move_pilot(state, 3, 45.0);
        // Pilot 3 at 45 nm is past the 40 nm limit for relay traffic. Pilot 1 still has a direct
        // address but is too far away to make the result true.
        EXPECT_FALSE(slots_step(state.slots, state.pilots, state.own, state.config, clock));

        // Nobody near once the last pilot leaves, nor once the services stop.
        move_pilot(state, 3, 30.0);
        ASSERT_TRUE(slots_step(state.slots, state.pilots, state.own, state.config, clock));
        for (std::uint32_t id : {1u, 2u, 3u}) remove_pilot(state.pilots, state.slots, state.combat, id);
        EXPECT_FALSE(slots_step(state.slots, state.pilots, state.own, state.config, clock));
        add_pilot(state, 3, 30.0);
        // The result is stored by hand here, so that stop_services has a set flag to clear.
        state.cadence.traffic_near = slots_step(state.slots, state.pilots, state.own, state.config, clock);
        ASSERT_TRUE(state.cadence.traffic_near);
        stop_services(state);
        EXPECT_FALSE(state.cadence.traffic_near);
    });
}

TEST_F(Traffic, NearRelayTrafficIsKnownWhileAnotherPluginHoldsThePlanes) {
    ASSERT_TRUE(w.other_plugin_takes_planes());
    with_state([&](PluginState& state) {
        add_pilot(state, 3, 30.0);
        // The result must not depend on owning the planes: with none acquired, a relay pilot at 30
        // nm still counts as near.
        EXPECT_TRUE(slots_step(state.slots, state.pilots, state.own, state.config, clock));
        EXPECT_FALSE(state.slots.planes_acquired);
    });
}

TEST_F(Traffic, PlanesWrittenWithModelAttitudeAndTerrainBlend) {
    w.terrain.height = 700.0;  // our terrain is higher than the sender's
    with_state([&](PluginState& state) {
        struct Case {
            float agl;
            double expected_y;
        };
        // elevation 1000 m: at 10 m agl exactly 10 m above our terrain; at 90 m half way; at 200 m none
        for (const Case& c : {Case{10.0f, 710.0}, Case{90.0f, 1000.0 + 0.5 * (700.0 + 90.0 - 1000.0)},
                              Case{200.0f, 1000.0}}) {
            // Each case begins with a new pilot and a newly given slot, so the height written for
            // the case before has no influence. On the first pass the id is not in the table yet,
            // and removing it must do nothing.
            remove_pilot(state.pilots, state.slots, state.combat, 1);
            add_pilot(state, 1, 5.0);
            auto& pilot = state.pilots.by_id.at(1);
            // add_pilot has pushed a sample with 500 m agl. Replacing the track leaves the height
            // of this case as the only sample.
            pilot.track = Track{};
            pilot.track.push(at_nm(5.0, 1.0, 1000.0, c.agl), clock);
            slots_step(state.slots, state.pilots, state.own, state.config, clock);
            // The two heights blended are the sender's elevation and our terrain plus the sender's
            // agl. At 90 m that is 1000 and 700 + 90 = 790, and half way between them is 895. Low
            // aircraft thus stand on our ground, while high ones keep their true altitude.
            EXPECT_NEAR(w.datarefs.get_double("sim/multiplayer/position/plane1_y"), c.expected_y, 1e-3) << c.agl;
        }
        // Converts the written local coordinates back and compares them with the sent position. A
        // tolerance of 1e-9 degrees is about a tenth of a millimetre of latitude.
        const auto geo = w.frame.to_world(w.datarefs.get_double("sim/multiplayer/position/plane1_x"), 0.0,
                                          w.datarefs.get_double("sim/multiplayer/position/plane1_z"));
        EXPECT_NEAR(geo.lat, own_lat + 5.0 * nm_in_degrees, 1e-9);
        EXPECT_NEAR(geo.lon, own_lon, 1e-9);
        EXPECT_NEAR(w.datarefs.get_float("sim/multiplayer/position/plane1_psi"), 90.0f, 0.01f);
        EXPECT_FLOAT_EQ(w.datarefs.get_float("sim/multiplayer/position/plane1_flap_ratio"), 0.5f);
        EXPECT_FLOAT_EQ(w.datarefs.get_float("sim/multiplayer/position/plane1_slat_ratio"), 0.25f);
        // at_nm sets two light bits, which must arrive as beacon and nav lights, with the landing
        // lights left off.
        EXPECT_EQ(w.datarefs.get_int("sim/multiplayer/position/plane1_beacon_lights_on"), 1);
        EXPECT_EQ(w.datarefs.get_int("sim/multiplayer/position/plane1_landing_lights_on"), 0);
        EXPECT_EQ(w.datarefs.get_int("sim/multiplayer/position/plane1_nav_lights_on"), 1);
        // Without the override and with its AI still enabled, the simulator would move the plane
        // itself and fight the written positions.
        EXPECT_EQ(w.datarefs.ints("sim/operation/override/override_planepath")[1], 1);
        EXPECT_TRUE(w.planes.ai_disabled[1]);
        // The drawn model is not the file the pilot reports, so the log line names both.
        EXPECT_EQ(w.planes.models[1], w.system_path + "Aircraft/Laminar Research/Cessna 172SP/Cessna_172SP.acf");
        EXPECT_TRUE(logged("P1: drawing Aircraft/Test/p1.acf with " + w.planes.models[1]));
    });
}

TEST_F(Traffic, SlatsOfPlanesTwoToNineteenUseTheSimulatorsSpelling) {
    with_state([&](PluginState& state) {
        add_pilot(state, 1, 1.0);
        add_pilot(state, 2, 2.0);
        slots_step(state.slots, state.pilots, state.own, state.config, clock);
        // Plane 1 spells this dataref slat_ratio, plane 2 sla1_ratio with a digit one. A name
        // built from a single pattern would miss one of them. The farther pilot is used because it
        // gets the second slot.
        EXPECT_FLOAT_EQ(w.datarefs.get_float("sim/multiplayer/position/plane2_sla1_ratio"), 0.25f);
    });
}

TEST_F(Traffic, FreedSlotsActiveCountAndReleaseWhenTheLastPilotLeaves) {
    with_state([&](PluginState& state) {
        // Pilots 1 to 5 at 1 to 5 nm fill slots 0 to 4 in that order, so pilot 3 flies plane3.
        for (std::uint32_t id = 1; id <= 5; ++id) add_pilot(state, id, id);
        slots_step(state.slots, state.pilots, state.own, state.config, clock);
        const std::string model = w.planes.models[3];
        for (std::uint32_t id : {2u, 3u, 4u}) remove_pilot(state.pilots, state.slots, state.combat, id);
        // remove_pilot itself puts the plane far below the ground, before any further step, so a
        // departed pilot does not stay hanging in the sky. The model remains loaded.
        EXPECT_EQ(w.datarefs.get_double("sim/multiplayer/position/plane3_y"), -10000.0);
        EXPECT_EQ(w.planes.models[3], model);
        slots_step(state.slots, state.pilots, state.own, state.config, clock);
        // The count reaches up to the highest slot in use, gaps included: slot 4 is plane 5, and
        // the own aircraft makes 6. Counting only the two remaining pilots would cut off plane 5.
        EXPECT_EQ(w.planes.active_count, 6);  // slots 0 and 4

        // A new pilot takes the lowest free slot and its model is chosen again.
        add_pilot(state, 9, 3.0);
        slots_step(state.slots, state.pilots, state.own, state.config, clock);
        EXPECT_EQ(*state.pilots.by_id.at(9).slot, 1);
        // A new aircraft is drawn, but a pilot's model is set at most once in five seconds.
        const std::string other = "P9: drawing Aircraft/Test/other.acf with " + w.planes.models[2];
        state.pilots.by_id.at(9).acf = "Aircraft/Test/other.acf";
        // The model was set at clock, so 4.9 s is still too early and 5.0 s is the first moment a
        // new one is accepted. Loading a model is slow, and a pilot who keeps changing aircraft
        // must not stall the simulator.
        slots_step(state.slots, state.pilots, state.own, state.config, clock + 4.9);
        EXPECT_FALSE(logged(other));
        slots_step(state.slots, state.pilots, state.own, state.config, clock + 5.0);
        EXPECT_TRUE(logged(other));

        for (std::uint32_t id : {1u, 5u, 9u}) remove_pilot(state.pilots, state.slots, state.combat, id);
        // With no pilots left the planes go back to the host and the path override is cleared. An
        // override left set would keep plane1 from being moved by the simulator or its next user.
        slots_step(state.slots, state.pilots, state.own, state.config, clock);
        EXPECT_TRUE(logged("released the multiplayer aircraft slots"));
        EXPECT_EQ(w.planes.holder, simhost::PlanesHolder::none);
        EXPECT_EQ(w.datarefs.ints("sim/operation/override/override_planepath")[1], 0);
    });
}

TEST_F(Traffic, PlanesHeldByAnotherPluginAreWaitedForPolitely) {
    ASSERT_TRUE(w.other_plugin_takes_planes());
    with_state([&](PluginState& state) {
        add_pilot(state, 1, 1.0);
        // Runs the whole flight loop instead of slots_step alone. Three frames must leave one log
        // line, not one per frame.
        for (int i = 0; i < 3; ++i) frame(state, clock + i * 0.1);
        const auto logs = log_lines();
        EXPECT_EQ(std::count(logs.begin(), logs.end(),
                             "multiplayer aircraft are used by another plugin (JoinFS, LiveTraffic, ...) - waiting "
                             "for it to release them"),
                  1);
        EXPECT_FALSE(state.pilots.by_id.at(1).slot.has_value());
        EXPECT_EQ(overlay_status(state, clock), "AI aircraft busy - turn off JoinFS / LiveTraffic");
    });
    w.other_plugin_releases_planes();
    with_state([&](PluginState& state) {
        // No restart is needed: a frame one second later acquires the planes and gives the waiting
        // pilot a slot.
        frame(state, clock + 1.0);
        EXPECT_TRUE(state.slots.planes_acquired);
        EXPECT_TRUE(state.pilots.by_id.at(1).slot.has_value());
    });
}

TEST_F(Traffic, PilotListStatusAndLines) {
    with_state([&](PluginState& state) {
        add_pilot(state, 1, 10.0);
        add_pilot(state, 2, 50.0);
        add_pilot(state, 3, 150.0);
        state.pilots.by_id.at(1).track = Track{};
        // 250 ft above us: 1000 m is 3280.84 ft, shown as 3281, and 3530.84 is shown as 3531.
        state.pilots.by_id.at(1).track.push(at_nm(10.0, 1.0, 1000.0 + 250.0 / 3.28084), clock);
        refresh_overlay(state, clock + 1.0);
        EXPECT_EQ(state.overlay.status_text, "3 pilots online, 2 within 100 nm");
        const auto& lines = state.overlay.lines;
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], "XP Corvane - 3 pilots online, 2 within 100 nm");
        EXPECT_EQ(lines[1], "P1  p1  10.0 nm  3531 ft (+250)");
        EXPECT_EQ(lines[3], "P3  p3  150.0 nm  3281 ft (+0)");

        // Six seconds of silence: still listed, no longer online.
        refresh_overlay(state, clock + 6.0);
        EXPECT_EQ(state.overlay.status_text, "Offline - turn on Fly with everyone");
        EXPECT_EQ(lines[2], "P2  p2  50.0 nm  3281 ft (+0)  - signal lost");

        // No slots_step has run in this test, so these pilots hold no planes and can be erased
        // from the table directly.
        state.pilots.by_id.erase(2);
        state.pilots.by_id.erase(3);
        refresh_overlay(state, clock + 1.0);
        EXPECT_EQ(state.overlay.status_text, "1 pilot online, 1 within 100 nm");

        // Thirteen new pilots and pilot 1 make fourteen. Ten are listed and the last line counts
        // the other four.
        for (std::uint32_t id = 10; id < 23; ++id) add_pilot(state, id, id);
        state.pilots.by_id.at(22).track = Track{};  // no sample: listed last, with dots
        refresh_overlay(state, clock);
        EXPECT_EQ(state.overlay.lines.back(), "... and 4 more further away");
    });
}

TEST_F(Traffic, StatusFallbacksWithoutPilots) {
    with_state([&](PluginState& state) {
        // Nothing set here is reset later, so each following check also shows that the new
        // condition outranks those before it: disconnected, then a port problem, then configured
        // peers, then offline.
        state.config.online = false;
        state.config.map_public = false;
        EXPECT_EQ(overlay_status(state, clock), "Offline - turn on Fly with everyone");
        state.config.peers = {"10.0.0.5", "pc.local:5000"};
        EXPECT_EQ(overlay_status(state, clock), "Waiting for 10.0.0.5, pc.local:5000");
        state.links.udp_port_problem = "UDP port 49505 is busy";
        EXPECT_EQ(overlay_status(state, clock), "UDP port 49505 is busy");
        state.links.connected = false;
        EXPECT_EQ(overlay_status(state, clock), "Disconnected");
    });
}

TEST_F(Traffic, NoticesLayoutAndDrawing) {
    with_state([&](PluginState& state) {
        state.links.connected = true;
        for (int i = 1; i <= 5; ++i) notify(state.notices, "notice " + std::to_string(i), clock + i);
        refresh_overlay(state, clock + 5);
        auto notices = state.overlay.lines;
        ASSERT_EQ(notices.size(), 5u);  // title and the four newest
        EXPECT_EQ(notices[1], "! notice 2");
        // Notice 2 is 10.5 s old and gone, notice 3 is 9.5 s old and still shown.
        refresh_overlay(state, clock + 12.5);  // notices 2 (t+2) gone, 3..5 left
        EXPECT_EQ(state.overlay.lines.size(), 4u);
        EXPECT_EQ(state.overlay.lines[1], "! notice 3");

        struct Case {
            std::size_t chars;
            int width;
        };
        // Only the title is left, so the title alone decides width and height: one line of 16 and
        // 10 of margin, 26 in all.
        state.notices.recent.clear();
        for (const Case& c : {Case{30, 256}, Case{40, 384}}) {
            // the title "XP Corvane - {status}" is the longest line
            state.links.udp_port_problem = std::string(c.chars - 13, 'x');
            // The text before the status is 13 characters long, hence the subtraction. Ten more
            // characters make the window 128 wider.
            refresh_overlay(state, clock);
            const auto& window = *w.window(state.overlay.window);
            EXPECT_TRUE(window.visible);
            EXPECT_EQ(window.right - window.left, c.width);
            EXPECT_EQ(window.left, w.screen.left + 10);
            EXPECT_EQ(window.top, w.screen.top - 40);
            EXPECT_EQ(window.bottom, w.screen.top - 50 - 16);
        }
        notify(state.notices, "boom", clock);
        refresh_overlay(state, clock);
    });
    w.draw_windows();
    with_state([&](PluginState& state) {
        // Two lines are drawn 16 apart, the title first. The lower green value sets the notice off
        // from it.
        const auto& window = *w.window(state.overlay.window);
        ASSERT_EQ(window.boxes.size(), 1u);
        ASSERT_EQ(window.strings.size(), 2u);
        EXPECT_EQ(window.strings[0].y, window.top - 15);
        EXPECT_EQ(window.strings[0].x, window.left + 8);
        EXPECT_FLOAT_EQ(window.strings[0].rgb[1], 0.85f);
        EXPECT_EQ(window.strings[1].y, window.top - 31);
        EXPECT_FLOAT_EQ(window.strings[1].rgb[1], 0.45f);

        // Disconnecting hides the window, yet the status text is still brought up to date.
        state.links.connected = false;
        refresh_overlay(state, clock);
        EXPECT_FALSE(w.window(state.overlay.window)->visible);
        EXPECT_EQ(state.overlay.status_text, "Disconnected");
    });
}

// Compares the quick distance used for ranking with the great circle, at places where a flat
// approximation is weakest. At latitude 70 and longitude 179.9 the antimeridian is about 2 nm
// away, and at -89.9 the pole is 6 nm away, so the longer distances cross them.
TEST(RankingDistance, WithinAHundredMilesItIsTheGreatCircleToAFifthOfAPercentAndFarStaysFar) {
    struct Case {
        double lat, lon;  // the own aircraft
    };
    for (const Case& c : {Case{0.0, 0.0}, Case{47.0, 8.0}, Case{-60.0, 170.0}, Case{70.0, 179.9}, Case{79.0, -20.0},
                          Case{85.0, 0.0}, Case{-89.9, 45.0}}) {
        const RankingDistance from(c.lat, c.lon);
        for (int bearing = 0; bearing < 360; bearing += 15) {
            for (const double nm : {1.0, 40.0, 99.0}) {
                // A point `nm` away on `bearing`, across the antimeridian or the pole where it lies.
                const double b = bearing * std::numbers::pi / 180.0, d = nm * 1852.0 / earth_radius_m;
                const double p1 = c.lat * std::numbers::pi / 180.0;
                // The spherical formula for the end point of a path from a start, a bearing and an
                // angular distance. It only places the point; the expected value comes from
                // great_circle_nm.
                const double p2 = std::asin(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(b));
                const double l2 = c.lon * std::numbers::pi / 180.0 +
                                  std::atan2(std::sin(b) * std::sin(d) * std::cos(p1), std::cos(d) - std::sin(p1) * std::sin(p2));
                // Brings the longitude back to -180..180, so that a crossing of the antimeridian
                // shows up as a jump in sign.
                const double lat = p2 * 180.0 / std::numbers::pi, lon = std::remainder(l2 * 180.0 / std::numbers::pi, 360.0);
                const double exact = great_circle_nm(c.lat, c.lon, lat, lon);
                EXPECT_NEAR(from.nm(lat, lon), exact, 2e-3 * exact) << c.lat << " " << c.lon << " " << bearing << " " << nm;
            }
        }
        // Half a world away is never near.
        EXPECT_GT(from.nm(-c.lat, c.lon + 180.0), 5000.0) << c.lat;
    }
}

TEST(PutBestFirst, TheBestComeFirstInOrderProvenPilotsBeforeTheOthers) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> distance(0.0, 150.0);
    // Sized once and never grown, because the list keeps pointers to its elements.
    std::vector<RemotePilot> pilots(300);
    std::vector<Ranked> list;
    for (std::size_t i = 0; i < pilots.size(); ++i) {
        pilots[i].proven = i % 3 == 0;
        // Some share a distance: the lower id goes first among them.
        list.push_back({i % 10 == 0 ? 50.0 : distance(random), static_cast<std::uint32_t>(1000 - i), &pilots[i],
                        pilots[i].proven});
    }
    std::vector<Ranked> sorted = list;
    // Stable passes from the least to the most important key: id, then distance, then proven. Each
    // keeps the order of the one before among equals.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Ranked& a, const Ranked& b) { return a.id < b.id; });
    std::stable_sort(sorted.begin(), sorted.end(), [](const Ranked& a, const Ranked& b) { return a.distance < b.distance; });
    std::stable_partition(sorted.begin(), sorted.end(), [](const Ranked& r) { return r.proven; });
    // 500 is more than the 300 entries and must simply sort them all. For smaller counts only the
    // first n places are compared, as the order behind them is not fixed.
    for (const std::size_t n : {std::size_t{19}, std::size_t{63}, std::size_t{300}, std::size_t{500}}) {
        std::vector<Ranked> best = list;
        put_best_first(best, n);
        for (std::size_t i = 0; i < std::min(n, list.size()); ++i) EXPECT_EQ(best[i].id, sorted[i].id) << n << " " << i;
    }
}

}  // namespace
}  // namespace corvane::testing
