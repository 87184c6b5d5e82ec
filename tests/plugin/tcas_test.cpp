// Pilots around the own aircraft on the simulator's TCAS: what the simulated host is given while
// the plug-in holds the planes, and that it is given back.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "plugin/flight_loop.h"
#include "plugin/remote_pilots.h"
#include "plugin/tcas_filter.h"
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
// plug-in's per-address and per-host limits take. Copies of ours `echo` the challenges they get
// (each frame); forgers do not.
class Fleet {
public:
    Fleet(int pilots, std::uint16_t port, bool echo = true) : count_(pilots), echo_(echo), port_(port) {
        for (int i = 0; i < pilots; i += static_cast<int>(Pilots::ids_per_address)) {
            const int host = 1 + i / static_cast<int>(Pilots::unproven_per_host);
            peers_.push_back(std::make_unique<UdpPeer>(("127.0.0." + std::to_string(host)).c_str(), echo));
        }
        hello();
    }

    void hello() const {
        for (int i = 0; i < count_; ++i) {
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

    // The States due in frame k, sent at plug-in time t, but none of a hushed pilot's: how many;
    // and the challenges that came, echoed.
    std::size_t send(int k, double t) const {
        std::size_t sent = 0;
        for (int i = k % 3; i < count_; i += 3) {
            if (i == hushed_) continue;
            peer(i).send_to(port_, Packet{state_of(i, t)});
            ++sent;
        }
        answer(0.0);
        return sent;
    }
    // Echoes the challenges that come within `wait` s.
    void answer(double wait) const {
        for (const auto& p : peers_) p->receive_all(wait);
    }
    void hush(int i) { hushed_ = i; }
    int count() const { return count_; }
    bool echoes() const { return echo_; }

private:
    const UdpPeer& peer(int i) const { return *peers_[static_cast<std::size_t>(i) / Pilots::ids_per_address]; }

    int count_;
    bool echo_;
    int hushed_ = -1;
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
        before_start();
        start_enabled();
    }
    virtual void before_start() {}

    double clock = 10.0;  // s, plug-in time where the next flight goes on

    using Check = std::function<void(const std::vector<simhost::TcasTarget>&)>;
    // Flies `seconds` of frames with the fleet sending; `check` sees the targets of every frame
    // from the second second on. The fleet's hellos are taken in first, and the challenges they
    // drew answered, so that copies of ours are proven before their first State.
    void fly(const Fleet& fleet, double seconds, const Check& check) {
        std::vector<std::uint32_t> ids;
        for (int i = 0; i < fleet.count(); ++i) ids.push_back(Fleet::id(i));
        if (fleet.echoes()) {
            prove(ids, [&] {
                fleet.answer(0.005);
                fleet.hello();
            });
        }
        fly([&](int k, double t) { return fleet.send(k, t); }, seconds, check);
    }
    // Frames until every pilot of `ids` is proven, `answer` echoing the challenges they drew and
    // saying hello again: a proven address proves its pilots with their next packet.
    void prove(const std::vector<std::uint32_t>& ids, const std::function<void()>& answer) {
        const auto proven = [&] {
            bool all = true;
            with_state([&](PluginState& state) {
                for (const std::uint32_t id : ids) {
                    const auto found = state.pilots.by_id.find(id);
                    all = all && found != state.pilots.by_id.end() && found->second.proven;
                }
            });
            return all;
        };
        for (int k = 0; k < 400 && !proven(); ++k) {
            frame_at(clock - 0.1);
            answer();
        }
    }
    // The same with `send` sending the States due in frame k at plug-in time t, and saying how many.
    void fly(const std::function<std::size_t(int, double)>& send, double seconds, const Check& check) {
        const double start = clock;
        clock += seconds;
        for (int k = 0; k < static_cast<int>(seconds * fps); ++k) {
            const double t = start + k / fps;
            ASSERT_TRUE(inbox_holds(send(k, t)));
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

// A few pilots of our own choosing ahead of the own aircraft, each flying north at `speed`, or
// round a circle, from one loopback socket.
struct Flight {
    std::string acf;
    float half_span = 0;      // m, as its Hello gives it
    double bank = 0;          // degrees of a level turn round a point 3 nm ahead; 0 flies straight
    double ahead_nm = 2.0;    // where it starts, north of us
};

class Wake : public Tcas {
protected:
    static std::uint32_t id(std::size_t i) { return static_cast<std::uint32_t>(9000 + i); }
    static std::string callsign(std::size_t i) { return "W" + std::to_string(i); }

    static State state_of(const Flight& f, std::size_t i, double t) {
        State s;
        s.id = id(i);
        s.t = t;
        double north = f.ahead_nm * 1852.0 + speed * t, east = 200.0 * static_cast<double>(i), heading = 0.0;
        if (f.bank != 0) {
            // A coordinated level turn: radius v² / (g tan bank), clockwise seen from above.
            const double radius = speed * speed / (9.80665 * std::tan(f.bank * 3.14159265358979323846 / 180.0));
            const double angle = speed * t / radius;
            north = f.ahead_nm * 1852.0 + radius * std::sin(angle);
            east = radius * (1.0 - std::cos(angle));
            heading = std::fmod(angle * 180.0 / 3.14159265358979323846, 360.0);
        }
        s.lat = own_lat + north / metres_per_degree;
        s.lon = own_lon + east / (metres_per_degree * std::cos(own_lat * 3.14159265358979323846 / 180.0));
        s.elev = own_elev + 300.0;
        s.agl = 1300.0f;
        s.heading = static_cast<float>(heading);
        s.roll = static_cast<float>(f.bank);
        s.pitch = 2.0f;
        s.gs = static_cast<float>(speed);
        s.vs = 0.0f;
        return s;
    }

    // Flies the flights for `seconds`; returns the targets of the last frame by callsign.
    std::map<std::string, simhost::TcasTarget> fly_flights(const std::vector<Flight>& flights, double seconds) {
        for (std::size_t i = 0; i < flights.size(); ++i) {
            peer.send_to(port, Packet{Hello{callsign(i), flights[i].acf, id(i), 120000, flights[i].half_span}});
        }
        std::vector<std::uint32_t> ids;
        for (std::size_t i = 0; i < flights.size(); ++i) ids.push_back(id(i));
        prove(ids, [&] {
            peer.receive_all(0.005);
            for (std::size_t i = 0; i < flights.size(); ++i) {
                peer.send_to(port, Packet{Hello{callsign(i), flights[i].acf, id(i), 120000, flights[i].half_span}});
            }
        });
        std::map<std::string, simhost::TcasTarget> last;
        fly(
            [&](int k, double t) -> std::size_t {
                peer.receive_all(0.0);  // the challenges that came, echoed as a copy of ours does
                if (k % 3 != 0) return 0;
                for (std::size_t i = 0; i < flights.size(); ++i) peer.send_to(port, Packet{state_of(flights[i], i, t)});
                return flights.size();
            },
            seconds,
            [&](const std::vector<simhost::TcasTarget>& targets) {
                last.clear();
                for (const auto& target : targets) last[target.flight_id] = target;
            });
        return last;
    }

    UdpPeer peer;
};

constexpr const char* c172 = "Aircraft/Laminar Research/Cessna 172 SP/Cessna_172SP.acf";
constexpr const char* b738 = "Aircraft/Laminar Research/Boeing 737-800/b738.acf";

TEST_F(Wake, EachTargetCastsTheWakeOfItsTypeAndSpanAndItGoesWithTheTargets) {
    // A C172 and a B738 as their senders measure them, and a type we do not know with an
    // airliner's span.
    const auto targets = fly_flights({{c172, 5.5f}, {b738, 17.9f}, {"Aircraft/Mine/Jet/jet.acf", 18.0f}}, 3.0);
    ASSERT_EQ(targets.size(), 3u);
    struct Expected {
        const char* cs;
        float span, smallest, largest, lightest, heaviest;  // m, m², kg
        int category;
    };
    // The types' published figures within 10 %, and a mass between empty and full; the unknown
    // type as the airliners of its span (A320, B738, B752).
    for (const Expected& e : {Expected{"W0", 11.0f, 0.9f * 16.2f, 1.1f * 16.2f, 700.0f, 1157.0f, 0},
                              Expected{"W1", 35.8f, 0.9f * 124.6f, 1.1f * 124.6f, 41000.0f, 79016.0f, 1},
                              Expected{"W2", 36.0f, 122.0f, 186.0f, 41000.0f, 115680.0f, 1}}) {
        SCOPED_TRACE(e.cs);
        const simhost::TcasTarget& t = targets.at(e.cs);
        ASSERT_TRUE(t.wake);
        EXPECT_NEAR(t.wake->wing_span, e.span, 0.1 * e.span);
        EXPECT_GE(t.wake->wing_area, e.smallest);
        EXPECT_LE(t.wake->wing_area, e.largest);
        EXPECT_GE(t.wake->mass, e.lightest);
        EXPECT_LE(t.wake->mass, e.heaviest);
        EXPECT_EQ(t.wake->category, e.category);
        // Level and straight: the wing carries the weight, at the pitch's angle of attack.
        EXPECT_NEAR(t.wake->lift, t.wake->mass * 9.80665, 0.05 * t.wake->mass * 9.80665);
        EXPECT_NEAR(t.wake->aoa, 2.0, 0.3);
    }
    EXPECT_TRUE(w.misuse.empty()) << w.misuse.front();

    XPluginDisable();
    for (const char* name : {"wing_span_m", "wing_area_m2", "mass_kg", "aoa", "lift_N"}) {
        const auto values = w.datarefs.floats(std::string("sim/cockpit2/tcas/targets/wake/") + name);
        EXPECT_EQ(std::count(values.begin(), values.end(), 0.0f), 64) << name;
    }
    const auto categories = w.datarefs.ints("sim/cockpit2/tcas/targets/wake/wake_cat");
    EXPECT_EQ(std::count(categories.begin(), categories.end(), 0), 64);
    EXPECT_TRUE(w.misuse.empty()) << w.misuse.front();
}

TEST_F(Wake, APilotWhoChangesAircraftCastsTheNewOnesWake) {
    auto targets = fly_flights({{c172, 5.5f}}, 1.5);
    ASSERT_TRUE(targets.count("W0") && targets.at("W0").wake);
    EXPECT_NEAR(targets.at("W0").wake->wing_span, 11.0, 0.5);
    targets = fly_flights({{b738, 17.9f}}, 1.5);
    ASSERT_TRUE(targets.count("W0") && targets.at("W0").wake);
    EXPECT_EQ(targets.at("W0").icao_type, "B738");
    EXPECT_NEAR(targets.at("W0").wake->wing_span, 35.8, 0.5);
    EXPECT_NEAR(targets.at("W0").wake->wing_area, 124.6, 0.5);
    EXPECT_EQ(targets.at("W0").wake->category, 1);
}

TEST_F(Wake, ASixtyDegreeBankedTurnDoublesTheLift) {
    const auto targets = fly_flights({{b738, 17.9f}, {b738, 17.9f, 60.0}}, 4.0);
    ASSERT_EQ(targets.size(), 2u);
    ASSERT_TRUE(targets.at("W0").wake && targets.at("W1").wake);
    const double straight = targets.at("W0").wake->lift, turning = targets.at("W1").wake->lift;
    EXPECT_NEAR(turning / straight, 2.0, 0.2);
}

class WakeInXPlane11 : public Wake {
protected:
    void before_start() override {
        for (const char* name : {"wing_span_m", "wing_area_m2", "wake_cat", "mass_kg", "aoa", "lift_N"})
            w.datarefs.unregister(std::string("sim/cockpit2/tcas/targets/wake/") + name);
    }
};

TEST_F(WakeInXPlane11, WithoutTheWakeDatarefsTheTargetsAreThereAndNothingElseIsWritten) {
    const auto targets = fly_flights({{c172, 5.5f}, {b738, 17.9f}}, 1.5);
    EXPECT_EQ(targets.size(), 2u);
    for (const char* name : {"wing_span_m", "mass_kg", "lift_N"})
        EXPECT_EQ(w.datarefs.at(std::string("sim/cockpit2/tcas/targets/wake/") + name).plugin_writes, 0) << name;
    EXPECT_TRUE(w.misuse.empty()) << w.misuse.front();
}

TEST(WakeFigures, SpanFromTheSenderAreaAndMassFromTheTypeElseFromTheSpan) {
    struct Case {
        const char* type;
        float half_span;
        float span, area, mass;  // expected, each within 10 %
        WakeCategory category;
    };
    for (const Case& c : {
             Case{"C172", 5.5f, 11.0f, 16.2f, 0.85f * 1157, WakeCategory::light},
             Case{"C172", 0.0f, 11.0f, 16.2f, 0.85f * 1157, WakeCategory::light},        // span from the type
             Case{"B738", 5000.0f, 35.79f, 124.6f, 0.85f * 79016, WakeCategory::medium},  // no wing is that long
             Case{"B738", 1.0f, 35.79f, 124.6f, 0.85f * 79016, WakeCategory::medium},     // nor a 737's that short
             Case{"B737", 17.16f, 34.32f, 124.6f, 0.85f * 70080, WakeCategory::medium},   // without winglets
             Case{"", 60.0f, 120.0f, 1300.0f, 0.85f * 575000, WakeCategory::super},        // no heavier than an A380
             Case{"A388", 39.9f, 79.8f, 845.0f, 0.85f * 575000, WakeCategory::super},
             Case{"B77W", 32.4f, 64.8f, 436.8f, 0.85f * 351534, WakeCategory::heavy},
             Case{"", 18.0f, 36.0f, 141.0f, 62000.0f, WakeCategory::medium},   // estimated: airliner-like
             Case{"", 5.5f, 11.0f, 15.5f, 1780.0f, WakeCategory::light},       // a light aircraft's
             Case{"", 0.0f, 12.0f, 18.4f, 2300.0f, WakeCategory::light},       // nothing known: 12 m
         }) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.half_span));
        const WakeFigures f = wake_figures(c.type, c.half_span);
        EXPECT_NEAR(f.span, c.span, 0.1 * c.span);
        EXPECT_NEAR(f.area, c.area, 0.1 * c.area);
        EXPECT_NEAR(f.mass, c.mass, 0.1 * c.mass);
        EXPECT_EQ(f.category, c.category);
    }
    EXPECT_EQ(icao_type_of("Aircraft/ToLiss A321/a321.acf"), "A321");
    EXPECT_EQ(icao_type_of("Aircraft/Mine/A321.ACF"), "A321");
    EXPECT_EQ(icao_type_of("Aircraft/Mine/a321neo.acf"), "");
    EXPECT_EQ(icao_type_of("Aircraft/Mine/a321.acf.bak"), "");
}

TEST_F(Tcas, PilotsNotProvenAreDrawnButNeverTargetsAndOneGoneQuietLeavesInTwoSeconds) {
    const Fleet forged(12, port, false);
    int frames = 0;
    fly(forged, 2.0, [&](const std::vector<simhost::TcasTarget>& targets) {
        ++frames;
        EXPECT_TRUE(targets.empty());
    });
    EXPECT_GT(frames, 50);
    with_state([&](PluginState& state) {
        const auto drawn = std::count_if(state.pilots.by_id.begin(), state.pilots.by_id.end(),
                                         [](const auto& p) { return p.second.slot.has_value(); });
        EXPECT_EQ(static_cast<std::size_t>(drawn), unproven_plane_limit);
        for (int i = 0; i < 12; ++i) remove_pilot(state.pilots, state.slots, state.combat, Fleet::id(i));
    });

    Fleet copies(2, port);
    fly(copies, 1.5, [&](const std::vector<simhost::TcasTarget>& targets) { EXPECT_EQ(targets.size(), 2u); });
    // Pilot 0 falls silent: the host would drop a target that stands still, so what the plug-in
    // supplies is read from its own frame.
    copies.hush(0);
    std::vector<double> supplied;  // s since its last State, of every frame that had it a target
    const double start = clock;
    clock += 3.5;
    for (int k = 0; k < static_cast<int>(3.5 * fps); ++k) {
        const double t = start + k / fps;
        ASSERT_TRUE(inbox_holds(copies.send(k, t)));
        frame_at(t);
        with_state([&](PluginState& state) {
            const auto& shown = state.tcas.pilot;
            if (std::find(shown.begin(), shown.end(), Fleet::id(0)) != shown.end()) {
                supplied.push_back(t - *state.pilots.by_id.at(Fleet::id(0)).state_heard);
            }
        });
    }
    ASSERT_FALSE(supplied.empty());
    EXPECT_GT(supplied.back(), tcas_state_age_limit - 0.1) << "a target while it was heard within 2 s";
    EXPECT_LE(supplied.back(), tcas_state_age_limit) << "and no longer";
    with_state([](PluginState& state) {
        EXPECT_EQ(state.pilots.by_id.count(Fleet::id(0)), 1u) << "still in the table, and drawn";
        EXPECT_TRUE(state.pilots.by_id.at(Fleet::id(0)).slot.has_value());
    });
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
