#pragma once
// What a planner reads off a survey before flying it: line-kilometres by
// kind and the time they take, where each line starts and ends and its
// heading, and how far the legs fly above the surface plus the clearance,
// against a contract's tolerance.

#include <optional>
#include <string>
#include <vector>

#include "lines/drape.hpp"
#include "lines/geographic.hpp"
#include "lines/survey.hpp"

namespace vellara::lines {

struct PlannerRequest {
    double clearance = 0.0;                // metres above the surface
    double metres_per_unit = 1.0;          // of the grid's CRS
    std::optional<double> speed;           // m/s, for the time the survey takes
    std::string speed_text;                // as given: "140kn"
    std::optional<double> tolerance;       // metres either side of the clearance
    double required_share = 1.0;           // of a line within the tolerance; below it the line falls short
    std::vector<MeasuredSpacing> spacing;  // of lines laid out, on the ellipsoid
    bool degrees = false;                  // eastings and northings are a geographic grid's degrees
};

// Median, 95th percentile and largest of a height along legs, weighted by
// the distance flown at it.
struct Spread {
    bool any = false;
    double median = 0.0, p95 = 0.0, max = 0.0;
};

struct LineFigures {
    const LineResult* line = nullptr;
    Waypoint start, end;        // the first and last waypoints flown, in the line's direction
    double grid_heading = 0.0;  // start to end, degrees clockwise from grid north (a geodesic's on a geographic grid)
    std::optional<double> true_heading;  // the geodesic's azimuth at the start, on WGS 84
    Spread above;                        // of the height above the surface plus the clearance
    std::optional<double> within;        // share of the line within the tolerance, 0 to 1
};

struct PlannerFigures {
    double traverse = 0.0, tie = 0.0;  // flown, metres
    double transit = 0.0;              // straight between consecutive flown parts, in mission order, metres
    std::optional<double> seconds;     // at the speed, all three together
    Spread above;
    std::optional<double> within;
    std::vector<LineFigures> lines;  // the lines with at least one flown part
    std::vector<std::string> short_lines;
};

// Every leg is followed across every sampling square it passes: inside a
// square the surface is that square's value, so the height above it is
// linear there and the spread is exact.
PlannerFigures planner_figures(const Surface& surface, const SurveyResult& result, const PlannerRequest& request);

std::string planner_text(const PlannerFigures& figures, const PlannerRequest& request, bool located);
std::string planner_json(const PlannerFigures& figures, const PlannerRequest& request, bool located);

}  // namespace vellara::lines
