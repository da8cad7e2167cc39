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

// One self-contained line per finding, without a trailing newline, in a fixed
// order; empty when nothing looks wrong.
std::vector<std::string> suspicious_numbers(const GRID_HEADER& header, const RunDerived& derived,
                                            const RUN_PARAMETERS& parameters);

}  // namespace vellara
