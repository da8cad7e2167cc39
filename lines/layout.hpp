#pragma once
// Where the survey lines go: parallel traverse lines and tie lines at right
// angles, over the data of a grid or over a polygon.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lines/drape.hpp"

namespace vellara::lines {

struct PlannedLine {
    std::string label;  // the line number as flown: "10", "1010", or the id a lines file gave
    bool tie = false;
    std::vector<MapPoint> vertices;
    // The ends were placed beyond the data on purpose, so no-data before the
    // first and after the last stretch over data is trimmed, not reported.
    bool trim_ends = false;
    // Empty, or one flag per vertex: set where the vertex only carries the
    // line's course and is no bend (see drape()).
    std::vector<char> passing;
};

// Spacings, run-in and numbering in CRS units (the caller turns metres into
// them). Azimuths are clockwise from grid north, the CRS's y axis.
struct LayoutRequest {
    double azimuth_degrees = 0.0;
    double spacing = 0.0;
    double tie_spacing = 0.0;  // 0: no tie lines
    double run_in = 0.0;       // beyond the area at both ends
    std::int64_t first_line = 10, line_step = 10;
    std::int64_t first_tie = 1010, tie_step = 10;
};

// Lines across a polygon (its outer ring, either orientation), each from
// where it first enters to where it last leaves, plus the run-in.
std::vector<PlannedLine> lay_out_over_area(const std::vector<MapPoint>& ring, const LayoutRequest& request);

// Lines across every cell of `surface` that holds data, reaching a cell
// beyond the outermost ones; draping trims them to the data.
std::vector<PlannedLine> lay_out_over_data(const Surface& surface, const LayoutRequest& request);

// Lines across every point of `points` (in a plane), reaching `beyond` past
// the outermost ones at both ends; draping trims them to the data.
std::vector<PlannedLine> lay_out_over_points(std::span<const MapPoint> points, double beyond,
                                             const LayoutRequest& request);

// How many lines a spacing gives across an extent, refused past this many.
inline constexpr std::int64_t kMostLines = 100000;

}  // namespace vellara::lines
