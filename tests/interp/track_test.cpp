#include "interp/track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace corvane {
namespace {

State at(double t, double lat = 0.0) {
    State s;
    s.t = t;
    s.lat = lat;
    return s;
}

std::vector<double> times(const Track& track) {
    std::vector<double> out;
    for (const State& s : track.samples) out.push_back(s.t);
    return out;
}

TEST(TrackPush, FirstSampleSetsOffsetExactly) {
    Track track;
    track.push(at(12.345), 1000.125);
    ASSERT_TRUE(track.clock_offset);
    EXPECT_EQ(*track.clock_offset, 1000.125 - 12.345);
    EXPECT_EQ(times(track), (std::vector<double>{12.345}));
}

TEST(TrackPush, DropsDuplicatesAndLateArrivalsAndResetsOnRestart) {
    Track track;
    track.push(at(10.0), 100.0);
    track.push(at(11.0), 101.0);
    const double offset = *track.clock_offset;

    track.push(at(11.0, 5.0), 101.5);  // same t
    track.push(at(10.5), 90.0);        // out of order, and would lower the offset if taken
    track.push(at(6.0), 90.0);         // exactly 5 s older: still a late arrival
    EXPECT_EQ(times(track), (std::vector<double>{10.0, 11.0}));
    EXPECT_EQ(track.samples.back().lat, 0.0);
    EXPECT_EQ(*track.clock_offset, offset);

    // More than 5 s back: the sender restarted, so the track starts again from this sample,
    // even though its transit looks slower than the offset so far.
    track.push(at(5.9), 200.0);
    EXPECT_EQ(times(track), (std::vector<double>{5.9}));
    EXPECT_EQ(*track.clock_offset, 200.0 - 5.9);
}

TEST(TrackPush, OffsetFollowsFastestTransit) {
    Track track;
    track.push(at(0.0), 100.0);  // offset 100
    track.push(at(1.0), 100.5);  // faster: taken at once
    EXPECT_EQ(*track.clock_offset, 99.5);
    track.push(at(2.0), 111.5);  // 10 s slower: moves 0.2 % of the way
    EXPECT_DOUBLE_EQ(*track.clock_offset, 99.5 + 10.0 * 0.002);
    track.push(at(3.0), 102.0);  // faster again
    EXPECT_EQ(*track.clock_offset, 99.0);
}

TEST(TrackPush, TrimsToThreeSecondsPlusOne) {
    Track track;
    for (int t = 0; t <= 4; ++t) track.push(at(t), 10.0 + t);
    EXPECT_EQ(times(track), (std::vector<double>{0, 1, 2, 3, 4}));
    track.push(at(5), 15.0);
    EXPECT_EQ(times(track), (std::vector<double>{1, 2, 3, 4, 5}));

    // A moment before the oldest sample kept, even one a sample that went would have covered,
    // holds the oldest kept.
    for (const double before : {0.5, 1.0}) EXPECT_EQ(track.sample(10.0 + before, 0.0)->t, 1.0) << before;

    // After a long gap two samples stay, however old the first one is.
    track.push(at(60), 70.0);
    EXPECT_EQ(times(track), (std::vector<double>{5, 60}));
    EXPECT_EQ(track.sample(14.0, 0.0)->t, 5.0);
    // A restart starts afresh from its first sample.
    track.push(at(20), 71.0);
    track.push(at(21), 72.0);
    EXPECT_EQ(track.sample(70.5, 0.0)->t, 20.0);
}

TEST(TrackPush, ARacingClockOrMissileLoadedStatesStayWithinTheSizeBounds) {
    // A million samples within 0.1 s of sender time: only the newest ones are kept, and the
    // track still plays back the newest position.
    Track racing;
    for (int i = 1; i <= 1000000; ++i) racing.push(at(i * 1e-7, i * 1e-5), 10.0);
    EXPECT_EQ(racing.samples.size(), Track::max_samples);
    EXPECT_EQ(racing.samples.back().t, 1000000 * 1e-7);
    EXPECT_NEAR(racing.sample(10.0, 0.0)->lat, 10.0, 1e-6);

    // States with 255 missiles each (more than any sender writes): at least two samples stay.
    Track loaded;
    for (int i = 0; i < 50; ++i) {
        State s = at(i / 30.0);
        s.missiles.resize(255);
        loaded.push(std::move(s), 1.0 + i / 30.0);
        ASSERT_LE(loaded.missile_entries, Track::max_missile_entries);
        ASSERT_GE(loaded.samples.size(), std::min<std::size_t>(2, static_cast<std::size_t>(i + 1)));
    }
    std::size_t held = 0;
    for (const State& s : loaded.samples) held += s.missiles.size();
    EXPECT_EQ(held, loaded.missile_entries);
    EXPECT_EQ(loaded.samples.size(), 2u);
    // A restart empties the count with the samples.
    loaded.push(at(-100.0), 3.0);
    EXPECT_EQ(loaded.missile_entries, 0u);
}

TEST(TrackPush, JitteryStreamKeepsInvariants) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> transit(0.02, 0.4);
    Track track;
    for (int i = 0; i < 3000; ++i) {
        const double t = i / 30.0;
        // Send some packets twice and let some arrive after their successor.
        const int order = i % 7 == 3 ? 1 : (i % 7 == 4 ? -1 : 0);
        const double sent = (i + order) / 30.0;
        track.push(at(t), 50.0 + sent + transit(rng));
        if (i % 11 == 0) track.push(at(t), 50.0 + sent + transit(rng));

        ASSERT_TRUE(track.clock_offset);
        ASSERT_GE(track.samples.size(), 1u);
        const double newest = track.samples.back().t;
        int older = 0;
        for (std::size_t k = 0; k < track.samples.size(); ++k) {
            if (k > 0) {
                ASSERT_LT(track.samples[k - 1].t, track.samples[k].t);
            }
            if (track.samples[k].t < newest - 3.0) ++older;
        }
        ASSERT_LE(older, 1);
        ASSERT_LE(track.samples.size(), 92u);
    }
    // The offset sits near the fastest transit seen, not the average.
    EXPECT_NEAR(*track.clock_offset, 50.02, 0.03);
}

