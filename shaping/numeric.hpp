#pragma once
// Conversions from real to integer with a defined result for every input:
// truncation toward zero, NaN to 0 and values beyond the 32-bit range held at
// its ends (in C++ the plain cast is undefined for those).

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vellara {

constexpr std::int32_t truncate_to_i32(double value) {
    if (value != value) return 0;
    if (value >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483649.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// Bit-for-bit equality: tells +0 from -0 and compares NaN payloads.
inline bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// A cell a limits stage may judge and raise: a finite value that is not the
// no-data marker.
inline bool is_limited_data(float value, float dummy) { return std::isfinite(value) && value != dummy; }

// The least float at or above x, for a finite x no larger than the largest
// float (rounding in double may put it a hair above; the largest float is
// then taken). Never the no-data marker: a raised value must stay data.
inline float raised_value(double x, float dummy) {
    float v = float(x);
    if (double(v) < x) v = std::nextafter(v, std::numeric_limits<float>::infinity());
    if (std::isinf(v)) v = v > 0.0f ? FLT_MAX : -FLT_MAX;
    if (v == dummy) v = std::nextafter(v, std::numeric_limits<float>::infinity());
    return v;
}

}  // namespace vellara
