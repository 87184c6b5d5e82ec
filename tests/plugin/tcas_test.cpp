// Pilots around the own aircraft on the simulator's TCAS: what the simulated host is given while
// the plug-in holds the planes, and that it is given back.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "plugin/flight_loop.h"
#include "plugin/remote_pilots.h"
#include "plugin/tcas_targets.h"
#include "plugin_fixture.h"

extern "C" void XPluginDisable();

namespace corvane::testing {
namespace {

constexpr double own_lat = 47.0, own_lon = 8.0, own_elev = 1000.0;
constexpr double fps = 60.0;
constexpr double metres_per_degree = 6371000.0 * 3.14159265358979323846 / 180.0;
constexpr double speed = 60.0;  // m/s, every pilot flies north

// Pilots around the own aircraft, pilot i a little farther than pilot i - 1 and on another bearing,
// each sending a State on every third frame from as many loopback sockets and hosts as the
// plug-in's per-address and per-host limits take.
class Fleet {
public:
    Fleet(int pilots, std::uint16_t port) : count_(pilots), port_(port) {
        for (int i = 0; i < pilots; i += static_cast<int>(Pilots::ids_per_address)) {
            const int host = 1 + i / static_cast<int>(Pilots::unproven_per_host);
            peers_.push_back(std::make_unique<UdpPeer>(("127.0.0." + std::to_string(host)).c_str()));
        }
        for (int i = 0; i < pilots; ++i) {
            peer(i).send_to(port_, Packet{Hello{callsign(i), "Aircraft/Laminar Research/Cessna 172 SP/Cessna_172SP.acf",
                                                id(i), 120000, 5.5f}});
        }
    }

    static std::uint32_t id(int i) { return static_cast<std::uint32_t>(5000 + 7919 * i); }
    static std::string callsign(int i) { return "P" + std::to_string(i); }
    static double distance_nm(int i) { return 1.0 + 0.7 * i; }

    // Where pilot i is at time t.
    static State state_of(int i, double t) {
        const double bearing = (i * 47 % 360) * 3.14159265358979323846 / 180.0;
        const double north = distance_nm(i) * 1852.0 * std::cos(bearing) + speed * t;
        const double east = distance_nm(i) * 1852.0 * std::sin(bearing);
        State s;
        s.id = id(i);
        s.t = t;
        s.lat = own_lat + north / metres_per_degree;
        s.lon = own_lon + east / (metres_per_degree * std::cos(own_lat * 3.14159265358979323846 / 180.0));
        s.elev = own_elev + 100.0 * (i % 5);
        s.agl = 900.0f;
        s.heading = 0.0f;
        s.gs = static_cast<float>(speed);
        s.vs = 0.0f;
        s.on_ground = i == 3;
        return s;
    }

    // The States due in frame k, sent at plug-in time t: how many.
    std::size_t send(int k, double t) const {
        std::size_t sent = 0;
        for (int i = k % 3; i < count_; i += 3, ++sent) peer(i).send_to(port_, Packet{state_of(i, t)});
        return sent;
    }

private:
    const UdpPeer& peer(int i) const { return *peers_[static_cast<std::size_t>(i) / Pilots::ids_per_address]; }

    int count_;
    std::uint16_t port_;
    std::vector<std::unique_ptr<UdpPeer>> peers_;
};

class Tcas : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        w.datarefs.set_double("sim/flightmodel/position/latitude", own_lat);
        w.datarefs.set_double("sim/flightmodel/position/longitude", own_lon);
        w.datarefs.set_double("sim/flightmodel/position/elevation", own_elev);
        w.frame.ref_lat = own_lat;
        w.frame.ref_lon = own_lon;
        start_enabled();
    }

    // Flies `seconds` of frames with the fleet sending; `check` sees the targets of every frame
    // from the second second on.
    void fly(const Fleet& fleet, double seconds, const std::function<void(const std::vector<simhost::TcasTarget>&)>& check) {
        for (int k = 0; k < static_cast<int>(seconds * fps); ++k) {
            const double t = 10.0 + k / fps;
            ASSERT_TRUE(inbox_holds(fleet.send(k, t)));
            ++w.frame_counter;  // the host counts its frames; the targets it keeps are those of the last 10
            frame_at(t);
            if (k >= static_cast<int>(fps)) check(w.tcas_targets());
        }
    }

    // Where multiplayer plane n is drawn.
    simhost::Local plane(int n) {
        const std::string p = "sim/multiplayer/position/plane" + std::to_string(n) + "_";
        return {w.datarefs.get_double(p + "x"), w.datarefs.get_double(p + "y"), w.datarefs.get_double(p + "z")};
    }
};

