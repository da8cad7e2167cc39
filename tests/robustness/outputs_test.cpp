// The batch command never harms a file: an older output survives every run
// that does not finish, whatever stops it (a signal at any stage, a full
// disk, a vanishing folder, a second run on the same target), and no side
// output may land on the input or on another output. The signal and
// concurrency cases run the real program in a process of its own and stop
// it at a known stage through its test hook, not after a guessed delay.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "support/process.hpp"
#include "tests/robustness/robust.hpp"

namespace vellara::robust {
namespace {

const std::string kBatch = VELLARA_BATCH_BINARY;

std::string text_of(const fs::path& path) {
    const auto bytes = testing::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Files whose name says they are a run's unfinished output.
std::vector<fs::path> staging_folders(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.path().filename().string().find(".vellara-partial-") != std::string::npos)
            found.push_back(entry.path());
    return found;
}

class Outputs : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testing::scratch_dir(std::string("outputs-") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Enough vectors that a save is caught between its first block and its last.
        write_grid(dir / "in.grd", {4, 2, 150, 200, 1, 25}, 200, 150);
        in = (dir / "in.grd").string();
        out = (dir / "out.grd").string();
        json = (dir / "r.json").string();
        std::ofstream(out) << "an older surface";
        std::ofstream(json) << "an older report";
        input_before = *snapshot(in);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    std::string in, out, json;
    std::vector<char> input_before;
};

struct SignalCase {
    const char* stage;
    int signal;
    const char* mode = nullptr;  // an option that brings the stage about
};

class SignalAtStage : public Outputs, public ::testing::WithParamInterface<SignalCase> {};

// A signal at any stage before the files are in place: exit 128 + the signal,
// one line naming what was left unchanged, the older files as they were,
// nothing staged left behind.
TEST_P(SignalAtStage, LeavesEveryOlderFileAndNoTemporary) {
    const SignalCase& c = GetParam();
    testing::Child run;
    std::vector<std::string> args{kBatch, in, out, "--report-json", json};
    if (c.mode) args.emplace_back(c.mode);
    ASSERT_TRUE(run.start(args, {std::string("VELLARA_TEST_PAUSE_AT=") + c.stage}));
    ASSERT_TRUE(run.wait_for_stderr(std::string("test pause at ") + c.stage)) << run.err_text;
    run.signal(c.signal);
    EXPECT_EQ(run.wait(), 128 + c.signal);
    const char* name = c.signal == SIGINT ? "SIGINT" : c.signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    EXPECT_NE(run.err_text.find(std::string("vellara-batch: interrupted by ") + name + "; \"" + out + "\" and \"" +
                                json + "\" were left unchanged\n"),
              std::string::npos)
        << run.err_text;
    EXPECT_EQ(text_of(out), "an older surface");
    EXPECT_EQ(text_of(json), "an older report");
    EXPECT_EQ(testing::read_file(in), input_before);
    EXPECT_TRUE(staging_folders(dir).empty());
}

std::vector<SignalCase> signal_cases() {
    std::vector<SignalCase> cases;
    for (const char* stage : {"load", "smoothing", "valleys", "save", "staged", "report"})
        for (int s : {SIGINT, SIGTERM, SIGHUP}) cases.push_back({stage, s});
    // The lowest-surface engine's stage, as --lowest and --within-limits reach it.
    for (const char* mode : {"--lowest", "--within-limits"})
        for (int s : {SIGINT, SIGTERM}) cases.push_back({"lowest", s, mode});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Stages, SignalAtStage, ::testing::ValuesIn(signal_cases()), [](const auto& test) {
    const int s = test.param.signal;
    const bool within = test.param.mode && std::string(test.param.mode) == "--within-limits";
    return std::string(test.param.stage) + (within ? "_within_limits" : "") +
           (s == SIGINT    ? "_SIGINT"
            : s == SIGTERM ? "_SIGTERM"
                           : "_SIGHUP");
});

// SIGKILL cannot be caught: what it leaves is the staging folder, named for
// what it is, and never a partial file at the target's path.
TEST_F(Outputs, SigkillDuringTheSaveLeavesOnlyANamedTemporary) {
    testing::Child run;
    ASSERT_TRUE(run.start({kBatch, in, out}, {"VELLARA_TEST_PAUSE_AT=save"}));
    ASSERT_TRUE(run.wait_for_stderr("test pause at save")) << run.err_text;
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
    EXPECT_EQ(text_of(out), "an older surface");
    const auto staged = staging_folders(dir);
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged.front().filename().string().rfind("out.grd.vellara-partial-", 0), 0u) << staged.front();
    EXPECT_TRUE(fs::is_directory(staged.front()));
    // What it holds is the part written so far, under the target's own name.
    EXPECT_LT(fs::file_size(staged.front() / "out.grd"), fs::file_size(in));
}

// Two runs on one target: each finishes whole, and the one that finishes
// last is what the target holds. Caught at the same moment in their saves,
// neither mixes into the other.
TEST_F(Outputs, TwoRunsOnOneTargetLeaveOneWholeResult) {
    for (const char* slope : {"2", "9"}) {
        testing::Child alone;
        ASSERT_TRUE(
            alone.start({kBatch, in, (dir / (std::string("alone-") + slope + ".grd")).string(), "--slope", slope}));
        ASSERT_EQ(alone.wait(), 0) << alone.err_text;
    }
    const auto two = testing::read_file(dir / "alone-2.grd"), nine = testing::read_file(dir / "alone-9.grd");
    ASSERT_NE(two, nine);

    for (const char* stage : {"save", "staged"}) {
        SCOPED_TRACE(stage);
        testing::Child a, b;
        const std::string pause = std::string("VELLARA_TEST_PAUSE_AT=") + stage;
        ASSERT_TRUE(a.start({kBatch, in, out, "--slope", "2"}, {pause}));
        ASSERT_TRUE(b.start({kBatch, in, out, "--slope", "9"}, {pause}));
        ASSERT_TRUE(a.wait_for_stderr("test pause")) << a.err_text;
        ASSERT_TRUE(b.wait_for_stderr("test pause")) << b.err_text;
        a.release();
        EXPECT_EQ(a.wait(), 0) << a.err_text;
        EXPECT_EQ(testing::read_file(out), two);
        b.release();
        EXPECT_EQ(b.wait(), 0) << b.err_text;
        EXPECT_EQ(testing::read_file(out), nine);
        EXPECT_TRUE(staging_folders(dir).empty());
    }
}

// The output's folder is removed while the run computes: that is a failure,
// said so, never an exit 0 with nothing saved.
TEST_F(Outputs, AFolderThatVanishesDuringTheRunIsAnError) {
    fs::create_directory(dir / "sub");
    const std::string target = (dir / "sub" / "out.grd").string();
    testing::Child run;
    ASSERT_TRUE(run.start({kBatch, in, target}, {"VELLARA_TEST_PAUSE_AT=smoothing"}));
    ASSERT_TRUE(run.wait_for_stderr("test pause at smoothing")) << run.err_text;
    fs::remove_all(dir / "sub");
    run.release();
    EXPECT_EQ(run.wait(), 1);
    EXPECT_NE(run.err_text.find("vellara-batch: cannot create file \"" + target + "\": No such file or directory"),
              std::string::npos)
        << run.err_text;
    EXPECT_FALSE(fs::exists(dir / "sub"));
}

// A side output that names the input, the output grid or the other side
// output, by any path: refused before anything is opened.
TEST_F(Outputs, SideOutputsNamingAnotherFileAreRefusedBeforeTheRun) {
    fs::create_symlink("in.grd", dir / "link.grd");
    fs::create_hard_link(dir / "in.grd", dir / "hard.grd");
    fs::create_directory(dir / "sub");
    const std::string fresh = (dir / "fresh.grd").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string link = (dir / "link.grd").string(), hard = (dir / "hard.grd").string();
    const std::string dotdot = (dir / "sub" / ".." / "in.grd").string(), png = (dir / "p.png").string();
    for (const Case& c : {
             Case{{"--report-json", in}, "--report-json: \"" + in + "\" names the input file"},
             Case{{"--report-json", link}, "--report-json: \"" + link + "\" names the input file"},
             Case{{"--report-json", hard}, "--report-json: \"" + hard + "\" names the input file"},
             Case{{"--report-json", dotdot}, "--report-json: \"" + dotdot + "\" names the input file"},
             Case{{"--report-json", fresh}, "--report-json: \"" + fresh + "\" names the output grid"},
             Case{{"--report-json", (dir / "sub" / ".." / "fresh.grd").string()}, "names the output grid"},
#ifdef VELLARA_HAVE_PREVIEW
             Case{{"--preview", in}, "--preview: \"" + in + "\" names the input file"},
             Case{{"--preview", fresh}, "--preview: \"" + fresh + "\" names the output grid"},
             Case{{"--report-json", png, "--preview", png}, "names the same file as --report-json"},
#endif
         }) {
        std::vector<std::string> args{in, fresh};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const BatchOutcome b = run_batch(args);
        EXPECT_EQ(b.status, 2) << c.message;
        EXPECT_NE(b.err.find(c.message), std::string::npos) << b.err;
        EXPECT_FALSE(fs::exists(fresh)) << c.message;
        EXPECT_FALSE(fs::exists(png)) << c.message;
        EXPECT_EQ(testing::read_file(in), input_before);
    }
}

// The disk fills while each output is written (a file size limit stands in
// for it). The grid: exit 1 and the older grid kept. A side output: the grid
// is written, the side output's older file kept, exit 4 with the cause.
TEST_F(Outputs, ADiskThatFillsDuringEachOutputHarmsNoOlderFile) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
    auto with_room = [&](rlim_t bytes, const std::vector<std::string>& args) {
        rlimit limited = old;
        limited.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        const BatchOutcome b = run_batch(args);
        ::setrlimit(RLIMIT_FSIZE, &old);
        return b;
    };
    // The grid: 120 kB, the room 50 kB.
    BatchOutcome b = with_room(50000, {in, out, "--report-json", json});
    EXPECT_EQ(b.status, 1);
    EXPECT_NE(b.err.find("cannot write file \"" + out + "\": File too large; \"" + out + "\" was left unchanged"),
              std::string::npos)
        << b.err;
    EXPECT_EQ(text_of(out), "an older surface");

