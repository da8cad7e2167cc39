/*
 * Limits drops and curvature along the rows and columns of a grid and bridges its valleys with
 * straight chords, one profile at a time on the calling thread. The public passes differ only in
 * the strides they hand to smoothing_pass or valley_pass. Both copy a profile into the caller's
 * work arrays, run the sweeps there and write it back before the next profile starts. Sums are
 * made in double and stored as float, so the order of operations decides the exact bits.
 */
#include "shaping/reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vellara::reference {

// Later windows read what earlier ones wrote, so the direction of the sweep matters. Corrections
// raise the middle or the next value and lower none; the first value is never written, and
// profiles of fewer than three values stay as they are.
void FILDRV2(std::span<float> profile, float max_step_change, float max_height_step, float dummy) {
    float* P = profile.data();
    const std::ptrdiff_t n = std::ptrdiff_t(profile.size());
    const double D = max_step_change, S = max_height_step;
    for (std::ptrdiff_t i = 1; i + 1 < n; ++i) {
        double a = P[i - 1], b = P[i], c = P[i + 1];
        if (P[i + 1] == dummy || P[i - 1] == dummy || P[i] == dummy) continue;
        double g = b - a;
        double h = c - b;
        // A drop larger than S is cut first, and g and h are taken again so that the curvature
        // test sees the lifted value: a = 10, b = 2 and S = 5 give b = 5.
        if (g < 0.0 && std::fabs(g) > S) {
            b = a - S;
            P[i] = float(b);
            g = b - a;
            h = c - b;
        }
        const double d = h - g;
        // The negated test also leaves the window alone when d is NaN.
        if (!(std::fabs(d) > D)) continue;
        if (b < a && b < c) {
            // Solves a - 2b + c = D for the middle value: 10, 4, 10 with D = 2 gives 9, and 10 -
            // 18 + 10 is 2.
            const double t = (double(P[i + 1]) + double(P[i - 1]) - D) * 0.5;
            if (double(P[i]) < t) P[i] = float(t);
        }
        if (h < 0.0) {
            // Falling but flattening out: the same formula needs no comparison here, since d > D
            // already puts the target above b.
            if (d >= 0.0) {
                P[i] = float((double(P[i + 1]) + double(P[i - 1]) - D) * 0.5);
            } else if (b > a && b > c) {
                // A peak keeps its height and the value after it is lifted to within D / 2 of it:
                // 10 followed by 4 with D = 2 becomes 10, 9.
                const double f = b - D * 0.5;
                if (c < f) P[i + 1] = float(f);
            } else {
                // Falling ever faster: the next step may exceed the last by D, but not S. For 10,
                // 8, 0 with D = 2 and S = 3, u starts at 4, its step of -4 is cut to -3, and the
                // last value becomes 5.
                double u = 2.0 * double(P[i]) - double(P[i - 1]) - D;
                const double e = u - double(P[i]);
                if (std::fabs(e) > S) u = e < 0.0 ? double(P[i]) - std::fabs(S) : double(P[i]) + std::fabs(S);
                if (double(P[i + 1]) < u) P[i + 1] = float(u);
            }
        }
    }
}

void FLIPV(std::span<float> profile) {
    const std::size_t n = profile.size();
    for (std::size_t k = 0; k < n / 2; ++k) std::swap(profile[k], profile[n - 1 - k]);
}

float DERIVEE(std::span<const float> profile, float dummy) {
    // This start value survives when no window is usable; smooth_profile then stops, as it exceeds
    // no D from zero up.
    float largest = -999999.0f;
    for (std::size_t i = 1; i + 1 < profile.size(); ++i) {
        const float a = profile[i - 1], b = profile[i], c = profile[i + 1];
        if (c == dummy || a == dummy || b == dummy) continue;
        const double v = std::fabs((double(c) - 2.0 * double(b)) + double(a));
        if (double(largest) < v) largest = float(v);
    }
    return largest;
}

