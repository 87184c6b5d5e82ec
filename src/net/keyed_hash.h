#pragma once

// SipHash-2-4: a 64-bit keyed hash that nobody without the key can predict, used to make nonces
// that the direct link can check again later without keeping them.

#include <array>
#include <cstdint>
#include <span>

namespace corvane {

using HashKey = std::array<std::uint64_t, 2>;

std::uint64_t keyed_hash(const HashKey& key, std::span<const std::uint8_t> bytes);

}  // namespace corvane
