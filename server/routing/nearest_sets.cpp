/*
 * Picks for each receiving point its nearest others within a limit, while holding down how many
 * places one foreign origin takes and how quickly held pilots are displaced. compute() arranges
 * the points as k-d trees, then runs choose() per receiver, which searches the trees, merges in
 * the held pilots and settles the places. The results lie end to end in sets_, with ranges_
 * telling whose part is where; of() and farther_of() look them up. The spans they return point
 * into sets_ and end with the next compute().
 */
#include "routing/nearest_sets.h"

#include <algorithm>

namespace corvane::relay {

namespace {

double coord(const NearestSets::Point& p, std::uint8_t axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }

// Nearer first: smaller squared chord distance, then smaller sender id.
template <class Near>
bool closer(const Near& a, const Near& b) {
    return a.d2 < b.d2 || (a.d2 == b.d2 && a.sender_id < b.sender_id);
}

// The one expression for the distance between two points, so that equal distances tie on sender id.
double distance2(const NearestSets::Point& a, const NearestSets::Point& b) {
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    const double dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

}  // namespace

void NearestSets::compute(std::span<const Point> points, const Rules& rules) {
    all_.points.assign(points.begin(), points.end());
    all_.axis.assign(points.size(), 0);
    build(all_, 0, points.size());
    // Holds pointers into all_.points, which was just refilled; gather() builds it again when a
    // receiver has held pilots.
    index_.clear();

    origins_.clear();
    // Trees per origin serve the share rule alone, and choose() returns before that rule when the
    // nearest are all of origin 0.
    if (std::any_of(points.begin(), points.end(), [](const Point& p) { return p.origin != 0; })) {
        by_origin_.points.assign(points.begin(), points.end());
        std::sort(by_origin_.points.begin(), by_origin_.points.end(),
                  [](const Point& a, const Point& b) { return a.origin < b.origin; });
        by_origin_.axis.assign(points.size(), 0);
        for (std::size_t begin = 0; begin < points.size();) {
            std::size_t end = begin;
            while (end < points.size() && by_origin_.points[end].origin == by_origin_.points[begin].origin) ++end;
            origins_.push_back({begin, end});
            build(by_origin_, begin, end);
            begin = end;
        }
    }

    sets_.clear();
    ranges_.clear();
    for (const Point& p : points) {
        // A point that does not receive gets no set but stays in the trees, so others can still
        // choose it.
        if (!p.receives) continue;
        const std::size_t begin = sets_.size();
        wide_.clear();
        if (rules.k > 0) choose(p, rules);
        std::sort(sets_.begin() + static_cast<std::ptrdiff_t>(begin), sets_.end());
        const std::size_t split = sets_.size();
        // The part from begin to split must be sorted by now, as add_farther() searches it by
        // bisection. With targets 5 and 3 chosen, it is asked for 2 more.
        if (p.targets > split - begin) add_farther(begin, split, p.targets - (split - begin));
        std::sort(sets_.begin() + static_cast<std::ptrdiff_t>(split), sets_.end());
        ranges_.push_back({p.id, begin, split, sets_.size()});
    }
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.id < b.id; });
}

// No value means that the id was not a receiver in the last compute(); a receiver with nobody in
// range gets an empty span.
std::optional<std::span<const ConnId>> NearestSets::of(ConnId id) const {
    const auto it =
        std::lower_bound(ranges_.begin(), ranges_.end(), id, [](const Range& r, ConnId want) { return r.id < want; });
    if (it == ranges_.end() || it->id != id) return std::nullopt;
    return std::span<const ConnId>(sets_).subspan(it->begin, it->split - it->begin);
}

std::optional<std::span<const ConnId>> NearestSets::farther_of(ConnId id) const {
    const auto it =
        std::lower_bound(ranges_.begin(), ranges_.end(), id, [](const Range& r, ConnId want) { return r.id < want; });
    if (it == ranges_.end() || it->id != id) return std::nullopt;
    return std::span<const ConnId>(sets_).subspan(it->split, it->end - it->split);
}

void NearestSets::add_farther(std::size_t begin, std::size_t split, std::size_t count) {
    // wide_ runs from nearest to farthest, so the closest pilots outside the set come first. It
    // may run out before count is met.
    for (const Near& n : wide_) {
        if (count == 0) break;
        // By index: sets_ grows in this loop.
        const auto set = std::span<const ConnId>(sets_).subspan(begin, split - begin);
        if (std::binary_search(set.begin(), set.end(), n.point->id)) continue;
        sets_.push_back(n.point->id);
        --count;
    }
}

