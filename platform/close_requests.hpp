#pragma once
// The window manager's close request for the frame window (the user clicking
// its close box). Qt drops such a request while an application-modal window
// blocks the window it is for, yet the frame's close box must end the program
// whatever dialog, file dialog or box is up. On X11 the request is therefore
// taken from the connection before Qt's modality check sees it. Elsewhere Qt's
// own handling stays in place.

#include <functional>
#include <memory>

class QWidget;

namespace vellara::platform {

class CloseRequestWatch {
public:
    virtual ~CloseRequestWatch() = default;
};

// Calls `on_close` on the GUI thread, from the event loop (never from inside
// the window system's event dispatch), for each close request the window
// manager sends to `window`. Null when the platform offers no hook; the
// window's closeEvent is then the only way in.
std::unique_ptr<CloseRequestWatch> watch_close_requests(QWidget* window, std::function<void()> on_close);

}  // namespace vellara::platform
