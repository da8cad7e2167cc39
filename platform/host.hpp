#pragma once
// The windowed host: a frame window titled with the program's file name, a
// read-only console for the program's message lines, a status bar, and the
// main program on a thread of its own while the first thread runs the window
// system. At the end it asks whether to close the window; a run-time error
// ends the process with a report instead. No window-system type shows here.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellara::host {

// The main program; returns the exit code of a normal stop.
using Program = std::function<int()>;

// Thrown into the program's thread once the frame window has been closed:
// there is no window left to talk to, so the program unwinds.
struct HostClosed : std::runtime_error {
    HostClosed() : std::runtime_error("the frame window was closed") {}
};

// Ends the program with an exit code (what a STOP does).
struct ProgramStop {
    int code = 0;
};

// A run-time error: the host reports it in a box and the process ends with a
// non-zero status.
struct RuntimeFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr int kRuntimeErrorStatus = 1;  // after a run-time error report
inline constexpr int kClosedWhileRunning = 1;  // the frame was closed before the program ended
inline constexpr int kNoDisplayStatus = 2;

// The whole windowed process: returns its exit status. Without a display it
// prints one line saying so and returns kNoDisplayStatus.
int run(int argc, char** argv, Program program);

// Empty when a window system can be reached, otherwise the line to print.
std::string missing_display();

// A message line in the console window, already formed.
void write_line(std::string_view line);
[[noreturn]] void stop(int code);
[[noreturn]] void runtime_error(const std::string& report);

}  // namespace vellara::host
