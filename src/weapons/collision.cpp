/*
 * Tests whether two aircraft touch by treating each as a box turned with its heading, pitch and
 * roll. Positions become metre offsets (east, up, north), which are then projected on the box's
 * axes. collides makes a cheap distance check first and only then tries each aircraft's test
 * points against the other's box.
 */
#include "weapons/collision.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace corvane::weapons {
namespace {

constexpr double to_rad = std::numbers::pi / 180.0;

// The result lies in (-180, 180], so points on either side of the date line stay close: 179.9 and
// -179.9 give 359.8, then -0.2.
double wrapped_lon_difference(double a, double b) {
    double w = std::fmod(a - b, 360.0);
    if (w < 0) w += 360.0;
    if (w > 180.0) w -= 360.0;
    return w;
}

double dot(const Offset& a, const Offset& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

struct Axes {
    Offset f, r, v;  // fuselage, right wing, up
};

// Body axes in (east, up, north); the right wing goes down for positive roll.
Axes axes_of(const Pose& a) {
    const double psi = a.heading * to_rad, theta = a.pitch * to_rad, phi = a.roll * to_rad;
    const double sp = std::sin(psi), cp = std::cos(psi), st = std::sin(theta), ct = std::cos(theta);
    const double sf = std::sin(phi), cf = std::cos(phi);
    return {{sp * ct, st, cp * ct},
            {cf * cp + sf * st * sp, -ct * sf, sf * st * cp - cf * sp},
            {sf * cp - cf * st * sp, ct * cf, -cf * st * cp - sf * sp}};
}

}  // namespace

double ground_distance(const GeoPoint& p, const GeoPoint& q) {
    const double north = (p.lat - q.lat) * to_rad * earth_radius;
    const double east = wrapped_lon_difference(p.lon, q.lon) * to_rad * earth_radius * std::cos(q.lat * to_rad);
    const double up = p.elev - q.elev;
    const double d = std::sqrt(north * north + east * east + up * up);
    // Infinity makes a broken position count as too far away; a NaN would fail the comparison in
    // within_reach and pass as near.
    return std::isfinite(d) ? d : std::numeric_limits<double>::infinity();
}

double aircraft_size(float half_span) { return std::clamp(static_cast<double>(half_span), 3.0, 45.0); }

Offset offset_from(const Pose& o, const GeoPoint& x) {
    return {wrapped_lon_difference(x.lon, o.lon) * to_rad * earth_radius * std::cos(o.lat * to_rad), x.elev - o.elev,
            (x.lat - o.lat) * to_rad * earth_radius};
}

bool in_box(const Pose& a, const Offset& p) {
    const double s = aircraft_size(a.half_span);
    const Axes ax = axes_of(a);
    if (std::abs(dot(p, ax.f)) > 1.1 * s) return false;
    if (std::abs(dot(p, ax.r)) > s) return false;
    // The half height is 0.3 of the size but at least 1.5 m: size 3 gives 1.5 instead of 0.9, size
    // 15 gives 4.5.
    return std::abs(dot(p, ax.v)) <= std::max(0.3 * s, 1.5);
}

std::array<Offset, 5> test_points(const Pose& a) {
    const double s = aircraft_size(a.half_span);
    const Axes ax = axes_of(a);
    auto along = [](const Offset& axis, double k) { return Offset{axis[0] * k, axis[1] * k, axis[2] * k}; };
    return {Offset{0, 0, 0}, along(ax.f, 1.1 * s), along(ax.f, -1.1 * s), along(ax.r, s), along(ax.r, -s)};
}

bool within_reach(const Pose& o, const GeoPoint& r, float half_span) {
    const double s_o = aircraft_size(o.half_span), s_r = aircraft_size(half_span);
    // The factors make 1.65 sizes per aircraft, more than the 1.57 or less from a box's centre to
    // its corner, so no touching pair is dropped. Two aircraft of size 15 pass up to 49.5 m.
    return !(ground_distance(r, point_of(o)) > 1.5 * (1.1 * s_r + 1.1 * s_o));
}

bool collides(const Pose& o, const Pose& r) {
    if (!within_reach(o, point_of(r), r.half_span)) return false;
    const Offset r_from_o = offset_from(o, point_of(r));
    for (const Offset& p : test_points(o)) {
        if (in_box(r, {p[0] - r_from_o[0], p[1] - r_from_o[1], p[2] - r_from_o[2]})) return true;
    }
    // The second direction matters when a small aircraft sits inside a large box while the large
    // one's five points all miss the small box.
    for (const Offset& p : test_points(r)) {
        if (in_box(o, {p[0] + r_from_o[0], p[1] + r_from_o[1], p[2] + r_from_o[2]})) return true;
    }
    return false;
}

}  // namespace corvane::weapons
