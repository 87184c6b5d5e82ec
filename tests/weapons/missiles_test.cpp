/*
 * Checks how state packets are merged into one pilot's missile records, which are keyed by slot.
 * Two clocks run through the calls: the packet's own time decides which report is newer, while the
 * last argument is the local time kept as heard.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "weapons/missiles.h"

namespace corvane::weapons {
namespace {

MissileEntry entry(std::uint8_t slot, std::uint8_t mode, double lat = 47.0) {
    MissileEntry e;
    e.lat = lat;
    e.lon = 8.0;
    e.elev = 1000;
    e.vn = 300;
    e.slot = slot;
    e.mode = mode;
    return e;
}

State with(double t, std::vector<MissileEntry> missiles) {
    State s;
    s.t = t;
    s.missiles = std::move(missiles);
    return s;
}

TEST(MergeMissiles, NewerReportsReplaceOlderOnes) {
    PilotMissiles m;
    merge_missiles(m, with(10.0, {entry(3, 1, 47.0)}), 100.0);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.at(3).entry_t, 10.0);
    EXPECT_EQ(m.at(3).pos.lat, 47.0);
    EXPECT_TRUE(std::isinf(m.at(3).last_puff));

    merge_missiles(m, with(10.2, {entry(3, 1, 47.1)}), 100.2);
    EXPECT_EQ(m.at(3).entry.lat, 47.1);
    merge_missiles(m, with(10.1, {entry(3, 1, 47.05)}), 100.3);  // late packet
    // 10.1 is older than the stored 10.2, so position and time stay while heard still moves on.
    EXPECT_EQ(m.at(3).entry.lat, 47.1);
    EXPECT_EQ(m.at(3).heard, 100.3) << "a late packet still says the slot is alive";

    merge_missiles(m, with(10.4, {entry(3, 2, 47.2)}), 100.4);
    merge_missiles(m, with(10.5, {entry(3, 1, 47.3)}), 100.5);  // no revival of an exploded missile
    EXPECT_EQ(m.at(3).entry.mode, 2);
    EXPECT_EQ(m.at(3).entry.lat, 47.2);
}

TEST(MergeMissiles, AFinishedSlotFiresAgainOnlyAfterHalfASecond) {
    PilotMissiles m;
    merge_missiles(m, with(10.0, {entry(1, 2)}), 100.0);
    // Set by hand, as the merge alone leaves the record unfinished here.
    m.at(1).done = true;
    merge_missiles(m, with(10.4, {entry(1, 1, 48.0)}), 100.4);
    EXPECT_TRUE(m.at(1).done) << "within 0.5 s: still the old record";
    // 0.6 s after the report at 10.0. Had the refused one at 10.4 restarted the wait, only 0.2 s
    // would have passed.
    merge_missiles(m, with(10.6, {entry(1, 1, 48.0)}), 100.6);
    EXPECT_FALSE(m.at(1).done) << "a fresh record";
    EXPECT_EQ(m.at(1).entry.lat, 48.0);
    EXPECT_EQ(m.at(1).entry_t, 10.6);
}

}  // namespace
}  // namespace corvane::weapons
