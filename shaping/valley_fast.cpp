#include "shaping/valley_fast.hpp"

// Why start by start works. Every window is judged against the unchanged
// profile and the result only ever takes maxima, so the windows of one
// repetition can be judged in any order as long as, at every point, the value
// kept is the one the plain order (widths from the widest down, starts left to
// right, "S > R" writes no tie) would keep. For one start a = P(i):
//  - a no-data inner value rejects every wider window, so the scan stops;
//  - the chord test of the inner point v at offset j, not v > fl(fl(j s) + a),
//    is monotone in the computed slope s, so it passes exactly for s >= t_j,
//    and a window passes iff its s is at least the running maximum of t_j;
//  - the test "v above the higher end" needs no work of its own: every chord
//    value of a window lies at or below its higher end (the rounded slope times
//    j < w never reaches b - a), so such a v fails the chord test as well.
// The t_j are bracketed cheaply (see threshold_bounds); a window whose slope
// falls inside the bracket of the running maximum is settled exactly with the
// plain test, and only if no wider accepted window of the start covers it.
// Of the accepted windows of a start, one whose slope does not beat a wider
// accepted one's is covered by it at every point (rounding is monotone, and
// the wider window comes first in the plain order), so only the others form
// their chords. Four neighbouring starts are scanned together, one vector lane
// each: their inner points and ends are four neighbouring profile values.

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "grid/grid_array.hpp"

namespace vellara {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Relative and absolute widths of the threshold bracket; see threshold_bounds.
constexpr double kRelative = 0x1p-49;
constexpr double kAbsolute = 0x1p-105;

// Half the gap between the double v and the next double below it, for a float
// v: fl(y) >= v exactly when y >= v - half_gap_below(v) (a float is even as a
// double, so the tie rounds up to it). 0 for zero and non-finite values.
double half_gap_below(float value) {
    const double v = value;
    if (!std::isfinite(v) || v == 0.0) return 0.0;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    std::uint64_t scale = (bits & 0x7FF0000000000000ull) - (53ull << 52);
    // Below a positive power of two the doubles lie twice as close.
    if ((bits & 0x800FFFFFFFFFFFFFull) == 0) scale -= 1ull << 52;
    return std::bit_cast<double>(scale);
}

// Doubles in their numeric order as integers (-0 and +0 share a key).
std::int64_t order_key(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits >= 0 ? bits : -(bits & std::numeric_limits<std::int64_t>::max());
}
double from_order_key(std::int64_t key) {
    return key >= 0 ? std::bit_cast<double>(key)
                    : std::bit_cast<double>((-key) | std::numeric_limits<std::int64_t>::min());
}

// The chord test exactly as the plain sweep makes it.
inline bool chord_passes(double v, double a, double j, double s) { return !(v > j * s + a); }

// The smallest s passing the chord test, searched in the bracket [lo, hi]
// (widened if it were ever wrong, so the result is exact in any case). v and a
// finite.
double search_threshold(double v, double a, double j, double lo, double hi) {
    constexpr std::int64_t kMinKey = -0x7FF0000000000000ll;  // -inf: never passes for finite v
    constexpr std::int64_t kMaxKey = 0x7FF0000000000000ll;   // +inf: always passes
    std::int64_t pass = std::min(order_key(hi), kMaxKey), fail = std::max(order_key(lo) - 1, kMinKey);
    for (std::int64_t step = 1; pass < kMaxKey && !chord_passes(v, a, j, from_order_key(pass)); step *= 2) {
        fail = pass;
        pass = std::min(kMaxKey, pass + step);
    }
    for (std::int64_t step = 1; fail > kMinKey && chord_passes(v, a, j, from_order_key(fail)); step *= 2) {
        pass = fail;
        fail = std::max(kMinKey, fail - step);
    }
    while (pass - fail > 1) {
        const std::int64_t mid = fail + (pass - fail) / 2;
        if (chord_passes(v, a, j, from_order_key(mid)))
            pass = mid;
        else
            fail = mid;
    }
    return from_order_key(pass);
}

// A bracket [lo, hi] around the threshold t of the inner point v at offset j,
// for a finite start a. With hv = half_gap_below(v), X = v - a - hv, the test
// passes iff fl(j s) >= x0 with x0 the smallest double >= X, and that holds iff
// s is at least m'/j rounded up, where m' is the rounding boundary below x0.
// Each of these steps, and computing X and X / j in doubles, moves the value by
// at most a couple of units of 2^-53 |X| (plus 2^-106 |v| from forming X), so
// t lies within 2^-50 |X| / j + 2^-106 |v| of c = fl(X / j); the bracket is
// c -+ (2^-49 |c| + 2^-105 |v|), with room for its own rounding. v = a = 0 gives X = 0 and t = 0 exactly. For v = +inf
// hi is +inf and lo NaN, for v = -inf lo is -inf and hi NaN, for NaN both NaN: a NaN bound is ignored by the running
// maxima, which is right (a NaN or -inf point never rejects; for +inf the upper bound alone makes every window a close
// call, settled exactly).
struct Bounds {
    double lo, hi;
};
inline Bounds threshold_bounds(double v, double a, double hv, double inv_j) {
    const double c = ((v - a) - hv) * inv_j;
    const double e = std::fabs(c) * kRelative + std::fabs(v) * kAbsolute;
    return {c - e, c + e};
}

}  // namespace

