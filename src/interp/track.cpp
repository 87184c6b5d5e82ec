#include "interp/track.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvane {
namespace {

constexpr double restart_gap = 5.0;       // s of sender time going backwards that mean a restart
constexpr double offset_rise = 0.002;     // share of a slower transit taken per packet
constexpr double history = 3.0;           // s of sender time kept
constexpr double max_extrapolation = 1.0; // s beyond the newest sample
constexpr double metres_per_degree = 6'371'000.0 * 3.14159265358979323846 / 180.0;

// Only absurd inputs (samples a denormal apart, extreme values) can overflow a blend; then
// the later sample's value is shown rather than a NaN or infinity.
double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }
float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// fmod(x, 360), which is x itself for anything within a turn: the library call is the cost of
// a blend, and every sample of every pilot blends a few angles a frame.
double turns_off(double x) { return std::abs(x) < 360.0 ? x : std::fmod(x, 360.0); }
float turns_off(float x) { return std::abs(x) < 360.0f ? x : std::fmod(x, 360.0f); }

// Signed shortest turn from a to b in degrees, in f32: within -180..180.
float angle_delta(float a, float b) {
    float d = turns_off(b - a);
    if (d < 0.0f) d += 360.0f;
    if (d > 180.0f) d -= 360.0f;
    return d;
}

// -180 (inclusive) to 180 (exclusive).
double wrap_lon(double lon) {
    lon = turns_off(lon + 180.0);
    if (lon < 0.0) lon += 360.0;
    lon -= 180.0;
    // A tiny negative remainder plus 360 can round to 360 itself.
    if (lon >= 180.0) lon -= 360.0;
    return lon;
}

// -180 (exclusive) to 180 (inclusive).
float wrap_roll(float roll) {
    if (roll > 180.0f) roll -= 360.0f;
    else if (roll <= -180.0f) roll += 360.0f;
    if (!(roll > -180.0f && roll <= 180.0f)) {
        // Far extrapolation or an unwrapped input can leave more than one turn to remove.
        roll = std::fmod(roll, 360.0f);
        if (roll > 180.0f) roll -= 360.0f;
        else if (roll <= -180.0f) roll += 360.0f;
    }
    return roll;
}

// 0 (inclusive) to 360 (exclusive).
float wrap_heading(float heading) {
    heading = turns_off(heading);
    if (heading < 0.0f) heading += 360.0f;
    if (heading >= 360.0f) heading -= 360.0f;  // rounding of a tiny negative remainder
    return heading;
}

float blend_ratio(float a, float b, float h) { return finite_or(a + (b - a) * h, b); }

// The average velocity from a to b, on a sphere, along the shorter way in longitude.
Velocity velocity_between(const State& a, const State& b) {
    const double dt = b.t - a.t;
    if (!(dt > 0.0)) return {};
    double dlon = turns_off(b.lon - a.lon);
    if (dlon < -180.0) dlon += 360.0;
    if (dlon > 180.0) dlon -= 360.0;
    const double mid_lat = (a.lat + b.lat) * 0.5 * 3.14159265358979323846 / 180.0;
    Velocity v{dlon * metres_per_degree * std::cos(mid_lat) / dt, (b.lat - a.lat) * metres_per_degree / dt,
               (b.elev - a.elev) / dt};
    if (!std::isfinite(v.east) || !std::isfinite(v.north) || !std::isfinite(v.up)) return {};
    return v;
}

// The position fields of interpolate(a, b, f): one definition for a whole state, a position
// alone, and the track's own record of its newest samples.
template <class Sample>
double blend_lat(const Sample& a, const Sample& b, double f) {
    return std::clamp(finite_or(a.lat + (b.lat - a.lat) * f, b.lat), -90.0, 90.0);
}

template <class Sample>
double blend_lon(const Sample& a, const Sample& b, double f) {
    double dlon = turns_off(b.lon - a.lon);
    if (dlon < 0.0) dlon += 360.0;
    if (dlon > 180.0) dlon -= 360.0;
    return wrap_lon(finite_or(a.lon + dlon * f, b.lon));
}

template <class Sample>
double blend_elev(const Sample& a, const Sample& b, double f) {
    return finite_or(a.elev + (b.elev - a.elev) * f, b.elev);
}

template <class Sample>
Position blend_position(const Sample& a, const Sample& b, double f) {
    return Position{blend_lat(a, b, f), blend_lon(a, b, f), blend_elev(a, b, f)};
}

