// Decodes arbitrary bytes as a packet and as a probe. Besides not crashing, whatever decodes must survive
// encode and decode unchanged, apart from what the encoder is meant to drop: missiles past 32,
// string bytes past 1000 and throttle bytes above 1.0.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <type_traits>

#include "proto/packet.h"
#include "proto/probe.h"
#include "base/text.h"

namespace {

using corvane::Packet;

void check(bool ok) {
    if (!ok) std::abort();
}

std::string cut_and_repair(const std::string& s) {
    return corvane::repair_utf8(std::string_view(s).substr(0, corvane::packet_limits::max_string_bytes));
}

// What a packet should read as after one trip through encode and decode.
Packet after_trip(Packet p) {
    if (auto* s = std::get_if<corvane::State>(&p.body)) {
        if (s->missiles.size() > corvane::packet_limits::max_missiles) {
            s->missiles.resize(corvane::packet_limits::max_missiles);
        }
        for (float& th : s->throttle) th = std::min(th, 1.0f);
    } else if (auto* h = std::get_if<corvane::Hello>(&p.body)) {
        h->cs = cut_and_repair(h->cs);
        h->acf = cut_and_repair(h->acf);
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The two never read the same bytes: a datagram is one or the other.
    const auto probe = corvane::Probe::decode(std::span<const std::uint8_t>(data, size));
    if (probe) {
        check(!Packet::decode(std::span<const std::uint8_t>(data, size)));
        const auto bytes = probe->encode();
        check(bytes.size() == corvane::Probe::size && corvane::Probe::decode(bytes) == probe);
        return 0;
    }
    const auto decoded = Packet::decode(std::span<const std::uint8_t>(data, size));
    if (!decoded) return 0;

    const auto bytes = decoded->encode();
    check(bytes.size() <= corvane::packet_limits::longest_packet);
    const auto again = Packet::decode(bytes);
    check(again.has_value());
    // Equality also fails on any NaN that slipped through decoding.
    check(*again == after_trip(*decoded));
    // Apart from strings (a cut character comes back as a longer replacement), a second
    // trip gives the same bytes.
    if (!std::holds_alternative<corvane::Hello>(again->body)) check(again->encode() == bytes);
    return 0;
}
