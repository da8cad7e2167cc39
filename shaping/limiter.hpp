#pragma once
// The slope and curvature limiter over one profile: the kernel every
// smoothing pass calls, for row and column profiles alike.

#include <cmath>
#include <cstddef>
#include <span>

#include "shaping/numeric.hpp"

namespace vellara {

enum class SweepDirection { Forward, Backward };

// One sweep of the limiter. Forward takes the windows in increasing index
// order; Backward does on the profile exactly what reversing it, sweeping
// forward and reversing back would do, without moving any value. Returns
// whether any stored bit changed.
template <SweepDirection Direction>
bool limit_sweep(std::span<float> profile, float max_step_change, float max_height_step, float dummy) {
    const std::ptrdiff_t n = std::ptrdiff_t(profile.size());
    if (n < 3) return false;
    float* base = profile.data();
    // P(k) of the swept order; Backward reads the profile from its end.
    auto P = [&](std::ptrdiff_t k) -> float& {
        if constexpr (Direction == SweepDirection::Forward)
            return base[k];
        else
            return base[n - 1 - k];
    };
    const double D = max_step_change, S = max_height_step;
    bool changed = false;
    auto store = [&changed](float& cell, double value) {
        const float rounded = float(value);
        changed |= !same_bits(cell, rounded);
        cell = rounded;
    };
    for (std::ptrdiff_t i = 1; i + 1 < n; ++i) {
        const float pa = P(i - 1), pb = P(i), pc = P(i + 1);
        if (pc == dummy || pa == dummy || pb == dummy) continue;
        const double a = pa, c = pc;
        double b = pb;
        double g = b - a;
        double h = c - b;
        if (g < 0.0 && std::fabs(g) > S) {
            b = a - S;
            store(P(i), b);
            g = b - a;
            h = c - b;
        }
        const double d = h - g;
        if (!(std::fabs(d) > D)) continue;
        if (b < a && b < c) {
            const double t = (double(P(i + 1)) + double(P(i - 1)) - D) * 0.5;
            if (double(P(i)) < t) store(P(i), t);
        }
        if (h < 0.0) {
            if (d >= 0.0) {
                store(P(i), (double(P(i + 1)) + double(P(i - 1)) - D) * 0.5);
            } else if (b > a && b > c) {
                const double f = b - D * 0.5;
                if (c < f) store(P(i + 1), f);
            } else {
                double u = 2.0 * double(P(i)) - double(P(i - 1)) - D;
                const double e = u - double(P(i));
                if (std::fabs(e) > S) u = e < 0.0 ? double(P(i)) - std::fabs(S) : double(P(i)) + std::fabs(S);
                if (double(P(i + 1)) < u) store(P(i + 1), u);
            }
        }
    }
    return changed;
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
