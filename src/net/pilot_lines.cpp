#include "net/pilot_lines.h"

#include <algorithm>
#include <iterator>

namespace corvane {

void LineBucket::refill(double now) {
    if (now > last) tokens = std::min(burst, tokens + (now - last) * per_second);
    last = std::max(last, now);
}

bool LineBucket::take(double now) {
    refill(now);
    if (tokens < 1.0) return false;
    tokens -= 1.0;
    return true;
}

PilotLines::Verdict PilotLines::admit(std::uint32_t id, double now) {
    if (!started_) {
        total_ = LineBucket(total_burst, total_per_second, now);
        started_ = true;
    }
    const auto found = id == 0 ? by_pilot_.end() : by_pilot_.find(id);
    if (found != by_pilot_.end()) {
        found->second.refill(now);
        if (found->second.tokens < 1.0) return hold(now);
    }
    if (!total_.take(now)) return hold(now);
    if (found != by_pilot_.end()) {
        found->second.tokens -= 1.0;
    } else if (id != 0) {
        // Allowances are kept only for pilots with a line written recently, so this map holds
        // no more than the total allowance lets through in a minute; a full one is the same as
        // a fresh one and is forgotten.
        if (by_pilot_.size() >= tracked_limit) {
            for (auto it = by_pilot_.begin(); it != by_pilot_.end();) {
                it->second.refill(now);
                it = it->second.tokens >= it->second.burst ? by_pilot_.erase(it) : std::next(it);
            }
        }
        LineBucket bucket(pilot_burst, pilot_per_second, now);
        bucket.tokens -= 1.0;
        by_pilot_.emplace(id, bucket);
    }
    return Verdict::write;
}

PilotLines::Verdict PilotLines::hold(double now) {
    if (now < next_notice_) return Verdict::hold;
    next_notice_ = now + held_notice_interval;
    return Verdict::hold_and_notice;
}

}  // namespace corvane
