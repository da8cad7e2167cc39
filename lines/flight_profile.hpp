#pragma once
// The heights a part of a line is flown at, and the waypoints that fly them:
// with no aircraft limits, the fewest waypoints at the surface plus the
// clearance (legs under half a cell merged); with them, the lowest profile
// the limits allow, through the fewest of its nodes.

#include <cstddef>
#include <limits>
#include <vector>

#include "lines/drape.hpp"

namespace vellara::lines {

// An aircraft's limits along a line, in the terms the profile is built in.
struct FlightLimits {
    double gradient = std::numeric_limits<double>::infinity();   // largest |rise / run| of a leg
    double curvature = std::numeric_limits<double>::infinity();  // largest change of gradient per metre
    // How far a leg may pass above the lowest profile to save waypoints
    // (kOnProfile: none beyond rounding).
    double above_lowest = 0.01;
    // On a geographic grid, how far a leg straight in degrees may stray from
    // the line as laid out (lines/geographic.hpp's course_tolerance()); 0:
    // any distance. Not an aircraft's limit: it holds with or without one.
    double course_metres = 0.0;
    bool any() const {
        return gradient < std::numeric_limits<double>::infinity() ||
               curvature < std::numeric_limits<double>::infinity();
    }
};

// Heights are written rounded up to the centimetre, each waypoint on its
// own, which can steepen a leg by up to 1 cm over its length and change the
// gradient at a waypoint by up to 1 cm over each leg. The profile is solved
// within limits tightened by that much over the shortest leg between nodes
// (the whole allowance), so that the rounded waypoints keep the limits
// themselves; or first by a sixteenth of it, kept when the rounded
// waypoints keep the limits anyway, as they do where the legs are longer.
inline constexpr double kHeightRounding = 0.01;

// A leg through skipped nodes may pass this far above the lowest profile at
// them by default: a centimetre, what writing the altitudes rounded up does
// anyway. So the flown profile is the lowest one, and waypoints stand only
// where it bends.
inline constexpr double kOnProfile = kHeightRounding;

// The lowest profile of a draped part within `limits`, at its nodes, before
// thinning: the nodes are the part's ends, its planned vertices and, between
// them, evenly spaced nodes at most one spacing apart (so more than half of
// it apart where there is room). The spacing is a cell, or more on grids so
// fine that the centimetre rounding would take over a fifth of the change of
// gradient allowed over one spacing: sqrt(10 x 0.01 m / curvature). The
// floors are the surface plus the clearance at every node and every crossing
// of a square's side.
struct NodeProfile {
    std::vector<double> at, heights;  // per node: distance along the line, flown height
    std::vector<MapPoint> where;
    std::vector<double> surface;                 // the sampled surface at each node
    std::vector<char> vertex;                    // the node must stay a waypoint
    std::vector<double> floor_at, floor_height;  // every floor, in order along the line
    bool solved = false;
    double mean_height = 0.0;
};
// `allowance` is the share of the rounding allowance (below) the limits are
// tightened by: 1 for all of it, which no rounding can break.
NodeProfile lowest_node_profile(const Surface& surface, const DrapedPart& part, double clearance,
                                const FlightLimits& limits, double cell, double allowance = 1.0);

// The fewest nodes, first, last and vertices included, whose straight legs
// at the nodes' heights clear every floor to within kCollinear and pass no
// skipped node more than `above_lowest` above its height. Any such
// subset keeps the limits: a leg's gradient is the mean of the gradients it
// replaces, and the change of gradient between two legs is at most the limit
// times the distance between their middles when it is so between nodes.
std::vector<std::size_t> fewest_nodes(const NodeProfile& profile, double above_lowest = kOnProfile);

struct PartProfile {
    std::vector<DrapedPoint> waypoints;  // where (at, distance), the surface under each, which are planned vertices
    std::vector<double> heights;         // flown, above the geoid, before rounding up
    double mean_height = 0.0;            // of the lowest profile, when the limits gave one
    bool solved = true;                  // the profile's solver converged (always, without limits)
    NodeProfile nodes;                   // the profile thinned, with the limits (empty without)
};

// The flown profile of one draped part. `cell` is the grid's cell size in
// metres: no leg is shorter than half of it, except where the part's ends or
// two planned vertices leave no room.
PartProfile fly_part(const Surface& surface, const DrapedPart& part, double clearance, const FlightLimits& limits,
                     double cell);

}  // namespace vellara::lines
