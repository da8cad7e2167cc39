#include "shaping/passes.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "shaping/limiter.hpp"
#include "shaping/valley_fast.hpp"

namespace vellara {

ProfileSmoothing smooth_profile(std::span<float> profile, const SmoothingParameters& limits) {
    const float D = limits.max_step_change, S = limits.max_height_step, dummy = limits.dummy;
    // A double sweep that changes no bit is a fixed point: every further one
    // leaves the profile, and so its largest second difference, as they are.
    auto double_sweep = [&] {
        const bool forward = limit_sweep<SweepDirection::Forward>(profile, D, S, dummy);
        const bool backward = limit_sweep<SweepDirection::Backward>(profile, D, S, dummy);
        return forward || backward;
    };
    ProfileSmoothing done;
    bool changed = double_sweep();
    done.double_sweeps = 1;
    if (limits.iteration_limit < 2) return done;
    std::int32_t counter = 2;
    for (;;) {
        if (!changed) {
            // Fixed point: the double sweeps still to come would change nothing,
            // and the largest second difference stays what it is now.
            const float m = largest_second_difference(profile, dummy);
            done.double_sweeps_saved = std::max(limits.iteration_limit - counter, 1);
            done.unfinished = double(m) > double(D);
            if (!done.unfinished) done.double_sweeps_saved = 1;
            break;
        }
        changed = double_sweep();
        ++done.double_sweeps;
        const float m = largest_second_difference(profile, dummy);
        ++counter;
        if (!(double(m) > double(D))) break;
        if (!(counter < limits.iteration_limit)) {
            done.unfinished = true;
            break;
        }
    }
    return done;
}

namespace {

// How the profiles of a pass lie in the grid array: element e of profile k
// (0-based) at k * profile_stride + e * step.
struct ProfileLayout {
    std::int64_t profiles = 0;
    std::int64_t length = 0;
    std::int64_t step = 1;
    std::int64_t profile_stride = 1;
};

ProfileLayout row_layout(const GridArray& grid) { return {grid.nv(), grid.ne(), grid.nv(), 1}; }
ProfileLayout column_layout(const GridArray& grid) { return {grid.ne(), grid.nv(), 1, grid.nv()}; }

// Runs `process(profile, k)` for every profile k of the pass, spread over the
// workspace's threads in blocks of neighbouring profiles. Each block is
// gathered into the thread's block array, processed and scattered back; for
// row profiles a block of 16 reads and writes whole cache lines.
template <class Process>
void for_each_profile(GridArray& grid, const ProfileLayout& layout, const Workspace& work, PassProgress& progress,
                      Process&& process) {
    const std::int64_t K = layout.profiles;
    if (K < 1) return;
    const std::int64_t L = std::max<std::int64_t>(layout.length, 0);
    // Rows are gathered up to kProfileBlock at a time so each cache line read
    // is used whole, but in blocks small enough to give every thread several;
    // contiguous column profiles gain nothing from blocks and go one by one.
    const std::int64_t spread = K / (std::int64_t(work.threads()) * 8);
    const std::int64_t block_size =
        layout.step == 1 ? 1 : std::clamp<std::int64_t>(spread, 1, std::int64_t(kProfileBlock));
    const std::int64_t blocks = (K + block_size - 1) / block_size;
    float* values = grid.values().data();
    const int threads = int(std::min<std::int64_t>(work.threads(), blocks));
    work.team().for_each(blocks, threads, [&](std::int64_t block, int member) {
        const Workspace::ThreadArrays arrays = work.thread(member);
        const std::int64_t first = block * block_size;
        const std::int64_t count = std::min<std::int64_t>(block_size, K - first);
        const std::size_t cap = arrays.capacity;
        float* buffer = arrays.block.data();
        if (layout.step == 1) {
            for (std::int64_t r = 0; r < count; ++r)
                std::memcpy(buffer + std::size_t(r) * cap, values + (first + r) * layout.profile_stride,
                            std::size_t(L) * sizeof(float));
        } else {
            for (std::int64_t e = 0; e < L; ++e) {
                const float* cells = values + e * layout.step + first * layout.profile_stride;
                for (std::int64_t r = 0; r < count; ++r) buffer[std::size_t(r) * cap + std::size_t(e)] = cells[r];
            }
        }
        for (std::int64_t r = 0; r < count; ++r) {
            progress.started(first + r + 1);
            process(arrays, arrays.profile(std::size_t(r), std::size_t(L)), first + r);
        }
        if (layout.step == 1) {
            for (std::int64_t r = 0; r < count; ++r)
                std::memcpy(values + (first + r) * layout.profile_stride, buffer + std::size_t(r) * cap,
                            std::size_t(L) * sizeof(float));
        } else {
            for (std::int64_t e = 0; e < L; ++e) {
                float* cells = values + e * layout.step + first * layout.profile_stride;
                for (std::int64_t r = 0; r < count; ++r) cells[r] = buffer[std::size_t(r) * cap + std::size_t(e)];
            }
        }
    });
    progress.finish();
}

PassStatistics smoothing_pass(GridArray& grid, const ProfileLayout& layout, const Workspace& work,
                              const SmoothingParameters& limits, float base, ProgressSink* sink) {
    PassProgress progress(sink, layout.profiles, 25.0, base);
    std::atomic<std::int64_t> sweeps = 0, saved = 0, unfinished = 0;
    // The limiter never writes a no-data cell, so writing the whole profile
    // back keeps every no-data cell as it was.
    for_each_profile(grid, layout, work, progress,
                     [&](const Workspace::ThreadArrays&, std::span<float> profile, std::int64_t k) {
                         SmoothingParameters own = limits;
                         own.max_height_step = limits.max_height_step_of(k);
                         const ProfileSmoothing done = smooth_profile(profile, own);
                         sweeps += done.double_sweeps;
                         saved += done.double_sweeps_saved;
                         if (done.unfinished) ++unfinished;
                     });
    return {std::max<std::int64_t>(layout.profiles, 0), sweeps.load(), saved.load(), unfinished.load()};
}

PassStatistics valley_pass(GridArray& grid, const ProfileLayout& layout, const Workspace& work,
                           const ValleyParameters& valleys, float base, ProgressSink* sink) {
    PassProgress progress(sink, layout.profiles, 50.0, base);
    const std::int64_t L = std::max<std::int64_t>(layout.length, 0);
    // Windows as wide as the profile or wider have no room to lie in it.
    auto max_width_of = [&](std::int64_t k) {
        return std::int32_t(std::min<std::int64_t>(valleys.width_in_cells_of(k), L - 1));
    };
    bool any_width = false;
    for (std::int64_t k = 0; k < layout.profiles && !any_width; ++k) any_width = max_width_of(k) >= 2;
    if (!any_width || valleys.repetitions < 1) {
        // Nothing can change; the bar still moves as if every profile were filled.
        for (std::int64_t k = 1; k <= layout.profiles; ++k) progress.started(k);
        return {std::max<std::int64_t>(layout.profiles, 0), 0, 0, 0};
    }
    for_each_profile(grid, layout, work, progress,
                     [&](const Workspace::ThreadArrays& arrays, std::span<float> profile, std::int64_t k) {
                         const std::int32_t max_width = max_width_of(k);
                         if (max_width < 2) return;
                         std::span<float> result = arrays.result.first(profile.size());
                         for (std::int32_t rep = 0; rep < valleys.repetitions; ++rep) {
                             std::copy(profile.begin(), profile.end(), result.begin());
                             fill_valleys(profile, result, arrays.scratch, max_width);
                             std::copy(result.begin(), result.end(), profile.begin());
                         }
                     });
    return {std::max<std::int64_t>(layout.profiles, 0), 0, 0, 0};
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

PassStatistics FILL_VALLEY_ROW(GridArray& grid, const Workspace& work, const ValleyParameters& valleys,
                               float base, ProgressSink* progress) {
    return valley_pass(grid, row_layout(grid), work, valleys, base, progress);
}

PassStatistics FILL_VALLEY_COL(GridArray& grid, const Workspace& work, const ValleyParameters& valleys,
                               float base, ProgressSink* progress) {
    return valley_pass(grid, column_layout(grid), work, valleys, base, progress);
}

void fill_valleys(std::span<const float> profile, std::span<float> result, std::span<float> scratch,
                  std::int32_t max_width) {
    fill_valleys_fast(profile, result, scratch, max_width);
}

}  // namespace vellara
