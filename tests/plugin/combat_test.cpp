/*
 * Exercises the combat code against a simulated X-Plane host: own weapons being sampled, other
 * pilots' missiles being drawn, hits and collisions being judged, damage being applied and
 * repaired. Tests build pilots and missile reports by hand, call the combat functions inside
 * with_state, then look at what reached the host: object instances, failure datarefs, log lines,
 * or packets at a UDP peer. Time is a number handed to the calls, so seconds pass without waiting,
 * and the rising times and the order of calls are part of the scenario. Sender time and local time
 * differ by the offset that add_pilot's track sample sets up.
 */
#include "plugin/combat.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "plugin/flight_loop.h"
#include "plugin/lifecycle.h"
#include "plugin/presentation.h"
#include "plugin/remote_pilots.h"
#include "plugin_fixture.h"

// The plugin's own stop entry point. Tests call it directly to stop the plugin in mid-test, and
// the declaration needs C linkage to match the exported symbol.
extern "C" void XPluginStop();

namespace corvane::testing {
namespace {

constexpr double own_lat = 47.0, own_lon = 8.0, own_elev = 1000.0;
// Degrees of latitude in one metre, on a sphere of radius 6,371,000 m, where a degree is
// 111,194.93 m. Offsets in metres are multiplied by it: 400 m north is about 0.0036 degrees.
constexpr double metre_lat = 1.0 / 111194.92664455873;

std::string failure(const std::string& name) { return "sim/operation/failures/" + name; }

// The failures that read 6 (failed) in the simulator.
std::vector<std::string> failed_now(simhost::World& w) {
    std::vector<std::string> failed;
    for (const simhost::Dataref* r : w.datarefs.all()) {
        // rfind with start 0 matches only at the front of the name, so this is a prefix test. The
        // result keeps the order of datarefs.all(), which is why a comparison of several names
        // sorts both sides first.
        if (r->name.rfind("sim/operation/failures/rel_", 0) == 0 && r->i == 6) failed.push_back(r->name);
    }
    return failed;
}

// Fixture with the plugin running, our aircraft at a known place and the local frame's origin at
// the same latitude and longitude. With the origin there, local north and true north agree, so a
// missile flying north has heading 0.
class Combat : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        start_enabled(settings_extra);  // the UDP link, for hits sent to `peer`
        w.frame.ref_lat = own_lat;
        w.frame.ref_lon = own_lon;
        w.datarefs.set_double("sim/flightmodel/position/latitude", own_lat);
        w.datarefs.set_double("sim/flightmodel/position/longitude", own_lon);
        w.datarefs.set_double("sim/flightmodel/position/elevation", own_elev);
    }

    // A pilot that said hello, last heard at `clock`, flying `metres` north of us.
    RemotePilot& add_pilot(PluginState& state, std::uint32_t id, double metres, double heading = 0.0) {
        // The sample below is stamped 50.0 by the sender and pushed at local time 100.0, so the
        // track's clock offset comes out as 50. Tests turn sender time into local time with it;
        // changing either number shifts every shown time derived from it.
        RemotePilot pilot;
        pilot.cs = "P" + std::to_string(id);
        pilot.hello_seen = true;
        pilot.half_span = 5.0f;
        pilot.last_heard = clock;
        pilot.direct_addr = SocketAddress::ipv4("127.0.0.1", peer.port());
        // Pilots share the one peer address, so it is entered once, by the first pilot added; the
        // last value marks it as proven.
        if (state.links.peers.answered.empty()) {  // the peer proved its address
            state.links.peers.answered.push_back({*pilot.direct_addr, clock, true});
        }
        State s;
        s.id = id;
        s.t = 50.0;
        s.lat = own_lat + metres * metre_lat;
        s.lon = own_lon;
        s.elev = own_elev;
        s.heading = static_cast<float>(heading);
        pilot.track.push(s, clock);
        // The reference points into the table, so a caller can still adjust the stored pilot, as
        // the hit test does to make one look silent for 6 s. Adding the same id again overwrites
        // the entry.
        return state.pilots.by_id[id] = std::move(pilot);
    }

