// Lines never pass below the surface plus the clearance: checked by dense
// sampling written apart from the thinning, on the DEM's surface and on a
// random one; the thinning is the fewest waypoints, checked by brute force;
// no-data splits lines where it should.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "dense_check.hpp"
#include "lines/drape.hpp"
#include "lines/geodesy.hpp"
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

// The files as written, read back as the legs a navigation system or a
// ground station flies: the CSV's rows of each part, each KML LineString (the
// ways between lines among them) and the plan's items one after the other.
// Every leg, sampled densely, clears the surface by the clearance; a leg that
// crosses no-data flies at least at the clearance above the highest cell it
// passes. Positions written in longitude and latitude come back through PROJ,
// whose round trip is good to nanometres. An origin off the millimetre makes
// every rounding of a written coordinate show.
struct Leg {
    double x0 = 0.0, y0 = 0.0, h0 = 0.0, x1 = 0.0, y1 = 0.0, h1 = 0.0;
};

struct WrittenCheck {
    std::size_t legs = 0, below = 0, low_over_no_data = 0, over_no_data = 0;
    double lowest = std::numeric_limits<double>::infinity();
};

WrittenCheck check_written(const GridArray& grid, const Placement& p, const std::vector<Leg>& legs, double clearance,
                           double tolerance) {
    WrittenCheck c;
    for (const Leg& leg : legs) {
        ++c.legs;
        const double length = std::hypot(leg.x1 - leg.x0, leg.y1 - leg.y0);
        // 40 samples a cell, and never fewer than 256 a leg: where the surface
        // steps, two waypoints can stand a few centimetres apart. A written
        // end that is off by a rounding puts the leg into the next square
        // for that little, so the first and last centimetre are sampled at
        // every order of magnitude down to 10 micrometres.
        const auto steps = std::max<std::size_t>(std::size_t(std::ceil(length / std::min(p.de, p.dv) * 40.0)), 256);
        std::vector<double> ts;
        for (std::size_t s = 0; s <= steps; ++s) ts.push_back(double(s) / double(steps));
        for (double d = 1e-5; d <= 1e-2 && length > 0.0; d *= std::sqrt(10.0))
            if (d < length) ts.insert(ts.end(), {d / length, 1.0 - d / length});
        std::vector<double> heights;
        bool blind = false;
        double highest = -std::numeric_limits<double>::infinity();
        for (const double t : ts) {
            const double height = leg.h0 + t * (leg.h1 - leg.h0);
            const std::optional<double> ground =
                highest_around(grid, p, leg.x0 + t * (leg.x1 - leg.x0), leg.y0 + t * (leg.y1 - leg.y0));
            heights.push_back(height);
            if (!ground) {
                blind = true;
                continue;
            }
            highest = std::max(highest, *ground);
            const double margin = height - (*ground + clearance);
            c.lowest = std::min(c.lowest, margin);
            if (margin < -tolerance) ++c.below;
        }
        if (!blind) continue;
        ++c.over_no_data;
        for (double height : heights)
            if (height < highest + clearance - tolerance) {
                ++c.low_over_no_data;
                break;
            }
    }
    return c;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// CSV: line, part, point, easting, northing, longitude, latitude, altitude,
// distance; a leg joins consecutive rows of one part.
std::vector<Leg> csv_legs(const std::string& text) {
    std::vector<Leg> legs;
    std::istringstream in(text);
    std::string row, previous_key;
    double px = 0.0, py = 0.0, ph = 0.0;
    std::getline(in, row);  // the header
    while (std::getline(in, row)) {
        std::vector<std::string> f;
        std::istringstream fields(row);
        for (std::string field; std::getline(fields, field, ',');) f.push_back(field);
        if (f.size() < 8) continue;
        const std::string key = f[0] + "/" + f[1];
        const double x = std::stod(f[3]), y = std::stod(f[4]), h = std::stod(f[7]);
        if (key == previous_key) legs.push_back({px, py, ph, x, y, h});
        previous_key = key;
        px = x, py = y, ph = h;
    }
    return legs;
}

struct LonLatHeight {
    double lon = 0.0, lat = 0.0, h = 0.0;
};

std::vector<Leg> legs_through(const std::vector<LonLatHeight>& points, const lines::Geodesy& g) {
    std::vector<Leg> legs;
    MapPoint previous;
    for (std::size_t k = 0; k < points.size(); ++k) {
        MapPoint at;
        std::string why;
        EXPECT_TRUE(g.from_other("EPSG:4326", {points[k].lon, points[k].lat}, at, why)) << why;
        if (k > 0) legs.push_back({previous.x, previous.y, points[k - 1].h, at.x, at.y, points[k].h});
        previous = at;
    }
    return legs;
}

std::vector<Leg> kml_legs(const std::string& text, const lines::Geodesy& g) {
    std::vector<Leg> legs;
    for (std::size_t at = text.find("<coordinates>"); at != std::string::npos;
         at = text.find("<coordinates>", at + 1)) {
        const std::size_t from = at + 13;
        std::istringstream in(text.substr(from, text.find("</coordinates>", from) - from));
        std::vector<LonLatHeight> points;
        for (std::string tuple; in >> tuple;) {
            LonLatHeight q;
            EXPECT_EQ(std::sscanf(tuple.c_str(), "%lf,%lf,%lf", &q.lon, &q.lat, &q.h), 3) << tuple;
            points.push_back(q);
        }
        const std::vector<Leg> these = legs_through(points, g);
        legs.insert(legs.end(), these.begin(), these.end());
    }
    return legs;
}

std::vector<Leg> plan_legs(const std::string& text, const lines::Geodesy& g) {
    std::vector<LonLatHeight> points;
    const nlohmann::json plan = nlohmann::json::parse(text);
    for (const auto& item : plan["mission"]["items"])
        points.push_back(
            {item["params"][5].get<double>(), item["params"][4].get<double>(), item["params"][6].get<double>()});
    return legs_through(points, g);
}

TEST(LinesClearance, EveryWrittenLegClearsTheDemSurfaceTheWaysBetweenLinesIncluded) {
    LoadedRaster raster;
    ASSERT_FALSE(read_raster(dem_surface_path().string(), raster));
    std::string why;
    const auto g = lines::Geodesy::open(kDemCrs, why);
    ASSERT_TRUE(g) << why;
    const auto dir = scratch_dir("lines-written");
    const std::string csv = (dir / "l.csv").string(), kml = (dir / "l.kml").string(), plan = (dir / "l.plan").string();
    struct Case {
        const char* azimuth;
        double shift;  // of the grid's origin, metres: a place that is not on a millimetre
    };
    for (const Case& k : {Case{"0", 0.0}, Case{"37", 0.0}, Case{"90", 0.0}, Case{"0", 3.7e-4}, Case{"37", 7.3e-4},
                          Case{"90", 4.1e-4}}) {
        SCOPED_TRACE(std::string(k.azimuth) + " degrees, origin moved " + std::to_string(k.shift) + " m");
        const Placement p{kDemX0 + k.shift, kDemY0 + k.shift, 25.0, 25.0, 0.0};
        char origin[80];
        std::snprintf(origin, sizeof origin, "%.17g,%.17g", p.x0, p.y0);
        const LinesOutcome run = run_lines({dem_surface_path().string(),
                                            "--crs",
                                            kDemCrs,
                                            "--origin",
                                            origin,
                                            "--azimuth",
                                            k.azimuth,
                                            "--spacing",
                                            "500",
                                            "--tie-spacing",
                                            "2500",
                                            "--clearance",
                                            "80",
                                            "--csv",
                                            csv,
                                            "--kml",
                                            kml,
                                            "--plan",
                                            plan,
                                            "-q"});
        ASSERT_EQ(run.status, 0) << run.err;
        struct Written {
            const char* file;
            std::vector<Leg> legs;
        };
        for (const Written& w : {Written{"csv", csv_legs(file_text(csv))}, Written{"kml", kml_legs(file_text(kml), *g)},
                                 Written{"plan", plan_legs(file_text(plan), *g)}}) {
            SCOPED_TRACE(w.file);
            // A micrometre for the rounding of this test's own arithmetic.
            const WrittenCheck c = check_written(raster.grid, p, w.legs, 80.0, 1e-6);
            // Enough legs that a check of none would show (about 300 at 0
            // degrees, over 1000 at 37).
            EXPECT_GT(c.legs, 250u);
            EXPECT_EQ(c.below, 0u) << "lowest " << c.lowest << " m above surface + clearance, over " << c.legs
                                   << " legs";
            EXPECT_EQ(c.low_over_no_data, 0u) << "of " << c.over_no_data << " legs over no-data";
            // The CSV holds the lines alone, which lie over data to their
            // ends; the KML and the plan the ways between them too, most of
            // which run beyond the data here.
            if (std::string(w.file) == "csv") {
                EXPECT_EQ(c.over_no_data, 0u);
            } else {
                EXPECT_GT(c.over_no_data, 0u);
            }
        }
    }
    std::filesystem::remove_all(dir);
}

// The way between two lines on a hand-made grid: 12 x 10 cells of 10 m at
// 100 m, traverse lines along y = 20 and y = 60 from x = 20 to 80 (the second
// flown backwards), so the way runs from (80, 20) to (80, 60) along the
// column of centres x = 80, at a clearance of 20 m.
TEST(LinesTransit, FliesStraightWhereItCanAndElseLevelAboveTheHighestCellItPasses) {
    struct Cell {
        std::size_t i, j;
        float value;
    };
    struct Case {
        const char* what;
        std::vector<Cell> cells;
        std::size_t via;  // waypoints of its own
        double level, climb, descent;
        bool over_no_data;
    };
    const float tall = 300.0f;
    for (const Case& c : {
             Case{"flat", {}, 0, 0.0, 0.0, 0.0, false},
             Case{"a tall cell on the way", {{4, 8, tall}}, 2, 320.0, 200.0, 200.0, false},
             Case{"a tall cell beside it", {{4, 9, tall}}, 2, 320.0, 200.0, 200.0, false},
             // The next line starts on the tall cell: the straight way
             // climbs to it too late, and only the end it leaves is low.
             Case{"the next line starts high", {{6, 8, tall}}, 1, 320.0, 200.0, 0.0, false},
             Case{"no-data on the way", {{4, 8, DUMMY_VALUE}}, 0, 0.0, 0.0, 0.0, true},
             // The squares around the tall cell hold no-data too: none is
             // flyable, but the cell is seen.
             Case{"a tall cell beside no-data", {{4, 8, DUMMY_VALUE}, {4, 9, tall}}, 2, 320.0, 200.0, 200.0, true},
         }) {
        SCOPED_TRACE(c.what);
        GridArray grid = GridArray::allocate(10, 12);
        for (float& v : grid.values()) v = 100.0f;
        for (const Cell& cell : c.cells) grid.at(cell.i, cell.j) = cell.value;
        Georeference g;
        g.de = g.dv = 10.0;
        g.placed = true;
        const lines::Surface surface{&grid, lines::GridFrame(g, grid.nv(), grid.ne())};
        const std::vector<lines::PlannedLine> planned{{"10", false, {{20.0, 20.0}, {80.0, 20.0}}, false, {}},
                                                      {"20", false, {{20.0, 60.0}, {80.0, 60.0}}, false, {}}};
        lines::SurveyRequest request;
        request.clearance = 20.0;
        lines::SurveyResult result;
        std::string why;
        ASSERT_TRUE(lines::survey(surface, nullptr, planned, request, nullptr, result, why)) << why;
        ASSERT_EQ(result.transits.size(), 1u);
        const lines::Transit& t = result.transits[0];
        EXPECT_EQ(t.from, "10");
        EXPECT_EQ(t.to, "20");
        ASSERT_EQ(t.via.size(), c.via);
        EXPECT_EQ(t.over_no_data, c.over_no_data);
        if (c.via > 0) {
            EXPECT_DOUBLE_EQ(t.level, c.level);
            EXPECT_DOUBLE_EQ(t.climb, c.climb);
            EXPECT_DOUBLE_EQ(t.descent, c.descent);
            // Straight above the ends: the climb first, the descent last.
            EXPECT_EQ(t.via.front().at.x, 80.0);
            EXPECT_EQ(t.via.front().at.y, c.climb > 0.0 ? 20.0 : 60.0);
            for (const lines::Waypoint& w : t.via) EXPECT_DOUBLE_EQ(w.altitude_geoid, c.level);
        }
        EXPECT_GE(t.lowest_above_surface, 20.0 - 1e-9);
    }
}

}  // namespace
}  // namespace vellara::testing