    // The report: a grid of 3 x 3 cells (548 bytes) fits, its JSON does not.
    write_grid(dir / "small.grd", {4, 2, 3, 3, 1, 25}, 3, 3);
    b = with_room(1000, {(dir / "small.grd").string(), out, "--report-json", json});
    EXPECT_EQ(b.status, 4);
    EXPECT_NE(b.err.find("vellara-batch: warning: --report-json: cannot write file \"" + json +
                         "\": File too large; \"" + json + "\" was left unchanged"),
              std::string::npos)
        << b.err;
    EXPECT_EQ(fs::file_size(out), 548u);
    EXPECT_EQ(text_of(json), "an older report");
#ifdef VELLARA_HAVE_PREVIEW
    // The picture of the 150 x 200 grid is far larger than the grid.
    const std::string png = (dir / "p.png").string();
    std::ofstream(png) << "an older picture";
    b = with_room(200000, {in, out, "--preview", png});
    EXPECT_EQ(b.status, 4);
    EXPECT_NE(b.err.find("--preview: cannot write file \"" + png + "\": File too large"), std::string::npos) << b.err;
    EXPECT_EQ(fs::file_size(out), fs::file_size(in));
    EXPECT_EQ(text_of(png), "an older picture");
#endif
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(staging_folders(dir).empty());
}

