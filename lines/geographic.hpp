#pragma once
// Survey lines over a grid whose cells are degrees, without resampling it:
// the lines are laid out in metres on a plane about the centre of what they
// cover (lines/geodesy.hpp's LocalPlane, on the grid's ellipsoid) and carried
// to the grid's longitude and latitude with points every few cells between
// their ends, so that the legs straight in degrees between those points
// follow the line as laid out. Draping, thinning and checking then work in
// the grid's own degrees, against its own cells; lengths are geodesics.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "lines/drape.hpp"
#include "lines/geodesy.hpp"
#include "lines/layout.hpp"

namespace vellara::lines {

// How far apart neighbouring lines of a family really are: the geodesic
// from the middle of each line to the nearest point of the next one.
struct MeasuredSpacing {
    bool tie = false;
    double asked = 0.0;              // metres
    double least = 0.0, most = 0.0;  // metres
    std::size_t pairs = 0;           // neighbouring lines measured
};

// Lines laid out on a plane (in metres), measured on `ellipsoid` through
// `to_lonlat`, which turns a plane point into longitude and latitude on it.
std::vector<MeasuredSpacing> measure_spacing(const std::vector<PlannedLine>& plane_lines, const LayoutRequest& request,
                                             const std::function<bool(MapPoint, MapPoint&)>& to_lonlat,
                                             const Ellipsoid& ellipsoid);

struct DegreeLayout {
    std::vector<PlannedLine> lines;  // in the grid's longitude and latitude
    std::vector<MeasuredSpacing> spacing;
    MapPoint centre;        // of the plane, in the grid's longitude and latitude
    double extent = 0.0;    // of what the lines cover, metres across
    bool too_many = false;  // a spacing gives more than kMostLines lines
};

// Lays out `request` (spacings and run-in in metres, azimuths from true north
// at the centre) over the cells of `surface` that hold data, or over `ring`
// (the grid's longitude and latitude) when it is not empty. `surface` must be
// geographic and `geodesy` its CRS. False with `why` when PROJ fails.
bool lay_out_in_degrees(const Surface& surface, const Geodesy& geodesy, const std::vector<MapPoint>& ring,
                        const LayoutRequest& request, DegreeLayout& out, std::string& why);

// The smallest side of the grid's cells in metres, on a geographic grid
// (the east-west side shrinks towards the poles: taken at its first and last
// rows); 0 on any other.
double smallest_cell_metres(const Surface& surface);

// How far a leg may stray from the line as laid out: a twentieth of the
// smallest cell or of the spacing, whichever is less (`spacing` 0: none
// given), so that the leg and the line pass over the same cells and keep
// the survey's lines apart.
double course_tolerance(const Surface& surface, double spacing);

// A thinned leg straight in degrees need not pass where the points it skips
// lie: they follow the line as laid out, which is not straight in degrees.
// Every leg of `kept` (indices into `points`, a draped part) is checked as it
// is flown, at the clearance above the surface (altitudes rounded up to the
// centimetre); a leg that passes lower, or strays more than `course_metres`
// (0: any distance) from the points it skips, gets the point farthest from it
// as a waypoint, and the part is thinned again. Legs between neighbouring
// points lie on the line itself, so this ends. Nothing changes on a grid that
// is not geographic.
// The distance of `p` from the straight leg a-b in degrees, in metres (see
// geographic.cpp).
double off_leg_metres(const Ellipsoid& e, MapPoint a, MapPoint b, MapPoint p);

std::vector<std::size_t> keep_on_course(const Surface& surface, std::span<const DrapedPoint> points,
                                        std::vector<std::size_t> kept, double clearance, double course_metres);

}  // namespace vellara::lines
