// The windowed program: the host starts the main program on a thread of its
// own; the main program asks for the run parameters in the parameter dialog
// and runs the grid, showing the smoothing and valley progress windows and,
// once the output is written, the surface check.

#include "windowed/windowed_program.hpp"

#include "platform/dialogs.hpp"
#include "platform/host.hpp"
#include "platform/surface_check.hpp"
#include "ui/parameter_dialog.hpp"
#include "ui/templates.hpp"
#include "windowed/surface_check.hpp"

namespace vellara {

namespace {

// One record serves both progress windows in turn.
DIALOG progress_record;

// Moves the open window's bar. Positions come from the pass's threads, one at
// a time; a position already shown is not sent again, so the window is not
// flooded with calls that change nothing.
class BarSink final : public ProgressSink {
public:
    void open(int bar) {
        bar_ = bar;
        shown_ = 0;
    }

    void set_position(std::int32_t position) override {
        if (position == shown_) return;
        shown_ = position;
        try {
            DLGPUTINT(progress_record, bar_, position, DLG_POSITION);
        } catch (const host::HostClosed&) {
            // The window is gone; the pass goes on until the process ends.
        }
    }

private:
    int bar_ = 0;
    std::int32_t shown_ = 0;
};

class WindowedRunHost final : public RunHost {
public:
    void write_line(std::string_view line) override { host::write_line(line); }

    ProgressSink* open_progress(ProgressWindow window) override {
        const bool smoothing = window == ProgressWindow::Smoothing;
        const int bar = smoothing ? ui::kSmoothingBar : ui::kValleyBar;
        if (!DLGLOAD(smoothing ? ui::kSmoothingTemplate : ui::kValleyTemplate, progress_record)) return nullptr;
        DLGPUTINT(progress_record, bar, 0, DLG_RANGEMIN);
        DLGPUTINT(progress_record, bar, 100, DLG_RANGEMAX);
        DLGPUTINT(progress_record, bar, 0, DLG_POSITION);
        DLGMODELESS(progress_record);
        sink_.open(bar);
        return &sink_;
    }

    void close_progress() override { DLGEXIT(progress_record); }

private:
    BarSink sink_;
};

}  // namespace

int windowed_program(RUN_PARAMETERS& parameters, const RunOptions& options) {
    ui::PARAMETER_DIALOG(parameters);
    WindowedRunHost run_host;
    SurfaceCheckCollector check(parameters, ui::parameter_field_warnings(), options.observer);
    RunOptions checked = options;
    checked.observer = &check;
    const RunResult result = run_grid(parameters, run_host, checked);
    if (result.outcome == RunOutcome::FileFailed)
        host::runtime_error(result.file_error ? result.file_error->describe() : std::string("file error"));
    // Up before the end-of-run prompt, which the host shows once this returns.
    if (result.outcome == RunOutcome::Written) host::show_surface_check(check.check(result));
    return 0;
}

}  // namespace vellara