TEST_F(Tcas, FortyPilotsAreNineteenDrawnAndFortyTargetsWithStableIdsAndReleasedAtDisable) {
    const Fleet fleet(40, port);
    std::map<std::string, int> id_of;  // flight id -> mode S id, over the whole run
    int frames = 0;
    fly(fleet, 4.0, [&](const std::vector<simhost::TcasTarget>& targets) {
        ++frames;
        ASSERT_EQ(targets.size(), 40u);
        std::set<int> ids;
        int drawn = 0;
        for (const auto& target : targets) {
            EXPECT_GT(target.mode_s, 0);
            EXPECT_LE(target.mode_s, 0xFFFFFF);
            ids.insert(target.mode_s);
            const auto [it, fresh] = id_of.emplace(target.flight_id, target.mode_s);
            EXPECT_EQ(it->second, target.mode_s) << target.flight_id << " changed its id";
            EXPECT_EQ(target.icao_type, "C172");
            if (target.index > 19) continue;
            ++drawn;
            const simhost::Local at = plane(target.index);
            EXPECT_LT(std::hypot(at.x - target.at.x, at.y - target.at.y, at.z - target.at.z), 2.0) << target.index;
        }
        EXPECT_EQ(drawn, 19);
        EXPECT_EQ(ids.size(), targets.size()) << "two targets share a mode S id";
    });
    EXPECT_GT(frames, 100);
    EXPECT_EQ(id_of.size(), 40u);
    EXPECT_EQ(w.planes.active_count, 41);

    // How one of them moves and what its transponder says: pilot 3 rolls on the ground.
    const auto targets = w.tcas_targets();
    const auto on_ground = std::find_if(targets.begin(), targets.end(), [](const auto& t) { return t.flight_id == "P3"; });
    ASSERT_NE(on_ground, targets.end());
    EXPECT_TRUE(on_ground->on_ground);
    EXPECT_EQ(on_ground->ssr_mode, ssr_mode_ground);
    const auto flying = std::find_if(targets.begin(), targets.end(), [](const auto& t) { return t.flight_id == "P30"; });
    ASSERT_NE(flying, targets.end());
    EXPECT_FALSE(flying->on_ground);
    EXPECT_EQ(flying->ssr_mode, ssr_mode_c);
    EXPECT_NEAR(flying->vz, -speed, 1.0);  // north is -z
    EXPECT_NEAR(flying->vx, 0.0, 1.0);
    EXPECT_NEAR(flying->vy, 0.0, 0.1);

    XPluginDisable();
    EXPECT_FALSE(w.tcas_overridden());
    EXPECT_TRUE(w.tcas_targets().empty());
    EXPECT_EQ(w.planes.holder, simhost::PlanesHolder::none);
    const auto ids = w.datarefs.ints("sim/cockpit2/tcas/targets/modeS_id");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0), 64) << "the targets' ids are cleared";
    EXPECT_TRUE(w.misuse.empty()) << w.misuse.front();
}

TEST_F(Tcas, EightyPilotsGiveTheNearestSixtyThree) {
    const Fleet fleet(80, port);
    fly(fleet, 2.5, [&](const std::vector<simhost::TcasTarget>& targets) {
        ASSERT_EQ(targets.size(), 63u);
        std::set<std::string> shown;
        for (const auto& target : targets) shown.insert(target.flight_id);
        for (int i = 0; i < 80; ++i) EXPECT_EQ(shown.count(Fleet::callsign(i)), i < 63 ? 1u : 0u) << i;
    });
    EXPECT_EQ(w.planes.active_count, 64);
    EXPECT_TRUE(w.misuse.empty()) << w.misuse.front();
}

TEST_F(Tcas, TheOverrideGoesBeforeThePlanesWhenTheLastPilotLeaves) {
    const Fleet fleet(2, port);
    fly(fleet, 1.5, [&](const std::vector<simhost::TcasTarget>& targets) { EXPECT_EQ(targets.size(), 2u); });
    with_state([&](PluginState& state) {
        for (const std::uint32_t id : {Fleet::id(0), Fleet::id(1)}) remove_pilot(state.pilots, state.slots, state.combat, id);
    });
    frame_at(20.0);
    EXPECT_FALSE(w.tcas_overridden());
    EXPECT_EQ(w.planes.holder, simhost::PlanesHolder::none);
    EXPECT_TRUE(w.misuse.empty()) << w.misuse.front();
}

TEST(TcasIds, ModeSIdsAreTwentyFourBitsNeverZeroAndFlightIdsAreSevenLettersOrDigits) {
    for (const std::uint32_t id : {0u, 1u, 0xFFFFFFFFu, 0x01000000u, 12345u}) {
        EXPECT_GT(mode_s_from(id), 0u);
        EXPECT_LE(mode_s_from(id), 0xFFFFFFu);
    }
    EXPECT_NE(mode_s_from(1), mode_s_from(2));
    EXPECT_EQ(flight_id_from("afl-1234 heavy"), "AFL1234");
    EXPECT_EQ(flight_id_from("?"), "");
    EXPECT_EQ(flight_id_from("DÜ1"), "D1");
    EXPECT_EQ(icao_type_of("Aircraft/Laminar Research/Boeing 737-800/b738.acf"), "B738");
    EXPECT_EQ(icao_type_of("Aircraft/Mine/Cessna_172SP.acf.bak"), "");
}

}  // namespace
}  // namespace corvane::testing
