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
// their chords.

#include <emmintrin.h>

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
// (b - a) x fl(1 / w) lies within 3 x 2^-53 of the quotient (b - a) / w.
constexpr double kQuotientMargin = 0x1p-50;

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
// c -+ (2^-49 |c| + 2^-105 |v|), with room for its own rounding. v = a = 0 gives X = 0 and t = 0 exactly. For v = +inf hi is
// +inf and lo NaN, for v = -inf lo is -inf and hi NaN, for NaN both NaN: a NaN
// bound is ignored by the running maxima, which is right (a NaN or -inf point
// never rejects; for +inf the upper bound alone makes every window a close
// call, settled exactly).
struct Bounds {
    double lo, hi;
};
inline Bounds threshold_bounds(double v, double a, double hv, double inv_j) {
    const double c = ((v - a) - hv) * inv_j;
    const double e = std::fabs(c) * kRelative + std::fabs(v) * kAbsolute;
    return {c - e, c + e};
}

// The same for two starts side by side (lane 0 the left one).
struct Bounds2 {
    __m128d lo, hi;
};
inline Bounds2 threshold_bounds(__m128d v, __m128d a, __m128d hv, __m128d inv_j) {
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    const __m128d c = _mm_mul_pd(_mm_sub_pd(_mm_sub_pd(v, a), hv), inv_j);
    const __m128d e = _mm_add_pd(_mm_mul_pd(_mm_and_pd(c, magnitude), _mm_set1_pd(kRelative)),
                                 _mm_mul_pd(_mm_and_pd(v, magnitude), _mm_set1_pd(kAbsolute)));
    return {_mm_sub_pd(c, e), _mm_add_pd(c, e)};
}

inline double running_max(double value, double current) { return value > current ? value : current; }

// Typed views of the float scratch. Doubles and integers are moved in and out
// with memcpy, which the compiler turns into plain loads and stores.
struct ScratchLayout {
    unsigned char* base = nullptr;
    std::size_t hv = 0, inv = 0, slopes[2] = {0, 0}, flags = 0, winner = 0, end = 0;
    ScratchLayout(std::size_t length) {
        const std::size_t L = length;
        hv = 0;
        inv = hv + 8 * L;
        slopes[0] = inv + 8 * L;
        slopes[1] = slopes[0] + 8 * L;
        flags = slopes[1] + 8 * L;
        winner = flags + 4 * L;
        end = winner + 4 * L;
    }
};

template <class T>
inline T load(const unsigned char* at, std::size_t index) {
    T value;
    std::memcpy(&value, at + index * sizeof(T), sizeof(T));
    return value;
}
template <class T>
inline void store(unsigned char* at, std::size_t index, T value) {
    std::memcpy(at + index * sizeof(T), &value, sizeof(T));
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

std::size_t valley_scratch_floats(std::size_t length) { return (ScratchLayout(length).end + 8) / sizeof(float) + 1; }

namespace {

// One profile's arrays and the scan state of one start.
struct Kernel {
    const float* P;
    float* R;
    std::size_t L, W;
    unsigned char* hv_at;
    unsigned char* inv_at;
    unsigned char* winner_at;
    unsigned char* flags_at;  // per width: bit 0 (left start) and 1 (right) set when undecided
    bool counting;
    ValleyCounts counts;

    double hv(std::size_t k) const { return load<double>(hv_at, k); }
    double inv(std::size_t j) const { return load<double>(inv_at, j); }
};

// The scan of one start leaves, for every width w up to `last`, the slope of
// the window if it may pass and -inf if not (a -inf slope never beats a wider
// window and its chords are never written), and the flag "undecided" when the
// slope lies inside the bracket.
struct StartScan {
    double a;
    unsigned lane;                  // 0: the left start of a pair or a start alone, 1: the right one
    unsigned char* slopes_at;
    double lo = -kInf, hi = -kInf;  // bracket of the running maximum threshold
    std::size_t last = 1;
};

inline void set_flag(Kernel& k, const StartScan& st, std::size_t w, bool undecided) {
    const auto f = std::uint8_t((k.flags_at[w] & ~(1u << st.lane)) | (unsigned(undecided) << st.lane));
    k.flags_at[w] = f;
}

// A window with usable ends, judged by its slope against the bracket.
inline void judge(Kernel& k, StartScan& st, double b, std::size_t w) {
    st.last = w;
    // Most windows fail by far; a product settles those without the division.
    const double q = (b - st.a) * k.inv(w);
    const double s = q + kQuotientMargin * std::fabs(q) < st.lo ? -kInf : (b - st.a) / double(w);
    if (!(s >= st.lo)) {
        store<double>(st.slopes_at, w, -kInf);
        set_flag(k, st, w, false);
        return;
    }
    // In the bracket: settled exactly later, and only if no wider accepted
    // window covers it anyway.
    store<double>(st.slopes_at, w, s);
    set_flag(k, st, w, !(s >= st.hi));
}

// Scans start i from width w on, one start at a time.
void scan_scalar(Kernel& k, std::size_t i, std::size_t w, std::size_t wmax, StartScan& st) {
    const auto dummy = double(DUMMY_VALUE);
    for (; w <= wmax; ++w) {
        const std::size_t j = w - 1;
        const double v = k.P[i + j];
        if (v == dummy) return;
        ++k.counts.offsets_scanned;
        const Bounds t = threshold_bounds(v, st.a, k.hv(i + j), k.inv(j));
        st.lo = running_max(t.lo, st.lo);
        st.hi = running_max(t.hi, st.hi);

        const double b = k.P[i + w];
        if (b == dummy) return;  // it is an inner point of every wider window
        // A NaN end gives NaN chords and a -inf end -inf chords: never written.
        judge(k, st, b > -kInf ? b : -kInf, w);
    }
}

inline __m128d load_two(const float* at) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at))));
}

