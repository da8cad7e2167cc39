// A run's files are one unit: the grid, its sidecars, the JSON and the
// picture replace their targets together, the main file last; two runs on
// one target leave one run's whole set; a replaced file keeps its mode and
// owner; no file a run writes, sidecars included, may land on an input's
// file or on another output; a closed pipe ends a run as other stops do.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <map>

#include "raster/raster.hpp"
#include "support/process.hpp"
#include "tests/robustness/robust.hpp"

namespace vellara::robust {
namespace {

const std::string kBatch = VELLARA_BATCH_BINARY;

// Every regular file in a folder with its bytes, and so what a run touched.
// A path as the messages quote it.
std::string q(const std::string& path) {
    std::string quoted(1, '"');
    quoted += path;
    quoted += '"';
    return quoted;
}

std::map<std::string, std::vector<char>> folder_snapshot(const fs::path& dir) {
    std::map<std::string, std::vector<char>> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file()) files[entry.path().filename().string()] = testing::read_file(entry.path());
    return files;
}

class OutputSets : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testing::scratch_dir(std::string("sets-") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        write_grid(dir / "in.grd", {4, 2, 60, 80, 1, 25}, 80, 60);
        in = (dir / "in.grd").string();
        out = (dir / "out.grd").string();
        json = (dir / "r.json").string();
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string at(const std::string& name) const { return (dir / name).string(); }

    fs::path dir;
    std::string in, out, json;
};

// What the grid's set is made of, and two runs that differ in every file of
// it (the slope changes the grid and the JSON, the CRS the .hdr and .xml).
const std::vector<std::string> kSet{"out.grd", "out.grd.hdr", "out.grd.xml", "r.json"};
std::vector<std::string> run_args(const std::string& in, const std::string& out, const std::string& json, bool a) {
    std::vector<std::string> args{kBatch, in, out, "--report-json", json, "--slope", a ? "2" : "9"};
    if (have_gdal()) args.insert(args.end(), {"--crs", a ? "EPSG:26909" : "EPSG:26910"});
    return args;
}

std::map<std::string, std::optional<std::vector<char>>> set_of(const fs::path& dir) {
    std::map<std::string, std::optional<std::vector<char>>> set;
    for (const std::string& name : kSet) set[name] = snapshot(dir / name);
    return set;
}

// Each file that a run writes, its sidecars included, is checked against the
// input's files and against the other outputs before any work: a clash is a
// usage error and nothing in the folder changes.
TEST_F(OutputSets, SidecarCollisionsAreUsageErrorsThatTouchNothing) {
    // An input with a CRS sidecar and an ENVI header beside it, made by the program itself.
    const bool gdal = have_gdal();
    ASSERT_EQ(run_batch({in, at("crs.grd"), gdal ? "--crs" : "-q", gdal ? "EPSG:26909" : "-q"}).status, 0);
    if (gdal) {
        ASSERT_EQ(run_batch({in, at("dem.bil"), "--of", "ENVI"}).status, 0);
    }
    struct Case {
        bool needs_gdal;
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases{
        // The output's ENVI header would replace the header an ENVI input is read through.
        {true,
         {at("dem.bil"), at("dem")},
         q(at("dem.hdr")) + " (a sidecar of the output " + q(at("dem")) + ") would replace " + q(at("dem.hdr")) +
             " (a sidecar of the input"},
        {false,
         {at("crs.grd"), at("crs.grd.xml")},
         "would replace " + q(at("crs.grd.xml")) + " (a sidecar of the input"},
        {false, {at("crs.grd"), at("crs.grd.hdr")}, "(a sidecar of the input " + q(at("crs.grd")) + ")"},
        {true, {at("dem.bil"), at("out.grd"), "--report-json", at("dem.bil.aux.xml")}, "a sidecar of the input"},
        {false, {in, out, "--report-json", out + ".xml"}, "--report-json " + q(out + ".xml") + " and"},
        {false, {in, out, "--report-json", out + ".hdr"}, "(a sidecar of the output " + q(out) + ") are one file"},
        {true, {in, at("o.bil"), "--of", "ENVI", "--report-json", at("o.hdr")}, "--report-json " + q(at("o.hdr"))},
#ifdef VELLARA_HAVE_PREVIEW
        {false, {in, out, "--preview", out + ".xml"}, "--preview " + q(out + ".xml") + " and"},
#endif
    };
    for (const Case& c : cases) {
        if (c.needs_gdal && !gdal) continue;
        SCOPED_TRACE(c.message);
        const auto before = folder_snapshot(dir);
        const BatchOutcome b = run_batch(c.args);
        EXPECT_EQ(b.status, 2) << b.err;
        EXPECT_NE(b.err.find(c.message), std::string::npos) << b.err;
        EXPECT_NE(b.err.find("nothing was touched"), std::string::npos) << b.err;
        EXPECT_TRUE(folder_snapshot(dir) == before);
    }
}

// Renames go sidecars first and the main grid last, one at a time; a stop
// that arrives meanwhile waits for the last one and then names every file as
// written, which it is.
TEST_F(OutputSets, TheMainFileGoesLastAndAStopDuringTheRenamesNamesWhatWasReplaced) {
    for (const std::string& name : kSet) std::ofstream(dir / name) << "older " << name;
    const auto older = set_of(dir);
    testing::Child run;
    ASSERT_TRUE(run.start(run_args(in, out, json, true), {"VELLARA_TEST_PAUSE_AT=renaming"}));
    // A pause after each rename: one more file each time, the grid last.
    const std::vector<std::vector<std::string>> expected =
        have_gdal() ? std::vector<std::vector<std::string>>{{"out.grd.hdr"},
                                                            {"out.grd.hdr", "out.grd.xml"},
                                                            {"out.grd.hdr", "out.grd.xml", "r.json"},
                                                            kSet}
                    : std::vector<std::vector<std::string>>{{"out.grd.hdr"}, {"out.grd.hdr", "r.json"}, kSet};
    std::vector<std::vector<std::string>> replaced_at_each_pause;
    std::string pauses;
    for (std::size_t k = 0; k < expected.size(); ++k) {
        pauses += "vellara-batch: test pause at renaming\n";
        ASSERT_TRUE(run.wait_for_stderr(pauses)) << run.err_text;
        const auto now = set_of(dir);
        std::vector<std::string> replaced;
        for (const std::string& name : kSet)
            if (now.at(name) != older.at(name)) replaced.push_back(name);
        replaced_at_each_pause.push_back(replaced);
        if (k == 0) run.signal(SIGTERM);
        run.release();
    }
    EXPECT_EQ(run.wait(), 128 + SIGTERM) << run.err_text;
    EXPECT_EQ(replaced_at_each_pause, expected);
    const std::string written =
        have_gdal() ? q(out) + ", " + q(out + ".hdr") + ", " + q(out + ".xml") + " and " + q(json) + " are written\n"
                    : q(out) + ", " + q(out + ".hdr") + " and " + q(json) + " are written\n";
    EXPECT_NE(run.err_text.find("vellara-batch: interrupted by SIGTERM; " + written), std::string::npos)
        << run.err_text;
    EXPECT_EQ(run.err_text.find("unchanged"), std::string::npos) << run.err_text;
}

// A rename that fails part way (a folder stands where a sidecar goes) stops
// the commit there and puts back what it had replaced; the error says so.
TEST_F(OutputSets, ARenameThatFailsPutsBackWhatItHadReplaced) {
    if (!have_gdal()) GTEST_SKIP() << "the .xml sidecar needs a CRS";
    for (const std::string& name : kSet) std::ofstream(dir / name) << "older " << name;
    fs::remove(dir / "out.grd.xml");
    fs::create_directories(dir / "out.grd.xml" / "in the way");
    const auto older = set_of(dir);
    std::vector<std::string> args = run_args(in, out, json, true);
    args.erase(args.begin());
    const BatchOutcome b = run_batch(args);
    EXPECT_EQ(b.status, 1);
    EXPECT_NE(b.err.find("cannot write file " + q(out + ".xml") + ": Is a directory; " + q(out) + ", " +
                         q(out + ".hdr") + ", " + q(out + ".xml") + " and " + q(json) + " were left unchanged"),
              std::string::npos)
        << b.err;
    EXPECT_TRUE(set_of(dir) == older);
    EXPECT_TRUE(fs::is_directory(dir / "out.grd.xml" / "in the way"));
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".vellara-partial-"), std::string::npos) << entry.path();
}

