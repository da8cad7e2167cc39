// Lines never pass below the surface plus the clearance: checked by dense
// sampling written apart from the thinning, on the DEM's surface and on a
// random one; the thinning is the fewest waypoints, checked by brute force;
// no-data splits lines where it should.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "dense_check.hpp"
#include "lines/drape.hpp"
#include "lines/layout.hpp"
#include "lines/outputs.hpp"
#include "lines/survey.hpp"
#include "lines/thinning.hpp"
#include "lines_support.hpp"
#include "support/terrain.hpp"

namespace vellara::testing {
namespace {

using lines::DrapedPoint;
using lines::MapPoint;

lines::SurveyResult plan(const GridArray& grid, const Placement& p, double azimuth, double spacing, double tie_spacing,
                         double clearance) {
    Georeference g;
    g.x0 = p.x0;
    g.y0 = p.y0;
    g.de = p.de;
    g.dv = p.dv;
    g.rotation_degrees = p.rotation;
    g.placed = true;
    const lines::Surface surface{&grid, lines::GridFrame(g, grid.nv(), grid.ne())};
    lines::LayoutRequest layout;
    layout.azimuth_degrees = azimuth;
    layout.spacing = spacing;
    layout.tie_spacing = tie_spacing;
    lines::SurveyRequest request;
    request.clearance = clearance;
    lines::SurveyResult result;
    std::string why;
    EXPECT_TRUE(
        lines::survey(surface, nullptr, lines::lay_out_over_data(surface, layout), request, nullptr, result, why))
        << why;
    return result;
}

TEST(LinesClearance, DenseSamplingFindsNothingBelowOnTheDemSurface) {
    LoadedRaster raster;
    ASSERT_FALSE(read_raster(dem_surface_path().string(), raster));
    const Placement p{kDemX0, kDemY0, 25.0, 25.0, 0.0};
    for (double azimuth : {0.0, 37.0, 90.0}) {
        SCOPED_TRACE(azimuth);
        const lines::SurveyResult result = plan(raster.grid, p, azimuth, 400.0, 0.0, 80.0);
        const DenseCheck c = dense_check(raster.grid, p, result, 80.0);
        EXPECT_GT(c.legs, 200u);
        EXPECT_EQ(c.below, 0u) << "lowest " << c.lowest << " m of " << c.samples << " samples";
        EXPECT_EQ(c.over_no_data, 0u);
        // Tight, not padded: somewhere a leg touches surface + clearance.
        EXPECT_LT(c.lowest, 0.25);
        const lines::Totals t = lines::totals(result);
        EXPECT_LT(t.waypoints * 5, t.cells_crossed) << "thinning kept " << t.waypoints << " of " << t.points_before;
    }
}

TEST(LinesClearance, DenseSamplingFindsNothingBelowOnRandomSurfaces) {
    for (std::uint64_t seed : {3u, 17u, 29u}) {
        SCOPED_TRACE(seed);
        Random random(seed);
        // Rotated, with cells that are not square, and no-data patches that
        // split lines.
        const GridArray grid = synthetic_terrain(157, 203, seed, true);
        const Placement p{random.uniform(-1e5, 1e5), random.uniform(-1e5, 1e5), 20.0, 30.0,
                          random.uniform(-40.0, 40.0)};
        const double azimuth = random.uniform(0.0, 360.0);
        const lines::SurveyResult result = plan(grid, p, azimuth, 170.0, 450.0, 35.0);
        const DenseCheck c = dense_check(grid, p, result, 35.0);
        EXPECT_GT(c.legs, 100u);
        EXPECT_EQ(c.below, 0u) << "lowest " << c.lowest;
        EXPECT_EQ(c.over_no_data, 0u);
        std::size_t split = 0;
        for (const auto& line : result.lines) split += line.parts.size() > 1 ? 1 : 0;
        EXPECT_GT(split, 0u) << "the no-data patches should split some lines";
    }
}

// The least hops over legs that clear every point between their ends,
// by breadth-first search with a plain check of each leg.
std::size_t brute_force_hops(const std::vector<DrapedPoint>& points, double clearance) {
    const std::size_t n = points.size();
    auto clear = [&](std::size_t i, std::size_t j) {
        for (std::size_t k = i + 1; k < j; ++k) {
            if (points[k].vertex) return false;
            const double t = (points[k].distance - points[i].distance) / (points[j].distance - points[i].distance);
            const double chord = points[i].surface + t * (points[j].surface - points[i].surface);
            if (chord < points[k].surface - lines::kCollinear) return false;
        }
        (void)clearance;
        return true;
    };
    std::vector<std::size_t> hops(n, n + 1);
    hops[0] = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (clear(i, j)) hops[j] = std::min(hops[j], hops[i] + 1);
    return hops[n - 1];
}

TEST(LinesThinning, KeepsTheFewestWaypointsThatClearEveryPoint) {
    Random random(99);
    for (int trial = 0; trial < 2000; ++trial) {
        const std::size_t n = 2 + std::size_t(random.below(14));
        std::vector<DrapedPoint> points(n);
        double d = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            d += random.uniform(0.01, 30.0);
            points[k].distance = d;
            // Few distinct heights, so ties and equal slopes happen.
            points[k].surface = trial % 2 ? std::floor(random.uniform(0.0, 4.0)) : random.uniform(0.0, 50.0);
            points[k].vertex = k == 0 || k + 1 == n || random.below(12) == 0;
        }
        const double clearance = 7.5;
        const std::vector<std::size_t> kept = lines::thin(points, clearance);
        ASSERT_GE(kept.size(), 1u);
        EXPECT_EQ(kept.front(), 0u);
        EXPECT_EQ(kept.back(), n - 1);
        for (std::size_t k = 0; k < n; ++k)
            if (points[k].vertex) {
                EXPECT_TRUE(std::find(kept.begin(), kept.end(), k) != kept.end()) << "vertex " << k;
            }
        // Every kept leg clears every point it passes, to the rounding
        // allowance (which the flown heights make up).
        for (std::size_t w = 0; w + 1 < kept.size(); ++w) {
            const DrapedPoint& a = points[kept[w]];
            const DrapedPoint& b = points[kept[w + 1]];
            for (std::size_t k = kept[w] + 1; k < kept[w + 1]; ++k) {
                const double t = (points[k].distance - a.distance) / (b.distance - a.distance);
                EXPECT_GE(a.surface + t * (b.surface - a.surface) + lines::kCollinear + 1e-9, points[k].surface)
                    << "trial " << trial;
            }
        }
        EXPECT_EQ(kept.size() - 1, brute_force_hops(points, clearance)) << "trial " << trial;
    }
}

// A 6 x 10 grid of 100 m at 10 m cells, first cell centred at (0, 0).
GridArray flat_grid() {
    GridArray grid = GridArray::allocate(6, 10);
    for (float& v : grid.values()) v = 100.0f;
    return grid;
}

lines::Surface surface_of(const GridArray& grid) {
    Georeference g;
    g.de = g.dv = 10.0;
    g.placed = true;
    return {&grid, lines::GridFrame(g, grid.nv(), grid.ne())};
}

TEST(LinesDrape, NoDataSplitsALineAndIsReported) {
    GridArray grid = flat_grid();
    for (std::size_t i = 0; i < 6; ++i) grid.at(i, 5) = DUMMY_VALUE;
    const std::vector<MapPoint> line{{0.0, 25.0}, {90.0, 25.0}};
    const lines::DrapedLine d = lines::drape(surface_of(grid), line, 1.0);
    EXPECT_DOUBLE_EQ(d.length, 90.0);
    ASSERT_EQ(d.parts.size(), 2u);
    EXPECT_DOUBLE_EQ(d.parts[0].start(), 0.0);
    EXPECT_DOUBLE_EQ(d.parts[0].end(), 40.0);  // the squares of column 5 begin at column 4's centre
    EXPECT_DOUBLE_EQ(d.parts[1].start(), 60.0);
    EXPECT_DOUBLE_EQ(d.parts[1].end(), 90.0);
    ASSERT_EQ(d.gaps.size(), 1u);
    EXPECT_DOUBLE_EQ(d.gaps[0].from, 40.0);
    EXPECT_DOUBLE_EQ(d.gaps[0].to, 60.0);
    // Every crossing of a line through cell centres is a point: 0, 10, ..., 40.
    EXPECT_EQ(d.parts[0].points.size(), 5u);
}

TEST(LinesDrape, ATallCellHoldsUpEveryLegThatPassesItsSquares) {
    GridArray grid = flat_grid();
    grid.at(2, 3) = 150.0f;  // vector 3, element 4
    const lines::Surface surface = surface_of(grid);
    // Along v = 2.5: the squares of columns 2 and 3 hold the tall cell.
    const lines::DrapedLine d = lines::drape(surface, std::vector<MapPoint>{{0.0, 25.0}, {90.0, 25.0}}, 1.0);
    ASSERT_EQ(d.parts.size(), 1u);
    const std::vector<std::size_t> kept = lines::thin(d.parts[0].points, 10.0);
    std::vector<double> at;
    for (std::size_t k : kept) at.push_back(d.parts[0].points[k].distance);
    EXPECT_EQ(at, (std::vector<double>{0.0, 20.0, 40.0, 90.0}));

    // A line along a row of centres belongs to the squares on both sides:
    // a tall cell one row below it still counts.
    GridArray below = flat_grid();
    below.at(1, 4) = 150.0f;
    const lines::Surface s2 = surface_of(below);
    const lines::PathCheck low = lines::check_path(s2, {0.0, 20.0}, 110.0, {90.0, 20.0}, 110.0);
    EXPECT_TRUE(low.complete);
    EXPECT_DOUBLE_EQ(low.lowest, -40.0);
    EXPECT_NEAR(low.where.x, 30.0, 1e-9);
    const lines::PathCheck high = lines::check_path(s2, {0.0, 20.0}, 160.0, {90.0, 20.0}, 160.0);
    EXPECT_DOUBLE_EQ(high.lowest, 10.0);
}

}  // namespace
}  // namespace vellara::testing
