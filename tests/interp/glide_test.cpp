#include "interp/glide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "interp/track.h"

namespace corvane {
namespace {

constexpr double metres_per_degree = 6'371'000.0 * std::numbers::pi / 180.0;
constexpr double lat0 = 47.0, lon0 = 8.0;
constexpr double speed = 70.0;      // m/s
constexpr double delay = 0.15;      // s, as the planes are drawn
constexpr double transit = 0.02;    // s from the sender's clock to ours
constexpr double frame = 1.0 / 60;  // s
constexpr double packet = 1.0 / 20;  // s

struct Point {
    double north = 0, east = 0;
};

// Where a sender flying at 70 m/s, turning at `turn_rate` degrees a second, is at its time t.
State truth(double t, double turn_rate) {
    const double w = turn_rate * std::numbers::pi / 180.0;
    Point p;
    if (w == 0.0) {
        p.north = speed * t;
    } else {
        const double r = speed / w;
        p.north = r * std::sin(w * t);
        p.east = r * (1.0 - std::cos(w * t));
    }
    State s;
    s.t = t;
    s.lat = lat0 + p.north / metres_per_degree;
    s.lon = lon0 + p.east / (metres_per_degree * std::cos(lat0 * std::numbers::pi / 180.0));
    s.elev = 1000.0;
    s.heading = static_cast<float>(std::fmod(turn_rate * t + 360.0, 360.0));
    s.roll = turn_rate > 0 ? 17.0f : 0.0f;
    return s;
}

Point metres(const State& s) {
    return {(s.lat - lat0) * metres_per_degree,
            (s.lon - lon0) * metres_per_degree * std::cos(lat0 * std::numbers::pi / 180.0)};
}

struct Steps {
    double worst_raw = 0, worst_drawn = 0;  // m, of a frame's step beyond the sender's own motion
    double worst_difference = 0;            // m between what the track gives and what is drawn
};

// Ten seconds of a sender that falls silent for `gap` s every 7 s, played back at 60 frames a
// second: how far each frame's step, raw and glided, strays from how far the sender really moved.
Steps fly(double turn_rate, double gap) {
    Track track;
    Glide glide;
    Steps steps;
    double next_packet = 0.0;
    std::optional<Point> last_raw, last_drawn, last_truth;
    for (double now = transit; now < 30.0; now += frame) {
        while (next_packet <= now - transit) {
            if (std::fmod(next_packet, 7.0) < 7.0 - gap) track.push(truth(next_packet, turn_rate), next_packet + transit);
            next_packet += packet;
        }
        const auto raw = track.sample(now, delay);
        if (!raw) {
            ADD_FAILURE() << "no sample at " << now;
            return steps;
        }
        const State drawn = glide.step(*raw, *track.velocity(now, delay), now);
        const Point r = metres(*raw), d = metres(drawn), real = metres(truth(now - transit - delay, turn_rate));
        steps.worst_difference = std::max(steps.worst_difference, std::hypot(r.north - d.north, r.east - d.east));
        if (last_raw && now > 1.0) {
            const Point moved{real.north - last_truth->north, real.east - last_truth->east};
            steps.worst_raw = std::max(steps.worst_raw, std::hypot(r.north - last_raw->north - moved.north,
                                                                   r.east - last_raw->east - moved.east));
            steps.worst_drawn = std::max(steps.worst_drawn, std::hypot(d.north - last_drawn->north - moved.north,
                                                                       d.east - last_drawn->east - moved.east));
        }
        last_raw = r;
        last_drawn = d;
        last_truth = real;
    }
    return steps;
}

TEST(Glide, ATurnThroughOutagesGlidesBackWithoutAJump) {
    const Steps steps = fly(3.0, 1.5);
    EXPECT_GT(steps.worst_raw, 10.0) << "the track itself jumps when packets return";
    EXPECT_LT(steps.worst_drawn, 2.0);
}

TEST(Glide, SteadyFlightIsDrawnAsTheTrackGivesIt) {
    for (const double turn_rate : {0.0, 3.0}) {
        SCOPED_TRACE(turn_rate);
        const Steps steps = fly(turn_rate, 0.0);
        EXPECT_EQ(steps.worst_difference, 0.0);
        EXPECT_LT(steps.worst_raw, 0.05);
    }
    // Straight ahead an outage the extrapolation bridges leaves nothing to glide over.
    EXPECT_EQ(fly(0.0, 0.8).worst_difference, 0.0);
}

TEST(Glide, TheGlideEndsOnTheTrackAndARepositionIsDrawnAtOnce) {
    Glide glide;
    State s = truth(0.0, 0.0);
    const Velocity north{0.0, speed, 0.0};
    glide.step(s, north, 0.0);
    State jumped = truth(frame, 0.0);
    jumped.lat += 30.0 / metres_per_degree;  // 30 m further north than its motion explains
    jumped.heading = 10.0f;
    State drawn = glide.step(jumped, north, frame);
    EXPECT_NEAR(metres(drawn).north, metres(truth(frame, 0.0)).north, 1e-6);
    EXPECT_NEAR(drawn.heading, 0.0f, 1e-4);
    for (double now = 2 * frame; now < 1.0 + 2 * frame; now += frame) {
        jumped = truth(now, 0.0);
        jumped.lat += 30.0 / metres_per_degree;
        jumped.heading = 10.0f;
        drawn = glide.step(jumped, north, now);
    }
    EXPECT_EQ(drawn.lat, jumped.lat);
    EXPECT_EQ(drawn.heading, 10.0f);
    EXPECT_FALSE(glide.offset.has_value());

    State far = jumped;
    far.lat += 5000.0 / metres_per_degree;
    const double now = 1.0 + 3 * frame;
    EXPECT_EQ(glide.step(far, north, now).lat, far.lat);
}

}  // namespace
}  // namespace corvane
