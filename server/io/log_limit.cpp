/*
 * Counts lines per window under a mutex, so callers on several threads share one allowance.
 */
#include "io/log_limit.h"

namespace corvane::relay {

std::string LogLimit::admit(double now, const std::string& line) {
    const std::lock_guard lock(mutex_);
    // A clock reading earlier than the window's start opens a new window too; held_back_ survives
    // until a line passes.
    if (now - window_start_ >= window_s_ || now < window_start_) {
        window_start_ = now;
        in_window_ = 0;
    }
    if (in_window_ >= burst_) {
        ++held_back_;
        return {};
    }
    ++in_window_;
    if (held_back_ == 0) return line;
    std::string out = line + " (" + std::to_string(held_back_) + " more like it not logged)";
    held_back_ = 0;
    return out;
}

}  // namespace corvane::relay
