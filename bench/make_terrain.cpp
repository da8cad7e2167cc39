// Writes a large synthetic terrain grid, quickly and in little memory, for
// trying the tool on grids of any size:
//
//   vellara-make-terrain OUTPUT.grd NV NE [CELL_SIZE]
//
// Rolling hills, ridges and narrow valleys from a few products of sines (so a
// row costs a handful of multiplications per cell), with small hashed
// roughness; vectors are generated in parallel a block at a time.

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"

namespace {

double hashed_noise(std::uint64_t i, std::uint64_t j) {
    std::uint64_t z = i * 0x9E3779B97F4A7C15ull + j * 0xBF58476D1CE4E5B9ull + 0x94D049BB133111EBull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return double(z >> 11) * (1.0 / 9007199254740992.0) - 0.5;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: vellara-make-terrain OUTPUT.grd NV NE [CELL_SIZE]\n");
        return 2;
    }
    const std::string path = argv[1];
    const auto nv = std::int32_t(std::atol(argv[2])), ne = std::int32_t(std::atol(argv[3]));
    const double cell = argc > 4 ? std::atof(argv[4]) : 25.0;
    if (nv < 1 || ne < 1 || !(cell > 0)) {
        std::fprintf(stderr, "NV, NE and the cell size must be positive\n");
        return 2;
    }
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror(path.c_str());
        return 1;
    }
    const vellara::GRID_HEADER header = vellara::bench::float_grid_header(nv, ne, cell);
    bool ok = std::fwrite(header.bytes.data(), 1, header.bytes.size(), out) == header.bytes.size();

    constexpr int kWaves = 8;
    std::vector<double> along[kWaves], across[kWaves], amplitude(kWaves);
    for (int w = 0; w < kWaves; ++w) {
        const double wavelength = 180.0 * std::pow(1.7, w);
        amplitude[std::size_t(w)] = wavelength * 0.05;
        along[w].resize(std::size_t(ne));
        across[w].resize(std::size_t(nv));
        for (std::int32_t j = 0; j < ne; ++j)
            along[w][std::size_t(j)] = std::sin(6.283185307179586 * cell * j / wavelength + 0.7 * w);
        for (std::int32_t i = 0; i < nv; ++i)
            across[w][std::size_t(i)] = std::cos(6.283185307179586 * cell * i / (wavelength * 1.3) + 1.9 * w);
    }
    const std::int32_t block = 256;
    std::vector<float> values(std::size_t(block) * std::size_t(ne));
    for (std::int32_t first = 0; ok && first < nv; first += block) {
        const std::int32_t count = std::min(block, nv - first);
#pragma omp parallel for schedule(static)
        for (std::int32_t r = 0; r < count; ++r) {
            const std::int32_t i = first + r;
            for (std::int32_t j = 0; j < ne; ++j) {
                double z = 800.0;
                for (int w = 0; w < kWaves; ++w)
                    z += amplitude[std::size_t(w)] * along[w][std::size_t(j)] * across[w][std::size_t(i)];
                z += 3.0 * hashed_noise(std::uint64_t(i), std::uint64_t(j));
                values[std::size_t(r) * std::size_t(ne) + std::size_t(j)] = float(z);
            }
        }
        const std::size_t n = std::size_t(count) * std::size_t(ne);
        ok = std::fwrite(values.data(), sizeof(float), n, out) == n;
    }
    ok = std::fclose(out) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "%s: write failed\n", path.c_str());
        return 1;
    }
    return 0;
}
