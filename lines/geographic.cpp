#include "lines/geographic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lines/survey.hpp"
#include "lines/thinning.hpp"

namespace vellara::lines {

namespace {

constexpr double kRadians = 3.14159265358979323846 / 180.0;

// A leg checked this little below the clearance is rounding, not terrain.
constexpr double kSlack = 1e-6;

// Points every this many of the smallest cell sides: short enough that a
// leg straight in degrees between two of them keeps to the line as laid out
// far closer than course_tolerance() asks (centimetres over a few cells),
// long enough to add few points to a line.
constexpr double kDensifyCells = 4.0;

// Of each row and each column, the first and last cells that hold data: the
// outermost data in every direction, found without turning every cell into
// the plane.
std::vector<MapPoint> data_outline(const Surface& surface) {
    const GridArray& grid = *surface.grid;
    std::vector<MapPoint> out;
    const std::int32_t nv = grid.nv(), ne = grid.ne();
    std::vector<std::int32_t> first_in_column(std::size_t(std::max(ne, 0)), -1), last_in_column = first_in_column;
    for (std::int32_t i = 0; i < nv; ++i) {
        std::int32_t first = -1, last = -1;
        for (std::int32_t j = 0; j < ne; ++j) {
            if (!usable(grid.at(std::size_t(i), std::size_t(j)))) continue;
            if (first < 0) first = j;
            last = j;
            if (first_in_column[std::size_t(j)] < 0) first_in_column[std::size_t(j)] = i;
            last_in_column[std::size_t(j)] = i;
        }
        if (first < 0) continue;
        out.push_back(surface.frame.to_map({double(first), double(i)}));
        if (last != first) out.push_back(surface.frame.to_map({double(last), double(i)}));
    }
    for (std::int32_t j = 0; j < ne; ++j) {
        const std::int32_t first = first_in_column[std::size_t(j)], last = last_in_column[std::size_t(j)];
        if (first < 0) continue;
        out.push_back(surface.frame.to_map({double(j), double(first)}));
        if (last != first) out.push_back(surface.frame.to_map({double(j), double(last)}));
    }
    return out;
}

// The smallest side and the largest diagonal of a cell in metres, of the
// grid's first and last rows (a cell's size in metres changes with latitude
// only, and monotonically between them unless they straddle the equator,
// where the sides are largest).
void cell_metres(const Surface& surface, double& side, double& diagonal) {
    const Ellipsoid& e = *surface.geographic;
    side = std::numeric_limits<double>::infinity();
    diagonal = 0.0;
    const double last = double(std::max(surface.frame.nv() - 1, 0));
    for (double row : {0.0, last}) {
        const MapPoint p = surface.frame.to_map({0.0, row}), east = surface.frame.to_map({1.0, row}),
                       up = surface.frame.to_map({0.0, row + 1.0}), across = surface.frame.to_map({1.0, row + 1.0});
        Geodesic a, b, c;
        if (geodesic(e, p.x, p.y, east.x, east.y, a)) side = std::min(side, a.metres);
        if (geodesic(e, p.x, p.y, up.x, up.y, b)) side = std::min(side, b.metres);
        if (geodesic(e, p.x, p.y, across.x, across.y, c)) diagonal = std::max(diagonal, c.metres);
    }
}

// A line laid out on the plane, in the grid's degrees: its vertices, and
// points between them every `step` metres that only carry its course.
bool to_degrees(const LocalPlane& plane, const PlannedLine& on_plane, double step, PlannedLine& out) {
    out = on_plane;
    out.vertices.clear();
    out.passing.clear();
    const std::vector<MapPoint>& v = on_plane.vertices;
    for (std::size_t k = 0; k < v.size(); ++k) {
        std::size_t pieces = 1;
        if (k + 1 < v.size()) {
            const double length = std::hypot(v[k + 1].x - v[k].x, v[k + 1].y - v[k].y);
            // At most a million pieces a leg: no grid has lines that long in cells.
            const double count = std::min(std::ceil(length / step), 1e6);
            pieces = count >= 1.0 ? std::size_t(count) : 1;
        }
        const std::size_t last = k + 1 < v.size() ? pieces : 1;
        for (std::size_t n = 0; n < last; ++n) {
            const double t = double(n) / double(pieces);
            const MapPoint p =
                n == 0 ? v[k] : MapPoint{v[k].x + t * (v[k + 1].x - v[k].x), v[k].y + t * (v[k + 1].y - v[k].y)};
            MapPoint q;
            if (!plane.to_lonlat(p, q)) return false;
            out.vertices.push_back(q);
            out.passing.push_back(n == 0 ? 0 : 1);
        }
    }
    return true;
}

}  // namespace

// The distance of `p` from the straight leg a-b in degrees, in metres, on
// the plane that scales longitude and latitude at the leg's middle: over a
// leg's few kilometres that is the ellipsoid to far better than a metre.
double off_leg_metres(const Ellipsoid& e, MapPoint a, MapPoint b, MapPoint p) {
    const double phi = 0.5 * (a.y + b.y) * kRadians;
    const double e2 = e.flattening * (2.0 - e.flattening);
    const double w = std::sqrt(1.0 - e2 * std::sin(phi) * std::sin(phi));
    const double east = e.semi_major * std::cos(phi) / w * kRadians;  // metres per degree of longitude
    const double north = e.semi_major * (1.0 - e2) / (w * w * w) * kRadians;
    const double bx = (b.x - a.x) * east, by = (b.y - a.y) * north;
    const double px = (p.x - a.x) * east, py = (p.y - a.y) * north;
    const double length = std::hypot(bx, by);
    if (!(length > 0.0)) return std::hypot(px, py);
    return std::fabs(bx * py - by * px) / length;
}

std::vector<MeasuredSpacing> measure_spacing(const std::vector<PlannedLine>& lines, const LayoutRequest& request,
                                             const std::function<bool(MapPoint, MapPoint&)>& to_lonlat,
                                             const Ellipsoid& ellipsoid) {
    std::vector<MeasuredSpacing> out;
    for (bool tie : {false, true}) {
        MeasuredSpacing m;
        m.tie = tie;
        m.asked = tie ? request.tie_spacing : request.spacing;
        if (!(m.asked > 0.0)) continue;
        const PlannedLine* previous = nullptr;
        for (const PlannedLine& line : lines) {
            if (line.tie != tie || line.vertices.size() < 2) continue;
            const PlannedLine* here = previous;
            previous = &line;
            if (!here) continue;
            const MapPoint a = here->vertices.front(), b = here->vertices.back();
            const MapPoint middle{0.5 * (a.x + b.x), 0.5 * (a.y + b.y)};
            const MapPoint c = line.vertices.front(), d = line.vertices.back();
            const double dx = d.x - c.x, dy = d.y - c.y, length2 = dx * dx + dy * dy;
            if (!(length2 > 0.0)) continue;
            const double t = ((middle.x - c.x) * dx + (middle.y - c.y) * dy) / length2;
            const MapPoint foot{c.x + t * dx, c.y + t * dy};
            // Lines an area's shape left out between two others are not
            // neighbours.
            if (std::fabs(std::hypot(foot.x - middle.x, foot.y - middle.y) / m.asked - 1.0) > 0.5) continue;
            MapPoint p, q;
            Geodesic g;
            if (!to_lonlat(middle, p) || !to_lonlat(foot, q) || !geodesic(ellipsoid, p.x, p.y, q.x, q.y, g)) continue;
            m.least = m.pairs == 0 ? g.metres : std::min(m.least, g.metres);
            m.most = m.pairs == 0 ? g.metres : std::max(m.most, g.metres);
            ++m.pairs;
        }
        if (m.pairs > 0) out.push_back(m);
    }
    return out;
}

bool lay_out_in_degrees(const Surface& surface, const Geodesy& geodesy, const std::vector<MapPoint>& ring,
                        const LayoutRequest& request, DegreeLayout& out, std::string& why) {
    out = DegreeLayout();
    const std::vector<MapPoint> points = ring.empty() ? data_outline(surface) : ring;
    if (points.empty()) return true;
    double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
    for (MapPoint p : points) {
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    out.centre = {0.5 * (x0 + x1), 0.5 * (y0 + y1)};
    const std::unique_ptr<LocalPlane> plane = geodesy.local_plane(out.centre, why);
    if (!plane) return false;
    std::vector<MapPoint> on_plane(points.size());
    double px0 = std::numeric_limits<double>::infinity(), px1 = -px0, py0 = px0, py1 = -px0;
    for (std::size_t k = 0; k < points.size(); ++k) {
        if (!plane->to_plane(points[k], on_plane[k])) {
            why = "PROJ cannot carry a point of the survey to the plane it is laid out on";
            return false;
        }
        const MapPoint p = on_plane[k];
        px0 = std::min(px0, p.x), px1 = std::max(px1, p.x), py0 = std::min(py0, p.y), py1 = std::max(py1, p.y);
    }
    out.extent = std::hypot(px1 - px0, py1 - py0);
    for (double s : {request.spacing, request.tie_spacing})
        if (s > 0.0 && out.extent / s > double(kMostLines)) out.too_many = true;
    if (out.too_many) return true;

    double side = 0.0, diagonal = 0.0;
    cell_metres(surface, side, diagonal);
    if (!(side > 0.0) || !std::isfinite(side) || !(diagonal > 0.0)) {
        why = "the grid's cells have no size on the ellipsoid";
        return false;
    }
    const std::vector<PlannedLine> laid =
        ring.empty() ? lay_out_over_points(on_plane, diagonal, request) : lay_out_over_area(on_plane, request);
    const auto lonlat = [&](MapPoint p, MapPoint& q) { return plane->to_lonlat(p, q); };
    out.spacing = measure_spacing(laid, request, lonlat, *surface.geographic);
    for (const PlannedLine& line : laid) {
        PlannedLine in_degrees;
        if (!to_degrees(*plane, line, kDensifyCells * side, in_degrees)) {
            why = "PROJ cannot carry line " + line.label + " back to longitude and latitude";
            return false;
        }
        out.lines.push_back(std::move(in_degrees));
    }
    return true;
}

double smallest_cell_metres(const Surface& surface) {
    if (!surface.geographic) return 0.0;
    double side = 0.0, diagonal = 0.0;
    cell_metres(surface, side, diagonal);
    return std::isfinite(side) ? side : 0.0;
}

double course_tolerance(const Surface& surface, double spacing) {
    constexpr double kShare = 1.0 / 20.0;
    const double cell = smallest_cell_metres(surface);
    return kShare * (spacing > 0.0 ? std::min(cell, spacing) : cell);
}

std::vector<std::size_t> keep_on_course(const Surface& surface, std::span<const DrapedPoint> points,
                                        std::vector<std::size_t> kept, double clearance, double course_metres) {
    if (!surface.geographic) return kept;
    const Ellipsoid& e = *surface.geographic;
    std::vector<DrapedPoint> marked;
    for (;;) {
        std::vector<std::size_t> add;
        for (std::size_t w = 0; w + 1 < kept.size(); ++w) {
            const std::size_t i = kept[w], j = kept[w + 1];
            if (j <= i + 1) continue;
            std::size_t farthest = i + 1;
            double off = -1.0;
            for (std::size_t k = i + 1; k < j; ++k) {
                const double d = off_leg_metres(e, points[i].at, points[j].at, points[k].at);
                if (d > off) {
                    off = d;
                    farthest = k;
                }
            }
            bool fine = !(course_metres > 0.0) || off <= course_metres;
            if (fine) {
                const PathCheck c = check_path(surface, points[i].at, up_to_centimetre(points[i].surface + clearance),
                                               points[j].at, up_to_centimetre(points[j].surface + clearance));
                fine = c.complete && c.lowest >= clearance - kSlack;
            }
            if (!fine) add.push_back(farthest);
        }
        if (add.empty()) return kept;
        if (marked.empty()) marked.assign(points.begin(), points.end());
        for (std::size_t k : add) marked[k].vertex = true;
        kept = thin(marked, clearance);
    }
}

}  // namespace vellara::lines
