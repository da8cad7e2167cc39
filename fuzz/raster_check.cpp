// Geosoft grids from hostile bytes: the reader either refuses them with a
// reason or reads a grid whose size its counts give; a grid it reads comes
// back cell for cell (no-data and NaN as such) after being written as a
// float grid and read again.

#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/checks.hpp"
#include "raster/raster.hpp"

namespace vellara::fuzz {

std::optional<std::string> check_raster(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / ("vellara-fuzz-raster-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    const fs::path in = dir / "in.grd", out = dir / "out.grd";
    {
        std::ofstream file(in, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    LoadedRaster loaded;
    if (auto error = read_raster(in.string(), loaded)) {
        if (error->kind == RasterError::Kind::Rejected && error->reason.empty()) return "a refusal without a reason";
        return std::nullopt;
    }
    const GridArray& g = loaded.grid;
    if (g.size() != std::size_t(std::max(g.nv(), 0)) * std::size_t(std::max(g.ne(), 0)))
        return "the grid holds " + std::to_string(g.size()) + " cells for its counts";
    std::vector<std::string> written;
    OutputRequest request;
    request.sidecars = false;
    if (auto error = write_raster(out.string(), request, g, loaded.georef, loaded.source, written))
        return "a grid read could not be written: " + error->describe();
    LoadedRaster again;
    if (auto error = read_raster(out.string(), again)) return "a grid written could not be read: " + error->reason;
    if (again.grid.nv() != g.nv() || again.grid.ne() != g.ne()) return "the counts changed on the way round";
    for (std::size_t k = 0; k < g.size(); ++k) {
        const float a = g.values()[k], b = again.grid.values()[k];
        const bool same =
            std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (std::isnan(a) && std::isnan(b));
        if (!same) return "cell " + std::to_string(k) + " changed on the way round";
    }
    return std::nullopt;
}

}  // namespace vellara::fuzz
