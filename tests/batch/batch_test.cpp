/*
 * Checks the number parser directly and the batch command from end to end, by the exit status, the
 * text sent to each output stream and the files written. The command tests share a fixture that
 * gives each of them a directory of its own for outputs, so a check that a file is absent can't be
 * upset by another test. Runs go through a helper that returns the status and both texts, except
 * where a test must say whether the error stream is a terminal. Results that must not depend on
 * the thread count are compared byte for byte, not within a tolerance.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "batch/batch.hpp"
#include "support/grid_files.hpp"
#include "support/runs.hpp"

namespace vellara {
namespace {

namespace fs = std::filesystem;

using Outcome = testing::BatchOutcome;
using testing::run_batch;

TEST(ParseNumber, ReadsStraightToTheNearestFloat) {
    struct Case {
        const char* text;
        bool ok;
        // Compared as bits because -0.0f == 0.0f, so comparing values would let a lost sign pass.
        std::uint32_t bits;
    };
    // Floats between 2^30 and 2^31 lie 128 apart, so 1234567890 lands on 1234567936. "inf" is
    // accepted as written, but the finite "1e50" is too large for a float and is refused instead
    // of becoming infinity. Text left over after a number, as in "5%" or "5 0", refuses the whole.
    for (const Case& c :
         {Case{"5.0", true, std::bit_cast<std::uint32_t>(5.0f)}, Case{"-2", true, std::bit_cast<std::uint32_t>(-2.0f)},
          Case{"+0.5", true, std::bit_cast<std::uint32_t>(0.5f)},
          Case{"1e3", true, std::bit_cast<std::uint32_t>(1000.0f)}, Case{"-0", true, 0x80000000u},
          Case{"inf", true, 0x7F800000u}, Case{"1234567890", true, std::bit_cast<std::uint32_t>(1234567936.0f)},
          // Just above the midpoint between 1 and the next float: through a
          // double it would round to the midpoint, then to even (1.0).
          Case{"1.000000059604644776257986737988403547205962240695953369140625", true, 0x3F800001u},
          Case{"abc", false, 0}, Case{"5%", false, 0}, Case{"", false, 0}, Case{"+", false, 0}, Case{"++1", false, 0},
          Case{"5 0", false, 0}, Case{"1e50", false, 0}, Case{"0x10", false, 0}}) {
        // A value no case expects: a refused text must leave the caller's variable as it was.
        float value = 42.0f;
        EXPECT_EQ(parse_number(c.text, value), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(value), c.bits) << c.text;
        else
            EXPECT_EQ(value, 42.0f) << c.text;
    }
    // NaN has many bit patterns, so it can't go in the table of exact bits.
    float nan_value = 0;
    EXPECT_TRUE(parse_number("nan", nan_value));
    EXPECT_TRUE(std::isnan(nan_value));
}

class Batch : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testing::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    // Also runs after an ASSERT has ended the test early, so a failed test leaves no directory
    // behind.
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const char* name) const { return (dir / name).string(); }
    fs::path dir;
};

TEST_F(Batch, UsageErrorsExitWithTwo) {
    const std::string dem = testing::test_grid("om_float.grd");
    // The first two lists lack paths; the others give both, so the option is all that can be
    // refused.
    for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                  {dem},
                                                                  {dem, path("o.grd"), "--slope", "abc"},
                                                                  {dem, path("o.grd"), "--rate="},
                                                                  {dem, path("o.grd"), "--width", "5,0"},
                                                                  {dem, path("o.grd"), "--threads", "-1"},
                                                                  {dem, path("o.grd"), "--bogus"}}) {
        const Outcome o = run_batch(args);
        EXPECT_EQ(o.status, 2) << ::testing::PrintToString(args);
        // Searching backwards from position 0 can only match at the very start, so 0 means the
        // text begins with the prefix.
        EXPECT_EQ(o.err.rfind("vellara-batch: ", 0), 0u) << o.err;
        // These are the leading digits of the largest double, which would show up if a range were
        // printed from its numeric limits.
        EXPECT_EQ(o.err.find("179769"), std::string::npos) << "a range in words, not in digits: " << o.err;
    }
    // One check serves all the cases, since those with an output name the same one.
    EXPECT_FALSE(fs::exists(dir / "o.grd"));
    // The allowed range, in words.
    EXPECT_NE(run_batch({dem, path("o.grd"), "--threads", "-1"}).err.find("0 (every core) or more"), std::string::npos);
    EXPECT_NE(run_batch({dem, path("o.grd"), "--preview", path("p.png"), "--preview-row", "0"}).err.find("1 or more"),
              std::string::npos);
}

TEST_F(Batch, HelpExplainsTheNumbersAndTheirUnits) {
    const Outcome o = run_batch({"--help"});
    EXPECT_EQ(o.status, 0);
    for (const char* word : {"--slope", "percent", "--rate", "--width", "metres", "cell size", "--threads"})
        EXPECT_NE(o.out.find(word), std::string::npos) << word;
}

TEST_F(Batch, SignedAndZeroNumbersRunAndVerboseShowsTheDerivedValues) {
    const std::string dem = testing::test_grid("wittichica_dem_486x485_25m_uncompressed.grd");
    Outcome o = run_batch({dem, path("o.grd"), "--slope=-2", "--width", "0", "--verbose"});
    EXPECT_EQ(o.status, 0) << o.err;
    // -2 percent of the 25 m cell is -0.5. The default run below gives 1.25, which is 5 percent. A
    // width of 0 still covers one cell.
    EXPECT_NE(o.err.find("maximum height step: -0.5"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("width in cells: 1"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    o = run_batch({dem, path("o.grd"), "--verbose"});
    EXPECT_NE(o.err.find("maximum height step: 1.25"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("width in cells: 81"), std::string::npos) << o.err;
}

// Threads beyond the profiles a pass has, or beyond a few per core, gain
// nothing: the command uses fewer and says so.
TEST_F(Batch, ThreadsAreCappedAndVerboseSaysSo) {
    const Outcome o =
        run_batch({testing::test_grid("om_float.grd"), path("o.grd"), "--threads", "100000", "--verbose"});
    EXPECT_EQ(o.status, 0) << o.err;
    const std::size_t at = o.err.find("threads: ");
    // Must end the test: npos + 9 would wrap round to 8 and read a number from the wrong place.
    ASSERT_NE(at, std::string::npos) << o.err;
    // "threads: " is 9 characters long, and stoi stops at the first character after the digits.
    const int used = std::stoi(o.err.substr(at + 9));
    EXPECT_GE(used, 1);
    EXPECT_LE(used, 50);  // the grid's longest profile count
    // Matched only up to the core count, which differs between machines.
    EXPECT_NE(o.err.find("(100000 asked for; at most 4 per core on "), std::string::npos) << o.err;
    EXPECT_EQ(testing::read_file(dir / "o.grd"), [&] {
        EXPECT_EQ(run_batch({testing::test_grid("om_float.grd"), path("one.grd"), "--threads", "1"}).status, 0);
        return testing::read_file(dir / "one.grd");
    }());
}

TEST_F(Batch, OutputIsTheSameForOneThreadAndForAll) {
    const std::string dem = testing::test_grid("wittichica_dem_486x485_25m_uncompressed.grd");
    ASSERT_EQ(run_batch({dem, path("one.grd"), "--threads", "1", "--width", "500"}).status, 0);
    ASSERT_EQ(run_batch({dem, path("all.grd"), "--width", "500"}).status, 0);
    const auto one = testing::read_file(dir / "one.grd");
    EXPECT_EQ(one.size(), fs::file_size(dem));
    EXPECT_EQ(one, testing::read_file(dir / "all.grd"));
    // Without this, two runs that merely copied their input would pass as equal.
    EXPECT_NE(one, testing::read_file(dem));
}

// On a terminal every stage a run goes through shows one line on standard
// error, redrawn in place from 0 % to 100 % and ended by a newline; the
// lowest-surface engine's stage as the others. Not on a terminal, or with
// --quiet, nothing is drawn.
TEST_F(Batch, EveryStageShowsItsProgressOnATerminal) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> stages;
    };
    const std::string smoothing = "Filtering Grid...", valleys = "Removing Oscillations...",
                      lowest = "Lowest surface...";
    const std::string grid = testing::test_grid("om_float.grd");
    // The stages are listed in the order they must appear. A width of 0 drops the valley stage,
    // and --lowest alone leaves only its own.
    for (const Case& c : {Case{{}, {smoothing, valleys}}, Case{{"--width", "0"}, {smoothing}},
                          Case{{"--within-limits"}, {smoothing, valleys, lowest}}, Case{{"--lowest"}, {lowest}},
                          Case{{"--lowest", "--width", "500"}, {valleys, lowest}}}) {
        std::string label;
        for (const auto& o : c.options) label += o + " ";
        // Drawn on a terminal; not drawn off one, nor on one with --quiet.
        for (const auto& [terminal, quiet] : {std::pair{true, false}, std::pair{false, false}, std::pair{true, true}}) {
            std::vector<std::string> args{"vellara-batch", grid, path("o.grd")};
            args.insert(args.end(), c.options.begin(), c.options.end());
            if (quiet) args.emplace_back("--quiet");
            std::vector<const char*> argv;
            // The pointers refer to the strings in args, so args must be complete before this
            // loop; adding to it later could leave them dangling.
            for (const auto& a : args) argv.push_back(a.c_str());
            std::ostringstream out, err;
            ASSERT_EQ(batch_main(int(argv.size()), argv.data(), out, err, terminal), 0) << label << err.str();
            const std::string text = err.str();
            if (!terminal || quiet) {
                EXPECT_EQ(text.find('\r'), std::string::npos) << label << text;
                continue;
            }
            // Each redraw is "\r<caption> <position>%"; a stage ends with "\n".
            std::vector<std::string> seen;
            std::vector<int> positions;
            for (std::size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1)) {
                // Captions contain spaces themselves, so the separator is the first space after
                // the dots. In "\rFiltering Grid... 40%" it is at 18 and the percent sign at 21,
                // giving the caption "Filtering Grid..." and the position 40.
                const std::size_t space = text.find(' ', text.find("...", at));
                const std::size_t percent = text.find('%', space);
                ASSERT_NE(percent, std::string::npos) << label << text;
                const std::string caption = text.substr(at + 1, space - at - 1);
                const int position = std::stoi(text.substr(space, percent - space));
                // A new caption starts a new stage: the one before must have reached 100, and
                // positions then restarts, holding the current stage only.
                if (seen.empty() || seen.back() != caption) {
                    if (!seen.empty()) {
                        EXPECT_EQ(positions.back(), 100) << label << seen.back();
                    }
                    seen.push_back(caption);
                    positions.clear();
                    EXPECT_EQ(position, 0) << label << caption;
                } else {
                    EXPECT_GE(position, positions.back()) << label << caption;
                }
                positions.push_back(position);
                // A carriage return straight after the percent sign means the same line is
                // redrawn; anything else ends the stage.
                const bool last = percent + 1 == text.size() || text[percent + 1] != '\r';
                if (last) {
                    ASSERT_LT(percent + 1, text.size()) << label << caption;
                    EXPECT_EQ(text[percent + 1], '\n') << label << caption;
                }
            }
            EXPECT_EQ(seen, c.stages) << label << text;
            if (!positions.empty()) {
                // The loop checks for 100 only when another stage follows, so the last stage is
                // checked here.
                EXPECT_EQ(positions.back(), 100) << label;
            }
        }
    }
}

TEST_F(Batch, StoppedRunsPrintTheirLinesAndExitWithOne) {
    Outcome o = run_batch({testing::test_grid("reject/incomplete_grid.grd"), path("o.grd")});
    EXPECT_EQ(o.status, 1);
    // A refused grid is reported on standard output, leading spaces included, while the missing
    // file below is reported on standard error.
    EXPECT_EQ(o.out, " The grid element must be of floating type\n stored with KX = 1 and non-compressed\n");
    EXPECT_FALSE(fs::exists(dir / "o.grd"));

    o = run_batch({path("missing.grd"), path("o2.grd")});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(path("missing.grd")), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("No such file"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(dir / "o2.grd"));
}

}  // namespace
}  // namespace vellara