double chord_threshold(float value, float start, std::int32_t offset) {
    const double v = value, a = start, j = offset;
    if (std::isnan(v) || v == -kInf) return -kInf;
    if (v == kInf) return kInf;  // no finite slope a profile can give reaches it
    const Bounds b = threshold_bounds(v, a, half_gap_below(value), 1.0 / j);
    return search_threshold(v, a, j, b.lo, b.hi);
}

ThresholdBracket chord_threshold_bracket(float value, float start, std::int32_t offset) {
    const double v = value;
    const Bounds b = threshold_bounds(v, start, half_gap_below(value), 1.0 / double(offset));
    return {b.lo, b.hi};
}

namespace {

bool usable_start(float a) { return a != DUMMY_VALUE && std::isfinite(a); }  // else no-data or NaN chords

// One profile's arrays while it is filled. P is a copy of the profile with
// kPadding NaN values after its end, so that four neighbouring starts can
// always be read together; lanes past their widest window are masked off.
constexpr std::size_t kPadding = 8;

struct Kernel {
    const float* P;
    float* R;
    const double* hv;                 // half_gap_below(P[k]), 0 in the padding
    const double* av;                 // |P[k]| x kAbsolute, 0 in the padding
    const double* inv;                // inv[j] = 1 / j
    const double* widths;             // widths[w] = w
    double* slopes;                   // slopes[4 w + lane]: the window's slope, -inf when it cannot pass
    double* widest_kept;              // widest_kept[4 w + lane]: the largest of those slopes up to width w
    std::uint8_t* flags;              // flags[w]: bit lane set when the window is undecided
    std::int32_t* winner;             // width of the window that wrote R[k] when ties can matter
    const std::uint32_t* next_dummy;  // first no-data index >= k; null when the profile has none
    std::uint64_t* chosen;            // per lane, the widths to write
    std::size_t L, W;
    bool counting;
    ValleyCounts counts;
};

// Where each array lies in the scratch, in bytes from a 32-byte boundary.
struct ScratchLayout {
    std::size_t P, hv, av, inv, widths, slopes, widest_kept, winner, next_dummy, flags, chosen, end;
    explicit ScratchLayout(std::size_t L) {
        auto place = [at = std::size_t(0)](std::size_t bytes) mutable {
            const std::size_t here = at;
            at += (bytes + 31) / 32 * 32;
            return here;
        };
        P = place(4 * (L + kPadding));
        hv = place(8 * (L + kPadding));
        av = place(8 * (L + kPadding));
        inv = place(8 * (L + 1));
        widths = place(8 * (L + 1));
        slopes = place(32 * (L + 1));
        widest_kept = place(32 * (L + 1));
        winner = place(4 * L);
        next_dummy = place(4 * (L + 1));
        flags = place(L + 1);
        chosen = place(32 * ((L >> 6) + 1));
        end = place(0);
    }
};

// The widest window start `at` has: every point up to its end inside the
// profile and free of no-data (a no-data inner point rejects every wider
// window). 0 when the start is not usable.
inline std::size_t widest_window(const Kernel& k, std::size_t at) {
    if (at + 2 >= k.L || !usable_start(k.P[at])) return 0;
    std::size_t widest = std::min(k.W, k.L - 1 - at);
    if (k.next_dummy) widest = std::min<std::size_t>(widest, k.next_dummy[at + 1] - at - 1);
    return widest;
}

// The plain test of an undecided window, made only on the inner points whose
// threshold may lie above its slope.
bool exact_accept(Kernel& k, std::size_t start, std::size_t w, double s) {
    ++k.counts.close_calls_checked;
    const double a = k.P[start];
    for (std::size_t j = 1; j < w; ++j) {
        const std::size_t at = start + j;
        const double v = k.P[at];
        if (!(threshold_bounds(v, a, k.hv[at], k.inv[j]).hi > s)) continue;
        ++k.counts.exact_point_checks;
        if (!chord_passes(v, a, double(j), s)) return false;
    }
    return true;
}

// Between two ends of one sign every chord value keeps that sign (the
// computed slope times an offset short of the width never reaches the
// difference of the ends), so no chord is a zero: equal values are then equal
// bits and the order of the writers cannot show.
inline bool zero_free(float a, float b) { return (a > 0.0f && b > 0.0f) || (a < 0.0f && b < 0.0f); }

// Where chords may be zeros, a chord equal to the value held replaces it only
// if its window comes first in the plain order: wider, or as wide and further
// left (starts are written left to right, so a later one never wins a tie of
// equal width). Only such windows keep `winner`; a zero held in R was written
// by one of them or was there on entry, and R never falls back to a zero it
// rose above.
void write_chords_with_ties(Kernel& k, std::size_t start, double s, std::size_t w) {
    const double a = k.P[start];
    const auto width = std::int32_t(w);
    for (std::size_t j = 1; j < w; ++j) {
        const float chord = float(double(j) * s + a);
        const std::size_t at = start + j;
        const float held = k.R[at];
        if (chord > held || (chord == held && width > k.winner[at])) {
            k.R[at] = chord;
            k.winner[at] = width;
        }
    }
}

Kernel prepare(std::span<const float> profile, std::span<float> result, std::span<float> scratch, std::size_t W,
               bool counting) {
    const std::size_t L = profile.size();
    const ScratchLayout layout(L);
    auto* raw = reinterpret_cast<unsigned char*>(scratch.data());
    unsigned char* base = raw + (32 - reinterpret_cast<std::uintptr_t>(raw) % 32) % 32;
    auto* P = reinterpret_cast<float*>(base + layout.P);
    auto* hv = reinterpret_cast<double*>(base + layout.hv);
    auto* av = reinterpret_cast<double*>(base + layout.av);
    auto* inv = reinterpret_cast<double*>(base + layout.inv);
    auto* widths = reinterpret_cast<double*>(base + layout.widths);
    auto* winner = reinterpret_cast<std::int32_t*>(base + layout.winner);
    auto* next_dummy = reinterpret_cast<std::uint32_t*>(base + layout.next_dummy);
    bool any_dummy = false;
    for (std::size_t at = 0; at < L; ++at) {
        const float v = profile[at];
        P[at] = v;
        any_dummy |= v == DUMMY_VALUE;
        hv[at] = half_gap_below(v);
        av[at] = std::fabs(double(v)) * kAbsolute;
        // The value now in R came first in the plain order, so it wins every tie.
        winner[at] = std::numeric_limits<std::int32_t>::max();
    }
    for (std::size_t at = L; at < L + kPadding; ++at) {
        P[at] = std::numeric_limits<float>::quiet_NaN();
        hv[at] = av[at] = 0.0;
    }
    for (std::size_t j = 1; j <= W; ++j) {
        inv[j] = 1.0 / double(j);
        widths[j] = double(j);
    }
    if (any_dummy) {
        next_dummy[L] = std::uint32_t(L);
        for (std::size_t at = L; at-- > 0;)
            next_dummy[at] = P[at] == DUMMY_VALUE ? std::uint32_t(at) : next_dummy[at + 1];
    }
    return {P,
            result.data(),
            hv,
            av,
            inv,
            widths,
            reinterpret_cast<double*>(base + layout.slopes),
            reinterpret_cast<double*>(base + layout.widest_kept),
            base + layout.flags,
            winner,
            any_dummy ? next_dummy : nullptr,
            reinterpret_cast<std::uint64_t*>(base + layout.chosen),
            L,
            W,
            counting,
            {}};
}

}  // namespace

