#pragma once

// Timing of the measured pieces of the plug-in's benchmarks: wall and processor time of each run
// of a piece, and their median, 99th percentile and largest value. The processor time is the
// calling thread's, which leaves out the time a busy machine gave to other programs.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

namespace corvane::bench {

// s of processor time of a clock such as CLOCK_THREAD_CPUTIME_ID or CLOCK_PROCESS_CPUTIME_ID.
inline double cpu_seconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Percentiles {
    double median = 0, p99 = 0, max = 0;
};

// Of any samples; all 0 for none.
inline Percentiles percentiles(std::vector<double> samples) {
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100], samples.back()};
}

// Wall and processor time (µs) of every run of one measured piece.
struct Timing {
    std::vector<double> wall, cpu;

    template <class F>
    void measure(F&& f) {
        const double c0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        const auto t0 = std::chrono::steady_clock::now();
        f();
        wall.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        cpu.push_back((cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - c0) * 1e6);
    }
};

// Google Benchmark's user counters of a run: median and p99 of the wall and the processor time.
template <class BenchmarkState>
void report(BenchmarkState& bs, const Timing& timing) {
    const Percentiles wall = percentiles(timing.wall), cpu = percentiles(timing.cpu);
    bs.counters["median_us"] = wall.median;
    bs.counters["p99_us"] = wall.p99;
    bs.counters["cpu_median_us"] = cpu.median;
    bs.counters["cpu_p99_us"] = cpu.p99;
}

}  // namespace corvane::bench
