#pragma once
// Whether a stored surface keeps its limits, judged as the surface check of
// the report judges it: in double precision from the stored floats, a drop
// |b - a| against S and a second difference |a - 2b + c| against D, each
// allowed the rounding of the stored values (one float spacing at the pair's
// magnitude for a drop, two at the window's for a second difference). The
// lowest-surface engine finishes only on a surface this test passes, so the
// report never calls its output over.

#include <algorithm>
#include <cmath>
#include <limits>

namespace vellara::lowest {

// The spacing of floats at |v|, as the check measures it: the next float
// above float(|v|) less float(|v|); 0 beyond the float range.
inline double check_spacing(double v) {
    const float f = float(std::fabs(v));
    if (!std::isfinite(f)) return 0.0;
    return double(std::nextafter(f, std::numeric_limits<float>::infinity())) - double(f);
}

inline bool pair_within(float a, float b, double S) {
    const double d = std::fabs(double(b) - double(a));
    return !(d > S + check_spacing(std::max(std::fabs(double(a)), std::fabs(double(b)))));
}

inline bool window_within(float a, float b, float c, double D) {
    const double d = std::fabs((double(c) - 2.0 * double(b)) + double(a));
    const double magnitude = std::max({std::fabs(double(a)), std::fabs(double(b)), std::fabs(double(c))});
    return !(d > D + 2.0 * check_spacing(magnitude));
}

}  // namespace vellara::lowest
