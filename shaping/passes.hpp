#pragma once
// The row and column passes over the whole grid: smoothing and valley filling.
// Profiles of one pass are independent, so they are spread over the
// workspace's threads; the result is the same bit for bit for every thread
// count, and equal to the plain single-threaded reading.

#include <cstdint>
#include <span>

#include "grid/grid_array.hpp"
#include "shaping/parameters.hpp"
#include "shaping/progress.hpp"
#include "shaping/smoothing.hpp"
#include "shaping/workspace.hpp"

namespace vellara {

// Counts of what a pass did, for reports and benchmarks.
struct PassStatistics {
    std::int64_t profiles = 0;
    std::int64_t double_sweeps = 0;        // smoothing: double sweeps made
    std::int64_t double_sweeps_saved = 0;  // smoothing: skipped since the profile had stopped changing
    std::int64_t unfinished_profiles = 0;  // smoothing: stopped by the iteration limit, not by D
    std::int64_t windows_run = 0;          // smoothing: windows of the limiter run, over all sweeps
};

// The passes move the bar through `base` .. `base + 25` (smoothing) or
// `base` .. `base + 50` (valleys); `progress` may be null.
PassStatistics FILROW(GridArray& grid, const Workspace& work, const SmoothingParameters& limits, float base,
                      ProgressSink* progress);
PassStatistics FILCOL(GridArray& grid, const Workspace& work, const SmoothingParameters& limits, float base,
                      ProgressSink* progress);
PassStatistics FILL_VALLEY_ROW(GridArray& grid, const Workspace& work, const ValleyParameters& valleys, float base,
                               ProgressSink* progress);
PassStatistics FILL_VALLEY_COL(GridArray& grid, const Workspace& work, const ValleyParameters& valleys, float base,
                               ProgressSink* progress);

// One repetition of valley filling: every window width from max_width down to
// 2 judged against `profile`, `result` (filled by the caller) taking the
// highest accepted chord at every point. `scratch` holds at least
// valley_scratch_floats(profile.size()) values.
void fill_valleys(std::span<const float> profile, std::span<float> result, std::span<float> scratch,
                  std::int32_t max_width);

}  // namespace vellara
