#include "tests/gui/x11_display.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

extern char** environ;

namespace vellara::testing::x11 {

namespace {

// Replies of xcb are malloc'd.
struct Free {
    void operator()(void* p) const { std::free(p); }
};
// A null Reply means the request failed, for example because the window is gone, so every use
// tests it before reading.
template <class T>
using Reply = std::unique_ptr<T, Free>;

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a zero timeout. A
// slow condition can overrun the deadline, as it is never interrupted.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Shared edges count as inside, so a rectangle contains itself. In 100x50+10+20, a 10x10 one at
// (100, 60) still fits: 110 <= 110 and 70 <= 70.
bool Rect::contains(const Rect& o) const {
    return o.x >= x && o.y >= y && o.x + o.width <= x + width && o.y + o.height <= y + height;
}

bool Rect::overlaps(const Rect& o) const {
    return o.x < x + width && x < o.x + o.width && o.y < y + height && y < o.y + o.height;
}

// X geometry order, size before position: x 10, y 20, width 100, height 50 gives "100x50+10+20".
std::string describe(const Rect& r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
           std::to_string(r.y);
}

// --- display -------------------------------------------------------------------

Display::Display() {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    // xcb_connect returns an object even when it fails, and that object must be disconnected too.
    // connection_ then stays null, which is what ok() reports.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    connection_ = c;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // xcb has no access by index, so the iterator is stepped to the screen number that xcb_connect
    // took from the display name.
    for (int k = 0; k < screen && it.rem; ++k) xcb_screen_next(&it);
    root_ = it.data->root;
    // atom() sends its request over connection_, so these come after it is set.
    net_wm_pid_ = atom("_NET_WM_PID");
    net_wm_name_ = atom("_NET_WM_NAME");
    utf8_string_ = atom("UTF8_STRING");
}

Display::~Display() {
    if (connection_) xcb_disconnect(connection_);
}

xcb_atom_t Display::atom(const char* name) const {
    // The 0 (only_if_exists) makes the server create a missing atom, so the ids are usable even
    // before any client has set such a property.
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::vector<xcb_window_t> Display::children(xcb_window_t window) const {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
    if (!tree) return {};
    const xcb_window_t* first = xcb_query_tree_children(tree.get());
    return std::vector<xcb_window_t>(first, first + xcb_query_tree_children_length(tree.get()));
}

std::optional<xcb_window_t> Display::parent(xcb_window_t window) const {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
    if (!tree) return std::nullopt;
    return tree->parent;
}

std::string Display::title_of(xcb_window_t window) const {
    // The UTF-8 title is preferred; the older WM_NAME is read when the first property is absent.
    // The length 1024 counts 4-byte units, so up to 4096 bytes are fetched.
    for (const auto& [property, type] : {std::pair{net_wm_name_, utf8_string_}, {XCB_ATOM_WM_NAME, XCB_ATOM_STRING}}) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, property, type, 0, 1024), nullptr));
        if (reply && reply->type != XCB_ATOM_NONE && reply->format == 8)
            return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                               std::size_t(xcb_get_property_value_length(reply.get())));
    }
    return {};
}

std::optional<std::uint32_t> Display::cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) const {
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, window, property, type, 0, 1), nullptr));
    // A property of another type comes back with its value left out, so the length test rejects it
    // as well as an empty one. The length is in bytes, hence 4 for one 32-bit item.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

bool Display::viewable(xcb_window_t window) const {
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr));
    // The server reports viewable only when all ancestors are mapped too, so a client inside an
    // unmapped frame does not count.
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

std::vector<xcb_window_t> Display::clients_of(pid_t pid) const {
    // Clients sit on the root (unmanaged) or one level down (in the window
    // manager's frame).
    std::vector<xcb_window_t> out;
    auto take = [&](xcb_window_t w) {
        const auto owner = cardinal(w, net_wm_pid_, XCB_ATOM_CARDINAL);
        if (owner && pid_t(*owner) == pid) out.push_back(w);
    };
    for (xcb_window_t top : children(root_)) {
        take(top);
        for (xcb_window_t inner : children(top)) take(inner);
    }
    return out;
}

// The first match wins, in the order clients_of() lists them. Kind::Any passes both tests on the
// transient hint.
std::optional<xcb_window_t> Display::find(pid_t pid, const std::string& title, Kind kind, bool want_viewable) const {
    for (xcb_window_t w : clients_of(pid)) {
        if (title_of(w) != title) continue;
        const bool transient = cardinal(w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW).has_value();
        if ((kind == Kind::TopLevel && transient) || (kind == Kind::Transient && !transient)) continue;
        if (want_viewable && !viewable(w)) continue;
        return w;
    }
    return std::nullopt;
}

std::vector<std::string> Display::titles(pid_t pid) const {
    std::vector<std::string> out;
    for (xcb_window_t w : clients_of(pid))
        if (viewable(w)) out.push_back(title_of(w));
    return out;
}

