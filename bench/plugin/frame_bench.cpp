// The cost of one flight-loop frame in the simulated host, with N remote pilots each sending 20
// State packets a second over UDP, at 60 frames a second of plug-in time; with 63 pilots the
// TCAS targets are full (19 drawn, 44 more). Reports the median and
// 99th percentile frame time besides Google Benchmark's mean, in wall time and in the thread's
// processor time (which leaves out the time a busy machine gave to other programs). One address speaks for a few pilot
// ids only, and one host holds a few that are new, so the pilots share as many sockets and hosts as that takes.
// Instructions a frame, which a busy machine does not blur: run one size under
//   valgrind --tool=callgrind --toggle-collect='corvane::frame*' plugin_bench --benchmark_filter='BM_Frame/63/'
// and divide the total by the frames run (1200 measured and 120 of warm-up).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "plugin/flight_loop.h"
#include "plugin/lifecycle.h"
#include "plugin/presentation.h"
#include "plugin/slots.h"
#include "plugin/state_slot.h"
#include "sim_root.h"
#include "timing.h"
#include "udp_peer.h"
#include "world.h"

extern "C" int XPluginStart(char*, char*, char*);
extern "C" void XPluginStop();
extern "C" int XPluginEnable();

namespace corvane {
namespace {

constexpr double fps = 60.0;
constexpr int packets_per_second = 20;

class Rig {
public:
    explicit Rig(int pilots) : pilots_(pilots) {
        auto& w = simhost::world();
        w.reset();
        const bench::SimRoot sim = bench::make_sim_root("corvane-bench");
        root_ = sim.root;
        const auto& plugin_dir = sim.plugin_dir;
        port_ = testing::free_udp_port();
        std::ofstream(plugin_dir / "xp-corvane.ini") << "port = " << port_ << "\nonline = 0\nmap_public = 0\n";
        w.datarefs.set_double("sim/flightmodel/position/latitude", 47.0);
        w.datarefs.set_double("sim/flightmodel/position/longitude", 8.0);
        w.datarefs.set_double("sim/flightmodel/position/elevation", 1000.0);
        w.frame.ref_lat = 47.0;
        w.frame.ref_lon = 8.0;
        char a[256], b[256], c[256];
        XPluginStart(a, b, c);
        XPluginEnable();
        // One address speaks for a few pilots and one host holds a few new ones: the pilots come
        // from as many sockets and loopback hosts as that takes.
        for (int i = 0; i < pilots_; i += static_cast<int>(Pilots::ids_per_address)) {
            const int host = 1 + i / static_cast<int>(Pilots::unproven_per_host);
            peers_.push_back(std::make_unique<testing::UdpPeer>(("127.0.0." + std::to_string(host)).c_str()));
        }
        for (int i = 0; i < pilots_; ++i) {
            peer(i).send_to(port_, Packet{Hello{"P" + std::to_string(i), "Aircraft/Test/p.acf", id(i), 120000, 5}});
        }
        // The copies echo the challenges their first packets drew, so they are proven from the
        // start; then warm up for two seconds of plug-in time: tracks fill, slots are taken.
        const auto challenged = [&] {
            return std::all_of(peers_.begin(), peers_.end(), [](const auto& p) { return p->challenges() > 0; });
        };
        for (int k = 0; k < 200 && !challenged(); ++k) {
            step([](PluginState& state, double now) { frame(state, now); });
            for (const auto& p : peers_) p->receive_all(0.002);
        }
        for (int k = 0; k < 2 * static_cast<int>(fps); ++k) step([](PluginState& state, double now) { frame(state, now); });
        std::size_t proven = 0;
        state_slot().borrow([&](PluginState& state) {
            for (const auto& [id, pilot] : state.pilots.by_id) proven += pilot.proven ? 1 : 0;
        });
        if (proven != static_cast<std::size_t>(pilots_)) throw std::runtime_error("not every pilot proved itself");
    }

    ~Rig() {
        XPluginStop();
        std::filesystem::remove_all(root_);
    }