namespace {

// Reversing lets the one-way limiter work from the far end too; the second flip restores the order
// the caller copies back in.
void double_sweep(std::span<float> work, const SmoothingParameters& limits) {
    FILDRV2(work, limits.max_step_change, limits.max_height_step, limits.dummy);
    FLIPV(work);
    FILDRV2(work, limits.max_step_change, limits.max_height_step, limits.dummy);
    FLIPV(work);
}

void smooth_profile(std::span<float> work, const SmoothingParameters& limits) {
    double_sweep(work, limits);
    if (limits.iteration_limit >= 2) {
        // The counter is raised before it is tested, so limits 2 and 3 both allow two double
        // sweeps and limit 4 allows three.
        std::int32_t counter = 2;
        for (;;) {
            double_sweep(work, limits);
            const float m = DERIVEE(work, limits.dummy);
            ++counter;
            if (!(double(m) > double(limits.max_step_change))) break;
            if (!(counter < limits.iteration_limit)) break;
        }
    }
}

// One smoothing pass: K profiles of length L, element e of profile k at
// grid[first(k) + e * step].
void smoothing_pass(std::span<float> grid, std::int64_t profiles, std::int64_t length, std::int64_t step,
                    std::int64_t profile_stride, std::span<float> work1, const SmoothingParameters& limits, float base,
                    ProgressSink* progress) {
    for (std::int64_t k = 1; k <= profiles; ++k) {
        if (progress) progress->set_position(bar_position(k, profiles, 25.0, base));
        const std::int64_t first = (k - 1) * profile_stride;
        const std::int64_t L = std::max<std::int64_t>(length, 0);
        for (std::int64_t j = 0; j < L; ++j) work1[std::size_t(j)] = grid[std::size_t(first + j * step)];
        smooth_profile(work1.first(std::size_t(L)), limits);
        for (std::int64_t j = 0; j < L; ++j) {
            float& cell = grid[std::size_t(first + j * step)];
            // Tests the cell's old content, so no-data stays untouched whatever the work array
            // holds.
            if (cell != limits.dummy) cell = work1[std::size_t(j)];
        }
    }
}

void valley_pass(std::span<float> grid, std::int64_t profiles, std::int64_t length, std::int64_t step,
                 std::int64_t profile_stride, std::span<float> work1, std::span<float> work2, std::span<float> work3,
                 const ValleyParameters& valleys, float base, ProgressSink* progress) {
    const std::int64_t L = std::max<std::int64_t>(length, 0);
    for (std::int64_t k = 1; k <= profiles; ++k) {
        if (progress) progress->set_position(bar_position(k, profiles, 50.0, base));
        const std::int64_t first = (k - 1) * profile_stride;
        for (std::int32_t rep = 0; rep < valleys.repetitions; ++rep) {
            for (std::int64_t j = 0; j < L; ++j) work1[std::size_t(j)] = grid[std::size_t(first + j * step)];
            // The result starts as a copy of the source, so chords can only raise it. Every width
            // reads the unchanged work1; only the next repetition sees the filled values.
            for (std::int64_t j = 0; j < L; ++j) work2[std::size_t(j)] = work1[std::size_t(j)];
            for (std::int32_t w = valleys.width_in_cells; w >= 2; --w)
                STRAIGHT(work1.first(std::size_t(L)), work2.first(std::size_t(L)), work3.first(std::size_t(L)), w);
            for (std::int64_t j = 0; j < L; ++j) grid[std::size_t(first + j * step)] = work2[std::size_t(j)];
        }
    }
}

}  // namespace

void FILROW(std::span<float> grid, std::int32_t nv, std::int32_t ne, std::span<float> work1,
            const SmoothingParameters& limits, float base, ProgressSink* progress) {
    // Cells of one profile lie nv apart: with nv = 3 and ne = 4, profile 2 is cells 1, 4, 7 and
    // 10.
    smoothing_pass(grid, nv, ne, nv, 1, work1, limits, base, progress);
}

void FILCOL(std::span<float> grid, std::int32_t nv, std::int32_t ne, std::span<float> work1,
            const SmoothingParameters& limits, float base, ProgressSink* progress) {
    // Here a profile is contiguous: with nv = 3, profile 2 is cells 3, 4 and 5.
    smoothing_pass(grid, ne, nv, 1, nv, work1, limits, base, progress);
}

// Lays a chord between values `width` cells apart and accepts it only if nothing between them is
// no-data or above it. With ends 10 and 14, width 4 and 8, 9, 9 between, the result rises to at
// least 11, 12, 13.
void STRAIGHT(std::span<const float> profile, std::span<float> result, std::span<float> scratch, std::int32_t width) {
    const std::int64_t N = std::int64_t(profile.size());
    const std::int64_t w = width;
    for (std::int64_t i = 0; i < N - w; ++i) {
        const float a = profile[std::size_t(i)], b = profile[std::size_t(i + w)];
        if (a == DUMMY_VALUE || b == DUMMY_VALUE) continue;
        const double s = (double(b) - double(a)) / double(w);
        const double h = std::max(double(a), double(b));
        if (w == 1) continue;
        bool accepted = true;
        for (std::int64_t j = 1; j <= w - 1; ++j) {
            const float v = profile[std::size_t(i + j)];
            if (v == DUMMY_VALUE || double(v) > h) {
                accepted = false;
                break;
            }
            const double c = double(j) * s + double(a);
            scratch[std::size_t(i + j)] = float(c);
            if (double(v) > c) {
                accepted = false;
                break;
            }
        }
        if (!accepted) continue;
        // Copied only after the whole chord passed, so a rejected one leaves no trace; where
        // chords overlap, the highest wins.
        for (std::int64_t j = 1; j <= w - 1; ++j)
            if (scratch[std::size_t(i + j)] > result[std::size_t(i + j)])
                result[std::size_t(i + j)] = scratch[std::size_t(i + j)];
    }
}

void FILL_VALLEY_ROW(std::span<float> grid, std::int32_t nv, std::int32_t ne, std::span<float> work1,
                     std::span<float> work2, std::span<float> work3, const ValleyParameters& valleys, float base,
                     ProgressSink* progress) {
    valley_pass(grid, nv, ne, nv, 1, work1, work2, work3, valleys, base, progress);
}

void FILL_VALLEY_COL(std::span<float> grid, std::int32_t nv, std::int32_t ne, std::span<float> work1,
                     std::span<float> work2, std::span<float> work3, const ValleyParameters& valleys, float base,
                     ProgressSink* progress) {
    valley_pass(grid, ne, nv, 1, nv, work1, work2, work3, valleys, base, progress);
}

}  // namespace vellara::reference
