// A proposal for the smoothing passes, measured: sweeps that visit only the
// windows whose three values changed since the window last ran.
//
//   vellara-bench-smoothing
//
// A window of the limiter reads P(i-1), P(i), P(i+1) as they stand when it
// runs and writes at most P(i) and P(i+1); its action is a function of those
// three values alone. So a window whose three values are, bit for bit, what
// they were when it last ran in the same direction does again what it did
// then, and if it changed nothing then, it changes nothing now. After the
// first double sweep only about 1 to 2 % of the values still change per
// sweep on terrain, so a sweep that runs only the windows next to a change
// does a small fraction of the work. The largest second difference is kept
// per window and refreshed next to the changes only (block maxima of 8).
//
// This program checks the idea bit for bit against the plain reading and the
// production smooth_profile on terrain columns and random adversarial
// profiles, and times the three.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "shaping/passes.hpp"
#include "shaping/reference.hpp"
#include "shaping/workspace.hpp"
#include "support/terrain.hpp"

namespace {

using namespace vellara;
using Clock = std::chrono::steady_clock;

struct Bits {
    std::vector<std::uint64_t> words;
    void resize(std::size_t n) { words.assign((n + 63) / 64, 0); }
    void set(std::size_t i) { words[i >> 6] |= std::uint64_t(1) << (i & 63); }
    void clear() { std::fill(words.begin(), words.end(), 0); }
};

// One window of the limiter, at index i of the sweep's own order; returns
// which of P(i) (1) and P(i+1) (2) changed bits.
template <class Access>
int limiter_window(Access P, std::ptrdiff_t i, double D, double S, float dummy) {
    const float pa = P(i - 1), pb = P(i), pc = P(i + 1);
    if (pc == dummy || pa == dummy || pb == dummy) return 0;
    int wrote = 0;
    auto store = [&wrote](float& cell, double value, int bit) {
        const float rounded = float(value);
        if (std::memcmp(&cell, &rounded, sizeof rounded) != 0) wrote |= bit;
        cell = rounded;
    };
    const double a = pa, c = pc;
    double b = pb;
    double g = b - a, h = c - b;
    if (g < 0.0 && std::fabs(g) > S) {
        b = a - S;
        store(P(i), b, 1);
        g = b - a;
        h = c - b;
    }
    const double d = h - g;
    if (!(std::fabs(d) > D)) return wrote;
    if (b < a && b < c) {
        const double t = (double(P(i + 1)) + double(P(i - 1)) - D) * 0.5;
        if (double(P(i)) < t) store(P(i), t, 1);
    }
    if (h < 0.0) {
        if (d >= 0.0) {
            store(P(i), (double(P(i + 1)) + double(P(i - 1)) - D) * 0.5, 1);
        } else if (b > a && b > c) {
            const double f = b - D * 0.5;
            if (c < f) store(P(i + 1), f, 2);
        } else {
            double u = 2.0 * double(P(i)) - double(P(i - 1)) - D;
            const double e = u - double(P(i));
            if (std::fabs(e) > S) u = e < 0.0 ? double(P(i)) - std::fabs(S) : double(P(i)) + std::fabs(S);
            if (double(P(i + 1)) < u) store(P(i + 1), u, 2);
        }
    }
    return wrote;
}

// One sweep over the windows listed in `now` (by centre, in forward
// indexing). A change at k lists every window reading k: for this sweep when
// still ahead, for the next sweep of this direction when passed, and for the
// next sweep of the other direction always.
std::int64_t sparse_sweep(float* base, std::ptrdiff_t n, bool forward, Bits& now, Bits& next_same,
                          Bits& next_other, Bits& changed, double D, double S, float dummy) {
    std::int64_t runs = 0;
    auto changed_at = [&](std::ptrdiff_t k, std::ptrdiff_t cursor) {
        changed.set(std::size_t(k));
        for (std::ptrdiff_t c = k - 1; c <= k + 1; ++c) {
            if (c < 1 || c > n - 2) continue;
            next_other.set(std::size_t(c));
            const bool ahead = forward ? c > cursor : c < cursor;
            (ahead ? now : next_same).set(std::size_t(c));
        }
    };
    if (forward) {
        auto P = [base](std::ptrdiff_t k) -> float& { return base[k]; };
        for (std::size_t wi = 0; wi < now.words.size(); ++wi) {
            while (now.words[wi] != 0) {
                const int bit = __builtin_ctzll(now.words[wi]);
                now.words[wi] &= now.words[wi] - 1;
                const auto c = std::ptrdiff_t(wi * 64 + std::size_t(bit));
                if (c < 1 || c > n - 2) continue;
                ++runs;
                const int wrote = limiter_window(P, c, D, S, dummy);
                if (wrote & 1) changed_at(c, c);
                if (wrote & 2) changed_at(c + 1, c);
            }
        }
    } else {
        auto P = [base, n](std::ptrdiff_t k) -> float& { return base[n - 1 - k]; };
        for (std::size_t wi = now.words.size(); wi-- > 0;) {
            while (now.words[wi] != 0) {
                const int bit = 63 - __builtin_clzll(now.words[wi]);
                now.words[wi] &= ~(std::uint64_t(1) << bit);
                const auto c = std::ptrdiff_t(wi * 64 + std::size_t(bit));
                if (c < 1 || c > n - 2) continue;
                ++runs;
                const int wrote = limiter_window(P, n - 1 - c, D, S, dummy);
                if (wrote & 1) changed_at(c, c);
                if (wrote & 2) changed_at(c - 1, c);
            }
        }
    }
    return runs;
}

double second_difference(const float* p, std::ptrdiff_t c, float dummy) {
    const float a = p[c - 1], b = p[c], d = p[c + 1];
    if (d == dummy || a == dummy || b == dummy) return -HUGE_VAL;
    const double v = std::fabs((double(d) - 2.0 * double(b)) + double(a));
    return std::isnan(v) ? -HUGE_VAL : v;
}

std::int64_t windows_run = 0;

void smooth_worklist(std::span<float> profile, const SmoothingParameters& limits) {
    const auto n = std::ptrdiff_t(profile.size());
    float* p = profile.data();
    const double D = limits.max_step_change, S = limits.max_height_step;
    const float dummy = limits.dummy;
    Bits forward, backward, forward_next, backward_next, changed;
    for (Bits* b : {&forward, &backward, &forward_next, &backward_next, &changed}) b->resize(std::size_t(n));
    for (std::ptrdiff_t c = 1; c + 1 < n; ++c) {
        forward.set(std::size_t(c));
        backward.set(std::size_t(c));
    }
    std::vector<double> v(std::size_t(std::max<std::ptrdiff_t>(n, 1)), -HUGE_VAL);
    std::vector<double> block(std::size_t(n / 8 + 1), -HUGE_VAL);
    bool have_v = false;
    auto double_sweep = [&] {
        windows_run += sparse_sweep(p, n, true, forward, forward_next, backward, changed, D, S, dummy);
        std::swap(forward, forward_next);
        windows_run += sparse_sweep(p, n, false, backward, backward_next, forward, changed, D, S, dummy);
        std::swap(backward, backward_next);
    };
    auto refresh_block = [&](std::size_t b) {
        double m = -HUGE_VAL;
        for (std::size_t c = b * 8; c < std::min(std::size_t(n), b * 8 + 8); ++c) m = std::max(m, v[c]);
        block[b] = m;
    };
    // DERIVEE is the largest |second difference| rounded once: rounding is
    // monotone, so the running "stored < v" update ends on float(max v).
    auto largest = [&] {
        if (!have_v) {
            for (std::ptrdiff_t c = 1; c + 1 < n; ++c) v[std::size_t(c)] = second_difference(p, c, dummy);
            for (std::size_t b = 0; b < block.size(); ++b) refresh_block(b);
            have_v = true;
        } else {
            for (std::size_t wi = 0; wi < changed.words.size(); ++wi) {
                while (changed.words[wi] != 0) {
                    const int bit = __builtin_ctzll(changed.words[wi]);
                    changed.words[wi] &= changed.words[wi] - 1;
                    const auto k = std::ptrdiff_t(wi * 64 + std::size_t(bit));
                    for (std::ptrdiff_t c = k - 1; c <= k + 1; ++c) {
                        if (c < 1 || c + 1 >= n) continue;
                        v[std::size_t(c)] = second_difference(p, c, dummy);
                        refresh_block(std::size_t(c) / 8);
                    }
                }
            }
        }
        changed.clear();
        double m = -HUGE_VAL;
        for (double x : block) m = std::max(m, x);
        return m == -HUGE_VAL ? -999999.0f : std::max(-999999.0f, float(m));
    };
    double_sweep();
    if (limits.iteration_limit < 2) return;
    for (std::int32_t counter = 2;;) {
        double_sweep();
        const float m = largest();
        ++counter;
        if (!(double(m) > double(limits.max_step_change))) break;
        if (!(counter < limits.iteration_limit)) break;
    }
}

void smooth_plain(std::span<float> w, const SmoothingParameters& L) {
    auto double_sweep = [&] {
        reference::FILDRV2(w, L.max_step_change, L.max_height_step, L.dummy);
        reference::FLIPV(w);
        reference::FILDRV2(w, L.max_step_change, L.max_height_step, L.dummy);
        reference::FLIPV(w);
    };
    double_sweep();
    if (L.iteration_limit < 2) return;
    for (std::int32_t counter = 2;;) {
        double_sweep();
        const float m = reference::DERIVEE(w, L.dummy);
        ++counter;
        if (!(double(m) > double(L.max_step_change))) break;
        if (!(counter < L.iteration_limit)) break;
    }
}

void compare(const char* title, const std::vector<std::vector<float>>& profiles, const SmoothingParameters& limits) {
    auto plain = profiles, production = profiles, worklist = profiles;
    auto t = Clock::now();
    for (auto& p : plain) smooth_plain(p, limits);
    const double plain_s = std::chrono::duration<double>(Clock::now() - t).count();
    t = Clock::now();
    for (auto& p : production) smooth_profile(p, limits);
    const double production_s = std::chrono::duration<double>(Clock::now() - t).count();
    windows_run = 0;
    t = Clock::now();
    for (auto& p : worklist) smooth_worklist(p, limits);
    const double worklist_s = std::chrono::duration<double>(Clock::now() - t).count();
    std::int64_t differing = 0, cells = 0;
    for (std::size_t k = 0; k < plain.size(); ++k) {
        cells += std::int64_t(plain[k].size());
        differing += std::memcmp(plain[k].data(), worklist[k].data(), plain[k].size() * sizeof(float)) != 0 ||
                     std::memcmp(plain[k].data(), production[k].data(), plain[k].size() * sizeof(float)) != 0;
    }
    std::printf("%s: %zu profiles, %lld differing from the plain reading\n", title, plain.size(),
                static_cast<long long>(differing));
    std::printf("  plain %.3f s, production smooth_profile %.3f s, worklist %.3f s (%.1fx the production); "
                "windows run %.3g, %.1f per cell\n",
                plain_s, production_s, worklist_s, production_s / worklist_s, double(windows_run),
                double(windows_run) / double(cells));
}

std::vector<std::vector<float>> columns(const GridArray& g) {
    std::vector<std::vector<float>> out;
    const auto nv = std::size_t(g.nv());
    for (std::size_t c = 0; c < std::size_t(g.ne()); ++c)
        out.emplace_back(g.values().begin() + std::ptrdiff_t(c * nv), g.values().begin() + std::ptrdiff_t((c + 1) * nv));
    return out;
}

}  // namespace

