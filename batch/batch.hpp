#pragma once
// The command-line front end: one run over the same driver as the windowed
// program, for scripts and machines without a display.

#include <iosfwd>
#include <string_view>

#include "batch/options.hpp"

namespace vellara {

// Exit status: 0 output written, 1 the run stopped early, 2 usage error,
// 3 with --check a verdict OVER the limits or NOT JUDGED, 4 the grid written
// but a side output (JSON, picture) failed. main() makes it 4 as well when
// standard output lost what was written to it.
// `out` receives the run's message lines, `err` everything else. `terminal`
// says whether `err` is a terminal that can show a live percentage.
int batch_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool terminal);

}  // namespace vellara
