// The combat work of the frame in the simulated host: drawing 19 pilots' missiles (8 each in
// flight, with their smoke puffs) every frame, and the collision check against 100 pilots in the
// send tick. Reports the median and 99th percentile (wall and processor time) besides Google
// Benchmark's mean, and the one frame after the simulator moved its local origin.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "plugin/combat.h"
#include "plugin/lifecycle.h"
#include "plugin/state_slot.h"
#include "sim_root.h"
#include "timing.h"
#include "world.h"

extern "C" int XPluginStart(char*, char*, char*);
extern "C" void XPluginStop();

namespace corvane {
namespace {

constexpr double fps = 60.0;
constexpr double own_lat = 47.0, own_lon = 8.0, own_elev = 1000.0;
constexpr double metre_lat = 1.0 / 111194.93;

// The plug-in started in the simulated host (services off), with pilots put straight into its table.
class Rig {
public:
    Rig() {
        auto& w = simhost::world();
        w.reset();
        const bench::SimRoot sim = bench::make_sim_root("corvane-combat-bench");
        root_ = sim.root;
        const auto& plugin_dir = sim.plugin_dir;
        std::ofstream(plugin_dir / "xp-corvane.ini") << "online = 0\nmap_public = 0\nmap_port = 0\n";
        w.datarefs.set_double("sim/flightmodel/position/latitude", own_lat);
        w.datarefs.set_double("sim/flightmodel/position/longitude", own_lon);
        w.datarefs.set_double("sim/flightmodel/position/elevation", own_elev);
        w.frame.ref_lat = own_lat;
        w.frame.ref_lon = own_lon;
        char a[256], b[256], c[256];
        XPluginStart(a, b, c);
    }
    ~Rig() {
        XPluginStop();
        std::filesystem::remove_all(root_);
    }

    template <class F>
    void with_state(F&& body) {
        state_slot().borrow(body);
    }

private:
    std::filesystem::path root_;
};

State pilot_state(std::uint32_t id, double t, double north_m, double east_m, double up_m = 0.0) {
    State s;
    s.id = id;
    s.t = t;
    s.lat = own_lat + north_m * metre_lat;
    s.lon = own_lon + east_m * metre_lat / std::cos(own_lat * std::numbers::pi / 180.0);
    s.elev = own_elev + up_m;
    return s;
}

RemotePilot& add_pilot(PluginState& state, std::uint32_t id, const State& s, double now) {
    RemotePilot& pilot = state.pilots.by_id[id];
    pilot.cs = "P" + std::to_string(id);
    pilot.hello_seen = true;
    pilot.half_span = 5.0f;
    pilot.last_heard = now;
    pilot.track.push(s, now);
    return pilot;
}

// Pilot i's State at sender time t carrying 8 missiles flying north at 300 m/s.
State with_missiles(std::uint32_t id, int i, double t) {
    State s = pilot_state(id, t, 2000.0 * i, 0.0);
    for (std::uint8_t k = 0; k < 8; ++k) {
        MissileEntry e;
        e.lat = s.lat + (100.0 + 300.0 * (t - 10.0)) * metre_lat;
        e.lon = s.lon + k * 0.001;
        e.elev = own_elev;
        e.vn = 300.0f;
        e.slot = k;
        e.mode = 1;
        s.missiles.push_back(e);
    }
    return s;
}

void BM_DrawMissiles(benchmark::State& bs) {
    Rig rig;
    bench::Timing timing, shift;
    std::size_t instances = 0;
    rig.with_state([&](PluginState& state) {
        double now = 10.0;
        int frame = 0;
        auto step = [&] {
            now += 1.0 / fps;
            // Reports at 20 a second, merged as the packets arrive (not timed).
            if (frame++ % 3 == 0) {
                for (int i = 0; i < 19; ++i) {
                    const auto id = static_cast<std::uint32_t>(100 + i);
                    const State s = with_missiles(id, i, now);
                    merge_missiles(state.combat, id, s, now);
                    state.pilots.by_id.at(id).track.push(s, now);
                    state.pilots.by_id.at(id).last_heard = now;
                }
            }
        };
        for (int i = 0; i < 19; ++i) {
            add_pilot(state, static_cast<std::uint32_t>(100 + i), pilot_state(0, now, 2000.0 * i, 0), now);
        }
        // Three seconds first: the puff trails reach their full length.
        for (int k = 0; k < 3 * static_cast<int>(fps); ++k) {
            step();
            draw_missiles(state.combat, state.pilots, state.config.delay, now);
        }
        for (auto _ : bs) {
            bs.PauseTiming();
            step();
            bs.ResumeTiming();
            timing.measure([&] { draw_missiles(state.combat, state.pilots, state.config.delay, now); });
        }
        instances = static_cast<std::size_t>(simhost::world().live_instances());
        // The simulator shifts its local origin now and then: that frame places every puff again.
        auto& local_frame = simhost::world().frame;
        local_frame.ref_lat += 0.1;
        step();
        shift.measure([&] { draw_missiles(state.combat, state.pilots, state.config.delay, now); });
        local_frame.ref_lat -= 0.1;
    });
    bs.counters["instances"] = static_cast<double>(instances);
    bs.counters["origin_moved_us"] = shift.wall.front();
    bs.counters["origin_moved_cpu_us"] = shift.cpu.front();
    bench::report(bs, timing);
}

void BM_CheckCollisions(benchmark::State& bs) {
    Rig rig;
    bench::Timing timing;
    rig.with_state([&](PluginState& state) {
        const double now = 10.0;
        // 100 pilots around us, a quarter close enough for the box test (5 m above us), none touching.
        for (int i = 0; i < 100; ++i) {
            const bool close = i % 4 == 0;
            const double ring = close ? 12.0 : 300.0 + 10.0 * i, up = close ? 5.0 : 0.0;
            const double n = ring * std::cos(i * 0.7), e = ring * std::sin(i * 0.7);
            add_pilot(state, static_cast<std::uint32_t>(100 + i), pilot_state(0, 9.5, n, e, up), now - 0.05)
                .track.push(pilot_state(0, 9.55, n, e, up), now);
        }
        for (auto _ : bs)
            timing.measure([&] {
                check_collisions(state.combat, state.pilots, state.own, state.config.damage, state.own_id,
                                 state.notices, now);
            });
        if (state.combat.last_collision == now) bs.SkipWithError("a collision was found: the rig is wrong");
    });
    bench::report(bs, timing);
}

BENCHMARK(BM_DrawMissiles)->Iterations(1200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckCollisions)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
