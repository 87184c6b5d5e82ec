#pragma once

// Smooth playback of one remote pilot's stream of states: a short history ordered by the
// sender's clock, an estimate of that clock against ours, and interpolation between samples.

#include <array>
#include <optional>

#include "interp/ring.h"
#include "proto/packet.h"

namespace corvane {

// How a pilot moves over the ground, m/s.
struct Velocity {
    double east = 0, north = 0, up = 0;
};

// Where a pilot is.
struct Position {
    double lat = 0, lon = 0;  // degrees
    double elev = 0;          // m above sea level
};

struct Track {
    // A sender that follows the rules needs about 90 samples for 3 s at 30 a second; one that
    // races its clock ahead would otherwise keep every packet. Beyond either bound the oldest
    // samples go (never below 2), so one track holds at most about 72 KB: a ring of 256 samples
    // and the missile entries.
    static constexpr std::size_t max_samples = 200;
    static constexpr std::size_t max_missile_entries = 512;  // summed over the kept samples

    // Local time minus sender time, following the fastest transit seen; absent when empty.
    std::optional<double> clock_offset;
    // Strictly increasing in t, oldest first; about the last 3 s of sender time. Their times and
    // places change only through `push`. The ring allocates only while a track grows longer than
    // it has been, so a steady sender costs no allocation per sample.
    Ring<State> samples;
    // Missile entries held by `samples`.
    std::size_t missile_entries = 0;

    // Adds a received state at local time now. Duplicates and late arrivals are dropped;
    // a clock more than 5 s behind the newest sample means the sender restarted and
    // starts the track afresh.
    void push(State state, double now);

    // The pilot's estimated state at sender time now - clock_offset - delay, or nothing
    // when the track is empty. Extrapolates at most 1 s beyond the newest sample.
    std::optional<State> sample(double now, double delay) const;

    // Where `sample` puts the pilot, exactly, without the rest of the state: the cheap way to
    // rank or count pilots by distance. With no delay it reads only the track itself, not its
    // samples: a pilot is always at or beyond its newest sample then.
    std::optional<Position> position(double now, double delay) const;

    // The pilot's velocity at that same moment: the slope of the part of the track that
    // `sample` blends there; none when `sample` gives nothing, and 0 where it holds still
    // (before the oldest sample, a single sample, beyond the extrapolation limit).
    std::optional<Velocity> velocity(double now, double delay) const;

    // `sample` and `velocity` together, from one look-up of the moment.
    struct Motion {
        State state;
        Velocity velocity;
    };
    std::optional<Motion> motion(double now, double delay) const;

    // What `motion` gives of the pilot's place, attitude, first gear and flaps, exactly, without
    // copying its whole state: the cheap way to show many pilots, as the TCAS targets do.
    // `latest` is the newer sample of the two blended there, whose fields `sample` takes
    // unchanged (on_ground, lights, gs, vs...); it is valid until the next push.
    struct Glance {
        Position at;
        float pitch = 0, roll = 0, heading = 0;  // degrees
        float gear = 0, flap = 0;                // 0..1, gear 0 and flap 1
        const State* latest = nullptr;
        Velocity velocity;  // m/s
    };
    std::optional<Glance> glance(double now, double delay) const;

private:
    // Time and place of a sample.
    struct Fix {
        double t = 0;             // sender's clock, s
        double lat = 0, lon = 0;  // degrees
        double elev = 0;          // m above sea level
    };
    // The newest sample's and the one's before it (when there are two), kept beside the samples
    // so that a moment beyond the newest is found, and a new sample checked against the newest,
    // without reading them.
    std::array<Fix, 2> newest_{};
    // s of sender's clock: the oldest sample's time, kept beside the samples for the same reason.
    double oldest_t_ = 0;

    // Where sender time now - clock_offset - delay falls: nowhere, on one sample held, or at
    // fraction f from a to b, within them or beyond b (extrapolated; `at_limit` once as far as
    // it goes).
    struct Span {
        enum class Kind { none, hold, interpolate, extrapolate } kind = Kind::none;
        const State* a = nullptr;
        const State* b = nullptr;
        double f = 0;
        bool at_limit = false;
    };
    Span locate(double now, double delay) const;
    static std::optional<State> state_at(const Span& span);
    static std::optional<Velocity> velocity_at(const Span& span);
    // Sender time now - clock_offset - delay.
    double target_of(double now, double delay) const { return now - *clock_offset - delay; }
};

// Blend of a (earlier) and b (later) at fraction f (0 at a, 1 at b, above 1 beyond b). Every
// field not blended, the missile list included, is b's.
State interpolate(const State& a, const State& b, double f);

}  // namespace corvane