std::optional<Rect> Display::client_rect(xcb_window_t window) const {
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
    // The geometry's own x and y are relative to the parent, which may be a frame, so the origin
    // is translated to the root. A client at 0 in a frame at x 100 with a border of 2 starts at
    // 102.
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr));
    if (!geometry || !origin) return std::nullopt;
    return Rect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

std::optional<Rect> Display::outer_rect(xcb_window_t window) const {
    // The ancestor just below the root is the window manager's frame; a
    // window's x and y give the outer corner of its border.
    xcb_window_t top = window;
    // Without a frame the loop never advances and the window itself is measured.
    for (auto up = parent(top); up && *up != root_ && *up != XCB_WINDOW_NONE; up = parent(top)) top = *up;
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, top), nullptr));
    if (!geometry) return std::nullopt;
    // X widths leave the border out, so it is added on both sides: 300 wide with a border of 2
    // gives 304.
    const int border = geometry->border_width;
    return Rect{geometry->x, geometry->y, geometry->width + 2 * border, geometry->height + 2 * border};
}

std::optional<xcb_window_t> Display::owner(xcb_window_t window) const {
    const auto owner = cardinal(window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
    if (!owner) return std::nullopt;
    return xcb_window_t(*owner);
}

Rect Display::screen() const {
    const auto root = client_rect(root_);
    return root.value_or(Rect{});
}

std::optional<Rect> Display::close_box(xcb_window_t window) const {
    // twm's frame holds the client and the title bar; the title bar holds
    // the title highlight and the buttons, the one named last rightmost.
    const auto frame = parent(window);
    if (!frame || *frame == root_) return std::nullopt;
    std::optional<Rect> best;
    for (xcb_window_t part : children(*frame)) {
        // The client's own child windows must not be taken for title bar buttons.
        if (part == window) continue;
        for (xcb_window_t button : children(part)) {
            const auto r = client_rect(button);
            // Only square windows qualify, which passes over an oblong title highlight. Of two
            // 17x17 buttons at x 110 and x 380, the second is kept.
            if (r && r->width == r->height && (!best || r->x > best->x)) best = r;
        }
    }
    return best;
}

bool Display::focus(xcb_window_t window) const {
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    xcb_flush(connection_);
    // Setting the focus has no reply, so success shows only by asking who holds it. The match is
    // exact: focus on a child of the window does not count.
    return wait_until(
        [&] {
            Reply<xcb_get_input_focus_reply_t> reply(
                xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
            return reply && reply->focus == window;
        },
        5s);
}

bool Display::managed() const {
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, root_), nullptr));
    // Only one client at a time may select substructure redirect on the root, and window managers
    // do so. all_event_masks joins the selections of all clients.
    return attributes && (attributes->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT) != 0;
}

// --- processes -----------------------------------------------------------------

std::vector<std::string> environment(const std::vector<std::string>& drop, const std::vector<std::string>& add) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        // The "=" keeps a longer name alive: dropping "FOO" removes "FOO=1" but not "FOOBAR=1".
        // Entries in add are only appended, so a variable to be replaced belongs in drop as well.
        const bool dropped = std::any_of(drop.begin(), drop.end(),
                                         [&](const std::string& name) { return entry.rfind(name + "=", 0) == 0; });
        if (!dropped) out.push_back(entry);
    }
    out.insert(out.end(), add.begin(), add.end());
    return out;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& directory, const std::filesystem::path& log) {
    // argv must hold at least the program name. posix_spawnp wants mutable, null-terminated
    // pointer arrays; these point into the copies, which must not change until the spawn is done.
    std::vector<std::string> args = argv, envs = env;
    std::vector<char*> arg_ptrs, env_ptrs;
    for (auto& a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    for (auto& e : envs) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log_path = log.string(), dir_path = directory.string();
    // The child performs these actions in the order added: stdout must be open before stderr is
    // duplicated from it, and a relative log path resolves before the directory changes.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, dir_path.c_str());
    pid_t pid = -1;
    // On failure pid_ stays -1, so started() is false and the other methods do nothing.
    if (posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
    // ended() reaps a child that has already finished; otherwise the blocking waitpid after the
    // kill keeps a zombie from staying behind.
    if (pid_ > 0 && !ended()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool Process::ended() {
    // A child can be reaped only once, so the result is remembered and later calls never wait on
    // that pid again.
    if (ended_ || pid_ <= 0) return ended_;
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) return false;
    ended_ = true;
    // Exit code 3 gives 3, while a child ended by SIGKILL gives -1, the same value as before the
    // end.
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return true;
}

void Process::signal(int number) const {
    // Without the test, a pid of -1 would make kill signal every process the caller may reach.
    if (pid_ > 0) ::kill(pid_, number);
}

bool xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Process tool(argv, environment({}, {}), std::filesystem::current_path(), "/dev/null");
    if (!tool.started()) return false;
    // On timeout, tool's destructor kills the process that is still running.
    if (!wait_until([&] { return tool.ended(); }, 30s)) return false;
    return tool.status() == 0;
}

bool click_at(int x, int y) { return xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }

}  // namespace vellara::testing::x11
