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

void NearestSets::compute(std::span<const Point> points, std::size_t k, double limit2) {
    all_.points.assign(points.begin(), points.end());
    all_.axis.assign(points.size(), 0);
    build(all_, 0, points.size());

    sets_.clear();
    ranges_.clear();
    for (const Point& p : points) {
        if (!p.receives) continue;
        const std::size_t begin = sets_.size();
        wide_.clear();
        if (k > 0) choose(p, k, limit2);
        std::sort(sets_.begin() + static_cast<std::ptrdiff_t>(begin), sets_.end());
        const std::size_t split = sets_.size();
        if (p.targets > split - begin) add_farther(begin, split, p.targets - (split - begin));
        std::sort(sets_.begin() + static_cast<std::ptrdiff_t>(split), sets_.end());
        ranges_.push_back({p.id, begin, split, sets_.size()});
    }
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.id < b.id; });
}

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
    for (const Near& n : wide_) {
        if (count == 0) break;
        // By index: sets_ grows in this loop.
        const auto set = std::span<const ConnId>(sets_).subspan(begin, split - begin);
        if (std::binary_search(set.begin(), set.end(), n.point->id)) continue;
        sets_.push_back(n.point->id);
        --count;
    }
}

void NearestSets::choose(const Point& at, std::size_t k, double limit2) {
    heap_.clear();
    if (at.targets > k) {
        // The k nearest are the first k of the nearest up to its targets.
        search(all_, 0, all_.points.size(), at, at.targets, limit2);
        std::sort_heap(heap_.begin(), heap_.end(), closer<Near>);
        wide_.assign(heap_.begin(), heap_.end());
        if (heap_.size() > k) heap_.resize(k);
    } else {
        search(all_, 0, all_.points.size(), at, k, limit2);
    }
    for (const Near& n : heap_) sets_.push_back(n.point->id);
}

// Splits on the axis along which the points spread widest, at the median.
void NearestSets::build(Tree& tree, std::size_t lo, std::size_t hi) {
    if (hi - lo < 2) return;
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
            if (d2 <= limit2 && (kept < k || closer(n, *best))) {
                if (kept == k) {
                    std::pop_heap(best, heap_.end(), closer<Near>);
                    heap_.pop_back();
                }
                heap_.push_back(n);
                std::push_heap(heap_.begin() + static_cast<std::ptrdiff_t>(base), heap_.end(), closer<Near>);
            }
        }
        if (h - l == 1) return;
        const std::uint8_t axis = tree.axis[mid];
        const double split = coord(c, axis) - coord(at, axis);
        // Points before mid lie at or below the split on this axis, points after it at or above.
        const bool below_first = split >= 0;
        self(self, below_first ? l : mid + 1, below_first ? mid : h);
        const double bound = heap_.size() - base < k ? limit2 : heap_[base].d2;
        if (split * split <= bound) self(self, below_first ? mid + 1 : l, below_first ? h : mid);
    };
    visit(visit, lo, hi);
}

}  // namespace corvane::relay