    // A State from pilot `id` at sender time t carrying one missile.
    State missile_state(std::uint32_t id, double t, std::uint8_t mode, double metres_north, float vn = 300.0f) {
        State s;
        s.id = id;
        s.t = t;
        s.lat = own_lat;
        s.lon = own_lon;
        s.elev = own_elev;
        MissileEntry e;
        // The missile's place is measured from our aircraft, not from the pilot who fired it. That
        // pilot may be 3000 m away while the missile is 15 m from us.
        e.lat = own_lat + metres_north * metre_lat;
        e.lon = own_lon;
        e.elev = own_elev;
        e.vn = vn;
        // The slot is the same in each report, so later reports for one pilot update the same
        // missile instead of adding a second one.
        e.slot = 4;
        e.mode = mode;
        s.missiles = {e};
        return s;
    }

    // Matches the end of the path, since objects are loaded under a folder prefix. The pointers
    // lead into the host's own table; drawing can create and destroy instances, so the tests ask
    // again after each draw.
    std::vector<const simhost::Instance*> instances_of(const std::string& file) {
        std::vector<const simhost::Instance*> found;
        for (const auto& [id, inst] : w.instances) {
            const auto& path = w.objects.at(inst.object).path;
            if (path.size() >= file.size() && path.compare(path.size() - file.size(), file.size(), file) == 0)
                found.push_back(&inst);
        }
        return found;
    }

    // Turns an instance's local coordinates into latitude, longitude and altitude with the frame
    // as it is now. The instance must already have been given a position.
    simhost::Geo world_of(const simhost::Instance& inst) {
        return w.frame.to_world(inst.position->x, inst.position->y, inst.position->z);
    }

    // Extra lines for the settings file. SetUp starts the plugin with them, so a derived fixture
    // has to fill this in before it calls Combat::SetUp.
    std::string settings_extra;
    // Local time in seconds that tests pass as "now"; it moves only when a test adds to it.
    double clock = 100.0;
    // Stands in for the other pilots on the network: whatever the plugin sends to any of them
    // arrives here, and tests tell the packets apart by their target.
    UdpPeer peer;
};

TEST_F(Combat, StartWritesAndLoadsTheObjectsAndStopUnloadsThem) {
    const auto dir = plugin_dir / "objects";
    for (const char* name : {"corvane_missile.obj", "corvane_puff.obj", "corvane_blast.obj", "corvane.png"})
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / name)) << name;
    ASSERT_EQ(w.live_objects(), 3);
    // Paths mapped to the host's parsed objects. The pointers lead into w.objects, so they are
    // used before the stop below unloads anything.
    std::map<std::string, const simhost::ObjFile*> loaded;
    for (const auto& [id, object] : w.objects) loaded[object.path] = &object.obj;
    const std::string rel = "Resources/plugins/XP Corvane/objects/";
    ASSERT_EQ(loaded.count(rel + "corvane_missile.obj"), 1u) << "handed over relative to the simulator folder";
    const auto& missile = *loaded[rel + "corvane_missile.obj"];
    // 192 indices make 64 triangles over 128 vertices.
    EXPECT_EQ(missile.vertices.size(), 128u);
    EXPECT_EQ(missile.indices.size(), 192u);
    EXPECT_EQ(missile.attributes, std::vector<std::string>{"ATTR_no_cull"});
    EXPECT_EQ(missile.texture, "corvane.png");
    const auto& blast = *loaded[rel + "corvane_blast.obj"];
    // One draw command, starting at index 0 and taking 36 indices, which is 12 triangles.
    EXPECT_EQ(blast.tris, (std::vector<std::pair<int, int>>{{0, 36}}));
    EXPECT_EQ(blast.attributes, (std::vector<std::string>{"ATTR_no_cull", "ATTR_no_shadow"}));

    // Puts instances on screen first, so that the stop has to destroy them as well as unload the
    // objects they were made from.
    with_state([&](PluginState& state) {
        add_pilot(state, 9, 500);
        merge_missiles(state.combat, 9, missile_state(9, 50.0, 1, 400), clock);
        draw_missiles(state.combat, state.pilots, state.config.delay, clock);
    });
    EXPECT_GT(w.live_instances(), 0);
    XPluginStop();
    EXPECT_EQ(w.live_instances(), 0);
    EXPECT_EQ(w.live_objects(), 0);
    EXPECT_TRUE(w.misuse.empty()) << w.misuse.front();
}

