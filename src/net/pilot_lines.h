#pragma once

// How many log lines other pilots can cause. Callsigns, arrivals and departures are theirs to
// choose, and one forged id alternating two callsigns would otherwise write a line per packet:
// each pilot has a small allowance, all of them together a larger one, and when lines are held
// back the log says so, at most once a minute.

#include <cstdint>
#include <map>

namespace corvane {

// A burst of `burst` lines, then `per_second` on average.
struct LineBucket {
    double burst = 0.0;
    double per_second = 0.0;
    double tokens = 0.0;
    double last = 0.0;  // s, the time of the last refill

    LineBucket() = default;
    LineBucket(double burst_lines, double lines_per_second, double now)
        : burst(burst_lines), per_second(lines_per_second), tokens(burst_lines), last(now) {}
    void refill(double now);
    bool take(double now);
};

class PilotLines {
public:
    static constexpr double pilot_burst = 6.0;
    static constexpr double pilot_per_second = 0.1;
    static constexpr double total_burst = 40.0;
    static constexpr double total_per_second = 0.5;
    static constexpr double held_notice_interval = 60.0;  // s between two "held back" lines

    enum class Verdict {
        write,           // log the line
        hold,            // leave it out
        hold_and_notice  // leave it out and log that lines are held back
    };

    // Whether a line about pilot `id` may go to the log now; id 0 counts only towards the total.
    Verdict admit(std::uint32_t id, double now);

private:
    static constexpr std::size_t tracked_limit = 64;  // allowances kept before full ones are dropped

    Verdict hold(double now);

    bool started_ = false;
    LineBucket total_;
    std::map<std::uint32_t, LineBucket> by_pilot_;
    double next_notice_ = 0.0;
};

}  // namespace corvane
