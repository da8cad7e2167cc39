#pragma once
// Valley filling of one profile for every window width at once, start by
// start: O(width) work per start position instead of O(width^2), with the
// result equal bit for bit to sweeping every width from the widest down to 2
// with the plain STRAIGHT.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vellara {

// What the kernel did, for benchmarks and tests of its fast paths.
struct ValleyCounts {
    std::int64_t starts = 0;               // start positions scanned
    std::int64_t offsets_scanned = 0;      // inner points looked at, once per start and offset
    std::int64_t candidates = 0;           // windows that may pass, judged for dominance
    std::int64_t close_calls = 0;          // windows the threshold brackets could not decide
    std::int64_t close_calls_checked = 0;  // of those, the ones not covered by a wider window, checked exactly
    std::int64_t exact_point_checks = 0;   // inner points tested exactly in those checks
    std::int64_t windows_written = 0;      // accepted windows not dominated by a wider one
    std::int64_t chord_points = 0;         // chord values formed for written windows

    ValleyCounts& operator+=(const ValleyCounts& o) {
        starts += o.starts;
        offsets_scanned += o.offsets_scanned;
        candidates += o.candidates;
        close_calls += o.close_calls;
        close_calls_checked += o.close_calls_checked;
        exact_point_checks += o.exact_point_checks;
        windows_written += o.windows_written;
        chord_points += o.chord_points;
        return *this;
    }
};

// Scratch floats the kernel needs for a profile of `length` values.
std::size_t valley_scratch_floats(std::size_t length);

// The vector code that scans the windows: four starts at a time, in two SSE2
// halves or in one AVX2 register. Every path gives the same bits; Best is the
// widest this processor runs, found once.
enum class ValleyPath { Best, Sse2, Avx2 };
bool valley_path_available(ValleyPath path);
// The path Best stands for on this machine (never Best itself).
ValleyPath best_valley_path();
const char* valley_path_name(ValleyPath path);

// One repetition: every width from min(max_width, length - 1) down to 2 judged
// against `profile`; `result` (filled by the caller, usually with a copy of
// the profile) takes the highest accepted chord at every point exactly as the
// plain sweeps would leave it, signed zeros included. Precondition: `scratch`
// holds at least valley_scratch_floats(profile.size()) values and `result`
// the profile's length; otherwise nothing is done and it returns false.
// A path the machine cannot run is taken as Best.
bool fill_valleys_fast(std::span<const float> profile, std::span<float> result, std::span<float> scratch,
                       std::int32_t max_width, ValleyCounts* counts = nullptr, ValleyPath path = ValleyPath::Best);

// The smallest double s for which the inner point `v` at offset `j` from a
// start value `a` passes the chord test, not v > fl(fl(j x s) + a); -inf when
// every slope passes (v is -inf or NaN), +inf when only s = +inf can. `a` is
// finite, j >= 1. Exposed for tests.
double chord_threshold(float v, float a, std::int32_t j);

// The cheap bracket the kernel decides most windows by: lo <= t <= hi for the
// threshold t above whenever v is finite. Exposed for tests.
struct ThresholdBracket {
    double lo, hi;
};
ThresholdBracket chord_threshold_bracket(float v, float a, std::int32_t j);

}  // namespace vellara
