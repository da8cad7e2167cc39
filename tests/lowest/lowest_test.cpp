// The lowest surface: against the exact optimum of the same linear programme
// from an LP solver on small grids, and its properties (never below the
// floor, the limits kept as the report's check judges them, no-data kept,
// the same bits for every thread count, a floor within the limits returned
// unchanged).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "lowest/lowest.hpp"
#include "lowest/lp_reference.hpp"
#include "report/report.hpp"
#include "support/terrain.hpp"

namespace vellara {
namespace {

constexpr float X = DUMMY_VALUE;

GridArray grid_of(std::int32_t nv, std::int32_t ne, const std::function<float(std::int32_t, std::int32_t)>& value) {
    GridArray grid = GridArray::allocate(nv, ne);
    for (std::int32_t j = 0; j < ne; ++j)
        for (std::int32_t i = 0; i < nv; ++i) grid.at(std::size_t(i), std::size_t(j)) = value(i, j);
    return grid;
}

GridArray copy_of(const GridArray& g) {
    GridArray c = GridArray::allocate(g.nv(), g.ne());
    std::copy(g.values().begin(), g.values().end(), c.values().begin());
    return c;
}

std::vector<std::uint32_t> bits_of(const GridArray& g) {
    std::vector<std::uint32_t> bits;
    for (float v : g.values()) bits.push_back(std::bit_cast<std::uint32_t>(v));
    return bits;
}

LowestResult run_lowest(GridArray& grid, const WithinLimitsParameters& p, int threads,
                        std::int32_t max_iterations = LowestParameters{}.max_iterations) {
    auto work = Workspace::allocate(threads, std::size_t(std::max({grid.nv(), grid.ne(), 1})));
    LowestParameters parameters;
    parameters.limits = p;
    parameters.max_iterations = max_iterations;
    return lowest_surface(grid, *work, parameters);
}

struct Case {
    std::string name;
    std::function<GridArray()> floor;
    float S, D;
    std::vector<float> row_steps{};  // a geographic grid: S per row
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The 0.1 g limits at 140 kn on 25 m cells, and looser ones.
constexpr float kTightS = 1.763f, kTightD = 0.118f;

GridArray terrain_with_islands(std::int32_t nv, std::int32_t ne, std::uint64_t seed) {
    GridArray g = testing::synthetic_terrain(nv, ne, seed, false);
    testing::Random random(seed + 7);
    for (int island = 0; island < 3; ++island) {
        const auto ci = std::int32_t(random.below(std::uint64_t(nv))),
                   cj = std::int32_t(random.below(std::uint64_t(ne)));
        for (std::int32_t i = std::max(0, ci - 1); i <= std::min(nv - 1, ci + 1); ++i)
            for (std::int32_t j = std::max(0, cj - 2); j <= std::min(ne - 1, cj); ++j)
                g.at(std::size_t(i), std::size_t(j)) = X;
    }
    return g;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"terrain_with_no_data_tight", [] { return terrain_with_islands(22, 26, 3); }, kTightS, kTightD},
        {"terrain_with_no_data_loose", [] { return terrain_with_islands(24, 20, 5); }, 5.0f, 1.0f},
        {"terrain_very_tight", [] { return testing::synthetic_terrain(16, 18, 9, false); }, 0.8f, 0.02f},
        {"one_row",
         [] {
             return grid_of(1, 60,
                            [](auto, auto j) { return float(40.0 * std::sin(0.3 * j) + (j == 30 ? 25.0 : 0.0)); });
         },
         kTightS, kTightD},
        {"one_column",
         [] {
             return grid_of(
                 60, 1, [](auto i, auto) { return i == 20 ? X : float(30.0 * std::cos(0.21 * i) + 0.5 * (i % 3)); });
         },
         kTightS, kTightD},
        // Three columns: the iteration's pass over them ends on a block of one.
        {"three_columns", [] { return terrain_with_islands(40, 3, 17); }, kTightS, kTightD},
        {"single_cell", [] { return grid_of(1, 1, [](auto, auto) { return 123.0f; }); }, kTightS, kTightD},
        {"flat", [] { return grid_of(9, 11, [](auto, auto) { return 250.0f; }); }, kTightS, kTightD},
        {"spike", [] { return grid_of(21, 21, [](auto i, auto j) { return i == 10 && j == 10 ? 60.0f : 0.0f; }); },
         kTightS, kTightD},
        {"geographic_rows", [] { return testing::synthetic_terrain(18, 22, 11, false); }, kTightS, kTightD,
         [] {
             std::vector<float> s;
             for (int i = 0; i < 18; ++i) s.push_back(float(double(kTightS) * std::cos(0.9 + 0.02 * i)));
             return s;
         }()},
    };
    return all;
}

WithinLimitsParameters limits_of(const Case& c) {
    WithinLimitsParameters p;
    p.rows = {c.S, c.D};
    p.rows.max_height_step_by_profile = c.row_steps;
    p.columns = {c.S, c.D};
    return p;
}

class LowestAgainstLp : public ::testing::TestWithParam<Case> {};

TEST_P(LowestAgainstLp, NearTheOptimumWithAValidBoundAndEveryProperty) {
    const Case& c = GetParam();
    const GridArray floor = c.floor();
    const WithinLimitsParameters p = limits_of(c);
    const testing::LpSolution lp = testing::lowest_by_lp(floor, p);
    ASSERT_TRUE(lp.optimal);

    GridArray surface = copy_of(floor);
    const LowestResult r = run_lowest(surface, p, 1);
    ASSERT_FALSE(r.out_of_memory);
    // Close to the optimum, and the bound proven: never above the optimum.
    EXPECT_LE(r.mean_raise, lp.mean_raise * 1.02 + 1e-6) << "LP " << lp.mean_raise;
    EXPECT_GE(r.mean_raise, lp.mean_raise - 1e-6);
    EXPECT_TRUE(r.bound_valid);
    EXPECT_LE(r.mean_bound, lp.mean_raise + 1e-9);
    EXPECT_GE(r.mean_bound, 0.85 * lp.mean_raise - 1e-6);

    const std::span<const float> f = floor.values(), z = surface.values();
    for (std::size_t k = 0; k < f.size(); ++k) {
        if (f[k] == X) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(z[k]), std::bit_cast<std::uint32_t>(f[k])) << k;
        } else {
            EXPECT_GE(z[k], f[k]) << k;
        }
    }
    for (bool rows : {true, false}) {
        const DirectionFigures d =
            direction_figures(surface, rows, c.S, c.D,
                              RowLimits{rows ? std::span<const float>(c.row_steps) : std::span<const float>(), {}});
        EXPECT_TRUE(d.drop.within) << (rows ? "rows " : "columns ") << d.drop.value;
        EXPECT_TRUE(d.second_difference.within) << (rows ? "rows " : "columns ") << d.second_difference.value;
    }
    for (int threads : {2, 5}) {
        GridArray again = copy_of(floor);
        run_lowest(again, p, threads);
        EXPECT_EQ(bits_of(again), bits_of(surface)) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, LowestAgainstLp, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param_info) { return param_info.param.name; });

