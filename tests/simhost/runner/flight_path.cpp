/*
 * Turns a scripted plan and a time into the aircraft's full state, with no memory between calls,
 * so times may be asked for in any order. sample_path picks the formula for the plan's kind:
 * steady flight or a circle, a take-off run with a climb, or a glide with an optional bounce and a
 * roll-out. The formulas first work out the distance flown since the start, then place the
 * aircraft with the great-circle helpers, which take and return degrees and metres.
 */
#include "flight_path.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace simhost {

namespace {

constexpr double radius = 6371000.0;
constexpr double deg = std::numbers::pi / 180.0;

// fmod keeps the sign of its input, so -90 stays -90 and becomes 270 here.
double wrap360(double a) {
    a = std::fmod(a, 360.0);
    return a < 0.0 ? a + 360.0 : a;
}

// Position after `distance` along the great circle leaving the start on `heading`, with the
// heading there.
PathPoint along(const PathPlan& s, double distance) {
    PathPoint p;
    p.lat = s.lat;
    p.lon = s.lon;
    if (distance > 0.0) destination(s.lat, s.lon, s.heading, distance, p.lat, p.lon);
    // A great circle's heading changes along the way, so it is read from the bearing back to the
    // start, reversed. At distance 0 that bearing has no meaning, so the plan's heading is used.
    p.heading = distance > 0.0 ? wrap360(bearing_to(p.lat, p.lon, s.lat, s.lon) + 180.0) : s.heading;
    return p;
}

PathPoint cruise(const PathPlan& s, double t, double ground) {
    const double v = s.speed_kt * knot;
    PathPoint p;
    if (s.kind == PathKind::circle && s.turn_rate != 0.0 && v > 0.0) {
        const double side = s.turn_rate > 0.0 ? 1.0 : -1.0;
        // Radius is speed over angular rate in radians: 100 kt is 51.4 m/s, and at 3 degrees per
        // second r is about 982 m.
        const double r = v / (std::abs(s.turn_rate) * deg);
        double clat = 0.0, clon = 0.0;
        destination(s.lat, s.lon, s.heading + 90.0 * side, r, clat, clon);
        // The aircraft's bearing from the centre grows with a right turn and shrinks with a left
        // one, so the signed rate serves both.
        const double b = bearing_to(clat, clon, s.lat, s.lon) + s.turn_rate * t;
        destination(clat, clon, b, r, p.lat, p.lon);
        p.heading = wrap360(bearing_to(p.lat, p.lon, clat, clon) - 90.0 * side);
        // Bank angle of a coordinated turn: 51.4 m/s at 3 degrees per second gives about 15
        // degrees.
        p.roll = side * std::atan(v * std::abs(s.turn_rate) * deg / gravity) / deg;
    } else {
        p = along(s, v * t);
    }
    p.gs = v;
    p.vs_fpm = s.climb_fpm;
    p.elev = s.alt_ft * foot + s.climb_fpm * foot / 60.0 * t;
    p.pitch = v > 0.0 ? std::atan2(s.climb_fpm * foot / 60.0, v) / deg : 0.0;
    // A descent ends at the ground, but position and ground speed carry on, so the aircraft then
    // rolls at constant speed.
    if (p.elev <= ground) {
        p.elev = ground;
        p.on_ground = true;
        p.vs_fpm = 0.0;
        p.pitch = 0.0;
        p.roll = 0.0;
    }
    p.gear = p.on_ground ? 1.0 : 0.0;
    p.throttle = p.on_ground && v == 0.0 ? 0.0 : 0.75;
    return p;
}

PathPoint takeoff(const PathPlan& s, double t, double ground) {
    const double vr = s.speed_kt * knot;
    // Time to reach rotation speed from rest: 51.4 m/s at 2.5 m/s^2 takes about 20.6 s and 529 m
    // of runway.
    const double t_rot = vr / takeoff_accel;
    const double climb = (s.climb_fpm > 0.0 ? s.climb_fpm : 1000.0) * foot / 60.0;
    PathPoint p;
    if (t < t_rot) {
        p = along(s, 0.5 * takeoff_accel * t * t);
        p.gs = takeoff_accel * t;
        p.elev = ground;
        p.on_ground = true;
    } else {
        const double tau = t - t_rot;
        // Ground run plus constant speed since rotation, so position is continuous at t_rot.
        p = along(s, 0.5 * takeoff_accel * t_rot * t_rot + vr * tau);
        p.gs = vr;
        p.elev = ground + climb * tau;
        p.vs_fpm = climb * 60.0 / foot;
        p.pitch = 8.0;
        p.gear = tau < 5.0 ? 1.0 : 0.0;
    }
    p.flaps = t < t_rot + 30.0 ? 0.25 : 0.0;
    p.throttle = 1.0;
    return p;
}

// Down the glide path, then (bounced) a brief contact and a hop of bounce_height, then the
// roll-out to a stop.
PathPoint landing(const PathPlan& s, double t, double ground, bool bounced) {
    const double v = s.speed_kt * knot;
    const double sink = v * std::tan(glide_deg * deg);
    // A start below the ground counts as height 0, which puts the touchdown at t = 0.
    const double height = std::max(s.alt_ft * foot - ground, 0.0);
    const double t_td = sink > 0.0 ? height / sink : 0.0;
    // A hop of 1.5 m under 3 m/s^2 needs 3 m/s at lift-off and lasts 2 s, peaking after 1 s.
    const double hop_v = std::sqrt(2.0 * bounce_accel * bounce_height);  // m/s upwards at lift-off
    const double hop_s = bounced ? 2.0 * hop_v / bounce_accel : 0.0;
    const double t_hop = t_td + first_contact_s;  // the hop starts
    const double t_roll = bounced ? t_hop + hop_s : t_td;  // the roll-out starts
    PathPoint p;
    if (t < t_td) {
        p = along(s, v * t);
        p.gs = v;
        p.elev = ground + height - sink * t;
        p.vs_fpm = -sink * 60.0 / foot;
        p.pitch = 2.0;
        p.throttle = 0.3;
    } else if (bounced && t < t_roll) {
        p = along(s, v * t);
        p.gs = v;
        p.on_ground = t < t_hop;
        if (p.on_ground) {
            p.elev = ground;
            p.g = touchdown_g;
        } else {
            const double tau = t - t_hop;
            p.elev = ground + hop_v * tau - 0.5 * bounce_accel * tau * tau;
            p.vs_fpm = (hop_v - bounce_accel * tau) * 60.0 / foot;
            // Falling at 3 m/s^2 instead of 9.81 leaves a load of about 0.69 g.
            p.g = 1.0 - bounce_accel / gravity;
        }
    } else {
        // Held at the stopping time, since beyond it the formula would roll the aircraft
        // backwards.
        const double tau = std::min(t - t_roll, v / rollout_decel);
        p = along(s, v * t_roll + v * tau - 0.5 * rollout_decel * tau * tau);
        p.gs = v - rollout_decel * tau;
        p.elev = ground;
        p.on_ground = true;
        const bool loaded = t - t_roll < touchdown_load_s;
        p.g = loaded ? (bounced ? bounce_g : touchdown_g) : 1.0;
    }
    p.flaps = 1.0;
    return p;
}

}  // namespace

