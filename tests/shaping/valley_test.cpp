/*
 * Tests the raising of valley floors onto straight chords, from a single profile up to whole
 * grids. Hand-worked profiles pin down what one window width does, small grids show how width,
 * repetitions and progress reporting act in the row and column passes, and larger grids compare
 * the production passes with the plain ones in `reference`. The passes change their grid in place,
 * so each comparison starts from its own copy of the input. The column pass works on what the row
 * pass left, so both implementations must run them in the same order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "shaping/passes.hpp"
#include "shaping/reference.hpp"
#include "shaping/valley_fast.hpp"
#include "support/profiles.hpp"
#include "support/recording.hpp"
#include "support/terrain.hpp"

namespace vellara {
namespace {

constexpr float X = DUMMY_VALUE;

// One profile and the result expected from a single window width. Width counts steps, not samples:
// a window of width w spans w + 1 values, so width 3 does not fit a profile of three.
struct StraightCase {
    const char* name;
    std::vector<float> profile;
    std::vector<float> result_in;  // empty: a copy of the profile
    std::int32_t width;
    std::vector<float> result_out;
};

class Straight : public ::testing::TestWithParam<StraightCase> {};

TEST_P(Straight, RaisesAcceptedWindowsOntoTheirChord) {
    const auto& c = GetParam();
    std::vector<float> result = c.result_in.empty() ? c.profile : c.result_in;
    std::vector<float> scratch(c.profile.size());
    reference::STRAIGHT(c.profile, result, scratch, c.width);
    // Exact comparison works because the expected values are whole numbers or halves, which a
    // float holds exactly.
    EXPECT_EQ(result, c.result_out);

    // The production fill over widths 2..w gives the same when narrower
    // windows add nothing, and never less.
    if (c.result_in.empty() && c.width >= 2 && c.width < std::int32_t(c.profile.size())) {
        std::vector<float> all = c.profile, enough(valley_scratch_floats(c.profile.size()));
        ASSERT_TRUE(fill_valleys_fast(c.profile, all, enough, c.width));
        // Only a lower bound is checked, since the narrower widths may raise cells that the single
        // width leaves alone.
        for (std::size_t k = 0; k < all.size(); ++k) EXPECT_GE(all[k], result[k]) << k;
    }
}

// In lagging_climb the chord from 5 to 20 over 6 steps rises 2.5 a step, giving 7.5, 10, 12.5 and
// so on. In the no-data cases each window of width 2, 3 or 4 contains the middle cell, so nothing
// may be raised. In higher_result_stays the 9 beats its chord value 7.5 and is kept, while the 1
// is lifted to 7.5.
INSTANTIATE_TEST_SUITE_P(
    Worked, Straight,
    ::testing::Values(StraightCase{"width_too_large", {1, 0, 1}, {}, 3, {1, 0, 1}},
                      StraightCase{"width_one", {1, 0, 1}, {}, 1, {1, 0, 1}},
                      StraightCase{"width_2", {10, 0, 5, 0, 10}, {}, 2, {10, 7.5f, 5, 7.5f, 10}},
                      StraightCase{"width_4", {10, 0, 5, 0, 10}, {}, 4, {10, 10, 10, 10, 10}},
                      StraightCase{"lagging_climb", {5, 0, 1, 2, 3, 4, 20}, {}, 6, {5, 7.5f, 10, 12.5f, 15, 17.5f, 20}},
                      StraightCase{"on_the_chord", {0, 5, 10}, {}, 2, {0, 5, 10}},
                      StraightCase{"above_the_chord", {0, 5.5f, 10}, {}, 2, {0, 5.5f, 10}},
                      StraightCase{"no_data_inside_or_at_an_end", {10, 5, X, 5, 10}, {}, 4, {10, 5, X, 5, 10}},
                      StraightCase{"no_data_w2", {10, 5, X, 5, 10}, {}, 2, {10, 5, X, 5, 10}},
                      StraightCase{"no_data_w3", {10, 5, X, 5, 10}, {}, 3, {10, 5, X, 5, 10}},
                      StraightCase{
                          "higher_result_stays", {10, 0, 5, 0, 10}, {10, 9, 5, 1, 10}, 2, {10, 9, 5, 7.5f, 10}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

GridArray row_grid(const std::vector<float>& row) {
    GridArray grid = GridArray::allocate(1, std::int32_t(row.size()));
    std::copy(row.begin(), row.end(), grid.values().begin());
    return grid;
}

std::vector<float> values_of(const GridArray& grid) { return {grid.values().begin(), grid.values().end()}; }

TEST(ValleyPasses, RepetitionsFillFurther) {
    struct Case {
        std::int32_t cells, repetitions;
        std::vector<float> out;
    };
    // With width 2 the first repetition lifts both zeros to 7.5, halfway between 10 and 5; the
    // second then sees 7.5 on either side of the 5 and lifts that too. A width of 400 must act
    // like the widest window that fits, and a width of 1, no repetitions or a negative width must
    // leave the row alone.
    for (const Case& c :
         {Case{2, 1, {10, 7.5f, 5, 7.5f, 10}}, Case{2, 2, {10, 7.5f, 7.5f, 7.5f, 10}}, Case{4, 1, {10, 10, 10, 10, 10}},
          Case{400, 1, {10, 10, 10, 10, 10}}, Case{1, 2, {10, 0, 5, 0, 10}}, Case{2, 0, {10, 0, 5, 0, 10}},
          Case{-3, 2, {10, 0, 5, 0, 10}}}) {
        const ValleyParameters valleys{c.cells, c.repetitions};
        GridArray fast = row_grid({10, 0, 5, 0, 10});
        const auto work = Workspace::allocate(2, 5);
        FILL_VALLEY_ROW(fast, *work, valleys, 0, nullptr);
        EXPECT_EQ(values_of(fast), c.out) << c.cells << " cells, " << c.repetitions << " repetitions";

        std::vector<float> plain{10, 0, 5, 0, 10}, w1(5), w2(5), w3(5);
        if (c.cells <= 10) {  // the plain reading loops over every width
            reference::FILL_VALLEY_ROW(plain, 1, 5, w1, w2, w3, valleys, 0, nullptr);
            EXPECT_EQ(plain, c.out);
        }
    }
}

TEST(ValleyPasses, BarPositionsAndTheColumnPassOfASingleVector) {
    GridArray grid = testing::synthetic_terrain(3, 3, 4, false);
    const auto before = values_of(grid);
    const auto work = Workspace::allocate(1, 3);
    testing::RecordingSink bar;
    FILL_VALLEY_ROW(grid, *work, {1, 2}, 0, &bar);  // width 1: nothing changes, the bar still moves
    FILL_VALLEY_COL(grid, *work, {1, 2}, 50, &bar);
    // Each pass covers half the bar from its own start, 0 or 50, and reports once per profile
    // rather than once per repetition: 50/3, 100/3 and 50 are cut to 16, 33 and 50, then the same
    // steps follow from 50.
    EXPECT_EQ(bar.positions, (std::vector<std::int32_t>{16, 33, 50, 66, 83, 100}));
    EXPECT_EQ(values_of(grid), before);

    GridArray single = row_grid({10, 0, 5, 0, 10});
    // With one row each column holds a single value, so there is no chord to raise anything onto.
    FILL_VALLEY_COL(single, *Workspace::allocate(1, 5), {4, 2}, 50, nullptr);
    EXPECT_EQ(values_of(single), (std::vector<float>{10, 0, 5, 0, 10}));
}

// The production passes equal the plain reading; corners never change, no
// value decreases, no-data stays.
TEST(ValleyPasses, ThreadedPassesEqualThePlainReadingBitForBit) {
    testing::Random random(11);
    for (auto [nv, ne] : {std::pair{23, 31}, {40, 9}, {1, 50}}) {
        for (int kind = 0; kind < 2; ++kind) {
            GridArray grid = testing::synthetic_terrain(nv, ne, std::uint64_t(nv + ne));
            if (kind == 1) {
                const auto p = testing::adversarial_profile(random, grid.size());
                std::copy(p.begin(), p.end(), grid.values().begin());
            }
            const auto input = values_of(grid);
            const ValleyParameters valleys{12, 2};
            std::vector<float> plain = input;
            // Rows hold ne values and columns nv, so buffers of the longer length serve both
            // passes.
            const std::size_t longest = std::size_t(std::max(nv, ne));
            std::vector<float> w1(longest), w2(longest), w3(longest);
            reference::FILL_VALLEY_ROW(plain, nv, ne, w1, w2, w3, valleys, 0, nullptr);
            reference::FILL_VALLEY_COL(plain, nv, ne, w1, w2, w3, valleys, 50, nullptr);
            for (int threads : {1, 4}) {
                GridArray fast = GridArray::allocate(nv, ne);
                std::copy(input.begin(), input.end(), fast.values().begin());
                const auto work = Workspace::allocate(threads, longest);
                FILL_VALLEY_ROW(fast, *work, valleys, 0, nullptr);
                FILL_VALLEY_COL(fast, *work, valleys, 50, nullptr);
                // Compared by bits, so a differing zero sign or NaN pattern would count as a
                // mismatch.
                ASSERT_TRUE(testing::same_bits(values_of(fast), plain)) << nv << "x" << ne << " threads " << threads;
            }
            for (std::size_t k = 0; k < input.size(); ++k) {
                if (input[k] == DUMMY_VALUE) {
                    ASSERT_EQ(plain[k], DUMMY_VALUE);
                }
                // Written as "not less" because a comparison with NaN is false, so a NaN cell
                // passes here where a greater-or-equal check would fail.
                ASSERT_FALSE(plain[k] < input[k]) << k;
            }
            // Values are stored column by column, nv to a column, so these are the ends of the
            // first and last columns. With nv = 1 some of them coincide, which only repeats a
            // check.
            for (std::size_t k :
                 {std::size_t(0), std::size_t(nv - 1), input.size() - std::size_t(nv), input.size() - 1})
                ASSERT_EQ(std::bit_cast<std::uint32_t>(plain[k]), std::bit_cast<std::uint32_t>(input[k]));
        }
    }
}

}  // namespace
}  // namespace vellara
