#pragma once
// Safe thinning: the fewest waypoints whose straight legs never pass below
// the surface plus the clearance.

#include <cstddef>
#include <span>
#include <vector>

#include "lines/drape.hpp"

namespace vellara::lines {

// Heights within this of a straight leg count as on it: an exact ramp
// stored as floats is straight only to their rounding. A millimetre, well
// below the centimetre altitudes are written to; lift_onto_floors takes the
// leg back up by whatever it lets a leg fall short.
inline constexpr double kCollinear = 1e-3;

// The points of `points` (a draped part) to keep, by index, first and last
// and every planned vertex included. A waypoint flies at its point's surface
// height plus `clearance`; the straight leg between two kept waypoints is at
// or above the surface plus `clearance`, less kCollinear, at every point of
// the part it passes, which are every crossing of a square's side (so
// everywhere: see drape.cpp). Among all subsets with that property it keeps
// one of the fewest points.
std::vector<std::size_t> thin(std::span<const DrapedPoint> points, double clearance);

// Legs shorter than `shortest` merged: one end of each (never the part's
// first or last waypoint, never a planned vertex) is dropped, and the ends
// of the leg that replaces it are lifted by the least that keeps it clear of
// every point it passes. `heights` are the flown heights of `kept`, updated
// with it. A short leg stays only where both its ends must stay.
void merge_short_legs(std::span<const DrapedPoint> points, double clearance, double shortest,
                      std::vector<std::size_t>& kept, std::vector<double>& heights);

// Both ends of every leg lifted by the least that makes it clear every point
// it passes exactly, as the legs are checked: lifting an end only lifts the
// neighbouring leg, so one pass does.
void lift_onto_floors(std::span<const DrapedPoint> points, double clearance, const std::vector<std::size_t>& kept,
                      std::vector<double>& heights);

}  // namespace vellara::lines
