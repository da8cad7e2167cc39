#include "lines/drape.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vellara::lines {

// Why the crossings are enough. Take a straight path whose height is linear
// in the distance along it. Between two neighbouring crossings of the sides
// of the sampling squares the path stays inside one square (or runs along one
// side), so the sampled surface there is one constant value s. A point at
// either end of that stretch belongs to the same square too, and the value
// sampled there is the highest over every square it belongs to, so it is at
// least s. The path's height minus s is linear on the stretch and so is
// smallest at one of its ends, where the path's height minus the sampled
// value is smaller still. Hence the least height of the path above the
// surface, over its whole length, is the least over its crossings and its two
// ends. Nothing is interpolated, so no value can fall between the checks.

namespace {

// A coordinate this close to a line through cell centres is taken to lie on
// it, and so to belong to the squares on both sides: rounding can then only
// add squares to a point, never lose one.
constexpr double kOnLine = 1e-9;
// Crossings closer together than this (in cell units) are one point, a
// corner of a square; it lies within kOnLine of both lines.
constexpr double kSamePoint = 1e-10;

struct Span {
    std::int64_t first = 0, last = -1;  // squares along one axis, by their lower cell
    bool empty() const { return last < first; }
};

// The squares a coordinate belongs to along an axis of n cell centres.
Span squares_along(double c, std::int32_t n) {
    if (n < 2 || !(c >= -kOnLine && c <= double(n - 1) + kOnLine)) return {};
    const double r = std::round(c);
    Span s;
    if (std::fabs(c - r) <= kOnLine) {
        s.first = std::int64_t(r) - 1;
        s.last = std::int64_t(r);
    } else {
        s.first = s.last = std::int64_t(std::floor(c));
    }
    s.first = std::max<std::int64_t>(s.first, 0);
    s.last = std::min<std::int64_t>(s.last, n - 2);
    return s;
}

// The points of a straight leg where the sampled surface may change: its
// ends (t = 0 and 1) and every crossing of a line through cell centres inside
// the grid, as fractions of the leg, in order.
std::vector<double> crossings(const GridFrame& frame, GridPoint a, GridPoint b) {
    std::vector<double> ts{0.0, 1.0};
    auto add_axis = [&](double from, double to, std::int32_t n) {
        const double lo = std::min(from, to), hi = std::max(from, to);
        if (!(hi - lo > 0.0)) return;  // also NaN
        const double first = std::max(std::ceil(lo), 0.0);
        const double last = std::min(std::floor(hi), double(n) - 1.0);
        for (double k = first; k <= last; k += 1.0)
            if (k > lo && k < hi) ts.push_back((k - from) / (to - from));
    };
    add_axis(a.u, b.u, frame.ne());
    add_axis(a.v, b.v, frame.nv());
    std::sort(ts.begin(), ts.end());
    const double cells = std::max(std::fabs(b.u - a.u), std::fabs(b.v - a.v));
    std::vector<double> merged;
    merged.reserve(ts.size());
    for (double t : ts) {
        if (!merged.empty() && (t - merged.back()) * cells < kSamePoint) {
            if (t == 1.0) merged.back() = 1.0;  // the leg's end stays exact
            continue;
        }
        merged.push_back(t);
    }
    return merged;
}

GridPoint along(GridPoint a, GridPoint b, double t) { return {a.u + t * (b.u - a.u), a.v + t * (b.v - a.v)}; }
MapPoint along(MapPoint a, MapPoint b, double t) { return {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)}; }

}  // namespace

GridFrame::GridFrame(const Georeference& georef, std::int32_t nv, std::int32_t ne)
    : x0_(georef.x0), y0_(georef.y0), de_(georef.de), dv_(georef.dv), nv_(nv), ne_(ne) {
    const double radians = georef.rotation_degrees * (3.14159265358979323846 / 180.0);
    cos_ = std::cos(radians);
    sin_ = std::sin(radians);
    if (georef.rotation_degrees == 0.0) {
        cos_ = 1.0;
        sin_ = 0.0;
    }
}

GridPoint GridFrame::to_grid(MapPoint p) const {
    const double dx = p.x - x0_, dy = p.y - y0_;
    return {(dx * cos_ + dy * sin_) / de_, (dy * cos_ - dx * sin_) / dv_};
}

MapPoint GridFrame::to_map(GridPoint g) const {
    const double along_row = g.u * de_, along_column = g.v * dv_;
    return {x0_ + along_row * cos_ - along_column * sin_, y0_ + along_row * sin_ + along_column * cos_};
}

