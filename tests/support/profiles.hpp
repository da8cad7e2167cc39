#pragma once
// Random and adversarial profiles for comparing fast paths with the plain
// readings bit for bit.

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "grid/grid_array.hpp"
#include "support/terrain.hpp"

namespace vellara::testing {

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (std::bit_cast<std::uint32_t>(a[k]) != std::bit_cast<std::uint32_t>(b[k])) return false;
    return true;
}

// A profile of one of several kinds: smooth terrain, noise, steps of a few
// ulps on large values, plateaus and exact ramps, sprinkled with no-data,
// NaN, infinities, signed zeros, denormals and extreme values.
inline std::vector<float> adversarial_profile(Random& random, std::size_t n) {
    std::vector<float> p(n);
    const int kind = int(random.below(6));
    double level = random.uniform(-1000.0, 1000.0);
    for (std::size_t k = 0; k < n; ++k) {
        switch (kind) {
            case 0:
                level += random.uniform(-3.0, 3.0);
                p[k] = float(level);
                break;
            case 1:
                p[k] = float(random.uniform(-10.0, 10.0));
                break;
            case 2:
                p[k] = std::nextafter(1.0e7f, 1.0e8f) + float(random.below(8));
                break;
            case 3:
                p[k] = float(std::floor(random.uniform(0.0, 4.0)));
                break;
            case 4:
                p[k] = float(double(k) * 0.5 + (random.below(4) == 0 ? random.uniform(-2.0, 0.0) : 0.0));
                break;
            default:
                p[k] = float(std::ldexp(random.uniform(-1.0, 1.0), int(random.below(200)) - 100));
                break;
        }
        if (random.below(12) == 0) {
            const float specials[] = {
                DUMMY_VALUE, std::bit_cast<float>(0x7FC01234u), INFINITY, -INFINITY, 0.0f,
                -0.0f,       std::bit_cast<float>(0x00000003u), FLT_MAX,  -FLT_MAX,  std::nextafter(DUMMY_VALUE, 0.0f),
                -2.0e32f};
            p[k] = specials[random.below(std::size(specials))];
        }
    }
    return p;
}

}  // namespace vellara::testing
