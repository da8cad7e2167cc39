#pragma once
// The command-line front end: one run over the same driver as the windowed
// program, for scripts and machines without a display.

#include <iosfwd>
#include <string_view>

namespace vellara {

// Reads a decimal number straight to the nearest float (no detour through
// double, which could round twice). Accepts an optional sign, "inf" and "nan";
// the whole text must be the number.
bool parse_number(std::string_view text, float& value);

// Exit status: 0 output written, 1 the run stopped early, 2 usage error.
// `out` receives the run's message lines, `err` everything else. `terminal`
// says whether `err` is a terminal that can show a live percentage.
int batch_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool terminal);

}  // namespace vellara