TEST(TrackSample, EmptyOrSingle) {
    Track track;
    EXPECT_FALSE(track.sample(10.0, 0.0));

    State only = at(3.0, 45.0);
    only.missiles.push_back(MissileEntry{1, 2, 3, 4, 5, 6, 7, 8, 1});
    track.push(only, 10.0);
    for (double now : {-100.0, 10.0, 1e6}) EXPECT_EQ(track.sample(now, 0.15), only);
}

// Two samples a second apart with every blended field changing.
Track two_samples() {
    State a = at(100.0, 10.0);
    a.lon = 20.0;
    a.elev = 1000.0;
    a.agl = 100.0f;
    a.pitch = 2.0f;
    a.roll = -10.0f;
    a.heading = 90.0f;
    a.flap = 0.0f;
    a.gear.fill(1.0f);
    a.throttle.fill(0.2f);
    a.seq = 1;
    State b = at(101.0, 11.0);
    b.lon = 22.0;
    b.elev = 1100.0;
    b.agl = 200.0f;
    b.pitch = 4.0f;
    b.roll = 10.0f;
    b.heading = 100.0f;
    b.flap = 1.0f;
    b.gear.fill(0.0f);
    b.throttle.fill(0.8f);
    b.seq = 2;
    b.lights = 3;
    b.gs = 70.0f;
    b.vs = 300.0f;
    b.missiles.push_back(MissileEntry{1, 2, 3, 4, 5, 6, 7, 8, 1});
    Track track;
    track.push(a, 1000.0);  // offset 900
    track.push(b, 1001.0);
    return track;
}