    // Delivers the packets due in this frame, then runs `run` (the measured part) at the frame time.
    template <class F>
    void step(F&& run) {
        deliver();
        now_ += 1.0 / fps;
        ++frame_;
        state_slot().borrow([&](PluginState& state) { run(state, now_); });
    }

    void deliver() {
        // Each pilot sends on every third frame (20 a second at 60 frames a second).
        bool sent = false;
        for (int i = frame_ % 3; i < pilots_; i += 3) {
            peer(i).send_to(port_, Packet{state_of(i)});
            sent = true;
        }
        if (sent) std::this_thread::sleep_for(std::chrono::microseconds(300 + 3 * pilots_ / 3));
    }

private:
    static std::uint32_t id(int i) { return static_cast<std::uint32_t>(1000 + i); }
    const testing::UdpPeer& peer(int i) const {
        return *peers_[static_cast<std::size_t>(i) / Pilots::ids_per_address];
    }

    State state_of(int i) const {
        State s;
        s.id = id(i);
        s.seq = static_cast<std::uint32_t>(frame_);
        s.t = now_;
        s.lat = 47.0 + 0.01 * (i % 100) + 0.0002 * now_;  // spread over about 60 nm, flying north
        s.lon = 8.0 + 0.01 * (i / 100);
        s.elev = 1000.0;
        s.agl = 900.0f;
        s.heading = 0.0f;
        s.gs = 40.0f;
        s.vs = 0.0f;
        return s;
    }

    int pilots_;
    std::filesystem::path root_;
    std::uint16_t port_ = 0;
    std::vector<std::unique_ptr<testing::UdpPeer>> peers_;
    double now_ = 10.0;
    int frame_ = 0;
};

void BM_Frame(benchmark::State& bs) {
    Rig rig(static_cast<int>(bs.range(0)));
    bench::Timing timing;
    // The frames that send our State (one in three) and the others, apart: the heavier kind sets
    // the 99th percentile.
    bench::Timing sending, quiet;
    for (auto _ : bs) {
        bs.PauseTiming();
        rig.step([&](PluginState& state, double now) {
            bs.ResumeTiming();
            const std::uint32_t seq = state.own.last_seq;
            timing.measure([&] { frame(state, now); });
            bench::Timing& kind = state.own.last_seq != seq ? sending : quiet;
            kind.wall.push_back(timing.wall.back());
            kind.cpu.push_back(timing.cpu.back());
            bs.PauseTiming();
        });
        bs.ResumeTiming();
    }
    bench::report(bs, timing);
    const bench::Percentiles s = bench::percentiles(sending.cpu), q = bench::percentiles(quiet.cpu);
    bs.counters["send_cpu_median_us"] = s.median;
    bs.counters["send_cpu_p99_us"] = s.p99;
    bs.counters["quiet_cpu_median_us"] = q.median;
    bs.counters["quiet_cpu_p99_us"] = q.p99;
}

// The traffic display's share: the slots every frame plus the pilot list every 0.5 s (one frame
// in 30), measured apart from the rest of the frame.
void BM_SlotsAndPilotList(benchmark::State& bs) {
    Rig rig(static_cast<int>(bs.range(0)));
    bench::Timing timing;
    int frame_count = 0;
    for (auto _ : bs) {
        bs.PauseTiming();
        rig.step([&](PluginState& state, double now) {
            frame(state, now);  // takes the packets in, untimed
            bs.ResumeTiming();
            timing.measure([&] {
                slots_step(state.slots, state.pilots, state.own, state.config, now);
                if (++frame_count % 30 == 0) refresh_overlay(state, now);
            });
            bs.PauseTiming();
        });
        bs.ResumeTiming();
    }
    bench::report(bs, timing);
}

BENCHMARK(BM_Frame)->Arg(0)->Arg(19)->Arg(63)->Arg(100)->Arg(1000)->Iterations(1200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SlotsAndPilotList)->Arg(19)->Arg(100)->Iterations(1200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