// ---- The plain path: four lanes in two SSE2 halves.

namespace {
namespace sse2_path {

struct D4 {
    __m128d lo, hi;
};
using M4 = D4;

inline D4 d4_load(const double* at) { return {_mm_loadu_pd(at), _mm_loadu_pd(at + 2)}; }
inline void d4_store(double* at, D4 x) {
    _mm_storeu_pd(at, x.lo);
    _mm_storeu_pd(at + 2, x.hi);
}
inline D4 d4_set(double x0, double x1, double x2, double x3) { return {_mm_set_pd(x1, x0), _mm_set_pd(x3, x2)}; }
inline D4 d4_set1(double x) { return {_mm_set1_pd(x), _mm_set1_pd(x)}; }
inline D4 d4_from_floats(const float* at) {
    const __m128 f = _mm_loadu_ps(at);
    return {_mm_cvtps_pd(f), _mm_cvtps_pd(_mm_movehl_ps(f, f))};
}
inline D4 d4_add(D4 x, D4 y) { return {_mm_add_pd(x.lo, y.lo), _mm_add_pd(x.hi, y.hi)}; }
inline D4 d4_sub(D4 x, D4 y) { return {_mm_sub_pd(x.lo, y.lo), _mm_sub_pd(x.hi, y.hi)}; }
inline D4 d4_mul(D4 x, D4 y) { return {_mm_mul_pd(x.lo, y.lo), _mm_mul_pd(x.hi, y.hi)}; }
inline D4 d4_div(D4 x, D4 y) { return {_mm_div_pd(x.lo, y.lo), _mm_div_pd(x.hi, y.hi)}; }
// x > y ? x : y, lane by lane: a NaN x gives y.
inline D4 d4_max(D4 x, D4 y) { return {_mm_max_pd(x.lo, y.lo), _mm_max_pd(x.hi, y.hi)}; }
inline D4 d4_abs(D4 x) {
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    return {_mm_and_pd(x.lo, magnitude), _mm_and_pd(x.hi, magnitude)};
}
inline M4 d4_ge(D4 x, D4 y) { return {_mm_cmpge_pd(x.lo, y.lo), _mm_cmpge_pd(x.hi, y.hi)}; }
inline M4 d4_gt(D4 x, D4 y) { return {_mm_cmpgt_pd(x.lo, y.lo), _mm_cmpgt_pd(x.hi, y.hi)}; }
inline M4 d4_le(D4 x, D4 y) { return {_mm_cmple_pd(x.lo, y.lo), _mm_cmple_pd(x.hi, y.hi)}; }
inline M4 m4_and(M4 x, M4 y) { return {_mm_and_pd(x.lo, y.lo), _mm_and_pd(x.hi, y.hi)}; }
// not x, and y
inline M4 m4_andnot(M4 x, M4 y) { return {_mm_andnot_pd(x.lo, y.lo), _mm_andnot_pd(x.hi, y.hi)}; }
inline D4 d4_select(M4 m, D4 x, D4 y) {
    return {_mm_or_pd(_mm_and_pd(m.lo, x.lo), _mm_andnot_pd(m.lo, y.lo)),
            _mm_or_pd(_mm_and_pd(m.hi, x.hi), _mm_andnot_pd(m.hi, y.hi))};
}
inline unsigned m4_bits(M4 m) { return unsigned(_mm_movemask_pd(m.lo)) | unsigned(_mm_movemask_pd(m.hi)) << 2; }
// All ones in lane `lane` only.
inline M4 m4_lane(unsigned lane) {
    const __m128d ones = _mm_castsi128_pd(_mm_set1_epi32(-1)), low = _mm_castsi128_pd(_mm_set_epi64x(0, -1));
    const __m128d half = (lane & 1) ? _mm_andnot_pd(low, ones) : low;
    const __m128d zero = _mm_setzero_pd();
    return lane < 2 ? M4{half, zero} : M4{zero, half};
}

// R[j] = max(R[j], float(j s + a)) for j = 1 .. w - 1, four at a time.
inline void write_zero_free_chords(float* R, double a, double s, std::size_t w) {
    std::size_t j = 1;
    const __m128d sv = _mm_set1_pd(s), av = _mm_set1_pd(a), two = _mm_set1_pd(2.0), four = _mm_set1_pd(4.0);
    __m128d j01 = _mm_set_pd(2.0, 1.0);
    for (; j + 3 < w; j += 4) {
        const __m128d c01 = _mm_add_pd(_mm_mul_pd(j01, sv), av);
        const __m128d c23 = _mm_add_pd(_mm_mul_pd(_mm_add_pd(j01, two), sv), av);
        j01 = _mm_add_pd(j01, four);
        const __m128 chord = _mm_movelh_ps(_mm_cvtpd_ps(c01), _mm_cvtpd_ps(c23));
        // max(chord, held) is chord > held ? chord : held, a NaN held kept.
        _mm_storeu_ps(R + j, _mm_max_ps(chord, _mm_loadu_ps(R + j)));
    }
    for (; j < w; ++j) {
        const float chord = float(double(j) * s + a);
        if (chord > R[j]) R[j] = chord;
    }
}

#include "shaping/valley_kernel.inc"

}  // namespace sse2_path
}  // namespace