// Starts the plugin twice, the second time with a plain file occupying the name of the objects
// folder, so that the folder can't be created.
class CombatBlockedFolder : public Combat {
protected:
    void SetUp() override {
        // Files of an earlier start, then a file where the folder should be created.
        PluginTest::SetUp();
        write_settings();
        ASSERT_EQ(start(), 1);
        XPluginStop();
        std::filesystem::rename(plugin_dir / "objects", root / "old-objects");
        std::ofstream(plugin_dir / "objects") << "in the way";
        // Taken after the first run has stopped, so log_lines(from) shows the second start alone.
        from = w.log.size();
        ASSERT_EQ(start(), 1);
    }
    std::size_t from = 0;
};

TEST_F(CombatBlockedFolder, OneLineAndStartGoesOn) {
    const auto lines = log_lines(from);
    ASSERT_FALSE(lines.empty());
    // Only the front of the line is compared, since the text after the colon is the system's own
    // wording of the error.
    EXPECT_EQ(lines[0].rfind("cannot write " + (plugin_dir / "objects").string() + ": ", 0), 0u) << lines[0];
    int cannot_load = 0;
    for (const auto& l : lines) cannot_load += l.rfind("cannot load ", 0) == 0 ? 1 : 0;
    // One line for each of the three objects. The start still returned 1 in SetUp: without its
    // objects the plugin runs on and simply has none loaded.
    EXPECT_EQ(cannot_load, 3);
    EXPECT_TRUE(logged("0.6.7 started (X-Plane build 121100), settings: " + settings_path.string()));
    EXPECT_EQ(w.live_objects(), 0);
    XPluginStop();
    EXPECT_TRUE(w.misuse.empty());
}

TEST_F(Combat, OwnWeaponsAreSampledAsTheSimulatorReportsThem) {
    auto& d = w.datarefs;
    d.set_int("sim/weapons/weapon_count", 40);  // only 25 slots exist
    // The arrays have 25 entries although the count claims 40. Slots 2 and 24 are flying; 24 is
    // the last valid index, so a loop that trusted the count would run past the end right after
    // it.
    std::vector<int> modes(25, 0);
    modes[2] = 1;
    modes[24] = 1;
    d.set_ints("sim/weapons/action_mode", modes);
    d.set_ints("sim/weapons/type", std::vector<int>(25, 300));
    d.set_floats("sim/weapons/vz", std::vector<float>(25, -250.0f));  // local -z is north here
    d.set_floats("sim/weapons/y", std::vector<float>(25, 1000.0f));
    with_state([&](PluginState& state) {
        auto entries = sample_weapons(state.combat, state.config.weapons_log, 10.0);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].slot, 2);
        EXPECT_EQ(entries[1].slot, 24);
        // The type dataref says 300, which does not fit the one-byte kind and is capped at 255
        // rather than wrapped to 44.
        EXPECT_EQ(entries[0].kind, 255);
        EXPECT_EQ(entries[0].mode, 1);
        EXPECT_NEAR(entries[0].vn, 250.0f, 0.5f);
        EXPECT_NEAR(entries[0].ve, 0.0f, 0.5f);
        // x and z were left at 0, so the weapon is over the frame's origin: its height is the
        // local y of 1000 and its latitude is ours.
        EXPECT_NEAR(entries[0].elev, 1000.0, 1e-6);
        EXPECT_NEAR(entries[0].lat, own_lat, 1e-9);

        modes[2] = 2;
        d.set_ints("sim/weapons/action_mode", modes);
        // The change from mode 1 to mode 2 between two samples is what records a detonation. What
        // was seen per slot is kept in state.combat, so these calls depend on each other and on
        // rising times.
        entries = sample_weapons(state.combat, state.config.weapons_log, 10.1);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].mode, 2);
        EXPECT_EQ(state.combat.detonations.size(), 1u);
        // 1.4 s after the change was seen at 10.1 the exploded weapon is still reported; the next
        // sample, at 1.6 s, drops it.
        EXPECT_EQ(sample_weapons(state.combat, state.config.weapons_log, 11.5).size(), 2u);
        EXPECT_EQ(state.combat.detonations.size(), 1u) << "one detonation per explosion";
        entries = sample_weapons(state.combat, state.config.weapons_log,
                                 11.7);  // 1.6 s after the change: no longer sent
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].slot, 24);
    });
}

