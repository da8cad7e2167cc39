// Lines over grids whose cells are degrees: laid out in metres on the
// ellipsoid, checked in the grid's own degrees against its own cells. The
// checks here sample every leg in degrees by the four-cell rule, measure the
// spacing against the lines as written, and a meridian's length by
// integrating the ellipsoid's curvature: none of them use the code's plane.

#include <gtest/gtest.h>

#include <geodesic.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "dense_check.hpp"
#include "lines/geodesy.hpp"
#include "lines/geographic.hpp"
#include "lines/survey.hpp"
#include "lines_support.hpp"

namespace vellara::testing {
namespace {

namespace fs = std::filesystem;
using lines::MapPoint;

constexpr const char* kCprm = "cprm_test_uncompressed.grd";  // WGS 84 by its sidecar
constexpr double kPi = 3.14159265358979323846;

struct DegreeCheck {
    std::size_t legs = 0, below = 0, over_no_data = 0;
    double lowest = std::numeric_limits<double>::infinity();  // above surface + clearance
};

// Every leg straight in degrees from waypoint to waypoint, its altitude
// linear along it, sampled 40 times per cell.
DegreeCheck check_in_degrees(const GridArray& grid, const Georeference& g, const lines::SurveyResult& result,
                             double clearance) {
    DegreeCheck c;
    for (const auto& line : result.lines)
        for (const auto& part : line.parts)
            for (std::size_t w = 0; w + 1 < part.waypoints.size(); ++w) {
                const auto& a = part.waypoints[w];
                const auto& b = part.waypoints[w + 1];
                ++c.legs;
                const double ua = (a.at.x - g.x0) / g.de, va = (a.at.y - g.y0) / g.dv;
                const double ub = (b.at.x - g.x0) / g.de, vb = (b.at.y - g.y0) / g.dv;
                const auto steps = std::size_t(std::ceil(std::max(std::fabs(ub - ua), std::fabs(vb - va)) * 40.0)) + 1;
                for (std::size_t s = 0; s <= steps; ++s) {
                    const double t = double(s) / double(steps);
                    const double height = a.altitude_geoid + t * (b.altitude_geoid - a.altitude_geoid);
                    const auto ground = highest_around(grid, ua + t * (ub - ua), va + t * (vb - va));
                    if (!ground) {
                        ++c.over_no_data;
                        continue;
                    }
                    c.lowest = std::min(c.lowest, height - (*ground + clearance));
                    if (height < *ground + clearance - 1e-6) ++c.below;
                }
            }
    return c;
}

double geodesic_metres(MapPoint a, MapPoint b) {
    static const geod_geodesic wgs84 = [] {
        geod_geodesic g{};
        geod_init(&g, 6378137.0, 1.0 / 298.257223563);
        return g;
    }();
    double s = 0.0, az1 = 0.0, az2 = 0.0;
    geod_inverse(&wgs84, a.y, a.x, b.y, b.x, &s, &az1, &az2);
    return s;
}

// The least geodesic distance from `p` to the polyline `line` (legs
// straight in degrees): on the legs either side of its nearest vertex, by
// ternary search (the distance is unimodal along a short leg).
double distance_to(MapPoint p, const std::vector<MapPoint>& line) {
    // The nearest vertex on degrees scaled to the latitude: only a guess
    // of where to look, the distance itself is a geodesic's.
    const double east = std::cos(p.y * kPi / 180.0);
    auto roughly = [&](MapPoint q) { return std::hypot((q.x - p.x) * east, q.y - p.y); };
    std::size_t nearest = 0;
    for (std::size_t k = 1; k < line.size(); ++k)
        if (roughly(line[k]) < roughly(line[nearest])) nearest = k;
    double best = geodesic_metres(p, line[nearest]);
    for (std::size_t k = nearest > 0 ? nearest - 1 : 0; k <= nearest && k + 1 < line.size(); ++k) {
        const MapPoint a = line[k], b = line[k + 1];
        auto at = [&](double t) { return geodesic_metres(p, {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)}); };
        double lo = 0.0, hi = 1.0;
        for (int round = 0; round < 40; ++round) {  // to 1e-7 of the leg
            const double m1 = lo + (hi - lo) / 3.0, m2 = hi - (hi - lo) / 3.0;
            if (at(m1) < at(m2)) {
                hi = m2;
            } else {
                lo = m1;
            }
        }
        best = std::min(best, at(0.5 * (lo + hi)));
    }
    return best;
}

struct Planned {
    lines::DegreeLayout layout;
    lines::SurveyResult result;
};

Planned plan(const GridArray& grid, const Georeference& g, const lines::Geodesy& geodesy, double azimuth,
             double spacing, double tie_spacing, double clearance, const lines::FlightLimits& limits = {}) {
    const lines::Surface surface(&grid, lines::GridFrame(g, grid.nv(), grid.ne()), geodesy.ellipsoid());
    lines::LayoutRequest request;
    request.azimuth_degrees = azimuth;
    request.spacing = spacing;
    request.tie_spacing = tie_spacing;
    Planned p;
    std::string why;
    EXPECT_TRUE(lines::lay_out_in_degrees(surface, geodesy, {}, request, p.layout, why)) << why;
    lines::SurveyRequest survey;
    survey.clearance = clearance;
    survey.course_metres =
        lines::course_tolerance(surface, tie_spacing > 0.0 ? std::min(spacing, tie_spacing) : spacing);
    survey.cell = lines::smallest_cell_metres(surface);
    survey.limits = limits;
    EXPECT_TRUE(lines::survey(surface, nullptr, p.layout.lines, survey, &geodesy, p.result, why)) << why;
    return p;
}

TEST(LinesGeographic, CprmLinesClearTheCellsAndKeepTheirSpacingInDegrees) {
    LoadedRaster raster;
    ASSERT_FALSE(read_raster(test_grid(kCprm), raster));
    std::string why;
    const auto geodesy = lines::Geodesy::open(raster.georef.crs_wkt, why);
    ASSERT_TRUE(geodesy) << why;
    ASSERT_TRUE(geodesy->geographic());
    for (double azimuth : {0.0, 37.0, 90.0}) {
        SCOPED_TRACE(azimuth);
        const double spacing = 3000.0, clearance = 80.0;
        const Planned p = plan(raster.grid, raster.georef, *geodesy, azimuth, spacing, 15000.0, clearance);
        const DegreeCheck c = check_in_degrees(raster.grid, raster.georef, p.result, clearance);
        EXPECT_GT(c.legs, 1000u);
        EXPECT_EQ(c.below, 0u) << "lowest " << c.lowest;
        EXPECT_EQ(c.over_no_data, 0u);
        EXPECT_LT(c.lowest, 0.25) << "some leg should touch surface + clearance";

        // The spacing the summary reports, and the one the lines as written
        // have: from the middle of each line to its neighbour.
        ASSERT_EQ(p.layout.spacing.size(), 2u);
        for (const lines::MeasuredSpacing& m : p.layout.spacing) {
            EXPECT_NEAR(m.least, m.asked, 1e-3 * m.asked);
            EXPECT_NEAR(m.most, m.asked, 1e-3 * m.asked);
        }
        std::size_t measured = 0;
        const lines::PlannedLine* previous = nullptr;
        for (const lines::PlannedLine& line : p.layout.lines) {
            if (line.tie) continue;
            if (previous) {
                const auto& v = previous->vertices;
                const MapPoint middle = v[v.size() / 2];
                EXPECT_NEAR(distance_to(middle, line.vertices), spacing, 0.05 * spacing / 100.0) << line.label;
                // Away from the middle the plane is not quite true across
                // the lines: within 2 in 10 000 over this grid's 300 km.
                for (std::size_t q = 0; q < v.size(); q += 8)
                    EXPECT_NEAR(distance_to(v[q], line.vertices), spacing, 2e-4 * spacing) << line.label << " at " << q;
                ++measured;
            }
            previous = &line;
        }
        EXPECT_GT(measured, 50u);

        // The line nearest the survey's centre runs straight through it in
        // the plane it was laid out on, which makes it a geodesic: its
        // waypoints lie on the geodesic between its ends, to the metre.
        const lines::LineResult* central = nullptr;
        double nearest = std::numeric_limits<double>::infinity();
        const MapPoint centre{-39.06887, -7.22752};  // the data's extent's middle
        for (const auto& line : p.result.lines) {
            if (line.plan.tie || line.parts.size() != 1) continue;
            const double d = distance_to(centre, line.plan.vertices);
            if (d < nearest) nearest = d, central = &line;
        }
        ASSERT_TRUE(central);
        const auto& waypoints = central->parts.front().waypoints;
        geod_geodesic wgs84{};
        geod_init(&wgs84, 6378137.0, 1.0 / 298.257223563);
        geod_geodesicline along{};
        geod_inverseline(&along, &wgs84, waypoints.front().at.y, waypoints.front().at.x, waypoints.back().at.y,
                         waypoints.back().at.x, 0u);
        std::vector<MapPoint> geodesic;
        for (int k = 0; k <= 400; ++k) {
            double lat = 0.0, lon = 0.0;
            geod_position(&along, along.s13 * k / 400.0, &lat, &lon, nullptr);
            geodesic.push_back({lon, lat});
        }
        for (const auto& w : waypoints) EXPECT_LT(distance_to(w.at, geodesic), 2.0) << central->plan.label;

        // Every leg, straight in degrees, keeps within a metre of the line
        // as laid out, whose points it skips.
        double farthest = 0.0;
        for (const auto& line : p.result.lines)
            for (const auto& part : line.parts)
                for (std::size_t w = 0; w + 1 < part.waypoints.size(); ++w) {
                    const MapPoint a = part.waypoints[w].at, b = part.waypoints[w + 1].at;
                    farthest =
                        std::max(farthest, distance_to({(a.x + b.x) / 2.0, (a.y + b.y) / 2.0}, line.plan.vertices));
                }
        // A twentieth of the smallest cell: 1081.35 m along the first row.
        EXPECT_LT(farthest, 1081.35 / 20.0 + 0.05);
    }
}

// Meridian arc length from latitude a to b on WGS 84, by Simpson's rule on
// the meridian's radius of curvature.
double meridian_arc(double a_deg, double b_deg) {
    const double a = 6378137.0, f = 1.0 / 298.257223563, e2 = f * (2.0 - f);
    const int n = 2000;
    const double lo = a_deg * kPi / 180.0, hi = b_deg * kPi / 180.0, h = (hi - lo) / n;
    auto m = [&](double phi) {
        const double s = std::sin(phi);
        return a * (1.0 - e2) / std::pow(1.0 - e2 * s * s, 1.5);
    };
    double sum = m(lo) + m(hi);
    for (int k = 1; k < n; ++k) sum += m(lo + k * h) * (k % 2 ? 4.0 : 2.0);
    return std::fabs(sum * h / 3.0);
}

// With the aircraft's limits the legs are the lowest profile's, thinned, and
// are checked in degrees as flown all the same.
TEST(LinesGeographic, TheAircraftsLimitsHoldOnAGridInDegrees) {
    LoadedRaster raster;
    ASSERT_FALSE(read_raster(test_grid(kCprm), raster));
    std::string why;
    const auto geodesy = lines::Geodesy::open(raster.georef.crs_wkt, why);
    ASSERT_TRUE(geodesy) << why;
    lines::FlightLimits limits;
    const double v = 140.0 * 1852.0 / 3600.0;
    limits.gradient = (1000.0 * 0.3048 / 60.0) / v;
    limits.curvature = 0.1 * 9.80665 / (v * v);
    const double clearance = 80.0;
    const Planned p = plan(raster.grid, raster.georef, *geodesy, 37.0, 6000.0, 0.0, clearance, limits);
    const DegreeCheck c = check_in_degrees(raster.grid, raster.georef, p.result, clearance);
    EXPECT_GT(c.legs, 1000u);
    EXPECT_EQ(c.below, 0u) << "lowest " << c.lowest;
    EXPECT_EQ(c.over_no_data, 0u);
    std::size_t legs = 0;
    for (const auto& line : p.result.lines)
        for (const auto& part : line.parts)
            for (std::size_t w = 0; w + 1 < part.waypoints.size(); ++w) {
                const auto &a = part.waypoints[w], &b = part.waypoints[w + 1];
                const double run = b.distance - a.distance;
                ASSERT_GT(run, 0.0);
                // Rounding up to the centimetre may steepen a leg by 1 cm.
                EXPECT_LE(std::fabs(b.altitude_geoid - a.altitude_geoid) - 0.01, limits.gradient * run + 1e-9)
                    << line.plan.label << " leg " << w;
                ++legs;
            }
    EXPECT_GT(legs, 1000u);
}

TEST(LinesGeographic, ATinyGridInDegreesIsMeasuredOnTheEllipsoid) {
    // 9 rows of 0.01 degree from 60 N, 13 columns of 0.02 degree from 10 E,
    // flat with one tall cell; WGS 84.
    GridArray grid = GridArray::allocate(9, 13);
    for (float& v : grid.values()) v = 100.0f;
    grid.at(4, 7) = 400.0f;
    Georeference g;
    g.x0 = 10.0;
    g.y0 = 60.0;
    g.de = 0.02;
    g.dv = 0.01;
    g.placed = true;
    std::string why;
    const auto geodesy = lines::Geodesy::open("EPSG:4326", why);
    ASSERT_TRUE(geodesy) << why;

    GridArray flat = GridArray::allocate(9, 13);
    for (float& v : flat.values()) v = 100.0f;
    const Planned level = plan(flat, g, *geodesy, 0.0, 101.0, 0.0, 30.0);
    for (const auto& line : level.result.lines) {
        ASSERT_EQ(line.parts.size(), 1u);
        EXPECT_EQ(line.parts.front().waypoints.size(), 2u) << "line " << line.plan.label << ": the points that "
                                                           << "only carry a line's course are dropped";
    }

    struct Case {
        double azimuth, spacing;
    };
    for (const Case& k : {Case{0.0, 101.0}, Case{90.0, 77.0}, Case{45.0, 90.0}, Case{-20.0, 60.0}}) {
        SCOPED_TRACE(k.azimuth);
        const double clearance = 30.0;
        const Planned p = plan(grid, g, *geodesy, k.azimuth, k.spacing, 0.0, clearance);
        const DegreeCheck c = check_in_degrees(grid, g, p.result, clearance);
        EXPECT_EQ(c.below, 0u) << "lowest " << c.lowest;
        EXPECT_EQ(c.over_no_data, 0u);
        ASSERT_EQ(p.layout.spacing.size(), 1u);
        EXPECT_NEAR(p.layout.spacing[0].least, k.spacing, 1e-3);
        EXPECT_NEAR(p.layout.spacing[0].most, k.spacing, 1e-3);
        double highest = 0.0;
        for (const auto& line : p.result.lines)
            for (const auto& part : line.parts)
                for (const auto& w : part.waypoints) highest = std::max(highest, w.altitude_geoid);
        EXPECT_GE(highest, 400.0 + clearance) << "a line over the tall cell's squares climbs over it";
        if (k.azimuth != 0.0) continue;
        // The line through the survey's centre is a meridian: its length
        // over the data (row 1 to row 9) is the meridian arc.
        bool found = false;
        for (const auto& line : p.result.lines) {
            ASSERT_EQ(line.parts.size(), 1u);
            const auto& part = line.parts.front();
            if (std::fabs(part.waypoints.front().at.x - part.waypoints.back().at.x) > 1e-9) continue;
            found = true;
            EXPECT_NEAR(part.waypoints.front().at.y, 60.0, 1e-9);
            EXPECT_NEAR(part.waypoints.back().at.y, 60.08, 1e-9);
            EXPECT_NEAR(part.end - part.start, meridian_arc(60.0, 60.08), 1e-3);
        }
        EXPECT_TRUE(found) << "an odd number of lines has one on the centre's meridian";
    }
}

// An area in longitude and latitude and planned lines in the grid's degrees:
// lines across the area are its meridian extent plus the run-ins long and
// the spacing apart; a planned meridian is as long as the meridian arc, and
// a planned bend is a waypoint.
TEST(LinesGeographic, AreasAndPlannedLinesInDegrees) {
    const fs::path dir = scratch_dir("lines-degrees-area");
    std::ofstream(dir / "area.geojson")
        << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
        << R"("geometry":{"type":"Polygon","coordinates":[[[-39.4,-7.5],[-38.6,-7.5],[-38.6,-6.5],[-39.4,-6.5],[-39.4,-7.5]]]}}]})";
    const LinesOutcome area = run_lines({test_grid(kCprm), "--area", (dir / "area.geojson").string(), "--spacing",
                                         "5000", "--run-in", "1000", "--clearance", "80", "--summary-json", "-"});
    ASSERT_EQ(area.status, 0) << area.err;
    const auto a = nlohmann::json::parse(area.out);
    ASSERT_GT(a["lines"].size(), 15u);
    for (const auto& line : a["lines"])  // the parallels sag a few metres on the plane, and alike
        EXPECT_NEAR(line["planned_length_m"].get<double>(), meridian_arc(6.5, 7.5) + 2000.0, 5.0) << line["line"];
    ASSERT_EQ(a["planner"]["spacing"].size(), 1u);
    EXPECT_NEAR(a["planner"]["spacing"][0]["least_m"].get<double>(), 5000.0, 0.05);
    EXPECT_NEAR(a["planner"]["spacing"][0]["most_m"].get<double>(), 5000.0, 0.05);

    std::ofstream(dir / "planned.csv")
        << "line,x,y\nM,-39.2,-6.5\nM,-39.2,-8.0\nB,-39.5,-7.0\nB,-39.0,-7.2\nB,-38.4,-7.1\n";
    const LinesOutcome planned = run_lines({test_grid(kCprm), "--lines", (dir / "planned.csv").string(), "--clearance",
                                            "80", "--summary-json", "-", "--csv", (dir / "p.csv").string()});
    ASSERT_EQ(planned.status, 0) << planned.err;
    const auto p = nlohmann::json::parse(planned.out);
    ASSERT_EQ(p["lines"].size(), 2u);
    EXPECT_EQ(p["lines"][0]["line"], "M");
    EXPECT_NEAR(p["lines"][0]["planned_length_m"].get<double>(), meridian_arc(6.5, 8.0), 1e-3);
    std::ifstream csv(dir / "p.csv");
    bool bend = false;
    for (std::string row; std::getline(csv, row);)
        if (row.rfind("B,", 0) == 0) {
            std::vector<std::string> f;
            std::stringstream fields(row);
            for (std::string cell; std::getline(fields, cell, ',');) f.push_back(cell);
            if (f.size() > 4 && std::stod(f[3]) == -39.0 && std::fabs(std::stod(f[4]) + 7.2) < 1e-12) bend = true;
        }
    EXPECT_TRUE(bend) << "the bend of line B is a waypoint";
    fs::remove_all(dir);
}

// vellara-lines itself: a degree grid without its CRS is warned about with
// what to do; --cell-units degrees and --crs give the same lines; the CSV's
// eastings and northings are the grid's degrees; the summary gives the
// spacing.
TEST(LinesGeographic, TheProgramTakesDegreesAndSaysWhatToDoWithout) {
    const fs::path dir = scratch_dir("lines-degrees");
    const fs::path bare = dir / "bare.grd";  // the grid without its sidecar: no CRS
    fs::copy_file(test_grid(kCprm), bare);
    const std::string with_crs = test_grid(kCprm);
    auto csv_of = [&](const std::string& name) {
        std::ifstream in(dir / name);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    auto args = [&](const std::string& grid, const std::string& csv, std::vector<std::string> more) {
        std::vector<std::string> a{grid, "--spacing", "10000", "--clearance", "80", "--csv", (dir / csv).string()};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };

    const LinesOutcome sidecar = run_lines(args(with_crs, "sidecar.csv", {"--summary-json", "-"}));
    ASSERT_EQ(sidecar.status, 0) << sidecar.err;
    EXPECT_EQ(sidecar.err, "");
    const auto json = nlohmann::json::parse(sidecar.out);
    ASSERT_EQ(json["planner"]["spacing"].size(), 1u);
    EXPECT_NEAR(json["planner"]["spacing"][0]["least_m"].get<double>(), 10000.0, 0.01);
    EXPECT_NEAR(json["planner"]["spacing"][0]["most_m"].get<double>(), 10000.0, 0.01);
    // The first row: easting and northing in degrees, the same as longitude
    // and latitude on this WGS 84 grid.
    const std::string table = csv_of("sidecar.csv");
    std::istringstream rows(table);
    std::string header, first;
    std::getline(rows, header);
    std::getline(rows, first);
    std::vector<std::string> cells;
    std::stringstream fields(first);
    for (std::string f; std::getline(fields, f, ',');) cells.push_back(f);
    ASSERT_GE(cells.size(), 7u) << first;
    EXPECT_EQ(cells[3], cells[5]);
    EXPECT_EQ(cells[4], cells[6]);
    EXPECT_GT(std::stod(cells[3]), -40.5);
    EXPECT_LT(std::stod(cells[3]), -37.6);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::vector<const char*> says;
        bool same_as_sidecar;
    };
    const std::vector<Case> cases{
        {"no crs",
         args(bare.string(), "bare.csv", {}),
         0,
         {"looks like degrees", "--crs", "--cell-units degrees", "--cell-units as-stored"},
         false},
        {"degrees", args(bare.string(), "degrees.csv", {"--cell-units", "degrees"}), 0, {"WGS 84"}, true},
        {"crs", args(bare.string(), "crs.csv", {"--crs", "EPSG:4326"}), 0, {}, true},
        {"as stored", args(bare.string(), "stored.csv", {"--cell-units", "as-stored"}), 0, {"no CRS"}, false},
        {"degrees on a projected crs",
         args(bare.string(), "x.csv", {"--crs", "EPSG:26909", "--cell-units", "degrees"}),
         2,
         {"projected"},
         false},
        {"as stored on degrees", args(with_crs, "y.csv", {"--cell-units", "as-stored"}), 2, {"geographic"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LinesOutcome r = run_lines(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const char* text : c.says) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
        if (c.status == 0 && std::string(c.name) != "degrees") {
            EXPECT_EQ(r.err.find("looks like degrees") == std::string::npos, std::string(c.name) != "no crs");
        }
        const std::string csv = c.args[6];
        if (c.same_as_sidecar) {
            EXPECT_EQ(csv_of(fs::path(csv).filename().string()), table);
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vellara::testing