#ifdef VELLARA_HAVE_PREVIEW
// The picture cannot get its memory: the grid and the JSON are written all
// the same, the older picture is kept, and the exit status says a side output
// failed, with the cause.
TEST_F(Outputs, APictureWithoutMemoryLeavesTheGridWrittenAndSaysSo) {
    const std::string png = (dir / "p.png").string();
    std::ofstream(png) << "an older picture";
    testing::Child run;
    ASSERT_TRUE(
        run.start({kBatch, in, out, "--preview", png, "--report-json", json}, {"VELLARA_TEST_FAIL=preview-memory"}));
    EXPECT_EQ(run.wait(), 4);
    EXPECT_NE(run.err_text.find("vellara-batch: warning: --preview: not enough memory to draw the picture; \"" + png +
                                "\" was left unchanged"),
              std::string::npos)
        << run.err_text;
    EXPECT_EQ(fs::file_size(out), fs::file_size(in));
    EXPECT_EQ(text_of(png), "an older picture");
    EXPECT_NE(text_of(json), "an older report");
    EXPECT_TRUE(staging_folders(dir).empty());
}
#endif

// A symbolic link as the target: the file it points to is replaced, as cp
// would; the link stays a link. A target that does not exist yet is created
// with the permissions a plain create under the umask gives.
TEST_F(Outputs, ALinkedTargetReplacesTheFileItPointsTo) {
    fs::create_directory(dir / "real");
    std::ofstream(dir / "real" / "surface.grd") << "old";
    fs::create_symlink(dir / "real" / "surface.grd", dir / "link.grd");
    const BatchOutcome b = run_batch({in, (dir / "link.grd").string()});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(fs::is_symlink(dir / "link.grd"));
    EXPECT_EQ(fs::file_size(dir / "real" / "surface.grd"), fs::file_size(in));

    const mode_t mask = ::umask(027);
    const BatchOutcome fresh = run_batch({in, (dir / "fresh.grd").string()});
    ::umask(mask);
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(fs::status(dir / "fresh.grd").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
}  // namespace vellara::robust
