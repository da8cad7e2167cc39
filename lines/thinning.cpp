#include "lines/thinning.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vellara::lines {

namespace {

// The fewest hops from `first` to `last` (no planned vertex between them):
// a shortest path over the legs that clear every point they pass.
//
// A leg from i to j clears point k (i < k < j) exactly when its slope is at
// least the slope from i to k, as both start at the height of i. So sweeping
// j forward from i with the steepest slope met so far tells every j a leg
// from i can reach, in one pass: O(n) per i, O(n^2) per stretch. The sweep
// stops early once no later point can be steep enough.
//
// Among the fewest, the path whose steepest leg is gentlest is kept: the
// conservative surface steps up and down where a line crosses from one
// square to the next, and a fewest-waypoints path may otherwise keep two
// waypoints a few centimetres apart across such a step. (Hops first, then
// the steepest leg, is an order that extending a path by a leg preserves,
// so the shortest-path recursion stays exact.)
void fewest_hops(std::span<const DrapedPoint> points, double clearance, std::size_t first, std::size_t last,
                 std::vector<std::size_t>& kept) {
    const std::size_t n = last - first + 1;
    auto height = [&](std::size_t k) { return points[first + k].surface + clearance; };
    auto distance = [&](std::size_t k) { return points[first + k].distance; };
    // Highest point after k, for the early stop.
    std::vector<double> highest_after(n, -std::numeric_limits<double>::infinity());
    for (std::size_t k = n - 1; k-- > 0;) highest_after[k] = std::max(highest_after[k + 1], height(k + 1));

    constexpr std::size_t kUnreached = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> hops(n, kUnreached), from(n, 0);
    std::vector<double> steepest_leg(n, std::numeric_limits<double>::infinity());
    hops[0] = 0;
    steepest_leg[0] = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double hi = height(i), di = distance(i);
        double steepest = -std::numeric_limits<double>::infinity();
        for (std::size_t j = i + 1; j < n; ++j) {
            const double run = distance(j) - di;
            const double slope = run > 0.0 ? (height(j) - hi) / run : 0.0;
            if (slope >= steepest) {
                const double leg = std::max(steepest_leg[i], std::fabs(slope));
                if (hops[i] + 1 < hops[j] || (hops[i] + 1 == hops[j] && leg < steepest_leg[j])) {
                    hops[j] = hops[i] + 1;
                    steepest_leg[j] = leg;
                    from[j] = i;
                }
            }
            steepest = std::max(steepest, slope);
            if (j + 1 < n) {
                // The steepest any later point could be seen at from i.
                const double rise = highest_after[j] - hi;
                const double nearest = distance(j + 1) - di, farthest = distance(n - 1) - di;
                const double bound = rise > 0.0 ? rise / nearest : rise / farthest;
                if (nearest > 0.0 && steepest > bound) break;
            }
        }
    }
    std::vector<std::size_t> path;
    for (std::size_t k = n - 1; k != 0; k = from[k]) path.push_back(first + k);
    std::reverse(path.begin(), path.end());
    kept.insert(kept.end(), path.begin(), path.end());
}

}  // namespace

std::vector<std::size_t> thin(std::span<const DrapedPoint> points, double clearance) {
    std::vector<std::size_t> kept;
    if (points.empty()) return kept;
    kept.push_back(0);
    std::size_t start = 0;
    for (std::size_t k = 1; k < points.size(); ++k) {
        if (k + 1 < points.size() && !points[k].vertex) continue;
        fewest_hops(points, clearance, start, k, kept);
        start = k;
    }
    return kept;
}

}  // namespace vellara::lines
