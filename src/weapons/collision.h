#pragma once

// Where aircraft and explosions are relative to each other: flat-earth distances and the
// oriented box of an aircraft, for hits and mid-air collisions.

#include <array>

namespace corvane::weapons {

inline constexpr double earth_radius = 6371000.0;  // m

struct GeoPoint {
    double lat = 0, lon = 0;  // degrees
    double elev = 0;          // m
};

struct Pose {
    double lat = 0, lon = 0;  // degrees
    double elev = 0;          // m
    float heading = 0, pitch = 0, roll = 0;  // degrees, true
    float half_span = 0;                     // m
};

// (east, up, north) in m.
using Offset = std::array<double, 3>;

// Distance in m on a flat-earth approximation around q; infinity when not finite.
double ground_distance(const GeoPoint& p, const GeoPoint& q);
inline GeoPoint point_of(const Pose& pose) { return {pose.lat, pose.lon, pose.elev}; }

// The size of an aircraft: its half span limited to 3..45 m.
double aircraft_size(float half_span);

// Where x lies seen from o, as (east, up, north).
Offset offset_from(const Pose& o, const GeoPoint& x);

// Whether a point, given as an offset from a's position, lies inside a's box.
bool in_box(const Pose& a, const Offset& p);

// The five test points of a pose as offsets from its own position: centre, nose, tail, right
// and left wing tip.
std::array<Offset, 5> test_points(const Pose& a);

// Whether an aircraft of `half_span` at `r` is near enough to o for their boxes to touch at all.
bool within_reach(const Pose& o, const GeoPoint& r, float half_span);

// Whether the boxes of the own aircraft o and a remote one r touch: the quick distance
// rejection, then o's points in r's box, then r's points in o's box.
bool collides(const Pose& o, const Pose& r);

}  // namespace corvane::weapons
