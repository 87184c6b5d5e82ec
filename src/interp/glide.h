#pragma once

// A drawn plane's way back to its track when the track jumps: packets that return after an
// outage replace the extrapolated path with the real one at once, tens of metres away in a turn.
// Instead of showing that jump, the plane glides from where it was drawn to the track in about a
// second. While the track moves as its own velocity says, nothing changes: the track is drawn.

#include <optional>

#include "interp/track.h"
#include "proto/packet.h"

namespace corvane {

struct Glide {
    // What is left to glide away, as it was when the glide began.
    struct Offset {
        double east = 0, north = 0, up = 0;      // m
        float heading = 0, pitch = 0, roll = 0;  // degrees
        double since = 0;                        // s, local time the glide began
        double span = 0;                         // s it takes
    };
    // The track as the last frame found it.
    struct Seen {
        double lat = 0, lon = 0, elev = 0;
        float heading = 0, pitch = 0, roll = 0;
        Velocity velocity;
        double at = 0;  // s, local time
    };

    // Jumps smaller than this are drawn as they come, as the track always drew them.
    static constexpr double least_jump = 1.0;  // m
    // A jump larger than this is a new place (a reposition), not a gap: it is drawn at once.
    static constexpr double largest_jump = 2000.0;  // m
    // The glide takes a second, longer for far jumps so the plane never races more than about
    // 60 m/s beyond its own motion, and never more than 3 s.
    static constexpr double span = 1.0, longest_span = 3.0;  // s
    static constexpr double fastest_catch_up = 60.0;         // m/s
    // Frames further apart than this (a paused simulator) tell nothing of how the track moved.
    static constexpr double longest_frame = 0.5;  // s

    std::optional<Seen> seen;
    std::optional<Offset> offset;

    // The state to draw at local time `now` for the track's state there and its velocity: the
    // track's, shifted by what is left of a glide. A jump of the track beyond what its velocity
    // explains begins a new glide from where the plane was drawn.
    State step(State track, const Velocity& velocity, double now);
};

}  // namespace corvane
