/*
 * Follows the on-ground flag frame by frame and condenses each landing, bounces included, into one
 * result. Each frame detect_landing samples the aircraft and feeds LandingDetector::step; a result
 * becomes a notice and a report with an expiry time. The steps must run in time order, since each
 * compares with the frame before.
 */
#include "plugin/landing.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "xplm/host.h"

namespace corvane {

std::optional<meta::Landing> LandingDetector::step(const LandingSample& s, double now) {
    const std::optional<bool> prev = prev_on_ground;
    prev_on_ground = s.on_ground;
    bool finish = false;
    if (!s.on_ground) {
        // Also true when the previous state is unknown: an aircraft first seen in flight counts
        // its air time from that moment.
        if (prev != false) {
            liftoff_at = now;
            max_agl = s.agl;
        } else {
            max_agl = std::max(max_agl, s.agl);
        }
        // Kept for the touchdown, which takes its vertical speed from the last airborne frame.
        prev_vs = s.vs;
        finish = active && now - touchdown_at > airborne_finish;
    } else {
        if (prev == false) {
            if (!active) {
                if (now - liftoff_at >= min_airborne) {
                    active = true;
                    vs = prev_vs;
                    g = s.g;
                    bounces = 0;
                    touchdown_at = now;
                }
            } else if (max_agl - touch_agl >= bounce_climb) {
                // touch_agl still holds the previous touchdown here. From 1.5 m, a peak of 2.1 m
                // is a bounce and one of 1.75 m is a wheel skip.
                if (bounces < 255) ++bounces;
                // Descent is negative, so the minimum is the hardest: -300 then -450 gives -450.
                vs = std::min(vs, prev_vs);
                g = std::max(g, s.g);
                touchdown_at = now;
            } else {
                g = std::max(g, s.g);  // a wheel skip: its load counts, nothing else
            }
            touch_agl = s.agl;
        }
        if (active) {
            if (now - touchdown_at <= load_window) g = std::max(g, s.g);
            finish = now - touchdown_at >= ground_finish;
        }
    }
    if (!finish) return std::nullopt;
    active = false;
    return meta::Landing{vs, g, bounces};
}

void reset_landing_detector(LandingDetector& d) {
    d.active = false;
    d.liftoff_at = 0;
    d.prev_vs = 0;
    d.touch_agl = 0;
    d.max_agl = 0;
    // With the state unknown, a next frame on the ground is not taken for a touchdown.
    d.prev_on_ground.reset();
}

std::string landing_notice(const meta::Landing& landing) {
    // Rounding a NaN or infinity has no defined result, so such a value is shown as 0.
    const long vs = std::isfinite(landing.vs) ? std::lround(landing.vs) : 0;
    std::string text = "landing: " + std::string(vs < 0 ? "" : "+") + std::to_string(vs) + " fpm, " +
                       format_fixed(std::isfinite(landing.g) ? landing.g : 0.0f, 2) + " G";
    if (landing.bounces == 1) text += ", 1 bounce";
    if (landing.bounces > 1) text += ", " + std::to_string(landing.bounces) + " bounces";
    return text;
}

void detect_landing(LandingDetector& detector, std::optional<LandingReport>& report, const OwnRefs& refs,
                    Notices& notices, double now) {
    const LandingSample sample{get_int(refs.onground_any) != 0, get_float(refs.vh_ind_fpm), get_float(refs.g_nrml),
                               get_float(refs.y_agl)};
    const auto landing = detector.step(sample, now);
    if (!landing) return;
    notify(notices, landing_notice(*landing), now);
    report = LandingReport{*landing, now + landing_report_lifetime};
}

}  // namespace corvane
