// The limits stage: its profile kernels on worked cases, the least-ness of
// its slope phase against shortest paths computed apart, and its whole
// result on random grids against the independent check.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <vector>

#include "shaping/within_limits.hpp"
#include "shaping/workspace.hpp"
#include "support/limits_check.hpp"
#include "support/profiles.hpp"
#include "support/terrain.hpp"

namespace vellara {
namespace {

constexpr float X = DUMMY_VALUE;
const float kNaN = std::bit_cast<float>(0x7FC01234u);
const float kInf = std::numeric_limits<float>::infinity();

GridArray grid_of(std::int32_t nv, std::int32_t ne, const std::vector<float>& values) {
    GridArray grid = GridArray::allocate(nv, ne);
    std::copy(values.begin(), values.end(), grid.values().begin());
    return grid;
}

GridArray copy_of(const GridArray& g) { return grid_of(g.nv(), g.ne(), {g.values().begin(), g.values().end()}); }

std::vector<float> values_of(const GridArray& g) { return {g.values().begin(), g.values().end()}; }

// Runs the whole stage with `threads` threads.
WithinLimitsResult run_stage(GridArray& grid, const WithinLimitsParameters& p, int threads) {
    const std::size_t longest = std::size_t(std::max({grid.nv(), grid.ne(), 1}));
    auto work = Workspace::allocate(threads, longest);
    auto scratch = WithinScratch::allocate(threads, longest, grid.size());
    return enforce_limits(grid, *work, *scratch, p);
}

WithinLimitsResult run_slopes(GridArray& grid, const WithinLimitsParameters& p, int threads) {
    const std::size_t longest = std::size_t(std::max({grid.nv(), grid.ne(), 1}));
    auto work = Workspace::allocate(threads, longest);
    auto scratch = WithinScratch::allocate(threads, longest, grid.size());
    return close_slopes(grid, *work, *scratch, p);
}

WithinLimitsParameters uniform(float S, float D) {
    WithinLimitsParameters p;
    p.rows = {S, D};
    p.columns = p.rows;
    return p;
}

// ---- Slope closure of one profile, worked by hand.

struct SlopeCase {
    const char* name;
    std::vector<float> in;
    float S;
    std::vector<float> out;
};

class SlopeProfile : public ::testing::TestWithParam<SlopeCase> {};

TEST_P(SlopeProfile, IsTheLeastProfileKeepingTheStep) {
    const SlopeCase& c = GetParam();
    std::vector<float> p = c.in;
    const bool changed = close_slope_profile(p, limit_in_force(c.S), DUMMY_VALUE);
    EXPECT_TRUE(testing::same_bits(p, c.out));
    EXPECT_EQ(changed, !testing::same_bits(c.in, c.out));
}

INSTANTIATE_TEST_SUITE_P(Worked, SlopeProfile,
                         ::testing::Values(SlopeCase{"falling", {10, 0, 0, 0}, 1, {10, 9, 8, 7}},
                                           SlopeCase{"rising", {0, 0, 10}, 1, {8, 9, 10}},
                                           // The limiter never raises an end by its drop limit; the closure does.
                                           SlopeCase{"both_ends", {0, 10, 10, 0}, 1, {9, 10, 10, 9}},
                                           SlopeCase{"no_data_barrier", {10, X, 0, 0}, 1, {10, X, 0, 0}},
                                           SlopeCase{"nan_barrier", {10, kNaN, 0}, 1, {10, kNaN, 0}},
                                           SlopeCase{"infinity_barrier", {10, 0, kInf, 0}, 1, {10, 9, kInf, 0}},
                                           SlopeCase{"nan_limit_not_enforced", {10, 0}, NAN, {10, 0}},
                                           SlopeCase{"negative_limit_not_enforced", {10, 0}, -1, {10, 0}},
                                           SlopeCase{"zero_limit_levels", {3, 1, 2}, 0, {3, 3, 3}}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A raised value is rounded upward, so no stored drop exceeds S, even where
// S and the values are not exact in binary.
TEST(SlopeProfile, StoredDropsNeverExceedTheStep) {
    testing::Random random(7);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<float> p(64);
        for (float& v : p) v = float(random.uniform(900.0, 1100.0));
        const float S = float(random.uniform(0.01, 3.0));
        close_slope_profile(p, S, DUMMY_VALUE);
        for (std::size_t k = 0; k + 1 < p.size(); ++k)
            ASSERT_LE(std::fabs(double(p[k]) - double(p[k + 1])), double(S)) << trial << " at " << k;
    }
}

// ---- Pits and peaks of one profile.

TEST(ProfilePits, LiftsOntoTheLeastMajorantKeepingTheUpperBound) {
    std::vector<float> p{3, 0, 0, 3};
    auto scratch = WithinScratch::allocate(1, p.size(), p.size());
    EXPECT_TRUE(lift_profile_pits(p, 2.0, 1.0, DUMMY_VALUE, scratch->thread(0)));
    // The limiter needs 13 double sweeps to creep to (3, 2, 2, 3); the hull
    // lands there at once, a few float spacings higher for the margin.
    EXPECT_EQ(p[0], 3.0f);
    EXPECT_EQ(p[3], 3.0f);
    EXPECT_NEAR(p[1], 2.0f, 1e-5);
    EXPECT_NEAR(p[2], 2.0f, 1e-5);
    EXPECT_TRUE(profile_within_limits(p, 2.0, 1.0, DUMMY_VALUE));
    // Peaks are not its business.
    std::vector<float> peak{0, 10, 0};
    EXPECT_FALSE(lift_profile_pits(peak, 100.0, 1.0, DUMMY_VALUE, scratch->thread(0)));
}

TEST(ProfilePeaks, ChoosesTheCapRaisingLeast) {
    auto scratch = WithinScratch::allocate(1, 16, 16);
    std::vector<CapStart> caps(16);
    // A lone spike: both sides alike, the excess split.
    std::vector<float> spike{0, 10, 0};
    ASSERT_EQ(find_profile_peaks(spike, 100.0, 1.0, DUMMY_VALUE, {10.0, 10.0}, caps), 1u);
    EXPECT_EQ(caps[0].element, 1);
    EXPECT_NEAR(caps[0].left, 0.5, 1e-4);
    EXPECT_NEAR(caps[0].right, 0.5, 1e-4);
    // A peak with a gentle side and a side falling at S: every cell raised
    // on the steep side raises all that follow, so the steep side keeps its
    // first drop and the gentle side takes the bend.
    std::vector<float> shoulder{-1.5f, -1.25f, -1.0f, -0.75f, 0.0f, -0.75f, -2.0f, -3.25f, -4.5f};
    ASSERT_EQ(find_profile_peaks(shoulder, 1.25, 0.5, DUMMY_VALUE, {10.0, 10.0}, caps), 1u);
    EXPECT_EQ(caps[0].element, 4);
    EXPECT_NEAR(caps[0].right, 0.75, 1e-4);
    EXPECT_NEAR(caps[0].left, -0.25, 1e-4);
    // That cap rises above the apex on the gentle side; where the apex is the
    // highest value of all, no cap may, and the excess is split.
    ASSERT_EQ(find_profile_peaks(shoulder, 1.25, 0.5, DUMMY_VALUE, {0.0, 4.5}, caps), 1u);
    EXPECT_NEAR(caps[0].left, 0.25, 1e-4);
    EXPECT_NEAR(caps[0].right, 0.25, 1e-4);
    // No window with a no-data cell, no limit that is not enforced.
    std::vector<float> broken{0, 10, X, 10, 0};
    EXPECT_EQ(find_profile_peaks(broken, 100.0, 1.0, DUMMY_VALUE, {10.0, 10.0}, caps), 0u);
    EXPECT_EQ(find_profile_peaks(spike, 100.0, limit_in_force(NAN), DUMMY_VALUE, {10.0, 10.0}, caps), 0u);
}

TEST(WithinLimits, OneRowWithAPeakOnASteepSlopeLeavesTheSteepSideAlone) {
    // A lone cell beyond a no-data gap is the highest of all, so caps may
    // rise above the peak.
    const std::vector<float> in{-1.5f, -1.25f, -1.0f, -0.75f, 0.0f, -0.75f, -2.0f, -3.25f, -4.5f, X, 10.0f};
    GridArray grid = grid_of(1, std::int32_t(in.size()), in);
    const WithinLimitsResult r = run_stage(grid, uniform(1.25f, 0.5f), 1);
    EXPECT_EQ(r.profiles_over_limits, 0);
    // Left as they are but for the few float spacings the bend margin costs
    // (splitting the excess instead would raise them by up to 1).
    for (std::size_t k = 4; k < in.size(); ++k) EXPECT_NEAR(grid.values()[k], in[k], 1e-4) << k;
    EXPECT_GT(grid.values()[3], in[3]);
    EXPECT_EQ(testing::count_over_limits(grid, testing::CheckedLimits::uniform(1.25, 0.5), true).over(), 0);
}

// ---- The slope phase is the least surface keeping S, checked against the
// closed form max_q f(q) - dist(p, q) with distances through data cells.

// Every cell's shortest path to every other through data cells, a row step
// in vector i costing row_step[i], a column step in element j col_step[j].
std::vector<double> least_slope_surface(const GridArray& f, const std::vector<double>& row_step,
                                        const std::vector<double>& col_step) {
    const std::int32_t nv = f.nv(), ne = f.ne();
    const std::size_t n = f.size();
    auto data = [&](std::size_t c) { return testing::checked_cell_has_data(f.values()[c], DUMMY_VALUE); };
    std::vector<double> u(n, -std::numeric_limits<double>::infinity());
    for (std::size_t source = 0; source < n; ++source) {
        if (!data(source)) continue;
        std::vector<double> dist(n, std::numeric_limits<double>::infinity());
        using Item = std::pair<double, std::size_t>;
        std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
        dist[source] = 0.0;
        queue.push({0.0, source});
        while (!queue.empty()) {
            const auto [d, c] = queue.top();
            queue.pop();
            if (d > dist[c]) continue;
            const std::int32_t i = std::int32_t(c % std::size_t(nv)), j = std::int32_t(c / std::size_t(nv));
            const struct { std::int32_t di, dj; } moves[4] = {{0, 1}, {0, -1}, {1, 0}, {-1, 0}};
            for (const auto& m : moves) {
                const std::int32_t i2 = i + m.di, j2 = j + m.dj;
                if (i2 < 0 || j2 < 0 || i2 >= nv || j2 >= ne) continue;
                const std::size_t c2 = std::size_t(i2) + std::size_t(j2) * std::size_t(nv);
                if (!data(c2)) continue;
                const double w = m.di == 0 ? row_step[std::size_t(i)] : col_step[std::size_t(j)];
                if (d + w < dist[c2]) {
                    dist[c2] = d + w;
                    queue.push({dist[c2], c2});
                }
            }
        }
        for (std::size_t c = 0; c < n; ++c)
            if (dist[c] < std::numeric_limits<double>::infinity())
                u[c] = std::max(u[c], double(f.values()[source]) - dist[c]);
    }
    return u;
}

// Random small grids with no-data barriers (walls with gaps, so paths wind)
// and S per row.
GridArray barrier_grid(testing::Random& random, std::int32_t nv, std::int32_t ne, bool exact) {
    GridArray g = GridArray::allocate(nv, ne);
    for (std::int32_t i = 0; i < nv; ++i)
        for (std::int32_t j = 0; j < ne; ++j)
            g.at(std::size_t(i), std::size_t(j)) =
                exact ? float(std::floor(random.uniform(0.0, 80.0)) * 0.25) : float(random.uniform(0.0, 20.0));
    for (int wall = 0; wall < 3; ++wall) {
        const std::int32_t j = 1 + std::int32_t(random.below(std::uint64_t(ne - 2)));
        const std::int32_t gap = std::int32_t(random.below(std::uint64_t(nv)));
        for (std::int32_t i = 0; i < nv; ++i)
            if (i != gap) g.at(std::size_t(i), std::size_t(j)) = DUMMY_VALUE;
    }
    return g;
}

TEST(SlopePhase, IsTheLeastSurfaceThroughBarriersWithAStepPerRow) {
    testing::Random random(11);
    const float row_steps[] = {0.5f, 1.0f, 1.25f, 2.0f, 0.75f};
    for (int trial = 0; trial < 12; ++trial) {
        const std::int32_t nv = 5 + std::int32_t(random.below(6)), ne = 6 + std::int32_t(random.below(8));
        GridArray g = barrier_grid(random, nv, ne, true);
        std::vector<float> by_row(static_cast<std::size_t>(nv));
        for (float& s : by_row) s = row_steps[random.below(5)];
        WithinLimitsParameters p = uniform(0.0f, 0.5f);
        p.rows.max_height_step_by_profile = by_row;
        p.columns.max_height_step = 0.75f;
        const std::vector<double> row_step(by_row.begin(), by_row.end());
        const std::vector<double> col_step(std::size_t(ne), 0.75);
        const std::vector<double> expected = least_slope_surface(g, row_step, col_step);
        const std::vector<float> before = values_of(g);
        const WithinLimitsResult r = run_slopes(g, p, 3);
        EXPECT_FALSE(r.cap_reached);
        std::int64_t raised = 0;
        for (std::size_t c = 0; c < g.size(); ++c) {
            if (before[c] == DUMMY_VALUE) {
                EXPECT_EQ(g.values()[c], DUMMY_VALUE);
                continue;
            }
            // Quarter metres and these steps are exact: the stage must hit the
            // closed form to the bit.
            EXPECT_EQ(double(g.values()[c]), expected[c]) << "trial " << trial << " cell " << c;
            raised += g.values()[c] != before[c];
        }
        EXPECT_EQ(r.cells_raised, raised);
    }
}

TEST(SlopePhase, StaysWithinRoundingOfTheLeastSurfaceForInexactSteps) {
    testing::Random random(12);
    for (int trial = 0; trial < 8; ++trial) {
        GridArray g = barrier_grid(random, 8, 10, false);
        const float S = 0.3f;
        const std::vector<double> expected =
            least_slope_surface(g, std::vector<double>(8, double(S)), std::vector<double>(10, double(S)));
        run_slopes(g, uniform(S, 1.0f), 1);
        for (std::size_t c = 0; c < g.size(); ++c) {
            if (g.values()[c] == DUMMY_VALUE) continue;
            // Never below the exact least surface, above it by no more than a
            // spacing per step of the longest path (80 cells).
            EXPECT_GE(double(g.values()[c]), expected[c] - 1e-12) << c;
            EXPECT_LE(double(g.values()[c]), expected[c] + 80 * testing::one_spacing(expected[c])) << c;
        }
    }
}

// ---- The whole stage on random grids.

struct GridKind {
    const char* name;
    std::function<GridArray(testing::Random&)> make;
    float S, D;
    bool row_limits_vary;  // S and D per row, as a geographic grid has them
};

// Terrain at 25 m with no-data patches, ridges, narrow valleys and noise.
GridArray terrain(testing::Random& random) {
    return testing::synthetic_terrain(31 + std::int32_t(random.below(20)), 40 + std::int32_t(random.below(20)),
                                      random.next(), true);
}

// A random walk in both directions, with single cells of no-data, NaN and
// infinity sprinkled over it.
GridArray rough(testing::Random& random) {
    const std::int32_t nv = 20 + std::int32_t(random.below(15)), ne = 25 + std::int32_t(random.below(15));
    GridArray g = GridArray::allocate(nv, ne);
    for (std::int32_t j = 0; j < ne; ++j)
        for (std::int32_t i = 0; i < nv; ++i) {
            const double left = j > 0 ? double(g.at(std::size_t(i), std::size_t(j - 1))) : 500.0;
            const double below = i > 0 ? double(g.at(std::size_t(i - 1), std::size_t(j))) : left;
            g.at(std::size_t(i), std::size_t(j)) = float(0.5 * left + 0.5 * below + random.uniform(-4.0, 4.0));
        }
    for (int k = 0; k < 12; ++k) {
        const float specials[] = {X, kNaN, kInf, -kInf};
        g.at(std::size_t(random.below(std::uint64_t(nv))), std::size_t(random.below(std::uint64_t(ne)))) =
            specials[random.below(4)];
    }
    return g;
}

class StageOnRandomGrids : public ::testing::TestWithParam<GridKind> {};

// The independent check counts nothing over S or D; no cell went down; no
// no-data, NaN or infinite cell changed a bit; the same bits for 1, 3 and 8
// threads; and the stage says it finished.
TEST_P(StageOnRandomGrids, KeepsEveryLimitAndRaisesOnly) {
    const GridKind& kind = GetParam();
    testing::Random random(2024);
    for (int trial = 0; trial < 6; ++trial) {
        const GridArray input = kind.make(random);
        std::vector<float> row_S(std::size_t(input.nv()), kind.S), row_D(std::size_t(input.nv()), kind.D);
        WithinLimitsParameters p = uniform(kind.S, kind.D);
        if (kind.row_limits_vary) {
            for (std::size_t i = 0; i < row_S.size(); ++i) {
                const double shrink = std::cos(0.02 * double(i));  // rows narrowing towards a pole
                row_S[i] = float(double(kind.S) * shrink);
                row_D[i] = float(double(kind.D) * shrink * shrink);
            }
            p.rows.max_height_step_by_profile = row_S;
            p.rows.max_step_change_by_profile = row_D;
        }
        std::vector<float> first;
        for (const int threads : {1, 3, 8}) {
            GridArray grid = copy_of(input);
            const WithinLimitsResult r = run_stage(grid, p, threads);
            if (first.empty()) {
                first = values_of(grid);
                EXPECT_FALSE(r.cap_reached) << kind.name << " trial " << trial;
                EXPECT_EQ(r.profiles_over_limits, 0) << kind.name << " trial " << trial;
                testing::CheckedLimits limits{[&](std::int32_t i) { return double(row_S[std::size_t(i)]); },
                                              [&](std::int32_t i) { return double(row_D[std::size_t(i)]); },
                                              [&](std::int32_t) { return double(kind.S); },
                                              [&](std::int32_t) { return double(kind.D); }};
                for (const bool rows : {true, false}) {
                    const testing::LimitCounts c = testing::count_over_limits(grid, limits, rows);
                    EXPECT_EQ(c.pairs_over, 0) << kind.name << " trial " << trial << (rows ? " rows" : " columns");
                    EXPECT_EQ(c.windows_over, 0) << kind.name << " trial " << trial << (rows ? " rows" : " columns");
                }
                std::int64_t raised = 0;
                for (std::size_t c = 0; c < grid.size(); ++c) {
                    const float before = input.values()[c], after = grid.values()[c];
                    if (!testing::checked_cell_has_data(before, X)) {
                        EXPECT_EQ(std::bit_cast<std::uint32_t>(before), std::bit_cast<std::uint32_t>(after)) << c;
                        continue;
                    }
                    EXPECT_GE(after, before) << c;
                    EXPECT_TRUE(testing::checked_cell_has_data(after, X)) << c;
                    raised += after != before;
                }
                EXPECT_EQ(r.cells_raised, raised);
            } else {
                EXPECT_TRUE(testing::same_bits(values_of(grid), first)) << kind.name << " with " << threads;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StageOnRandomGrids,
                         ::testing::Values(GridKind{"terrain_defaults", terrain, 1.25f, 0.5f, false},
                                           GridKind{"terrain_small_bend", terrain, 2.5f, 0.1f, false},
                                           GridKind{"terrain_per_row", terrain, 1.25f, 0.25f, true},
                                           GridKind{"rough_defaults", rough, 1.25f, 0.5f, false},
                                           GridKind{"rough_per_row", rough, 3.0f, 0.3f, true}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- Limits the stage cannot or need not meet.

TEST(WithinLimits, ABendLimitNotEnforcedLeavesTheSlopePhaseAlone) {
    testing::Random random(5);
    const GridArray input = rough(random);
    GridArray stage = copy_of(input), slopes = copy_of(input);
    const WithinLimitsResult r = run_stage(stage, uniform(1.0f, NAN), 2);
    run_slopes(slopes, uniform(1.0f, NAN), 2);
    EXPECT_TRUE(testing::same_bits(values_of(stage), values_of(slopes)));
    EXPECT_EQ(r.cycles, 0);
    EXPECT_EQ(r.profiles_over_limits, 0);
}

TEST(WithinLimits, ABendFinerThanTheStoredValuesEndsTheStageAndIsReported) {
    // Values near 1000 are 6e-5 apart; a bend limit of 1e-9 cannot be kept by
    // any float surface that is not level.
    GridArray grid = GridArray::allocate(6, 7);
    for (std::int32_t j = 0; j < 7; ++j)
        for (std::int32_t i = 0; i < 6; ++i)
            grid.at(std::size_t(i), std::size_t(j)) = float(1000.0 + 0.3 * j + 0.1 * i * i);
    const std::vector<float> before = values_of(grid);
    WithinLimitsParameters p = uniform(1.0f, 1e-9f);
    p.max_rounds = 20;
    const WithinLimitsResult r = run_stage(grid, p, 2);
    const std::int64_t over =
        testing::count_over_limits(grid, testing::CheckedLimits::uniform(1.0, 1e-9), true).over() +
        testing::count_over_limits(grid, testing::CheckedLimits::uniform(1.0, 1e-9), false).over();
    // Either it levelled the grid, or it says how much is left.
    EXPECT_TRUE(over == 0 || r.profiles_over_limits > 0 || r.cap_reached);
    for (std::size_t c = 0; c < grid.size(); ++c) EXPECT_GE(grid.values()[c], before[c]);
}

// Profiles the stage leaves over a limit are counted. A row from random
// small grids: its pits settle, but no float row near 4135 (a spacing of
// 4.9e-4) keeps a bend of 7.63e-6, so the row stays over: one profile. A
// rough grid stopped after a round: as many profiles as the independent
// check finds over, profile by profile.
TEST(WithinLimits, ProfilesLeftOverALimitAreCounted) {
    GridArray row = grid_of(1, 3, {4133.97266f, 4103.58545f, 4136.22705f});
    const WithinLimitsResult settled = run_stage(row, uniform(204.8f, 7.63e-6f), 2);
    EXPECT_FALSE(settled.cap_reached);
    EXPECT_EQ(settled.profiles_over_limits, 1);

    testing::Random random(9);
    GridArray grid = rough(random);
    WithinLimitsParameters p = uniform(0.5f, 0.05f);
    p.max_rounds = 1;
    const WithinLimitsResult stopped = run_stage(grid, p, 2);
    const auto limits = testing::CheckedLimits::uniform(0.5, 0.05);
    std::int64_t over = 0;
    for (std::int32_t i = 0; i < grid.nv(); ++i) {
        GridArray one = GridArray::allocate(1, grid.ne());
        for (std::int32_t j = 0; j < grid.ne(); ++j)
            one.at(0, std::size_t(j)) = grid.at(std::size_t(i), std::size_t(j));
        over += testing::count_over_limits(one, limits, true).over() > 0;
    }
    for (std::int32_t j = 0; j < grid.ne(); ++j) {
        GridArray one = GridArray::allocate(grid.nv(), 1);
        for (std::int32_t i = 0; i < grid.nv(); ++i)
            one.at(std::size_t(i), 0) = grid.at(std::size_t(i), std::size_t(j));
        over += testing::count_over_limits(one, limits, false).over() > 0;
    }
    EXPECT_GT(over, 0);
    EXPECT_EQ(stopped.profiles_over_limits, over);
}

TEST(WithinLimits, ARoundCapIsReported) {
    testing::Random random(9);
    GridArray grid = rough(random);
    WithinLimitsParameters p = uniform(0.5f, 0.05f);
    p.max_rounds = 1;
    const WithinLimitsResult r = run_stage(grid, p, 2);
    EXPECT_TRUE(r.cap_reached);
    EXPECT_GT(r.profiles_over_limits, 0);
}

TEST(WithinLimits, TinyGridsAreFine) {
    for (const auto& [nv, ne] :
         std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 0}, {1, 1}, {1, 2}, {3, 1}, {0, 5}}) {
        GridArray grid = GridArray::allocate(nv, ne);
        for (float& v : grid.values()) v = 7.0f;
        if (grid.size() >= 2) grid.values()[1] = 0.0f;
        const WithinLimitsResult r = run_stage(grid, uniform(1.0f, 0.5f), 2);
        EXPECT_FALSE(r.cap_reached) << nv << " x " << ne;
        EXPECT_EQ(r.profiles_over_limits, 0) << nv << " x " << ne;
        if (grid.size() >= 2) {
            EXPECT_GE(grid.values()[1], 6.0f);
        }
    }
}

}  // namespace
}  // namespace vellara