// Scans starts i and i + 1 together (both usable, the same widest window);
// where a no-data value comes up, each goes on alone.
void scan_pair(Kernel& k, std::size_t i, std::size_t wmax, StartScan& left, StartScan& right) {
    const __m128d a = _mm_set_pd(right.a, left.a);
    const __m128d dummy = _mm_set1_pd(double(DUMMY_VALUE));
    const __m128d minus_inf = _mm_set1_pd(-kInf);
    __m128d lo = minus_inf, hi = minus_inf;
    std::size_t w = 2;
    __m128d v = load_two(k.P + i + 1);
    if (!_mm_movemask_pd(_mm_cmpeq_pd(v, dummy))) {
        for (; w <= wmax; ++w) {
            const std::size_t j = w - 1;
            const __m128d b = load_two(k.P + i + w);
            if (_mm_movemask_pd(_mm_cmpeq_pd(b, dummy))) break;
            __m128d hv;
            std::memcpy(&hv, k.hv_at + (i + j) * sizeof(double), sizeof hv);
            const Bounds2 t = threshold_bounds(v, a, hv, _mm_set1_pd(k.inv(j)));
            lo = _mm_max_pd(t.lo, lo);  // NaN bounds are ignored
            hi = _mm_max_pd(t.hi, hi);

            // Without branches: whether a window is kept is hard to foretell. A
            // NaN end never is; a -inf end may be, but its chords are never written.
            const __m128d s = _mm_div_pd(_mm_sub_pd(b, a), _mm_set1_pd(double(w)));
            const __m128d kept = _mm_cmpge_pd(s, lo);
            const __m128d shown = _mm_or_pd(_mm_and_pd(kept, s), _mm_andnot_pd(kept, minus_inf));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(left.slopes_at + w * sizeof(double)), _mm_castpd_si128(shown));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(right.slopes_at + w * sizeof(double)),
                             _mm_castpd_si128(_mm_unpackhi_pd(shown, shown)));
            k.flags_at[w] = std::uint8_t(_mm_movemask_pd(_mm_andnot_pd(_mm_cmpge_pd(s, hi), kept)));
            v = b;  // the next inner point
        }
    }
    k.counts.offsets_scanned += 2 * std::int64_t(w - 2);
    left.last = right.last = w - 1;
    double los[2], his[2];
    _mm_storeu_pd(los, lo);
    _mm_storeu_pd(his, hi);
    left.lo = los[0], left.hi = his[0];
    right.lo = los[1], right.hi = his[1];
    if (w <= wmax) {
        scan_scalar(k, i, w, wmax, left);
        scan_scalar(k, i + 1, w, wmax, right);
    }
}