// ---- The AVX2 path: the same four lanes in one register. Only AVX2 is
// enabled, not FMA, and contraction is off for the whole build, so every
// product and sum is rounded on its own as in the plain path.

// clang knows gcc's target pragmas only as attributes.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {
namespace avx2_path {

using D4 = __m256d;
using M4 = __m256d;

inline D4 d4_load(const double* at) { return _mm256_loadu_pd(at); }
inline void d4_store(double* at, D4 x) { _mm256_storeu_pd(at, x); }
inline D4 d4_set(double x0, double x1, double x2, double x3) { return _mm256_set_pd(x3, x2, x1, x0); }
inline D4 d4_set1(double x) { return _mm256_set1_pd(x); }
inline D4 d4_from_floats(const float* at) { return _mm256_cvtps_pd(_mm_loadu_ps(at)); }
inline D4 d4_add(D4 x, D4 y) { return _mm256_add_pd(x, y); }
inline D4 d4_sub(D4 x, D4 y) { return _mm256_sub_pd(x, y); }
inline D4 d4_mul(D4 x, D4 y) { return _mm256_mul_pd(x, y); }
inline D4 d4_div(D4 x, D4 y) { return _mm256_div_pd(x, y); }
inline D4 d4_max(D4 x, D4 y) { return _mm256_max_pd(x, y); }
inline D4 d4_abs(D4 x) { return _mm256_and_pd(x, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll))); }
inline M4 d4_ge(D4 x, D4 y) { return _mm256_cmp_pd(x, y, _CMP_GE_OQ); }
inline M4 d4_gt(D4 x, D4 y) { return _mm256_cmp_pd(x, y, _CMP_GT_OQ); }
inline M4 d4_le(D4 x, D4 y) { return _mm256_cmp_pd(x, y, _CMP_LE_OQ); }
inline M4 m4_and(M4 x, M4 y) { return _mm256_and_pd(x, y); }
inline M4 m4_andnot(M4 x, M4 y) { return _mm256_andnot_pd(x, y); }
inline D4 d4_select(M4 m, D4 x, D4 y) { return _mm256_blendv_pd(y, x, m); }
inline unsigned m4_bits(M4 m) { return unsigned(_mm256_movemask_pd(m)); }
inline M4 m4_lane(unsigned lane) {
    const __m256i index = _mm256_set_epi64x(3, 2, 1, 0);
    return _mm256_castsi256_pd(_mm256_cmpeq_epi64(index, _mm256_set1_epi64x(std::int64_t(lane))));
}