TEST_F(Combat, WeaponsLogWritesFlyingEveryTimeAndAChangeOnce) {
    // SetUp has already started the plugin with the default settings, so it is stopped and started
    // again for the new setting to be read.
    XPluginStop();
    start_enabled("weapons_log = 1\n");
    auto& d = w.datarefs;
    d.set_int("sim/weapons/weapon_count", 1);
    d.set_ints("sim/weapons/action_mode", {1});
    d.set_floats("sim/weapons/x", {12.25f});
    const std::size_t from = w.log.size();
    with_state([&](PluginState& state) {
        sample_weapons(state.combat, state.config.weapons_log, 1.0);
        sample_weapons(state.combat, state.config.weapons_log, 1.1);
        d.set_ints("sim/weapons/action_mode", {2});
        sample_weapons(state.combat, state.config.weapons_log, 1.2);
        sample_weapons(state.combat, state.config.weapons_log, 1.3);
    });
    // 12.25 is exact in binary, so printing one decimal meets a tie, which rounds to the even
    // digit: 12.2, not 12.3.
    const std::string flying = "wpn 0: type 0 mode 1 pos 12.2 0.0 0.0 vel 0.0 0.0 0.0";
    // Four samples give three lines: flying at 1.0 and 1.1, exploded at 1.2, and nothing at 1.3
    // because the mode had not changed again.
    EXPECT_EQ(log_lines(from), (std::vector<std::string>{flying, flying,
                                                         "wpn 0: type 0 mode 2 pos 12.2 0.0 0.0 vel 0.0 0.0 0.0"}));
}

TEST_F(Combat, RemoteMissileFliesPuffsExplodesAndFades) {
    with_state([&](PluginState& state) {
        add_pilot(state, 9, 2000);
        const double offset = *state.pilots.by_id.at(9).track.clock_offset;  // local minus sender time
        const double delay = state.config.delay;
        merge_missiles(state.combat, 9, missile_state(9, 50.0, 1, 400), clock);
        // Shown sender time 50.2: the body 0.2 s along the report.
        const double now = 50.2 + offset + delay;
        draw_missiles(state.combat, state.pilots, state.config.delay, now);
        auto bodies = instances_of("corvane_missile.obj");
        ASSERT_EQ(bodies.size(), 1u);
        // The report put it 400 m north at 300 m/s, so 0.2 s later it is at 400 + 300 * 0.2 = 460
        // m.
        EXPECT_NEAR(world_of(*bodies[0]).lat, own_lat + (400 + 60) * metre_lat, 0.2 * metre_lat);
        EXPECT_NEAR(bodies[0]->position->heading, 0.0f, 0.01f);
        EXPECT_EQ(instances_of("corvane_puff.obj").size(), 1u);
        draw_missiles(state.combat, state.pilots, state.config.delay, now + 0.02);
        EXPECT_EQ(instances_of("corvane_puff.obj").size(), 1u) << "at most one puff in 0.05 s";
        draw_missiles(state.combat, state.pilots, state.config.delay, now + 0.06);
        EXPECT_EQ(instances_of("corvane_puff.obj").size(), 2u);
        EXPECT_EQ(missiles_in_flight(state.combat, 9), 1);

        // Reported exploded 0.3 s ahead of the shown time: the blast waits for it.
        merge_missiles(state.combat, 9, missile_state(9, 50.56, 2, 500, 0.0f), now + 0.06);
        draw_missiles(state.combat, state.pilots, state.config.delay, now + 0.1);
        EXPECT_TRUE(instances_of("corvane_blast.obj").empty());
        bodies = instances_of("corvane_missile.obj");
        ASSERT_EQ(bodies.size(), 1u);
        // 0.1 s after the first draw the shown time is 50.3, so the body is at 400 + 300 * 0.3 =
        // 490 m. The explosion report is already merged but must not replace the report the body
        // flies on.
        EXPECT_NEAR(world_of(*bodies[0]).lat, own_lat + (400 + 90) * metre_lat, 0.2 * metre_lat)
            << "still flying on the last report in flight, not waiting at the blast point";
        draw_missiles(state.combat, state.pilots, state.config.delay, now + 0.32);
        ASSERT_EQ(instances_of("corvane_blast.obj").size(), 1u);
        EXPECT_TRUE(instances_of("corvane_missile.obj").empty());
        // The blast sits where the explosion was reported. Carrying on along the old report would
        // have given 400 + 300 * 0.52 = 556 m instead.
        EXPECT_NEAR(world_of(*instances_of("corvane_blast.obj")[0]).lat, own_lat + 500 * metre_lat, 0.01 * metre_lat);
        EXPECT_EQ(missiles_in_flight(state.combat, 9), 0);
        draw_missiles(state.combat, state.pilots, state.config.delay, now + 3.2);
        EXPECT_TRUE(instances_of("corvane_puff.obj").empty());
        EXPECT_TRUE(instances_of("corvane_blast.obj").empty());
        // The entry goes only after its puffs and blast have faded; if it stayed, the table would
        // grow with each missile fired.
        EXPECT_TRUE(state.combat.remote_missiles.empty());
    });
}

