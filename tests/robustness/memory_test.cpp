// Grids too large for memory. Each run happens with the process's address
// space held low, so that the allocation fails on any machine.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "tests/robustness/robust.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VELLARA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELLARA_ASAN 1
#endif
#endif

#ifdef VELLARA_ASAN
// AddressSanitizer keeps terabytes of address space for itself, so no limit
// can be put on it; instead its allocator refuses the huge block (it cannot
// serve more than 1 TiB) and, told so, returns null as the real one would.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace vellara::robust {
namespace {

// The address space in use now, from /proc.
[[maybe_unused]] std::uint64_t address_space_in_use() {
    std::ifstream status("/proc/self/status");
    std::string key;
    std::uint64_t kib = 0;
    while (status >> key)
        if (key == "VmSize:" && status >> kib) break;
    return kib * 1024;
}

// Runs `body` with the address space allowed to grow by `headroom` bytes
// more (no limit under AddressSanitizer), then lifts the limit again. No
// child process: a test runner with threads of its own does not survive a fork well.
template <class Body>
void with_address_space_limit(std::uint64_t headroom, Body&& body) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
#ifndef VELLARA_ASAN
    rlimit limited = old;
    limited.rlim_cur = address_space_in_use() + headroom;
    if (old.rlim_max != RLIM_INFINITY && limited.rlim_cur > old.rlim_max) limited.rlim_cur = old.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
#else
    (void)headroom;
#endif
    body();
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &old), 0);
}

std::vector<char> first_bytes(const fs::path& path, std::size_t count) {
    std::vector<char> bytes(count);
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), std::streamsize(count));
    bytes.resize(std::size_t(in.gcount()));
    return bytes;
}

// 2^20 x 2^20 cells: a sparse file of 4 TiB whose header is accepted.
TEST(TooLargeForMemory, SaysSoAndLeavesNoOutputFromTheBatchCommand) {
    const fs::path dir = testing::scratch_dir("memory");
    const fs::path in = dir / "huge.grd", out = dir / "out.grd";
    constexpr std::int32_t side = 1 << 20;
    write_grid(in, {4, 2, side, side, 1, 25}, 0, 0);
    std::error_code error;
    fs::resize_file(in, 512 + 4ull * side * side, error);
    if (error) GTEST_SKIP() << "this file system holds no sparse file of 4 TiB: " << error.message();
    const std::vector<char> header_before = first_bytes(in, 512);

    RunOutcome outcome{};
    RecordingHost host;
    std::uintmax_t driver_output = 1;
    BatchOutcome b;
    with_address_space_limit(std::uint64_t(1) << 30, [&] {
        outcome = run_grid(parameters_for(in.string(), out.string()), host).outcome;
        driver_output = fs::file_size(out);
        fs::remove(out);
        b = run_batch({in.string(), out.string()});
    });
    EXPECT_EQ(outcome, RunOutcome::OutOfMemory);
    EXPECT_EQ(host.lines, std::vector<std::string>{"  too much memory required"});
    EXPECT_EQ(driver_output, 0u);
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.out, "  too much memory required\n");
    EXPECT_EQ(b.err, "vellara-batch: not enough memory for the grid in \"" + in.string() + "\"\n");
    EXPECT_FALSE(fs::exists(out));  // the batch command creates its output only once it is complete
    EXPECT_EQ(fs::file_size(in), 512 + 4ull * side * side);
    EXPECT_EQ(first_bytes(in, 512), header_before);
    fs::remove_all(dir);
}

// One row of 2^18 values: the grid fits, the work arrays of eight threads
// (84 bytes per value each) do not. The run goes on with fewer threads and
// the same result.
TEST(WorkArraysForEveryThreadDoNotFit, FewerThreadsDoTheSameWork) {
#ifdef VELLARA_ASAN
    GTEST_SKIP() << "the address space cannot be limited under AddressSanitizer";
#endif
    const fs::path dir = testing::scratch_dir("threads");
    constexpr std::int32_t ne = 1 << 18;
    constexpr std::uint64_t per_thread = 84ull * ne;
    write_grid(dir / "in.grd", {4, 2, ne, 1, 1, 25}, 1, ne);
    RecordingHost host;
    // Unlimited first, on eight threads: the reference output.
    RunOptions unlimited;
    unlimited.threads = 8;
    ASSERT_EQ(
        run_grid(parameters_for((dir / "in.grd").string(), (dir / "all.grd").string(), 5, 0.5f, 0), host, unlimited)
            .outcome,
        RunOutcome::Written);

    // Room for two threads' arrays, the transfer buffer and a thread's stack;
    // not for four threads' arrays.
    RunResult result;
    with_address_space_limit(2 * per_thread + (40u << 20), [&] {
        RecordingHost limited_host;
        RunOptions eight;
        eight.threads = 8;
        result = run_grid(parameters_for((dir / "in.grd").string(), (dir / "eight.grd").string(), 5, 0.5f, 0),
                          limited_host, eight);
    });
    EXPECT_EQ(result.outcome, RunOutcome::Written);
    EXPECT_LT(result.threads, 8);
    EXPECT_GE(result.threads, 1);
    EXPECT_EQ(snapshot(dir / "eight.grd"), snapshot(dir / "all.grd"));
    fs::remove_all(dir);
}

// The system refuses to start threads (no room for their stacks): the run
// goes on with the threads that did start, or the caller's alone, and gives
// the bits of an unhindered run. Once a runtime's own message ended it.
TEST(ThreadsThatCannotStart, TheRunGoesOnWithThoseThatDid) {
#ifdef VELLARA_ASAN
    GTEST_SKIP() << "the address space cannot be limited under AddressSanitizer";
#endif
    const fs::path dir = testing::scratch_dir("thread-start");
    write_grid(dir / "in.grd", {4, 2, 120, 100, 1, 25}, 100, 120);
    const std::string in = (dir / "in.grd").string();
    ASSERT_EQ(run_batch({in, (dir / "free.grd").string(), "--threads", "1"}).status, 0);

    RunResult result;
    BatchOutcome b;
    // Room for the grid, its arrays and a few stacks of 8 MiB, not for 64.
    with_address_space_limit(24u << 20, [&] {
        RecordingHost host;
        RunOptions many;
        many.threads = 64;
        result = run_grid(parameters_for(in, (dir / "driver.grd").string()), host, many);
        b = run_batch({in, (dir / "batch.grd").string(), "--threads", "64"});
    });
    EXPECT_EQ(result.outcome, RunOutcome::Written);
    EXPECT_LT(result.threads, 64);
    EXPECT_GE(result.threads, 1);
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(snapshot(dir / "driver.grd"), snapshot(dir / "free.grd"));
    EXPECT_EQ(snapshot(dir / "batch.grd"), snapshot(dir / "free.grd"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vellara::robust
