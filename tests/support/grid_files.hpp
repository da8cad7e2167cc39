#pragma once
// Writing small grid files for tests.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "grid/grid_array.hpp"
#include "grid/grid_header.hpp"

namespace vellara::testing {

struct HeaderFields {
    std::int32_t ES = 4, SF = 2, NE = 0, NV = 0, KX = 1;
    double DE = 25.0;
};

// A 512-byte header with the given fields, a real grid's spacing, origin and
// scaling, and a recognisable pattern in the label, statistics and user area.
inline std::array<std::byte, GRID_HEADER_SIZE> header_bytes(const HeaderFields& f) {
    std::array<std::byte, GRID_HEADER_SIZE> raw{};
    for (std::size_t k = 28; k < raw.size(); ++k) raw[k] = std::byte((k * 37 + 11) & 0xFF);
    auto put32 = [&](std::size_t at, std::int32_t v) {
        const auto u = std::bit_cast<std::uint32_t>(v);
        for (std::size_t k = 0; k < 4; ++k) raw[at + k] = std::byte((u >> (8 * k)) & 0xFF);
    };
    put32(0, f.ES);
    put32(4, f.SF);
    put32(8, f.NE);
    put32(12, f.NV);
    put32(16, f.KX);
    auto put64 = [&](std::size_t at, double v) {
        const auto u = std::bit_cast<std::uint64_t>(v);
        for (std::size_t k = 0; k < 8; ++k) raw[at + k] = std::byte((u >> (8 * k)) & 0xFF);
    };
    // DE; the vector spacing, origin, rotation and value scaling as a real
    // grid holds them (square cells, unscaled values).
    put64(20, f.DE);
    put64(28, f.DE);
    put64(36, 0.0);
    put64(44, 0.0);
    put64(52, 0.0);
    put64(60, 0.0);
    put64(68, 1.0);
    return raw;
}

inline std::vector<char> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes a grid file: the header, then the grid's values in file order
// (vector by vector), little-endian as on this machine.
inline void write_grid_file(const std::filesystem::path& path, const HeaderFields& f, const GridArray& grid) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto raw = header_bytes(f);
    out.write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
    for (std::int32_t i = 0; i < grid.nv(); ++i)
        for (std::int32_t j = 0; j < grid.ne(); ++j) {
            const float v = grid.at(std::size_t(i), std::size_t(j));
            out.write(reinterpret_cast<const char*>(&v), 4);
        }
}

// A fresh empty folder for one test.
inline std::filesystem::path scratch_dir(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("vellara-test-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string test_grid(const std::string& name) { return std::string(VELLARA_TEST_GRIDS) + "/" + name; }

}  // namespace vellara::testing