TEST_F(Combat, PuffsAndBlastKeepTheirPlaceWhenTheLocalOriginMoves) {
    with_state([&](PluginState& state) {
        add_pilot(state, 9, 2000);
        const double now = 50.2 + *state.pilots.by_id.at(9).track.clock_offset + state.config.delay;
        merge_missiles(state.combat, 9, missile_state(9, 50.0, 1, 400), now);
        // Both reports are merged before anything is drawn. At the shown time 50.2 the explosion
        // at 50.3 is still to come, so the first draw shows the body and leaves a puff at 460 m.
        merge_missiles(state.combat, 9, missile_state(9, 50.3, 2, 500, 0.0f), now);
        draw_missiles(state.combat, state.pilots, state.config.delay,
                      now);  // flying: the body and the first puff
        draw_missiles(state.combat, state.pilots, state.config.delay, now + 0.1);  // exploded: the blast
        ASSERT_EQ(instances_of("corvane_puff.obj").size(), 1u);
        ASSERT_EQ(instances_of("corvane_blast.obj").size(), 1u);
        const simhost::Geo puff = world_of(*instances_of("corvane_puff.obj")[0]);
        const simhost::Geo blast = world_of(*instances_of("corvane_blast.obj")[0]);
        EXPECT_NEAR(blast.lat, own_lat + 500 * metre_lat, 0.01 * metre_lat);

        // The simulator shifts its local frame 20 km north-east; the effects stay where they were.
        w.frame.ref_lat = own_lat + 0.15;
        w.frame.ref_lon = own_lon + 0.2;
        // Local coordinates mean another place once the origin has moved, so this draw has to work
        // them out again from latitude and longitude. The body is gone by now, so no new puff
        // joins the one compared.
        draw_missiles(state.combat, state.pilots, state.config.delay, now + 0.12);
        for (const auto& [file, before] : {std::pair{"corvane_puff.obj", puff}, std::pair{"corvane_blast.obj", blast}}) {
            const auto found = instances_of(file);
            ASSERT_EQ(found.size(), 1u) << file;
            const simhost::Geo after = world_of(*found[0]);
            EXPECT_NEAR(after.lat, before.lat, 0.05 * metre_lat) << file;
            EXPECT_NEAR(after.lon, before.lon, 0.05 * metre_lat) << file;
            EXPECT_NEAR(after.alt, before.alt, 0.05) << file;
            // Away from the origin the local axes are turned against true north, so the heading
            // has to follow that angle under the new frame.
            EXPECT_NEAR(found[0]->position->heading, w.frame.north_offset(after.lat, after.lon), 0.01) << file;
        }
    });
}

