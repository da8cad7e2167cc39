/*
 * Runs run_grid on small grid files in a scratch directory and checks the outcome it returns, the
 * lines and progress it shows, and the bytes it leaves behind. The failure tests together fix the
 * order of a run: the output is created before the header is read, the header is checked before it
 * is written, and the grid values follow only after both progress windows have been opened. A run
 * that stops early therefore leaves an output of 0 or 512 bytes. The successful run is compared
 * with the plain passes of the reference namespace, and the two derived numbers are also tested
 * without a file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "driver/run.hpp"
#include "shaping/reference.hpp"
#include "support/grid_files.hpp"
#include "support/profiles.hpp"
#include "support/runs.hpp"
#include "support/terrain.hpp"

namespace vellara {
namespace {

namespace fs = std::filesystem;

// Records what the run shows: console lines, and the progress windows as
// "open:smoothing", bar positions, "close".
class RecordingHost : public RunHost, public ProgressSink {
public:
    // Clearing one of these makes open_progress return null for that window, which is how a test
    // plays a missing dialog template.
    bool smoothing_template = true, valley_template = true;
    std::vector<std::string> lines, events;

    void write_line(std::string_view line) override { lines.emplace_back(line); }
    // The host is its own sink, so window events and bar positions land in one list and their
    // relative order can be compared. A refused window leaves no event.
    ProgressSink* open_progress(ProgressWindow window) override {
        const bool smoothing = window == ProgressWindow::Smoothing;
        if (!(smoothing ? smoothing_template : valley_template)) return nullptr;
        events.push_back(smoothing ? "open:smoothing" : "open:valley");
        return this;
    }
    void close_progress() override { events.push_back("close"); }
    void set_position(std::int32_t position) override { events.push_back(std::to_string(position)); }
};

using testing::parameters_for;

// The expected width is the quotient cut towards zero, plus one: 2000 / 25 = 80 gives 81, 10 / 25
// = 0.4 gives 1, and -100 / 25 = -4 gives -3. NaN gives 0, and a quotient outside the 32-bit range
// stops at its nearest end, without the added one wrapping round.
TEST(DerivedNumbers, WidthInCellsAndMaximumHeightStep) {
    struct Case {
        float width, cell;
        std::int32_t cells;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Two cases depend on precision. 1 / 0.1f is 9.99999985 in double, cut to 9 and raised to 10,
    // whereas a float division would round to 10 and give 11. For 1e9 / 25 the answer 40000001 is
    // odd and above 2^24, so a float could not hold it.
    for (const Case& c : {Case{2000, 25, 81}, Case{10, 25, 1}, Case{1, 0.1f, 10}, Case{0, 25, 1}, Case{-100, 25, -3},
                          Case{NAN, 25, 0}, Case{2000, NAN, 0}, Case{2000, 0, std::numeric_limits<std::int32_t>::max()},
                          Case{2000, -25, -79}, Case{2000, 1e-30f, std::numeric_limits<std::int32_t>::max()},
                          Case{-2000, 1e-30f, std::numeric_limits<std::int32_t>::min()},
                          Case{inf, 25, std::numeric_limits<std::int32_t>::max()}, Case{1e9f, 25, 40000001}}) {
        EXPECT_EQ(width_in_cells(c.width, c.cell), c.cells) << c.width << " m on " << c.cell;
    }
    // The step is the slope in percent of one cell: 5 % of 25 m is 1.25 m, and 5 % of 0.1 m is
    // 0.005 m rounded to float.
    EXPECT_EQ(max_height_step(5.0f, 25.0), 1.25f);
    EXPECT_EQ(max_height_step(5.0f, 0.1), float(0.005));
}

class RunOnFile : public ::testing::Test {
protected:
    // The directory takes the name of the running test, so the tests of this fixture do not share
    // their in.grd and out.grd. TearDown runs even when an ASSERT ends a test early.
    void SetUp() override {
        dir = testing::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { fs::remove_all(dir); }

    // A small terrain grid file with no-data patches; returns its values.
    std::vector<float> write_terrain(std::int32_t nv, std::int32_t ne, testing::HeaderFields fields = {}) {
        // The counts in the header are replaced by those of the grid, so callers may leave NE and
        // NV at 0 and set only the other fields. The values come back in the order of the grid
        // array, not of the file.
        GridArray grid = testing::synthetic_terrain(nv, ne, 3);
        fields.NE = ne;
        fields.NV = nv;
        testing::write_grid_file(dir / "in.grd", fields, grid);
        return {grid.values().begin(), grid.values().end()};
    }

    fs::path dir;
};

// The output file holds the input's header and exactly what the plain
// readings of the passes give, for any number of threads.
TEST_F(RunOnFile, OutputIsTheHeaderAndThePlainPipelineBitForBit) {
    const std::int32_t nv = 41, ne = 57;
    std::vector<float> expected = write_terrain(nv, ne);
    const SmoothingParameters limits{0.5f, 1.25f, 15, DUMMY_VALUE};
    // One set of work arrays serves both directions, so it is sized by ne, the larger of the two
    // counts.
    std::vector<float> w1(ne), w2(ne), w3(ne);
    // Each pass works on what the pass before it left, so the order counts: rows then columns,
    // twice over, and the valley passes only after that.
    for (int round = 0; round < 2; ++round) {
        reference::FILROW(expected, nv, ne, w1, limits, 0, nullptr);
        reference::FILCOL(expected, nv, ne, w1, limits, 0, nullptr);
    }
    reference::FILL_VALLEY_ROW(expected, nv, ne, w1, w2, w3, {81, 2}, 0, nullptr);
    reference::FILL_VALLEY_COL(expected, nv, ne, w1, w2, w3, {81, 2}, 50, nullptr);

    const auto input_bytes = testing::read_file(dir / "in.grd");
    // One expected result serves both thread counts, so a value that depended on how the work is
    // shared out would show up here.
    for (int threads : {1, 5}) {
        RecordingHost host;
        RunOptions options;
        options.threads = threads;
        const RunResult result = run_grid(parameters_for(dir / "in.grd", dir / "out.grd"), host, options);
        ASSERT_EQ(result.outcome, RunOutcome::Written);
        EXPECT_TRUE(host.lines.empty());
        // Stops the test here if the derived numbers are absent, since the next lines dereference
        // them.
        ASSERT_TRUE(result.derived);
        EXPECT_EQ(result.derived->width_in_cells, 81);
        EXPECT_EQ(result.derived->max_height_step, 1.25f);

        const auto out = testing::read_file(dir / "out.grd");
        ASSERT_EQ(out.size(), input_bytes.size());
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 512, input_bytes.begin()));
        // The file stores row after row and the grid array column after column. With nv = 41 and
        // ne = 57, the value at i = 1, j = 2 is file element 1 x 57 + 2 = 59, at byte 512 + 236 =
        // 748, and goes to array index 1 + 2 x 41 = 83.
        std::vector<float> got(std::size_t(nv) * std::size_t(ne));
        for (std::int32_t i = 0; i < nv; ++i)
            for (std::int32_t j = 0; j < ne; ++j)
                std::memcpy(&got[std::size_t(i) + std::size_t(j) * std::size_t(nv)],
                            out.data() + 512 + 4 * (std::size_t(i) * std::size_t(ne) + std::size_t(j)), 4);
        EXPECT_TRUE(testing::same_bits(got, expected)) << threads << " threads";
        EXPECT_EQ(testing::read_file(dir / "in.grd"), input_bytes);
    }
}

TEST_F(RunOnFile, ProgressWindowsOpenMoveAndCloseInOrder) {
    write_terrain(3, 4);
    struct Case {
        float width;
        std::vector<std::string> events;
    };
    // Each of the four smoothing passes fills a quarter of the bar, one position per row or
    // column, with fractions cut off. Three rows give 8.33, 16.67 and 25, shown as 8, 16, 25; four
    // columns then add 6.25 each: 31, 37, 43, 50. The valley window has two passes of one half
    // each: 16, 33, 50, then steps of 12.5.
    const std::vector<std::string> smoothing{
        "open:smoothing", "8", "16", "25", "31", "37", "43", "50", "58", "66", "75", "81", "87", "93", "100", "close"};
    std::vector<std::string> with_valleys = smoothing;
    for (const char* e : {"open:valley", "16", "33", "50", "62", "75", "87", "100", "close"}) with_valleys.push_back(e);
    // The width itself decides whether valleys are filled, not the width in cells: on 25 m cells
    // both 10 and 0 come to one cell, yet only 10 opens the valley window. NaN counts as no width.
    for (const Case& c : {Case{2000, with_valleys}, Case{10, with_valleys}, Case{0, smoothing}, Case{-5, smoothing},
                          Case{NAN, smoothing}}) {
        RecordingHost host;
        RunOptions options;
        options.threads = 1;
        const RunResult result =
            run_grid(parameters_for(dir / "in.grd", dir / "out.grd", 5, 0.5f, c.width), host, options);
        EXPECT_EQ(result.outcome, RunOutcome::Written);
        EXPECT_EQ(host.events, c.events) << "width " << c.width;
    }
}

TEST_F(RunOnFile, MissingProgressTemplateStopsWithTheHeaderAlone) {
    write_terrain(6, 7);
    // Exactly one template is missing in each round. When it is the valley one, smoothing has
    // already been done, and still no grid value reaches the output.
    for (bool smoothing_missing : {true, false}) {
        RecordingHost host;
        host.smoothing_template = !smoothing_missing;
        host.valley_template = smoothing_missing;
        const RunResult result = run_grid(parameters_for(dir / "in.grd", dir / "out.grd"), host);
        EXPECT_EQ(result.outcome, RunOutcome::DialogMissing);
        EXPECT_EQ(host.lines, (std::vector<std::string>{"  ERROR dialog not found"}));
        EXPECT_EQ(fs::file_size(dir / "out.grd"), 512u);
    }
}

TEST_F(RunOnFile, RejectedGridGivesTheTwoLinesAndAnEmptyOutput) {
    // The first header differs from an accepted one in SF = 1, the second in KX = -1. Either alone
    // is enough for rejection, and both give the same two lines.
    for (testing::HeaderFields fields :
         {testing::HeaderFields{4, 1, 0, 0, 1, 25}, testing::HeaderFields{4, 2, 0, 0, -1, 25}}) {
        write_terrain(5, 5, fields);
        RecordingHost host;
        const RunResult result = run_grid(parameters_for(dir / "in.grd", dir / "out.grd"), host);
        EXPECT_EQ(result.outcome, RunOutcome::Rejected);
        EXPECT_EQ(host.lines, (std::vector<std::string>{" The grid element must be of floating type",
                                                        " stored with KX = 1 and non-compressed"}));
        EXPECT_TRUE(host.events.empty());
        EXPECT_EQ(fs::file_size(dir / "out.grd"), 0u);
    }
}

TEST_F(RunOnFile, ElementSizeIsNotExamined) {
    // ES is 8 here although the values are stored as 4-byte floats; the run goes by the 4 bytes,
    // so output and input are equally long.
    write_terrain(5, 6, {8, 2, 0, 0, 1, 25});
    RecordingHost host;
    EXPECT_EQ(run_grid(parameters_for(dir / "in.grd", dir / "out.grd"), host).outcome, RunOutcome::Written);
    EXPECT_EQ(fs::file_size(dir / "out.grd"), fs::file_size(dir / "in.grd"));
}

TEST_F(RunOnFile, InputShorterThanAHeaderEndsAtTheHeaderReadWithAnEmptyOutput) {
    { std::ofstream(dir / "in.grd") << "short"; }
    RecordingHost host;
    const RunResult result = run_grid(parameters_for(dir / "in.grd", dir / "out.grd"), host);
    // file_error is dereferenced below, so the test must not go on with another outcome.
    ASSERT_EQ(result.outcome, RunOutcome::FileFailed);
    EXPECT_EQ(result.file_error->operation, "read");
    EXPECT_NE(result.file_error->describe().find("in.grd"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "out.grd"));
    EXPECT_EQ(fs::file_size(dir / "out.grd"), 0u);
}

// Replacing the output would destroy the input before it was read: the run
// refuses, whichever way the output path reaches the input file.
TEST_F(RunOnFile, OutputNamingTheInputIsRefusedAndTheInputKept) {
    write_terrain(5, 6);
    const auto before = testing::read_file(dir / "in.grd");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "in.grd", dir / "link.grd");
    fs::create_hard_link(dir / "in.grd", dir / "hard.grd");
    // The paths are the input itself, a symbolic link, a hard link and a detour through a
    // subdirectory. Comparing path text would find only the first, and resolving links would still
    // miss the hard link, which is a second name for the same file.
    for (const fs::path& out : {dir / "in.grd", dir / "link.grd", dir / "hard.grd", dir / "sub" / ".." / "in.grd"}) {
        RecordingHost host;
        const RunResult result = run_grid(parameters_for(dir / "in.grd", out), host);
        EXPECT_EQ(result.outcome, RunOutcome::SameFile) << out;
        ASSERT_EQ(host.lines.size(), 1u);
        EXPECT_EQ(host.lines[0], message::line(message::kSameFile));
        EXPECT_EQ(testing::read_file(dir / "in.grd"), before) << out;
    }
}

TEST_F(RunOnFile, FileFailuresNameTheFile) {
    write_terrain(5, 6);
    struct Case {
        fs::path in, out;
        const char* operation;
        std::string named;
    };
    // Each case fails at a different point: an input that does not exist, an empty path on either
    // side, an output in a directory that does not exist, and /dev/full, which opens normally but
    // refuses every write for lack of space.
    for (const Case& c : {Case{dir / "missing.grd", dir / "out.grd", "open", (dir / "missing.grd").string()},
                          Case{"", dir / "out.grd", "open", "no file was chosen"},
                          Case{dir / "in.grd", "", "create", "no file was chosen"},
                          Case{dir / "in.grd", dir / "no" / "out.grd", "create", (dir / "no" / "out.grd").string()},
                          Case{dir / "in.grd", "/dev/full", "write", "/dev/full"}}) {
        RecordingHost host;
        const RunResult result = run_grid(parameters_for(c.in, c.out), host);
        ASSERT_EQ(result.outcome, RunOutcome::FileFailed) << c.in << " -> " << c.out;
        EXPECT_EQ(result.file_error->operation, c.operation);
        EXPECT_NE(result.file_error->describe().find(c.named), std::string::npos) << result.file_error->describe();
    }
    // A failed open must not leave an empty file under the input's name.
    EXPECT_FALSE(fs::exists(dir / "missing.grd"));
}

}  // namespace
}  // namespace vellara
