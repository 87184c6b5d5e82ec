#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "weapons/collision.h"
#include "weapons/seen_hits.h"

namespace corvane::weapons {
namespace {

constexpr double metre_lat = 1.0 / 111194.92664455873;  // degrees of latitude per metre on the sphere

TEST(GroundDistance, FlatEarthWithWrappedLongitude) {
    EXPECT_NEAR(ground_distance({47.0 + 100 * metre_lat, 8.0, 1030}, {47.0, 8.0, 1000}), std::hypot(100.0, 30.0),
                1e-6);
    // Across the date line the short way round, not 360 degrees.
    const double across = ground_distance({0.0, -179.9999, 0}, {0.0, 179.9999, 0});
    EXPECT_NEAR(across, 0.0002 / metre_lat, 1e-3);
    EXPECT_TRUE(std::isinf(ground_distance({NAN, 0, 0}, {0, 0, 0})));
}

// Poses at the same place; offsets in (east, up, north).
struct BoxCase {
    const char* what;
    Pose pose;
    Offset point;
    bool inside;
};

TEST(InBox, AxesFollowHeadingPitchAndRoll) {
    const Pose north{47, 8, 1000, 0, 0, 0, 10};  // s = 10: +-11 along, +-10 across, +-3 up
    const Pose east{47, 8, 1000, 90, 0, 0, 10};
    const Pose banked{47, 8, 1000, 0, 0, 90, 10};  // right wing straight down
    const Pose climbing{47, 8, 1000, 0, 90, 0, 10};  // nose straight up
    const BoxCase cases[] = {
        {"ahead within the fuselage", north, {0, 0, 10.9}, true},
        {"beyond the nose", north, {0, 0, 11.1}, false},
        {"on the wing", north, {9.9, 0, 0}, true},
        {"above the cabin", north, {0, 3.1, 0}, false},
        {"heading east: fuselage along east", east, {10.9, 0, 0}, true},
        {"heading east: north is across", east, {0, 0, 10.5}, false},
        {"banked: the wing points down", banked, {0, -9.9, 0}, true},
        {"banked: east is now the thin axis", banked, {3.1, 0, 0}, false},
        {"climbing: the nose points up", climbing, {0, 10.9, 0}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(in_box(c.pose, c.point), c.inside) << c.what;
    // Small aircraft still get a box 1.5 m high; sizes are limited to 3..45 m.
    EXPECT_TRUE(in_box({47, 8, 1000, 0, 0, 0, 1}, {0, 1.4, 3.2}));
    EXPECT_FALSE(in_box({47, 8, 1000, 0, 0, 0, 1}, {0, 0, 3.4}));
    EXPECT_FALSE(in_box({47, 8, 1000, 0, 0, 0, 100}, {0, 0, 50}));
}

TEST(Collides, NoseIntoWingButNotSideBySide) {
    const Pose own{47, 8, 1000, 0, 0, 0, 5};
    Pose crossing = own;
    crossing.heading = 90;
    crossing.lat += 6 * metre_lat;  // 6 m ahead of our nose, crossing it
    EXPECT_TRUE(collides(own, crossing));
    EXPECT_TRUE(collides(crossing, own));

    Pose abeam = own;
    abeam.lon += 12.0 / (111194.93 * std::cos(47 * std::numbers::pi / 180));  // wing tips 2 m apart
    EXPECT_FALSE(collides(own, abeam));
    Pose above = own;
    above.elev += 3.5;
    EXPECT_FALSE(collides(own, above));
    Pose far = own;
    far.lat += 1000 * metre_lat;
    EXPECT_FALSE(collides(own, far));
}

TEST(Collides, OnlyTheOtherBoxHoldsAPoint) {
    // A big aircraft just ahead of a small one: the small one's nose is inside the big one's
    // box while none of the big one's points reach the small box.
    const Pose small{47, 8, 1000, 0, 0, 0, 3};
    Pose big = small;
    big.half_span = 40;
    big.heading = 90;
    big.lat += 20 * metre_lat;
    EXPECT_TRUE(collides(small, big));
    EXPECT_TRUE(collides(big, small));
}

TEST(SeenHits, EachHitOnceEvenOutOfOrder) {
    SeenHits seen;
    EXPECT_TRUE(seen.insert(7, 10));
    EXPECT_FALSE(seen.insert(7, 10));
    EXPECT_TRUE(seen.insert(7, 8));  // late but new
    EXPECT_FALSE(seen.insert(7, 8));
    EXPECT_TRUE(seen.insert(7, 12));
    EXPECT_FALSE(seen.insert(7, 10));
    EXPECT_TRUE(seen.insert(8, 10));  // another shooter's numbers are its own
    // Far ahead moves the window; what fell out of it never counts again.
    EXPECT_TRUE(seen.insert(7, 12 + SeenHits::window));
    EXPECT_FALSE(seen.insert(7, 12));
    EXPECT_FALSE(seen.insert(7, 11));  // never seen, but too old to tell: refused
    EXPECT_TRUE(seen.insert(7, 13));  // the oldest number still inside the window
}

TEST(SeenHits, AFloodOfShootersStaysBounded) {
    SeenHits seen;
    seen.insert(1, 5);
    for (std::uint32_t shooter = 2; shooter < 50000; ++shooter) {
        seen.insert(1, 6);  // the real shooter keeps being used
        EXPECT_TRUE(seen.insert(shooter, shooter));
    }
    EXPECT_LE(seen.shooters(), SeenHits::shooter_limit);
    EXPECT_FALSE(seen.insert(1, 5)) << "the busy shooter kept its history";
    for (std::uint32_t seq = 0; seq < 100000; ++seq) seen.insert(2, seq);
    EXPECT_LE(seen.shooters(), SeenHits::shooter_limit);
}

}  // namespace
}  // namespace corvane::weapons