// R[j] = max(R[j], float(j s + a)) for j = 1 .. w - 1, eight at a time.
inline void write_zero_free_chords(float* R, double a, double s, std::size_t w) {
    std::size_t j = 1;
    const __m256d sv = _mm256_set1_pd(s), av = _mm256_set1_pd(a), eight = _mm256_set1_pd(8.0);
    __m256d j0 = _mm256_set_pd(4.0, 3.0, 2.0, 1.0), j1 = _mm256_set_pd(8.0, 7.0, 6.0, 5.0);
    for (; j + 7 < w; j += 8) {
        const __m128 c0 = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(j0, sv), av));
        const __m128 c1 = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(j1, sv), av));
        j0 = _mm256_add_pd(j0, eight);
        j1 = _mm256_add_pd(j1, eight);
        const __m256 chord = _mm256_insertf128_ps(_mm256_castps128_ps256(c0), c1, 1);
        _mm256_storeu_ps(R + j, _mm256_max_ps(chord, _mm256_loadu_ps(R + j)));
    }
    if (j + 3 < w) {
        const __m128 chord = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(j0, sv), av));
        _mm_storeu_ps(R + j, _mm_max_ps(chord, _mm_loadu_ps(R + j)));
        j += 4;
    }
    for (; j < w; ++j) {
        const float chord = float(double(j) * s + a);
        if (chord > R[j]) R[j] = chord;
    }
}

