// Lines flown within the aircraft's limits: on the DEM's surface every leg
// keeps the gradient and acceleration limits, none is shorter than half a
// cell, a dense check finds nothing below surface + clearance, and no
// longest-safe-leg greedy keeps fewer waypoints; on ramps, steps and rough
// profiles the thinning is the fewest and collinear points go; the options
// are read as vellara-batch reads them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "dense_check.hpp"
#include "greedy_thinning.hpp"
#include "lines/aircraft_options.hpp"
#include "lines/flight_profile.hpp"
#include "lines/layout.hpp"
#include "lines/thinning.hpp"
#include "lines_support.hpp"
#include "support/terrain.hpp"

namespace vellara::testing {
namespace {

using lines::DrapedPoint;
using lines::MapPoint;

constexpr double kG0 = 9.80665;

lines::AircraftTerms terms(const std::string& climb, const std::string& speed, const std::string& accel) {
    lines::AircraftTerms t;
    EXPECT_FALSE(lines::read_aircraft_terms({climb, speed, "", accel, ""}, t));
    return t;
}

lines::Surface surface_of(const GridArray& grid, const Placement& p) {
    Georeference g;
    g.x0 = p.x0;
    g.y0 = p.y0;
    g.de = p.de;
    g.dv = p.dv;
    g.rotation_degrees = p.rotation;
    g.placed = true;
    return {&grid, lines::GridFrame(g, grid.nv(), grid.ne())};
}

lines::SurveyResult fly(const lines::Surface& surface, const std::vector<lines::PlannedLine>& planned,
                        const lines::AircraftTerms& aircraft, double clearance, double cell) {
    lines::SurveyRequest request;
    request.clearance = clearance;
    request.cell = cell;
    request.limits = aircraft.limits;
    request.ground_speed = aircraft.ground_speed;
    lines::SurveyResult result;
    std::string why;
    EXPECT_TRUE(lines::survey(surface, nullptr, planned, request, nullptr, result, why)) << why;
    return result;
}

// What a flown part does, worked out from its waypoints alone.
struct Flown {
    double steepest = 0.0;                                      // |gradient|
    double largest_accel = 0.0;                                 // g
    double shortest = std::numeric_limits<double>::infinity();  // metres
};
Flown judge(const lines::PartResult& part, double ground_speed) {
    Flown f;
    const auto& w = part.waypoints;
    for (std::size_t k = 0; k + 1 < w.size(); ++k) {
        const double run = w[k + 1].distance - w[k].distance;
        const double g = (w[k + 1].altitude_geoid - w[k].altitude_geoid) / run;
        f.steepest = std::max(f.steepest, std::fabs(g));
        f.shortest = std::min(f.shortest, run);
        if (k == 0) continue;
        const double back = w[k].distance - w[k - 1].distance;
        const double before = (w[k].altitude_geoid - w[k - 1].altitude_geoid) / back;
        // Change of gradient over the distance between the legs' middles,
        // in vertical acceleration at the ground speed.
        const double accel = std::fabs(g - before) / (0.5 * (back + run)) * ground_speed * ground_speed / kG0;
        f.largest_accel = std::max(f.largest_accel, accel);
    }
    return f;
}

const std::filesystem::path& within_limits_surface() {
    static const std::filesystem::path path = [] {
        const auto out = scratch_dir("lines-within") / "surface.grd";
        const BatchOutcome run = run_batch({test_grid(kDemName), out.string(), "--within-limits", "-q"});
        EXPECT_EQ(run.status, 0) << run.err;
        return out;
    }();
    return path;
}

// Every check of a survey flown over `grid`: the limits, the legs' lengths,
// the dense check, the lowest profile and the greedy. Lines whose label
// starts with "bent" have planned bends, between which a leg may be short.
void check_flown(const GridArray& grid, const Placement& placement, const std::vector<lines::PlannedLine>& planned,
                 const lines::AircraftTerms& used, double clearance, double cell) {
    const lines::Surface surface = surface_of(grid, placement);
    const bool limits = used.given;
    const lines::SurveyResult result = fly(surface, planned, used, clearance, cell);
    const DenseCheck c = dense_check(grid, placement, result, clearance);
    EXPECT_GT(c.legs, 100u);
    EXPECT_EQ(c.below, 0u) << "lowest " << c.lowest << " m of " << c.samples << " samples";
    EXPECT_EQ(c.over_no_data, 0u);
    std::size_t ours = 0, greedy = 0;
    for (std::size_t l = 0; l < result.lines.size(); ++l) {
        const std::string& label = planned[l].label;
        const lines::DrapedLine draped = lines::drape(surface, planned[l].vertices, 1.0);
        ASSERT_EQ(draped.parts.size(), result.lines[l].parts.size());
        for (std::size_t k = 0; k < draped.parts.size(); ++k) {
            const lines::PartResult& part = result.lines[l].parts[k];
            const Flown f = judge(part, used.ground_speed);
            if (limits) {
                EXPECT_LE(f.steepest, used.limits.gradient) << "line " << label;
                EXPECT_LE(f.largest_accel, *used.accel_g) << "line " << label;
                EXPECT_FALSE(part.over_gradient || part.over_accel);
            }
            // Only a part too short for two legs has a shorter one.
            if (part.waypoints.size() > 2 && label.rfind("bent", 0) != 0) {
                EXPECT_GE(f.shortest, 0.5 * cell) << "line " << label;
            }
            if (limits) {
                // Flown on the lowest profile: at every node no more than the
                // allowance and the rounding above it.
                const lines::NodeProfile lowest =
                    lines::fly_part(surface, draped.parts[k], clearance, used.limits, cell).nodes;
                std::size_t w = 0;
                for (std::size_t j = 0; j < lowest.at.size(); ++j) {
                    while (w + 2 < part.waypoints.size() && part.waypoints[w + 1].distance <= lowest.at[j]) ++w;
                    const auto& a = part.waypoints[w];
                    const auto& b = part.waypoints[w + 1];
                    const double t = (lowest.at[j] - a.distance) / (b.distance - a.distance);
                    const double flown = a.altitude_geoid + t * (b.altitude_geoid - a.altitude_geoid);
                    EXPECT_LE(flown, lowest.heights[j] + lines::kOnProfile + lines::kHeightRounding + 1e-6)
                        << "line " << label << " node " << j;
                }
            }
            const std::size_t g = greedy_for_part(surface, draped.parts[k], clearance, used.limits, cell);
            EXPECT_LE(part.waypoints.size(), g) << "line " << label;
            ours += part.waypoints.size();
            greedy += g;
        }
    }
    EXPECT_LE(ours, greedy);
}

TEST(LinesFlight, TheDemSurfaceIsFlownWithinTheAircraftsLimits) {
    LoadedRaster raster;
    ASSERT_FALSE(read_raster(within_limits_surface().string(), raster));
    const Placement placement{kDemX0, kDemY0, 25.0, 25.0, 0.0};
    const lines::Surface surface = surface_of(raster.grid, placement);
    for (bool limits : {true, false}) {
        for (double azimuth : {0.0, 37.0, 90.0}) {
            SCOPED_TRACE(std::string(limits ? "limits, " : "no limits, ") + "azimuth " + std::to_string(azimuth));
            lines::LayoutRequest layout;
            layout.azimuth_degrees = azimuth;
            layout.spacing = 500.0;
            layout.tie_spacing = 2500.0;
            check_flown(raster.grid, placement, lines::lay_out_over_data(surface, layout),
                        limits ? terms("1000ft/min", "140kn", "0.1g") : lines::AircraftTerms(), 80.0, 25.0);
        }
    }
}

TEST(LinesFlight, RandomRotatedGridsWithNoDataAndBentLines) {
    for (std::uint64_t seed : {4u, 11u}) {
        SCOPED_TRACE(seed);
        Random random(seed);
        // Rotated, with cells that are not square, and no-data that splits
        // lines; a slower aircraft, so the limits bite on 20 m cells.
        const GridArray grid = synthetic_terrain(157, 203, seed, true);
        const Placement p{random.uniform(-1e5, 1e5), random.uniform(-1e5, 1e5), 20.0, 30.0,
                          random.uniform(-40.0, 40.0)};
        lines::LayoutRequest layout;
        layout.azimuth_degrees = random.uniform(0.0, 360.0);
        layout.spacing = 300.0;
        std::vector<lines::PlannedLine> planned = lines::lay_out_over_data(surface_of(grid, p), layout);
        // A line with two bends, across the grid's middle.
        const lines::GridFrame frame = surface_of(grid, p).frame;
        planned.push_back({"bent",
                           false,
                           {frame.to_map({5.0, 5.0}), frame.to_map({100.0, 60.0}), frame.to_map({101.0, 150.0}),
                            frame.to_map({197.0, 151.0})},
                           false,
                           {}});
        for (bool limits : {true, false})
            check_flown(grid, p, planned, limits ? terms("600ft/min", "90kn", "0.15g") : lines::AircraftTerms(), 60.0,
                        20.0);
    }
}

// The fewest nodes by breadth-first search over every leg, checked plainly:
// clear of every floor, and on the profile at every node it passes.
std::size_t brute_force_nodes(const lines::NodeProfile& p) {
    const std::size_t n = p.at.size();
    auto clear = [&](std::size_t i, std::size_t j) {
        for (std::size_t k = i + 1; k < j; ++k) {
            const double t = (p.at[k] - p.at[i]) / (p.at[j] - p.at[i]);
            if (p.vertex[k] || p.heights[i] + t * (p.heights[j] - p.heights[i]) > p.heights[k] + lines::kOnProfile)
                return false;
        }
        for (std::size_t f = 0; f < p.floor_at.size(); ++f) {
            if (!(p.floor_at[f] > p.at[i] && p.floor_at[f] < p.at[j])) continue;
            const double t = (p.floor_at[f] - p.at[i]) / (p.at[j] - p.at[i]);
            if (p.heights[i] + t * (p.heights[j] - p.heights[i]) < p.floor_height[f] - lines::kCollinear) return false;
        }
        return true;
    };
    std::vector<std::size_t> hops(n, n + 1);
    hops[0] = 1;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (clear(i, j)) hops[j] = std::min(hops[j], hops[i] + 1);
    return hops[n - 1];
}

// A one-row grid of 10 m cells with the given values, and the line along
// its centres.
struct Row {
    GridArray grid;
    Placement placement{0.0, 0.0, 10.0, 10.0, 0.0};
};
Row row_of(const std::vector<double>& values) {
    Row r{GridArray::allocate(2, std::int32_t(values.size()))};
    for (std::size_t j = 0; j < values.size(); ++j)
        for (std::size_t i = 0; i < 2; ++i) r.grid.at(i, j) = float(values[j]);
    return r;
}

TEST(LinesFlight, ThinningKeepsTheFewestOnRampsStepsAndRoughGround) {
    struct Case {
        const char* name;
        int kind;  // 0 ramp, 1 steps, 2 rough, 3 steep rough
        // The waypoints a ramp needs along the row (0: not a ramp): its
        // start, where the last square begins (the grid's last column has
        // no higher neighbour, so that square is level) and its end.
        std::size_t ramp_count;
    } cases[] = {{"exact ramp", 0, 3}, {"steps", 1, 0}, {"rough", 2, 0}, {"steep rough", 3, 0}};
    for (const Case& c : cases) {
        for (bool with_limits : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (with_limits ? ", limits" : ", no limits"));
            Random random(7);
            std::vector<double> values;
            for (int j = 0; j < 240; ++j) {
                switch (c.kind) {
                    // 0.37 m a cell is not a float step: the stored ramp is
                    // straight only to the floats' rounding.
                    case 0:
                        values.push_back(1234.5 + 0.37 * j);
                        break;
                    case 1:
                        values.push_back(800.0 + 6.0 * double(j / 17));
                        break;
                    case 2:
                        values.push_back(500.0 + 20.0 * std::sin(j / 9.0) + random.uniform(0.0, 3.0));
                        break;
                    default:
                        values.push_back(500.0 + 60.0 * std::sin(j / 5.0) + random.uniform(0.0, 15.0));
                        break;
                }
            }
            const Row r = row_of(values);
            const lines::Surface surface = surface_of(r.grid, r.placement);
            // Along the row of centres, and obliquely across the grid's
            // squares, which puts crossings a few centimetres apart.
            for (const std::vector<MapPoint>& line : {std::vector<MapPoint>{{0.0, 5.0}, {2390.0, 5.0}},
                                                      std::vector<MapPoint>{{0.0, 0.0}, {2390.0, 10.0}}}) {
                const lines::DrapedLine d = lines::drape(surface, line, 1.0);
                ASSERT_EQ(d.parts.size(), 1u);
                const lines::AircraftTerms aircraft =
                    with_limits ? terms("1000ft/min", "140kn", "0.1g") : lines::AircraftTerms();
                const lines::PartProfile flown = lines::fly_part(surface, d.parts[0], 50.0, aircraft.limits, 10.0);
                // At most: nodes coarser than the cells may put the level
                // last square under the straight leg.
                if (c.ramp_count > 0 && line[1].y == 5.0) {
                    EXPECT_LE(flown.waypoints.size(), c.ramp_count);
                }
                EXPECT_LE(flown.waypoints.size(), greedy_for_part(surface, d.parts[0], 50.0, aircraft.limits, 10.0));
                for (std::size_t w = 0; w + 1 < flown.waypoints.size(); ++w) {
                    const double run = flown.waypoints[w + 1].distance - flown.waypoints[w].distance;
                    if (flown.waypoints.size() > 2) {
                        EXPECT_GE(run, 5.0) << "leg " << w;
                    }
                }
                if (with_limits) {
                    EXPECT_EQ(flown.waypoints.size(), brute_force_nodes(flown.nodes));
                }
            }
        }
    }
}

TEST(LinesFlight, ShortLegsAreMergedAndTheLegsStillClear) {
    // Random parts with crossings from a millimetre to a cell apart.
    for (std::uint64_t seed : {5u, 6u, 7u, 8u}) {
        SCOPED_TRACE(seed);
        Random random(seed);
        std::vector<DrapedPoint> points(300);
        double d = 0.0;
        for (std::size_t k = 0; k < points.size(); ++k) {
            points[k].distance = d;
            d += random.below(3) == 0 ? random.uniform(0.001, 0.5) : random.uniform(1.0, 10.0);
            points[k].surface = std::floor(random.uniform(0.0, 8.0)) * 1.5;
            points[k].vertex = k == 0 || k + 1 == points.size() || random.below(60) == 0;
        }
        std::vector<std::size_t> kept = lines::thin(points, 20.0);
        const std::size_t thinned = kept.size();
        std::vector<double> heights;
        for (std::size_t k : kept) heights.push_back(points[k].surface + 20.0);
        lines::merge_short_legs(points, 20.0, 5.0, kept, heights);
        lines::lift_onto_floors(points, 20.0, kept, heights);
        EXPECT_LE(kept.size(), thinned);
        for (std::size_t k = 0; k < points.size(); ++k)
            if (points[k].vertex) {
                EXPECT_TRUE(std::find(kept.begin(), kept.end(), k) != kept.end()) << k;
            }
        for (std::size_t w = 0; w + 1 < kept.size(); ++w) {
            const DrapedPoint& a = points[kept[w]];
            const DrapedPoint& b = points[kept[w + 1]];
            if (b.distance - a.distance < 5.0) {
                // Both ends must stay: planned vertices or the part's ends.
                EXPECT_TRUE((a.vertex || w == 0) && (b.vertex || w + 2 == kept.size())) << "leg " << w;
            }
            for (std::size_t k = kept[w] + 1; k < kept[w + 1]; ++k) {
                const double t = (points[k].distance - a.distance) / (b.distance - a.distance);
                EXPECT_GE(heights[w] + t * (heights[w + 1] - heights[w]), points[k].surface + 20.0) << k;
            }
        }
    }
}

TEST(LinesFlight, TheAircraftsOptionsAreReadAsTheBatchReadsThem) {
    const std::string surface = within_limits_surface().string();
    {
        // A speed alone sets no limit along the lines: it times the survey.
        const LinesOutcome run = run_lines({surface, "--spacing", "2000", "--clearance", "80", "--summary-json", "-",
                                            "--crs", kDemCrs, "--speed", "140kn"});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto j = nlohmann::json::parse(run.out);
        EXPECT_TRUE(j["aircraft"].is_null());
        EXPECT_NEAR(j["planner"]["speed_m_s"].get<double>(), 140.0 * 1852.0 / 3600.0, 1e-9);
        EXPECT_GT(j["planner"]["time_s"].get<double>(), 0.0);
    }
    struct Case {
        std::vector<std::string> options;
        int status;
        const char* message;  // part of standard error
    } cases[] = {
        {{"--climb-rate", "1000ft/min"}, 2, "--speed"},
        {{"--vertical-accel", "0.1g"}, 2, "--speed"},
        {{"--speed", "140", "--climb-rate", "1000ft/min"}, 2, "has no unit; give one of kn, m/s or km/h"},
        {{"--speed", "140kn", "--climb-rate", "1000 ft"}, 2, "unknown unit 'ft'"},
        {{"--speed", "140kn", "--vertical-accel", "0g"}, 2, "is not a number of g above 0"},
        {{"--speed", "140kn", "--tailwind", "-5kn", "--climb-rate", "5m/s"}, 2, "is below 0"},
        {{"--speed", "140kn", "--climb-rate", "1000ft/min", "--above-lowest", "-1"}, 2, "not a height of 0 m or more"},
        {{"--above-lowest", "2"}, 2, "--speed"},
        {{"--speed", "140kn", "--climb-rate", "1000ft/min", "--vertical-accel", "0.1", "--above-lowest", "2"}, 0, ""},
        {{"--speed", "140kn", "--climb-rate", "1000ft/min", "--vertical-accel", "0.1"}, 0, ""},
        {{"--speed", "130kn", "--tailwind", "10kn", "--vertical-accel", "0.1 g"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{surface,          "--spacing", "2000",  "--clearance", "80",
                                      "--summary-json", "-",         "--crs", kDemCrs};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const LinesOutcome run = run_lines(args);
        SCOPED_TRACE(run.err);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.message), std::string::npos);
        if (c.status != 0) continue;
        const auto j = nlohmann::json::parse(run.out);
        const auto& a = j["aircraft"];
        // 140 kn either way: the tailwind adds to the ground speed.
        EXPECT_NEAR(a["ground_speed_m_s"].get<double>(), 140.0 * 1852.0 / 3600.0, 1e-9);
        for (const auto& line : j["lines"])
            for (const auto& part : line["parts"]) {
                // A part of one leg has no change of gradient.
                if (part["waypoints_after"].get<int>() > 2) {
                    EXPECT_LE(part["largest_vertical_accel_g"].get<double>(), 0.1);
                }
                EXPECT_TRUE(part["within_accel_limit"].get<bool>());
                EXPECT_EQ(part["within_gradient_limit"].is_null(), a["gradient_limit_percent"].is_null());
            }
    }
    // Without them: no limits, and no figures that need the speed.
    const LinesOutcome plain = run_lines({surface, "--spacing", "2000", "--clearance", "80", "--summary-json", "-"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const auto j = nlohmann::json::parse(plain.out);
    EXPECT_TRUE(j["aircraft"].is_null());
    EXPECT_TRUE(j["lines"][0]["parts"][0]["largest_vertical_accel_g"].is_null());
    EXPECT_TRUE(j["lines"][0]["parts"][0]["within_gradient_limit"].is_null());
}

}  // namespace
}  // namespace vellara::testing
