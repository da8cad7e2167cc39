// Bad inputs and bad output paths, each given to the driver and to the batch
// command: the exact lines, the outcome or exit status, what the output file
// holds afterwards, and the input's bytes, which no case may change.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <limits>

#include "tests/robustness/robust.hpp"

namespace vellara::robust {
namespace {

const std::vector<std::string> kRejectedLines{" The grid element must be of floating type",
                                              " stored with KX = 1 and non-compressed"};
const std::string kSameFileLine = " The output grid file is the input grid file; choose another output";

enum class Output {
    Untouched,   // as before the run: still absent, or an existing file with its old bytes
    Absent,      // never created
    Empty,       // created and left empty
    HeaderOnly,  // the input's 512 header bytes alone
    NotAFile,    // a device; nothing to look at
    Written,     // a whole grid as long as the input
};

// What the batch command makes of a case, where it differs from the driver:
// it reads every Geosoft variant, and names why it refuses the rest.
struct BatchView {
    int status;
    std::vector<std::string> lines;
    std::string err;
    Output output;
};

struct Paths {
    std::string in, out;
};

struct FileCase {
    const char* name;
    std::function<Paths(const fs::path& dir)> prepare;
    RunOutcome outcome;
    std::vector<std::string> lines;  // console lines of the run
    std::string error;               // FileError::describe(), {in} and {out} standing for the paths
    int status;                      // batch exit status
    std::string err;                 // batch standard error, {in} and {out} as above
    Output output;                   // what the driver leaves
    // What the batch command leaves: it replaces its output only with a
    // finished one, so a run that stops leaves an older file as it was.
    Output batch_output;
    std::optional<BatchView> batch = std::nullopt;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

std::string expand(const std::string& text, const Paths& p) {
    return replace_all(replace_all(text, "{in}", p.in), "{out}", p.out);
}

// An old output file the run must not touch when it stops before step 3.
void old_output(const fs::path& path) { std::ofstream(path) << "an older result"; }

Paths grid_with(const fs::path& dir, testing::HeaderFields fields, std::int32_t nv, std::int32_t ne, long extra = 0) {
    write_grid(dir / "in.grd", fields, nv, ne, extra);
    old_output(dir / "out.grd");
    return {(dir / "in.grd").string(), (dir / "out.grd").string()};
}

Paths bytes_file(const fs::path& dir, std::size_t size) {
    std::ofstream(dir / "in.grd", std::ios::binary) << std::string(size, '\x02');
    old_output(dir / "out.grd");
    return {(dir / "in.grd").string(), (dir / "out.grd").string()};
}

Paths same_file(const fs::path& dir, const std::function<std::string(const fs::path&)>& output_path) {
    write_grid(dir / "in.grd", {4, 2, 6, 5, 1, 25}, 5, 6);
    return {(dir / "in.grd").string(), output_path(dir)};
}

const std::string kEof = "vellara-batch: cannot read file \"{in}\": unexpected end of file\n";
const std::string kNotAGrid = "";  // the driver's column only: the batch command's say why (kRefused)
const std::string kRefused = "vellara-batch: \"{in}\" cannot be read as a grid: ";
const std::string kWide =
    "vellara-batch: warning: the width in cells, 81, exceeds the longest profile (6 cells): "
    "valleys as wide as the whole grid are filled\n";
const std::string kSameFileErr = "vellara-batch: \"{out}\" names the input file; it was not touched\n";

const FileCase kFileCases[] = {
    // Inputs that are not grid files at all.
    {"EmptyFile",
     [](const fs::path& d) { return bytes_file(d, 0); },
     RunOutcome::FileFailed,
     {},
     "cannot read file \"{in}\": unexpected end of file",
     1,
     kEof,
     Output::Empty,
     Output::Untouched},
    {"HeaderOf100Bytes",
     [](const fs::path& d) { return bytes_file(d, 100); },
     RunOutcome::FileFailed,
     {},
     "cannot read file \"{in}\": unexpected end of file",
     1,
     kEof,
     Output::Empty,
     Output::Untouched},
    {"HeaderOf511Bytes",
     [](const fs::path& d) { return bytes_file(d, 511); },
     RunOutcome::FileFailed,
     {},
     "cannot read file \"{in}\": unexpected end of file",
     1,
     kEof,
     Output::Empty,
     Output::Untouched},
    {"Directory",
     [](const fs::path& d) {
         fs::create_directory(d / "in.grd");
         old_output(d / "out.grd");
         return Paths{(d / "in.grd").string(), (d / "out.grd").string()};
     },
     RunOutcome::FileFailed,
     {},
     "cannot open file \"{in}\": Is a directory",
     1,
     "vellara-batch: cannot open file \"{in}\": Is a directory\n",
     Output::Untouched,
     Output::Untouched},
    {"Fifo",
     [](const fs::path& d) {
         EXPECT_EQ(::mkfifo((d / "in.grd").c_str(), 0600), 0);
         old_output(d / "out.grd");
         return Paths{(d / "in.grd").string(), (d / "out.grd").string()};
     },
     RunOutcome::FileFailed,
     {},
     "cannot open file \"{in}\": not a regular file",
     1,
     "vellara-batch: cannot open file \"{in}\": not a regular file\n",
     Output::Untouched,
     Output::Untouched},
    {"DeviceFile",
     [](const fs::path& d) {
         old_output(d / "out.grd");
         return Paths{"/dev/zero", (d / "out.grd").string()};
     },
     RunOutcome::FileFailed,
     {},
     "cannot open file \"{in}\": not a regular file",
     1,
     "vellara-batch: cannot open file \"{in}\": not a regular file\n",
     Output::Untouched,
     Output::Untouched},
    {"MissingInput",
     [](const fs::path& d) {
         old_output(d / "out.grd");
         return Paths{(d / "missing.grd").string(), (d / "out.grd").string()};
     },
     RunOutcome::FileFailed,
     {},
     "cannot open file \"{in}\": No such file or directory",
     1,
     "vellara-batch: cannot open file \"{in}\": No such file or directory\n",
     Output::Untouched,
     Output::Untouched},

    // Outputs that cannot be written.
    {"OutputInMissingFolder",
     [](const fs::path& d) {
         write_grid(d / "in.grd", {4, 2, 6, 5, 1, 25}, 5, 6);
         return Paths{(d / "in.grd").string(), (d / "no" / "out.grd").string()};
     },
     RunOutcome::FileFailed,
     {},
     "cannot create file \"{out}\": No such file or directory",
     1,
     "vellara-batch: cannot create file \"{out}\": No such file or directory\n",
     Output::Absent,
     Output::Absent},
    {"OutputIsADirectory",
     [](const fs::path& d) {
         write_grid(d / "in.grd", {4, 2, 6, 5, 1, 25}, 5, 6);
         fs::create_directory(d / "out.grd");
         return Paths{(d / "in.grd").string(), (d / "out.grd").string()};
     },
     RunOutcome::FileFailed,
     {},
     "cannot create file \"{out}\": Is a directory",
     1,
     "vellara-batch: cannot create file \"{out}\": Is a directory\n",
     Output::NotAFile,
     Output::NotAFile},
    // A sidecar's place taken by a folder: the batch command's commit
    // fails, and the grid, which goes last, is not replaced either. The
    // driver writes no sidecars.
    {"SidecarIsADirectory",
     [](const fs::path& d) {
         write_grid(d / "in.grd", {4, 2, 6, 5, 1, 25}, 5, 6);
         old_output(d / "out.grd");
         fs::create_directory(d / "out.grd.hdr");
         return Paths{(d / "in.grd").string(), (d / "out.grd").string()};
     },
     RunOutcome::Written,
     {},
     "",
     1,
     kWide + "vellara-batch: cannot write file \"{out}.hdr\": Is a directory; \"{out}\" and \"{out}.hdr\" were left "
             "unchanged\n",
     Output::Written,
     Output::Untouched},
    {"OutputOnAFullDisk",
     [](const fs::path& d) {
         write_grid(d / "in.grd", {4, 2, 6, 5, 1, 25}, 5, 6);
         return Paths{(d / "in.grd").string(), "/dev/full"};
     },
     RunOutcome::FileFailed,
     {},
     "cannot write file \"{out}\": No space left on device",
     1,
     "vellara-batch: warning: the width in cells, 81, exceeds the longest profile (6 cells): valleys as wide as the "
     "whole grid are filled\nvellara-batch: cannot write file \"{out}\": No space left on device\n",
     Output::NotAFile,
     Output::NotAFile},

    {"OutputIsAFifoNobodyReads",
     [](const fs::path& d) {
         write_grid(d / "in.grd", {4, 2, 6, 5, 1, 25}, 5, 6);
         EXPECT_EQ(::mkfifo((d / "out.grd").c_str(), 0600), 0);
         return Paths{(d / "in.grd").string(), (d / "out.grd").string()};
     },
     RunOutcome::FileFailed,
     {},
     "cannot create file \"{out}\": No such device or address",
     1,
     "vellara-batch: cannot create file \"{out}\": No such device or address\n",
     Output::NotAFile,
     Output::NotAFile},

    // The output naming the input: refused before anything is opened for writing.
    {"OutputIsTheInput",
     [](const fs::path& d) { return same_file(d, [](const fs::path& x) { return (x / "in.grd").string(); }); },
     RunOutcome::SameFile,
     {kSameFileLine},
     "",
     1,
     kSameFileErr,
     Output::Untouched,
     Output::Untouched},
    {"OutputIsASymbolicLinkToTheInput",
     [](const fs::path& d) {
         return same_file(d, [](const fs::path& x) {
             fs::create_symlink("in.grd", x / "link.grd");
             fs::create_symlink(x / "link.grd", x / "link2.grd");
             return (x / "link2.grd").string();
         });
     },
     RunOutcome::SameFile,
     {kSameFileLine},
     "",
     1,
     kSameFileErr,
     Output::Untouched,
     Output::Untouched},
    {"OutputIsAHardLinkToTheInput",
     [](const fs::path& d) {
         return same_file(d, [](const fs::path& x) {
             fs::create_hard_link(x / "in.grd", x / "hard.grd");
             return (x / "hard.grd").string();
         });
     },
     RunOutcome::SameFile,
     {kSameFileLine},
     "",
     1,
     kSameFileErr,
     Output::Untouched,
     Output::Untouched},
    {"OutputReachesTheInputThroughDotDot",
     [](const fs::path& d) {
         return same_file(d, [](const fs::path& x) {
             fs::create_directory(x / "sub");
             return (x / "sub" / ".." / "." / "in.grd").string();
         });
     },
     RunOutcome::SameFile,
     {kSameFileLine},
     "",
     1,
     kSameFileErr,
     Output::Untouched,
     Output::Untouched},

    // Headers the acceptance rule turns away, whatever else they hold.
    {"SfZero",
     [](const fs::path& d) {
         return grid_with(d, {4, 0, 6, 5, 1, 25}, 5, 6);
     },
     RunOutcome::Rejected, kRejectedLines, "", 1, kNotAGrid, Output::Empty, Output::Untouched,
     // 4-byte unsigned integers to the batch command.
     BatchView{0, {}, kWide, Output::Written}},
    {"SfOne",
     [](const fs::path& d) {
         return grid_with(d, {4, 1, 6, 5, 1, 25}, 5, 6);
     },
     RunOutcome::Rejected, kRejectedLines, "", 1, kNotAGrid, Output::Empty, Output::Untouched,
     BatchView{0, {}, kWide, Output::Written}},
    {"KxMinusOne",
     [](const fs::path& d) {
         return grid_with(d, {4, 2, 6, 5, -1, 25}, 5, 6);
     },
     RunOutcome::Rejected, kRejectedLines, "", 1, kNotAGrid, Output::Empty, Output::Untouched,
     // Stored by columns: turned, 6 vectors of 5.
     BatchView{0, {}, kWide, Output::Written}},
    {"OneByteLong",
     [](const fs::path& d) {
         return grid_with(d, {4, 2, 6, 5, 1, 25}, 5, 6, 1);
     },
     RunOutcome::Rejected, kRejectedLines, "", 1, kNotAGrid, Output::Empty, Output::Untouched,
     BatchView{1, kRejectedLines, kRefused + "the file is 633 bytes, but a grid of 6 x 5 4-byte values needs 632\n",
               Output::Untouched}},
    {"OneByteShort",
     [](const fs::path& d) {
         return grid_with(d, {4, 2, 6, 5, 1, 25}, 5, 6, -1);
     },
     RunOutcome::Rejected, kRejectedLines, "", 1, kNotAGrid, Output::Empty, Output::Untouched,
     BatchView{1, kRejectedLines, kRefused + "the file is 631 bytes, but a grid of 6 x 5 4-byte values needs 632\n",
               Output::Untouched}},
    {"CountsWhoseProductOverflows64Bits",
     [](const fs::path& d) {
         constexpr auto lo = std::numeric_limits<std::int32_t>::min();
         return grid_with(d, {4, 2, lo, lo, 1, 25}, 0, 0);
     },
     RunOutcome::Rejected, kRejectedLines, "", 1, kNotAGrid, Output::Empty, Output::Untouched,
     BatchView{1, kRejectedLines,
               kRefused + "the counts NE = -2147483648 and NV = -2147483648 are not a grid's: one is below zero\n",
               Output::Untouched}},
    {"OneCountNegative",
     [](const fs::path& d) {
         return grid_with(d, {4, 2, -1, 5, 1, 25}, 0, 0);
     },
     RunOutcome::Rejected, kRejectedLines, "", 1, kNotAGrid, Output::Empty, Output::Untouched,
     BatchView{1, kRejectedLines, kRefused + "the counts NE = -1 and NV = 5 are not a grid's: one is below zero\n",
               Output::Untouched}},

    // Counts of zero or less that the length equation lets through: a grid of
    // no cells, written as its header alone.
    {"NeZero",
     [](const fs::path& d) {
         return grid_with(d, {4, 2, 0, 5, 1, 25}, 0, 0);
     },
     RunOutcome::Written,
     {},
     "",
     0,
     "vellara-batch: warning: the grid holds no cells (NE = 0, NV = 5): the output is the header alone\n",
     Output::HeaderOnly,
     Output::HeaderOnly},
    {"NvZeroNeHuge",
     [](const fs::path& d) {
         return grid_with(d, {4, 2, std::numeric_limits<std::int32_t>::max(), 0, 1, 25}, 0, 0);
     },
     RunOutcome::Written,
     {},
     "",
     0,
     "vellara-batch: warning: the grid holds no cells (NE = 2147483647, NV = 0): the output is the header alone\n",
     Output::HeaderOnly,
     Output::HeaderOnly},
    {"BothCountsNegative",
     [](const fs::path& d) {
         return grid_with(d, {4, 2, -1, -4, 1, 25}, 0, 0, 16);
     },
     RunOutcome::Written,
     {},
     "",
     0,
     "vellara-batch: warning: the grid holds no cells (NE = -1, NV = -4): the output is the header alone\n",
     Output::HeaderOnly,
     Output::HeaderOnly},
};

class FileCorpus : public ::testing::TestWithParam<FileCase> {
protected:
    void SetUp() override { dir = testing::scratch_dir(std::string("robust-") + GetParam().name); }
    void TearDown() override { fs::remove_all(dir); }

