#pragma once
// Numbers that look wrong: a grid and parameters the run accepts and processes
// as given, but whose derived limits are unlikely to be what the user meant
// (a geographic grid with its cell size in degrees, a valley width wider than
// the grid, a slope that is not a number...). Front ends show these lines as
// warnings; the run itself goes on unchanged.

#include <string>
#include <vector>

#include "driver/run.hpp"

namespace vellara {

// The counts and the cell size the findings are about. For a Geosoft grid
// these are its header's, which may hold counts of zero or less.
struct GridShape {
    std::int32_t ne = 0, nv = 0;
    double de = 0.0;
};

struct SanityContext {
    // The cell size's units are known (from a CRS, or as the user declared
    // them): a small one is then no sign of degrees read as metres.
    bool crs_known = false;
};

// A cell size that a geographic grid's degrees would give, read as metres.
bool looks_like_degrees(double de);

// One self-contained line per finding, without a trailing newline, in a fixed
// order; empty when nothing looks wrong.
std::vector<std::string> suspicious_numbers(const GridShape& shape, const RunDerived& derived,
                                            const RUN_PARAMETERS& parameters, const SanityContext& context = {});
std::vector<std::string> suspicious_numbers(const GRID_HEADER& header, const RunDerived& derived,
                                            const RUN_PARAMETERS& parameters);

}  // namespace vellara
