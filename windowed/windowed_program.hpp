#pragma once
// The windowed program's main program: the parameter dialog, then the run
// with its two progress windows, then, when the output is written, the
// surface check's window. It runs on the host's program thread.

#include "driver/run.hpp"

namespace vellara {

// Returns the exit code of a normal stop (0); a file that cannot be opened,
// read or written ends it with the host's run-time error report instead.
int windowed_program(RUN_PARAMETERS& parameters, const RunOptions& options = {});

}  // namespace vellara
