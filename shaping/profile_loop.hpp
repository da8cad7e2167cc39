#pragma once
// How a pass walks the profiles of the grid: every profile of one direction
// gathered into a thread's work arrays, processed, and scattered back. The
// smoothing, valley and limit passes all go through it, so they share one way
// of spreading profiles over threads. A profile's cells belong to it alone
// within a pass, so the result never depends on which thread took it.

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>

#include "grid/grid_array.hpp"
#include "grid/transpose4.hpp"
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

// Moves `rows` row profiles between the grid (element e of row r at
// grid[e * step + r]) and a block of profiles `cap` apart (block[r * cap + e]),
// in 4 x 4 tiles where they are whole. Values move as bits.
template <bool ToBlock>
void move_rows(float* grid, std::int64_t step, float* block, std::size_t cap, std::int64_t rows, std::int64_t L) {
    std::int64_t e = 0;
    if (rows % 4 == 0) {
        for (; e + 4 <= L; e += 4) {
            for (std::int64_t r = 0; r < rows; r += 4) {
                float* g = grid + e * step + r;
                float* b = block + std::size_t(r) * cap + std::size_t(e);
                if constexpr (ToBlock)
                    transpose4(g, std::size_t(step), b, cap);
                else
                    transpose4(b, cap, g, std::size_t(step));
            }
        }
    }
    for (; e < L; ++e) {
        for (std::int64_t r = 0; r < rows; ++r) {
            float& g = grid[e * step + r];
            float& b = block[std::size_t(r) * cap + std::size_t(e)];
            if constexpr (ToBlock)
                b = g;
            else
                g = b;
        }
    }
}

// Runs `process(arrays, profile, k)` for every profile k of the pass, spread
// over the workspace's threads in ranges of neighbouring profiles. Each range
// is gathered into the thread's block array, processed and scattered back;
// for row profiles a range of 16 reads and writes whole cache lines, and the
// ranges shrink only towards the end of the pass, where they even out the
// threads' shares (profiles differ in cost: one that stops early is cheap).
// Contiguous profiles (columns, or the rows of a grid of one vector) are
// worked on where they lie in the grid, one by one. When `process` returns
// bool, a range whose profiles all returned false is not written back (it
// must then have left them as they were).
template <class Process>
void for_each_profile(GridArray& grid, const ProfileLayout& layout, const Workspace& work, PassProgress& progress,
                      Process&& process) {
    const std::int64_t K = layout.profiles;
    if (K < 1) return;
    const std::int64_t L = std::max<std::int64_t>(layout.length, 0);
    const std::int64_t largest = layout.step == 1 ? 1 : std::int64_t(kProfileBlock);
    float* values = grid.values().data();
    using Returned = std::invoke_result_t<Process&, const Workspace::ThreadArrays&, std::span<float>, std::int64_t>;
    work.team().for_each_range(K, work.threads(), largest, [&](std::int64_t first, std::int64_t count, int member) {
        const Workspace::ThreadArrays arrays = work.thread(member);
        if (layout.step == 1) {
            for (std::int64_t k = first; k < first + count; ++k) {
                progress.started(k + 1);
                process(arrays, std::span<float>(values + k * layout.profile_stride, std::size_t(L)), k);
            }
            return;
        }
        const std::size_t cap = arrays.capacity;
        float* buffer = arrays.block.data();
        float* rows = values + first * layout.profile_stride;
        move_rows<true>(rows, layout.step, buffer, cap, count, L);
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
        if (write_back) move_rows<false>(rows, layout.step, buffer, cap, count, L);
    });
    progress.finish();
}

}  // namespace vellara
