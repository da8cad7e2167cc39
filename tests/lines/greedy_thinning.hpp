#pragma once
// A longest-safe-leg greedy thinning, the yardstick the lines' own thinning
// is held to: written plainly, with the same rule for a safe leg.

#include <vector>

#include "lines/flight_profile.hpp"
#include "lines/thinning.hpp"

namespace vellara::testing {

// Longest safe leg: from each waypoint, the farthest point a leg can reach
// clearing every point between (to the same rounding allowance), never past
// a point that must stay.
inline std::size_t greedy_count(const std::vector<double>& at, const std::vector<double>& height,
                                const std::vector<char>& must, const std::vector<double>& floor_at,
                                const std::vector<double>& floor_height) {
    std::size_t count = 1, i = 0;
    while (i + 1 < at.size()) {
        std::size_t best = i + 1;
        for (std::size_t j = i + 1; j < at.size(); ++j) {
            bool clear = true;
            for (std::size_t f = 0; f < floor_at.size() && clear; ++f) {
                if (!(floor_at[f] > at[i] && floor_at[f] < at[j])) continue;
                const double chord = height[i] + (height[j] - height[i]) * (floor_at[f] - at[i]) / (at[j] - at[i]);
                clear = chord >= floor_height[f] - lines::kCollinear;
            }
            if (clear) best = j;
            if (must[j]) break;
        }
        i = best;
        ++count;
    }
    return count;
}

// The greedy over a draped part: at the limits' nodes, or at the crossings.
inline std::size_t greedy_for_part(const lines::Surface& surface, const lines::DrapedPart& part, double clearance,
                                   const lines::FlightLimits& limits, double cell) {
    if (limits.any()) {
        const lines::NodeProfile p = lines::lowest_node_profile(surface, part, clearance, limits, cell);
        return greedy_count(p.at, p.heights, p.vertex, p.floor_at, p.floor_height);
    }
    std::vector<double> at, height;
    std::vector<char> must;
    for (std::size_t k = 0; k < part.points.size(); ++k) {
        at.push_back(part.points[k].distance);
        height.push_back(part.points[k].surface + clearance);
        must.push_back(part.points[k].vertex || k + 1 == part.points.size() ? 1 : 0);
    }
    return greedy_count(at, height, must, at, height);
}

}  // namespace vellara::testing