TEST_F(Combat, SilentMissileIsLostWithoutABlastAndGoesWithItsPilot) {
    with_state([&](PluginState& state) {
        add_pilot(state, 9, 2000);
        merge_missiles(state.combat, 9, missile_state(9, 50.0, 1, 400), clock);
        draw_missiles(state.combat, state.pilots, state.config.delay, clock);
        EXPECT_EQ(instances_of("corvane_missile.obj").size(), 1u);
        // No report for 2.1 s: the missile is dropped, and since nobody reported an explosion
        // there must be no blast.
        draw_missiles(state.combat, state.pilots, state.config.delay, clock + 2.1);
        EXPECT_TRUE(instances_of("corvane_missile.obj").empty());
        EXPECT_TRUE(instances_of("corvane_blast.obj").empty());
        EXPECT_EQ(instances_of("corvane_puff.obj").size(), 1u) << "the puff fades on its own";

        // The same slot number with a newer sender time has to start a new missile, even though
        // the old one was given up as lost.
        merge_missiles(state.combat, 9, missile_state(9, 53.0, 1, 400), clock + 2.2);
        draw_missiles(state.combat, state.pilots, state.config.delay, clock + 2.2);
        EXPECT_EQ(instances_of("corvane_missile.obj").size(), 1u) << "the slot fired again";
        // Removing the pilot also takes away what it had in the air, including the puff that would
        // otherwise have faded by itself.
        remove_pilot(state.pilots, state.slots, state.combat, 9);
        EXPECT_EQ(w.live_instances(), 0);
    });
}

TEST_F(Combat, PilotListCountsMissilesInFlight) {
    with_state([&](PluginState& state) {
        add_pilot(state, 9, 2000);
        merge_missiles(state.combat, 9, missile_state(9, 50.0, 1, 400), clock);
        refresh_overlay(state, clock);
        ASSERT_GE(state.overlay.lines.size(), 2u);
        EXPECT_NE(state.overlay.lines[1].find("  1 missile"), std::string::npos) << state.overlay.lines[1];
        // A count of one takes the singular. The search above would also match "1 missiles", so
        // the plural is excluded separately.
        EXPECT_EQ(state.overlay.lines[1].find("missiles"), std::string::npos);
    });
}

TEST_F(Combat, OurMissileExplodingNearAPilotSendsThemAHit) {
    with_state([&](PluginState& state) {
        add_pilot(state, 9, 30);   // s 5: within 25 m of the blast counts
        add_pilot(state, 10, 80);  // 50 m from the blast
        // The blast is 20 m north of us: P9 at 30 m is 10 m from it, P10 at 80 m is 60 m from it,
        // beyond the 25 m that count even after its half span of 5 m is taken off.
        state.combat.detonations.push_back({own_lat + 20 * metre_lat, own_lon, own_elev});
        check_my_hits(state.combat, state.pilots, state.own_id, state.notices, clock);
        send_hits(state, clock);
        EXPECT_TRUE(state.combat.detonations.empty());
        flush_outbox(state.links.net.get(), state.links.peers, clock);
    });
    EXPECT_TRUE(logged("you hit P9 (10 m)"));
    const auto packets = peer.receive_all(0.3);
    ASSERT_FALSE(packets.empty());
    const auto* hit = std::get_if<Hit>(&packets[0].body);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->target, 9u);
    EXPECT_EQ(hit->seq, 1u);
    // Cause 0 is a missile; the collision test below expects 1.
    EXPECT_EQ(hit->cause, 0);
    EXPECT_NEAR(hit->dist, 10.0f, 0.01f);
    for (const auto& p : packets) EXPECT_EQ(std::get<Hit>(p.body).target, 9u) << "nobody else was near";
}