// Sender time `target`, at or after the newest sample's time `newest` and `spacing` s after the
// one before it, as a fraction from that one to the newest: at most 1 s beyond the newest
// (`at_limit` once there). None when the two samples are no time apart.
struct Beyond {
    double f = 1;
    bool at_limit = false;
};
std::optional<Beyond> beyond(double newest, double spacing, double target) {
    if (!(spacing > 0.0)) return std::nullopt;
    const double e = std::min(target - newest, max_extrapolation);
    return Beyond{1.0 + e / spacing, e >= max_extrapolation};
}

// The attitude fields of interpolate(a, b, g): one definition for a whole state and a glance.
float blend_pitch(const State& a, const State& b, float g) { return finite_or(a.pitch + (b.pitch - a.pitch) * g, b.pitch); }
float blend_roll(const State& a, const State& b, float g) {
    return wrap_roll(finite_or(a.roll + angle_delta(a.roll, b.roll) * g, b.roll));
}
float blend_heading(const State& a, const State& b, float g) {
    return wrap_heading(finite_or(a.heading + angle_delta(a.heading, b.heading) * g, b.heading));
}

// The ratio fraction of interpolate(a, b, f): never beyond either sample.
float ratio_fraction(float g) { return std::isnan(g) ? g : std::clamp(g, 0.0f, 1.0f); }

void copy_ratios(State& to, const State& from) {
    to.gear = from.gear;
    to.flap = from.flap;
    to.flap2 = from.flap2;
    to.speedbrake = from.speedbrake;
    to.spoiler = from.spoiler;
    to.slat = from.slat;
    to.sweep = from.sweep;
}

}  // namespace

State interpolate(const State& a, const State& b, double f) {
    const auto g = static_cast<float>(f);
    const float h = ratio_fraction(g);
    State r = b;

    const Position at = blend_position(a, b, f);
    r.lat = at.lat;
    r.lon = at.lon;
    r.elev = at.elev;
    r.agl = std::max(0.0f, finite_or(a.agl + (b.agl - a.agl) * g, b.agl));
    r.pitch = blend_pitch(a, b, g);
    r.roll = blend_roll(a, b, g);
    r.heading = blend_heading(a, b, g);

    for (std::size_t i = 0; i < r.gear.size(); ++i) r.gear[i] = blend_ratio(a.gear[i], b.gear[i], h);
    r.flap = blend_ratio(a.flap, b.flap, h);
    r.flap2 = blend_ratio(a.flap2, b.flap2, h);
    r.speedbrake = blend_ratio(a.speedbrake, b.speedbrake, h);
    r.spoiler = blend_ratio(a.spoiler, b.spoiler, h);
    r.slat = blend_ratio(a.slat, b.slat, h);
    r.sweep = blend_ratio(a.sweep, b.sweep, h);
    return r;
}

void Track::push(State state, double now) {
    if (!samples.empty()) {
        const double last_t = newest_[0].t;
        if (!(state.t > last_t)) {
            if (last_t - state.t <= restart_gap) return;  // duplicate or out of order
            samples.clear();                               // the sender restarted its clock
            missile_entries = 0;
            clock_offset.reset();
        }
    }

    const double t = state.t;
    const double c = now - t;
    if (!clock_offset || c < *clock_offset) {
        clock_offset = c;
    } else {
        clock_offset = *clock_offset + (c - *clock_offset) * offset_rise;
    }

    missile_entries += state.missiles.size();
    newest_[1] = newest_[0];  // read only once there are two samples
    newest_[0] = Fix{state.t, state.lat, state.lon, state.elev};
    samples.push_back(std::move(state));
    if (samples.size() == 1) oldest_t_ = t;

    // Keep the last 3 s plus the one sample before them, so a target 3 s back is still
    // bracketed; and never more than the size bounds.
    const double limit = t - history;
    while (samples.size() > 2 && (samples[1].t < limit || samples.size() > max_samples ||
                                  missile_entries > max_missile_entries)) {
        missile_entries -= samples.front().missiles.size();
        samples.pop_front();
        oldest_t_ = samples.front().t;
    }
}

