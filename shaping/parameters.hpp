#pragma once
#include <cstdint>

#include "grid/grid_array.hpp"

namespace vellara {

// The limits of the smoothing passes, in stored height units.
struct SmoothingParameters {
    float max_step_change = 0.0f;  // D: largest absolute second difference a - 2b + c
    float max_height_step = 0.0f;  // S: largest drop from one value to the next
    std::int32_t iteration_limit = 15;
    float dummy = DUMMY_VALUE;
};

// The valley-filling passes: every window width from width_in_cells down to 2,
// the whole fill made `repetitions` times over each profile.
struct ValleyParameters {
    std::int32_t width_in_cells = 0;
    std::int32_t repetitions = 2;
};

}  // namespace vellara