// Large enough that each step of the iteration is cut into blocks whose
// edges move with the number of threads (2 and 6 blocks here): the
// surface keeps its limits and its bits.
TEST(LowestSurface, SameBitsWhereThreadsCutTheColumnsDifferently) {
    const GridArray floor = terrain_with_islands(260, 200, 13);
    WithinLimitsParameters p;
    p.rows = {kTightS, kTightD};
    p.columns = p.rows;
    // Two stretches and their mends are enough to show it.
    constexpr std::int32_t kIterations = 512;
    GridArray surface = copy_of(floor);
    const LowestResult r = run_lowest(surface, p, 1, kIterations);
    ASSERT_EQ(r.finish, LowestFinish::Mended);
    for (bool rows : {true, false}) {
        const DirectionFigures d = direction_figures(surface, rows, kTightS, kTightD);
        EXPECT_TRUE(d.drop.within && d.second_difference.within) << (rows ? "rows" : "columns");
    }
    GridArray again = copy_of(floor);
    run_lowest(again, p, 3, kIterations);
    EXPECT_EQ(bits_of(again), bits_of(surface));
}

// A floor that keeps the limits, as the check judges the stored floats, is
// the unique optimum: it comes out bit for bit, even where its second
// differences exceed D by their rounding alone.
TEST(LowestSurface, FloorWithinTheLimitsComesOutUnchanged) {
    GridArray floor = grid_of(30, 31, [](auto i, auto j) {
        return float(1000.0 + 0.05 * (double(i) * i + double(j) * j) / 2.0 + 0.3 * i - 0.2 * j);
    });
    WithinLimitsParameters p;
    p.rows = {2.0f, 0.05f};
    p.columns = p.rows;
    // Some of its second differences lie over D by the rounding alone.
    std::int64_t over_by_rounding = 0;
    for (std::size_t i = 0; i < 30; ++i)
        for (std::size_t j = 1; j + 1 < 31; ++j)
            over_by_rounding += std::fabs((double(floor.at(i, j + 1)) - 2.0 * double(floor.at(i, j))) +
                                          double(floor.at(i, j - 1))) > 0.05;
    ASSERT_GT(over_by_rounding, 0);
    for (bool rows : {true, false}) {
        const DirectionFigures d = direction_figures(floor, rows, 2.0f, 0.05f);
        ASSERT_TRUE(d.drop.within && d.second_difference.within);
    }
    GridArray surface = copy_of(floor);
    const LowestResult r = run_lowest(surface, p, 3);
    EXPECT_EQ(r.finish, LowestFinish::Floor);
    EXPECT_EQ(bits_of(surface), bits_of(floor));
}

}  // namespace
}  // namespace vellara
