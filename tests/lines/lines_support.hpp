#pragma once
// Shared by the survey-line tests: the 25 m DEM's surface, made once by the
// batch command, and vellara-lines run in-process.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "lines/program.hpp"
#include "raster/raster.hpp"
#include "support/grid_files.hpp"
#include "support/runs.hpp"

namespace vellara::testing {

// The DEM is NAD83 / UTM zone 9N; its header places the centre of its first
// cell at (405300, 6087125). Its file carries no CRS, so tests pass both.
inline constexpr const char* kDemName = "wittichica_dem_486x485_25m_uncompressed.grd";
inline constexpr const char* kDemCrs = "EPSG:26909";
inline constexpr const char* kDemOrigin = "405300,6087125";
inline constexpr double kDemX0 = 405300.0, kDemY0 = 6087125.0;

// The DEM's surface with the batch command's default parameters, made once
// per test program in its own folder.
inline const std::filesystem::path& dem_surface_path() {
    static const std::filesystem::path path = [] {
        const auto dir = scratch_dir("lines-dem");
        const auto out = dir / "surface.grd";
        const BatchOutcome run = run_batch({test_grid(kDemName), out.string(), "-q"});
        EXPECT_EQ(run.status, 0) << run.err;
        return out;
    }();
    return path;
}

struct LinesOutcome {
    int status = -1;
    std::string out, err;
};

inline LinesOutcome run_lines(std::vector<std::string> args) {
    args.insert(args.begin(), "vellara-lines");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const int status = lines::lines_main(int(argv.size()), argv.data(), out, err);
    return {status, out.str(), err.str()};
}

}  // namespace vellara::testing
