#pragma once
// Helpers for the raster tests: Geosoft files of any variant made by hand,
// grids compared bit for bit, the windowed program's own reading.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "grid/grid_io.hpp"
#include "raster/raster.hpp"
#include "support/grid_files.hpp"

namespace vellara::testing {

inline std::string reject_grid(const std::string& name) { return test_grid("reject/" + name); }

// The three compressed grids in reject/ and their uncompressed twins.
struct CompressedTwin {
    const char* compressed;
    const char* twin;
};
inline constexpr CompressedTwin kCompressedTwins[] = {
    {"reject/om_compress.grd", "om_float.grd"},
    {"reject/cprm_test_compressed.grd", "cprm_test_uncompressed.grd"},
    {"reject/wittichica_dem_compressed.grd", "wittichica_dem_486x485_25m_uncompressed.grd"},
};

inline std::vector<std::byte> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

inline void put_file(const std::filesystem::path& path, const std::vector<std::byte>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Header fields of a hand-made Geosoft grid; the data area is given as bytes.
struct GeosoftRecipe {
    std::int32_t ES = 4, SF = 2, NE = 0, NV = 0, KX = 1;
    double DE = 1, DV = 1, X0 = 0, Y0 = 0, ROT = 0, ZBASE = 0, ZMULT = 1;
};

template <class T>
void store(std::vector<std::byte>& bytes, std::size_t at, T value) {
    static_assert(std::endian::native == std::endian::little, "the test files are made on a little-endian host");
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

template <class T>
T fetch(const std::vector<std::byte>& bytes, std::size_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

inline std::vector<std::byte> geosoft_header(const GeosoftRecipe& s) {
    std::vector<std::byte> h(512);
    for (std::size_t k = 76; k < 512; ++k) h[k] = std::byte((k * 29 + 7) & 0xFF);  // label, units, user area
    store(h, 0, s.ES);
    store(h, 4, s.SF);
    store(h, 8, s.NE);
    store(h, 12, s.NV);
    store(h, 16, s.KX);
    store(h, 20, s.DE);
    store(h, 28, s.DV);
    store(h, 36, s.X0);
    store(h, 44, s.Y0);
    store(h, 52, s.ROT);
    store(h, 60, s.ZBASE);
    store(h, 68, s.ZMULT);
    return h;
}

// A grid file of `s` whose data area holds `values`, each stored as T.
template <class T>
void write_geosoft(const std::filesystem::path& path, const GeosoftRecipe& s, const std::vector<T>& values) {
    std::vector<std::byte> bytes = geosoft_header(s);
    const std::size_t at = bytes.size();
    bytes.resize(at + values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(bytes.data() + at, values.data(), values.size() * sizeof(T));
    put_file(path, bytes);
}

// The grid the windowed program reads from an accepted file, by grid/ alone.
inline GridArray windowed_load(const std::string& path, GRID_HEADER& header) {
    GridFile in;
    EXPECT_FALSE(GridFile::open_input(path, in));
    EXPECT_FALSE(read_header(in, header));
    GridArray grid = GridArray::allocate(header.NV, header.NE);
    EXPECT_FALSE(LOADGRD(in, grid));
    return grid;
}

// The bytes the windowed program writes for `grid` under `header`.
inline std::vector<std::byte> windowed_save(const GRID_HEADER& header, const GridArray& grid,
                                            const std::filesystem::path& path) {
    GridFile out;
    EXPECT_FALSE(GridFile::create_output(path.string(), out));
    EXPECT_FALSE(write_header(out, header));
    EXPECT_FALSE(UNLOADGRD(out, grid));
    EXPECT_FALSE(out.close());
    return file_bytes(path);
}

// How many cells of two grids of the same shape differ in their bits.
inline std::size_t differing_cells(const GridArray& a, const GridArray& b) {
    EXPECT_EQ(a.nv(), b.nv());
    EXPECT_EQ(a.ne(), b.ne());
    if (a.size() != b.size()) return std::max(a.size(), b.size());
    std::size_t differ = 0;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (std::bit_cast<std::uint32_t>(a.values()[k]) != std::bit_cast<std::uint32_t>(b.values()[k])) ++differ;
    return differ;
}

inline std::size_t dummy_cells(const GridArray& g) {
    std::size_t n = 0;
    for (float v : g.values()) n += v == DUMMY_VALUE;
    return n;
}

inline LoadedRaster must_read(const std::string& path) {
    LoadedRaster r;
    const auto error = read_raster(path, r);
    EXPECT_FALSE(error) << path << ": " << (error ? error->reason + error->file.describe() : "");
    return r;
}

inline RasterError must_refuse(const std::string& path) {
    LoadedRaster r;
    auto error = read_raster(path, r);
    EXPECT_TRUE(error) << path << " was read";
    return error.value_or(RasterError{});
}

}  // namespace vellara::testing