void NearestSets::choose(const Point& at, const Rules& rules) {
    // An empty range, or one reaching past rules.held, counts as nothing held. The ids in it must
    // ascend, because is_held below uses binary_search.
    const std::span<const ConnId> held =
        at.held_end > at.held_begin && at.held_end <= rules.held.size()
            ? rules.held.subspan(at.held_begin, at.held_end - at.held_begin)
            : std::span<const ConnId>();
    heap_.clear();
    if (at.targets > rules.k) {
        // The k nearest are the first k of the nearest up to its targets.
        search(all_, 0, all_.points.size(), at, at.targets, rules.limit2);
        // Sorting turns the heap into a list from nearest to farthest, so one search yields both
        // wide_ and, cut to k, the plain nearest. heap_ is no heap afterwards; the code below just
        // reads or clears it.
        std::sort_heap(heap_.begin(), heap_.end(), closer<Near>);
        wide_.assign(heap_.begin(), heap_.end());
        if (heap_.size() > rules.k) heap_.resize(rules.k);
    } else {
        search(all_, 0, all_.points.size(), at, rules.k, rules.limit2);
    }
    // Among pilots of ours alone the nearest are the set.
    if (std::none_of(heap_.begin(), heap_.end(), [](const Near& n) { return n.point->origin != 0; })) {
        for (const Near& n : heap_) sets_.push_back(n.point->id);
        return;
    }
    gather(at, held, rules.limit2);
    // Where the k nearest of all hold more of one node than its share, the places it gives up
    // go to the nearest of the others: each origin's own k nearest hold them.
    if (!take_within_shares(rules)) {
        heap_.clear();
        // The results of these searches pile up in heap_, k per origin at most. With k 4, a share
        // of 2 and origins 7, 7, 7, 0 nearest, the fourth place may belong to a pilot beyond the
        // first four, whom the first search did not return.
        for (const Origin& o : origins_) search(by_origin_, o.begin, o.end, at, rules.k, rules.limit2);
        gather(at, held, rules.limit2);
        take_within_shares(rules);
    }
    std::size_t count = static_cast<std::size_t>(std::count(taken_.begin(), taken_.end(), 1));
    // Places that the shares left empty go to the nearest skipped pilots after all: a share limits
    // an origin only while others can fill the set.
    for (std::size_t i = 0; i < candidates_.size() && count < rules.k; ++i) {
        if (!taken_[i]) taken_[i] = 1, ++count;
    }

    // Newcomers give their places, the farthest first, to held pilots left out, the nearest first.
    auto is_held = [&](ConnId id) { return std::binary_search(held.begin(), held.end(), id); };
    left_out_.clear();
    newcomers_.clear();
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        const bool held_now = is_held(candidates_[i].point->id);
        if (!taken_[i] && held_now) left_out_.push_back(i);
        if (taken_[i] && !held_now && candidates_[i].point->newcomer) newcomers_.push_back(i);
    }
    // One place is swapped per step, so the size of the set stays the same. With left_out_ {5, 6}
    // and newcomers_ {1, 3, 4}, 5 replaces 4 and 6 replaces 3.
    for (std::size_t n = 0; n < std::min(left_out_.size(), newcomers_.size()); ++n) {
        taken_[newcomers_[newcomers_.size() - 1 - n]] = 0;
        taken_[left_out_[n]] = 1;
    }
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        if (taken_[i]) sets_.push_back(candidates_[i].point->id);
    }
}

void NearestSets::gather(const Point& at, std::span<const ConnId> held, double limit2) {
    candidates_.assign(heap_.begin(), heap_.end());
    // Built once per compute(), at the first receiver that needs it; the pointers hold because
    // all_ is not reordered after build().
    if (index_.empty() && !held.empty()) {
        for (const Point& p : all_.points) index_.emplace_back(p.id, &p);
        std::sort(index_.begin(), index_.end());
    }
    for (const ConnId h : held) {
        const auto it = std::lower_bound(index_.begin(), index_.end(), std::pair<ConnId, const Point*>(h, nullptr));
        // Skips a held pilot that is no longer among the points, and the receiver itself.
        if (it == index_.end() || it->first != h || h == at.id) continue;
        const double d2 = distance2(*it->second, at);
        if (d2 <= limit2) candidates_.push_back({d2, it->second->sender_id, it->second});
    }
    // A pilot found both by search and as held has the same distance, sender id and id in both
    // entries, so this order puts them side by side, as unique needs. Both distances come from
    // distance2() with the arguments in the same order.
    std::sort(candidates_.begin(), candidates_.end(), [](const Near& a, const Near& b) {
        return a.d2 < b.d2 || (a.d2 == b.d2 && (a.sender_id < b.sender_id ||
                                                (a.sender_id == b.sender_id && a.point->id < b.point->id)));
    });
    candidates_.erase(std::unique(candidates_.begin(), candidates_.end(),
                                  [](const Near& a, const Near& b) { return a.point->id == b.point->id; }),
                      candidates_.end());
}

