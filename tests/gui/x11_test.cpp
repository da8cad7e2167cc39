// The windowed program on a real X display with a window manager: the close
// box of the frame while each modal window is up, Enter after a browse, and
// where the parameter dialog opens. The program runs as its own process and
// is driven only through the display.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <set>

#include "support/grid_files.hpp"
#include "support/terrain.hpp"
#include "tests/gui/x11_display.hpp"

namespace vellara::testing {
namespace {

using namespace x11;

// twm with nothing but a close box (f.delete: WM_DELETE_WINDOW to the
// client) at the right of each title bar. New windows go where the program
// asks, or to the next place twm picks, never to a place the user drags out.
// The keyboard focus moves only when the program or the test moves it, not
// when the pointer crosses a window (which would race with the keys sent).
constexpr const char* kTwmConfig = R"(NoDefaults
NoTitleFocus
RandomPlacement
UsePPosition "on"
DecorateTransients
NoGrabServer
TitleFont "fixed"
ResizeFont "fixed"
MenuFont "fixed"
IconFont "fixed"
IconManagerFont "fixed"
RightTitleButton ":delete" = f.delete
)";

constexpr const char* kFrameTitle = "vellara";
constexpr const char* kDialogTitle = "Vellara V 1.0";

// The parameter dialog's buttons in dialog units, as its template has them.
struct Control {
    int x, y, width, height;
};
constexpr Control kOk{225, 150, 52, 14};
constexpr Control kCancel{225, 175, 52, 14};
constexpr Control kInputGrid{169, 21, 72, 14};
constexpr Control kOutputGrid{169, 43, 72, 14};
constexpr int kDialogUnitsWide = 284, kDialogUnitsHigh = 212;

constexpr std::int32_t kNv = 40, kNe = 30;

std::string bytes_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The regular files in a folder.
std::set<std::string> files_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    return names;
}

