/*
 * Seeds four state words from the key, folds the input into them eight bytes at a time, then mixes
 * them down to one value; nothing is kept between calls.
 */
#include "net/keyed_hash.h"

#include <bit>

namespace corvane {
namespace {

struct Sip {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    void take(std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

// Little-endian on every host, at any alignment. `n` must not exceed 8, or the shift overruns the
// word; 0 gives 0 without reading `p`.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace

std::uint64_t keyed_hash(const HashKey& key, std::span<const std::uint8_t> bytes) {
    Sip s{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull, key[0] ^ 0x6c7967656e657261ull,
          key[1] ^ 0x7465646279746573ull};
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) s.take(load_le(bytes.data() + i, 8));
    // Runs even with no bytes left over. For 13 bytes, bytes 8 to 12 fill the low five and 13 the
    // top one.
    s.take(load_le(bytes.data() + whole, bytes.size() - whole) | (static_cast<std::uint64_t>(bytes.size() & 0xff) << 56));
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace corvane
