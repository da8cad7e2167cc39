#pragma once
// The plain, single-threaded reading of every shaping routine, kept as the
// reference the fast passes are tested against bit for bit. Nothing here is
// tuned; each routine does exactly and only what its description says, in
// the same order.

#include <cstdint>
#include <span>

#include "shaping/parameters.hpp"
#include "shaping/progress.hpp"

namespace vellara::reference {

// One sweep of the slope and curvature limiter, windows in increasing order.
void FILDRV2(std::span<float> profile, float max_step_change, float max_height_step, float dummy);
// Reverses the profile in place.
void FLIPV(std::span<float> profile);
// Largest absolute second difference over the windows without no-data;
// -999999 when there is none.
float DERIVEE(std::span<const float> profile, float dummy);

// The smoothing passes over the grid array (NV vectors of NE values, vector
// index fastest). `work1` holds at least max(NV, NE) values.
void FILROW(std::span<float> grid, std::int32_t nv, std::int32_t ne, std::span<float> work1,
            const SmoothingParameters& limits, float base, ProgressSink* progress);
void FILCOL(std::span<float> grid, std::int32_t nv, std::int32_t ne, std::span<float> work1,
            const SmoothingParameters& limits, float base, ProgressSink* progress);

// One valley-filling sweep of window width w over profile P into result R.
void STRAIGHT(std::span<const float> profile, std::span<float> result, std::span<float> scratch, std::int32_t width);

void FILL_VALLEY_ROW(std::span<float> grid, std::int32_t nv, std::int32_t ne, std::span<float> work1,
                     std::span<float> work2, std::span<float> work3, const ValleyParameters& valleys, float base,
                     ProgressSink* progress);
void FILL_VALLEY_COL(std::span<float> grid, std::int32_t nv, std::int32_t ne, std::span<float> work1,
                     std::span<float> work2, std::span<float> work3, const ValleyParameters& valleys, float base,
                     ProgressSink* progress);

}  // namespace vellara::reference
