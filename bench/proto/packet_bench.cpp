// Encoding and decoding cost of the State packet sent many times a second to every peer.
#include <benchmark/benchmark.h>

#include "proto/packet.h"

namespace {

using corvane::Packet;

// Fixed field values make every run encode the same packet, so the missile count alone changes its
// size.
Packet state_packet(int missiles) {
    corvane::State s;
    s.id = 0x1234abcd;
    s.seq = 1000;
    s.t = 321.25;
    s.lat = 47.4;
    s.lon = 8.55;
    s.elev = 430.0;
    s.agl = 12.0f;
    s.pitch = 2.5f;
    s.roll = -1.0f;
    s.heading = 140.0f;
    s.gear.fill(1.0f);
    s.flap = 0.5f;
    s.throttle.fill(0.8f);
    s.lights = 0x15;
    s.gs = 61.5f;
    s.vs = -700.0f;
    for (int i = 0; i < missiles; ++i) {
        // The index shifts latitude and the small number, so neighbouring entries differ; i % 25
        // wraps, giving entry 25 a 0 again.
        s.missiles.push_back(corvane::MissileEntry{47.4 + i * 0.01, 8.55, 500.0, 100.0f, -50.0f, 3.0f,
                                                   static_cast<std::uint8_t>(i % 25), 200, 1});
    }
    return Packet{s};
}

void encode_state(benchmark::State& st) {
    const Packet p = state_packet(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        auto bytes = p.encode();
        benchmark::DoNotOptimize(bytes.data());
    }
    // This extra encode sits after the timed loop, so reading the size adds nothing to the
    // measured time.
    st.counters["bytes"] = static_cast<double>(p.encode().size());
}
// The two ends of the range: no missiles, and 32, the most the encoder keeps.
BENCHMARK(encode_state)->Arg(0)->Arg(32);

void decode_state(benchmark::State& st) {
    // Encoded once before the loop, so that only decoding is timed.
    const auto bytes = state_packet(static_cast<int>(st.range(0))).encode();
    for (auto _ : st) {
        auto p = Packet::decode(bytes);
        benchmark::DoNotOptimize(p);
    }
    st.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(decode_state)->Arg(0)->Arg(32);

}  // namespace
