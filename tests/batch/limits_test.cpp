// The batch command's surface that keeps its promises (--within-limits),
// its limits in the aircraft's terms, and --check's exit status. The limits
// are checked on the written files by a count written apart from the stage.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "raster/raster.hpp"
#include "report/json_check.hpp"
#include "support/grid_files.hpp"
#include "support/limits_check.hpp"
#include "support/runs.hpp"
#include "support/terrain.hpp"

namespace vellara {
namespace {

namespace fs = std::filesystem;
using testing::Json;
using testing::JsonReader;
using testing::run_batch;

class Limits : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testing::scratch_dir(std::string("limits-") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    fs::path dir;
};

GridArray read_grid(const std::string& path) {
    LoadedRaster loaded;
    EXPECT_FALSE(read_raster(path, loaded));
    return std::move(loaded.grid);
}

Json report_of(const std::string& path) {
    const auto bytes = testing::read_file(path);
    return JsonReader::parse(std::string(bytes.begin(), bytes.end()));
}

// On the real grids and on random terrain with no-data, the guarantee mode
// writes a surface with no pair over S and no second difference over D,
// judged "within the limits", at or above both the terrain and the surface
// the plain reading gives; --check exits 3 on the plain reading's surface
// and 0 on this one.
TEST_F(Limits, WithinLimitsKeepsEveryLimitOnRealAndRandomGrids) {
    testing::HeaderFields fields;
    fields.NV = 73;
    fields.NE = 91;
    testing::write_grid_file(dir / "random.grd", fields, testing::synthetic_terrain(73, 91, 17, true));
    struct Case {
        std::string grid;
        double S, D;  // the limits the run derives: slope 5 % of the cell size, rate 0.5
    };
    for (const Case& c : {Case{testing::test_grid("wittichica_dem_486x485_25m_uncompressed.grd"), 1.25, 0.5},
                          Case{path("random.grd"), 1.25, 0.5},
                          // Read as stored, the CPRM cells of 0.00982 give a step of 0.000491.
                          Case{testing::test_grid("cprm_test_uncompressed.grd"), double(0.000491f), 0.5}}) {
        SCOPED_TRACE(c.grid);
        const auto plain = run_batch({c.grid, path("plain.grd"), "--cell-units", "as-stored", "--check", "-q"});
        const auto kept = run_batch({c.grid, path("kept.grd"), "--cell-units", "as-stored", "--within-limits",
                                     "--check", "-q", "--report-json", path("kept.json")});
        ASSERT_EQ(kept.status, 0) << kept.err;
        EXPECT_EQ(report_of(path("kept.json"))["verdict"].text, "within");
        const GridArray terrain = read_grid(c.grid), before = read_grid(path("plain.grd")),
                        after = read_grid(path("kept.grd"));
        const auto limits = testing::CheckedLimits::uniform(c.S, c.D);
        const auto rows = testing::count_over_limits(after, limits, true);
        const auto columns = testing::count_over_limits(after, limits, false);
        EXPECT_EQ(rows.over() + columns.over(), 0) << "rows " << rows.pairs_over << "/" << rows.windows_over
                                                   << ", columns " << columns.pairs_over << "/" << columns.windows_over;
        EXPECT_GT(rows.pairs, 0);
        std::int64_t below = 0;
        for (std::size_t k = 0; k < after.size(); ++k) {
            const float t = terrain.values()[k], p = before.values()[k], a = after.values()[k];
            if (t == DUMMY_VALUE) {
                ASSERT_EQ(std::memcmp(&a, &t, 4), 0) << "a no-data cell changed";
                continue;
            }
            if (!(a >= p && a >= t)) ++below;
        }
        EXPECT_EQ(below, 0);
        if (plain.status == 3) {
            const auto again = run_batch({c.grid, path("plain2.grd"), "--check", "-q", "--cell-units", "as-stored"});
            EXPECT_EQ(again.status, 3);
        }
    }
    // On the defaults the real DEM is over its limits.
    EXPECT_EQ(
        run_batch({testing::test_grid("wittichica_dem_486x485_25m_uncompressed.grd"), path("d.grd"), "--check", "-q"})
            .status,
        3);
}

// A geographic grid, slope only: every row keeps slope x its own metric cell
// width / 100, every column slope x the smallest north-south size / 100.
TEST_F(Limits, AGeographicGridKeepsEachProfilesOwnMetricSlope) {
    const std::string cprm = testing::test_grid("cprm_test_uncompressed.grd");
    const auto o =
        run_batch({cprm, path("out.grd"), "--width", "0", "--rate", "1e30", "--within-limits", "-q", "--slope", "2"});
    ASSERT_EQ(o.status, 0) << o.err;
    LoadedRaster in;
    ASSERT_FALSE(read_raster(cprm, in));
    const GridArray out = read_grid(path("out.grd"));
    const double a = 6378137.0, f = 1.0 / 298.257223563, e2 = f * (2.0 - f), rad = 3.14159265358979323846 / 180.0;
    std::vector<double> row_step(std::size_t(out.nv()));
    double column_step = 1e300;
    for (std::int32_t i = 0; i < out.nv(); ++i) {
        const double phi = (in.georef.y0 + i * in.georef.dv) * rad, s = std::sin(phi);
        const double n = a / std::sqrt(1.0 - e2 * s * s), m = a * (1.0 - e2) / std::pow(1.0 - e2 * s * s, 1.5);
        row_step[std::size_t(i)] = double(float(2.0 * n * std::cos(phi) * in.georef.de * rad / 100.0));
        column_step = std::min(column_step, double(float(2.0 * m * in.georef.dv * rad / 100.0)));
    }
    testing::CheckedLimits limits;
    limits.row_step = [&](std::int32_t i) { return row_step[std::size_t(i)]; };
    limits.column_step = [&](std::int32_t) { return column_step; };
    limits.row_bend = limits.column_bend = [](std::int32_t) { return 1e30; };
    EXPECT_EQ(testing::count_over_limits(out, limits, true).pairs_over, 0);
    EXPECT_EQ(testing::count_over_limits(out, limits, false).pairs_over, 0);
    // The rows' steps differ with latitude, and the run used them.
    EXPECT_NE(row_step.front(), row_step.back());
}

// The limits in the aircraft's terms become the numbers the run uses: the
// same bits as giving those numbers directly.
TEST_F(Limits, TheAircraftsTermsGiveTheLimitsTheyStandFor) {
    const std::string dem = testing::test_grid("wittichica_dem_486x485_25m_uncompressed.grd");
    const auto terms = run_batch({dem, path("terms.grd"), "--climb-rate", "1000ft/min", "--speed", "140kn",
                                  "--vertical-accel", "0.1g", "--verbose", "--width", "300"});
    ASSERT_EQ(terms.status, 0) << terms.err;
    EXPECT_NE(terms.err.find("slope 7.0534 %"), std::string::npos) << terms.err;
    EXPECT_NE(terms.err.find("maximum step change 0.118159 per cell"), std::string::npos) << terms.err;
    // 100 x (1000 x 0.3048 / 60) / (140 x 1852 / 3600), rounded to a float;
    // 0.1 x 9.80665 x (25 / (140 x 1852 / 3600))^2.
    const double v = 140.0 * 1852.0 / 3600.0;
    const float slope = float(100.0 * (1000.0 * 0.3048 / 60.0) / v);
    const float rate = float(0.1 * 9.80665 * (25.0 / v) * (25.0 / v));
    char slope_text[32], rate_text[32];
    std::snprintf(slope_text, sizeof slope_text, "%.9g", double(slope));
    std::snprintf(rate_text, sizeof rate_text, "%.9g", double(rate));
    ASSERT_EQ(
        run_batch({dem, path("numbers.grd"), "--slope", slope_text, "--rate", rate_text, "--width", "300"}).status, 0);
    EXPECT_EQ(testing::read_file(path("terms.grd")), testing::read_file(path("numbers.grd")));

    struct Usage {
        std::vector<std::string> args;
        const char* says;
    };
    for (const Usage& u :
         {Usage{{"--climb-rate", "1000ft/min", "--speed", "140kn", "--slope", "5"}, "both give the slope"},
          Usage{{"--vertical-accel", "0.1", "--speed", "140kn", "--rate", "0.5"}, "both give the maximum"},
          Usage{{"--climb-rate", "1000ft/min"}, "--speed"}, Usage{{"--speed", "140kn"}, "sets no limit"},
          Usage{{"--climb-rate", "1000", "--speed", "140kn"}, "unit"},
          Usage{{"--climb-rate", "1000ft/min", "--speed", "140 mph"}, "unit"},
          Usage{{"--clearance", "-5"}, "--clearance"}}) {
        std::vector<std::string> args{dem, path("never.grd")};
        args.insert(args.end(), u.args.begin(), u.args.end());
        const auto o = run_batch(args);
        EXPECT_EQ(o.status, 2) << u.says;
        EXPECT_NE(o.err.find(u.says), std::string::npos) << o.err;
        EXPECT_FALSE(fs::exists(path("never.grd")));
    }
}

// The survey height is added to what is written; the check is of the
// surface, and the report gives the written surface's height above the
// terrain.
TEST_F(Limits, ClearanceIsAddedToTheWrittenSurfaceAndReported) {
    const std::string dem = testing::test_grid("wittichica_dem_486x485_25m_uncompressed.grd");
    ASSERT_EQ(run_batch({dem, path("surface.grd"), "-q"}).status, 0);
    const auto o = run_batch({dem, path("flown.grd"), "--clearance", "80", "--report-json", path("r.json"), "-q"});
    ASSERT_EQ(o.status, 0) << o.err;
    const GridArray surface = read_grid(path("surface.grd")), flown = read_grid(path("flown.grd"));
    const GridArray terrain = read_grid(dem);
    double lowest = 1e300;
    for (std::size_t k = 0; k < flown.size(); ++k) {
        const float s = surface.values()[k], f = flown.values()[k];
        if (s == DUMMY_VALUE) {
            EXPECT_EQ(f, DUMMY_VALUE);
            continue;
        }
        ASSERT_EQ(f, float(double(s) + 80.0));
        lowest = std::min(lowest, double(f) - double(terrain.values()[k]));
    }
    const Json j = report_of(path("r.json"));
    EXPECT_TRUE(j["clearance"]["given"].boolean);
    EXPECT_EQ(j["clearance"]["minimum"].number, lowest);
    EXPECT_GE(lowest, 80.0 - 1e-4);
}

// --lowest on the terrain: within the limits (--check exits 0), the width 0
// unless given, the JSON holding the engine's figures with the bound below
// the surface's mean; a surface it wrote, fed back in, comes out unchanged;
// and it will not be combined with --within-limits.
TEST_F(Limits, LowestKeepsTheLimitsSaysItsBoundAndLeavesAKeptSurfaceAlone) {
    testing::HeaderFields fields;
    fields.NV = 40;
    fields.NE = 46;
    testing::write_grid_file(dir / "terrain.grd", fields, testing::synthetic_terrain(40, 46, 23, true));
    const auto o = run_batch({path("terrain.grd"), path("low.grd"), "--lowest", "--cell-units", "as-stored", "--check",
                              "--report-json", path("low.json"), "-q"});
    ASSERT_EQ(o.status, 0) << o.err;
    const Json r = report_of(path("low.json"));
    EXPECT_EQ(r["parameters"]["width"].text, "0");
    EXPECT_EQ(r["parameters"]["lowest"].text, "on");
    ASSERT_TRUE(r["lowest"]["ran"].boolean);
    EXPECT_EQ(r["lowest"]["floor"].text, "the terrain");
    EXPECT_GT(r["lowest"]["iterations"].number, 0);
    EXPECT_LE(r["lowest"]["mean_bound"].number, r["lowest"]["mean_raise"].number);
    EXPECT_GT(r["lowest"]["mean_bound"].number, 0.0);
    const auto again = run_batch({path("low.grd"), path("again.grd"), "--lowest", "--cell-units", "as-stored", "-q"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(testing::read_file(path("again.grd")), testing::read_file(path("low.grd")));
    EXPECT_EQ(run_batch({path("terrain.grd"), path("x.grd"), "--lowest", "--within-limits"}).status, 2);
}

}  // namespace
}  // namespace vellara