// Walks the candidates from the nearest and stops at k taken. With k 4, a share of 2 and origins
// 7, 7, 7, 0, 0, taken_ becomes 1, 1, 0, 1, 1 and the result is false, because one was passed
// over. Origin 0 has no share to exceed.
bool NearestSets::take_within_shares(const Rules& rules) {
    taken_.assign(candidates_.size(), 0);
    per_origin_.clear();
    bool within = true;
    std::size_t count = 0;
    for (std::size_t i = 0; i < candidates_.size() && count < rules.k; ++i) {
        const std::uint64_t origin = candidates_[i].point->origin;
        if (origin != 0) {
            auto share = std::find_if(per_origin_.begin(), per_origin_.end(), [&](const auto& e) { return e.first == origin; });
            if (share == per_origin_.end()) share = per_origin_.insert(per_origin_.end(), {origin, 0});
            if (share->second >= rules.per_origin) {
                within = false;
                continue;
            }
            ++share->second;
        }
        taken_[i] = 1;
        ++count;
    }
    return within;
}

// Splits on the axis along which the points spread widest, at the median.
void NearestSets::build(Tree& tree, std::size_t lo, std::size_t hi) {
    if (hi - lo < 2) return;
    // Coordinates on the unit sphere lie within -1 and 1, so the first point replaces both
    // starting values.
    double low[3] = {2, 2, 2}, high[3] = {-2, -2, -2};
    for (std::size_t i = lo; i < hi; ++i) {
        for (std::uint8_t a = 0; a < 3; ++a) {
            low[a] = std::min(low[a], coord(tree.points[i], a));
            high[a] = std::max(high[a], coord(tree.points[i], a));
        }
    }
    std::uint8_t axis = 0;
    for (std::uint8_t a = 1; a < 3; ++a) {
        if (high[a] - low[a] > high[axis] - low[axis]) axis = a;
    }
    // The tree has no child links: search() finds a node by this same formula, so the two must
    // change together. The range 0 to 7, end excluded, has its node at 3 and its halves at 0 to 3
    // and 4 to 7.
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto first = tree.points.begin();
    std::nth_element(first + static_cast<std::ptrdiff_t>(lo), first + static_cast<std::ptrdiff_t>(mid),
                     first + static_cast<std::ptrdiff_t>(hi),
                     [axis](const Point& a, const Point& b) { return coord(a, axis) < coord(b, axis); });
    tree.axis[mid] = axis;
    build(tree, lo, mid);
    build(tree, mid + 1, hi);
}

// The search's best so far (at most k) are the last of heap_, from `base`, the worst on top. A
// subtree is passed over only when every point in it is certainly worse: its splitting plane lies
// strictly farther than the worst kept (or than the limit while fewer than k are kept).
void NearestSets::search(const Tree& tree, std::size_t lo, std::size_t hi, const Point& at, std::size_t k,
                         double limit2) {
    const std::size_t base = heap_.size();
    auto visit = [&](auto& self, std::size_t l, std::size_t h) -> void {
        if (l >= h) return;
        const auto best = heap_.begin() + static_cast<std::ptrdiff_t>(base);
        const std::size_t kept = heap_.size() - base;
        const std::size_t mid = l + (h - l) / 2;
        const Point& c = tree.points[mid];
        if (c.id != at.id) {
            const double d2 = distance2(c, at);
            const Near n{d2, c.sender_id, &c};
            // With closer as the heap's order the worst kept is on top, at best. It is read only
            // once k are kept, which requires k above 0; compute() sees to that.
            if (d2 <= limit2 && (kept < k || closer(n, *best))) {
                if (kept == k) {
                    std::pop_heap(best, heap_.end(), closer<Near>);
                    heap_.pop_back();
                }
                heap_.push_back(n);
                // The start is worked out anew because push_back may have moved the storage and
                // left best dangling.
                std::push_heap(heap_.begin() + static_cast<std::ptrdiff_t>(base), heap_.end(), closer<Near>);
            }
        }
        if (h - l == 1) return;
        const std::uint8_t axis = tree.axis[mid];
        const double split = coord(c, axis) - coord(at, axis);
        // Points before mid lie at or below the split on this axis, points after it at or above.
        const bool below_first = split >= 0;
        // The half holding the receiver's side comes first, to tighten the bound early: with c at
        // 0.5 and the receiver at 0.2, split is 0.3 and the lower half is searched first.
        self(self, below_first ? l : mid + 1, below_first ? mid : h);
        // Read after the first half, whose finds may have lowered it. A split of 0.3 gives 0.09: a
        // worst kept of 0.05 skips the other half, 0.12 does not. Equality still searches, since a
        // tie may be won on sender id.
        const double bound = heap_.size() - base < k ? limit2 : heap_[base].d2;
        if (split * split <= bound) self(self, below_first ? mid + 1 : l, below_first ? h : mid);
    };
    visit(visit, lo, hi);
}

}  // namespace corvane::relay
