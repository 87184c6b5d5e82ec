// Cost of the relay's routing decisions without sockets: recomputing everyone's nearest set (and
// the part of that done under the server's lock) and forwarding one State to its receivers.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "proto/packet.h"
#include "relay_core.h"

namespace corvane::relay {
namespace {

struct CountingSink : Sink {
    std::size_t delivered = 0;
    void deliver(const SharedBytes&) override { ++delivered; }
    void replaced() override {}
};

// n pilots spread over a disc of the given radius around 47N 8E, each asking for `targets`
// nearest, and `foreign` pilots of another relay node over the same disc.
struct Crowd {
    Router router;
    std::vector<CountingSink> sinks;
    std::vector<std::vector<std::uint8_t>> states;

    Crowd(std::size_t n, double radius_nm, std::size_t foreign = 0, std::size_t targets = relay_neighbours)
        : sinks(n + foreign) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> uni(0, 1);
        for (std::size_t i = 0; i < n + foreign; ++i) {
            if (i < n) {
                router.add(i + 1, sinks[i], i, static_cast<std::uint32_t>(i + 1), true, targets);
            } else {
                router.add_foreign(i + 1, sinks[i], static_cast<std::uint32_t>(i + 1), 0xf100d);
            }
            const double r = radius_nm * std::sqrt(uni(rng)) / 60.0;  // degrees of latitude
            const double b = 2 * std::numbers::pi * uni(rng);
            State s;
            s.id = static_cast<std::uint32_t>(i + 1);
            s.lat = 47.0 + r * std::cos(b);
            s.lon = 8.0 + r * std::sin(b) / std::cos(47.0 * std::numbers::pi / 180);
            s.gs = 60;
            s.vs = 0;
            states.push_back(Packet{s}.encode());
            router.on_binary(i + 1, states.back(), 0.0);
        }
        router.refresh();
    }
};

void BM_Refresh(benchmark::State& state) {
    Crowd crowd(static_cast<std::size_t>(state.range(0)), static_cast<double>(state.range(1)), 0,
                static_cast<std::size_t>(state.range(2)));
    for (auto _ : state) crowd.router.refresh();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Everyone within 100 nm of everyone, and a crowd spread over a continent; pilots, radius in nm,
// targets each asks for.
BENCHMARK(BM_Refresh)
    ->Args({500, 40, 19})
    ->Args({500, 40, 63})
    ->Args({2000, 40, 19})
    ->Args({2000, 40, 63})
    ->Args({2000, 1000, 19})
    ->Unit(benchmark::kMicrosecond);

// Our pilots amid many more of another node's, all within 100 nm of each other: each set is
// chosen again from each node's own nearest, as that node would otherwise take all 19 places.
void BM_RefreshAmidAnotherNodesCrowd(benchmark::State& state) {
    Crowd crowd(static_cast<std::size_t>(state.range(0)), 40, static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) crowd.router.refresh();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RefreshAmidAnotherNodesCrowd)->Args({500, 2000})->Args({2000, 2000})->Unit(benchmark::kMicrosecond);

// What of a refresh the server does under its lock: the snapshot and applying the sets.
void BM_RefreshLockedPart(benchmark::State& state) {
    Crowd crowd(static_cast<std::size_t>(state.range(0)), static_cast<double>(state.range(1)));
    std::vector<NearestSets::Point> points;
    NearestSets sets;
    crowd.router.snapshot(points);
    sets.compute(points, crowd.router.nearest_options().k, crowd.router.nearest_options().limit2);
    for (auto _ : state) {
        crowd.router.snapshot(points);
        crowd.router.apply(sets);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RefreshLockedPart)->Args({500, 40})->Args({2000, 40})->Unit(benchmark::kMicrosecond);

// With the targets each pilot asks for: 19, or 63 and the farther ones' States twice a second.
void BM_ForwardState(benchmark::State& state) {
    Crowd crowd(500, 40, 0, static_cast<std::size_t>(state.range(0)));
    std::size_t i = 0;
    double now = 0;  // s: each pilot sends 15 States a second
    for (auto _ : state) {
        crowd.router.on_binary(i + 1, crowd.states[i], now);
        i = (i + 1) % crowd.states.size();
        now += 1.0 / 15.0 / static_cast<double>(crowd.states.size());
    }
    std::size_t delivered = 0;
    for (const auto& s : crowd.sinks) delivered += s.delivered;
    state.counters["deliveries_per_state"] =
        static_cast<double>(delivered) / static_cast<double>(state.iterations() + crowd.states.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ForwardState)->Arg(19)->Arg(63);

}  // namespace
}  // namespace corvane::relay