TEST(TrackSample, BeforeBetweenAndAfter) {
    const Track track = two_samples();
    const State& a = track.samples[0];
    const State& b = track.samples[1];

    // Before the oldest sample: the oldest, unchanged.
    EXPECT_EQ(track.sample(1000.0, 0.5), a);
    EXPECT_EQ(track.sample(1000.0, 0.0), a);

    // A quarter of the way: now 1000.4 with delay 0.15 is sender time 100.25.
    const State mid = *track.sample(1000.4, 0.15);
    EXPECT_NEAR(mid.lat, 10.25, 1e-9);
    EXPECT_NEAR(mid.lon, 20.5, 1e-9);
    EXPECT_NEAR(mid.elev, 1025.0, 1e-9);
    EXPECT_FLOAT_EQ(mid.agl, 125.0f);
    EXPECT_FLOAT_EQ(mid.pitch, 2.5f);
    EXPECT_FLOAT_EQ(mid.roll, -5.0f);
    EXPECT_FLOAT_EQ(mid.heading, 92.5f);
    EXPECT_FLOAT_EQ(mid.flap, 0.25f);
    EXPECT_FLOAT_EQ(mid.gear[9], 0.75f);
    // Everything else comes from the later sample.
    EXPECT_EQ(mid.t, 101.0);
    EXPECT_EQ(mid.seq, 2u);
    EXPECT_EQ(mid.throttle, b.throttle);
    EXPECT_EQ(mid.lights, 3);
    EXPECT_EQ(mid.gs, 70.0f);
    EXPECT_EQ(mid.missiles, b.missiles);

    // Exactly at the newest sample: the newest one's values.
    const State end = *track.sample(1001.0, 0.0);
    EXPECT_DOUBLE_EQ(end.lat, 11.0);
    EXPECT_FLOAT_EQ(end.heading, 100.0f);
}

TEST(TrackSample, ExtrapolatesAtMostOneSecondAndHoldsRatios) {
    Track track;
    for (int i = 0; i <= 10; ++i) {
        State s = at(i * 0.05, 10.0 + i * 0.001);  // 0.02 degrees a second northwards
        s.elev = 500.0 - i * 0.5;                  // 10 m a second down
        s.flap = 0.1f * static_cast<float>(i % 3);
        s.slat = i == 10 ? 0.7f : 0.2f;
        s.gear.fill(i == 10 ? 0.4f : 1.0f);
        track.push(s, 10.0 + i * 0.05);  // offset 10
    }
    const State& q = track.samples.back();  // t 0.5, lat 10.01

    const State late = *track.sample(10.9, 0.0);  // 0.4 s past the newest
    EXPECT_NEAR(late.lat, 10.01 + 0.4 * 0.02, 1e-9);
    EXPECT_NEAR(late.elev, 495.0 - 4.0, 1e-9);

    for (double now : {15.5, 1000.0}) {  // 5 s and much later: 1 s further and frozen there
        const State held = *track.sample(now, 0.0);
        EXPECT_NEAR(held.lat, 10.01 + 0.02, 1e-9);
        EXPECT_NEAR(held.elev, 495.0 - 10.0, 1e-9);
        EXPECT_EQ(held.flap, q.flap);
        EXPECT_EQ(held.slat, q.slat);
        EXPECT_EQ(held.gear, q.gear);
    }
}

