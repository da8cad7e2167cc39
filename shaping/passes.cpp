/*
 * Runs the limiter and the valley filler over every row or column profile of a grid. The four
 * grid-wide entry points differ only in the layout they pass to one of two shared workers, and
 * for_each_profile hands each worker one profile at a time together with the calling thread's work
 * arrays. The grid is changed in place, so a later pass starts from what the earlier one left.
 * Smoothing also gathers counts per thread, while valley filling reports just the number of
 * profiles.
 */
#include "shaping/passes.hpp"

#include <algorithm>
#include <vector>

#include "shaping/limiter.hpp"
#include "shaping/profile_loop.hpp"
#include "shaping/valley_fast.hpp"

namespace vellara {

namespace {

PassStatistics smoothing_pass(GridArray& grid, const ProfileLayout& layout, const Workspace& work,
                              const SmoothingParameters& limits, float base, ProgressSink* sink) {
    PassProgress progress(sink, layout.profiles, 25.0, base);
    // Counted by each thread on a cache line of its own, summed at the end.
    struct alignas(64) Counts {
        std::int64_t sweeps = 0, saved = 0, unfinished = 0, windows = 0;
    };
    // One slot per thread: work.threads() is also the count for_each_profile spreads the ranges
    // over, and arrays.member picks the slot, so no locking is needed.
    std::vector<Counts> counts(std::size_t(work.threads()));
    // The limiter never writes a no-data cell, so writing the whole profile
    // back keeps every no-data cell as it was.
    for_each_profile(grid, layout, work, progress,
                     [&](const Workspace::ThreadArrays& arrays, std::span<float> profile, std::int64_t k) {
                         // smooth_profile is not told k, so profile k's own limits go into the
                         // scalar fields of a private copy; the shared limits stay untouched for
                         // the other threads.
                         SmoothingParameters own = limits;
                         own.max_height_step = limits.max_height_step_of(k);
                         own.max_step_change = limits.max_step_change_of(k);
                         const ProfileSmoothing done = smooth_profile(profile, own, arrays.scratch);
                         Counts& mine = counts[std::size_t(arrays.member)];
                         mine.sweeps += done.double_sweeps;
                         mine.saved += done.double_sweeps_saved;
                         mine.windows += done.windows_run;
                         mine.unfinished += done.unfinished ? 1 : 0;
                     });
    PassStatistics out{std::max<std::int64_t>(layout.profiles, 0), 0, 0, 0, 0};
    // Integer sums do not depend on which thread took which profile, so the totals are the same
    // for every thread count.
    for (const Counts& c : counts) {
        out.double_sweeps += c.sweeps;
        out.double_sweeps_saved += c.saved;
        out.unfinished_profiles += c.unfinished;
        out.windows_run += c.windows;
    }
    return out;
}

PassStatistics valley_pass(GridArray& grid, const ProfileLayout& layout, const Workspace& work,
                           const ValleyParameters& valleys, float base, ProgressSink* sink) {
    PassProgress progress(sink, layout.profiles, 50.0, base);
    const std::int64_t L = std::max<std::int64_t>(layout.length, 0);
    // Windows as wide as the profile or wider have no room to lie in it.
    auto max_width_of = [&](std::int64_t k) {
        // A width of 10 on a profile of 6 values becomes 5; on 2 values it becomes 1, below the
        // smallest window of 2, and the profile is skipped.
        return std::int32_t(std::min<std::int64_t>(valleys.width_in_cells_of(k), L - 1));
    };
    bool any_width = false;
    // Widths may differ by profile, so one usable width anywhere is enough to need the full pass.
    for (std::int64_t k = 0; k < layout.profiles && !any_width; ++k) any_width = max_width_of(k) >= 2;
    if (!any_width || valleys.repetitions < 1) {
        // Nothing can change; the bar still moves as if every profile were filled.
        for (std::int64_t k = 1; k <= layout.profiles; ++k) progress.started(k);
        return {std::max<std::int64_t>(layout.profiles, 0), 0, 0, 0, 0};
    }
    for_each_profile(grid, layout, work, progress,
                     [&](const Workspace::ThreadArrays& arrays, std::span<float> profile, std::int64_t k) {
                         const std::int32_t max_width = max_width_of(k);
                         if (max_width < 2) return;
                         std::span<float> result = arrays.result.first(profile.size());
                         for (std::int32_t rep = 0; rep < valleys.repetitions; ++rep) {
                             // The fill judges windows against profile and raises result, so
                             // result must start as a copy: points no chord lifts then keep their
                             // value.
                             std::copy(profile.begin(), profile.end(), result.begin());
                             fill_valleys_fast(profile, result, arrays.scratch, max_width, nullptr, valleys.path);
                             // The next repetition judges the surface this one filled. For
                             // contiguous profiles this writes straight into the grid; otherwise
                             // it writes the thread's block, which for_each_profile scatters back.
                             std::copy(result.begin(), result.end(), profile.begin());
                         }
                     });
    return {std::max<std::int64_t>(layout.profiles, 0), 0, 0, 0, 0};
}

}  // namespace

PassStatistics FILROW(GridArray& grid, const Workspace& work, const SmoothingParameters& limits, float base,
                      ProgressSink* progress) {
    return smoothing_pass(grid, row_layout(grid), work, limits, base, progress);
}

PassStatistics FILCOL(GridArray& grid, const Workspace& work, const SmoothingParameters& limits, float base,
                      ProgressSink* progress) {
    return smoothing_pass(grid, column_layout(grid), work, limits, base, progress);
}

PassStatistics FILL_VALLEY_ROW(GridArray& grid, const Workspace& work, const ValleyParameters& valleys, float base,
                               ProgressSink* progress) {
    return valley_pass(grid, row_layout(grid), work, valleys, base, progress);
}

PassStatistics FILL_VALLEY_COL(GridArray& grid, const Workspace& work, const ValleyParameters& valleys, float base,
                               ProgressSink* progress) {
    return valley_pass(grid, column_layout(grid), work, valleys, base, progress);
}

// Makes a single repetition and passes max_width on as given, without valley_pass's cap at one
// less than the profile's length.
void fill_valleys(std::span<const float> profile, std::span<float> result, std::span<float> scratch,
                  std::int32_t max_width) {
    fill_valleys_fast(profile, result, scratch, max_width);
}

}  // namespace vellara
