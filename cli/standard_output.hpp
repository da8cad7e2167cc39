#pragma once
// Standard output as scripts rely on it: what a program writes there either
// arrives whole, or the exit status says it did not. A redirection to a full
// disk (/dev/full), a closed descriptor or a reader that went away would
// otherwise lose a report while the program exits 0.

#include <iosfwd>

namespace vellara::cli {

// Called first in main(). Descriptors 0, 1 and 2 that are closed get a
// placeholder, so that no file the run opens takes their number (a closed
// standard output would otherwise have the report written into the output
// grid); writes to a closed standard output then fail as they should. From
// here on std::cout writes straight to descriptor 1 and remembers the first
// failure with its cause.
void watch_standard_output();

// Called last in main() with the run's exit status. Flushes std::cout; when
// anything written there was lost, says so in one warning on standard error
// naming standard output and its cause, and returns 4 for a run that would
// have exited 0 or 3 (the files are written, an output is not). Any other
// status is returned as it was.
int finish_standard_output(int status, const char* program);

}  // namespace vellara::cli
