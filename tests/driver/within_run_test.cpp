// The limits stage as the last stage of a run, on the real grids: the
// independent check finds nothing over the run's limits (beyond the rounding
// of stored floats it allows), and the surface lies on or above both the
// terrain and the surface the stages before it made.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "driver/run.hpp"
#include "support/grid_files.hpp"
#include "support/limits_check.hpp"
#include "support/profiles.hpp"
#include "support/recording.hpp"
#include "support/runs.hpp"

namespace vellara {
namespace {

namespace fs = std::filesystem;

// Copies of the grid as loaded, before the limits stage and as saved.
class Capture : public RunObserver {
public:
    // Each callback copies the cells, since a reference to the grid would show later changes:
    // shaping overwrites the grid it is given.
    void loaded(const GridArray& g) override { terrain = values(g); }
    void before_within_limits(const GridArray& g) override { shaped = values(g); }
    void processed(const GridArray& g) override {
        // Kept as a GridArray rather than a vector because count_over_limits needs the rows and
        // columns.
        output = GridArray::allocate(g.nv(), g.ne());
        std::copy(g.values().begin(), g.values().end(), output.values().begin());
    }
    static std::vector<float> values(const GridArray& g) { return {g.values().begin(), g.values().end()}; }
    // shaped stays empty unless before_within_limits is called, which the options test uses to
    // tell that the stage did not run.
    std::vector<float> terrain, shaped;
    GridArray output;
};

struct RunOfGrid {
    RunResult result;
    Capture seen;
};

// The observer points into the local run, so it is good only until run_grid returns. Each call
// writes the same out.grd in dir, so tests that compare runs use the captured cells, not the file.
RunOfGrid run_with_limits(const std::string& grid, const fs::path& dir, int threads, bool within) {
    RunOfGrid run;
    testing::RecordingHost host;
    RunOptions options;
    options.threads = threads;
    options.observer = &run.seen;
    options.within_limits = within;
    run.result = run_grid(testing::parameters_for(testing::test_grid(grid), (dir / "out.grd").string()), host, options);
    return run;
}

// Every no-data cell of lower must be no-data in upper too. Equal heights pass: 5.0 over 5.0 adds
// nothing to below. Cells that are too low are counted and reported as one failure, not one for
// each cell. The size check comes first because one index walks both grids; when it fails it
// leaves only this helper, and the calling test goes on.
void expect_on_or_above(const std::vector<float>& lower, const GridArray& upper, const char* what) {
    ASSERT_EQ(lower.size(), upper.size());
    std::int64_t below = 0;
    for (std::size_t c = 0; c < lower.size(); ++c) {
        if (lower[c] == DUMMY_VALUE) {
            EXPECT_EQ(upper.values()[c], DUMMY_VALUE) << c;
            continue;
        }
        below += upper.values()[c] < lower[c];
    }
    EXPECT_EQ(below, 0) << what;
}

class WithinLimitsRun : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { dir = testing::scratch_dir("within-run"); }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_P(WithinLimitsRun, TheRealGridKeepsEveryLimit) {
    const RunOfGrid run = run_with_limits(GetParam(), dir, 0, true);
    ASSERT_EQ(run.result.outcome, RunOutcome::Written);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(run.result.lowest.has_value());
    const LowestResult& stage = *run.result.lowest;
    EXPECT_FALSE(stage.out_of_memory);
    EXPECT_TRUE(stage.finish == LowestFinish::Mended || stage.finish == LowestFinish::Floor);
    // The bound is a lower one, so it may equal the mean raise reached but not exceed it.
    EXPECT_LE(stage.mean_bound, stage.mean_raise);
    // The limits come from what the run derived, so the check follows the parameters without
    // repeating their numbers.
    const RunDerived& d = *run.result.derived;
    const auto limits = testing::CheckedLimits::uniform(d.max_height_step, d.max_step_change);
    for (const bool rows : {true, false}) {
        const testing::LimitCounts c = testing::count_over_limits(run.seen.output, limits, rows);
        // Without this, a count that compared no pairs would pass the two checks below.
        EXPECT_GT(c.pairs, 0);
        EXPECT_EQ(c.pairs_over, 0) << (rows ? "rows" : "columns");
        EXPECT_EQ(c.windows_over, 0) << (rows ? "rows" : "columns");
    }
    expect_on_or_above(run.seen.terrain, run.seen.output, "terrain");
    expect_on_or_above(run.seen.shaped, run.seen.output, "the surface before the stage");
}

// GoogleTest allows only letters, digits and underscores in these names, so the dotted file name
// is cut to its first four letters, "witt" and "cprm". They must be unique: another grid starting
// with the same four needs a longer cut.
INSTANTIATE_TEST_SUITE_P(Grids, WithinLimitsRun,
                         ::testing::Values("wittichica_dem_486x485_25m_uncompressed.grd", "cprm_test_uncompressed.grd"),
                         [](const auto& grid) { return std::string(grid.param).substr(0, 4); });

// A suite name of its own, since GoogleTest does not let a plain TEST share a suite with the
// fixture's TEST_P.
TEST(WithinLimitsRunOptions, OffUnlessAskedForAndTheSameForEveryThreadCount) {
    const fs::path dir = testing::scratch_dir("within-options");
    const char* dem = "wittichica_dem_486x485_25m_uncompressed.grd";
    const RunOfGrid plain = run_with_limits(dem, dir, 4, false);
    EXPECT_FALSE(plain.result.lowest.has_value());
    EXPECT_TRUE(plain.seen.shaped.empty());
    const RunOfGrid one = run_with_limits(dem, dir, 1, true);
    const RunOfGrid many = run_with_limits(dem, dir, 8, true);
    EXPECT_TRUE(testing::same_bits(Capture::values(one.seen.output), Capture::values(many.seen.output)));
    // The stage starts from exactly what the run without it saves.
    EXPECT_TRUE(testing::same_bits(one.seen.shaped, Capture::values(plain.seen.output)));
    // There is no fixture to clean up here; the checks above are all EXPECT, so a failed one still
    // reaches this line.
    fs::remove_all(dir);
}

// The CPRM grid's cells are 0.00982 degrees: rows narrow towards the pole,
// so a geographic run has S and D per row. Limits here as a 5 % slope and a
// bend shrinking with the square of the cell width would give them.
TEST(WithinLimitsRunOptions, TheGeographicGridWithLimitsPerRow) {
    GridArray grid;
    {
        // The header is read first because its NV and NE size the array that LOADGRD fills. These
        // calls return something true on failure, hence ASSERT_FALSE.
        GridFile in;
        ASSERT_FALSE(GridFile::open_input(testing::test_grid("cprm_test_uncompressed.grd"), in));
        GRID_HEADER header;
        ASSERT_FALSE(read_header(in, header));
        grid = GridArray::allocate(header.NV, header.NE);
        ASSERT_FALSE(LOADGRD(in, grid));
    }
    // Taken before shape_grid, which replaces the terrain in grid with the surface.
    const std::vector<float> terrain = Capture::values(grid);
    // About 1093.16 m, so 5 % of it is a step of 54.66 m before the shrink by latitude.
    const double metres = 0.00982 * 111320.0;
    std::vector<float> row_S(std::size_t(grid.nv())), row_D(std::size_t(grid.nv()));
    for (std::size_t i = 0; i < row_S.size(); ++i) {
        // The latitudes are set here, from 20 degrees up by one cell per row, not read from the
        // header. Row 0 has cos 20 = 0.9397, giving S = 51.36 m and D = 1.766; both tighten as i
        // grows.
        const double shrink = std::cos((20.0 + 0.00982 * double(i)) * 3.14159265358979 / 180.0);
        row_S[i] = float(0.05 * metres * shrink);
        row_D[i] = float(2.0 * shrink * shrink);
    }
    RunDerived d;
    // These uniform values remain the columns' limits; the rows get their own below.
    d.max_height_step = float(0.05 * metres);
    d.max_step_change = 2.0f;
    d.width_in_cells = 3;
    ShapingLimits limits = ShapingLimits::uniform(d, true);
    limits.rows.max_height_step_by_profile = row_S;
    // matching() is handed limits.rows, so row_S is put in place before the call, while row_D is
    // set on its result.
    limits.within = WithinLimitsParameters::matching(limits.rows, limits.columns);
    limits.within.rows.max_step_change_by_profile = row_D;
    limits.within_limits_stage = true;
    int threads = 4;
    auto work = allocate_workspace(grid, threads);
    ASSERT_TRUE(work);
    testing::RecordingHost host;
    RunResult result;
    ASSERT_EQ(shape_grid(grid, *work, limits, host, nullptr, result), RunOutcome::Written);
    ASSERT_TRUE(result.lowest.has_value());
    EXPECT_EQ(result.lowest->finish, LowestFinish::Mended);
    // The checker reads the same floats the stage was given, widened to double, so rounding them
    // cannot make the two disagree.
    testing::CheckedLimits checked{[&](std::int32_t i) { return double(row_S[std::size_t(i)]); },
                                   [&](std::int32_t i) { return double(row_D[std::size_t(i)]); },
                                   [&](std::int32_t) { return double(d.max_height_step); },
                                   [&](std::int32_t) { return double(d.max_step_change); }};
    for (const bool rows : {true, false}) EXPECT_EQ(testing::count_over_limits(grid, checked, rows).over(), 0);
    expect_on_or_above(terrain, grid, "terrain");
}

}  // namespace
}  // namespace vellara
