#include "lines/thinning.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vellara::lines {

namespace {

// The fewest hops from `first` to `last` (no planned vertex between them):
// a shortest path over the legs that clear every point they pass, to within
// kCollinear (lift_onto_floors makes up the difference).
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
            // What a later leg must clear here: the point, less the
            // rounding allowance.
            const double needed = run > 0.0 ? (height(j) - kCollinear - hi) / run : 0.0;
            if (slope >= steepest) {
                const double leg = std::max(steepest_leg[i], std::fabs(slope));
                if (hops[i] + 1 < hops[j] || (hops[i] + 1 == hops[j] && leg < steepest_leg[j])) {
                    hops[j] = hops[i] + 1;
                    steepest_leg[j] = leg;
                    from[j] = i;
                }
            }
            steepest = std::max(steepest, needed);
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

// The lowest lift of the straight leg between kept points a < b, at heights
// ha and hb, that clears every point between them (0 when it already does).
double leg_shortfall(std::span<const DrapedPoint> points, double clearance, std::size_t a, double ha, std::size_t b,
                     double hb) {
    double shortfall = 0.0;
    const double da = points[a].distance, run = points[b].distance - da;
    for (std::size_t k = a + 1; k < b; ++k) {
        const double chord = ha + (hb - ha) * ((points[k].distance - da) / run);
        shortfall = std::max(shortfall, points[k].surface + clearance - chord);
    }
    return shortfall;
}

// A lift made a little larger, so that the chord recomputed from the lifted
// ends is not short by a rounding of its own.
double padded(double lift, double height) { return lift > 0.0 ? lift + 1e-12 * (1.0 + std::fabs(height)) : 0.0; }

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

void merge_short_legs(std::span<const DrapedPoint> points, double clearance, double shortest,
                      std::vector<std::size_t>& kept, std::vector<double>& heights) {
    std::vector<char> stuck(kept.size(), 0);  // legs (by their first waypoint) that cannot be merged
    for (;;) {
        // The shortest leg still to merge.
        std::size_t leg = kept.size();
        double length = shortest;
        for (std::size_t w = 0; w + 1 < kept.size(); ++w) {
            const double run = points[kept[w + 1]].distance - points[kept[w]].distance;
            if (!stuck[w] && run < length) {
                length = run;
                leg = w;
            }
        }
        if (leg == kept.size()) return;
        // Drop one end of it (never the part's ends or a planned vertex):
        // the one whose new leg needs the smaller lift.
        struct Option {
            std::size_t drop = 0;
            double lift = std::numeric_limits<double>::infinity();
        } best;
        for (std::size_t drop : {leg, leg + 1}) {
            if (drop == 0 || drop + 1 >= kept.size() || points[kept[drop]].vertex) continue;
            const std::size_t a = drop - 1, b = drop + 1;
            const double lift = leg_shortfall(points, clearance, kept[a], heights[a], kept[b], heights[b]);
            if (lift < best.lift) best = {drop, lift};
        }
        if (!std::isfinite(best.lift)) {
            stuck[leg] = 1;
            continue;
        }
        const std::size_t a = best.drop - 1, b = best.drop + 1;
        // Lifting both ends lifts the legs beyond them too, which only
        // clears them further.
        heights[a] += padded(best.lift, heights[a]);
        heights[b] += padded(best.lift, heights[b]);
        kept.erase(kept.begin() + std::ptrdiff_t(best.drop));
        heights.erase(heights.begin() + std::ptrdiff_t(best.drop));
        stuck.erase(stuck.begin() + std::ptrdiff_t(best.drop));
        std::fill(stuck.begin(), stuck.end(), 0);
    }
}

void lift_onto_floors(std::span<const DrapedPoint> points, double clearance, const std::vector<std::size_t>& kept,
                      std::vector<double>& heights) {
    for (std::size_t w = 0; w + 1 < kept.size(); ++w) {
        const double lift = leg_shortfall(points, clearance, kept[w], heights[w], kept[w + 1], heights[w + 1]);
        heights[w] += padded(lift, heights[w]);
        heights[w + 1] += padded(lift, heights[w + 1]);
    }
}

}  // namespace vellara::lines
