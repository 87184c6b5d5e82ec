#pragma once

// The landing detector: measures every landing of the own aircraft (vertical speed at touchdown,
// highest load factor, bounces), tells the pilot, and keeps the result for the web map.

#include <cstdint>
#include <optional>
#include <string>

#include "plugin/notices.h"
#include "plugin/own_aircraft.h"
#include "proto/flight_meta.h"

namespace corvane {

// What one frame shows of the own aircraft.
struct LandingSample {
    bool on_ground = false;
    float vs = 0;   // ft/min
    float g = 0;    // normal load factor
    float agl = 0;  // m above ground
};

// Times are seconds on the plug-in clock.
struct LandingDetector {
    static constexpr double min_airborne = 5.0;    // s in the air before a touchdown counts as a landing
    static constexpr float bounce_climb = 0.5f;    // m climbed since the last touchdown that makes a bounce
    static constexpr double load_window = 1.5;     // s after a touchdown whose loads count
    static constexpr double ground_finish = 4.0;   // s on the ground after the latest touchdown
    static constexpr double airborne_finish = 5.0;  // s airborne again after it (touch-and-go)

    bool active = false;       // a touchdown was recorded and its report is not finished
    float vs = 0;              // ft/min, the lowest of this landing's touchdowns
    float g = 0;               // highest load factor at the touchdowns and just after the latest
    std::uint8_t bounces = 0;  // stops at 255
    double touchdown_at = 0;   // latest touchdown that counted
    double liftoff_at = 0;     // when the aircraft last left the ground (or was first seen airborne)
    float prev_vs = 0;         // ft/min in the last airborne frame
    float touch_agl = 0;       // m above ground at the latest change to on-ground
    float max_agl = 0;         // m, highest since liftoff_at
    std::optional<bool> prev_on_ground;  // nothing: not known yet

    // One frame; the landing this frame finished, if any.
    std::optional<meta::Landing> step(const LandingSample& sample, double now);
};

// A finished landing, shown on the map until `until`.
struct LandingReport {
    meta::Landing landing;
    double until = 0;  // s on the plug-in clock
};

inline constexpr double landing_report_lifetime = 60.0;  // s

// Forgets any landing in progress: at every change of the replay state.
void reset_landing_detector(LandingDetector& detector);

// "landing: -152 fpm, 1.25 G, 1 bounce"
std::string landing_notice(const meta::Landing& landing);

// The frame's step: reads the own aircraft, and at a finished landing tells the pilot and keeps
// the report.
void detect_landing(LandingDetector& detector, std::optional<LandingReport>& report, const OwnRefs& refs,
                    Notices& notices, double now);

}  // namespace corvane
