#pragma once
// Safe thinning: the fewest waypoints whose straight legs never pass below
// the surface plus the clearance.

#include <cstddef>
#include <span>
#include <vector>

#include "lines/drape.hpp"

namespace vellara::lines {

// The points of `points` (a draped part) to keep, by index, first and last
// and every planned vertex included. A waypoint flies at its point's surface
// height plus `clearance`; the straight leg between two kept waypoints is at
// or above the surface plus `clearance` at every point of the part it passes,
// which are every crossing of a square's side (so everywhere: see drape.cpp).
// Among all subsets with that property it keeps one of the fewest points.
std::vector<std::size_t> thin(std::span<const DrapedPoint> points, double clearance);

}  // namespace vellara::lines