TEST(TrackSample, PositionIsWhereSampleIsAndVelocityIsTheSlopeThere) {
    Track track;
    for (int i = 0; i < 20; ++i) {
        State s = at(i * 0.05, 47.0 + i * 1e-4);
        s.lon = 179.9995 + i * 1e-4;  // across the antimeridian on the way
        s.elev = 1000.0 + i;
        track.push(s, 100.0 + i * 0.05);
    }
    // From before the oldest sample, through the samples, to beyond the extrapolation limit.
    for (double now = 99.5; now < 102.5; now += 0.0137) {
        const auto s = track.sample(now, 0.15);
        const auto p = track.position(now, 0.15);
        ASSERT_TRUE(s && p);
        EXPECT_EQ(p->lat, s->lat);
        EXPECT_EQ(p->lon, s->lon);
        EXPECT_EQ(p->elev, s->elev);
        const Velocity v = *track.velocity(now, 0.15);
        const double target = now - 100.0 - 0.15;  // sender time
        if (target <= 0.0 || target >= 0.95 + 1.0) {
            EXPECT_EQ(v.north, 0.0) << now;  // held: before the first sample, or frozen after 1 s beyond the last
        } else {
            EXPECT_NEAR(v.north, 1e-4 * 111194.93 / 0.05, 0.5) << now;
            EXPECT_NEAR(v.up, 20.0, 1e-6) << now;
        }
    }
    EXPECT_FALSE(Track{}.position(1.0, 0.0));

    // Beyond the newest sample the place comes from the track's own record of its last two
    // samples: it follows a restart, and a dropped duplicate leaves it alone.
    track.push(at(-10.0, 48.0), 110.0);  // the sender restarted: offset 120
    EXPECT_EQ(track.position(110.05, 0.0)->lat, 48.0);
    track.push(at(-9.9, 48.001), 110.1);
    track.push(at(-9.9, 60.0), 110.2);  // same time: dropped
    for (const double now : {110.1, 110.3, 112.0}) {
        const auto s = track.sample(now, 0.0);
        const auto p = track.position(now, 0.0);
        ASSERT_TRUE(s && p);
        EXPECT_EQ(p->lat, s->lat) << now;
        EXPECT_EQ(p->lon, s->lon) << now;
        EXPECT_EQ(p->elev, s->elev) << now;
    }
    EXPECT_NEAR(track.position(110.3, 0.0)->lat, 48.003, 1e-9);  // 0.2 s beyond at 0.01 degrees a second
}

TEST(TrackSample, AGlanceIsWhatMotionGivesOfPlaceAttitudeGearAndFlaps) {
    Track track;
    EXPECT_FALSE(track.glance(1.0, 0.0));
    for (int i = 0; i < 20; ++i) {
        State s = at(i * 0.05, 47.0 + i * 1e-4);
        s.lon = 179.9995 + i * 1e-4;
        s.elev = 1000.0 + i;
        s.pitch = static_cast<float>(i);
        s.roll = 170.0f + 3.0f * static_cast<float>(i);  // through +-180
        s.heading = 350.0f + 2.0f * static_cast<float>(i);  // through north
        s.gear[0] = static_cast<float>(i % 2);
        s.flap = 0.05f * static_cast<float>(i);
        s.on_ground = i % 3 == 0;
        s.lights = static_cast<std::uint8_t>(i);
        s.vs = static_cast<float>(10 * i);
        track.push(s, 100.0 + i * 0.05);
    }
    // Held before the oldest, between samples, extrapolated and held beyond the limit.
    for (double now = 99.5; now < 102.5; now += 0.0137) {
        const auto m = track.motion(now, 0.15);
        const auto g = track.glance(now, 0.15);
        ASSERT_TRUE(m && g);
        EXPECT_EQ(g->at.lat, m->state.lat);
        EXPECT_EQ(g->at.lon, m->state.lon);
        EXPECT_EQ(g->at.elev, m->state.elev);
        EXPECT_EQ(g->pitch, m->state.pitch);
        EXPECT_EQ(g->roll, m->state.roll);
        EXPECT_EQ(g->heading, m->state.heading);
        EXPECT_EQ(g->gear, m->state.gear[0]);
        EXPECT_EQ(g->flap, m->state.flap);
        EXPECT_EQ(g->latest->on_ground, m->state.on_ground);
        EXPECT_EQ(g->latest->lights, m->state.lights);
        EXPECT_EQ(g->latest->vs, m->state.vs);
        EXPECT_EQ(g->velocity.east, m->velocity.east);
        EXPECT_EQ(g->velocity.north, m->velocity.north);
        EXPECT_EQ(g->velocity.up, m->velocity.up);
    }
}

