#pragma once

// The wake an aircraft casts, as X-Plane 12 takes it for a TCAS target: its wing (span and area),
// its mass and category, and, from its motion, the lift it carries and its angle of attack.
// Without these the simulator gives every target the wake of a 10-tonne business jet.

#include <optional>
#include <string_view>

#include "interp/track.h"

namespace corvane {

// The simulator's wake categories (information only: the strength follows the lift).
enum class WakeCategory : int { light = 0, medium = 1, heavy = 2, super = 3 };

// One aircraft type's published figures.
struct AircraftType {
    std::string_view icao;  // ICAO type designator
    float span = 0;         // m, wing tip to wing tip (with winglets or sharklets)
    float area = 0;         // m², reference area of both wings
    float mtow = 0;         // kg, maximum take-off mass
};

// The figures of a type in our table of common types; none for any other.
std::optional<AircraftType> aircraft_type(std::string_view icao);

// What does not change while an aircraft flies.
struct WakeFigures {
    float span = 0;  // m
    float area = 0;  // m²
    float mass = 0;  // kg, a plausible actual mass
    WakeCategory category = WakeCategory::medium;

    bool operator==(const WakeFigures&) const = default;
};

// The figures of an aircraft of ICAO type `icao` (maybe empty) whose sender gave `half_span` m
// (0 when it did not): its own span when plausible, else the type's; area and mass the type's,
// else estimated from the span; without either, the simulator's own assumption.
WakeFigures wake_figures(std::string_view icao, float half_span);

// The category of a maximum take-off mass (kg), by ICAO's thresholds.
WakeCategory wake_category(double mtow);

// m/s² of the earth's gravity.
inline constexpr double standard_gravity = 9.80665;

// How a velocity changes, m/s².
struct Acceleration {
    double east = 0, north = 0, up = 0;
};

// The load factor (lift over weight) of an aircraft moving at `v` with acceleration `a`: the part
// of its acceleration against gravity across its path, in g.
double load_factor(const Velocity& v, const Acceleration& a);

// Degrees of the flight path of velocity `v` above the horizon; 0 when hardly moving.
double flight_path_angle(const Velocity& v);

// What changes as it flies.
struct WakeMotion {
    float lift = 0;  // N; none on the ground
    float aoa = 0;   // degrees
};

// The lift and angle of attack of one aircraft, frame by frame. A track's velocity changes only
// with each sample received (it is the slope between two), so the acceleration is each change
// over the time since the one before, smoothed; and between samples nothing needs working out
// again but the pitch's share of the angle of attack.
struct WakeEstimate {
    static constexpr double time_constant = 0.5;  // s
    static constexpr double largest = 9.0 * standard_gravity;  // m/s², beyond any pilot's pull
    static constexpr double steady_after = 1.0;  // s of one velocity: no acceleration any more
    std::optional<double> changed_at;  // s, plug-in time the velocity last changed
    Velocity velocity;                 // m/s, since then
    Acceleration acceleration;         // smoothed
    double path = 0;                   // degrees, flight path angle of `velocity`
    double load = 1;                   // g, load factor

    // Takes the aircraft's pitch (degrees), whether it is on the ground and its velocity at `now`.
    WakeMotion update(const WakeFigures& figures, float pitch, bool on_ground, const Velocity& v, double now);
};

}  // namespace corvane
