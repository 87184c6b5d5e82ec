// Cost of the track at 30 samples a second: one push per packet and several samples per frame.
#include <benchmark/benchmark.h>

#include "interp/track.h"

namespace {

constexpr double rate = 30.0;

corvane::State state_at(int i) {
    corvane::State s;
    s.seq = static_cast<std::uint32_t>(i);
    s.t = i / rate;
    s.lat = 47.0 + i * 1e-5;
    s.lon = 8.0 + i * 1e-5;
    s.elev = 1000.0 + i * 0.1;
    s.agl = 500.0f;
    s.roll = static_cast<float>(i % 60) - 30.0f;
    s.heading = static_cast<float>((i * 3) % 360);
    s.flap = 0.5f;
    s.gs = 60.0f;
    s.vs = 300.0f;
    return s;
}

// A track holding 3 s of 30 Hz samples, and the local time just after the newest arrived.
corvane::Track full_track(double& now) {
    corvane::Track track;
    int i = 0;
    for (; i < 3 * static_cast<int>(rate) + 1; ++i) {
        now = 100.0 + i / rate + 0.05;
        track.push(state_at(i), now);
    }
    return track;
}

// Sampling with the drawing delay (between samples) and without (extrapolating).
void track_sample(benchmark::State& st) {
    double now = 0;
    const corvane::Track track = full_track(now);
    const double delay = static_cast<double>(st.range(0)) / 1000.0;
    for (auto _ : st) {
        auto s = track.sample(now, delay);
        benchmark::DoNotOptimize(s);
    }
    st.counters["samples"] = static_cast<double>(track.samples.size());
}
BENCHMARK(track_sample)->Arg(150)->Arg(0)->Arg(2900);

// One packet's push plus one sample, as a steady 30 Hz stream plays.
void track_push_and_sample(benchmark::State& st) {
    double now = 0;
    corvane::Track track = full_track(now);
    int i = static_cast<int>(track.samples.back().seq) + 1;
    for (auto _ : st) {
        now += 1.0 / rate;
        track.push(state_at(i++), now);
        auto s = track.sample(now, 0.15);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(track_push_and_sample);

}  // namespace
