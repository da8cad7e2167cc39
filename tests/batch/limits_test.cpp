// The batch command's surface that keeps its promises (--within-limits),
// its limits in the aircraft's terms, and --check's exit status. The limits
// are checked on the written files by a count written apart from the stage.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "raster/raster.hpp"
#include "raster/raster_support.hpp"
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

// --check's exit status: 3 when the verdict is over and nothing else went
// wrong; a grid without data has no verdict of over; a side output that
// fails says so with 4, whatever the verdict. The rows of three start with a
// 1000 m cliff the smoothing cannot bend within its iterations (S 1000 m);
// the limits stage can. A file size limit of 1000 bytes lets the grid (872
// bytes) be written but not its report.
TEST_F(Limits, CheckExitsWithTheVerdictOrASideOutputsFailure) {
    GridArray cliff = GridArray::allocate(3, 30);
    for (float& v : cliff.values()) v = 0.0f;
    cliff.at(1, 0) = 1000.0f;
    testing::write_grid_file(dir / "cliff.grd", {.NE = 30, .NV = 3}, cliff);
    GridArray empty = GridArray::allocate(3, 30);
    for (float& v : empty.values()) v = DUMMY_VALUE;
    testing::write_grid_file(dir / "empty.grd", {.NE = 30, .NV = 3}, empty);
    struct Case {
        const char* name;
        std::string grid;
        std::vector<std::string> args;
        rlim_t room;  // 0: no limit
        int status;
    };
    for (const Case& c : {
             Case{"over", path("cliff.grd"), {}, 0, 3},
             Case{"within", path("cliff.grd"), {"--within-limits"}, 0, 0},
             Case{"no data", path("empty.grd"), {}, 0, 0},
             Case{"over, its report not written", path("cliff.grd"), {}, 1000, 4},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{c.grid, path("out.grd"), "--check",     "-q", "--slope", "4000", "--width",
                                      "0",    "--report-json", path("r.json")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
        if (c.room > 0) {
            rlimit limited = old;
            limited.rlim_cur = c.room;
            EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        }
        const auto o = run_batch(args);
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_TRUE(fs::exists(path("out.grd")));
        EXPECT_EQ(fs::exists(path("r.json")), c.room == 0);
        fs::remove(path("out.grd"));
        fs::remove(path("r.json"));
    }
}

// A geographic grid: every row keeps the limits of its own metric cell
// width (slope x width / 100; a vertical acceleration's step change over the
// time a cell takes), every column those of the smallest north-south size
// any column meets; and the report counts each row's drops against its own
// step. The sizes by hand on WGS 84: N cos(phi) dlambda along rows, M dphi
// along columns.
TEST_F(Limits, AGeographicGridKeepsEachProfilesOwnMetricLimits) {
    // At 60 N a row's cells are half as long as a column's. A trough across
    // the rows bends by 0.4 per cell, between the rows' step change (0.115)
    // and the columns' (0.46).
    std::vector<float> by_vector;
    for (std::int32_t i = 0; i < 30; ++i)
        for (std::int32_t j = 0; j < 40; ++j)
            by_vector.push_back(float(500.0 + 0.2 * (j - 19.5) * (j - 19.5) + 0.01 * i));
    testing::write_geosoft(dir / "north.grd", {.NE = 40, .NV = 30, .DE = 0.001, .DV = 0.001, .X0 = 10, .Y0 = 60},
                           by_vector);
    // The last row lies on the pole itself, where a row's cells have no length.
    testing::write_geosoft(dir / "pole.grd", {.NE = 5, .NV = 3, .DE = 0.25, .DV = 0.25, .Y0 = 89.5},
                           std::vector<float>(by_vector.begin(), by_vector.begin() + 15));
    const double kn = 1852.0 / 3600.0;
    struct Case {
        const char* name;
        std::string grid;
        std::vector<std::string> args;
        double slope, rate, accel_g, speed;  // rate: the step change when no acceleration is given
        bool within_limits;
    };
    const std::string cprm = testing::test_grid("cprm_test_uncompressed.grd");
    const std::vector<std::string> slope_only{"--width", "0", "--rate", "1e30", "--slope", "2"};
    auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
        a.insert(a.end(), more);
        return a;
    };
    for (const Case& c : {
             Case{"CPRM, slope only", cprm, with(slope_only, {"--within-limits"}), 2, 1e30, 0, 0, true},
             // Smoothed only, the surface keeps drops over the rows' steps
             // (21.627 m at row 1, the columns' 21.719 m).
             Case{"CPRM, smoothed", cprm, slope_only, 2, 1e30, 0, 0, false},
             Case{"60 N, vertical acceleration",
                  path("north.grd"),
                  {"--cell-units", "degrees", "--width", "0", "--slope", "1000", "--vertical-accel", "0.01g", "--speed",
                   "100kn", "--within-limits"},
                  1000,
                  0,
                  0.01,
                  100 * kn,
                  true},
             // Smoothed only, the trough keeps second differences over the
             // rows' own step change but under the columns'.
             Case{"60 N, vertical acceleration, smoothed",
                  path("north.grd"),
                  {"--cell-units", "degrees", "--width", "0", "--slope", "1000", "--vertical-accel", "0.01g", "--speed",
                   "100kn"},
                  1000,
                  0,
                  0.01,
                  100 * kn,
                  false},
             Case{"a row on the pole",
                  path("pole.grd"),
                  {"--cell-units", "degrees", "--width", "0", "--within-limits"},
                  5,
                  0.5,
                  0,
                  0,
                  true},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{c.grid, path("out.grd"), "-q", "--report-json", path("r.json")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto o = run_batch(args);
        ASSERT_EQ(o.status, 0) << o.err;
        LoadedRaster in;
        ASSERT_FALSE(read_raster(c.grid, in));
        const GridArray out = read_grid(path("out.grd"));
        const double a = 6378137.0, f = 1.0 / 298.257223563, e2 = f * (2.0 - f), rad = 3.14159265358979323846 / 180.0;
        auto bend = [&](double metres) {
            return c.accel_g > 0 ? double(float(c.accel_g * 9.80665 * (metres / c.speed) * (metres / c.speed)))
                                 : double(float(c.rate));
        };
        std::vector<double> row_step(std::size_t(out.nv())), row_bend(std::size_t(out.nv()));
        double column_metres = 1e300;
        for (std::int32_t i = 0; i < out.nv(); ++i) {
            const double phi = (in.georef.y0 + i * in.georef.dv) * rad, s = std::sin(phi);
            const double n = a / std::sqrt(1.0 - e2 * s * s), m = a * (1.0 - e2) / std::pow(1.0 - e2 * s * s, 1.5);
            const double east_west = n * std::cos(phi) * in.georef.de * rad;
            row_step[std::size_t(i)] = double(float(c.slope * east_west / 100.0));
            row_bend[std::size_t(i)] = bend(east_west);
            column_metres = std::min(column_metres, m * in.georef.dv * rad);
        }
        const double column_step = double(float(c.slope * column_metres / 100.0));
        testing::CheckedLimits limits;
        limits.row_step = [&](std::int32_t i) { return row_step[std::size_t(i)]; };
        limits.row_bend = [&](std::int32_t i) { return row_bend[std::size_t(i)]; };
        limits.column_step = [&](std::int32_t) { return column_step; };
        limits.column_bend = [&](std::int32_t) { return bend(column_metres); };
        const auto rows = testing::count_over_limits(out, limits, true);
        const auto columns = testing::count_over_limits(out, limits, false);
        if (c.within_limits) {
            EXPECT_EQ(rows.over(), 0) << rows.pairs_over << " pairs, " << rows.windows_over << " windows";
            EXPECT_EQ(columns.over(), 0) << columns.pairs_over << " pairs, " << columns.windows_over << " windows";
        }
        // The rows' limits differ with latitude, and the run used them.
        EXPECT_NE(row_step.front(), row_step.back());
        const Json j = report_of(path("r.json"));
        EXPECT_EQ(j["rows"]["drops_over"]["over"].number, double(rows.pairs_over));
        EXPECT_EQ(j["columns"]["drops_over"]["over"].number, double(columns.pairs_over));
        EXPECT_EQ(j["rows"]["second_differences_over"]["over"].number, double(rows.windows_over));
        EXPECT_EQ(j["columns"]["second_differences_over"]["over"].number, double(columns.windows_over));
        if (!c.within_limits) {
            // Against the columns' limits the rows would count otherwise.
            testing::CheckedLimits uniform = limits;
            uniform.row_step = limits.column_step;
            uniform.row_bend = limits.column_bend;
            const auto as_columns = testing::count_over_limits(out, uniform, true);
            EXPECT_GT(rows.over(), 0);
            if (rows.pairs_over > 0) {
                EXPECT_NE(as_columns.pairs_over, rows.pairs_over);
            }
            if (rows.windows_over > 0) {
                EXPECT_NE(as_columns.windows_over, rows.windows_over);
            }
        }
    }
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
