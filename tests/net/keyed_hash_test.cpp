/*
 * Checks keyed_hash against published values for messages that end short of, on and past its
 * eight-byte blocks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "net/keyed_hash.h"

namespace corvane {
namespace {

// The SipHash-2-4 paper's vectors: key 00..0f, messages 00, 00 01, ... of every length up to 16.
TEST(KeyedHash, TheReferenceVectors) {
    // Key bytes 00 to 0f read as two little-endian words: byte 00 is the lowest of the first,
    // which therefore ends in 00.
    const HashKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    const struct {
        std::size_t length;
        std::uint64_t hash;
    } cases[] = {
        {0, 0x726fdb47dd0e0e31ull},  {1, 0x74f839c593dc67fdull},  {7, 0xab0200f58b01d137ull},
        {8, 0x93f5f5799a932462ull},  {15, 0xa129ca6149be45e5ull}, {16, 0x3f2acc7f57c29bdbull},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> message(c.length);
        for (std::size_t i = 0; i < c.length; ++i) message[i] = static_cast<std::uint8_t>(i);
        EXPECT_EQ(keyed_hash(key, message), c.hash) << c.length;
    }
}

}  // namespace
}  // namespace corvane