int main() {
    const std::int32_t n = 1000;
    GridArray grid = vellara::testing::synthetic_terrain(n, n, 1, true);
    const SmoothingParameters limits{0.5f, 1.25f, 15, DUMMY_VALUE};
    compare("1000 x 1000 terrain, first column pass", columns(grid), limits);
    {
        auto work = Workspace::allocate(1, std::size_t(n));
        FILROW(grid, *work, limits, 0.0f, nullptr);
        FILCOL(grid, *work, limits, 25.0f, nullptr);
        FILROW(grid, *work, limits, 50.0f, nullptr);
    }
    compare("the same terrain, last column pass (after three passes)", columns(grid), limits);

    vellara::testing::Random r(3);
    std::vector<std::vector<float>> odd;
    for (int t = 0; t < 20000; ++t) {
        std::vector<float> p(3 + r.below(60));
        for (float& x : p) {
            const auto kind = r.below(12);
            x = kind == 0   ? DUMMY_VALUE
                : kind == 1 ? 0.0f
                : kind == 2 ? -0.0f
                : kind == 3 ? float(int(r.below(5)))
                            : float(r.uniform(-20.0, 20.0));
        }
        odd.push_back(p);
    }
    compare("random profiles with no-data, zeros and plateaus", odd, limits);
    const SmoothingParameters tight{0.01f, 0.2f, 15, DUMMY_VALUE};
    compare("the same with D = 0.01, S = 0.2", odd, tight);
    return 0;
}