class OnX11 : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(display.ok()) << "no X display; ctest starts these tests on one of their own (xvfb-run)";
        // The window manager of an earlier test on this display lets go
        // when the server has seen it end.
        ASSERT_TRUE(wait_until([&] { return !display.managed(); })) << "another window manager runs on this display";
        std::random_device random;
        base = std::filesystem::temp_directory_path() / ("vellara-x11-" + std::to_string(random()));
        files = base / "files";
        home = base / "home";
        std::filesystem::create_directories(files);
        std::filesystem::create_directories(home / "runtime");
        std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
        std::ofstream(base / "twmrc") << kTwmConfig;
        wm.emplace(std::vector<std::string>{"twm", "-f", (base / "twmrc").string()},
                   environment({"LC_ALL"}, {"LC_ALL=C"}), base, base / "twm.log");
        ASSERT_TRUE(wm->started()) << "cannot start twm";
        ASSERT_TRUE(wait_until([&] { return display.managed(); })) << "twm did not take over the display";
    }

    void TearDown() override {
        if (base.empty()) return;
        // A sanitizer's report also ends a process with status 1.
        EXPECT_EQ(bytes_of(base / "vellara.log").find("Sanitizer"), std::string::npos);
        if (HasFailure() && program) {
            std::printf("--- the program's windows:");
            for (const std::string& title : display.titles(program->pid())) std::printf(" \"%s\"", title.c_str());
            std::printf("\n--- its output:\n%s\n", bytes_of(base / "vellara.log").c_str());
        }
        program.reset();
        wm.reset();
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }

    // Starts the windowed program in the files folder, with a home of its
    // own (the file dialog keeps its history there).
    void start_program() {
        program.emplace(std::vector<std::string>{VELLARA_WINDOWED_EXE},
                        environment({"QT_QPA_PLATFORM", "HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"},
                                    {"QT_QPA_PLATFORM=xcb", "HOME=" + home.string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string(),
                                     "XDG_RUNTIME_DIR=" + (home / "runtime").string()}),
                        files, base / "vellara.log");
        ASSERT_TRUE(program->started());
    }

    // Waits for a shown window of the program.
    xcb_window_t window(const std::string& title, Kind kind = Kind::Any, std::chrono::milliseconds timeout = 20s) {
        std::optional<xcb_window_t> found;
        wait_until(
            [&] {
                found = display.find(program->pid(), title, kind);
                return found.has_value();
            },
            timeout);
        return found.value_or(0);
    }

    bool gone(xcb_window_t w) {
        return wait_until([&] { return !display.viewable(w); });
    }

    // Whether the parameter dialog lies over the frame's client area with
    // its outer corner at the area's (0, 0), give or take its border.
    bool dialog_over_frame(std::optional<Rect>* client_seen = nullptr, std::optional<Rect>* outer_seen = nullptr) {
        const auto client = display.client_rect(frame);
        const auto outer = display.outer_rect(dialog);
        if (client_seen) *client_seen = client;
        if (outer_seen) *outer_seen = outer;
        return client && outer && client->contains(*outer) && outer->x - client->x <= 4 && outer->y - client->y <= 4;
    }

    // The program with its parameter dialog in place: a user clicks where
    // the dialog has come to rest.
    void start_with_dialog() {
        start_program();
        frame = window(kFrameTitle, Kind::TopLevel);
        ASSERT_NE(frame, 0u) << "no frame window";
        dialog = window(kDialogTitle);
        ASSERT_NE(dialog, 0u) << "no parameter dialog";
        ASSERT_TRUE(wait_until([&] { return dialog_over_frame(); })) << "the dialog is not over the frame";
    }

    // Clicks a control of the parameter dialog, placed from its dialog units
    // by the base units the dialog's size shows.
    bool click(const Control& c) {
        const auto r = display.client_rect(dialog);
        if (!r) return false;
        const int base_x = (r->width * 4 + kDialogUnitsWide / 2) / kDialogUnitsWide;
        const int base_y = (r->height * 8 + kDialogUnitsHigh / 2) / kDialogUnitsHigh;
        return click_at(r->x + (2 * c.x + c.width) * base_x / 8, r->y + (2 * c.y + c.height) * base_y / 16);
    }

    // Keys for a window: it takes the keyboard focus, as a user's click on it
    // would give it.
    bool keys_to(xcb_window_t w) { return display.focus(w); }

    // Types a name into a file dialog (its name field has the focus) and
    // presses Enter.
    bool choose(xcb_window_t file_dialog, const std::filesystem::path& path) {
        return keys_to(file_dialog) && xdotool({"type", "--delay", "2", path.string()}) && xdotool({"key", "Return"});
    }

    bool press_enter_in_dialog() { return keys_to(dialog) && xdotool({"key", "Return"}); }

    // Clicks the frame's close box and returns how long the process took to
    // end afterwards (nullopt when it did not end within ten seconds).
    std::optional<std::chrono::duration<double>> close_frame() {
        const auto box = display.close_box(frame);
        if (!box) {
            ADD_FAILURE() << "the frame has no close box";
            return std::nullopt;
        }
        if (!xdotool({"mousemove", std::to_string(box->centre_x()), std::to_string(box->centre_y())})) {
            ADD_FAILURE() << "xdotool failed";
            return std::nullopt;
        }
        // From before the click leaves xdotool.
        const auto clicked = std::chrono::steady_clock::now();
        if (!xdotool({"click", "1"})) {
            ADD_FAILURE() << "xdotool failed";
            return std::nullopt;
        }
        if (!wait_until([&] { return program->ended(); }, 10s)) return std::nullopt;
        return std::chrono::steady_clock::now() - clicked;
    }

    void write_input() {
        HeaderFields fields;
        fields.NV = kNv;
        fields.NE = kNe;
        write_grid_file(files / "in.grd", fields, synthetic_terrain(kNv, kNe, 11));
    }

    Display display;
    std::filesystem::path base, files, home;
    std::optional<Process> wm, program;
    xcb_window_t frame = 0, dialog = 0;
};

// --- the close box while a modal window is up ----------------------------------

struct CloseCase {
    const char* name;
    // Brings the modal window up from the parameter dialog; returns it.
    xcb_window_t (*reach)(OnX11&);
    int status;            // the exit status closing the frame gives there
    bool existing_output;  // out.grd exists beforehand (and must stay as it was)
};

class CloseBox : public OnX11, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseBox, EndsTheProgramWithinASecondWhileAModalWindowIsUp) {
    const CloseCase& c = GetParam();
    write_input();
    if (c.existing_output) std::ofstream(files / "out.grd") << "an older output";
    const auto before = files_in(files);
    ASSERT_NO_FATAL_FAILURE(start_with_dialog());
    const xcb_window_t modal = c.reach(*this);
    ASSERT_NE(modal, 0u) << "the modal window did not come up";
    ASSERT_TRUE(display.viewable(modal));

    const auto took = close_frame();
    ASSERT_TRUE(took.has_value()) << "the program did not end after its frame's close box";
    std::printf("%s: the process ended %.3f s after the close box was clicked\n", c.name, took->count());
    EXPECT_LT(took->count(), 1.0);
    EXPECT_EQ(program->status(), c.status);
    // Closing in a dialog opens no file: nothing new, and an older output as
    // it was.
    EXPECT_EQ(files_in(files), before);
    if (c.existing_output) {
        EXPECT_EQ(bytes_of(files / "out.grd"), "an older output");
    }
}

