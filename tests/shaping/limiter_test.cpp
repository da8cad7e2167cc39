#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "shaping/limiter.hpp"
#include "shaping/reference.hpp"
#include "support/profiles.hpp"

namespace vellara {
namespace {

constexpr float X = DUMMY_VALUE;

struct SweepCase {
    std::vector<float> in;
    float D, S;
    std::vector<float> out;
};

class OneSweep : public ::testing::TestWithParam<SweepCase> {};

// Both the plain sweep and the production kernel give the hand-worked result.
TEST_P(OneSweep, GivesTheWorkedResult) {
    const auto& c = GetParam();
    std::vector<float> plain = c.in, fast = c.in;
    reference::FILDRV2(plain, c.D, c.S, DUMMY_VALUE);
    const bool changed = limit_sweep<SweepDirection::Forward>(fast, c.D, c.S, DUMMY_VALUE);
    EXPECT_EQ(plain, c.out);
    EXPECT_TRUE(testing::same_bits(fast, c.out));
    EXPECT_EQ(changed, !testing::same_bits(c.in, c.out));
}

INSTANTIATE_TEST_SUITE_P(
    Worked, OneSweep,
    ::testing::Values(SweepCase{{10, 0, 0, 0, 0}, 0.5f, 1, {10, 9, 8, 7, 6}},    // drop limit, then step limit
                      SweepCase{{10, 8.5f, 7}, 1, 1, {10, 9, 7}},                // drop limit alone
                      SweepCase{{10, 9, 9}, 1, 1, {10, 9, 9}},                   // limits met exactly
                      SweepCase{{5, 0, 5}, 1, 10, {5, 4.5f, 5}},                 // pit
                      SweepCase{{10, 6, 5}, 1, 100, {10, 7, 5}},                 // steeper fall first
                      SweepCase{{0, 10, 0}, 1, 100, {0, 10, 9.5f}},              // peak
                      SweepCase{{0, 0, 10, 0, 0}, 1, 100, {0, 0, 10, 9.5f, 8}},  // peak, then faster fall
                      SweepCase{{10, 9, 5}, 1, 100, {10, 9, 7}},
                      SweepCase{{10, 9, 0}, 1, 1.5f, {10, 9, 7.5f}},  // step limited to S
                      SweepCase{{0, 0, 10}, 0.5f, 1, {0, 0, 10}},     // a rise is not limited
                      SweepCase{{10, 0, 0}, 0.5f, 1, {10, 9, 8}}, SweepCase{{X, 10, 0, 0}, 0.5f, 1, {X, 10, 9, 8}},
                      SweepCase{{10, X, 0, 0}, 0.5f, 1, {10, X, 0, 0}},
                      SweepCase{{10, 0, X, 0}, 0.5f, 1, {10, 0, X, 0}},
                      SweepCase{{4, 0, 0, 4}, 1, 100, {4, 0, 0, 4}},  // level floor is no pit
                      SweepCase{{}, 1, 1, {}}, SweepCase{{3}, 1, 1, {3}}, SweepCase{{3, -9}, 1, 1, {3, -9}},
                      // NaN limits: D switches off all but the drop limit, S the drop and step limits.
                      SweepCase{{10, 0, 0}, NAN, 1, {10, 9, 0}}, SweepCase{{10, 9, 0}, 1, NAN, {10, 9, 7}}));

TEST(Derivee, LargestAbsoluteSecondDifferenceSkipsNoData) {
    struct Case {
        std::vector<float> p;
        float largest;
    };
    for (const Case& c :
         {Case{{0, 1, 4, 9}, 2}, Case{{X, 1, 5, 2}, 7}, Case{{0, 10, 0, X}, 20}, Case{{}, -999999},
          Case{{1, 2}, -999999}, Case{{X, 1, X}, -999999}, Case{{0, NAN, 0}, -999999}, Case{{0, NAN, 0, 0, 5}, 5}}) {
        EXPECT_EQ(reference::DERIVEE(c.p, DUMMY_VALUE), c.largest);
        EXPECT_EQ(largest_second_difference(c.p, DUMMY_VALUE), c.largest);
    }
}

TEST(Flipv, ReversesInPlace) {
    std::vector<float> odd{1, 2, 3}, even{1, 2}, one{4};
    reference::FLIPV(odd);
    reference::FLIPV(even);
    reference::FLIPV(one);
    EXPECT_EQ(odd, (std::vector<float>{3, 2, 1}));
    EXPECT_EQ(even, (std::vector<float>{2, 1}));
    EXPECT_EQ(one, (std::vector<float>{4}));
}

// The kernel's forward sweep is the plain sweep, and its backward sweep is
// reverse, sweep, reverse, on profiles built to hit every branch and every
// special value.
TEST(LimitSweep, MatchesThePlainSweepInBothDirectionsBitForBit) {
    testing::Random random(2024);
    const float limits[] = {0.0f, 0.5f, 1.0f, 2.5f, 1.0e-30f, -1.0f, INFINITY, NAN, 1.0e30f};
    for (int trial = 0; trial < 20000; ++trial) {
        const auto profile = testing::adversarial_profile(random, 3 + random.below(30));
        const float D = limits[random.below(std::size(limits))];
        const float S = limits[random.below(std::size(limits))];
        std::vector<float> plain = profile, fast = profile;
        reference::FILDRV2(plain, D, S, DUMMY_VALUE);
        const bool changed = limit_sweep<SweepDirection::Forward>(fast, D, S, DUMMY_VALUE);
        ASSERT_TRUE(testing::same_bits(plain, fast)) << "forward, trial " << trial;
        ASSERT_EQ(changed, !testing::same_bits(plain, profile));

        plain = profile;
        fast = profile;
        reference::FLIPV(plain);
        reference::FILDRV2(plain, D, S, DUMMY_VALUE);
        reference::FLIPV(plain);
        limit_sweep<SweepDirection::Backward>(fast, D, S, DUMMY_VALUE);
        ASSERT_TRUE(testing::same_bits(plain, fast)) << "backward, trial " << trial;
    }
}

// A sweep never lowers a value and never touches a no-data cell.
TEST(LimitSweep, NeverLowersAndLeavesNoDataAlone) {
    testing::Random random(99);
    for (int trial = 0; trial < 5000; ++trial) {
        const auto before = testing::adversarial_profile(random, 3 + random.below(40));
        auto after = before;
        limit_sweep<SweepDirection::Forward>(after, float(random.uniform(0, 2)), float(random.uniform(0, 3)),
                                             DUMMY_VALUE);
        for (std::size_t k = 0; k < before.size(); ++k) {
            if (std::isnan(before[k]) || before[k] == DUMMY_VALUE) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(after[k]), std::bit_cast<std::uint32_t>(before[k]));
            } else {
                ASSERT_GE(after[k], before[k]);
            }
        }
    }
}

}  // namespace
}  // namespace vellara
