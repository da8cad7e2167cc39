#pragma once
#include <cstdint>
#include <span>

#include "grid/grid_array.hpp"
#include "shaping/valley_fast.hpp"

namespace vellara {

// The limits of the smoothing passes, in stored height units.
struct SmoothingParameters {
    float max_step_change = 0.0f;  // D: largest absolute second difference a - 2b + c
    float max_height_step = 0.0f;  // S: largest drop from one value to the next
    std::int32_t iteration_limit = 15;
    float dummy = DUMMY_VALUE;
    // When not empty, one maximum height step per profile of the pass, in
    // place of max_height_step: the cells of a geographic grid shrink east to
    // west towards the poles, so each row has its own step.
    std::span<const float> max_height_step_by_profile{};
    // The same for D (a vertical acceleration turned into a step change per
    // cell depends on the cell's width too).
    std::span<const float> max_step_change_by_profile{};

    float max_height_step_of(std::int64_t profile) const {
        return max_height_step_by_profile.empty() ? max_height_step : max_height_step_by_profile[std::size_t(profile)];
    }
    float max_step_change_of(std::int64_t profile) const {
        return max_step_change_by_profile.empty() ? max_step_change : max_step_change_by_profile[std::size_t(profile)];
    }
};

// The valley-filling passes: every window width from width_in_cells down to 2,
// the whole fill made `repetitions` times over each profile.
struct ValleyParameters {
    std::int32_t width_in_cells = 0;
    std::int32_t repetitions = 2;
    // When not empty, one width in cells per profile of the pass, in place of
    // width_in_cells (see max_height_step_by_profile).
    std::span<const std::int32_t> width_in_cells_by_profile{};
    // The kernel's vector code; every path gives the same bits, so only tests
    // and benchmarks ask for one.
    ValleyPath path = ValleyPath::Best;

    std::int32_t width_in_cells_of(std::int64_t profile) const {
        return width_in_cells_by_profile.empty() ? width_in_cells : width_in_cells_by_profile[std::size_t(profile)];
    }
};

}  // namespace vellara
