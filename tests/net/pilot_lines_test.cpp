#include "net/pilot_lines.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using Verdict = PilotLines::Verdict;

int written(PilotLines& lines, std::uint32_t id, int tries, double now, int* notices = nullptr) {
    int count = 0;
    for (int i = 0; i < tries; ++i) {
        const Verdict v = lines.admit(id, now);
        count += v == Verdict::write ? 1 : 0;
        if (notices) *notices += v == Verdict::hold_and_notice ? 1 : 0;
    }
    return count;
}

TEST(PilotLines, OnePilotAllOfThemAndTheNoticeAreEachBounded) {
    PilotLines lines;
    int notices = 0;
    // One noisy pilot gets its burst, then one line per ten seconds.
    EXPECT_EQ(written(lines, 7, 1000, 0.0, &notices), 6);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(written(lines, 7, 1000, 10.0, &notices), 1);
    EXPECT_EQ(notices, 1);  // the notice comes once a minute at most

    // Another pilot is not silenced by the noisy one.
    EXPECT_EQ(written(lines, 8, 1, 10.0), 1);

    // Thousands of ids together stay within the total: 40 at once, then one every two seconds.
    PilotLines flood;
    int total = 0;
    notices = 0;
    for (std::uint32_t id = 1; id <= 5000; ++id) total += written(flood, id, 1, 0.0, &notices);
    EXPECT_EQ(total, 40);
    for (int second = 1; second <= 30; ++second) {
        for (std::uint32_t id = 1; id <= 200; ++id) total += written(flood, 10000 + id, 1, second, &notices);
    }
    EXPECT_EQ(total, 40 + 15);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(flood.admit(0, 90.0), Verdict::write);  // lines about no one pilot count only in the total
}

}  // namespace
}  // namespace corvane
