// The local map server's cost to the simulator: the frame's share (publishing the live position
// five times a second, taking the web map's requests) and what open event streams cost the frame
// and the process. Frames run at 60 a second in real time so the server threads run beside them
// as in the simulator. Reports the median and 99th percentile (wall and processor time) besides
// Google Benchmark's mean, and the CPU of every thread but the main one as a percentage of one core.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "localmap/local_map.h"
#include "map_client.h"
#include "plugin/flight_loop.h"
#include "plugin/lifecycle.h"
#include "plugin/map_exchange.h"
#include "plugin/state_slot.h"
#include "sim_root.h"
#include "timing.h"
#include "world.h"

extern "C" int XPluginStart(char*, char*, char*);
extern "C" void XPluginStop();
extern "C" int XPluginEnable();

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double fps = 60.0;

class MapRig {
public:
    explicit MapRig(int streams) {
        auto& w = simhost::world();
        w.reset();
        const bench::SimRoot sim = bench::make_sim_root("corvane-map-bench");
        root_ = sim.root;
        const auto& plugin_dir = sim.plugin_dir;
        map_port_ = testing::free_tcp_port();
        std::ofstream(plugin_dir / "xp-corvane.ini") << "port = 0\nonline = 0\nmap_public = 0\nmap_port = " << map_port_
                                                      << "\n";
        w.datarefs.set_double("sim/flightmodel/position/latitude", 47.0);
        w.datarefs.set_double("sim/flightmodel/position/longitude", 8.0);
        char a[256], b[256], c[256];
        XPluginStart(a, b, c);
        XPluginEnable();
        // The clients only hold their streams: a few seconds of events fit in the socket buffers, so
        // no reading in this process adds to what is measured.
        for (int i = 0; i < streams; ++i) {
            clients_.push_back(std::make_unique<testing::MapClient>(map_port_));
            clients_.back()->send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(map_port_) + "\r\n\r\n");
        }
        for (auto& client : clients_) client->read_until("data: ", 2.0);
        next_ = Clock::now();
    }

    ~MapRig() {
        clients_.clear();
        XPluginStop();
        std::filesystem::remove_all(root_);
    }

    // Waits for the next frame's time, then runs `run` at the frame's plug-in time.
    template <class F>
    void step(F&& run) {
        next_ += std::chrono::microseconds(static_cast<long>(1e6 / fps));
        std::this_thread::sleep_until(next_);
        now_ += 1.0 / fps;
        state_slot().borrow([&](PluginState& state) { run(state, now_); });
    }

private:
    std::filesystem::path root_;
    std::uint16_t map_port_ = 0;
    std::vector<std::unique_ptr<testing::MapClient>> clients_;
    Clock::time_point next_;
    double now_ = 10.0;
};

// Runs the measured part of every frame; reports its median and p99, and the CPU that every thread
// but the main one used meanwhile.
template <class F>
void measure(benchmark::State& bs, F&& part) {
    using bench::cpu_seconds;
    MapRig rig(static_cast<int>(bs.range(0)));
    bench::Timing timing;
    const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), main0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto wall0 = Clock::now();
    for (auto _ : bs) {
        bs.PauseTiming();
        rig.step([&](PluginState& state, double now) {
            bs.ResumeTiming();
            timing.measure([&] { part(state, now); });
            bs.PauseTiming();
        });
        bs.ResumeTiming();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double others = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0) - (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - main0);
    bench::report(bs, timing);
    bs.counters["threads_cpu_pct"] = 100.0 * others / wall;
}

// The frame's share of the local map: every frame takes the requests, one in twelve publishes.
void BM_MapExchange(benchmark::State& bs) {
    measure(bs, [](PluginState& state, double now) {
        take_map_requests(state.links, state.config);
        publish_live(state.links, state.cadence, state.config, state.own, state.relay_id, state.in_replay,
                     now);
    });
}

// The whole frame, with and without open event streams.
void BM_FrameWithStreams(benchmark::State& bs) { measure(bs, [](PluginState& state, double now) { frame(state, now); }); }

// Nothing published: the streams only wake every cycle and repeat their text once a second. Shows
// how much of the streams' cost is waking and how much is sending.
void BM_StreamsWithoutPublishing(benchmark::State& bs) { measure(bs, [](PluginState&, double) {}); }

// As many streams as the server keeps open at once.
const int most_streams = localmap::MapLimits{}.max_streams;

BENCHMARK(BM_MapExchange)->ArgName("streams")->Arg(0)->Arg(most_streams)->Iterations(600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameWithStreams)->ArgName("streams")->Arg(0)->Arg(most_streams)->Iterations(600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamsWithoutPublishing)->ArgName("streams")->Arg(most_streams)->Iterations(600)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