xcb_window_t parameter_dialog(OnX11& t) { return t.dialog; }

xcb_window_t open_dialog(OnX11& t) {
    if (!t.click(kInputGrid)) return 0;
    return t.window("Open");
}

xcb_window_t save_dialog(OnX11& t) {
    if (!t.click(kOutputGrid)) return 0;
    return t.window("Save As");
}

xcb_window_t overwrite_prompt(OnX11& t) {
    const xcb_window_t save = save_dialog(t);
    if (!save || !t.choose(save, t.files / "out.grd")) return 0;
    return t.window("Confirm Save As");
}

xcb_window_t chooser_error_box(OnX11& t) {
    // A path longer than the chooser's 254 characters.
    const std::filesystem::path deep = t.files / std::string(200, 'd');
    std::filesystem::create_directories(deep);
    const xcb_window_t open = open_dialog(t);
    if (!open || !t.choose(open, deep / (std::string(60, 'g') + ".grd"))) return 0;
    return t.window("Cannot Open This Dialog");
}

xcb_window_t run_time_error_box(OnX11& t) {
    // OK with no file chosen: the run cannot open the empty input path.
    if (!t.click(kOk)) return 0;
    return t.window("Run-Time Error");
}

xcb_window_t end_prompt(OnX11& t) {
    if (!t.click(kCancel)) return 0;
    return t.window(kFrameTitle, Kind::Transient);
}