TEST_F(Combat, CollisionIsDetectedOnceInTenSecondsAndNotOnTheGround) {
    with_state([&](PluginState& state) {
        add_pilot(state, 9, 6, 90.0);  // crossing just ahead of our nose
        w.datarefs.set_int("sim/flightmodel/failures/onground_any", 1);
        state.pilots.by_id.at(9).track.samples.back().on_ground = true;
        // Both aircraft are marked as on the ground here, and aircraft touching there, as when
        // parked close together, must not count.
        check_collisions(state.combat, state.pilots, state.own, state.config.damage, state.own_id,
                         state.notices, clock);
        EXPECT_FALSE(logged("collision with P9: collision: wing L torn off, engines on fire") ||
                     logged("collision with P9: collision: wing R torn off, engines on fire"));
        // Only the other pilot's flag is cleared; ours stays set, and the contact now counts.
        state.pilots.by_id.at(9).track.samples.back().on_ground = false;
        check_collisions(state.combat, state.pilots, state.own, state.config.damage, state.own_id,
                         state.notices, clock);
        // 5 s later the two still overlap, but this is within ten seconds of the first contact and
        // must not tear off more parts.
        check_collisions(state.combat, state.pilots, state.own, state.config.damage, state.own_id,
                         state.notices, clock + 5.0);
        send_hits(state, clock);
    });
    int collisions = 0;
    // Either wing may go, so the line is compared only up to the side.
    for (const auto& l : log_lines()) collisions += l.rfind("collision with P9: collision: wing ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(collisions, 1);
    const auto failed = failed_now(w);
    EXPECT_EQ(failed.size(), 3u);  // two wing parts and the one engine
    const auto packets = peer.receive_all(0.3);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(std::get<Hit>(packets[0].body).cause, 1);
}

class DamageOff : public Combat {
protected:
    void SetUp() override {
        // Set before Combat::SetUp, which starts the plugin with it.
        settings_extra = "damage = 0\n";
        Combat::SetUp();
    }
};

TEST_F(DamageOff, CollisionStillDetectedAndSentButNothingFails) {
    with_state([&](PluginState& state) {
        add_pilot(state, 9, 6, 90.0);
        check_collisions(state.combat, state.pilots, state.own, state.config.damage, state.own_id,
                         state.notices, clock);
        send_hits(state, clock);
        // Puts a missile of P9 10 m from us. Without one the hit would be turned down as having
        // nothing near us, and the damage setting would not be reached.
        merge_missiles(state.combat, 9, missile_state(9, 50.0, 1, 10), clock);
        apply_hits(state.combat, state.pilots, state.own, state.config.damage, state.notices,
                   {Hit{1, 9, state.own_id, 0, 5.0f}}, clock);
    });
    EXPECT_TRUE(logged("collision with P9 (damage off)"));
    EXPECT_TRUE(logged("P9 hit you (damage off)"));
    EXPECT_TRUE(failed_now(w).empty());
    EXPECT_FALSE(peer.receive_all(0.3).empty());
}

TEST_F(Combat, HitsAreWeighedAppliedOnceAndRepairedExactly) {
    // Set before any hit, so the repair can be checked to leave alone a failure that was there
    // already, even though the later damage covers the same engine.
    w.datarefs.set_int(failure("rel_engfir0"), 6);  // the simulator's own failure
    w.datarefs.set_int("sim/aircraft/engine/acf_num_engines", 2);
    std::uint32_t own_id = 0;
    with_state([&](PluginState& state) {
        own_id = state.own_id;
        add_pilot(state, 9, 3000);
        RemotePilot unknown;  // a Hit alone made this entry: it never said hello
        unknown.last_heard = clock;
        state.pilots.by_id[66] = unknown;
        add_pilot(state, 11, 3000).last_heard = clock - 6.0;

        // One shooter is not in the table at all and the other never said hello; neither hit may
        // set a failure.
        apply_hits(state.combat, state.pilots, state.own, state.config.damage, state.notices,
                   {Hit{1, 77, own_id, 0, 1.0f}, Hit{1, 66, own_id, 0, 1.0f}}, clock);
        apply_hits(state.combat, state.pilots, state.own, state.config.damage, state.notices,
                   {Hit{1, 9, own_id, 0, 1.0f}}, clock);  // nothing of theirs near us
        apply_hits(state.combat, state.pilots, state.own, state.config.damage, state.notices,
                   {Hit{1, 11, own_id, 0, 1.0f}}, clock);
        EXPECT_TRUE(failed_now(w) == std::vector<std::string>{failure("rel_engfir0")});

        merge_missiles(state.combat, 9, missile_state(9, 50.0, 2, 15), clock);  // exploded next to us
        // The same shooter as before, but now one of its missiles exploded 15 m from us, so the
        // hit is believed. It has a new sequence number, since a repeated one is taken for a copy,
        // as in the next call.
        apply_hits(state.combat, state.pilots, state.own, state.config.damage, state.notices,
                   {Hit{2, 9, own_id, 0, 7.9f}}, clock);
        apply_hits(state.combat, state.pilots, state.own, state.config.damage, state.notices,
                   {Hit{2, 9, own_id, 0, 7.9f}}, clock);  // the same hit by the other road
    });
    EXPECT_TRUE(logged("ignored a hit from P9: nothing of theirs near us (inf m)"));
    EXPECT_TRUE(logged("ignored a hit from P11: nothing of theirs near us (inf m)"));
    for (const auto& l : log_lines()) EXPECT_EQ(l.find("P66"), std::string::npos) << l;

    const auto failed = failed_now(w);
    // The torn wing may be either one, so the test reads the side from the failures and expects
    // the rest to match it. Parts of both wings in the list would mean that the copy was applied
    // too.
    const bool left = std::count(failed.begin(), failed.end(), failure("rel_wing1L")) == 1;
    const std::string side = left ? "L" : "R";
    EXPECT_TRUE(logged("damage: wing " + side + " torn off, engines on fire"));
    EXPECT_TRUE(logged("P9 hit you: wing " + side + " torn off, engines on fire"));
    auto expected = std::vector<std::string>{failure("rel_wing1" + side), failure("rel_wing2" + side),
                                             failure("rel_engfir0"), failure("rel_engfir1")};
    std::sort(expected.begin(), expected.end());
    auto sorted = failed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, expected);

    with_state([&](PluginState& state) { repair_aircraft(state.combat, state.notices, clock); });
    EXPECT_EQ(failed_now(w), std::vector<std::string>{failure("rel_engfir0")}) << "the simulator's own stays";
    with_state([&](PluginState& state) { repair_aircraft(state.combat, state.notices, clock); });
    int repaired = 0;
    for (const auto& l : log_lines()) repaired += l == "aircraft repaired" ? 1 : 0;
    // The second repair has nothing left to undo but still answers with its line.
    EXPECT_EQ(repaired, 2);
}

