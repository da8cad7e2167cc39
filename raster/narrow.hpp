#pragma once
// Rounding a double to the float a grid cell stores, defined for every input:
// to nearest, ties to even, as IEEE 754 does; beyond the float range an
// infinity of the same sign (in C++ the plain conversion is undefined there);
// a NaN stays a NaN.

#include <cmath>
#include <limits>

namespace vellara::raster_internal {

inline float to_float(double value) {
    // Half a unit in the last place above the largest float: from here on
    // (the tie included, which goes to the even neighbour, infinity) the
    // rounding gives an infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    if (std::fabs(value) >= kOverflow)
        return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

}  // namespace vellara::raster_internal
