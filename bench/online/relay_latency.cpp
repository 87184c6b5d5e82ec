// Time from queueing a State on the relay connection to its arrival at a loopback relay server.
//   Paced: states queued 50 ms apart (the default 20 packets a second).
//   Throttled: a state queued right after the previous one arrived, so it waits for its 1/30 s slot.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>

#include "loopback_server.h"
#include "online/online.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

// Shared by the server's handler, which writes it, and the benchmark thread, which waits on it;
// `m` guards both `last_seq` and `last_at`.
struct ArrivalLog {
    std::mutex m;
    std::condition_variable cv;
    std::uint32_t last_seq = 0;
    Clock::time_point last_at;

    // Returns the time the handler stamped on arrival, so this thread's own wake-up delay is not
    // counted. The wait lasts 2 s at most, and a later seq also satisfies it.
    Clock::time_point wait_for(std::uint32_t seq) {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(2), [&] { return last_seq >= seq; });
        return last_at;
    }
};

// The seq goes in the first four bytes, lowest byte first: 258 becomes 2, 1, 0, 0. The rest stays
// zero.
std::vector<std::uint8_t> state_bytes(std::uint32_t seq) {
    std::vector<std::uint8_t> p(120, 0);  // about the size of a State packet
    for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seq >> (8 * i));
    return p;
}

void run(benchmark::State& state, bool throttled) {
    // Declared before the server, so it is destroyed after it: the handler holds a reference to
    // it.
    ArrivalLog arrivals;
    testing::LoopbackServer server([&](testing::ServerConn& c) {
        if (!testing::ws_accept(c)) return;
        while (auto f = c.read_frame()) {
            if (f->op != online::opcode::binary || f->payload.size() < 4) continue;
            std::uint32_t seq = 0;
            // Undoes `state_bytes` by starting at the highest byte: 2, 1, 0, 0 gives 258 again.
            for (int i = 3; i >= 0; --i) seq = seq << 8 | f->payload[static_cast<std::size_t>(i)];
            std::lock_guard lock(arrivals.m);
            arrivals.last_seq = seq;
            arrivals.last_at = Clock::now();
            arrivals.cv.notify_all();
        }
    });
    auto relay = online::Online::start(server.url(), "xpc00000001", true, "ORB-BENCH");
    // Polls for up to 3 s (300 times 10 ms).
    for (int i = 0; i < 300 && !relay->connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!relay->connected()) {
        state.SkipWithError("relay did not connect");
        return;
    }
    std::uint32_t seq = 0;
    double worst = 0;
    for (auto _ : state) {
        if (throttled) {
            // This first state is not timed. Waiting for its arrival puts the timed one right
            // behind it, so seq rises by two per iteration.
            relay->send_state(state_bytes(++seq));
            arrivals.wait_for(seq);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const auto queued = Clock::now();
        relay->send_state(state_bytes(++seq));
        const double latency = std::chrono::duration<double>(arrivals.wait_for(seq) - queued).count();
        worst = std::max(worst, latency);
        // Only the measured latency counts as the iteration's time, not the 50 ms pause or the
        // untimed state.
        state.SetIterationTime(latency);
    }
    state.counters["worst_ms"] = worst * 1000.0;
}

void BM_StateLatencyPaced(benchmark::State& state) { run(state, false); }
void BM_StateLatencyThrottled(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_StateLatencyPaced)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateLatencyThrottled)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
