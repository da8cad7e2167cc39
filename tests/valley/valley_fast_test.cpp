// The start-by-start valley filling against the plain width-by-width sweeps,
// bit for bit, on random and adversarial profiles and on whole grids, for
// every vector path this machine runs.

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "shaping/numeric.hpp"
#include "shaping/passes.hpp"
#include "shaping/reference.hpp"
#include "shaping/valley_fast.hpp"
#include "shaping/workspace.hpp"
#include "support/terrain.hpp"

namespace {

using vellara::DUMMY_VALUE;
using Random = vellara::testing::Random;

// Seeded generators build profiles and grids. The same input goes through plain_fill, or the
// reference passes, and through the fast code once per path from paths(), and the results are
// compared by bits, so NaN payloads and the sign of zero count. make_profile turns a Family into a
// profile for the parameterised tests, while make_grid rebuilds an identical grid on each call
// because the passes fill in place. The remaining tests pin small worked examples, the slope
// thresholds the fast code rests on and the size of its scratch. Seeds are fixed, so a failing
// trial number can be reproduced.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Spells values a decimal literal cannot, such as a NaN with a chosen payload or the smallest
// denormal, from_bits(1u).
float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
// Moves x by whole representable floats: up for positive steps, down for negative, unchanged for
// 0. One step up from FLT_MAX gives infinity, so callers that need finite values must check the
// result.
float ulps_away(float x, int steps) {
    for (; steps > 0; --steps) x = std::nextafter(x, kInf);
    for (; steps < 0; ++steps) x = std::nextafter(x, -kInf);
    return x;
}

// Built once and handed out by reference. The three NaNs differ in payload or sign because the
// comparisons are by bits, and the last entry is the largest denormal, one step below FLT_MIN.
const std::vector<float>& special_values() {
    static const std::vector<float> values = {DUMMY_VALUE,
                                              from_bits(0x7FC00000u),
                                              from_bits(0x7FC12345u),
                                              from_bits(0xFFC00001u),
                                              kInf,
                                              -kInf,
                                              0.0f,
                                              -0.0f,
                                              from_bits(1u),
                                              from_bits(0x80000001u),
                                              FLT_MAX,
                                              -FLT_MAX,
                                              FLT_MIN,
                                              -FLT_MIN,
                                              from_bits(0x007FFFFFu)};
    return values;
}

// Takes one draw from r. The pool must not be empty: below(0) returns 0 and pool[0] would then be
// read.
float pick(Random& r, const std::vector<float>& pool) { return pool[std::size_t(r.below(pool.size()))]; }

// The numeric value of a family goes into the seeds of both profile tests, so reordering these
// changes the profiles drawn. A new family also needs a case in family_name and make_profile and
// an entry in the Families instantiation.
enum class Family { Mixed, Walk, FewUlps, Ramps, SmallIntegers, NearZero, Magnitudes, Specials };

// The result becomes part of a GoogleTest name, so it must be unique and made of letters, digits
// or underscores.
std::string family_name(Family f) {
    switch (f) {
        case Family::Mixed:
            return "Mixed";
        case Family::Walk:
            return "Walk";
        case Family::FewUlps:
            return "FewUlps";
        case Family::Ramps:
            return "Ramps";
        case Family::SmallIntegers:
            return "SmallIntegers";
        case Family::NearZero:
            return "NearZero";
        case Family::Magnitudes:
            return "Magnitudes";
        case Family::Specials:
            return "Specials";
    }
    return "?";
}

// Each cell takes its draws from the shared generator, so adding or dropping a draw in one case
// changes the rest of that test's profiles too.
std::vector<float> make_profile(Family family, Random& r, std::size_t L) {
    std::vector<float> p(L);
    switch (family) {
        case Family::Mixed:
            for (float& x : p) {
                // One cell in eight is special. The others have a random sign and a magnitude from
                // 2^-30 to about 2^30, so neighbours usually differ hugely in scale.
                if (r.below(8) == 0)
                    x = pick(r, special_values());
                else
                    x = float((r.below(2) ? -1.0 : 1.0) * std::ldexp(r.uniform(1.0, 2.0), int(r.below(60)) - 30));
            }
            break;
        case Family::Walk: {
            double z = r.uniform(-50.0, 900.0);
            for (float& x : p) {
                z += r.uniform(-3.0, 3.0);
                // A no-data cell does not reset z, so the walk goes on underneath and the heights
                // on both sides of a gap still belong together.
                x = r.below(40) == 0 ? DUMMY_VALUE : float(z);
            }
            break;
        }
        case Family::FewUlps: {
            // The size of an ulp differs widely between these: it is 1 at 1.6e7 and about 0.00006
            // at 812.25, while 3.0e38 lies near overflow and 1.0e-40 is denormal.
            static const std::vector<float> bases = {1.6e7f, 812.25f, 3.0e38f, -4.0e9f, 1.0f, 1.0e-40f};
            float x = pick(r, bases);
            for (float& v : p) {
                // Moves by -3 to 3 ulps from the previous cell, so points lie barely above, on or
                // below a chord and its rounding decides.
                x = ulps_away(x, int(r.below(7)) - 3);
                v = x;
            }
            break;
        }
        case Family::Ramps: {
            // Exact straight stretches, plateaus and V shapes: points lying
            // exactly on chords, ties at the higher end, one-ulp neighbours.
            static const std::vector<float> steps = {1.25f, -1.25f, 0.5f, -0.5f, 0.1f, 3.0f, 0.0f, -0.375f};
            float x = float(r.uniform(-100.0, 1000.0));
            float step = pick(r, steps);
            for (float& v : p) {
                if (r.below(9) == 0) step = pick(r, steps);
                x = float(double(x) + double(step));
                v = x;
                // Only the stored value is nudged. x stays on the line, so later cells continue
                // the ramp and this one sits an ulp off the chord through its neighbours.
                if (r.below(15) == 0) v = ulps_away(x, r.below(2) ? 1 : -1);
            }
            break;
        }
        case Family::SmallIntegers:
            // Only 0, 0.5, 1, 1.5, 2, 3 and 4 can occur, which makes equal heights and exact hits
            // on a chord frequent.
            for (float& x : p) x = float(int(r.below(5))) * (r.below(2) ? 1.0f : 0.5f);
            break;
        case Family::NearZero: {
            // Chords that round to -0 or +0 in single precision, and zeros of both signs.
            for (float& x : p) {
                const auto k = int(r.below(9)) - 4;
                // Zero needs its own branch: 0 times the denormal would give +0 every time and -0
                // would never appear. The other values are -4 to 4 times the smallest denormal.
                x = k == 0 ? (r.below(2) ? 0.0f : -0.0f) : float(k) * from_bits(1u);
                if (r.below(10) == 0) x = float(int(r.below(5)) - 2);
            }
            break;
        }
        case Family::Magnitudes:
            for (float& x : p) {
                // The upper bound 3.4e38 is just under FLT_MAX, so the conversion to float stays
                // finite. Huge and tiny values meet in one profile, and the difference of two huge
                // ones can exceed the float range.
                const double m = r.below(2) ? r.uniform(1e30, 3.4e38) : r.uniform(-1e-30, 1e-30);
                x = float(r.below(3) == 0 ? -m : m);
                if (r.below(12) == 0) x = r.below(2) ? FLT_MAX : -FLT_MAX;
            }
            break;
        case Family::Specials: {
            double z = r.uniform(0.0, 100.0);
            for (float& x : p) {
                z += r.uniform(-2.0, 2.0);
                x = r.below(6) == 0 ? pick(r, special_values()) : float(z);
            }
            break;
        }
    }
    return p;
}

// R is taken by value and returned, so the caller's start values survive. Heights are read from P
// while R gathers the results from the widest window down to width 2, and S is work space. A
// max_width below 2 returns R as given.
std::vector<float> plain_fill(const std::vector<float>& P, std::vector<float> R, std::int32_t max_width) {
    std::vector<float> S(P.size());
    for (std::int32_t w = max_width; w >= 2; --w) vellara::reference::STRAIGHT(P, R, S, w);
    return R;
}

// The vector paths this machine can run (SSE2 always).
std::vector<vellara::ValleyPath> paths() {
    std::vector<vellara::ValleyPath> out{vellara::ValleyPath::Sse2};
    // Asked at run time. On a machine without AVX2 the tests still pass, but they then cover SSE2
    // alone.
    if (vellara::valley_path_available(vellara::ValleyPath::Avx2)) out.push_back(vellara::ValleyPath::Avx2);
    return out;
}

std::vector<float> fast_fill(const std::vector<float>& P, std::vector<float> R, std::int32_t max_width,
                             vellara::ValleyCounts* counts = nullptr, std::uint32_t leftover = 0x7FC0DEADu,
                             vellara::ValleyPath path = vellara::ValleyPath::Best) {
    // Scratch starts out full of what an earlier profile might have left
    // there (NaN, or bits that read as huge slopes): nothing may depend on it.
    std::vector<float> scratch(vellara::valley_scratch_floats(P.size()) + 3, from_bits(leftover));
    // The span starts one float into the vector, so the kernel cannot count on scratch aligned for
    // vector loads; the 3 extra floats leave room for that shift. EXPECT is used because
    // GoogleTest's ASSERT macros need a function returning void.
    EXPECT_TRUE(vellara::fill_valleys_fast(P, R, std::span<float>(scratch).subspan(1), max_width, counts, path));
    return R;
}

// Nine digits identify a float uniquely, and the hex bits tell apart what prints alike, such as
// NaNs with different payloads. Two equal descriptions therefore mean bitwise equal vectors.
std::string describe(const std::vector<float>& v) {
    std::ostringstream out;
    out.precision(9);
    for (float x : v) out << x << "[" << std::hex << std::bit_cast<std::uint32_t>(x) << std::dec << "] ";
    return out.str();
}

// First index where the two differ in any bit, or -1.
long first_difference(const std::vector<float>& x, const std::vector<float>& y) {
    // Runs over the length of x, so y must be at least as long.
    for (std::size_t k = 0; k < x.size(); ++k)
        if (!vellara::same_bits(x[k], y[k])) return long(k);
    return -1;
}

class FastValleyProfiles : public ::testing::TestWithParam<Family> {};

// Many profiles of each family, every length from tiny to a few hundred, widths
// from 2 to beyond the profile; the result held on entry is either the profile
// itself (as the passes use it) or something else, so ties with it count too.
TEST_P(FastValleyProfiles, MatchPlainSweepsBitForBit) {
    const Family family = GetParam();
    // Each family gets its own repeatable stream, so one family can be run alone and still sees
    // the same profiles.
    Random r(0xC0FFEEull + std::uint64_t(family) * 7919u);
    vellara::ValleyCounts counts;
    int mismatches = 0;
    // Stops once three mismatches are reported, which keeps a broken kernel from flooding the log.
    // The check falls between trials, so the last trial may still report one for each path.
    for (int trial = 0; trial < 10000 && mismatches < 3; ++trial) {
        // Every fiftieth profile has 150 to 299 cells and the others 3 to 47. Three is the
        // shortest that holds a window with an inner point.
        const std::size_t L = trial % 50 == 0 ? 150 + r.below(150) : 3 + r.below(45);
        const std::vector<float> P = make_profile(family, r, L);
        std::int32_t width;
        // A width is the distance between a window's ends. L - 1 therefore spans the whole
        // profile, L + 7 has no window that fits and must be harmless, and the default draws 2 to
        // L + 1.
        switch (r.below(5)) {
            case 0:
                width = 2;
                break;
            case 1:
                width = std::int32_t(L) - 1;
                break;
            case 2:
                width = std::int32_t(L) + 7;
                break;
            default:
                width = 2 + std::int32_t(r.below(L));
                break;
        }
        // The plain side makes one sweep per width, so this holds long profiles to at most 39
        // sweeps. Wider windows have their own test below.
        if (L > 100) width = std::min(width, 40);
        std::vector<float> R0 = P;
        // Since this goes by thirds and the scratch fill by odd and even trials, both kinds of
        // start value meet both fills within six trials.
        if (trial % 3 == 1) {
            for (float& x : R0) {
                switch (r.below(4)) {
                    case 0:
                        x = x == 0.0f ? -x : x;
                        break;  // the other zero
                    case 1:
                        x = float(double(x) + r.uniform(0.0, 2.0));
                        break;
                    default:
                        break;
                }
            }
        }
        const std::vector<float> expected = plain_fill(P, R0, width);
        for (const vellara::ValleyPath path : paths()) {
            const std::vector<float> got =
                fast_fill(P, R0, width, &counts, trial % 2 ? 0x7F000000u : 0x7FC0DEADu, path);
            const long at = first_difference(expected, got);
            if (at >= 0) {
                ++mismatches;
                // Non-fatal, so the other path is still tried on the same profile and the log
                // shows whether one path or both differ.
                ADD_FAILURE() << family_name(family) << " trial " << trial << " width " << width << " path "
                              << vellara::valley_path_name(path) << " differs at " << at << ": plain "
                              << expected[std::size_t(at)] << " fast " << got[std::size_t(at)]
                              << "\nP = " << describe(P) << "\nR0 = " << describe(R0);
            }
        }
    }
    // The fast paths are all exercised somewhere across the families, and
    // only windows with inner points are ever written.
    EXPECT_GT(counts.windows_written, 0);
    EXPECT_GE(counts.chord_points, counts.windows_written);
    // Goes into the test report for information only; no value of it fails the test.
    RecordProperty("close_calls", std::to_string(counts.close_calls));
}

// Windows wider than 64 cells, in profiles long enough for them: the widths
// picked for writing span more than one word of bits.
TEST_P(FastValleyProfiles, WideWindowsMatchPlainSweepsBitForBit) {
    const Family family = GetParam();
    Random r(0xBADC0DEull + std::uint64_t(family) * 104729u);
    for (int trial = 0; trial < 6; ++trial) {
        const std::size_t L = 120 + r.below(200);
        const std::vector<float> P = make_profile(family, r, L);
        // From 65, the narrowest width above 64, up to L + 64, so some widths reach past the end
        // of the profile.
        const auto width = std::int32_t(65 + r.below(L));
        const std::vector<float> expected = plain_fill(P, P, width);
        for (const vellara::ValleyPath path : paths()) {
            const std::vector<float> got = fast_fill(P, P, width, nullptr, 0x7FC0DEADu, path);
            const long at = first_difference(expected, got);
            EXPECT_EQ(at, -1) << family_name(family) << " trial " << trial << " width " << width << " path "
                              << vellara::valley_path_name(path);
        }
    }
}

// Runs both profile tests once per listed family. A family left out here is silently never tested.
INSTANTIATE_TEST_SUITE_P(Families, FastValleyProfiles,
                         ::testing::Values(Family::Mixed, Family::Walk, Family::FewUlps, Family::Ramps,
                                           Family::SmallIntegers, Family::NearZero, Family::Magnitudes,
                                           Family::Specials),
                         [](const ::testing::TestParamInfo<Family>& p) { return family_name(p.param); });

// Cases where the order of the plain sweeps shows, pinned.
TEST(FastValley, SmallExamplesAndZeroTies) {
    struct Case {
        std::vector<float> P;
        std::int32_t width;
    };
    // The smallest denormal. Half of it cannot be represented, so a chord midway between -d and 0
    // rounds to -0 and one between 0 and d to +0.
    const float d = from_bits(1u);
    // The {0, 5, 10} case has its middle point exactly on the chord, and 5.5 puts it just above,
    // which covers both sides of the comparison.
    const std::vector<Case> cases = {
        {{10, 0, 5, 0, 10}, 2},
        {{10, 0, 5, 0, 10}, 4},
        {{5, 0, 1, 2, 3, 4, 20}, 6},
        {{0, 5, 10}, 2},
        {{0, 5.5f, 10}, 2},
        {{10, 5, DUMMY_VALUE, 5, 10}, 4},
        // Chords rounding to -0 from one window and +0 from another.
        {{-d, -d, -0.0f, 0.0f, d, -d, 2 * d}, 6},
        {{-3 * d, -0.0f, -0.0f, 0.0f, 3 * d, -d, -d, d}, 7},
        // A narrower accepted window with a steeper chord than the widest one.
        {{0, -1, -1, 3, 2.9f}, 4},
        // +inf end over its inner points; NaN and -inf ends inert.
        {{1, 0, 0, kInf, 0, -kInf}, 5},
        {{from_bits(0x7FC00000u), 0, 0, 5, 0, 9}, 5},
    };
    for (const Case& c : cases) {
        const std::vector<float> expected = plain_fill(c.P, c.P, c.width);
        for (const vellara::ValleyPath path : paths()) {
            const std::vector<float> got = fast_fill(c.P, c.P, c.width, nullptr, 0x7FC0DEADu, path);
            EXPECT_EQ(first_difference(expected, got), -1)
                << describe(c.P) << " width " << c.width << " path " << vellara::valley_path_name(path) << "\nplain "
                << describe(expected) << "\nfast " << describe(got);
        }
    }
    // Agreement with the plain sweeps would not reveal an error common to both, so two results are
    // also given as numbers. Here the ends 10 and 5 lie two cells apart, giving 7.5 between them.
    // The middle 5 stays, being above the chord of its neighbours, 0 and 0.
    EXPECT_EQ(describe(fast_fill({10, 0, 5, 0, 10}, {10, 0, 5, 0, 10}, 2)), describe({10, 7.5f, 5, 7.5f, 10}));
    // The ends 5 and 20 lie six cells apart, so the chord climbs 2.5 per cell and every inner
    // point lies below it.
    EXPECT_EQ(describe(fast_fill({5, 0, 1, 2, 3, 4, 20}, {5, 0, 1, 2, 3, 4, 20}, 6)),
              describe({5, 7.5f, 10, 12.5f, 15, 17.5f, 20}));
}

// The thresholds: the exact one is the first slope that passes, and the cheap
// bracket always holds it, for start and point values of every kind.
TEST(FastValley, ThresholdsAreExactAndBracketed) {
    Random r(42);
    std::vector<float> pool = {0.0f,    -0.0f,    1.0f,     -1.0f,   800.0f,        812.25f,
                               1.6e7f,  FLT_MAX,  -FLT_MAX, FLT_MIN, from_bits(1u), from_bits(0x80000001u),
                               1024.0f, -1024.0f, 3.0e-39f, 1e30f};
    for (int trial = 0; trial < 200000; ++trial) {
        float a = r.below(3) == 0 ? pick(r, pool) : float(r.uniform(-1000.0, 1000.0));
        float v;
        // Most choices put v where rounding matters: equal to a, within 4 ulps of it, or an exact
        // multiple of 1.25 above it, up to 375. The last is unrelated to a.
        switch (r.below(5)) {
            case 0:
                v = a;
                break;
            case 1:
                v = ulps_away(a, int(r.below(9)) - 4);
                break;
            case 2:
                v = pick(r, pool);
                break;
            case 3:
                v = float(double(a) + double(1 + r.below(300)) * 1.25);
                break;
            default:
                v = float(r.uniform(-2000.0, 2000.0));
                break;
        }
        // A few ulps beyond FLT_MAX is infinity. Non-finite points are checked separately after
        // the loop.
        if (!std::isfinite(v)) continue;
        const auto j = std::int32_t(r.below(5) == 0 ? 1 + r.below(100000) : 1 + r.below(400));
        const double t = vellara::chord_threshold(v, a, j);
        // A slope s passes when the point v, j cells from a start at height a, is not above the
        // chord. With v = 10, a = 5 and j = 2 that takes a slope of about 2.5. The negated
        // comparison lets a NaN point pass, which !(v > ...) and v <= ... do not share.
        auto passes = [&](double s) { return !(double(v) > double(j) * s + double(a)); };
        ASSERT_TRUE(passes(t)) << v << " " << a << " " << j;
        // The next lower double must fail. The rounded chord height never falls as s grows, so
        // these two checks prove that t is the smallest passing slope.
        ASSERT_FALSE(passes(std::nextafter(t, -HUGE_VAL))) << v << " " << a << " " << j << " t=" << t;
        const vellara::ThresholdBracket b = vellara::chord_threshold_bracket(v, a, j);
        // With lo <= t <= hi, any slope below lo fails and any slope from hi up passes, so only
        // slopes in between need the exact threshold.
        ASSERT_LE(b.lo, t) << v << " " << a << " " << j;
        ASSERT_GE(b.hi, t) << v << " " << a << " " << j;
    }
    // Where v = a the threshold lies just below zero, not at it.
    EXPECT_LT(vellara::chord_threshold(812.25f, 812.25f, 3), 0.0);
    // With a = 0 nothing absorbs a tiny negative slope, so zero is the first to pass. At 812.25 a
    // small enough negative product vanishes in the sum and still passes.
    EXPECT_EQ(vellara::chord_threshold(0.0f, 0.0f, 3), 0.0);
    // Minus infinity is never above a chord, so every slope passes, down to the lowest. The NaN
    // below gives the same because its comparison is false.
    EXPECT_EQ(vellara::chord_threshold(-kInf, 5.0f, 3), -HUGE_VAL);
    EXPECT_EQ(vellara::chord_threshold(from_bits(0x7FC00000u), 5.0f, 3), -HUGE_VAL);
}

// The passes lend the kernel the workspace's scratch; were it too small the
// kernel would fall back to the plain sweeps and lose its speed unnoticed.
TEST(FastValley, WorkspaceScratchIsLargeEnough) {
    for (std::size_t L : {3u, 4u, 5u, 81u, 1000u, 20000u}) {
        auto work = vellara::Workspace::allocate(2, L);
        ASSERT_TRUE(work.has_value());
        // Looks at the second of the two threads, so scratch sized properly for the first alone
        // would be noticed.
        EXPECT_GE(work->thread(1).scratch.size(), vellara::valley_scratch_floats(L)) << L;
        std::vector<float> P(L, 1.0f), R = P;
        EXPECT_TRUE(
            vellara::fill_valleys_fast(P, R, work->thread(1).scratch, std::int32_t(std::min<std::size_t>(L, 90))));
    }
}

// Whole grids through the threaded passes against the plain passes.
struct GridCase {
    // Used as the test name, so it has to be unique and free of spaces and punctuation.
    const char* name;
    std::int32_t nv, ne, width, repetitions;
    bool adversarial;
};

class FastValleyGrids : public ::testing::TestWithParam<GridCase> {};

vellara::GridArray make_grid(const GridCase& c) {
    // The seed follows nv, so cases with different nv get different terrain, while repeated calls
    // for one case give the same grid.
    vellara::GridArray grid = vellara::testing::synthetic_terrain(c.nv, c.ne, 7u + std::uint64_t(c.nv), true);
    if (c.adversarial) {
        Random r(99);
        for (float& x : grid.values()) {
            if (r.below(25) == 0)
                x = pick(r, special_values());
            else if (r.below(4) == 0)
                x = float(std::round(double(x) * 0.1));  // plateaus and exact steps
        }
        return grid;
    }
    // Smoothed first, as in a run: exact ramps of the height step appear.
    std::vector<float> work(std::size_t(std::max(c.nv, c.ne)));
    // Adversarial grids have already returned, so only terrain is smoothed. The reference passes
    // do it, which keeps the input independent of the threaded code under test.
    const vellara::SmoothingParameters limits{0.5f, 1.25f, 15, DUMMY_VALUE};
    vellara::reference::FILROW(grid.values(), c.nv, c.ne, work, limits, 0.0f, nullptr);
    vellara::reference::FILCOL(grid.values(), c.nv, c.ne, work, limits, 25.0f, nullptr);
    return grid;
}

TEST_P(FastValleyGrids, RowAndColumnPassesMatchPlainForEveryThreadCount) {
    const GridCase c = GetParam();
    const vellara::GridArray input = make_grid(c);
    const vellara::ValleyParameters valleys{c.width, c.repetitions};

    vellara::GridArray plain = make_grid(c);
    const std::size_t longest = std::size_t(std::max(c.nv, c.ne));
    // The same three buffers serve rows and columns, hence the longer side.
    std::vector<float> w1(longest), w2(longest), w3(longest);
    // Rows go first and the columns then work on their result. The fast passes below must keep
    // this order or the grids would differ for that reason alone.
    vellara::reference::FILL_VALLEY_ROW(plain.values(), c.nv, c.ne, w1, w2, w3, valleys, 0.0f, nullptr);
    vellara::reference::FILL_VALLEY_COL(plain.values(), c.nv, c.ne, w1, w2, w3, valleys, 50.0f, nullptr);

    for (const vellara::ValleyPath path : paths()) {
        // The result must not depend on how profiles are shared among threads, so each count is
        // held to the same plain grid.
        for (int threads : {1, 3, 8}) {
            // A fresh grid for each run, since the passes overwrite it and a second filling would
            // start from filled values.
            vellara::GridArray fast = make_grid(c);
            auto work = vellara::Workspace::allocate(threads, longest);
            ASSERT_TRUE(work.has_value());
            vellara::ValleyParameters on_path = valleys;
            on_path.path = path;
            vellara::FILL_VALLEY_ROW(fast, *work, on_path, 0.0f, nullptr);
            vellara::FILL_VALLEY_COL(fast, *work, on_path, 50.0f, nullptr);
            // Differences are counted and only the first is kept, so a failure prints one line
            // instead of one per cell.
            std::size_t differing = 0, first = 0;
            for (std::size_t k = 0; k < fast.size(); ++k) {
                if (!vellara::same_bits(fast.values()[k], plain.values()[k])) {
                    if (differing++ == 0) first = k;
                }
            }
            EXPECT_EQ(differing, 0u) << c.name << " path " << vellara::valley_path_name(path) << " threads " << threads
                                     << ", first at " << first << ": plain " << plain.values()[first] << " fast "
                                     << fast.values()[first];
        }
    }
    // The passes did fill something, so the comparison means something.
    std::size_t raised = 0;
    // A comparison with NaN is false, so only true rises count. As the fast grids must equal this
    // one, they rose in the same cells.
    for (std::size_t k = 0; k < input.size(); ++k) raised += plain.values()[k] > input.values()[k] ? 1 : 0;
    EXPECT_GT(raised, 0u);
}

// Width 200 exceeds both sides of the 40 by 33 grid, so that case covers widths no profile can
// hold.
INSTANTIATE_TEST_SUITE_P(Grids, FastValleyGrids,
                         ::testing::Values(GridCase{"Terrain", 48, 61, 25, 2, false},
                                           GridCase{"TerrainWide", 40, 33, 200, 2, false},
                                           GridCase{"Adversarial", 37, 45, 30, 2, true},
                                           GridCase{"ThreeRepetitions", 31, 29, 12, 3, true}),
                         [](const ::testing::TestParamInfo<GridCase>& p) { return std::string(p.param.name); });

}  // namespace