TEST(Interpolate, WrapsAnglesAndLongitude) {
    struct Case {
        const char* name;
        double a_lon, b_lon;
        float a_roll, b_roll, a_heading, b_heading;
        double f;
        double lon;
        float roll, heading;
    };
    const Case cases[] = {
        {"across the antimeridian", 179.9, -179.9, 170, -170, 350, 10, 0.5, -180.0, 180, 0},
        {"back across", -179.9, 179.9, -170, 170, 10, 350, 0.5, -180.0, 180, 0},
        {"short way, no wrap", 10.0, 20.0, 10, 30, 10, 30, 0.5, 15.0, 20, 20},
        {"quarter across", 179.0, -179.0, 170, -170, 350, 10, 0.25, 179.5, 175, 355},
        {"unwrapped input", 350.0, -350.0, 0, 0, 0, 0, 0.5, 0.0, 0, 0},
        {"extrapolated over the edge", 179.0, 179.5, 170, 175, 355, 358, 3.0, -179.5, -175, 4},
    };
    for (const Case& c : cases) {
        State a, b;
        a.lon = c.a_lon;
        b.lon = c.b_lon;
        a.roll = c.a_roll;
        b.roll = c.b_roll;
        a.heading = c.a_heading;
        b.heading = c.b_heading;
        const State r = interpolate(a, b, c.f);
        EXPECT_NEAR(r.lon, c.lon, 1e-9) << c.name;
        EXPECT_NEAR(r.roll, c.roll, 1e-4) << c.name;
        EXPECT_NEAR(r.heading, c.heading, 1e-4) << c.name;
    }
}

TEST(Interpolate, ResultsStayInRangeAndFinite) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> lon(-360.0, 360.0), lat(-90.0, 90.0), frac(0.0, 3.0);
    std::uniform_real_distribution<float> ang(-720.0f, 720.0f), agl(0.0f, 50.0f);
    const double huge = 1e300;
    for (int i = 0; i < 20000; ++i) {
        State a, b;
        a.lat = lat(rng);
        b.lat = lat(rng);
        a.lon = lon(rng);
        b.lon = lon(rng);
        a.roll = ang(rng);
        b.roll = ang(rng);
        a.heading = ang(rng);
        b.heading = ang(rng);
        a.agl = agl(rng);
        b.agl = agl(rng);
        // Now and then the kind of factor a sender with nearly equal timestamps produces.
        const double f = i % 10 == 0 ? huge : (i % 10 == 1 ? std::numeric_limits<double>::infinity() : frac(rng));
        const State r = interpolate(a, b, f);
        ASSERT_TRUE(r.lat >= -90.0 && r.lat <= 90.0) << r.lat;
        ASSERT_TRUE(r.lon >= -180.0 && r.lon < 180.0) << r.lon << " f " << f;
        ASSERT_TRUE(r.roll > -180.0f && r.roll <= 180.0f) << r.roll << " f " << f;
        ASSERT_TRUE(r.heading >= 0.0f && r.heading < 360.0f) << r.heading << " f " << f;
        ASSERT_TRUE(r.agl >= 0.0f) << r.agl;
        ASSERT_TRUE(std::isfinite(r.elev) && std::isfinite(r.pitch) && std::isfinite(r.flap));
    }
}

TEST(Interpolate, HeightAboveGroundNeverNegative) {
    State a, b;
    a.agl = 10.0f;
    b.agl = 2.0f;
    EXPECT_EQ(interpolate(a, b, 3.0).agl, 0.0f);
    EXPECT_FLOAT_EQ(interpolate(a, b, 0.5).agl, 6.0f);

    // The same through a track extrapolating a descent onto the runway.
    Track track;
    track.push(a, 0.0);
    b.t = 0.5;
    track.push(b, 0.5);
    EXPECT_EQ(track.sample(1.5, 0.0)->agl, 0.0f);
}

}  // namespace
}  // namespace corvane
