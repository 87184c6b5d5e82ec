/*
 * Feeds the landing detector hand-written and simulated frames and checks when it reports a
 * landing, and with which sink rate, load and bounce count. Both feeders run a fresh detector over
 * frames of rising time and keep each finished landing with the time of the step that returned it,
 * so a test can check the delay as well as the figures. The rate expected is that of an airborne
 * frame just before a touchdown, since the hand-written ground samples carry a rate of 0.
 */
#include "plugin/landing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "flight_path.h"

namespace corvane {
namespace {

// A frame at time t.
struct Frame {
    double t;
    LandingSample s;
};

// Takes the height in metres first and the rate in ft/min second, the reverse of their order in
// the sample.
LandingSample air(float agl, float vs) { return {false, vs, 1.0f, agl}; }
LandingSample ground(float g = 1.0f) { return {true, 0.0f, g, 0.0f}; }

// Feeds the frames and every 0.1 s of `hold` after the last one; the landings finished and when.
std::vector<std::pair<double, meta::Landing>> fly(const std::vector<Frame>& frames, double hold = 8.0) {
    LandingDetector d;
    std::vector<std::pair<double, meta::Landing>> out;
    for (const Frame& f : frames) {
        if (auto l = d.step(f.s, f.t)) out.emplace_back(f.t, *l);
    }
    // Needs at least one frame, since back() on an empty vector is undefined.
    const Frame last = frames.back();
    for (int k = 1; k <= static_cast<int>(hold * 10); ++k) {
        // Computed from k instead of summed, so rounding errors do not build up over the 80 steps
        // of the default hold.
        const double t = last.t + k * 0.1;
        if (auto l = d.step(last.s, t)) out.emplace_back(t, *l);
    }
    return out;
}

TEST(LandingDetector, OnlyATouchdownFiveSecondsAfterLeavingTheGroundIsALanding) {
    for (double airborne : {3.0, 4.9, 5.0, 8.0}) {
        // Airborne time runs from the first frame off the ground at 0.1: the value 4.9 touches
        // down at 5.0, only 4.9 s later, while 5.0 touches down at 5.1 and just qualifies.
        const auto landings = fly({{0.0, ground()}, {0.1, air(1, 500)}, {airborne, air(2, -120)}, {airborne + 0.1, ground(1.3f)}});
        SCOPED_TRACE(airborne);
        if (airborne < 5.0) {
            EXPECT_TRUE(landings.empty());
        } else {
            ASSERT_EQ(landings.size(), 1u);
            // Reported 4 s after the touchdown while on the ground.
            EXPECT_NEAR(landings[0].first, airborne + 0.1 + 4.0, 0.11);  // within one step
            EXPECT_EQ(landings[0].second, (meta::Landing{-120.0f, 1.3f, 0}));
        }
    }
}

TEST(LandingDetector, ABounceTakesTheHardestTouchdownAndCounts) {
    // First touchdown at -150 ft/min, a 0.8 m hop, the second at -300.
    const auto landings = fly({{0.0, air(30, -150)},
                               {6.0, air(0.2f, -150)},
                               {6.1, ground(1.2f)},
                               {6.5, air(0.5f, 200)},
                               {7.0, air(0.8f, 0)},
                               {7.5, air(0.1f, -300)},
                               {7.6, ground(1.5f)}});
    ASSERT_EQ(landings.size(), 1u);
    EXPECT_EQ(landings[0].second, (meta::Landing{-300.0f, 1.5f, 1}));
    EXPECT_NEAR(landings[0].first, 7.6 + 4.0, 0.11);  // within one step
    EXPECT_EQ(landing_notice(landings[0].second), "landing: -300 fpm, 1.50 G, 1 bounce");
}

TEST(LandingDetector, AWheelSkipIsNoBounceButItsLoadCounts) {
    // Off the ground only from 6.3 to 6.7 and no higher than 0.3 m, so the -400 before the second
    // contact is ignored. The 1.6 G still counts, 0.6 s after the touchdown.
    const auto landings = fly({{0.0, air(30, -150)},
                               {6.0, air(0.2f, -150)},
                               {6.1, ground(1.2f)},
                               {6.3, air(0.3f, 50)},
                               {6.6, air(0.1f, -400)},
                               {6.7, ground(1.6f)}});
    ASSERT_EQ(landings.size(), 1u);
    EXPECT_EQ(landings[0].second, (meta::Landing{-150.0f, 1.6f, 0}));
    EXPECT_NEAR(landings[0].first, 6.1 + 4.0, 0.11);  // within one step  // the skip did not move the touchdown
}

TEST(LandingDetector, LoadsAfterTheFirstSecondAndAHalfDoNotCount) {
    // The touchdown is at 6.1, so the load window closes at 7.6: 1.3 G at 7.5 is inside it, 1.9 G
    // at 7.7 is not.
    const auto landings = fly({{0.0, air(30, -150)},
                               {6.0, air(0.2f, -150)},
                               {6.1, ground(1.1f)},
                               {7.5, ground(1.3f)},
                               {7.7, ground(1.9f)},
                               {8.0, ground(1.0f)}});
    ASSERT_EQ(landings.size(), 1u);
    EXPECT_FLOAT_EQ(landings[0].second.g, 1.3f);
}

TEST(LandingDetector, ATouchAndGoIsReportedFiveSecondsAfterTheTouchdown) {
    // The hold repeats the climbing frame up to 14.5, well past the report at 11.1. No second
    // touchdown follows, so the bounce count stays 0.
    const auto landings = fly({{0.0, air(30, -150)}, {6.0, air(0.2f, -200)}, {6.1, ground(1.2f)}, {6.5, air(3, 500)}},
                              /*hold=*/8.0);
    ASSERT_EQ(landings.size(), 1u);
    EXPECT_NEAR(landings[0].first, 6.1 + 5.0, 0.11);
    EXPECT_EQ(landings[0].second, (meta::Landing{-200.0f, 1.2f, 0}));
}

TEST(LandingDetector, ResetForgetsTheLandingInProgress) {
    LandingDetector d;
    d.step(air(30, -150), 0.0);
    d.step(air(0.2f, -150), 6.0);
    d.step(ground(), 6.1);
    // Proves a landing was in progress; otherwise the silence after the reset would show nothing.
    ASSERT_TRUE(d.active);
    reset_landing_detector(d);
    // Runs past 10.1, when the touchdown at 6.1 would have been reported.
    for (double t = 6.2; t < 12.0; t += 0.1) EXPECT_FALSE(d.step(ground(), t));
}

TEST(LandingNotice, SignDecimalsAndBounces) {
    EXPECT_EQ(landing_notice({-152.4f, 1.254f, 0}), "landing: -152 fpm, 1.25 G");
    EXPECT_EQ(landing_notice({2.6f, 0.98f, 0}), "landing: +3 fpm, 0.98 G");
    EXPECT_EQ(landing_notice({-410.0f, 2.0f, 3}), "landing: -410 fpm, 2.00 G, 3 bounces");
}

// The simulated host's own paths, sampled at 30 frames a second as its runner flies them.
std::vector<std::pair<double, meta::Landing>> fly_path(simhost::PathKind kind, double* last_air_vs) {
    simhost::PathPlan plan;
    plan.kind = kind;
    plan.alt_ft = 80.0;
    LandingDetector d;
    std::vector<std::pair<double, meta::Landing>> out;
    for (int k = 0; k < 30 * 25; ++k) {
        const double t = k / 30.0;
        const simhost::PathPoint p = simhost::sample_path(plan, t, 0.0);
        const LandingSample s{p.on_ground, static_cast<float>(p.vs_fpm), static_cast<float>(p.g),
                              static_cast<float>(p.elev)};
        // Overwritten on each airborne frame, so after a bounce it holds the rate just before the
        // last touchdown.
        if (!p.on_ground) *last_air_vs = s.vs;
        if (auto l = d.step(s, t)) out.emplace_back(t, *l);
    }
    return out;
}

TEST(LandingDetector, TheRunnersLandingPath) {
    double last_air_vs = 0;
    const auto landings = fly_path(simhost::PathKind::landing, &last_air_vs);
    ASSERT_EQ(landings.size(), 1u);
    // Metres per second down the glide slope, turned into ft/min.
    const double sink_fpm = 100 * simhost::knot * std::tan(simhost::glide_deg * std::numbers::pi / 180) * 60 / simhost::foot;
    EXPECT_NEAR(landings[0].second.vs, -sink_fpm, 0.01);
    EXPECT_EQ(landing_notice(landings[0].second), "landing: -531 fpm, 1.25 G");
    // 80 ft at about 531 ft/min takes some 9.04 s, so the report is due near 13.04 s, inside the
    // 25 s flown.
    const double touchdown = 80 * simhost::foot / (sink_fpm * simhost::foot / 60);
    EXPECT_NEAR(landings[0].first, touchdown + 4.0, 2.0 / 30);
}

TEST(LandingDetector, TheRunnersBouncedLanding) {
    double last_air_vs = 0;
    const auto landings = fly_path(simhost::PathKind::bounced, &last_air_vs);
    ASSERT_EQ(landings.size(), 1u);
    EXPECT_EQ(landings[0].second.bounces, 1);
    EXPECT_FLOAT_EQ(landings[0].second.vs, static_cast<float>(last_air_vs));  // the hop's last airborne frame
    // Steeper than the -531 of the plain landing path.
    EXPECT_LT(landings[0].second.vs, -560.0f);
    EXPECT_FLOAT_EQ(landings[0].second.g, static_cast<float>(simhost::bounce_g));
}

}  // namespace
}  // namespace corvane
