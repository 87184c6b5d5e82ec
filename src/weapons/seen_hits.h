#pragma once

// The hits already handled, by (shooter, seq): each is applied once, whichever road it came by
// and however often it is repeated. Bounded, since forged hits cost an attacker nothing.

#include <bitset>
#include <cstdint>
#include <map>

namespace corvane::weapons {

class SeenHits {
public:
    static constexpr std::uint32_t window = 256;       // recent sequence numbers kept per shooter
    static constexpr std::size_t shooter_limit = 1024;  // shooters kept; the least recently used goes

    // True when (shooter, seq) is new, and from then on it is seen. A seq more than `window`
    // below the shooter's highest counts as seen: an old hit is never applied again.
    bool insert(std::uint32_t shooter, std::uint32_t seq);

    std::size_t shooters() const { return by_shooter_.size(); }

private:
    struct Recent {
        std::uint32_t highest = 0;
        std::bitset<window> seen;  // bit k: highest - k was seen
        std::uint64_t last_use = 0;
    };
    void evict_one();

    std::map<std::uint32_t, Recent> by_shooter_;
    std::uint64_t uses_ = 0;
};

}  // namespace corvane::weapons
