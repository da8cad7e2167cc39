#include "lines/layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vellara::lines {

namespace {

constexpr double kDegrees = 3.14159265358979323846 / 180.0;

// The frame of one family of lines: `along` points the way they are flown,
// `across` to their right, and a point's coordinates in it.
struct Family {
    double ax = 0.0, ay = 1.0;  // along
    double cx = 1.0, cy = 0.0;  // across
    explicit Family(double azimuth_degrees) {
        const double a = azimuth_degrees * kDegrees;
        ax = std::sin(a);
        ay = std::cos(a);
        cx = ay;
        cy = -ax;
    }
    double along(MapPoint p) const { return p.x * ax + p.y * ay; }
    double across(MapPoint p) const { return p.x * cx + p.y * cy; }
    MapPoint at(double s, double o) const { return {s * ax + o * cx, s * ay + o * cy}; }
};

// Offsets of lines `spacing` apart across [lo, hi], centred in it.
std::vector<double> offsets(double lo, double hi, double spacing) {
    std::vector<double> out;
    if (!(hi >= lo) || !(spacing > 0.0)) return out;
    // An extent a millionth of a spacing short of a whole number of them
    // (coordinates that went through a projection and back) still gets
    // its last line, drawn in onto the edge.
    const double count = std::floor((hi - lo) / spacing + 1e-6) + 1.0;
    if (!(count <= double(kMostLines))) return out;
    const auto n = std::int64_t(count);
    const double first = lo + 0.5 * ((hi - lo) - double(n - 1) * spacing);
    for (std::int64_t k = 0; k < n; ++k) out.push_back(std::clamp(first + double(k) * spacing, lo, hi));
    return out;
}

std::string number(std::int64_t first, std::int64_t step, std::size_t k) {
    return std::to_string(first + step * std::int64_t(k));
}

void lay_family_over_area(const std::vector<MapPoint>& ring, double azimuth, double spacing, double run_in, bool tie,
                          std::int64_t first, std::int64_t step, std::vector<PlannedLine>& out) {
    const Family f(azimuth);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (MapPoint p : ring) {
        lo = std::min(lo, f.across(p));
        hi = std::max(hi, f.across(p));
    }
    const std::vector<double> os = offsets(lo, hi, spacing);
    for (std::size_t k = 0; k < os.size(); ++k) {
        const double o = os[k];
        double enter = std::numeric_limits<double>::infinity(), leave = -enter;
        for (std::size_t e = 0; e < ring.size(); ++e) {
            const MapPoint p = ring[e], q = ring[(e + 1) % ring.size()];
            const double op = f.across(p) - o, oq = f.across(q) - o;
            // Closed: a line along an edge or through a vertex meets it, to
            // within a millionth of the spacing (the edges of an area that
            // went through a projection are straight only to rounding).
            auto meet = [&](double s) {
                enter = std::min(enter, s);
                leave = std::max(leave, s);
            };
            const double near = 1e-6 * spacing;
            if (std::fabs(op) <= near) meet(f.along(p));
            if (std::fabs(oq) <= near) meet(f.along(q));
            if ((op < -near && oq > near) || (op > near && oq < -near))
                meet(f.along(p) + op / (op - oq) * (f.along(q) - f.along(p)));
        }
        if (!(leave > enter)) continue;
        PlannedLine line;
        line.label = number(first, step, k);
        line.tie = tie;
        line.vertices = {f.at(enter - run_in, o), f.at(leave + run_in, o)};
        out.push_back(std::move(line));
    }
}

// Lines across every point `each` visits, reaching `beyond` past the
// outermost ones at both ends.
template <class Each>
void lay_family_over_points(Each each, double beyond, double azimuth, double spacing, bool tie, std::int64_t first,
                            std::int64_t step, std::vector<PlannedLine>& out) {
    const Family f(azimuth);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, start = lo, end = -lo;
    each([&](MapPoint p) {
        lo = std::min(lo, f.across(p));
        hi = std::max(hi, f.across(p));
        start = std::min(start, f.along(p));
        end = std::max(end, f.along(p));
    });
    if (!(hi >= lo)) return;
    const std::vector<double> os = offsets(lo, hi, spacing);
    for (std::size_t k = 0; k < os.size(); ++k) {
        PlannedLine line;
        line.label = number(first, step, k);
        line.tie = tie;
        line.trim_ends = true;
        line.vertices = {f.at(start - beyond, os[k]), f.at(end + beyond, os[k])};
        out.push_back(std::move(line));
    }
}

void lay_family_over_data(const Surface& surface, double azimuth, double spacing, bool tie, std::int64_t first,
                          std::int64_t step, std::vector<PlannedLine>& out) {
    const GridArray& grid = *surface.grid;
    auto each = [&](auto visit) {
        for (std::int32_t j = 0; j < grid.ne(); ++j)
            for (std::int32_t i = 0; i < grid.nv(); ++i)
                if (usable(grid.at(std::size_t(i), std::size_t(j))))
                    visit(surface.frame.to_map({double(j), double(i)}));
    };
    // One cell beyond the outermost data at both ends, so draping finds
    // where each line enters the data and where it leaves it.
    const MapPoint origin = surface.frame.to_map({0.0, 0.0});
    const MapPoint corner = surface.frame.to_map({1.0, 1.0});
    const double beyond = std::hypot(corner.x - origin.x, corner.y - origin.y);
    lay_family_over_points(each, beyond, azimuth, spacing, tie, first, step, out);
}

}  // namespace

std::vector<PlannedLine> lay_out_over_area(const std::vector<MapPoint>& ring, const LayoutRequest& r) {
    std::vector<PlannedLine> out;
    if (ring.size() < 3) return out;
    lay_family_over_area(ring, r.azimuth_degrees, r.spacing, r.run_in, false, r.first_line, r.line_step, out);
    if (r.tie_spacing > 0.0)
        lay_family_over_area(ring, r.azimuth_degrees + 90.0, r.tie_spacing, r.run_in, true, r.first_tie, r.tie_step,
                             out);
    return out;
}

std::vector<PlannedLine> lay_out_over_data(const Surface& surface, const LayoutRequest& r) {
    std::vector<PlannedLine> out;
    lay_family_over_data(surface, r.azimuth_degrees, r.spacing, false, r.first_line, r.line_step, out);
    if (r.tie_spacing > 0.0)
        lay_family_over_data(surface, r.azimuth_degrees + 90.0, r.tie_spacing, true, r.first_tie, r.tie_step, out);
    return out;
}

std::vector<PlannedLine> lay_out_over_points(std::span<const MapPoint> points, double beyond, const LayoutRequest& r) {
    std::vector<PlannedLine> out;
    auto each = [&](auto visit) {
        for (MapPoint p : points) visit(p);
    };
    lay_family_over_points(each, beyond, r.azimuth_degrees, r.spacing, false, r.first_line, r.line_step, out);
    if (r.tie_spacing > 0.0)
        lay_family_over_points(each, beyond, r.azimuth_degrees + 90.0, r.tie_spacing, true, r.first_tie, r.tie_step,
                               out);
    return out;
}

}  // namespace vellara::lines
