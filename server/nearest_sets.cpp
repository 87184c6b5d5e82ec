#include "nearest_sets.h"

#include <algorithm>

namespace corvane::relay {

namespace {

double coord(const NearestSets::Point& p, std::uint8_t axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }

}  // namespace

void NearestSets::compute(std::span<const Point> points, std::size_t k, double limit2) {
    tree_.assign(points.begin(), points.end());
    axis_.assign(tree_.size(), 0);
    build(0, tree_.size());
    sets_.clear();
    ranges_.clear();
    for (const Point& p : points) {
        heap_.clear();
        if (k > 0) search(0, tree_.size(), p, k, limit2);
        const std::size_t begin = sets_.size();
        for (const Near& n : heap_) sets_.push_back(n.id);
        std::sort(sets_.begin() + static_cast<std::ptrdiff_t>(begin), sets_.end());
        ranges_.push_back({p.id, begin, sets_.size()});
    }
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.id < b.id; });
}

std::optional<std::span<const ConnId>> NearestSets::of(ConnId id) const {
    const auto it =
        std::lower_bound(ranges_.begin(), ranges_.end(), id, [](const Range& r, ConnId want) { return r.id < want; });
    if (it == ranges_.end() || it->id != id) return std::nullopt;
    return std::span<const ConnId>(sets_).subspan(it->begin, it->end - it->begin);
}

// Splits on the axis along which the points spread widest, at the median.
void NearestSets::build(std::size_t lo, std::size_t hi) {
    if (hi - lo < 2) return;
    double low[3] = {2, 2, 2}, high[3] = {-2, -2, -2};
    for (std::size_t i = lo; i < hi; ++i) {
        for (std::uint8_t a = 0; a < 3; ++a) {
            low[a] = std::min(low[a], coord(tree_[i], a));
            high[a] = std::max(high[a], coord(tree_[i], a));
        }
    }
    std::uint8_t axis = 0;
    for (std::uint8_t a = 1; a < 3; ++a) {
        if (high[a] - low[a] > high[axis] - low[axis]) axis = a;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto first = tree_.begin();
    std::nth_element(first + static_cast<std::ptrdiff_t>(lo), first + static_cast<std::ptrdiff_t>(mid),
                     first + static_cast<std::ptrdiff_t>(hi),
                     [axis](const Point& a, const Point& b) { return coord(a, axis) < coord(b, axis); });
    axis_[mid] = axis;
    build(lo, mid);
    build(mid + 1, hi);
}

// heap_ holds the best found so far (at most k), the worst on top. A subtree is passed over only
// when every point in it is certainly worse: its splitting plane lies strictly farther than the
// worst kept (or than the limit while fewer than k are kept). The distances are computed as the
// exact same floating-point expressions for every pair, so equal distances tie on sender id.
void NearestSets::search(std::size_t lo, std::size_t hi, const Point& at, std::size_t k, double limit2) {
    if (lo >= hi) return;
    auto closer = [](const Near& a, const Near& b) { return a.d2 < b.d2 || (a.d2 == b.d2 && a.sender_id < b.sender_id); };
    const std::size_t mid = lo + (hi - lo) / 2;
    const Point& c = tree_[mid];
    if (c.id != at.id) {
        const double dx = c.x - at.x;
        const double dy = c.y - at.y;
        const double dz = c.z - at.z;
        const double d2 = dx * dx + dy * dy + dz * dz;
        const Near n{d2, c.sender_id, c.id};
        if (d2 <= limit2 && (heap_.size() < k || closer(n, heap_.front()))) {
            if (heap_.size() == k) {
                std::pop_heap(heap_.begin(), heap_.end(), closer);
                heap_.pop_back();
            }
            heap_.push_back(n);
            std::push_heap(heap_.begin(), heap_.end(), closer);
        }
    }
    if (hi - lo == 1) return;
    const std::uint8_t axis = axis_[mid];
    const double split = coord(c, axis) - coord(at, axis);
    // Points before mid lie at or below the split on this axis, points after it at or above.
    const bool below_first = split >= 0;
    search(below_first ? lo : mid + 1, below_first ? mid : hi, at, k, limit2);
    const double bound = heap_.size() < k ? limit2 : heap_.front().d2;
    if (split * split <= bound) search(below_first ? mid + 1 : lo, below_first ? hi : mid, at, k, limit2);
}

}  // namespace corvane::relay
