#pragma once
// A longest-safe-leg greedy thinning, the yardstick the lines' own thinning
// is held to: written plainly, with the same rule for a safe leg.

#include <vector>

#include "lines/flight_profile.hpp"
#include "lines/thinning.hpp"

namespace vellara::testing {

// Longest safe leg: from each waypoint, the farthest point a leg can reach
// clearing every floor between (to the same rounding allowance) and passing
// no point between more than `above` over its height, never past a point
// that must stay. The scan from a waypoint ends once some floor needs a
// steeper leg than some point allows, which no farther leg can mend.
inline std::size_t greedy_count(const std::vector<double>& at, const std::vector<double>& height,
                                const std::vector<char>& must, const std::vector<double>& floor_at,
                                const std::vector<double>& floor_height, double above) {
    std::size_t count = 1, i = 0;
    while (i + 1 < at.size()) {
        std::size_t best = i + 1;
        double needs = -1e300, allows = 1e300;  // slopes from i
        for (std::size_t j = i + 1; j < at.size(); ++j) {
            bool safe = true;
            for (std::size_t f = 0; f < floor_at.size(); ++f) {
                if (!(floor_at[f] > at[i] && floor_at[f] < at[j])) continue;
                const double chord = height[i] + (height[j] - height[i]) * (floor_at[f] - at[i]) / (at[j] - at[i]);
                safe = safe && chord >= floor_height[f] - lines::kCollinear;
                needs = std::max(needs, (floor_height[f] - lines::kCollinear - height[i]) / (floor_at[f] - at[i]));
            }
            for (std::size_t k = i + 1; k < j; ++k) {
                const double chord = height[i] + (height[j] - height[i]) * (at[k] - at[i]) / (at[j] - at[i]);
                safe = safe && chord <= height[k] + above;
            }
            if (safe) best = j;
            allows = std::min(allows, (height[j] + above - height[i]) / (at[j] - at[i]));
            if (must[j] || needs > allows) break;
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
        // The profile the part is flown on, at all its nodes.
        const lines::NodeProfile p = lines::fly_part(surface, part, clearance, limits, cell).nodes;
        return greedy_count(p.at, p.heights, p.vertex, p.floor_at, p.floor_height, limits.above_lowest);
    }
    std::vector<double> at, height;
    std::vector<char> must;
    for (std::size_t k = 0; k < part.points.size(); ++k) {
        at.push_back(part.points[k].distance);
        height.push_back(part.points[k].surface + clearance);
        must.push_back(part.points[k].vertex || k + 1 == part.points.size() ? 1 : 0);
    }
    return greedy_count(at, height, must, at, height, 1e300);
}

}  // namespace vellara::testing