TEST_F(Combat, DistantMissileHitAlwaysBurnsOneEngineAndNeverAWing) {
    // Where the outcome may vary, a single round can't show "always" or "never". Each round
    // repairs at the end, so the next one starts without the plugin's failures.
    for (int round = 0; round < 40; ++round) {
        with_state([&](PluginState& state) {
            const auto texts = weapons::missile_damage(state.combat.damage_state, 50.0);
            ASSERT_FALSE(texts.empty());
            // The message counts engines from 1, while the failure dataref counts from 0.
            EXPECT_EQ(texts[0], "engine 1 on fire");
            for (const auto& t : texts) EXPECT_EQ(t.find("wing"), std::string::npos) << t;
            repair_aircraft(state.combat, state.notices, clock);
        });
    }
    with_state([&](PluginState& state) {
        weapons::missile_damage(state.combat.damage_state, 50.0);
        // Failures are listed in the order they were set, and the cockpit smoke comes last.
        EXPECT_EQ(state.combat.damage_state.failed.back(), failure("rel_smoke_cpit"));
    });
}

TEST_F(Combat, AFloodOfForgedHitsSetsNothingAndStaysBounded) {
    with_state([&](PluginState& state) {
        add_pilot(state, 9, 3000);
        std::vector<Hit> flood;
        // Each hit has its own sequence number, so none is dropped as a copy and all 20,000 get as
        // far as being weighed.
        for (std::uint32_t seq = 0; seq < 20000; ++seq) flood.push_back(Hit{seq, 9, state.own_id, 0, 1.0f});
        const std::size_t before = w.log.size();
        apply_hits(state.combat, state.pilots, state.own, state.config.damage, state.notices, flood, clock);
        // The memory of seen hits is kept per shooter, and the whole flood comes from one.
        EXPECT_EQ(state.combat.seen_hits.shooters(), 1u);
        // Each was weighed and ignored, but the log took only the pilot's allowance of lines.
        const auto lines = log_lines(before);
        const auto ignored = std::count(lines.begin(), lines.end(), "ignored a hit from P9: nothing of theirs near us (inf m)");
        EXPECT_EQ(ignored, static_cast<long>(PilotLines::pilot_burst));
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(ignored) + 1) << "and one saying lines are held back";
    });
    EXPECT_TRUE(failed_now(w).empty());
}

}  // namespace
}  // namespace corvane::testing
