#pragma once
// Whether stored values keep their limits: the one judgement the surface
// check reports and the lowest-surface engine finishes on, so that the
// engine never hands over a surface the report calls over. It works in
// double precision from the stored floats: a drop |b - a| against S and a
// second difference |a - 2b + c| against D, each allowed the rounding of the
// stored values (one float spacing at the pair's magnitude for a drop, two
// at the window's for a second difference). A NaN is never over. Cells
// without data are the caller's to leave out.

#include <algorithm>
#include <cmath>
#include <limits>

namespace vellara::limits_check {

// The spacing of floats at |v|: the next float above float(|v|) less
// float(|v|); 0 beyond the float range.
inline double check_spacing(double v) {
    const float f = float(std::fabs(v));
    if (!std::isfinite(f)) return 0.0;
    return double(std::nextafter(f, std::numeric_limits<float>::infinity())) - double(f);
}

// What is judged against a limit, and the rounding it is allowed beyond it.
struct Judged {
    double value = 0.0;
    double allowance = 0.0;
};

inline Judged drop(float a, float b) {
    return {std::fabs(double(b) - double(a)), check_spacing(std::max(std::fabs(double(a)), std::fabs(double(b))))};
}

inline Judged second_difference(float a, float b, float c) {
    const double magnitude = std::max({std::fabs(double(a)), std::fabs(double(b)), std::fabs(double(c))});
    return {std::fabs((double(c) - 2.0 * double(b)) + double(a)), 2.0 * check_spacing(magnitude)};
}

inline bool over(const Judged& judged, double limit) { return judged.value > limit + judged.allowance; }

inline bool pair_within(float a, float b, double S) { return !over(drop(a, b), S); }

inline bool window_within(float a, float b, float c, double D) { return !over(second_difference(a, b, c), D); }

}  // namespace vellara::limits_check
