/*
 * Writes a probe as its fixed 18 bytes and reads it back, behind the same magic and version as a
 * packet, so that byte 5 alone tells the two apart. Both directions spell out the offsets by hand
 * and must change together.
 */
#include "proto/probe.h"

#include <cstring>

#include "proto/packet.h"

namespace corvane {

std::vector<std::uint8_t> Probe::encode() const {
    std::vector<std::uint8_t> out(size);
    std::memcpy(out.data(), packet_wire::magic, sizeof packet_wire::magic);
    out[4] = packet_wire::version;
    out[5] = static_cast<std::uint8_t>(kind);
    for (int i = 0; i < 4; ++i) out[6 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (8 * i));
    for (int i = 0; i < 8; ++i) out[10 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(nonce >> (8 * i));
    return out;
}

std::optional<Probe> Probe::decode(std::span<const std::uint8_t> b) {
    if (b.size() < size || std::memcmp(b.data(), packet_wire::magic, sizeof packet_wire::magic) != 0 ||
        b[4] != packet_wire::version) {
        return std::nullopt;
    }
    Probe p;
    if (b[5] == static_cast<std::uint8_t>(Kind::challenge)) {
        p.kind = Kind::challenge;
    } else if (b[5] == static_cast<std::uint8_t>(Kind::echo)) {
        p.kind = Kind::echo;
    } else {
        return std::nullopt;
    }
    // Or-ing the bytes in works because a new Probe starts with id and nonce at 0.
    for (std::size_t i = 0; i < 4; ++i) p.id |= static_cast<std::uint32_t>(b[6 + i]) << (8 * i);
    for (std::size_t i = 0; i < 8; ++i) p.nonce |= static_cast<std::uint64_t>(b[10 + i]) << (8 * i);
    return p;
}

}  // namespace corvane
