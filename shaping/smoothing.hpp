#pragma once
// Smoothing of one profile: double sweeps of the limiter until the largest
// second difference is within D or the iteration limit is reached, with the
// same bits as the plain reading but at a fraction of its work. After the
// first double sweep a sweep runs only the windows next to a value that
// changed since the window last ran in that direction: a window's action is a
// function of its three values, so one whose values are what they were when
// it last ran, and which changed nothing then, changes nothing now. The
// largest second difference is kept per block of windows and refreshed next
// to the changes only.

#include <cstddef>
#include <cstdint>
#include <span>

#include "shaping/parameters.hpp"

namespace vellara {

struct ProfileSmoothing {
    std::int32_t double_sweeps = 0;        // double sweeps made (listed windows only after the first)
    std::int32_t double_sweeps_saved = 0;  // skipped since the profile had stopped changing
    bool unfinished = false;               // stopped by the iteration limit, not by D
    std::int64_t windows_run = 0;          // windows of the limiter run, over all sweeps
};

// Scratch floats smooth_profile needs for a profile of `length` values.
std::size_t smoothing_scratch_floats(std::size_t length);

// Smooths the profile in place. With less scratch than
// smoothing_scratch_floats(profile.size()) nothing is done and no double
// sweep is counted: the caller's fault, not a slower way.
ProfileSmoothing smooth_profile(std::span<float> profile, const SmoothingParameters& limits, std::span<float> scratch);

}  // namespace vellara
