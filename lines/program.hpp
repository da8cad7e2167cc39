#pragma once
// vellara-lines: survey lines draped on a surface grid, thinned safely and
// written for navigation systems.

#include <iosfwd>

namespace vellara::lines {

// Exit status: 0 written; 1 the run stopped (nothing replaced); 2 usage
// error; 3 written, but some line needs more waypoints than --max-waypoints;
// 4 the lines written, but a summary could not be; 128 + N on signal N.
// `out` receives a summary written to "-", `err` everything else.
int lines_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace vellara::lines
