#pragma once

// The nearest sets of the router: for every positioned pilot of ours, the k nearest others within
// a range, found in a k-d tree over their positions on the unit sphere. Working in three
// dimensions needs no care at the poles or the antimeridian, and the tree adapts to how crowded
// a region is, so a thousand pilots over one airport cost no more than a thousand over a
// continent.
//
// Pilots that another relay node serves are chosen like ours, with two rules that keep a node
// that sends many of them from crowding out everyone else: one node's pilots take at most a
// share of a set while pilots from elsewhere within the range want the places, and a pilot that
// the node sent only lately (a newcomer) takes a free place but never one that a pilot the set
// holds now, still within the range, would have to give up. Where one node's pilots would take
// more than their share, that set is chosen again from each node's own nearest, found in a tree
// of that node's pilots.
//
// A point that wants more targets than the set holds (Point::targets) also gets its farther set:
// the nearest others within the range beyond its set, up to `targets` in all, nearest first and
// without the share rules (they are only shown, at a lower rate, and take no place of the set).

#include <cstddef>
#include <cstdint>
#include <limits>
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
        std::uint64_t origin = 0;  // 0: a pilot of ours; otherwise the node that serves it
        bool newcomer = false;     // another node's pilot heard here only lately
        bool receives = true;      // whether its own set is wanted (another node's pilots receive there)
        std::uint32_t held_begin = 0, held_end = 0;  // the set it holds now, within Rules::held
        std::uint32_t targets = 0;  // its set and farther set together hold at most this many (at least its set)
    };

    struct Rules {
        std::size_t k;
        double limit2;  // squared chord distance
        // Places of one set that the pilots of one other node take while pilots from elsewhere
        // within the limit want them.
        std::size_t per_origin = std::numeric_limits<std::size_t>::max();
        std::span<const ConnId> held = {};  // the sets held now, each sorted by id (Point::held_begin, held_end)
    };

    // Finds, for every point that receives, at most `k` others whose squared chord distance is
    // at most `limit2`. Nearer is smaller squared chord distance, then smaller sender id. Without
    // other nodes' pilots each set is the same as sorting all others by that order and taking the
    // first k; with them, the rules above apply: one node's pilots beyond its `per_origin` nearest
    // come only into places nobody else within the limit wants, and a newcomer that would push
    // out a held pilot still within the limit gives way to it.
    void compute(std::span<const Point> points, const Rules& rules);
    void compute(std::span<const Point> points, std::size_t k, double limit2) { compute(points, Rules{k, limit2}); }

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
    struct Origin {
        std::size_t begin, end;  // within by_origin_.points
    };

    static void build(Tree& tree, std::size_t lo, std::size_t hi);
    // Adds the `k` nearest within `limit2` in tree[lo, hi) to heap_.
    void search(const Tree& tree, std::size_t lo, std::size_t hi, const Point& at, std::size_t k, double limit2);
    // Adds the set of one point to sets_, and keeps in wide_ the nearest up to its targets.
    void choose(const Point& at, const Rules& rules);
    // Adds to sets_ the nearest of wide_ that the set [begin, split) of sets_ does not hold, up to `count`.
    void add_farther(std::size_t begin, std::size_t split, std::size_t count);
    // The candidates: heap_ and the held pilots within the limit, nearest first, each once.
    void gather(const Point& at, std::span<const ConnId> held, double limit2);
    // Takes the nearest candidates, each other node within its share; false when one was
    // passed over for that, and true when nobody was.
    bool take_within_shares(const Rules& rules);

    Tree all_;                        // everyone
    Tree by_origin_;                  // everyone again, by origin, a tree for each
    std::vector<Origin> origins_;     // each origin's part of by_origin_; empty when there is only ours
    std::vector<std::pair<ConnId, const Point*>> index_;  // every point in all_, sorted by id; made when first needed
    std::vector<Near> heap_;          // the query's best so far, worst on top
    std::vector<Near> wide_;          // a point's nearest up to its targets, nearest first; empty unless it wants more than k
    std::vector<Near> candidates_;    // the query's nearest and its held set
    std::vector<std::uint8_t> taken_; // by candidates_ index
    std::vector<std::pair<std::uint64_t, std::size_t>> per_origin_;  // places taken by each origin
    std::vector<std::size_t> left_out_, newcomers_;  // candidates_ indexes, nearest first
    std::vector<ConnId> sets_;        // every set, one after another
    std::vector<Range> ranges_;       // sorted by id
};

}  // namespace corvane::relay