// Replaced files keep their mode (and, where the process may set it, their
// owner and group); a new file gets what a create under the umask gives.
TEST_F(OutputSets, ReplacedFilesKeepTheirModeAndOwner) {
    struct Older {
        std::string name;
        fs::perms mode;
    };
    const std::vector<Older> olders{
        {"out.grd", fs::perms(0600)}, {"out.grd.hdr", fs::perms(0640)}, {"r.json", fs::perms(0604)}};
    const bool root = ::geteuid() == 0;
    for (const Older& o : olders) {
        std::ofstream(dir / o.name) << "older";
        fs::permissions(dir / o.name, o.mode);
        if (root) {
            ASSERT_EQ(::chown(at(o.name).c_str(), 4321, 4322), 0);
        }
    }
    const mode_t mask = ::umask(022);
    const BatchOutcome b = run_batch({in, out, "--report-json", json});
    ::umask(mask);
    ASSERT_EQ(b.status, 0) << b.err;
    for (const Older& o : olders) {
        SCOPED_TRACE(o.name);
        EXPECT_NE(testing::read_file(dir / o.name), std::vector<char>({'o', 'l', 'd', 'e', 'r'}));
        EXPECT_EQ(fs::status(dir / o.name).permissions(), o.mode);
        struct stat st {};
        ASSERT_EQ(::stat(at(o.name).c_str(), &st), 0);
        if (root) {
            EXPECT_EQ(st.st_uid, uid_t(4321));
            EXPECT_EQ(st.st_gid, gid_t(4322));
        }
    }
}