void destination(double lat, double lon, double bearing, double distance, double& out_lat, double& out_lon) {
    const double p1 = lat * deg, l1 = lon * deg, b = bearing * deg, d = distance / radius;
    const double p2 = std::asin(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(b));
    const double l2 =
        l1 + std::atan2(std::sin(b) * std::sin(d) * std::cos(p1), std::cos(d) - std::sin(p1) * std::sin(p2));
    out_lat = p2 / deg;
    // Brings the longitude into -180 to 180, so crossing the date line from 179.9 eastwards gives
    // a negative value.
    out_lon = std::remainder(l2 / deg, 360.0);
}

double bearing_to(double lat1, double lon1, double lat2, double lon2) {
    const double p1 = lat1 * deg, p2 = lat2 * deg, dl = (lon2 - lon1) * deg;
    const double y = std::sin(dl) * std::cos(p2);
    const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
    return wrap360(std::atan2(y, x) / deg);
}

double distance_m(double lat1, double lon1, double lat2, double lon2) {
    const double p1 = lat1 * deg, p2 = lat2 * deg;
    const double a = std::pow(std::sin((p2 - p1) / 2), 2) +
                     std::cos(p1) * std::cos(p2) * std::pow(std::sin((lon2 - lon1) * deg / 2), 2);
    // Rounding can push the root just above 1 for opposite points, where asin would return NaN.
    return 2.0 * radius * std::asin(std::min(1.0, std::sqrt(a)));
}

PathPoint sample_path(const PathPlan& plan, double t, double ground) {
    switch (plan.kind) {
        case PathKind::parked: {
            // Speed 0 and time 0 hold the start point. An altitude above the ground leaves it
            // hanging there.
            PathPlan still = plan;
            still.speed_kt = 0.0;
            still.climb_fpm = 0.0;
            return cruise(still, 0.0, ground);
        }
        case PathKind::straight:
        case PathKind::circle: return cruise(plan, t, ground);
        case PathKind::takeoff: return takeoff(plan, t, ground);
        case PathKind::landing: return landing(plan, t, ground, false);
        case PathKind::bounced: return landing(plan, t, ground, true);
    }
    return {};
}

}  // namespace simhost