    // What the run left compared with what was there before it.
    void expect_output(const Paths& p, const std::optional<std::vector<char>>& input_before,
                       const std::optional<std::vector<char>>& output_before, Output expected) {
        const auto after = snapshot(p.out);
        // No staging folder is left behind, whatever happened.
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_EQ(entry.path().filename().string().find(".vellara-partial-"), std::string::npos) << entry.path();
        switch (expected) {
            case Output::Untouched:
                if (p.out == p.in || fs::equivalent(p.out, p.in)) break;  // the input check covers it
                EXPECT_EQ(after, output_before);
                break;
            case Output::Absent:
                EXPECT_FALSE(fs::exists(p.out));
                break;
            case Output::Empty:
                ASSERT_TRUE(after);
                EXPECT_TRUE(after->empty());
                break;
            case Output::HeaderOnly:
                ASSERT_TRUE(after && input_before);
                EXPECT_EQ(*after, std::vector<char>(input_before->begin(), input_before->begin() + 512));
                break;
            case Output::NotAFile:
                break;
            case Output::Written:
                ASSERT_TRUE(after && input_before);
                EXPECT_EQ(after->size(), input_before->size());
                break;
        }
    }

    fs::path dir;
};

TEST_P(FileCorpus, Driver) {
    const FileCase& c = GetParam();
    const Paths p = c.prepare(dir);
    const auto input_before = snapshot(p.in);
    const auto output_before = snapshot(p.out);
    RecordingHost host;
    const RunResult result = run_grid(parameters_for(p.in, p.out), host);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(host.lines, c.lines);
    if (c.error.empty()) {
        EXPECT_FALSE(result.file_error);
    } else {
        ASSERT_TRUE(result.file_error);
        EXPECT_EQ(result.file_error->describe(), expand(c.error, p));
    }
    EXPECT_EQ(snapshot(p.in), input_before);
    expect_output(p, input_before, output_before, c.output);
    // No progress window opens unless the grid was accepted.
    EXPECT_EQ(host.windows.empty(), c.outcome != RunOutcome::Written);
}

TEST_P(FileCorpus, Batch) {
    const FileCase& c = GetParam();
    const Paths p = c.prepare(dir);
    const auto input_before = snapshot(p.in);
    const auto output_before = snapshot(p.out);
    const BatchOutcome b = run_batch({p.in, p.out});
    const BatchView view = c.batch.value_or(BatchView{c.status, c.lines, c.err, c.batch_output});
    EXPECT_EQ(b.status, view.status);
    std::string lines;
    for (const auto& line : view.lines) lines += line + "\n";
    EXPECT_EQ(b.out, lines);
    EXPECT_EQ(b.err, expand(view.err, p));
    EXPECT_EQ(snapshot(p.in), input_before);
    expect_output(p, input_before, output_before, view.output);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileCorpus, ::testing::ValuesIn(kFileCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Every real grid that is not an uncompressed float grid stored by rows.
std::vector<std::string> rejected_grids() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(std::string(VELLARA_TEST_GRIDS) + "/reject"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class RejectedGrid : public ::testing::TestWithParam<std::string> {};

// The windowed program's rule: one variant only. (The batch command reads
// every Geosoft variant; see the raster tests.)
TEST_P(RejectedGrid, GivesTheTwoLinesAndAnEmptyOutputFromTheDriver) {
    const fs::path dir = testing::scratch_dir("reject");
    const std::string in = testing::test_grid("reject/" + GetParam());
    const std::string out = (dir / "out.grd").string();
    const auto before = snapshot(in);
    ASSERT_TRUE(before);

    RecordingHost host;
    const RunResult result = run_grid(parameters_for(in, out), host);
    EXPECT_EQ(result.outcome, RunOutcome::Rejected);
    EXPECT_EQ(host.lines, kRejectedLines);
    EXPECT_TRUE(host.windows.empty());
    EXPECT_EQ(fs::file_size(out), 0u);
    EXPECT_EQ(snapshot(in), before);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Reject, RejectedGrid, ::testing::ValuesIn(rejected_grids()), [](const auto& test) {
    std::string name = test.param;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// The input shrinks after its length was checked and the header written (a
// copy still in progress, another program truncating it): the value read
// runs out, the run names the input, and the output keeps what was written.
TEST(ShrinkingInput, EndsAtTheReadWithTheHeaderAloneInTheOutput) {
    const fs::path dir = testing::scratch_dir("shrink");
    write_grid(dir / "in.grd", {4, 2, 30, 20, 1, 25}, 20, 30);
    class Truncate : public RunObserver {
    public:
        explicit Truncate(fs::path p) : path(std::move(p)) {}
        void accepted(const GRID_HEADER&, const RunDerived&) override { fs::resize_file(path, 512 + 4 * 30 * 7 + 3); }
        fs::path path;
    } truncate(dir / "in.grd");
    RecordingHost host;
    RunOptions options;
    options.observer = &truncate;
    const RunResult result =
        run_grid(parameters_for((dir / "in.grd").string(), (dir / "out.grd").string()), host, options);
    EXPECT_EQ(result.outcome, RunOutcome::FileFailed);
    ASSERT_TRUE(result.file_error);
    EXPECT_EQ(result.file_error->describe(),
              "cannot read file \"" + (dir / "in.grd").string() + "\": unexpected end of file");
    EXPECT_TRUE(host.lines.empty());
    EXPECT_TRUE(host.windows.empty());
    EXPECT_EQ(fs::file_size(dir / "out.grd"), 512u);
    fs::remove_all(dir);
}

// The disk fills while the values are saved (a file size limit stands in
// for it): the run names the output and the failure; the driver's output
// keeps what was written before, the batch command's is left as it was.
TEST(DiskFullDuringSave, NamesTheOutputAndKeepsWhatWasWritten) {
    const fs::path dir = testing::scratch_dir("disk-full");
    write_grid(dir / "in.grd", {4, 2, 100, 90, 1, 25}, 90, 100);
    const auto before = snapshot(dir / "in.grd");
    const std::string in = (dir / "in.grd").string(), out = (dir / "out.grd").string();
    constexpr rlim_t kRoom = 512 + 4 * 100 * 3 + 10;  // the header, three vectors and a bit

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    limited.rlim_cur = kRoom;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    RecordingHost host;
    const RunResult result = run_grid(parameters_for(in, out), host);
    const std::uintmax_t driver_size = fs::file_size(out);
    const BatchOutcome b = run_batch({in, out});
    const std::uintmax_t batch_size = fs::file_size(out);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(result.outcome, RunOutcome::FileFailed);
    ASSERT_TRUE(result.file_error);
    EXPECT_EQ(result.file_error->describe(), "cannot write file \"" + out + "\": File too large");
    EXPECT_TRUE(host.lines.empty());
    EXPECT_EQ(driver_size, kRoom);
    // The batch command stages its output: the file the driver left is kept.
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.out, "");
    EXPECT_EQ(b.err,
              "vellara-batch: cannot write file \"" + out + "\": File too large; \"" + out + "\" was left unchanged\n");
    EXPECT_EQ(batch_size, kRoom);
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".vellara-partial-"), std::string::npos) << entry.path();
    EXPECT_EQ(snapshot(dir / "in.grd"), before);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vellara::robust
