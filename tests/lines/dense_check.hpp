#pragma once
// An independent check of flown lines: every leg sampled densely against the
// highest of the four cells around each sample, written apart from the
// lines' own sampling.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "grid/grid_array.hpp"
#include "lines/survey.hpp"

namespace vellara::testing {

// Where a grid lies, read straight from raster.hpp's formula.
struct Placement {
    double x0 = 0.0, y0 = 0.0, de = 1.0, dv = 1.0, rotation = 0.0;
};

// The highest of the four cells around grid position (u, v: element and
// vector index, 0-based), or nothing when they hold no data or lie outside
// the grid. A point exactly on a line through cell centres (to rounding:
// within 1e-7 cells) has four cells on either side of it: the sides that
// hold data all count.
inline std::optional<double> highest_around(const GridArray& grid, double u, double v) {
    auto lower_cells = [](double c) {
        const double nearest = std::round(c);
        if (std::fabs(c - nearest) < 1e-7) return std::vector<double>{nearest, nearest - 1.0};
        return std::vector<double>{std::floor(c)};
    };
    std::optional<double> best;
    for (double ju : lower_cells(u))
        for (double iv : lower_cells(v)) {
            if (!(ju >= 0.0 && iv >= 0.0 && ju + 1.0 < double(grid.ne()) && iv + 1.0 < double(grid.nv()))) continue;
            double square = -std::numeric_limits<double>::infinity();
            bool data = true;
            for (int a = 0; a < 2; ++a)
                for (int b = 0; b < 2; ++b) {
                    const float value = grid.at(std::size_t(iv) + std::size_t(b), std::size_t(ju) + std::size_t(a));
                    if (value == DUMMY_VALUE || !std::isfinite(value)) data = false;
                    square = std::max(square, double(value));
                }
            if (data) best = std::max(best.value_or(square), square);
        }
    return best;
}

// The same at (x, y) in the grid's CRS.
inline std::optional<double> highest_around(const GridArray& grid, const Placement& p, double x, double y) {
    const double r = p.rotation * 3.14159265358979323846 / 180.0;
    const double dx = x - p.x0, dy = y - p.y0;
    const double u = (dx * std::cos(r) + dy * std::sin(r)) / p.de;
    const double v = (-dx * std::sin(r) + dy * std::cos(r)) / p.dv;
    return highest_around(grid, u, v);
}

struct DenseCheck {
    std::size_t samples = 0, below = 0, over_no_data = 0, legs = 0;
    double lowest = std::numeric_limits<double>::infinity();  // least height above surface + clearance
    double sum = 0.0;                                         // of the heights above it, for the mean
};

// Samples every leg between kept waypoints 40 times per cell length.
inline DenseCheck dense_check(const GridArray& grid, const Placement& p, const lines::SurveyResult& result,
                              double clearance) {
    DenseCheck c;
    const double cell = std::min(p.de, p.dv);
    for (const auto& line : result.lines)
        for (const auto& part : line.parts)
            for (std::size_t w = 0; w + 1 < part.waypoints.size(); ++w) {
                const auto& a = part.waypoints[w];
                const auto& b = part.waypoints[w + 1];
                ++c.legs;
                const double length = std::hypot(b.at.x - a.at.x, b.at.y - a.at.y);
                const auto steps = std::size_t(std::ceil(length / cell * 40.0)) + 1;
                for (std::size_t s = 0; s <= steps; ++s) {
                    const double t = double(s) / double(steps);
                    const double x = a.at.x + t * (b.at.x - a.at.x), y = a.at.y + t * (b.at.y - a.at.y);
                    const double height = a.altitude_geoid + t * (b.altitude_geoid - a.altitude_geoid);
                    ++c.samples;
                    const std::optional<double> ground = highest_around(grid, p, x, y);
                    if (!ground) {
                        ++c.over_no_data;
                        continue;
                    }
                    const double margin = height - (*ground + clearance);
                    c.lowest = std::min(c.lowest, margin);
                    c.sum += margin;
                    if (margin < -1e-6) ++c.below;
                }
            }
    return c;
}

}  // namespace vellara::testing
