#pragma once
// The surface check's window: after a run that wrote its output, the check a
// planner reads before flying (the warnings, the picture and the report's
// text), not modal and owned by the frame window, so that it stays up beside
// the end-of-run prompt and goes when the frame goes. No window-system type
// shows here.

#include <string>
#include <vector>

namespace vellara::host {

struct SurfaceCheck {
    std::vector<std::string> warnings;   // shown above the rest, one finding each
    std::string report;                  // the report's text, shown as it is
    std::vector<unsigned char> picture;  // PNG bytes; empty when there is none
    std::string no_picture;              // why there is none, shown in its place
};

inline constexpr const char* kSurfaceCheckTitle = "Surface check";

// Shows the window and returns once it is up. Throws HostClosed once the
// frame window has closed.
void show_surface_check(const SurfaceCheck& check);

}  // namespace vellara::host
