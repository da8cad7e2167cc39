#pragma once
// The slope and curvature limiter over one profile: the kernel every
// smoothing pass calls, for row and column profiles alike.

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "shaping/numeric.hpp"

namespace vellara {

enum class SweepDirection { Forward, Backward };

// What one window of a sweep changed, in stored bits.
inline constexpr unsigned kMiddleChanged = 1;  // its middle value
inline constexpr unsigned kNextChanged = 2;    // the value after the middle, in the sweep's order

// One window of the limiter around `middle`: the values before and after it
// in the sweep's order lie at middle[-step] and middle[step] (step 1 for a
// forward sweep, -1 for a backward one). Its action depends on those three
// values alone. Returns which of the two values it may write changed bits.
inline unsigned limit_window(float* middle, std::ptrdiff_t step, double D, double S, float dummy) {
    float& before = middle[-step];
    float& after = middle[step];
    const float pa = before, pb = *middle, pc = after;
    if (pc == dummy || pa == dummy || pb == dummy) return 0;
    unsigned changed = 0;
    auto store = [&changed](float& cell, double value, unsigned which) {
        const float rounded = float(value);
        if (!same_bits(cell, rounded)) changed |= which;
        cell = rounded;
    };
    const double a = pa, c = pc;
    double b = pb;
    double g = b - a;
    double h = c - b;
    if (g < 0.0 && std::fabs(g) > S) {
        b = a - S;
        store(*middle, b, kMiddleChanged);
        g = b - a;
        h = c - b;
    }
    const double d = h - g;
    if (!(std::fabs(d) > D)) return changed;
    if (b < a && b < c) {
        const double t = (double(after) + double(before) - D) * 0.5;
        if (double(*middle) < t) store(*middle, t, kMiddleChanged);
    }
    if (h < 0.0) {
        if (d >= 0.0) {
            store(*middle, (double(after) + double(before) - D) * 0.5, kMiddleChanged);
        } else if (b > a && b > c) {
            const double f = b - D * 0.5;
            if (c < f) store(after, f, kNextChanged);
        } else {
            double u = 2.0 * double(*middle) - double(before) - D;
            const double e = u - double(*middle);
            if (std::fabs(e) > S) u = e < 0.0 ? double(*middle) - std::fabs(S) : double(*middle) + std::fabs(S);
            if (double(after) < u) store(after, u, kNextChanged);
        }
    }
    return changed;
}

// One sweep of the limiter. Forward takes the windows in increasing index
// order; Backward does on the profile exactly what reversing it, sweeping
// forward and reversing back would do, without moving any value. Returns
// whether any stored bit changed.
template <SweepDirection Direction>
bool limit_sweep(std::span<float> profile, float max_step_change, float max_height_step, float dummy) {
    const std::ptrdiff_t n = std::ptrdiff_t(profile.size());
    if (n < 3) return false;
    const double D = max_step_change, S = max_height_step;
    unsigned changed = 0;
    if constexpr (Direction == SweepDirection::Forward) {
        for (std::ptrdiff_t i = 1; i + 1 < n; ++i) changed |= limit_window(profile.data() + i, 1, D, S, dummy);
    } else {
        for (std::ptrdiff_t i = n - 2; i >= 1; --i) changed |= limit_window(profile.data() + i, -1, D, S, dummy);
    }
    return changed != 0;
}

// The absolute second difference of the window around `middle` in double
// precision, NaN when one of its values is no-data.
inline double second_difference(const float* middle, float dummy) {
    const float a = middle[-1], b = middle[0], c = middle[1];
    if (c == dummy || a == dummy || b == dummy) return std::numeric_limits<double>::quiet_NaN();
    return std::fabs((double(c) - 2.0 * double(b)) + double(a));
}

// Largest absolute second difference of the windows without a no-data value,
// -999999 when there is none.
inline float largest_second_difference(std::span<const float> profile, float dummy) {
    float largest = -999999.0f;
    for (std::size_t i = 1; i + 1 < profile.size(); ++i) {
        const float a = profile[i - 1], b = profile[i], c = profile[i + 1];
        if (c == dummy || a == dummy || b == dummy) continue;
        const double v = std::fabs((double(c) - 2.0 * double(b)) + double(a));
        if (double(largest) < v) largest = float(v);
    }
    return largest;
}

}  // namespace vellara
