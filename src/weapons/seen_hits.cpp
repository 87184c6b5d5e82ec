/*
 * Filters repeated hits with one sliding bitset per shooter: a seq above the highest moves the
 * window up, one inside it is tested and set, and one 256 or more below is refused.
 */
#include "weapons/seen_hits.h"

#include <algorithm>

namespace corvane::weapons {

bool SeenHits::insert(std::uint32_t shooter, std::uint32_t seq) {
    auto found = by_shooter_.find(shooter);
    if (found == by_shooter_.end()) {
        if (by_shooter_.size() >= shooter_limit) evict_one();
        Recent fresh;
        fresh.highest = seq;
        fresh.seen.set(0);
        fresh.last_use = ++uses_;
        by_shooter_.emplace(shooter, fresh);
        return true;
    }
    Recent& r = found->second;
    r.last_use = ++uses_;
    if (seq > r.highest) {
        const std::uint32_t ahead = seq - r.highest;
        // Bits shift along with the highest: going from 10 to 13, the bit for 10 moves from 0 to
        // 3, since 13 - 3 is 10.
        r.seen = ahead >= window ? std::bitset<window>{} : r.seen << ahead;
        r.seen.set(0);
        r.highest = seq;
        return true;
    }
    const std::uint32_t behind = r.highest - seq;
    if (behind >= window || r.seen.test(behind)) return false;
    r.seen.set(behind);
    return true;
}

void SeenHits::evict_one() {
    const auto oldest = std::min_element(by_shooter_.begin(), by_shooter_.end(), [](const auto& a, const auto& b) {
        return a.second.last_use < b.second.last_use;
    });
    by_shooter_.erase(oldest);
}

}  // namespace corvane::weapons
