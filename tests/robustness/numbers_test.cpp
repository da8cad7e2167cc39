// Grids and parameters that are accepted but hold numbers no one means: a
// cell size of 0, below zero, not a number, tiny or in degrees; a slope, rate
// or width that is not a number, infinite, negative or huge. The run goes on
// as specified and ends promptly, the batch command warns on standard error,
// and the surface still lies on or above the terrain.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "driver/number_warnings.hpp"
#include "tests/robustness/robust.hpp"

namespace vellara::robust {
namespace {

constexpr std::int32_t kNE = 100, kNV = 90;

struct NumberCase {
    const char* name;
    double de;
    const char *slope, *rate, *width;
    std::vector<std::string> warnings;
    // The limits raise cells to infinity: the batch command refuses to write
    // such a surface (exit 1), where the windowed program's rules write it.
    bool infinite = false;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const std::string kWholeGrid = "exceeds the longest profile (100 cells): valleys as wide as the whole grid are filled";

const NumberCase kNumberCases[] = {
    {"Plain", 25, "5", "0.5", "2000", {}},
    {"DeZero",
     0,
     "5",
     "0.5",
     "2000",
     {"the cell size DE = 0 is not positive: the maximum height step is 0 and the width in cells is 2147483647",
      "the width of valleys 2000 m on cells of 0 m is beyond the 32-bit range of cells and is held at 2147483647",
      "the width in cells, 2147483647, " + kWholeGrid}},
    {"DeNegative",
     -25,
     "5",
     "0.5",
     "2000",
     {"the cell size DE = -25 is not positive: the maximum height step is -1.25 and the width in cells is -79"}},
    {"DeNotANumber",
     kNaN,
     "5",
     "0.5",
     "2000",
     {"the cell size DE = nan is not a number: the maximum height step is nan and the width in cells is 0"}},
    {"DeInfinite",
     kInf,
     "5",
     "0.5",
     "2000",
     {"the cell size DE = inf is infinite: the maximum height step is inf and the width in cells is 1"}},
    {"DeTiny",
     1e-30,
     "5",
     "0.5",
     "2000",
     {"the cell size DE = 1e-30 is too small to be a cell size: the maximum height step is 5e-32 and the width in "
      "cells is 2147483647",
      "the width of valleys 2000 m on cells of 1e-30 m is beyond the 32-bit range of cells and is held at 2147483647",
      "the width in cells, 2147483647, " + kWholeGrid}},
    {"DeInDegrees",
     0.00982,
     "5",
     "0.5",
     "2000",
     {"the cell size DE = 0.00982 looks like degrees, not metres (a geographic grid?): slope and valley width are "
      "taken as if it were metres",
      "the width in cells, 203666, " + kWholeGrid}},
    {"SlopeNotANumber", 25, "nan", "0.5", "2000", {"the slope is not a number: no height step is limited"}},
    {"SlopeInfinite", 25, "inf", "0.5", "2000", {"the slope inf % gives an infinite maximum height step"}},
    {"SlopeMinusInfinite", 25, "-inf", "0.5", "2000", {"the slope -inf % gives an infinite maximum height step"}, true},
    {"SlopeNegative",
     25,
     "-2",
     "0.5",
     "2000",
     {"the slope -2 % is negative, and so is the maximum height step (-0.5)"}},
    {"SlopeHuge", 25, "1e30", "0.5", "2000", {}},
    {"RateNotANumber",
     25,
     "5",
     "nan",
     "2000",
     {"the rate of change is not a number: the change of slope is not limited"}},
    {"RateInfinite",
     25,
     "5",
     "inf",
     "2000",
     {"the rate of change inf is infinite: the change of slope is not limited"}},
    {"RateNegative",
     25,
     "5",
     "-2",
     "2000",
     {"the rate of change -2 is negative: no profile can meet it, so each is swept until the iteration limit"}},
    {"RateHuge", 25, "5", "1e30", "2000", {}},
    {"WidthNotANumber", 25, "5", "0.5", "nan", {"the width of valleys is not a number: valley filling is skipped"}},
    {"WidthInfinite",
     25,
     "5",
     "0.5",
     "inf",
     {"the width of valleys inf m on cells of 25 m is beyond the 32-bit range of cells and is held at 2147483647",
      "the width in cells, 2147483647, " + kWholeGrid}},
    {"WidthNegative", 25, "5", "0.5", "-2", {"the width of valleys -2 m is negative: valley filling is skipped"}},
    {"WidthMinusInfinite",
     25,
     "5",
     "0.5",
     "-inf",
     {"the width of valleys -inf m is infinite and negative: valley filling is skipped"}},
    {"WidthZero", 25, "5", "0.5", "0", {}},
    {"WidthHuge",
     25,
     "5",
     "0.5",
     "1e30",
     {"the width of valleys 1e+30 m on cells of 25 m is beyond the 32-bit range of cells and is held at 2147483647",
      "the width in cells, 2147483647, " + kWholeGrid}},
    {"WidthOfAMillionKilometres", 25, "5", "0.5", "1e9", {"the width in cells, 40000001, " + kWholeGrid}},
    {"WidthUnderTwoCells",
     25,
     "5",
     "0.5",
     "10",
     {"the width of valleys 10 m is less than two cells of 25 m: valley filling changes nothing"}},
    {"EverythingWrongAtOnce",
     kNaN,
     "nan",
     "-inf",
     "inf",
     {"the cell size DE = nan is not a number: the maximum height step is nan and the width in cells is 0",
      "the slope is not a number: no height step is limited",
      "the rate of change -inf is negative: no profile can meet it, so each is swept until the iteration limit"},
     true},
};

class NumberCorpus : public ::testing::TestWithParam<NumberCase> {
protected:
    void SetUp() override {
        dir = testing::scratch_dir(std::string("numbers-") + GetParam().name);
        write_grid(dir / "in.grd", {4, 2, kNE, kNV, 1, GetParam().de}, kNV, kNE);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

float number(const char* text) {
    float value = 0;
    EXPECT_TRUE(parse_number(text, value)) << text;
    return value;
}

// The surface lies on or above the terrain; no-data cells keep their bits.
void expect_raised(const std::vector<char>& before, const std::vector<char>& after) {
    ASSERT_EQ(after.size(), before.size());
    ASSERT_TRUE(std::equal(before.begin(), before.begin() + 512, after.begin()));
    std::size_t lowered = 0, dummies_changed = 0;
    for (std::size_t at = 512; at + 4 <= before.size(); at += 4) {
        float a, b;
        std::memcpy(&a, before.data() + at, 4);
        std::memcpy(&b, after.data() + at, 4);
        if (a == DUMMY_VALUE)
            dummies_changed += std::bit_cast<std::uint32_t>(a) != std::bit_cast<std::uint32_t>(b);
        else if (!(double(b) >= double(a)))
            ++lowered;
    }
    EXPECT_EQ(lowered, 0u);
    EXPECT_EQ(dummies_changed, 0u);
}

TEST_P(NumberCorpus, DriverGoesOnAndBatchWarns) {
    const NumberCase& c = GetParam();
    const std::string in = (dir / "in.grd").string();
    const auto before = snapshot(in);
    ASSERT_TRUE(before);

    RecordingHost host;
    RunOptions one_thread;
    one_thread.threads = 1;
    const RUN_PARAMETERS p =
        parameters_for(in, (dir / "driver.grd").string(), number(c.slope), number(c.rate), number(c.width));
    const RunResult result = run_grid(p, host, one_thread);
    ASSERT_EQ(result.outcome, RunOutcome::Written);
    EXPECT_TRUE(host.lines.empty());
    EXPECT_EQ(host.windows.size(), p.valley_width > 0.0f ? 2u : 1u);
    for (const auto& bar : host.windows) EXPECT_EQ(bar.back(), 100);
    ASSERT_TRUE(result.derived);
    GRID_HEADER header = GRID_HEADER::from_bytes(
        std::span<const std::byte, 512>(reinterpret_cast<const std::byte*>(before->data()), 512));
    EXPECT_EQ(suspicious_numbers(header, *result.derived, p), c.warnings);
    const auto driver_output = snapshot(dir / "driver.grd");
    ASSERT_TRUE(driver_output);
    expect_raised(*before, *driver_output);

    // The batch command on every core: the same output, the warnings on
    // standard error, nothing on standard output.
    const BatchOutcome b =
        run_batch({in, (dir / "batch.grd").string(), "--slope", c.slope, "--rate", c.rate, "--width", c.width});
    EXPECT_EQ(b.status, c.infinite ? 1 : 0);
    EXPECT_EQ(b.out, "");
    std::string err;
    for (const auto& w : c.warnings) err += "vellara-batch: warning: " + w + "\n";
    if (c.infinite) {
        EXPECT_EQ(b.err.substr(0, err.size()), err);
        EXPECT_NE(b.err.find("cells to infinity, which no grid can be flown at"), std::string::npos) << b.err;
        EXPECT_FALSE(fs::exists(dir / "batch.grd"));
    } else {
        EXPECT_EQ(b.err, err);
        EXPECT_EQ(snapshot(dir / "batch.grd"), driver_output);
    }
    EXPECT_EQ(snapshot(in), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, NumberCorpus, ::testing::ValuesIn(kNumberCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The real geographic grid without the sidecar that names its CRS: its DE is
// in degrees, nothing says so, and the warning comes first; --verbose shows
// what the run then took the numbers to be.
TEST(GeographicGrid, WithoutItsCrsBatchWarnsOfDegreesAndShowsTheDerivedNumbers) {
    const fs::path dir = testing::scratch_dir("geographic");
    fs::copy_file(testing::test_grid("cprm_test_uncompressed.grd"), dir / "in.grd");
    const BatchOutcome b =
        run_batch({(dir / "in.grd").string(), (dir / "out.grd").string(), "--verbose", "--threads", "3"});
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.out, "");
    EXPECT_EQ(b.err,
              "vellara-batch: warning: the cell size DE = 0.00982 looks like degrees, not metres (a geographic "
              "grid?): slope and valley width are taken as if it were metres\n"
              "vellara-batch: warning: the width in cells, 203666, exceeds the longest profile (286 cells): "
              "valleys as wide as the whole grid are filled\n"
              "input: Geosoft grid, 4-byte floats\n"
              "grid: 286 elements x 251 vectors, cell size 0.00982\n"
              "cell sizes: cell size 0.00982 m (DE, taken as metres both ways)\n"
              "maximum height step: 0.000491000013\n"
              "maximum step change: 0.5\n"
              "width in cells: 203666\n"
              "threads: 3\n");
    EXPECT_EQ(fs::file_size(dir / "out.grd"), fs::file_size(dir / "in.grd"));
    fs::remove_all(dir);
}

// The degrees warning's edges: a cell size just below 0.1 looks like
// degrees, 0.1 itself does not; below 1e-7 it is no cell size at all (its own
// warning), at 1e-7 it is degrees again.
TEST(DegreesWarning, HoldsBetweenItsBoundaries) {
    struct Case {
        double de;
        bool degrees;
    };
    for (const Case& c : {Case{0.1, false}, Case{std::nextafter(0.1, 0.0), true}, Case{0.00982, true}, Case{1e-7, true},
                          Case{std::nextafter(1e-7, 0.0), false}, Case{25.0, false}}) {
        EXPECT_EQ(looks_like_degrees(c.de), c.degrees) << c.de;
        GridShape shape{10, 10, c.de};
        RUN_PARAMETERS p = parameters_for("", "", 5.0f, 0.5f, 0.0f);
        RunDerived d{float(c.de), 1, 1.0f, 0.5f};
        bool said = false;
        for (const std::string& w : suspicious_numbers(shape, d, p))
            said |= w.find("looks like degrees") != std::string::npos;
        EXPECT_EQ(said, c.degrees) << c.de;
        // With the units known, never.
        said = false;
        for (const std::string& w : suspicious_numbers(shape, d, p, SanityContext{true}))
            said |= w.find("looks like degrees") != std::string::npos;
        EXPECT_FALSE(said) << c.de;
    }
}

// Long paths pass whole: the batch command has no path limit of its own, so
// nothing is cut from a path of 255 characters or more, nor from a file name
// as long as a name may be (the staging folder beside it must fit too).
TEST(LongPaths, AreWrittenUnderTheirWholeName) {
    const fs::path dir = testing::scratch_dir("long-paths");
    fs::create_directories(dir / std::string(100, 'd') / std::string(100, 'e'));
    const std::string deep = (dir / std::string(100, 'd') / std::string(100, 'e')).string() + "/";
    std::vector<std::string> names;
    for (std::size_t length : {254u, 255u, 256u, 300u})
        if (length > deep.size() + 4) names.push_back(deep + std::string(length - deep.size() - 4, 'x') + ".grd");
    names.push_back(dir.string() + "/" + std::string(251, 'n') + ".grd");  // a name of 255 characters
    for (const std::string& name : names) {
        const BatchOutcome b = run_batch({testing::test_grid("om_float.grd"), name, "-q"});
        EXPECT_EQ(b.status, 0) << name.size() << ": " << b.err;
        EXPECT_TRUE(fs::exists(name)) << name.size();
        EXPECT_FALSE(fs::exists(name.substr(0, name.size() - 1))) << name.size();
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_EQ(entry.path().string().find(".vellara-partial-"), std::string::npos);
    fs::remove_all(dir);
}

// Numbers beyond a float's range are usage errors, not runs.
TEST(NumbersOutOfRange, AreUsageErrors) {
    const fs::path dir = testing::scratch_dir("range");
    const std::string in = testing::test_grid("om_float.grd"), out = (dir / "out.grd").string();
    for (const char* option : {"--slope", "--rate", "--width"}) {
        const BatchOutcome b = run_batch({in, out, option, "1e39"});
        EXPECT_EQ(b.status, 2) << option;
        EXPECT_EQ(b.err, std::string("vellara-batch: ") + option + ": not a single-precision number: \"1e39\"\n");
        EXPECT_FALSE(fs::exists(out));
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vellara::robust
