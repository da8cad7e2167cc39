#pragma once
// The windowed program on a real X display, driven from outside as a user
// would drive it: a window manager of its own (twm, with a close box on every
// title bar), the program as a separate process, its windows found on the
// display by title and process id, and pointer and keys sent with xdotool
// (the XTEST extension, so the events take the server's own path to the
// window manager and the program). The display itself comes from the test
// command (xvfb-run).

#include <xcb/xcb.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellara::testing::x11 {

using namespace std::chrono_literals;

// Checks `done` every few milliseconds until it holds or `timeout` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);

// A rectangle in root-window coordinates.
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(const Rect& other) const;
    bool overlaps(const Rect& other) const;  // share at least one pixel
    int centre_x() const { return x + width / 2; }
    int centre_y() const { return y + height / 2; }
};
std::string describe(const Rect& r);

enum class Kind { Any, TopLevel, Transient };  // a transient names a WM_TRANSIENT_FOR

class Display {
public:
    Display();  // $DISPLAY
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    bool ok() const { return connection_ != nullptr; }

    // A client window of process `pid` titled `title`; `viewable` asks for
    // one that is mapped and shown.
    std::optional<xcb_window_t> find(pid_t pid, const std::string& title, Kind kind = Kind::Any,
                                     bool viewable = true) const;
    bool viewable(xcb_window_t window) const;
    // The titles of the shown windows of process `pid`, for failure reports.
    std::vector<std::string> titles(pid_t pid) const;
    // The window's own area, inside its border.
    std::optional<Rect> client_rect(xcb_window_t window) const;
    // The window with the window manager's frame around it, border included.
    std::optional<Rect> outer_rect(xcb_window_t window) const;
    // The window a transient window belongs to (its WM_TRANSIENT_FOR).
    std::optional<xcb_window_t> owner(xcb_window_t window) const;
    // The whole screen, in root-window coordinates.
    Rect screen() const;
    // The rightmost button of the window manager's title bar for `window`.
    std::optional<Rect> close_box(xcb_window_t window) const;
    // Gives `window` the keyboard focus and waits until the server says so.
    bool focus(xcb_window_t window) const;
    // Whether a window manager has taken over the root window.
    bool managed() const;

private:
    xcb_atom_t atom(const char* name) const;
    std::string title_of(xcb_window_t window) const;
    std::optional<std::uint32_t> cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) const;
    std::vector<xcb_window_t> children(xcb_window_t window) const;
    std::vector<xcb_window_t> clients_of(pid_t pid) const;
    std::optional<xcb_window_t> parent(xcb_window_t window) const;

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t net_wm_pid_ = 0, net_wm_name_ = 0, utf8_string_ = 0;
};

// A child process; killed when still running at destruction.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::filesystem::path& directory, const std::filesystem::path& log);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // True once the process has ended (and then its status is known).
    bool ended();
    // The exit status of a process that exited; -1 for one a signal ended.
    int status() const { return status_; }
    void signal(int number) const;

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
};

// The environment of this process with `drop` removed and `add` added.
std::vector<std::string> environment(const std::vector<std::string>& drop, const std::vector<std::string>& add);

// Runs xdotool with `arguments` and waits for it; true when it succeeded.
bool xdotool(const std::vector<std::string>& arguments);

// Moves the pointer to (x, y) and clicks the first button there. The server
// takes the motion and the button in the order sent, so no wait between
// them is needed (xdotool's own wait for the motion hangs when the pointer
// is already there).
bool click_at(int x, int y);

}  // namespace vellara::testing::x11
