#include "interp/ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace corvane {
namespace {

std::vector<int> contents(const Ring<int>& ring) {
    std::vector<int> out;
    for (int v : ring) out.push_back(v);
    return out;
}

TEST(Ring, KeepsOrderWhenItGrowsWrappedAroundItsEnd) {
    Ring<int> ring;
    for (int v = 0; v < 4; ++v) ring.push_back(v);  // full at its first size
    ring.pop_front();
    ring.pop_front();
    ring.push_back(4);
    ring.push_back(5);  // 4 and 5 sit where 0 and 1 were, before 2 and 3 in the block
    ring.push_back(6);  // grows
    EXPECT_EQ(contents(ring), (std::vector<int>{2, 3, 4, 5, 6}));
    EXPECT_EQ(ring.front(), 2);
    EXPECT_EQ(ring.back(), 6);
    EXPECT_EQ(ring[3], 5);

    // Many times round a block that no longer grows.
    for (int v = 7; v < 1000; ++v) {
        ring.push_back(v);
        ring.pop_front();
    }
    EXPECT_EQ(contents(ring), (std::vector<int>{995, 996, 997, 998, 999}));

    Ring<int> copy = ring;
    ring.clear();
    EXPECT_TRUE(ring.empty());
    ring.push_back(1);
    EXPECT_EQ(contents(ring), (std::vector<int>{1}));
    EXPECT_EQ(contents(copy), (std::vector<int>{995, 996, 997, 998, 999}));
    const Ring<int> moved = std::move(copy);
    EXPECT_EQ(moved.size(), 5u);
    EXPECT_TRUE(copy.empty());  // a ring moved from is left empty
}

TEST(Ring, AnElementLeavingFreesWhatItHeld) {
    const auto held = std::make_shared<int>(1);
    {
        Ring<std::shared_ptr<int>> ring;
        for (int i = 0; i < 5; ++i) ring.push_back(held);  // grown once
        EXPECT_EQ(held.use_count(), 6);
        ring.pop_front();
        EXPECT_EQ(held.use_count(), 5);
        Ring<std::shared_ptr<int>> copy = ring;
        EXPECT_EQ(held.use_count(), 9);
        ring.clear();
        EXPECT_EQ(held.use_count(), 5);
        ring.push_back(held);
        copy = ring;
        EXPECT_EQ(held.use_count(), 3);
    }
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace corvane
