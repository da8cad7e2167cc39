#pragma once
// Survey lines draped on a surface grid: where a line crosses the grid, the
// surface height along it taken conservatively, and the parts of it that lie
// over data.
//
// Sampling. The grid's values stand at the cell centres. A point between
// centres lies in the square whose corners are the four centres around it
// (a "sampling square"), and the surface there is the highest of those four
// values: never an interpolation, which could fall below a cell. A point on
// the side of a square, or at its corner, belongs to every square it touches
// and takes the highest value of them all. So the sampled surface is constant
// inside each square and can change only where a line crosses a side of a
// square: a line through the centres of a row or a column of cells.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "grid/grid_array.hpp"
#include "lines/ellipsoid.hpp"
#include "raster/raster.hpp"

namespace vellara::lines {

// A position in the grid's CRS.
struct MapPoint {
    double x = 0.0, y = 0.0;
};

// A position in cell units: u along a row (the element index), v along a
// column (the vector index); the centre of cell (vector i, element j) is at
// u = j, v = i.
struct GridPoint {
    double u = 0.0, v = 0.0;
};

// Where the cells lie: the affine map of raster.hpp's Georeference, both ways.
class GridFrame {
public:
    GridFrame() = default;
    GridFrame(const Georeference& georef, std::int32_t nv, std::int32_t ne);

    GridPoint to_grid(MapPoint p) const;
    MapPoint to_map(GridPoint g) const;
    std::int32_t nv() const { return nv_; }
    std::int32_t ne() const { return ne_; }

private:
    double x0_ = 0.0, y0_ = 0.0, de_ = 1.0, dv_ = 1.0, cos_ = 1.0, sin_ = 0.0;
    std::int32_t nv_ = 0, ne_ = 0;
};

// A grid to drape over, and where it lies.
struct Surface {
    Surface() = default;
    Surface(const GridArray* g, GridFrame f, std::optional<Ellipsoid> e = std::nullopt)
        : grid(g), frame(f), geographic(e) {}
    const GridArray* grid = nullptr;
    GridFrame frame;
    // Set for a grid whose cells are degrees: x and y are longitude and
    // latitude on this ellipsoid, and lengths are geodesics on it. A leg is
    // still straight in the grid's coordinates, so that it crosses the
    // sampling squares as on any grid.
    std::optional<Ellipsoid> geographic;
};

// The length of the straight leg from a to b in metres: on a geographic
// grid the geodesic between its ends, else the plane distance times
// `metres_per_unit`. NaN when it cannot be had.
double leg_metres(const Surface& surface, MapPoint a, MapPoint b, double metres_per_unit);

// A value a line can be flown over: not the no-data value, and a number
// (an infinity or a NaN says nothing about the ground).
inline bool usable(float value) { return value != DUMMY_VALUE && value - value == 0.0f; }

// What the sampled surface is at a point and on a stretch of a line.
struct Sample {
    bool flyable = false;  // every cell of every square it belongs to holds a usable value
    double height = 0.0;   // the highest usable value of those cells (when any)
    bool any = false;      // at least one of those cells is usable
};

// The surface at a point: the squares it belongs to, inside the grid.
Sample sample_point(const Surface& surface, GridPoint p);

// One point of a draped line.
struct DrapedPoint {
    MapPoint at;
    double distance = 0.0;  // along the line from its first vertex, in metres
    double surface = 0.0;   // the sampled surface height here
    bool vertex = false;    // a vertex of the line as planned (kept by thinning)
    bool passing = false;   // a point that only carries the line's course, not a crossing
};

// A stretch of a line over data: its first and last points and every
// crossing of a square's side between them. Between two neighbouring points
// the line lies inside one square (or along one side), where the sampled
// surface is at most the height of either point.
struct DrapedPart {
    std::vector<DrapedPoint> points;
    double start() const { return points.front().distance; }
    double end() const { return points.back().distance; }
};

// A stretch of a line over no-data or beyond the grid, in metres along it.
struct Gap {
    double from = 0.0, to = 0.0;
};

struct DrapedLine {
    double length = 0.0;  // of the whole line as planned, metres
    std::vector<DrapedPart> parts;
    std::vector<Gap> gaps;  // between, before and after the parts
};

// Drapes the polyline `vertices` (CRS coordinates) on `surface`;
// `metres_per_unit` turns CRS units into metres for the distances (a
// geographic grid measures them on its ellipsoid). `passing`, when not
// empty, has one flag per vertex: set, the vertex only carries the line's
// course (a point a line in degrees was given between its bends) and is no
// vertex of the draped line, so thinning may drop it.
DrapedLine drape(const Surface& surface, std::span<const MapPoint> vertices, double metres_per_unit,
                 std::span<const char> passing = {});

// The lowest height of the straight path from (a, height_a) to (b, height_b)
// above the sampled surface, checked at every crossing of a square's side and
// at both ends (which suffices: see drape.cpp). `complete` is false when some
// of the path lies over no-data, where nothing is known; the lowest height is
// then over the rest. `highest` is the highest usable cell the path's points
// belong to, those over no-data included: what a leg must clear when it
// cannot see the ground everywhere.
struct PathCheck {
    bool any = false;       // some of the path lies over data
    bool complete = false;  // all of it does
    double lowest = 0.0;    // the path's least height above the surface
    MapPoint where;         // where that is
    bool seen = false;      // some point of the path belongs to a usable cell
    double highest = 0.0;   // the highest such cell (when seen)
};
PathCheck check_path(const Surface& surface, MapPoint a, double height_a, MapPoint b, double height_b);

}  // namespace vellara::lines