Sample sample_point(const Surface& surface, GridPoint p) {
    const GridArray& grid = *surface.grid;
    const Span su = squares_along(p.u, grid.ne());
    const Span sv = squares_along(p.v, grid.nv());
    Sample s;
    if (su.empty() || sv.empty()) return s;
    s.flyable = true;
    s.height = -std::numeric_limits<double>::infinity();
    for (std::int64_t j = su.first; j <= su.last + 1; ++j) {
        for (std::int64_t i = sv.first; i <= sv.last + 1; ++i) {
            const float value = grid.at(std::size_t(i), std::size_t(j));
            if (!usable(value)) {
                s.flyable = false;
                continue;
            }
            s.any = true;
            s.height = std::max(s.height, double(value));
        }
    }
    if (!s.any) s.height = 0.0;
    return s;
}

double leg_metres(const Surface& surface, MapPoint a, MapPoint b, double metres_per_unit) {
    if (!surface.geographic) return std::hypot(b.x - a.x, b.y - a.y) * metres_per_unit;
    Geodesic g;
    if (!geodesic(*surface.geographic, a.x, a.y, b.x, b.y, g)) return std::numeric_limits<double>::quiet_NaN();
    return g.metres;
}

DrapedLine drape(const Surface& surface, std::span<const MapPoint> vertices, double metres_per_unit,
                 std::span<const char> passing) {
    DrapedLine line;
    // Every point where the sample may change, and whether each stretch
    // between two of them lies over data.
    std::vector<DrapedPoint> points;
    std::vector<GridPoint> at_grid;
    std::vector<char> flyable;  // one per stretch
    for (std::size_t k = 0; k + 1 < vertices.size(); ++k) {
        const MapPoint a = vertices[k], b = vertices[k + 1];
        const double metres = leg_metres(surface, a, b, metres_per_unit);
        if (!(metres > 0.0)) continue;  // a repeated vertex
        const GridPoint ga = surface.frame.to_grid(a), gb = surface.frame.to_grid(b);
        const std::vector<double> ts = crossings(surface.frame, ga, gb);
        for (std::size_t n = 0; n < ts.size(); ++n) {
            const double t = ts[n];
            if (n == 0) {
                if (!points.empty()) {
                    points.back().passing = k < passing.size() && passing[k];
                    points.back().vertex = !points.back().passing;
                    continue;
                }
            } else {
                const GridPoint mid = along(ga, gb, 0.5 * (ts[n - 1] + t));
                flyable.push_back(sample_point(surface, mid).flyable ? 1 : 0);
            }
            DrapedPoint p;
            p.at = t == 1.0 ? b : along(a, b, t);
            p.distance = line.length + t * metres;
            p.vertex = n == 0;
            points.push_back(p);
            at_grid.push_back(along(ga, gb, t));
        }
        line.length += metres;
        points.back().distance = line.length;
        points.back().vertex = true;
    }

    for (std::size_t s = 0; s < flyable.size();) {
        std::size_t e = s;
        while (e < flyable.size() && flyable[e] == flyable[s]) ++e;
        if (flyable[s]) {
            DrapedPart part;
            part.points.assign(points.begin() + std::ptrdiff_t(s), points.begin() + std::ptrdiff_t(e + 1));
            for (std::size_t k = 0; k < part.points.size(); ++k)
                part.points[k].surface = sample_point(surface, at_grid[s + k]).height;
            line.parts.push_back(std::move(part));
        } else {
            line.gaps.push_back({points[s].distance, points[e].distance});
        }
        s = e;
    }
    return line;
}

PathCheck check_path(const Surface& surface, MapPoint a, double height_a, MapPoint b, double height_b) {
    PathCheck check;
    const GridPoint ga = surface.frame.to_grid(a), gb = surface.frame.to_grid(b);
    const std::vector<double> ts = crossings(surface.frame, ga, gb);
    check.complete = true;
    std::vector<char> flyable(ts.size() - 1);
    for (std::size_t n = 0; n + 1 < ts.size(); ++n) {
        flyable[n] = sample_point(surface, along(ga, gb, 0.5 * (ts[n] + ts[n + 1]))).flyable ? 1 : 0;
        if (!flyable[n]) check.complete = false;
    }
    for (std::size_t n = 0; n < ts.size(); ++n) {
        const Sample s = sample_point(surface, along(ga, gb, ts[n]));
        if (s.any && (!check.seen || s.height > check.highest)) {
            check.seen = true;
            check.highest = s.height;
        }
        const bool bounds_data = (n > 0 && flyable[n - 1]) || (n + 1 < ts.size() && flyable[n]);
        if (!bounds_data) continue;
        const double height = ts[n] == 1.0 ? height_b : height_a + ts[n] * (height_b - height_a);
        const double margin = height - s.height;
        if (!check.any || margin < check.lowest) {
            check.any = true;
            check.lowest = margin;
            check.where = ts[n] == 1.0 ? b : along(a, b, ts[n]);
        }
    }
    if (!check.any) check.complete = false;
    return check;
}

}  // namespace vellara::lines