Track::Span Track::locate(double now, double delay) const {
    if (!clock_offset || samples.empty()) return {};
    if (samples.size() == 1) return {Span::Kind::hold, &samples.front()};

    // Samples strictly increase in time: a target at or beyond the newest is beyond them all.
    const double target = target_of(now, delay);
    const Fix& q = newest_[0];
    if (target >= q.t) {
        const State& b = samples.back();
        const std::optional<Beyond> e = beyond(q.t, q.t - newest_[1].t, target);
        if (!e) return {Span::Kind::hold, &b};
        return {Span::Kind::extrapolate, &samples[samples.size() - 2], &b, e->f, e->at_limit};
    }
    if (oldest_t_ >= target) return {Span::Kind::hold, &samples.front()};

    // The first sample at or after the target: the target lies `delay` behind the newest, a few
    // samples back, so the search walks back from there. The front is before the target, so the
    // walk ends at index 1 at the latest.
    std::size_t i = samples.size() - 1;
    while (samples[i - 1].t >= target) --i;
    const State& a = samples[i - 1];
    const State& b = samples[i];
    const double f = b.t > a.t ? (target - a.t) / (b.t - a.t) : 1.0;
    return {Span::Kind::interpolate, &a, &b, f};
}

std::optional<State> Track::state_at(const Span& span) {
    switch (span.kind) {
        case Span::Kind::none: return std::nullopt;
        case Span::Kind::hold: return *span.a;
        case Span::Kind::extrapolate: {
            State r = interpolate(*span.a, *span.b, span.f);
            copy_ratios(r, *span.b);  // surfaces hold their last reported position
            return r;
        }
        case Span::Kind::interpolate: return interpolate(*span.a, *span.b, span.f);
    }
    return std::nullopt;
}

std::optional<Velocity> Track::velocity_at(const Span& span) {
    switch (span.kind) {
        case Span::Kind::none: return std::nullopt;
        case Span::Kind::hold: return Velocity{};
        case Span::Kind::extrapolate: return span.at_limit ? Velocity{} : velocity_between(*span.a, *span.b);
        case Span::Kind::interpolate: return velocity_between(*span.a, *span.b);
    }
    return std::nullopt;
}

std::optional<State> Track::sample(double now, double delay) const { return state_at(locate(now, delay)); }

std::optional<Velocity> Track::velocity(double now, double delay) const { return velocity_at(locate(now, delay)); }

std::optional<Track::Motion> Track::motion(double now, double delay) const {
    const Span span = locate(now, delay);
    std::optional<State> state = state_at(span);
    if (!state) return std::nullopt;
    return Motion{std::move(*state), velocity_at(span).value_or(Velocity{})};
}

std::optional<Track::Glance> Track::glance(double now, double delay) const {
    const Span span = locate(now, delay);
    if (span.kind == Span::Kind::none) return std::nullopt;
    const State& b = span.b ? *span.b : *span.a;
    Glance r{Position{b.lat, b.lon, b.elev}, b.pitch, b.roll, b.heading, b.gear[0], b.flap, &b, Velocity{}};
    if (span.kind == Span::Kind::hold) return r;
    const State& a = *span.a;
    const auto g = static_cast<float>(span.f);
    r.at = blend_position(a, b, span.f);
    r.pitch = blend_pitch(a, b, g);
    r.roll = blend_roll(a, b, g);
    r.heading = blend_heading(a, b, g);
    if (span.kind == Span::Kind::interpolate) {  // beyond the newest sample, surfaces hold
        const float h = ratio_fraction(g);
        r.gear = blend_ratio(a.gear[0], b.gear[0], h);
        r.flap = blend_ratio(a.flap, b.flap, h);
    }
    r.velocity = velocity_at(span).value_or(Velocity{});
    return r;
}

std::optional<Position> Track::position(double now, double delay) const {
    if (!clock_offset || samples.empty()) return std::nullopt;
    // At or beyond the newest sample (always so without a delay), from the track's own record.
    const Fix& q = newest_[0];
    if (samples.size() == 1) return Position{q.lat, q.lon, q.elev};
    const double target = target_of(now, delay);
    if (target >= q.t) {
        const Fix& p = newest_[1];
        const std::optional<Beyond> e = beyond(q.t, q.t - p.t, target);
        return e ? blend_position(p, q, e->f) : Position{q.lat, q.lon, q.elev};
    }
    const Span span = locate(now, delay);
    if (span.kind == Span::Kind::hold) return Position{span.a->lat, span.a->lon, span.a->elev};
    return blend_position(*span.a, *span.b, span.f);
}

}  // namespace corvane
