#include "interp/glide.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvane {
namespace {

constexpr double metres_per_degree = 6'371'000.0 * std::numbers::pi / 180.0;

// Signed shortest turn from a to b, degrees.
float turn(float a, float b) {
    float d = std::fmod(b - a, 360.0f);
    if (d < -180.0f) d += 360.0f;
    if (d > 180.0f) d -= 360.0f;
    return d;
}

float wrap_heading(float h) {
    h = std::fmod(h, 360.0f);
    if (h < 0.0f) h += 360.0f;
    return h >= 360.0f ? 0.0f : h;
}

float wrap_roll(float r) {
    r = std::fmod(r, 360.0f);
    if (r > 180.0f) r -= 360.0f;
    if (r <= -180.0f) r += 360.0f;
    return r;
}

double metres_per_degree_lon(double lat) { return metres_per_degree * std::cos(lat * std::numbers::pi / 180.0); }

// Share of a glide still to go at `u` of its span: 1 at the start, 0 at the end, with neither
// end a kink, so the plane eases away from where it was and onto its track.
double remaining(double u) { return u >= 1.0 ? 0.0 : 0.5 * (1.0 + std::cos(std::numbers::pi * std::max(u, 0.0))); }

// Of the displacements (m) beyond what velocity a and velocity b explain over dt, the shorter.
Velocity closer(const Velocity& moved, const Velocity& a, const Velocity& b, double dt) {
    const auto beyond = [&](const Velocity& v) {
        return Velocity{(moved.east - v.east) * dt, (moved.north - v.north) * dt, (moved.up - v.up) * dt};
    };
    const auto length = [](const Velocity& v) { return v.east * v.east + v.north * v.north + v.up * v.up; };
    const Velocity by_a = beyond(a), by_b = beyond(b);
    return length(by_a) <= length(by_b) ? by_a : by_b;
}

}  // namespace

State Glide::step(State track, const Velocity& velocity, double now) {
    // What is left of a glide under way, at its value now.
    Offset left{};
    double share = 0.0;
    if (offset) {
        share = remaining((now - offset->since) / offset->span);
        if (share == 0.0) offset.reset();
    }
    if (offset) {
        left = *offset;
        left.east *= share;
        left.north *= share;
        left.up *= share;
        left.heading = static_cast<float>(left.heading * share);
        left.pitch = static_cast<float>(left.pitch * share);
        left.roll = static_cast<float>(left.roll * share);
    }

    // How far the track moved since the last frame beyond what its velocity explains, then or
    // now, whichever explains more: where the track comes to a stop at the end of its
    // extrapolation, or sets off from its first sample, it moves as meant.
    if (seen && now > seen->at && now - seen->at <= longest_frame) {
        const double dt = now - seen->at;
        double dlon = std::fmod(track.lon - seen->lon, 360.0);
        if (dlon < -180.0) dlon += 360.0;
        if (dlon > 180.0) dlon -= 360.0;
        const Velocity moved{dlon * metres_per_degree_lon(track.lat) / dt, (track.lat - seen->lat) * metres_per_degree / dt,
                             (track.elev - seen->elev) / dt};
        const Velocity jump = closer(moved, seen->velocity, velocity, dt);
        const double size = std::sqrt(jump.east * jump.east + jump.north * jump.north + jump.up * jump.up);
        if (size > least_jump && size < largest_jump) {
            // The plane goes on from where it was drawn: the jump joins what was left to glide.
            Offset begun{left.east - jump.east,
                         left.north - jump.north,
                         left.up - jump.up,
                         left.heading + turn(track.heading, seen->heading),
                         left.pitch + (seen->pitch - track.pitch),
                         left.roll + turn(track.roll, seen->roll),
                         now,
                         0.0};
            const double distance =
                std::sqrt(begun.east * begun.east + begun.north * begun.north + begun.up * begun.up);
            begun.span = std::clamp(distance * std::numbers::pi / 2.0 / fastest_catch_up, span, longest_span);
            offset = begun;
            left = begun;
        }
    }
    seen = Seen{track.lat, track.lon, track.elev, track.heading, track.pitch, track.roll, velocity, now};

    if (!offset) return track;
    track.lat = std::clamp(track.lat + left.north / metres_per_degree, -90.0, 90.0);
    const double lon = track.lon + left.east / metres_per_degree_lon(track.lat);
    track.lon = std::isfinite(lon) ? std::fmod(std::fmod(lon + 180.0, 360.0) + 360.0, 360.0) - 180.0 : track.lon;
    track.elev += left.up;
    track.heading = wrap_heading(track.heading + left.heading);
    track.pitch += left.pitch;
    track.roll = wrap_roll(track.roll + left.roll);
    return track;
}

}  // namespace corvane
