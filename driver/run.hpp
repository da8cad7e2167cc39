#pragma once
// One run of the tool, from the chosen files to the saved output grid: open
// both files, accept or reject the input, load, smooth, fill narrow valleys
// and save. The windowed program and the batch command both drive it; what
// they show of it goes through RunHost.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "grid/grid_array.hpp"
#include "grid/grid_header.hpp"
#include "grid/grid_io.hpp"
#include "lowest/lowest.hpp"
#include "parameters/run_parameters.hpp"
#include "shaping/passes.hpp"
#include "shaping/progress.hpp"
#include "shaping/within_limits.hpp"

namespace vellara {

enum class ProgressWindow { Smoothing, Valley, Lowest };

class RunHost {
public:
    virtual ~RunHost() = default;
    // One console line, already formed (a blank, then the message text).
    virtual void write_line(std::string_view line) = 0;
    // Opens a progress window with its bar at 0 of 0..100 and returns the sink
    // its bar is moved through, or null when its template cannot be loaded.
    virtual ProgressSink* open_progress(ProgressWindow window) = 0;
    virtual void close_progress() = 0;
};

// The numbers a run derives from the header and the parameters.
struct RunDerived {
    float cell_size = 0.0f;  // DE rounded to single precision
    std::int32_t width_in_cells = 0;
    float max_height_step = 0.0f;  // S
    float max_step_change = 0.0f;  // D
};

// Optional taps into a run, for reports; the grid they see is the run's own.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    virtual void accepted(const GRID_HEADER&, const RunDerived&) {}
    virtual void loaded(const GridArray&) {}
    // After the four smoothing passes, before any valley filling.
    virtual void smoothed(const GridArray&) {}
    // Before the limits stage, when the run has one: the surface as the
    // smoothing and valley stages leave it.
    virtual void before_within_limits(const GridArray&) {}
    // After the last stage, before saving.
    virtual void processed(const GridArray&) {}
};

struct RunOptions {
    int threads = 0;  // 0: every core
    RunObserver* observer = nullptr;
    // Ends the run with the limits stage (enforce_limits), with the run's own
    // S and D along rows and columns.
    bool within_limits = false;
};

enum class RunOutcome {
    Written,        // the output holds header and processed values
    Rejected,       // the input is not a grid the tool processes
    OutOfMemory,    // also: the limits stage's work arrays could not be had
    DialogMissing,  // a progress window could not be opened
    SameFile,       // the output path names the input file
    FileFailed,     // a file could not be opened, read or written
};

struct StageTimes {
    std::chrono::duration<double> load{}, smoothing{}, valleys{}, within_limits{},
        save{};  // within_limits: either engine
};

struct RunResult {
    RunOutcome outcome = RunOutcome::FileFailed;
    std::optional<FileError> file_error;
    std::optional<RunDerived> derived;
    std::array<PassStatistics, 4> smoothing{};
    std::array<PassStatistics, 2> valleys{};
    std::optional<WithinLimitsResult> within_limits;  // set when the greedy limits stage ran
    std::optional<LowestResult> lowest;               // set when the lowest-surface engine ran
    StageTimes times;
    int threads = 1;
};

// Width in cells: INT(valley width / cell size + 1), in double precision from
// the two single-precision values. Defined for every input: NaN gives 0 and
// quotients beyond the 32-bit range are held at its ends.
std::int32_t width_in_cells(float valley_width, float cell_size);
// Maximum height step: slope x DE / 100 in double precision, rounded once.
float max_height_step(float slope, double de);

int resolve_threads(int requested);

// The limits the passes of one run use, rows and columns each their own.
struct ShapingLimits {
    SmoothingParameters rows, columns;
    ValleyParameters row_valleys, column_valleys;
    bool valley_stage = false;  // the valley width is greater than 0
    // The limits stage after the valleys: off unless asked for. `within`
    // holds its limits; uniform() makes them those of the smoothing. It
    // makes the lowest surface within the limits at or above the surface the
    // valleys leave.
    bool within_limits_stage = false;
    // The lowest surface above the terrain itself: no smoothing; the valleys,
    // when valley_stage, bridged on the terrain first; then the lowest
    // surface within `within`'s limits above that floor.
    bool lowest_stage = false;
    WithinLimitsParameters within;

    // The same derived limits along rows and columns, as the header's one
    // cell size gives them.
    static ShapingLimits uniform(const RunDerived& derived, bool valley_stage);
};

// Work arrays for up to `threads` threads; fewer when they do not all fit,
// with `threads` set to the number allocated. Nothing when not even one fits.
std::optional<Workspace> allocate_workspace(const GridArray& grid, int& threads);

// The heart of every run: the four smoothing passes (rows, columns, rows,
// columns) in the smoothing window, then, for a valley stage, the row and
// column valley passes in the valley window, then, when asked for, the limits
// stage (no window of its own). Both front ends call it, so a grid they both
// accept gets the same bits. Returns Written, DialogMissing when a progress
// window cannot be opened, or OutOfMemory when the limits stage's work arrays
// cannot be had (the grid is then as the valley stage left it).
RunOutcome shape_grid(GridArray& grid, const Workspace& work, const ShapingLimits& limits, RunHost& host,
                      RunObserver* observer, RunResult& result);

RunResult run_grid(const RUN_PARAMETERS& parameters, RunHost& host, const RunOptions& options = {});

}  // namespace vellara