INSTANTIATE_TEST_SUITE_P(Frame, CloseBox,
                         ::testing::Values(CloseCase{"ParameterDialog", parameter_dialog, 1, false},
                                           CloseCase{"OpenFileDialog", open_dialog, 1, false},
                                           CloseCase{"SaveAsDialog", save_dialog, 1, false},
                                           CloseCase{"ConfirmSaveAs", overwrite_prompt, 1, true},
                                           CloseCase{"ChooserErrorBox", chooser_error_box, 1, false},
                                           CloseCase{"RunTimeErrorBox", run_time_error_box, 1, false},
                                           CloseCase{"EndPrompt", end_prompt, 0, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- Enter after a browse ----------------------------------------------------------

// After a file was chosen the browse button has the focus; Enter still
// presses OK, the default button, and does not browse again.
struct EnterCase {
    const char* name;
    bool output_chosen;
    const char* window_after;  // what the run shows when it is over
};

class EnterAfterBrowse : public OnX11, public ::testing::WithParamInterface<EnterCase> {};

TEST_P(EnterAfterBrowse, RunsTheDialog) {
    const EnterCase& c = GetParam();
    write_input();
    ASSERT_NO_FATAL_FAILURE(start_with_dialog());
    const xcb_window_t open = open_dialog(*this);
    ASSERT_NE(open, 0u);
    // Nothing of a file dialog stays behind (its name field's completion
    // list would take the next click).
    const std::multiset<std::string> frame_and_dialog{kFrameTitle, kDialogTitle};
    auto shown = [&] {
        const auto titles = display.titles(program->pid());
        return std::multiset<std::string>(titles.begin(), titles.end());
    };
    ASSERT_TRUE(choose(open, files / "in.grd"));
    ASSERT_TRUE(gone(open));
    EXPECT_EQ(shown(), frame_and_dialog);
    if (c.output_chosen) {
        const xcb_window_t save = save_dialog(*this);
        ASSERT_NE(save, 0u);
        ASSERT_TRUE(choose(save, files / "out.grd"));
        ASSERT_TRUE(gone(save));
        EXPECT_EQ(shown(), frame_and_dialog);
    }
    ASSERT_TRUE(display.viewable(dialog));
    ASSERT_TRUE(press_enter_in_dialog());

    // The run ends in its window, unless a file dialog comes up again.
    std::optional<xcb_window_t> after;
    bool browsed = false;
    wait_until(
        [&] {
            after = display.find(program->pid(), c.window_after, Kind::Transient);
            browsed = display.find(program->pid(), "Open") || display.find(program->pid(), "Save As");
            return after || browsed;
        },
        30s);
    EXPECT_FALSE(browsed) << "Enter browsed again";
    ASSERT_TRUE(after.has_value()) << "the run did not end with \"" << c.window_after << "\"";
    if (c.output_chosen) {
        const std::string written = bytes_of(files / "out.grd");
        EXPECT_EQ(written.size(), 512u + 4u * std::size_t(kNv) * std::size_t(kNe));
        EXPECT_EQ(written.substr(0, 512), bytes_of(files / "in.grd").substr(0, 512));
    }
    ASSERT_TRUE(close_frame().has_value());
}

INSTANTIATE_TEST_SUITE_P(Dialog, EnterAfterBrowse,
                         ::testing::Values(
                             // The run cannot create the output it was not given.
                             EnterCase{"InputGridOnly", false, "Run-Time Error"},
                             EnterCase{"BothGrids", true, kFrameTitle}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- the surface check after a run ------------------------------------------------

// Owned by the frame (the window manager keeps it with the frame), on the
// screen whole, up together with the end-of-run prompt, which lies clear of
// it (a user answers No to read the report); and the frame's close box still
// ends the program at once.
TEST_F(OnX11, TheSurfaceCheckBelongsToTheFrameAndStaysUpWithTheEndPrompt) {
    write_input();
    ASSERT_NO_FATAL_FAILURE(start_with_dialog());
    const xcb_window_t open = open_dialog(*this);
    ASSERT_NE(open, 0u);
    ASSERT_TRUE(choose(open, files / "in.grd"));
    ASSERT_TRUE(gone(open));
    const xcb_window_t save = save_dialog(*this);
    ASSERT_NE(save, 0u);
    ASSERT_TRUE(choose(save, files / "out.grd"));
    ASSERT_TRUE(gone(save));
    ASSERT_TRUE(press_enter_in_dialog());

    const xcb_window_t check = window("Surface check", Kind::Transient, 30s);
    ASSERT_NE(check, 0u) << "no surface check after the run";
    const xcb_window_t prompt = window(kFrameTitle, Kind::Transient);
    ASSERT_NE(prompt, 0u) << "no end-of-run prompt";
    EXPECT_EQ(display.owner(check), frame);
    EXPECT_TRUE(display.viewable(check));
    const auto outer = display.outer_rect(check);
    ASSERT_TRUE(outer.has_value());
    EXPECT_TRUE(display.screen().contains(*outer))
        << "the surface check at " << describe(*outer) << " on a screen of " << describe(display.screen());
    EXPECT_EQ(bytes_of(files / "out.grd").size(), 512u + 4u * std::size_t(kNv) * std::size_t(kNe));
    // Where the window manager has put both, title bars and borders included.
    std::optional<Rect> check_at, prompt_at;
    const bool apart = wait_until(
        [&] {
            check_at = display.outer_rect(check);
            prompt_at = display.outer_rect(prompt);
            return check_at && prompt_at && !check_at->overlaps(*prompt_at);
        },
        3s);
    ASSERT_TRUE(check_at && prompt_at);
    EXPECT_TRUE(apart) << "the end prompt at " << describe(*prompt_at) << " over the surface check at "
                       << describe(*check_at);
    EXPECT_TRUE(display.screen().contains(*prompt_at)) << "the end prompt at " << describe(*prompt_at);

    const auto took = close_frame();
    ASSERT_TRUE(took.has_value()) << "the program did not end after its frame's close box";
    EXPECT_LT(took->count(), 1.0);
    EXPECT_EQ(program->status(), 0);
}

// --- where the parameter dialog opens ---------------------------------------------

// At (0, 0) of the frame's client area: the dialog's outer corner there and
// all of it over the frame, also when the window manager places the frame
// only after the dialog was shown (here: the window manager is held up until
// the dialog exists).
class DialogPlacement : public OnX11, public ::testing::WithParamInterface<bool> {};

TEST_P(DialogPlacement, OverTheFramesClientArea) {
    const bool late = GetParam();
    if (late) wm->signal(SIGSTOP);
    ASSERT_NO_FATAL_FAILURE(start_program());
    if (late) {
        const bool created =
            wait_until([&] { return display.find(program->pid(), kDialogTitle, Kind::Any, false).has_value(); });
        wm->signal(SIGCONT);
        ASSERT_TRUE(created) << "the dialog was not created";
    }
    frame = window(kFrameTitle, Kind::TopLevel);
    dialog = window(kDialogTitle);
    ASSERT_NE(frame, 0u);
    ASSERT_NE(dialog, 0u);
    std::optional<Rect> client, outer;
    const bool over = wait_until([&] { return dialog_over_frame(&client, &outer); });
    ASSERT_TRUE(client && outer);
    EXPECT_TRUE(over) << "the dialog at " << describe(*outer) << ", the frame's client area at " << describe(*client);
    ASSERT_TRUE(close_frame().has_value());
    EXPECT_EQ(program->status(), 1);
}

INSTANTIATE_TEST_SUITE_P(Frame, DialogPlacement, ::testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "PlacedLate" : "PlacedAtOnce"); });

}  // namespace
}  // namespace vellara::testing
