#pragma once

// The nearest sets of the router: for every positioned pilot of ours, the k nearest others within
// a range, found in a k-d tree over their positions on the unit sphere. Working in three
// dimensions needs no care at the poles or the antimeridian, and the tree adapts to how crowded
// a region is, so a thousand pilots over one airport cost no more than a thousand over a
// continent.
//
// Pilots that another relay node serves are chosen exactly like ours: what bounds their cost is
// how many of them the node keeps (ForeignPilots), not which of them a set may hold.
//
// A point that wants more targets than the set holds (Point::targets) also gets its farther set:
// the nearest others within the range beyond its set, up to `targets` in all, nearest first and
// without the share rules (they are only shown, at a lower rate, and take no place of the set).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane::relay {

using ConnId = std::uint64_t;

class NearestSets {
public:
    struct Point {
        double x, y, z;           // position on the unit sphere
        std::uint32_t sender_id;  // breaks ties between equal distances, smaller first
        ConnId id;
        bool receives = true;      // whether its own set is wanted (another node's pilots receive there)
        std::uint32_t targets = 0;  // its set and farther set together hold at most this many (at least its set)
    };

    // Finds, for every point that receives, at most `k` others whose squared chord distance is
    // at most `limit2`: the same as sorting all others by nearness (smaller squared chord
    // distance, then smaller sender id) and taking the first k.
    void compute(std::span<const Point> points, std::size_t k, double limit2);

    // The set of the point with this id, sorted by id; none for an id that was not among the
    // points or does not receive.
    std::optional<std::span<const ConnId>> of(ConnId id) const;
    // The farther set of the point with this id, sorted by id: never holds one of its set; empty
    // for a point that wanted no more than its set, and none where of() has none.
    std::optional<std::span<const ConnId>> farther_of(ConnId id) const;

private:
    // A k-d tree over points: each subtree's median at its middle.
    struct Tree {
        std::vector<Point> points;
        std::vector<std::uint8_t> axis;  // by index: the axis its subtree is split on
    };
    struct Near {
        double d2;
        std::uint32_t sender_id;
        const Point* point;
    };
    struct Range {
        ConnId id;
        std::size_t begin, split, end;  // within sets_: the set [begin, split), the farther set [split, end)
    };
    static void build(Tree& tree, std::size_t lo, std::size_t hi);
    // Adds the `k` nearest within `limit2` in tree[lo, hi) to heap_.
    void search(const Tree& tree, std::size_t lo, std::size_t hi, const Point& at, std::size_t k, double limit2);
    // Adds the set of one point to sets_, and keeps in wide_ the nearest up to its targets.
    void choose(const Point& at, std::size_t k, double limit2);
    // Adds to sets_ the nearest of wide_ that the set [begin, split) of sets_ does not hold, up to `count`.
    void add_farther(std::size_t begin, std::size_t split, std::size_t count);

    Tree all_;                        // everyone
    std::vector<Near> heap_;          // the query's best so far, worst on top
    std::vector<Near> wide_;          // a point's nearest up to its targets, nearest first; empty unless it wants more than k
    std::vector<ConnId> sets_;        // every set, one after another
    std::vector<Range> ranges_;       // sorted by id
};

}  // namespace corvane::relay
