#pragma once
// How a pass walks the profiles of the grid: every profile of one direction
// gathered into a thread's work arrays, processed, and scattered back. The
// smoothing, valley and limit passes all go through it, so they share one way
// of spreading profiles over threads. A profile's cells belong to it alone
// within a pass, so the result never depends on which thread took it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "grid/grid_array.hpp"
#include "shaping/progress.hpp"
#include "shaping/workspace.hpp"

namespace vellara {

// How the profiles of a pass lie in the grid array: element e of profile k
// (0-based) at k * profile_stride + e * step.
struct ProfileLayout {
    std::int64_t profiles = 0;
    std::int64_t length = 0;
    std::int64_t step = 1;
    std::int64_t profile_stride = 1;

    std::int64_t index(std::int64_t profile, std::int64_t element) const {
        return profile * profile_stride + element * step;
    }
};

inline ProfileLayout row_layout(const GridArray& grid) { return {grid.nv(), grid.ne(), grid.nv(), 1}; }
inline ProfileLayout column_layout(const GridArray& grid) { return {grid.ne(), grid.nv(), 1, grid.nv()}; }

// Runs `process(arrays, profile, k)` for every profile k of the pass, spread
// over the workspace's threads in blocks of neighbouring profiles. Each block
// is gathered into the thread's block array, processed and scattered back;
// for row profiles a block of 16 reads and writes whole cache lines. When
// `process` returns bool, a block whose profiles all returned false is not
// written back (it must then have left them as they were).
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
    using Returned = std::invoke_result_t<Process&, const Workspace::ThreadArrays&, std::span<float>, std::int64_t>;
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
        bool write_back = true;
        if constexpr (std::is_same_v<Returned, bool>) write_back = false;
        for (std::int64_t r = 0; r < count; ++r) {
            progress.started(first + r + 1);
            if constexpr (std::is_same_v<Returned, bool>) {
                write_back |= process(arrays, arrays.profile(std::size_t(r), std::size_t(L)), first + r);
            } else {
                process(arrays, arrays.profile(std::size_t(r), std::size_t(L)), first + r);
            }
        }
        if (!write_back) return;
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

}  // namespace vellara
