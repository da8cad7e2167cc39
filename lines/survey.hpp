#pragma once
// A survey planned on a surface: every line draped, thinned safely, given
// its heights, and checked against the terrain.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lines/drape.hpp"
#include "lines/flight_profile.hpp"
#include "lines/geodesy.hpp"
#include "lines/layout.hpp"

namespace vellara::lines {

enum class HeightReference {
    Geoid,      // as the grid holds them: above the geoid (mean sea level)
    Ellipsoid,  // above the WGS 84 ellipsoid: the grid's heights plus the EGM96 geoid's
};

struct SurveyRequest {
    double clearance = 0.0;          // metres above the surface
    std::int64_t max_waypoints = 0;  // per flown part; 0: no limit
    HeightReference heights = HeightReference::Geoid;
    double metres_per_unit = 1.0;  // of the grid's CRS
    double cell = 0.0;             // the grid's smaller cell side, metres: no leg is shorter than half of it
    FlightLimits limits;           // the aircraft's, along every line (none: the fewest waypoints alone)
    double ground_speed = 0.0;     // m/s, speed plus tailwind; 0: not given (no acceleration figures)
    // On a geographic grid, how far a leg may stray from the line as laid
    // out (lines/geographic.hpp's course_tolerance()); 0: any distance.
    double course_metres = 0.0;
};

// Altitudes are rounded up to the centimetre, so that what is written is
// never lower than what was checked.
struct Waypoint {
    MapPoint at;
    double distance = 0.0;                   // along the line from its first vertex, metres
    double surface = 0.0;                    // sampled surface height, above the geoid
    double altitude_geoid = 0.0;             // flown altitude above the geoid
    double altitude = 0.0;                   // flown altitude in the requested reference
    bool located = false;                    // longitude and latitude known
    double longitude = 0.0, latitude = 0.0;  // WGS 84
};

struct PartResult {
    int index = 1;                  // 1-based, in the line's direction
    double start = 0.0, end = 0.0;  // metres along the line
    std::size_t points_before = 0;  // waypoints before thinning: the ends and every crossing
    std::size_t cells_crossed = 0;  // sampling squares the part passes through
    std::vector<Waypoint> waypoints;
    double steepest_climb = 0.0, steepest_descent = 0.0;  // percent, between waypoints (descent <= 0)
    double lowest_above_surface = 0.0;                    // of the straight legs, metres (at least the clearance)
    double steepest_gradient = 0.0;                       // percent, the largest |rise / run| of a leg
    // At a waypoint between two legs: the change of gradient over the distance
    // between the legs' midpoints, times the ground speed squared, in g (known
    // with the ground speed).
    std::optional<double> largest_accel;
    std::optional<double> shortest_leg;              // metres (no legs: none)
    bool over_gradient = false, over_accel = false;  // against the aircraft's limits, when given
    std::optional<double> lowest_above_terrain;
    bool terrain_complete = false;  // the whole part lies over the terrain grid's data
    bool over_limit = false;        // needs more waypoints than --max-waypoints
};

struct LineResult {
    PlannedLine plan;
    double length = 0.0;    // as planned, metres
    std::vector<Gap> gaps;  // no-data along the line that splits or shortens it
    std::vector<PartResult> parts;
};

// The way from the end of one flown part to the start of the next, in the
// order a mission flies them. Where the straight leg between the two ends
// would pass below the surface plus the clearance, or over no-data, the
// aircraft climbs above the end it leaves to `level`, flies level, and
// descends above the start of the next part: `level` clears the highest cell
// the straight path passes (over no-data too, the highest it can see) by the
// clearance.
struct Transit {
    std::string from, to;                   // "10", "20" or "10 part 2"
    std::vector<Waypoint> via;              // flown between the two ends: none when straight, else at `level`
    double level = 0.0;                     // above the geoid, when `via` is not empty
    double climb = 0.0;                     // metres climbed above the end it leaves
    double descent = 0.0;                   // metres descended above the start it joins
    bool over_no_data = false;              // some of the path crosses no-data or leaves the grid
    double highest_surface = 0.0;           // the highest cell the path passes
    std::optional<double> straight_lowest;  // the straight leg's least height above the surface, over data
    double lowest_above_surface = 0.0;      // of the legs flown, over data
    bool climbs() const { return !via.empty(); }
};

struct SurveyResult {
    std::vector<LineResult> lines;
    std::vector<Transit> transits;  // between consecutive flown parts, in mission order
    double ellipsoid_raise = 0.0;   // largest raise of an ellipsoidal altitude to keep its legs clear
    bool located = false;           // longitudes and latitudes known
    // Parts whose lowest profile the solver did not finish (still safe and
    // within the limits as checked).
    std::size_t unsolved_parts = 0;
};

// Drapes and thins every line. `terrain` (may be null) gives the clearance
// above the ground; `geodesy` (may be null) longitudes, latitudes and
// ellipsoidal heights, which need it. Returns false and sets `why` when a
// height or a place cannot be had.
bool survey(const Surface& surface, const Surface* terrain, const std::vector<PlannedLine>& lines,
            const SurveyRequest& request, const Geodesy* geodesy, SurveyResult& result, std::string& why);

// The flown parts in mission order: traverse lines, then tie lines, each in
// the order given, every other one flown backwards so a turn joins them.
struct FlownPart {
    const LineResult* line = nullptr;
    const PartResult* part = nullptr;
    bool reversed = false;
    std::string name() const;
};
std::vector<FlownPart> mission_order(const SurveyResult& result);

// The ways between consecutive flown parts, at the clearance above `surface`.
std::vector<Transit> plan_transits(const Surface& surface, const std::vector<FlownPart>& order, double clearance);

// A height rounded up to the centimetre.
double up_to_centimetre(double metres);

}  // namespace vellara::lines
