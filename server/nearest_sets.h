#pragma once

// The nearest sets of the router: for every positioned pilot, the k nearest others within a
// range, found in a k-d tree over their positions on the unit sphere. Working in three
// dimensions needs no care at the poles or the antimeridian, and the tree adapts to how crowded
// a region is, so a thousand pilots over one airport cost no more than a thousand over a
// continent.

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
        double x, y, z;  // position on the unit sphere
        std::uint32_t sender_id;  // breaks ties between equal distances, smaller first
        ConnId id;
    };

    // Finds, for every point, the `k` others nearest to it whose squared chord distance is at
    // most `limit2`. Nearer is smaller squared chord distance, then smaller sender id; each set
    // is the same as sorting all others by that order and taking the first k within the limit.
    void compute(std::span<const Point> points, std::size_t k, double limit2);

    // The set of the point with this id, sorted by id; none for an id that was not among the points.
    std::optional<std::span<const ConnId>> of(ConnId id) const;

private:
    struct Near {
        double d2;
        std::uint32_t sender_id;
        ConnId id;
    };
    struct Range {
        ConnId id;
        std::size_t begin, end;  // within sets_
    };

    void build(std::size_t lo, std::size_t hi);
    void search(std::size_t lo, std::size_t hi, const Point& at, std::size_t k, double limit2);

    std::vector<Point> tree_;         // the points, each subtree's median at its middle
    std::vector<std::uint8_t> axis_;  // by tree_ index: the axis its subtree is split on
    std::vector<Near> heap_;          // the query's best so far, worst on top
    std::vector<ConnId> sets_;        // every set, one after another
    std::vector<Range> ranges_;       // sorted by id
};

}  // namespace corvane::relay