#include "shaping/valley_kernel.inc"

}  // namespace avx2_path
}  // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace {

ValleyPath detect_best_path() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? ValleyPath::Avx2 : ValleyPath::Sse2;
}

}  // namespace

ValleyPath best_valley_path() {
    static const ValleyPath best = detect_best_path();
    return best;
}

bool valley_path_available(ValleyPath path) {
    return path != ValleyPath::Avx2 || best_valley_path() == ValleyPath::Avx2;
}

const char* valley_path_name(ValleyPath path) {
    switch (path == ValleyPath::Best ? best_valley_path() : path) {
        case ValleyPath::Avx2:
            return "AVX2";
        default:
            return "SSE2";
    }
}

std::size_t valley_scratch_floats(std::size_t length) { return (ScratchLayout(length).end + 32) / sizeof(float); }

bool fill_valleys_fast(std::span<const float> profile, std::span<float> result, std::span<float> scratch,
                       std::int32_t max_width, ValleyCounts* counts, ValleyPath path) {
    const std::size_t L = profile.size();
    if (L < 3 || max_width < 2) return true;
    // Too little scratch is the caller's fault: nothing is done (the result
    // stays as it was), so that a test that passes too little fails instead
    // of quietly measuring something else.
    if (scratch.size() < valley_scratch_floats(L) || result.size() < L) return false;
    const std::size_t W = std::size_t(std::min<std::int64_t>(max_width, std::int64_t(L) - 1));
    Kernel k = prepare(profile, result, scratch, W, counts != nullptr);
    if (!valley_path_available(path) || path == ValleyPath::Best) path = best_valley_path();
    if (path == ValleyPath::Avx2)
        avx2_path::fill_all_groups(k);
    else
        sse2_path::fill_all_groups(k);
    if (counts) *counts += k.counts;
    return true;
}

}  // namespace vellara
