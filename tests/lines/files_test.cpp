// vellara-lines' files are one unit and never land on an input's files: the
// CSV, KML, .plan and summaries replace their targets together, two runs on
// one target leave one run's whole set, a file beside a grid (its CRS
// sidecar, its header, GDAL's .aux.xml) counts as part of it, and a closed
// pipe ends a run with a message.

#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <map>
#include <optional>

#include "support/process.hpp"
#include "tests/lines/lines_support.hpp"

namespace vellara::testing {
namespace {

namespace fs = std::filesystem;

const std::string kLines = VELLARA_LINES_BINARY;

std::string q(const std::string& path) {
    std::string quoted(1, '"');
    quoted += path;
    quoted += '"';
    return quoted;
}

std::map<std::string, std::vector<char>> folder_snapshot(const fs::path& dir) {
    std::map<std::string, std::vector<char>> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) files[entry.path().string()] = read_file(entry.path());
    return files;
}

class LinesFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir =
            scratch_dir(std::string("lines-files-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A surface with its CRS in a sidecar beside it, and its ENVI header.
        surface = at("s.grd");
        const BatchOutcome made = run_batch({test_grid(kDemName), surface, "--crs", kDemCrs, "-q"});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string at(const std::string& name) const { return (dir / name).string(); }
    std::vector<std::string> base() const {
        return {surface, "--origin", kDemOrigin, "--clearance", "80", "--spacing", "2000"};
    }

    fs::path dir;
    std::string surface;
};

// An output on a file that belongs to an input is a usage error before any
// work, and nothing in the folder changes.
TEST_F(LinesFiles, OutputsOnAnInputsSidecarAreUsageErrors) {
    ASSERT_EQ(run_batch({test_grid(kDemName), at("t.tif"), "--crs", kDemCrs, "-q"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"--summary", surface + ".xml"},
         "--summary " + q(surface + ".xml") + " would replace " + q(surface + ".xml") + " (a sidecar of the surface " +
             q(surface) + ")"},
        {{"--csv", surface + ".hdr"}, "--csv " + q(surface + ".hdr") + " would replace"},
        {{"--terrain", at("t.tif"), "--kml", at("t.tif.aux.xml")}, "(a sidecar of --terrain " + q(at("t.tif")) + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = base();
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto before = folder_snapshot(dir);
        const LinesOutcome o = run_lines(args);
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("nothing was touched"), std::string::npos) << o.err;
        EXPECT_TRUE(folder_snapshot(dir) == before);
    }
}

const std::vector<std::string> kSet{"l.csv", "l.kml", "l.plan", "l.txt"};

std::map<std::string, std::optional<std::vector<char>>> set_of(const fs::path& folder) {
    std::map<std::string, std::optional<std::vector<char>>> set;
    for (const std::string& name : kSet) {
        std::error_code ec;
        if (fs::is_regular_file(folder / name, ec))
            set[name] = read_file(folder / name);
        else
            set[name] = std::nullopt;
    }
    return set;
}

// Concurrent pairs of runs with different clearances on one set of targets:
// each pair leaves one run's whole set. Ten targets at a time, each in its
// own folder, keep it short.
TEST_F(LinesFiles, ConcurrentRunsOnOneTargetLeaveOneRunsWholeSet) {
    constexpr int kFolders = 10, kRounds = 10;
    std::vector<fs::path> folders;
    for (int f = 0; f < kFolders; ++f) folders.push_back(dir / std::to_string(f));
    for (const fs::path& folder : folders) fs::create_directory(folder);
    auto args = [&](const fs::path& folder, bool a) {
        std::vector<std::string> v{kLines};
        for (const std::string& arg : base()) v.push_back(arg == "80" && !a ? "120" : arg);
        const std::vector<std::string> options{"--csv", "--kml", "--plan", "--summary"};
        for (std::size_t k = 0; k < options.size(); ++k) {
            v.push_back(options[k]);
            v.push_back((folder / kSet[k]).string());
        }
        return v;
    };

    std::vector<std::map<std::string, std::optional<std::vector<char>>>> alone[2];
    for (int k = 0; k < 2; ++k) {
        std::vector<Child> runs(kFolders);
        for (int f = 0; f < kFolders; ++f) ASSERT_TRUE(runs[f].start(args(folders[f], k == 0)));
        for (int f = 0; f < kFolders; ++f) {
            ASSERT_EQ(runs[f].wait(), 0) << runs[f].err_text;
            alone[k].push_back(set_of(folders[f]));
        }
    }
    for (const std::string& name : kSet) ASSERT_NE(alone[0][0][name], alone[1][0][name]) << name;
    int mixed = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Child> a(kFolders), b(kFolders);
        for (int f = 0; f < kFolders; ++f) {
            for (const std::string& name : kSet) fs::remove(folders[f] / name);
            ASSERT_TRUE(a[f].start(args(folders[f], true)));
            ASSERT_TRUE(b[f].start(args(folders[f], false)));
        }
        for (int f = 0; f < kFolders; ++f) {
            ASSERT_EQ(a[f].wait(), 0) << a[f].err_text;
            ASSERT_EQ(b[f].wait(), 0) << b[f].err_text;
            const auto left = set_of(folders[f]);
            if (left != alone[0][f] && left != alone[1][f]) ++mixed;
        }
    }
    EXPECT_EQ(mixed, 0) << "of " << kFolders * kRounds << " pairs";
}

// A reader that goes away ends the run with 128 + SIGPIPE and a line that
// says so; the files are in place before standard output is written.
TEST_F(LinesFiles, AClosedPipeEndsTheRunWithAMessage) {
    std::vector<std::string> args{kLines};
    for (const std::string& a : base()) args.push_back(a);
    for (const char* a : {"--summary", "-", "--csv"}) args.emplace_back(a);
    args.push_back(at("l.csv"));
    const std::string err_path = at("stderr.txt");
    const int status = run_into_closed_pipe(args, err_path);
    const auto err_bytes = read_file(err_path);
    const std::string err(err_bytes.begin(), err_bytes.end());
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "; " << err;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGPIPE) << err;
    EXPECT_NE(err.find("vellara-lines: interrupted by SIGPIPE (a pipe it wrote to was closed); " + q(at("l.csv")) +
                       " written"),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::is_regular_file(at("l.csv")));
}

}  // namespace
}  // namespace vellara::testing
