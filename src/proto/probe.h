#pragma once

// The return-path check of the direct link, beside the packets but not one of them: a copy that
// hears from an address it does not know sends it a challenge holding a nonce, and a copy of ours
// at that address answers with an echo of it. Only a sender that receives what we send can echo,
// so a forged source address never passes. Copies that know only the four packet kinds drop both
// as unknown; the relay refuses them, as it refuses any bytes that are not a packet.
//
// Both are 18 bytes, little-endian: the packet header with kind 5 (challenge) or 6 (echo),
// offset 6 the sender's id (u32), offset 10 the nonce (u64). No packet that may draw a challenge
// is shorter, so a challenge never outweighs what drew it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane {

struct Probe {
    enum class Kind : std::uint8_t { challenge = 5, echo = 6 };
    Kind kind = Kind::challenge;
    std::uint32_t id = 0;     // the sender's id
    std::uint64_t nonce = 0;  // the challenger's; an echo carries it back unchanged

    static constexpr std::size_t size = 18;

    std::vector<std::uint8_t> encode() const;
    // The probe, or nothing when the bytes are not one; bytes after it are ignored.
    static std::optional<Probe> decode(std::span<const std::uint8_t> bytes);

    bool operator==(const Probe&) const = default;
};

}  // namespace corvane
