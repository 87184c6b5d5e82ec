/*
 * Keeps a token bucket for each address and lets its balance go below zero, so that the debt
 * becomes the wait handed back to the caller.
 */
#include "http/address_rates.h"

#include <algorithm>

namespace corvane::relay {

std::optional<double> AddressRates::turn(std::string_view address, double now) {
    auto it = buckets_.find(std::string(address));
    if (it == buckets_.end()) {
        if (buckets_.size() >= max_addresses_) make_room(now);
        it = buckets_.emplace(std::string(address), Bucket{burst_, now}).first;
    }
    Bucket& b = it->second;
    b.tokens = std::min(burst_, b.tokens + std::max(0.0, now - b.at) * per_second_);
    b.at = now;
    // At 2 a second a new bucket holds 4: four calls at once wait 0, the fifth finds 0 tokens and
    // waits 0.5 s, the sixth 1 s.
    const double wait_s = b.tokens >= 1 ? 0 : (1 - b.tokens) / per_second_;
    if (wait_s > max_wait_s_) return std::nullopt;
    b.tokens -= 1;
    return wait_s;
}

void AddressRates::make_room(double now) {
    std::erase_if(buckets_, [&](const auto& entry) {
        return entry.second.tokens + (now - entry.second.at) * per_second_ >= burst_;
    });
    if (buckets_.size() < max_addresses_) return;
    const auto oldest = std::min_element(buckets_.begin(), buckets_.end(),
                                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    buckets_.erase(oldest);
}

}  // namespace corvane::relay
