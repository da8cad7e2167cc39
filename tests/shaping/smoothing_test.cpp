/*
 * Checks the smoothing of single profiles and the threaded row and column passes against
 * hand-worked results and a plain reference, mostly bit for bit. The profile tests give the same
 * values to smooth_profile and to the reference, then compare both the values and the number of
 * double sweeps. The pass tests fill a grid, allocate a Workspace for a number of threads and a
 * longest profile, run the passes in order, and read back the grid and the bar positions that a
 * RecordingSink collected. plain_smoothing spells out the stopping rule that the sweep counts in
 * the worked table also follow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "shaping/passes.hpp"
#include "shaping/reference.hpp"
#include "support/profiles.hpp"
#include "support/recording.hpp"
#include "support/terrain.hpp"

namespace vellara {
namespace {

// Marks a no-data cell in the tables. A second difference that would include one is not taken.
constexpr float X = DUMMY_VALUE;

// One hand-worked profile: the values before and after smoothing, the limits, and the count of
// double sweeps that the stopping rule gives.
struct ProfileCase {
    const char* name;
    std::vector<float> in;
    // D is passed as max_step_change, which the largest second difference is tested against, and S
    // as max_height_step.
    float D, S;
    // May be negative or below 2; one double sweep is made even then.
    std::int32_t limit;
    std::vector<float> out;
    std::int32_t double_sweeps;  // as the plain reading makes them
};

// The instances run under the suite name Worked/SmoothProfile, so the plain TESTs below that use
// the name SmoothProfile do not mix with this fixture.
class SmoothProfile : public ::testing::TestWithParam<ProfileCase> {};

// Runs the plain pass on a single row profile (NV = 1) and the production
// profile smoothing, and checks both against the worked result.
TEST_P(SmoothProfile, GivesTheWorkedResultAfterTheWorkedNumberOfDoubleSweeps) {
    const auto& c = GetParam();
    const SmoothingParameters limits{c.D, c.S, c.limit, DUMMY_VALUE};
    std::vector<float> grid = c.in, work(c.in.size() + 1);
    reference::FILROW(grid, 1, std::int32_t(c.in.size()), work, limits, 0.0f, nullptr);
    EXPECT_EQ(grid, c.out);

    // Scratch is asked for by profile length through smoothing_scratch_floats, because
    // smooth_profile does nothing when it gets less.
    std::vector<float> fast = c.in, scratch(smoothing_scratch_floats(c.in.size()));
    const ProfileSmoothing done = smooth_profile(fast, limits, scratch);
    EXPECT_TRUE(testing::same_bits(fast, c.out));
    // The production code may leave out double sweeps and report them as saved, so only the sum is
    // comparable with the plain count.
    EXPECT_EQ(done.double_sweeps + done.double_sweeps_saved, c.double_sweeps);
}

// The limit_ cases share {2, 2, 4, 5}, which the sweeps leave as it is. Its largest second
// difference, 2 - 2*2 + 4 = 2, stays above D = 1, so the iteration limit alone decides the count.
// Profiles with no usable window, such as two_values, measure -999999 and so stop after the second
// double sweep. The names become test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Worked, SmoothProfile,
    ::testing::Values(ProfileCase{"falling_end", {10, 0, 0, 0, 0}, 0.5f, 1, 15, {10, 9, 8, 7, 6}, 2},
                      ProfileCase{"rising_end", {0, 0, 0, 0, 10}, 0.5f, 1, 15, {6, 7, 8, 9, 10}, 2},
                      ProfileCase{"peak", {0, 0, 10, 0, 0}, 1, 100, 15, {8, 9.5f, 10, 9.5f, 8}, 2},
                      // Largest second difference 1.1875, 1.046875, ... reaching exactly 1 after the 13th.
                      ProfileCase{"slow_convergence", {3, 0, 0, 3}, 1, 2, 15, {3, 2, 2, 3}, 13},
                      // Never changes and never meets D: the full 14 double sweeps.
                      ProfileCase{"never_within_limit", {2, 2, 4, 5}, 1, 2, 15, {2, 2, 4, 5}, 14},
                      ProfileCase{"ends_never_drop_limited", {0, 10, 10, 0}, 100, 1, 15, {0, 10, 10, 0}, 2},
                      ProfileCase{"ends_raised_by_curvature", {0, 10, 10, 0}, 0.5f, 1, 15, {9.5f, 10, 10, 9.5f}, 2},
                      ProfileCase{"two_values", {5, -5}, 0.5f, 1, 15, {5, -5}, 2},
                      ProfileCase{"all_windows_no_data", {1, X, 7, X, 1}, 0.5f, 1, 15, {1, X, 7, X, 1}, 2},
                      ProfileCase{"limit_1", {2, 2, 4, 5}, 1, 2, 1, {2, 2, 4, 5}, 1},
                      ProfileCase{"limit_2", {2, 2, 4, 5}, 1, 2, 2, {2, 2, 4, 5}, 2},
                      ProfileCase{"limit_3", {2, 2, 4, 5}, 1, 2, 3, {2, 2, 4, 5}, 2},
                      ProfileCase{"limit_4", {2, 2, 4, 5}, 1, 2, 4, {2, 2, 4, 5}, 3},
                      ProfileCase{"limit_negative", {2, 2, 4, 5}, 1, 2, -5, {2, 2, 4, 5}, 1},
                      // A NaN limit D never compares above, so the loop ends after its first pass.
                      ProfileCase{"nan_rate", {2, 2, 4, 5}, NAN, 2, 15, {2, 2, 4, 5}, 2}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The profile needs 13 double sweeps to come within D = 1, but a limit of 6 stops it after 5. With
// a limit of 15 up to 14 are allowed, so the same start finishes.
TEST(SmoothProfile, SlowConvergenceLimitedByTheIterationLimitIsUnfinished) {
    std::vector<float> p{3, 0, 0, 3}, scratch(smoothing_scratch_floats(4));
    const ProfileSmoothing done = smooth_profile(p, {1, 2, 6, DUMMY_VALUE}, scratch);
    EXPECT_EQ(done.double_sweeps, 5);
    EXPECT_TRUE(done.unfinished);
    std::vector<float> q{3, 0, 0, 3};
    EXPECT_FALSE(smooth_profile(q, {1, 2, 15, DUMMY_VALUE}, scratch).unfinished);
}

// The plain reading of one profile's smoothing; returns its double sweeps.
std::int32_t plain_smoothing(std::vector<float>& w, const SmoothingParameters& limits) {
    // The sweep runs forward, then over the reversed profile, which makes it a backward sweep. The
    // second reversal puts the values back in their own order; without it the next double sweep
    // would start from the wrong end and the caller would get a reversed profile.
    auto double_sweep = [&] {
        reference::FILDRV2(w, limits.max_step_change, limits.max_height_step, limits.dummy);
        reference::FLIPV(w);
        reference::FILDRV2(w, limits.max_step_change, limits.max_height_step, limits.dummy);
        reference::FLIPV(w);
    };
    double_sweep();
    std::int32_t sweeps = 1;
    // With a limit below 2 the second difference is never measured: one double sweep is the whole
    // smoothing.
    if (limits.iteration_limit < 2) return sweeps;
    // The counter starts at 2 and goes up before it is compared, so the loop ends with one double
    // sweep fewer than the counter. Limits 2 and 3 both allow 2 double sweeps, 4 allows 3, and 15
    // allows 14.
    for (std::int32_t counter = 2;;) {
        double_sweep();
        ++sweeps;
        const float m = reference::DERIVEE(w, limits.dummy);
        ++counter;
        // Written as a negated "greater than" so that a NaN limit ends the loop, as does a second
        // difference exactly equal to the limit. Turning it into "less or equal" would keep
        // looping on NaN.
        if (!(double(m) > double(limits.max_step_change))) break;
        if (!(counter < limits.iteration_limit)) break;
    }
    return sweeps;
}

// The worklist smoothing, which after the first double sweep runs only the
// windows next to a change, against the plain reading on profiles of every
// kind and limits from ordinary to degenerate: the same bits and the same
// number of double sweeps, made or saved.
TEST(SmoothProfile, MatchesThePlainReadingOnRandomProfilesBitForBit) {
    // The fixed seed repeats the same trials in each run, so the trial number in a failure message
    // is enough to find the case again.
    testing::Random random(77);
    const float limits[] = {0.0f, 0.01f, 0.2f, 0.5f, 1.0f, 1.25f, 2.5f, 1.0e-30f, -1.0f, INFINITY, NAN, 1.0e30f};
    // Sized once for more than the longest profile, 399 values, and reused by each trial. What a
    // longer profile left in it must therefore not influence a shorter one that follows.
    std::vector<float> scratch(smoothing_scratch_floats(400));
    for (int trial = 0; trial < 6000; ++trial) {
        // Every fiftieth trial is long, 200 to 399 values. The others have 0 to 69, which includes
        // the empty profile and those of one or two values that have no second difference at all.
        const std::size_t n = trial % 50 == 0 ? 200 + random.below(200) : random.below(70);
        const auto profile = testing::adversarial_profile(random, n);
        // The iteration limit runs from 0 to 16, on both sides of the special case below 2. Braces
        // evaluate their elements from left to right, so the draws keep a fixed order; a call with
        // parentheses would not promise that.
        const SmoothingParameters own{limits[random.below(std::size(limits))], limits[random.below(std::size(limits))],
                                      std::int32_t(random.below(17)), DUMMY_VALUE};
        std::vector<float> plain = profile, fast = profile;
        const std::int32_t sweeps = plain_smoothing(plain, own);
        const ProfileSmoothing done = smooth_profile(fast, own, scratch);
        // Compared by bits because a profile may hold NaN, which never equals itself under
        // ordinary comparison.
        ASSERT_TRUE(testing::same_bits(plain, fast)) << "trial " << trial << " D " << own.max_step_change << " S "
                                                     << own.max_height_step << " limit " << own.iteration_limit;
        ASSERT_EQ(done.double_sweeps + done.double_sweeps_saved, sweeps) << "trial " << trial;
    }
}

// Too little scratch is the caller's fault: nothing is done.
TEST(SmoothProfile, ShortScratchDoesNothing) {
    // One float short of what five values need. With enough scratch these values and limits would
    // give 10, 9, 8, 7, 6, so an unchanged profile shows that no sweep ran.
    std::vector<float> p{10, 0, 0, 0, 0}, scratch(smoothing_scratch_floats(5) - 1);
    const ProfileSmoothing done = smooth_profile(p, {0.5f, 1, 15, DUMMY_VALUE}, scratch);
    EXPECT_EQ(done.double_sweeps, 0);
    EXPECT_EQ(p, (std::vector<float>{10, 0, 0, 0, 0}));
}

// A largest second difference equal to D is within it, whether the sweeps
// reach it (3, 0, 0, 3 after 13) or the profile starts there and never
// changes (0, 0, 1): no profile is counted unfinished, by a pass either.
TEST(SmoothProfile, ASecondDifferenceOfExactlyDIsFinished) {
    for (const std::vector<float>& start : {std::vector<float>{3, 0, 0, 3}, std::vector<float>{0, 0, 1}}) {
        std::vector<float> p = start, scratch(smoothing_scratch_floats(p.size()));
        EXPECT_FALSE(smooth_profile(p, {1, 2, 15, DUMMY_VALUE}, scratch).unfinished);
        // The same profile as a grid of one row, to check that the pass counts unfinished profiles
        // by the same rule as smooth_profile.
        GridArray row = GridArray::allocate(1, std::int32_t(start.size()));
        std::copy(start.begin(), start.end(), row.values().begin());
        const auto work = Workspace::allocate(1, start.size());
        EXPECT_EQ(FILROW(row, *work, {1, 2, 15, DUMMY_VALUE}, 0, nullptr).unfinished_profiles, 0);
    }
    // Just above D, the never-changing profile is unfinished.
    std::vector<float> above{0, 0, 1.0000001f}, scratch(smoothing_scratch_floats(above.size()));
    // The last value is the next float above 1, so the second difference 0 - 2*0 + 1.0000001
    // exceeds D by the smallest possible step.
    EXPECT_TRUE(smooth_profile(above, {1, 2, 15, DUMMY_VALUE}, scratch).unfinished);
}

// Fills a grid in storage order, row after row. The copy is unchecked, so values must not hold
// more than nv * ne elements.
GridArray grid_from(std::int32_t nv, std::int32_t ne, const std::vector<float>& values) {
    GridArray grid = GridArray::allocate(nv, ne);
    std::copy(values.begin(), values.end(), grid.values().begin());
    return grid;
}

// Copies the cells out in the order grid_from takes them, so the two undo each other.
std::vector<float> values_of(const GridArray& grid) { return {grid.values().begin(), grid.values().end()}; }

// The run's four smoothing passes on a 5 x 5 grid with one raised cell.
TEST(SmoothingPasses, FiveByFiveGridAfterFourPassesWithItsBarPositions) {
    std::vector<float> v(25, 0.0f);
    // The centre cell, row 2 and column 2. The first row pass turns its row into 8, 9.5, 10, 9.5,
    // 8, and the first column pass spreads each of these down its column: the 8 becomes 6, 7.5, 8,
    // 7.5, 6. The grid then meets the limits, so the last two passes change no value and only move
    // the bar.
    v[2 + 2 * 5] = 10.0f;
    GridArray grid = grid_from(5, 5, v);
    const auto work = Workspace::allocate(1, 5);
    ASSERT_TRUE(work);
    testing::RecordingSink bar;
    // S = 100 is too large to act here, so D alone shapes the result.
    const SmoothingParameters limits{1, 100, 15, DUMMY_VALUE};
    // The number before the sink is where the pass starts on the bar. Each pass covers 25 points,
    // so the four start at 0, 25, 50 and 75.
    FILROW(grid, *work, limits, 0, &bar);
    FILCOL(grid, *work, limits, 25, &bar);
    FILROW(grid, *work, limits, 50, &bar);
    FILCOL(grid, *work, limits, 75, &bar);
    const std::vector<float> outer{6, 7.5f, 8, 7.5f, 6}, inner{7.5f, 9, 9.5f, 9, 7.5f}, middle{8, 9.5f, 10, 9.5f, 8};
    // The result is symmetric about the middle row, so three distinct rows describe all five.
    const std::vector<float>* rows[] = {&outer, &inner, &middle, &inner, &outer};
    for (std::size_t i = 0; i < 5; ++i)
        for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(grid.at(i, j), (*rows[i])[j]) << i << "," << j;
    std::vector<std::int32_t> expected;
    // Five profiles share the 25 points of a pass, which gives one update every 5 points.
    for (int p = 5; p <= 100; p += 5) expected.push_back(p);
    EXPECT_EQ(bar.positions, expected);
}

TEST(SmoothingPasses, BarPositionsForThreeProfilesPerPass) {
    // The grid is flat, so only the bar matters. Three profiles share 25 points and the position
    // is cut to a whole number: 8.33 gives 8, 16.67 gives 16, then 25. The next pass adds its
    // start first, so 25 + 16.67 gives 41.
    GridArray grid = grid_from(3, 3, std::vector<float>(9, 1.0f));
    const auto work = Workspace::allocate(1, 3);
    testing::RecordingSink bar;
    const SmoothingParameters limits{1, 1, 15, DUMMY_VALUE};
    FILROW(grid, *work, limits, 0, &bar);
    FILCOL(grid, *work, limits, 25, &bar);
    FILROW(grid, *work, limits, 50, &bar);
    FILCOL(grid, *work, limits, 75, &bar);
    EXPECT_EQ(bar.positions, (std::vector<std::int32_t>{8, 16, 25, 33, 41, 50, 58, 66, 75, 83, 91, 100}));
}

TEST(SmoothingPasses, NoProfilesMeansNoBarUpdate) {
    // No rows, though each would have four cells: there is no profile to divide the 25 points
    // among.
    GridArray grid = GridArray::allocate(0, 4);
    const auto work = Workspace::allocate(1, 4);
    testing::RecordingSink bar;
    FILROW(grid, *work, {1, 1, 15, DUMMY_VALUE}, 0, &bar);
    EXPECT_TRUE(bar.positions.empty());
}

// The threaded passes equal the plain reading bit for bit, whatever the
// number of threads, on terrain and on grids full of special values; no value
// decreases and no-data cells stay as they were.
TEST(SmoothingPasses, ThreadedPassesEqualThePlainReadingBitForBit) {
    testing::Random random(5);
    struct Shape {
        std::int32_t nv, ne;
    };
    // One row or one column leaves profiles of a single value in one direction and fewer profiles
    // than threads in the other. The unequal sides would expose a swap of nv and ne.
    for (const Shape& shape : {Shape{1, 40}, Shape{40, 1}, Shape{33, 47}, Shape{64, 17}, Shape{100, 120}}) {
        for (int kind = 0; kind < 2; ++kind) {
            GridArray grid = kind == 0 ? testing::synthetic_terrain(shape.nv, shape.ne, std::uint64_t(shape.nv))
                                       : GridArray::allocate(shape.nv, shape.ne);
            if (kind == 1) {
                const auto p = testing::adversarial_profile(random, grid.size());
                std::copy(p.begin(), p.end(), grid.values().begin());
            }
            const std::vector<float> input = values_of(grid);
            const SmoothingParameters limits{0.5f, kind == 0 ? 1.25f : 2.0f, 15, DUMMY_VALUE};

            std::vector<float> plain = input;
            // One buffer serves rows and columns, so it must hold the longer of the two. The
            // Workspace below is sized by the same rule.
            std::vector<float> work1(std::size_t(std::max(shape.nv, shape.ne)));
            for (int round = 0; round < 2; ++round) {
                reference::FILROW(plain, shape.nv, shape.ne, work1, limits, 0, nullptr);
                reference::FILCOL(plain, shape.nv, shape.ne, work1, limits, 0, nullptr);
            }
            for (int threads : {1, 3, 8}) {
                // Each thread count starts again from the saved input, since the passes change the
                // grid in place.
                GridArray fast = grid_from(shape.nv, shape.ne, input);
                const auto work = Workspace::allocate(threads, std::size_t(std::max(shape.nv, shape.ne)));
                testing::RecordingSink bar;
                for (int round = 0; round < 2; ++round) {
                    FILROW(fast, *work, limits, float(50 * round), &bar);
                    FILCOL(fast, *work, limits, float(50 * round + 25), &bar);
                }
                ASSERT_TRUE(testing::same_bits(values_of(fast), plain))
                    << shape.nv << "x" << shape.ne << " kind " << kind << " threads " << threads;
                // Threads may finish profiles out of order, yet the reported position must never
                // go back.
                EXPECT_TRUE(std::is_sorted(bar.positions.begin(), bar.positions.end()));
                EXPECT_EQ(bar.positions.back(), 100);
            }
            // Checking the plain result is enough, because the threaded ones were just shown to
            // equal it bit for bit.
            for (std::size_t k = 0; k < input.size(); ++k) {
                if (input[k] == DUMMY_VALUE || std::isnan(input[k]))
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(plain[k]), std::bit_cast<std::uint32_t>(input[k]));
                else
                    ASSERT_GE(plain[k], input[k]);
            }
        }
    }
}

// Limits given profile by profile (a geographic grid's rows each have their
// own cell size) act on each profile exactly as that profile's scalar limits
// would; the valley width likewise, a width below 2 leaving its profile alone.
TEST(SmoothingPasses, LimitsByProfileActOnEachProfileAsItsOwnScalarLimits) {
    const std::int32_t nv = 23, ne = 31;
    const GridArray terrain = testing::synthetic_terrain(nv, ne, 11);
    const std::vector<float> input = values_of(terrain);
    std::vector<float> steps(static_cast<std::size_t>(nv));
    std::vector<std::int32_t> widths(static_cast<std::size_t>(nv));
    for (std::int32_t i = 0; i < nv; ++i) {
        // Steps from 0.25 to 1 in eighths, repeating every 7 rows, so neighbouring rows differ and
        // a limit taken from the wrong row can show.
        steps[std::size_t(i)] = 0.25f + 0.125f * float(i % 7);
        // Every fifth row gets width 1, which switches valley filling off for it; the others get 2
        // to 10.
        widths[std::size_t(i)] = i % 5 == 0 ? 1 : 2 + i % 9;
    }
    // The scalar 99, here and for the valley width, is a decoy: the values by profile must take
    // its place, and a pass that still used it would differ from the single rows.
    SmoothingParameters by_profile{0.5f, 99.0f, 15, DUMMY_VALUE};
    by_profile.max_height_step_by_profile = steps;
    ValleyParameters valleys_by_profile{99, 2};
    valleys_by_profile.width_in_cells_by_profile = widths;

    for (int threads : {1, 4}) {
        GridArray grid = grid_from(nv, ne, input);
        const auto work = Workspace::allocate(threads, std::size_t(std::max(nv, ne)));
        FILROW(grid, *work, by_profile, 0, nullptr);
        FILL_VALLEY_ROW(grid, *work, valleys_by_profile, 0, nullptr);
        for (std::int32_t i = 0; i < nv; ++i) {
            // The row is taken from the untouched terrain, not from grid, which has already been
            // through both passes.
            GridArray row = GridArray::allocate(1, ne);
            for (std::int32_t j = 0; j < ne; ++j)
                row.at(0, std::size_t(j)) = terrain.at(std::size_t(i), std::size_t(j));
            const auto one = Workspace::allocate(1, std::size_t(ne));
            // The same two passes in the same order as on the whole grid, since the valley pass
            // works on what the smoothing left.
            FILROW(row, *one, {0.5f, steps[std::size_t(i)], 15, DUMMY_VALUE}, 0, nullptr);
            FILL_VALLEY_ROW(row, *one, {widths[std::size_t(i)], 2}, 0, nullptr);
            for (std::int32_t j = 0; j < ne; ++j)
                ASSERT_TRUE(testing::same_bits(std::vector<float>{grid.at(std::size_t(i), std::size_t(j))},
                                               std::vector<float>{row.at(0, std::size_t(j))}))
                    << "row " << i << " element " << j << " threads " << threads;
        }
    }
}

}  // namespace
}  // namespace vellara
