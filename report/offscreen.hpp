#pragma once
// Pictures drawn with Qt Gui need a GUI application for their text, and a
// command-line caller has none.

#include <string>

namespace vellara {

// Makes a GUI application on the offscreen platform, kept for the life of
// the process, unless one runs already. False, with `error` set, when a
// non-GUI application is running, where no picture can be drawn.
bool ensure_offscreen_application(std::string& error);

}  // namespace vellara
