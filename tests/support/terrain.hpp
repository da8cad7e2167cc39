#pragma once
// Synthetic terrain and random profiles for tests and benchmarks: fixed seeds,
// the same values on every machine (no standard-library distributions).

#include <cmath>
#include <cstdint>
#include <vector>

#include "grid/grid_array.hpp"

namespace vellara::testing {

// SplitMix64: a small generator whose output is fixed by the seed alone.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }

private:
    std::uint64_t state_;
};

// Rolling terrain at 25 m cells, heights of a few hundred metres with ridges,
// narrow valleys and roughness, and a few patches of no-data. Stored in the
// grid array's layout (vector index fastest).
inline GridArray synthetic_terrain(std::int32_t nv, std::int32_t ne, std::uint64_t seed = 1, bool with_no_data = true) {
    GridArray grid = GridArray::allocate(nv, ne);
    Random random(seed);
    struct Wave {
        double kx, ky, phase, amplitude;
    };
    std::vector<Wave> waves;
    for (int k = 0; k < 24; ++k) {
        const double wavelength = 150.0 * std::pow(1.35, double(k % 12)) / (1.0 + double(k / 12));
        const double angle = random.uniform(0.0, 6.283185307179586);
        const double kk = 6.283185307179586 / wavelength;
        waves.push_back(
            {kk * std::cos(angle), kk * std::sin(angle), random.uniform(0.0, 6.283185307179586), wavelength * 0.04});
    }
    for (std::int32_t j = 0; j < ne; ++j) {
        for (std::int32_t i = 0; i < nv; ++i) {
            const double x = 25.0 * j, y = 25.0 * i;
            double z = 800.0;
            for (const Wave& w : waves) z += w.amplitude * std::sin(w.kx * x + w.ky * y + w.phase);
            z += random.uniform(-1.5, 1.5);
            grid.at(std::size_t(i), std::size_t(j)) = float(z);
        }
    }
    if (with_no_data && nv > 8 && ne > 8) {
        for (int patch = 0; patch < 6; ++patch) {
            const auto ci = std::int32_t(random.below(std::uint64_t(nv)));
            const auto cj = std::int32_t(random.below(std::uint64_t(ne)));
            const std::int32_t r = 1 + std::int32_t(random.below(std::uint64_t(std::max(2, std::min(nv, ne) / 40))));
            for (std::int32_t i = std::max(0, ci - r); i < std::min(nv, ci + r); ++i)
                for (std::int32_t j = std::max(0, cj - r); j < std::min(ne, cj + r); ++j)
                    grid.at(std::size_t(i), std::size_t(j)) = DUMMY_VALUE;
        }
    }
    return grid;
}

}  // namespace vellara::testing
