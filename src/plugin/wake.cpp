#include "plugin/wake.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvane {
namespace {

// The types pilots fly most: the simulator's own aircraft, the common airliners, and the light
// aircraft and business types most often flown. Span (with winglets or sharklets where the type
// has them), reference wing area and maximum take-off mass as the manufacturers publish them:
// - Airbus: "Aircraft Characteristics - Airport and Maintenance Planning" (A320 family, A330,
//   A350, A380);
// - Boeing: "Airplane Characteristics for Airport Planning" (737, 757, 767, 777, 747, 787);
//   McDonnell Douglas: the same document of the MD-80 series;
// - Embraer, Bombardier (CRJ), ATR and De Havilland (Dash 8-400): their airport planning manuals;
// - the light aircraft and business types: the manufacturers' pilot's operating handbooks and
//   published data sheets (Cessna, Piper, Cirrus, Beechcraft, Pilatus, Daher, Van's), and the
//   FAA type certificate data sheets for their masses;
// - the F-4E and the F-14A: the US Air Force and US Navy fact sheets.
// Sorted by designator.
constexpr AircraftType types[] = {
    {"A19N", 35.80f, 122.6f, 75500.0f},  {"A20N", 35.80f, 122.6f, 79000.0f},  {"A21N", 35.80f, 122.6f, 97000.0f},
    {"A319", 35.80f, 122.6f, 75500.0f},  {"A320", 35.80f, 122.6f, 78000.0f},  {"A321", 35.80f, 122.6f, 93500.0f},
    {"A332", 60.30f, 361.6f, 242000.0f}, {"A333", 60.30f, 361.6f, 242000.0f}, {"A359", 64.75f, 442.0f, 280000.0f},
    {"A388", 79.75f, 845.0f, 575000.0f}, {"AT76", 27.05f, 61.0f, 23000.0f},   {"B350", 17.65f, 28.8f, 6804.0f},
    {"B38M", 35.92f, 127.0f, 82191.0f},  {"B737", 35.79f, 124.6f, 70080.0f},  {"B738", 35.79f, 124.6f, 79016.0f},
    {"B739", 35.79f, 124.6f, 85139.0f},  {"B744", 64.44f, 525.0f, 396890.0f}, {"B748", 68.40f, 554.0f, 447700.0f},
    {"B752", 38.05f, 185.25f, 115680.0f}, {"B763", 47.57f, 283.3f, 186880.0f}, {"B772", 60.93f, 427.8f, 297550.0f},
    {"B77W", 64.80f, 436.8f, 351534.0f}, {"B788", 60.12f, 377.0f, 227930.0f}, {"B789", 60.12f, 377.0f, 254011.0f},
    {"BE58", 11.53f, 18.5f, 2495.0f},    {"BE9L", 15.32f, 27.31f, 4581.0f},   {"C152", 10.17f, 14.86f, 757.0f},
    {"C172", 11.00f, 16.2f, 1157.0f},    {"C182", 10.97f, 16.2f, 1406.0f},    {"C208", 15.88f, 25.96f, 3629.0f},
    {"C750", 19.48f, 48.96f, 16193.0f},  {"CRJ2", 21.21f, 48.35f, 24041.0f},  {"CRJ9", 24.85f, 70.6f, 38330.0f},
    {"DH8D", 28.42f, 63.08f, 29574.0f},  {"E170", 26.00f, 72.72f, 37200.0f},  {"E190", 28.72f, 92.53f, 51800.0f},
    {"E195", 28.72f, 92.53f, 52290.0f},  {"F14", 19.54f, 52.49f, 33720.0f},   {"F4", 11.77f, 49.24f, 28030.0f},
    {"MD82", 32.87f, 112.3f, 67812.0f},  {"PA18", 10.73f, 16.58f, 794.0f},    {"PA28", 10.67f, 15.8f, 1157.0f},
    {"PC12", 16.28f, 25.81f, 4740.0f},   {"RV10", 9.65f, 13.75f, 1225.0f},    {"SF50", 11.79f, 18.2f, 2727.0f},
    {"SR22", 11.68f, 13.46f, 1633.0f},   {"TBM9", 12.83f, 18.0f, 3354.0f},
};

static_assert(std::is_sorted(std::begin(types), std::end(types),
                             [](const AircraftType& a, const AircraftType& b) { return a.icao < b.icao; }));

// A sender's span outside this is no wing we could place: it is ignored.
constexpr float smallest_span = 2.0f, largest_span = 120.0f;  // m
// How far a variant's span may lie from its type's (winglets, a stretched or shortened wing).
constexpr float variant_span = 0.25f;
// kg: no estimate from a span is heavier than the heaviest type there is (the A380).
constexpr double heaviest_mtow = 575000.0;
// What the simulator assumes of a target it knows nothing about: a small business jet.
constexpr float assumed_span = 12.0f;  // m
// The actual mass of an aircraft in flight, as a share of its maximum: between a light and a
// full load, and fuel burnt.
constexpr double typical_load = 0.85;
// Area and maximum mass from the span, fitted (least squares of the logarithms) to the table:
// the mass grows about as the cube of the span.
constexpr double area_factor = 0.1825, area_power = 1.856;  // m² from m
constexpr double mtow_factor = 1.574, mtow_power = 2.997;   // kg from m
// Below this speed (m/s) an aircraft has no flight path to speak of.
constexpr double slowest_path = 1.0;

double length(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

}  // namespace

std::optional<AircraftType> aircraft_type(std::string_view icao) {
    const auto* found = std::lower_bound(std::begin(types), std::end(types), icao,
                                         [](const AircraftType& t, std::string_view key) { return t.icao < key; });
    if (found == std::end(types) || found->icao != icao) return std::nullopt;
    return *found;
}

WakeCategory wake_category(double mtow) {
    // ICAO: light up to 7,000 kg, heavy from 136,000 kg; super is the A380 class.
    if (mtow <= 7000.0) return WakeCategory::light;
    if (mtow < 136000.0) return WakeCategory::medium;
    if (mtow < 500000.0) return WakeCategory::heavy;
    return WakeCategory::super;
}

WakeFigures wake_figures(std::string_view icao, float half_span) {
    const float own_span = 2.0f * half_span;
    const std::optional<AircraftType> type = aircraft_type(icao);
    // A span far from its type's is no variant of it: the wake would be of a wing that is not there.
    const bool plausible = type ? std::abs(own_span - type->span) <= variant_span * type->span
                                : own_span >= smallest_span && own_span <= largest_span;
    WakeFigures f;
    f.span = plausible ? own_span : type ? type->span : assumed_span;
    const double span = f.span;
    const double mtow = type ? type->mtow : std::min(mtow_factor * std::pow(span, mtow_power), heaviest_mtow);
    f.area = type ? type->area : static_cast<float>(area_factor * std::pow(span, area_power));
    f.mass = static_cast<float>(typical_load * mtow);
    f.category = wake_category(mtow);
    return f;
}

double load_factor(const Velocity& v, const Acceleration& a) {
    // What the wing pulls with: the acceleration less gravity's.
    const double fe = a.east, fn = a.north, fu = a.up + standard_gravity;
    const double speed = length(v.east, v.north, v.up);
    if (speed < slowest_path) return length(fe, fn, fu) / standard_gravity;
    // Lift stands across the path: what acts along it is thrust and drag.
    const double ue = v.east / speed, un = v.north / speed, uu = v.up / speed;
    const double along = fe * ue + fn * un + fu * uu;
    return length(fe - along * ue, fn - along * un, fu - along * uu) / standard_gravity;
}

double flight_path_angle(const Velocity& v) {
    const double horizontal_squared = v.east * v.east + v.north * v.north;
    if (horizontal_squared + v.up * v.up < slowest_path * slowest_path) return 0.0;
    return std::atan2(v.up, std::sqrt(horizontal_squared)) * 180.0 / std::numbers::pi;
}

WakeMotion WakeEstimate::update(const WakeFigures& figures, float pitch, bool on_ground, const Velocity& v,
                                double now) {
    const bool changed = v.east != velocity.east || v.north != velocity.north || v.up != velocity.up;
    if (!changed_at || now < *changed_at) {  // first seen: nothing to go by
        changed_at = now;
        velocity = v;
        acceleration = {};
        path = flight_path_angle(v);
        load = load_factor(v, acceleration);
    } else if (changed) {
        const double dt = now - *changed_at;
        if (dt > steady_after) {
            acceleration = {};
        } else if (dt > 0.0) {
            Acceleration raw{(v.east - velocity.east) / dt, (v.north - velocity.north) / dt, (v.up - velocity.up) / dt};
            const double size = length(raw.east, raw.north, raw.up);
            if (size > largest) {
                const double scale = largest / size;
                raw = {raw.east * scale, raw.north * scale, raw.up * scale};
            }
            const double k = dt / (time_constant + dt);
            acceleration.east += k * (raw.east - acceleration.east);
            acceleration.north += k * (raw.north - acceleration.north);
            acceleration.up += k * (raw.up - acceleration.up);
        }
        changed_at = now;
        velocity = v;
        path = flight_path_angle(v);
        load = load_factor(v, acceleration);
    } else if (now - *changed_at > steady_after && (acceleration.east != 0 || acceleration.north != 0 || acceleration.up != 0)) {
        acceleration = {};  // held still or flying on without news: no longer turning or pulling
        load = load_factor(v, acceleration);
    }
    // On its wheels the wing carries little, and a vortex of the whole weight at taxi speed
    // would be far stronger than any the aircraft really leaves.
    return WakeMotion{on_ground ? 0.0f : static_cast<float>(figures.mass * standard_gravity * load),
                      static_cast<float>(pitch - path)};
}

}  // namespace corvane
