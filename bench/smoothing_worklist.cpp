// The worklist smoothing of the passes against the plain reading, profile by
// profile: checked bit for bit (values and double sweeps) and timed.
//
//   vellara-bench-smoothing
//
// After the first double sweep only about 1 to 2 % of the values still change
// per sweep on terrain, so the sweeps that run only the windows next to a
// change do a small fraction of the plain reading's work; the figures say how
// many windows ran per cell against the plain reading's 2 per double sweep.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "shaping/passes.hpp"
#include "shaping/reference.hpp"
#include "shaping/smoothing.hpp"
#include "shaping/workspace.hpp"
#include "support/terrain.hpp"

namespace {

using namespace vellara;
using Clock = std::chrono::steady_clock;

// The plain reading of one profile, counting its double sweeps.
std::int32_t smooth_plain(std::span<float> w, const SmoothingParameters& L) {
    // Two filterings with a flip after each: the second filter meets the profile flipped, and the
    // last flip puts it back in its own order.
    auto double_sweep = [&] {
        reference::FILDRV2(w, L.max_step_change, L.max_height_step, L.dummy);
        reference::FLIPV(w);
        reference::FILDRV2(w, L.max_step_change, L.max_height_step, L.dummy);
        reference::FLIPV(w);
    };
    double_sweep();
    std::int32_t sweeps = 1;
    // A limit below 2 ends the work after the first double sweep, before any look at the remaining
    // step changes.
    if (L.iteration_limit < 2) return sweeps;
    // The counter starts at 2 and is raised before it is tested, so a limit of 15 allows 13 turns
    // here and 14 double sweeps in all. The worklist version must arrive at the same count.
    for (std::int32_t counter = 2;;) {
        double_sweep();
        ++sweeps;
        const float m = reference::DERIVEE(w, L.dummy);
        ++counter;
        // Written as a negation so that a NaN also ends the loop.
        if (!(double(m) > double(L.max_step_change))) break;
        if (!(counter < L.iteration_limit)) break;
    }
    return sweeps;
}

// Smooths two copies of the same profiles, one by each method, and compares the values and the
// sweep counts. The plain method runs to the end first, so the two times do not overlap.
void compare(const char* title, const std::vector<std::vector<float>>& profiles, const SmoothingParameters& limits) {
    auto plain = profiles, fast = profiles;
    std::size_t longest = 0;
    for (const auto& p : profiles) longest = std::max(longest, p.size());
    // One scratch buffer, sized for the longest profile and made before the clock starts, serves
    // all the profiles in turn.
    std::vector<float> scratch(smoothing_scratch_floats(longest));
    std::vector<std::int32_t> plain_sweeps(profiles.size()), fast_sweeps(profiles.size());
    auto t = Clock::now();
    for (std::size_t k = 0; k < plain.size(); ++k) plain_sweeps[k] = smooth_plain(plain[k], limits);
    const double plain_s = std::chrono::duration<double>(Clock::now() - t).count();
    std::int64_t windows = 0;
    t = Clock::now();
    for (std::size_t k = 0; k < fast.size(); ++k) {
        const ProfileSmoothing done = smooth_profile(fast[k], limits, scratch);
        // The sweeps the worklist skipped are added back, which gives the number the plain reading
        // should have made; compare() checks that the two agree.
        fast_sweeps[k] = done.double_sweeps + done.double_sweeps_saved;
        windows += done.windows_run;
    }
    const double fast_s = std::chrono::duration<double>(Clock::now() - t).count();
    std::int64_t differing = 0, cells = 0, plain_windows = 0;
    for (std::size_t k = 0; k < plain.size(); ++k) {
        cells += std::int64_t(plain[k].size());
        // A profile of n values has n - 2 inner windows, and a double sweep goes over them twice:
        // 1000 values and 3 double sweeps make 2 * 3 * 998 = 5988. The lower bound of 0 covers
        // profiles shorter than two values.
        plain_windows +=
            2 * std::int64_t(plain_sweeps[k]) * std::max<std::int64_t>(std::int64_t(plain[k].size()) - 2, 0);
        // Compares bytes rather than numbers, so 0.0 against -0.0 counts as a difference. A
        // profile is counted once, whether its values, its sweep count or both differ.
        differing += std::memcmp(plain[k].data(), fast[k].data(), plain[k].size() * sizeof(float)) != 0 ||
                     plain_sweeps[k] != fast_sweeps[k];
    }
    std::printf("%s: %zu profiles, %lld differing from the plain reading\n", title, plain.size(),
                static_cast<long long>(differing));
    std::printf("  plain %.3f s, worklist %.3f s (%.1fx); windows run per cell: plain %.1f, worklist %.2f\n", plain_s,
                fast_s, plain_s / fast_s, double(plain_windows) / double(cells), double(windows) / double(cells));
}

// The grid stores its columns one after another, so column c is the run of nv values starting at c
// * nv.
std::vector<std::vector<float>> columns(const GridArray& g) {
    std::vector<std::vector<float>> out;
    const auto nv = std::size_t(g.nv());
    for (std::size_t c = 0; c < std::size_t(g.ne()); ++c)
        out.emplace_back(g.values().begin() + std::ptrdiff_t(c * nv),
                         g.values().begin() + std::ptrdiff_t((c + 1) * nv));
    return out;
}

}  // namespace

int main() {
    const std::int32_t n = 1000;
    GridArray grid = vellara::testing::synthetic_terrain(n, n, 1, true);
    // Largest step change 0.5 and largest height step 1.25, which is 5 % of a 25 m cell; the
    // iteration limit is 15.
    const SmoothingParameters limits{0.5f, 1.25f, 15, DUMMY_VALUE};
    compare("1000 x 1000 terrain, first column pass", columns(grid), limits);
    {
        // Rows, columns and rows again, in the order of a real run, so the grid is in the state
        // the fourth pass, by columns, would meet. One thread is enough because this part is not
        // timed.
        auto work = Workspace::allocate(1, std::size_t(n));
        FILROW(grid, *work, limits, 0.0f, nullptr);
        FILCOL(grid, *work, limits, 25.0f, nullptr);
        FILROW(grid, *work, limits, 50.0f, nullptr);
    }
    compare("the same terrain, last column pass (after three passes)", columns(grid), limits);

    vellara::testing::Random r(3);
    std::vector<std::vector<float>> odd;
    for (int t = 0; t < 20000; ++t) {
        std::vector<float> p(3 + r.below(60));
        for (float& x : p) {
            const auto kind = r.below(12);
            // The first four kinds bring in the awkward values: no-data, both signs of zero, and
            // small whole numbers that often make equal neighbours. Zero's sign matters because
            // the comparison is by bytes.
            x = kind == 0   ? DUMMY_VALUE
                : kind == 1 ? 0.0f
                : kind == 2 ? -0.0f
                : kind == 3 ? float(int(r.below(5)))
                            : float(r.uniform(-20.0, 20.0));
        }
        odd.push_back(p);
    }
    compare("random profiles with no-data, zeros and plateaus", odd, limits);
    // Far tighter limits on the same profiles, so that the sweeps have more to change.
    const SmoothingParameters tight{0.01f, 0.2f, 15, DUMMY_VALUE};
    compare("the same with D = 0.01, S = 0.2", odd, tight);
    return 0;
}
