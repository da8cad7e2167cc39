#pragma once
// What vellara-lines writes: the bytes of each output, built in memory so
// that every file is staged whole before anything is replaced.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lines/aircraft_options.hpp"
#include "lines/mission.hpp"
#include "lines/survey.hpp"

namespace vellara::lines {

// What every output says about where its numbers come from.
struct OutputContext {
    std::string source;         // the surface grid's file name
    std::string crs_name;       // empty: no CRS known
    std::string crs_authority;  // "EPSG:26909" or empty
    bool placed = true;         // false: coordinates relative to the grid's first cell
    HeightReference heights = HeightReference::Geoid;
    double clearance = 0.0;
    std::int64_t max_waypoints = 0;
    double ellipsoid_raise = 0.0;
    bool terrain = false;    // a terrain grid was given
    AircraftTerms aircraft;  // the limits the lines are flown within, when given
    // Set for a geographic grid: eastings and northings are its longitude
    // and latitude (degrees, in its CRS), headings geodesics on this.
    std::optional<Ellipsoid> geographic;
    std::vector<std::string> notes;
    bool mission = false;  // the ways between lines are written (a plan or a KML): the summaries list them
    // The planner's figures (lines/planner_summary.hpp), ready written, for
    // the end of the text summary and the JSON summary's "planner" key.
    std::string planner_text, planner_json;
};

// The numbers every output writes, so that all of them agree: coordinates
// and angles as the shortest decimals that read back as the numbers the legs
// were checked with, altitudes (already rounded up) to the centimetre.
std::string fixed(double v, int decimals);
std::string metres(double v);
std::string degrees(double v);
std::string altitude(double v);
// An easting or northing as the outputs write it: metres, or degrees on a
// geographic grid.
std::string coordinate(double v, const OutputContext& context);
// From a to b in the grid's coordinates, degrees clockwise from grid north:
// on a geographic grid the geodesic's azimuth at a, from true north.
double heading(MapPoint a, MapPoint b, const OutputContext& context);

// The name of a flown part: "10", or "10 part 2" on a line split by no-data.
std::string part_name(const LineResult& line, const PartResult& part);

// The phrase naming a height reference in outputs.
std::string height_reference_text(HeightReference heights);

// CSV: line, part, point, easting, northing, [longitude, latitude,]
// altitude, distance along the line. The altitude column's name says its
// reference; the longitude and latitude columns are there only when the CRS
// is known.
std::string csv_text(const SurveyResult& result, const OutputContext& context);

// KML: one LineString per flown part, longitude and latitude on WGS 84,
// altitudes absolute. KML's absolute altitudes are above sea level, so they
// are the geoid altitudes whatever the requested reference.
std::string kml_text(const SurveyResult& result, const OutputContext& context);

// A QGroundControl plan: one waypoint item (MAV_CMD_NAV_WAYPOINT) per kept
// waypoint in mission order, in MAV_FRAME_GLOBAL, whose altitudes are above
// mean sea level: the geoid altitudes whatever the requested reference (the
// mission format has no ellipsoidal frame).
std::string plan_json(const SurveyResult& result, const OutputContext& context);
// The same for one mission's items (a part of the survey's, when split).
std::string plan_json(const std::vector<MissionItem>& mission, const OutputContext& context);

// Figures for all lines: counts before and after thinning, per 10 km.
struct Totals {
    std::size_t lines = 0, parts = 0, over_limit = 0;
    std::size_t points_before = 0, waypoints = 0, cells_crossed = 0;
    double length = 0.0;  // flown, metres
};
Totals totals(const SurveyResult& result);

std::string summary_text(const SurveyResult& result, const OutputContext& context);
std::string summary_json(const SurveyResult& result, const OutputContext& context);

}  // namespace vellara::lines