// Writes the chords of start i's accepted windows, widest first; a window is
// written only if its slope beats every wider accepted one.
void write_start(Kernel& k, std::size_t i, const StartScan& st) {
    const double a = st.a;
    if (k.counting) {
        for (std::size_t n = 2; n <= st.last; ++n) {
            k.counts.candidates += load<double>(st.slopes_at, n) > -kInf ? 1 : 0;
            k.counts.close_calls += (k.flags_at[n] >> st.lane) & 1;
        }
    }
    double best = -kInf;
    for (std::size_t n = st.last; n >= 2; --n) {
        // Most windows are covered by a wider one: skip four at a time.
        while (n >= 5) {
            __m128d s01, s23;
            std::memcpy(&s01, st.slopes_at + (n - 3) * sizeof(double), sizeof s01);
            std::memcpy(&s23, st.slopes_at + (n - 1) * sizeof(double), sizeof s23);
            const __m128d bar = _mm_set1_pd(best);
            if (_mm_movemask_pd(_mm_or_pd(_mm_cmpgt_pd(s01, bar), _mm_cmpgt_pd(s23, bar)))) break;
            n -= 4;
        }
        if (n < 2) break;
        const double s = load<double>(st.slopes_at, n);
        if (!(s > best)) continue;
        const auto w = std::int32_t(n);
        if ((k.flags_at[n] >> st.lane) & 1) {
            ++k.counts.close_calls_checked;
            bool accepted = true;
            for (std::int32_t j = 1; j < w && accepted; ++j) {
                const std::size_t at = i + std::size_t(j);
                const double v = k.P[at];
                // Only points whose threshold may lie above s can reject.
                if (!(threshold_bounds(v, a, k.hv(at), k.inv(std::size_t(j))).hi > s)) continue;
                ++k.counts.exact_point_checks;
                accepted = chord_passes(v, a, double(j), s);
            }
            if (!accepted) continue;
        }
        best = s;
        ++k.counts.windows_written;
        k.counts.chord_points += w - 1;
        // Four points at a time: chord above the value held, or equal and from
        // a wider window (only the sign of zero can tell those apart).
        std::int32_t j = 1;
        {
            const __m128d sv = _mm_set1_pd(s), av = _mm_set1_pd(a), two = _mm_set1_pd(2.0), four = _mm_set1_pd(4.0);
            const __m128i wv = _mm_set1_epi32(w);
            __m128d j01 = _mm_set_pd(2.0, 1.0);
            for (; j + 3 < w; j += 4) {
                const std::size_t at = i + std::size_t(j);
                const __m128d c01 = _mm_add_pd(_mm_mul_pd(j01, sv), av);
                const __m128d c23 = _mm_add_pd(_mm_mul_pd(_mm_add_pd(j01, two), sv), av);
                j01 = _mm_add_pd(j01, four);
                const __m128 chord = _mm_movelh_ps(_mm_cvtpd_ps(c01), _mm_cvtpd_ps(c23));
                const __m128 held = _mm_loadu_ps(k.R + at);
                const __m128i winner = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.winner_at + at * 4));
                const __m128 replace = _mm_or_ps(
                    _mm_cmpgt_ps(chord, held),
                    _mm_and_ps(_mm_cmpeq_ps(chord, held), _mm_castsi128_ps(_mm_cmpgt_epi32(wv, winner))));
                _mm_storeu_ps(k.R + at, _mm_or_ps(_mm_and_ps(replace, chord), _mm_andnot_ps(replace, held)));
                const __m128i r = _mm_castps_si128(replace);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(k.winner_at + at * 4),
                                 _mm_or_si128(_mm_and_si128(r, wv), _mm_andnot_si128(r, winner)));
            }
        }
        for (; j < w; ++j) {
            const float chord = float(double(j) * s + a);
            const std::size_t at = i + std::size_t(j);
            const float held = k.R[at];
            // Equal values differ only in the sign of zero; the wider window
            // comes first in the plain order, and of equal widths the left one.
            if (chord > held || (chord == held && w > load<std::int32_t>(k.winner_at, at))) {
                k.R[at] = chord;
                store<std::int32_t>(k.winner_at, at, w);
            }
        }
    }
}

bool usable_start(float a) { return a != DUMMY_VALUE && std::isfinite(a); }  // else no-data or NaN chords

}  // namespace

bool fill_valleys_fast(std::span<const float> profile, std::span<float> result, std::span<float> scratch,
                       std::int32_t max_width, ValleyCounts* counts) {
    const std::size_t L = profile.size();
    if (L < 3 || max_width < 2) return true;
    // Too little scratch is the caller's fault: nothing is done (the result
    // stays as it was), so that a test that passes too little fails instead
    // of quietly measuring something else.
    if (scratch.size() < valley_scratch_floats(L) || result.size() < L) return false;
    const std::size_t W = std::size_t(std::min<std::int64_t>(max_width, std::int64_t(L) - 1));

    ScratchLayout layout(L);
    {
        auto* raw = reinterpret_cast<unsigned char*>(scratch.data());
        const auto misalign = reinterpret_cast<std::uintptr_t>(raw) % 8;
        layout.base = raw + (misalign ? 8 - misalign : 0);
    }
    Kernel k{profile.data(), result.data(), L, W, layout.base + layout.hv, layout.base + layout.inv,
             layout.base + layout.winner, layout.base + layout.flags, counts != nullptr, {}};
    for (std::size_t at = 0; at < L; ++at) {
        store<double>(k.hv_at, at, half_gap_below(k.P[at]));
        // The value now in R came first in the plain order, so it wins every tie.
        store<std::int32_t>(k.winner_at, at, std::numeric_limits<std::int32_t>::max());
    }
    for (std::size_t j = 1; j <= W; ++j) store<double>(k.inv_at, j, 1.0 / double(j));
    std::memset(k.flags_at, 0, W + 1);

    for (std::size_t i = 0; i + 2 < L;) {
        const std::size_t wmax = std::min(W, L - 1 - i);
        StartScan left{k.P[i], 0, layout.base + layout.slopes[0]};
        if (!usable_start(k.P[i])) {
            ++i;
            continue;
        }
        ++k.counts.starts;
        if (i + 3 < L && W <= L - 2 - i && usable_start(k.P[i + 1])) {
            StartScan right{k.P[i + 1], 1, layout.base + layout.slopes[1]};
            ++k.counts.starts;
            scan_pair(k, i, wmax, left, right);
            write_start(k, i, left);
            write_start(k, i + 1, right);
            i += 2;
        } else {
            scan_scalar(k, i, 2, wmax, left);
            write_start(k, i, left);
            i += 1;
        }
    }
    if (counts) *counts += k.counts;
    return true;
}

}  // namespace vellara
