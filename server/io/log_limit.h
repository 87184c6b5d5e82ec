#pragma once

// Keeps a kind of log line that clients can cause (refusals, failed handshakes) from flooding the
// log: at most `burst` lines in each window of `window_s`; the others are counted, and the next
// line let through tells how many were held back. Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace corvane::relay {

class LogLimit {
public:
    LogLimit(std::size_t burst, double window_s) : burst_(burst), window_s_(window_s) {}

    // The line to log at `now` (s on any steady clock), with " (N more like it not logged)"
    // when lines were held back since the last; empty when this one is held back.
    std::string admit(double now, const std::string& line);

private:
    std::mutex mutex_;
    std::size_t burst_;
    double window_s_;
    double window_start_ = -1e300;
    std::size_t in_window_ = 0;
    std::uint64_t held_back_ = 0;
};

}  // namespace corvane::relay
