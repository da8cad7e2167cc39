// The windowed program as a process: without a display, and closed while
// its program computes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Starts built programs as child processes and judges them from outside, by exit status, standard
// error and time. run() puts together the child's environment, spawns it with standard error on a
// pipe, and polls until it ends or the limit passes. What it learns comes back in an Outcome,
// which the tests then check. The environment is the main input here: it decides whether the child
// finds a display. `environ` is the POSIX list of this process's own variables, from which the
// child's is made.
extern char** environ;

namespace {

// The defaults describe a child that did not end by itself. They stay in place when it could not
// be started or was killed at the limit; in the second case `err` still holds what had been read
// by then.
struct Outcome {
    bool exited = false;
    int status = -1;
    std::string err;
    double seconds = 0.0;
    long long ended_ns = 0;  // steady clock
};

// Starts `program` with the current environment less `drop` plus `add`,
// and waits at most `limit` for it.
Outcome run(const std::string& program, const std::vector<std::string>& drop, const std::vector<std::string>& add,
            std::chrono::seconds limit) {
    // These strings own the bytes that `envp` points to, so the list must be complete before the
    // pointers are taken and must live until the spawn.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        bool keep = true;
        // The name is compared together with its "=" at the start of the entry, so dropping
        // DISPLAY does not also drop WAYLAND_DISPLAY or a longer name that begins with DISPLAY.
        for (const auto& name : drop)
            if (entry.rfind(name + "=", 0) == 0) keep = false;
        if (keep) env.push_back(entry);
    }
    env.insert(env.end(), add.begin(), add.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    const auto started = std::chrono::steady_clock::now();
    // posix_spawn returns the error number itself instead of setting errno, which is why strerror
    // gets `spawned` below.
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    Outcome out;
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
        return out;
    }
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    char buffer[4096];
    int status = 0;
    // Each round empties the pipe before it looks at the child. A child with much to say would
    // otherwise block on a full pipe and never end.
    for (;;) {
        ssize_t n;
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.err.append(buffer, std::size_t(n));
        // With WNOHANG the call returns 0 while the child still runs, and its pid once it has
        // ended and been reaped.
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() - started > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ::close(pipe_fds[0]);
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child may have written between the last read and its end, so the pipe is read once more.
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.err.append(buffer, std::size_t(n));
    ::close(pipe_fds[0]);
    const auto ended = std::chrono::steady_clock::now();
    out.seconds = std::chrono::duration<double>(ended - started).count();
    // The child prints its own steady clock reading. On Linux that clock is shared by all
    // processes, so the two numbers can be subtracted.
    out.ended_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ended.time_since_epoch()).count();
    out.exited = WIFEXITED(status);
    out.status = out.exited ? WEXITSTATUS(status) : -1;
    return out;
}

class WithoutDisplay : public ::testing::TestWithParam<std::vector<std::string>> {};

// Dropping QT_QPA_PLATFORM matters as much as dropping the displays: an inherited "offscreen"
// would let the program start without one.
TEST_P(WithoutDisplay, SaysSoInOneLineAndPointsToTheBatchCommand) {
    const Outcome out = run(VELLARA_WINDOWED_EXE, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, GetParam(),
                            std::chrono::seconds(20));
    ASSERT_TRUE(out.exited);
    EXPECT_EQ(out.status, 2);
    EXPECT_NE(out.err.find("vellara-batch"), std::string::npos) << out.err;
    // Counting line ends also catches extra messages from Qt, which would bury the one useful
    // line.
    EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
}

// No DISPLAY at all, and a local display that no server serves.
INSTANTIATE_TEST_SUITE_P(WindowedProcess, WithoutDisplay,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"DISPLAY=:7391"}),
                         [](const auto& p) {
                             return std::string(p.param.empty() ? "DisplayNotSet" : "DisplayNobodyServes");
                         });

TEST(WindowedProcess, ClosingTheFrameWhileTheProgramComputesEndsTheProcess) {
    // The limit only stops a hung process; the time taken is printed.
    const Outcome out = run(VELLARA_CLOSE_WHILE_BUSY_EXE, {}, {"QT_QPA_PLATFORM=offscreen"}, std::chrono::seconds(30));
    ASSERT_TRUE(out.exited) << "the process did not end";
    EXPECT_EQ(out.status, 1);
    const std::size_t at = out.err.find("closing at ");
    ASSERT_NE(at, std::string::npos) << out.err;
    // "closing at " has 11 characters, so the number starts at `at` + 11. If the child printed
    // 5000000000 and ended at 5120000000, the result is 0.12 s.
    const double after_close = double(out.ended_ns - std::stoll(out.err.substr(at + 11))) / 1e9;
    std::printf("closed while computing: the process ended %.3f s after the frame was closed\n", after_close);
    EXPECT_LT(after_close, 2.0);
}

}  // namespace
