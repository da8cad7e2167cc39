#pragma once
// A survey planned on a surface: every line draped, thinned safely, given
// its heights, and checked against the terrain.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lines/drape.hpp"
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

// A leg between two flown parts in the order a mission flies them.
struct Transit {
    std::string from, to;  // "10", "20" or "10 part 2"
    bool checked = false;  // lies wholly over data
    double lowest_above_surface = 0.0;
};

struct SurveyResult {
    std::vector<LineResult> lines;
    double ellipsoid_raise = 0.0;  // largest raise of an ellipsoidal altitude to keep its legs clear
    bool located = false;          // longitudes and latitudes known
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

// The straight legs between consecutive flown parts, checked over `surface`.
std::vector<Transit> check_transits(const Surface& surface, const std::vector<FlownPart>& order);

// A height rounded up to the centimetre.
double up_to_centimetre(double metres);

}  // namespace vellara::lines