// Concurrent pairs of runs that differ in every file, on one target: each
// pair leaves the whole set of one of them, never a mix and never a gap. Ten
// targets at a time, each in its own folder, keep it short.
TEST_F(OutputSets, ConcurrentRunsOnOneTargetLeaveOneRunsWholeSet) {
    constexpr int kFolders = 10, kRounds = 10;
    std::vector<fs::path> folders;
    for (int f = 0; f < kFolders; ++f) folders.push_back(dir / std::to_string(f));
    for (const fs::path& folder : folders) fs::create_directory(folder);
    auto args = [&](const fs::path& folder, bool a) {
        return run_args(in, (folder / "out.grd").string(), (folder / "r.json").string(), a);
    };
    // What each run leaves alone, in each folder (the JSON names its output).
    std::vector<std::map<std::string, std::optional<std::vector<char>>>> alone[2];
    for (int k = 0; k < 2; ++k) {
        std::vector<testing::Child> runs(kFolders);
        for (int f = 0; f < kFolders; ++f) ASSERT_TRUE(runs[f].start(args(folders[f], k == 0)));
        for (int f = 0; f < kFolders; ++f) {
            ASSERT_EQ(runs[f].wait(), 0) << runs[f].err_text;
            alone[k].push_back(set_of(folders[f]));
        }
    }
    for (const std::string& name : kSet) ASSERT_NE(alone[0][0][name], alone[1][0][name]) << name;
    int mixed = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<testing::Child> a(kFolders), b(kFolders);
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

// A run that is putting its files in place holds the target: a second run
// ready to put its own in place waits for it, then replaces the whole set.
TEST_F(OutputSets, ASecondRunWaitsForTheFirstToFinishItsRenames) {
    std::map<std::string, std::optional<std::vector<char>>> alone[2];
    for (int k = 0; k < 2; ++k) {
        testing::Child run;
        ASSERT_TRUE(run.start(run_args(in, out, json, k == 0)));
        ASSERT_EQ(run.wait(), 0) << run.err_text;
        alone[k] = set_of(dir);
    }
    for (const std::string& name : kSet) fs::remove(dir / name);
    testing::Child first, second;
    ASSERT_TRUE(first.start(run_args(in, out, json, true), {"VELLARA_TEST_PAUSE_AT=renaming"}));
    ASSERT_TRUE(first.wait_for_stderr("test pause at renaming")) << first.err_text;
    ASSERT_TRUE(second.start(run_args(in, out, json, false), {"VELLARA_TEST_PAUSE_AT=locking"}));
    ASSERT_TRUE(second.wait_for_stderr("test pause at locking")) << second.err_text;
    second.release();
    // Left alone, the second run would be done in a few milliseconds.
    EXPECT_EQ(second.wait(std::chrono::milliseconds(500)), -1) << second.err_text;
    for (const std::string& name : kSet) {
        const auto now = snapshot(dir / name);
        EXPECT_TRUE(!now || now != alone[1][name]) << name;
    }
    for (std::size_t k = 0; k < kSet.size(); ++k) first.release();  // one byte for each rename's pause
    EXPECT_EQ(first.wait(), 0) << first.err_text;
    EXPECT_EQ(second.wait(), 0) << second.err_text;
    EXPECT_TRUE(set_of(dir) == alone[1]);
}

// A reader that goes away ends the run with 128 + SIGPIPE and one line that
// says so, as other stops do: the files are in place before anything is
// written to standard output, so they are whole, and the line says which.
TEST_F(OutputSets, AClosedPipeEndsTheRunWithAMessage) {
    const std::string err_path = at("stderr.txt");
    const int status = testing::run_into_closed_pipe({kBatch, in, out, "--report-json", "-"}, err_path);
    const auto err_bytes = testing::read_file(err_path);
    const std::string err(err_bytes.begin(), err_bytes.end());
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "; " << err;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGPIPE) << err;
    EXPECT_NE(err.find("vellara-batch: interrupted by SIGPIPE (a pipe it wrote to was closed); " + q(out)),
              std::string::npos)
        << err;
    EXPECT_EQ(fs::file_size(out), fs::file_size(in));
}

}  // namespace
}  // namespace vellara::robust
