/*
 * Runs one grid through its stages and reports how the run ended. run_grid opens the files, checks
 * the header, obtains all memory, derives the limits, loads the values, hands them to shape_grid
 * and saves what comes back. shape_grid changes the grid in place, so each stage works on what the
 * one before it left, and the stage flags in ShapingLimits choose which stages run. Statistics,
 * times and the thread count gather in one RunResult, which is returned on early exits too,
 * holding whatever was filled in by then.
 */
#include "driver/run.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "shaping/numeric.hpp"
#include "shaping/transfer_split.hpp"

namespace vellara {

// A width of 60 on cells of 25 gives 3.4, so 3 cells. A width of 0 still gives 1, so this count
// cannot tell whether valley filling is wanted; run_grid tests the width itself for that.
std::int32_t width_in_cells(float valley_width, float cell_size) {
    return truncate_to_i32(double(valley_width) / double(cell_size) + 1.0);
}

// A slope of 5 with DE 25 gives 1.25. DE comes in as the header's double, not as the rounded
// cell_size, so that only the final result is rounded.
float max_height_step(float slope, double de) { return float(double(slope) * de / 100.0); }

// Zero and negative requests both mean every core. The library may report 0 cores when it cannot
// tell, hence the fallback to 1.
int resolve_threads(int requested) {
    if (requested > 0) return requested;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? int(cores) : 1;
}

namespace {

using Clock = std::chrono::steady_clock;

RunResult failed(RunResult result, FileError error) {
    result.outcome = RunOutcome::FileFailed;
    result.file_error = std::move(error);
    return result;
}

}  // namespace

// rows must be filled before columns is copied from it, and both before matching() reads them. The
// within-limits and lowest stages stay off; a caller switches them on afterwards.
ShapingLimits ShapingLimits::uniform(const RunDerived& derived, bool valley_stage) {
    ShapingLimits limits;
    limits.rows = {derived.max_step_change, derived.max_height_step, kIterationLimit, DUMMY_VALUE};
    limits.columns = limits.rows;
    limits.row_valleys = {derived.width_in_cells, kRepetitions};
    limits.column_valleys = limits.row_valleys;
    limits.valley_stage = valley_stage;
    limits.within = WithinLimitsParameters::matching(limits.rows, limits.columns);
    return limits;
}

// Halving tries 6, 3, then 1, and ends when 1 / 2 gives 0. The 0 in the maximum keeps two negative
// counts from turning into a huge unsigned length. On failure `threads` keeps the value it came
// with.
std::optional<Workspace> allocate_workspace(const GridArray& grid, int& threads) {
    // A grid without cells has no profiles, whatever its other count says.
    const std::size_t longest = std::size_t(std::max({grid.ne(), grid.nv(), 0}));
    // Every thread has work arrays of its own. When they do not all fit, fewer
    // threads do the same work: the result does not depend on their number.
    for (int t = std::max(threads, 1); t >= 1; t /= 2) {
        if (auto work = Workspace::allocate(t, longest)) {
            threads = work->threads();
            return work;
        }
    }
    return std::nullopt;
}

RunOutcome shape_grid(GridArray& grid, const Workspace& work, const ShapingLimits& limits, RunHost& host,
                      RunObserver* observer, RunResult& result) {
    ProgressSink* bar = nullptr;
    auto started = Clock::now();
    // The lowest stage starts from the unsmoothed terrain, so this block is skipped, yet the
    // observer's smoothed() is still called below.
    if (!limits.lowest_stage) {
        bar = host.open_progress(ProgressWindow::Smoothing);
        if (!bar) {
            host.write_line(message::line(message::kProgressWindowNotFound));
            return RunOutcome::DialogMissing;
        }
        // Each of the four passes owns a quarter of the bar, starting at 0, 25, 50 and 75. Round 0
        // fills statistics slots 0 and 1, round 1 slots 2 and 3.
        float base = 0.0f;
        for (int round = 0; round < 2; ++round) {
            result.smoothing[2 * std::size_t(round)] = FILROW(grid, work, limits.rows, base, bar);
            base = float(base + 25.0f);
            result.smoothing[2 * std::size_t(round) + 1] = FILCOL(grid, work, limits.columns, base, bar);
            base = float(base + 25.0f);
        }
        result.times.smoothing = Clock::now() - started;
        host.close_progress();
    }
    if (observer) observer->smoothed(grid);

    if (limits.valley_stage) {
        bar = host.open_progress(ProgressWindow::Valley);
        // By now the grid may already be smoothed, so a caller must go by the returned outcome and
        // not save the grid on anything but Written.
        if (!bar) {
            host.write_line(message::line(message::kProgressWindowNotFound));
            return RunOutcome::DialogMissing;
        }
        started = Clock::now();
        result.valleys[0] = FILL_VALLEY_ROW(grid, work, limits.row_valleys, 0.0f, bar);
        result.valleys[1] = FILL_VALLEY_COL(grid, work, limits.column_valleys, 50.0f, bar);
        result.times.valleys = Clock::now() - started;
        host.close_progress();
    }
    // Either flag leads to the same engine; what differs is the surface it starts from, smoothed
    // or not.
    if (limits.within_limits_stage || limits.lowest_stage) {
        if (observer) observer->before_within_limits(grid);
        bar = host.open_progress(ProgressWindow::Lowest);
        if (!bar) {
            host.write_line(message::line(message::kProgressWindowNotFound));
            return RunOutcome::DialogMissing;
        }
        started = Clock::now();
        LowestParameters parameters;
        parameters.limits = limits.within;
        result.lowest = lowest_surface(grid, work, parameters, bar);
        result.times.within_limits = Clock::now() - started;
        // Closed before the memory check, so the window goes away on the failing path as well.
        host.close_progress();
        if (result.lowest->out_of_memory) {
            host.write_line(message::line(message::kTooMuchMemory));
            return RunOutcome::OutOfMemory;
        }
    }
    if (observer) observer->processed(grid);
    return RunOutcome::Written;
}

RunResult run_grid(const RUN_PARAMETERS& parameters, RunHost& host, const RunOptions& options) {
    RunResult result;
    result.threads = resolve_threads(options.threads);
    const std::string input_path = RUN_PARAMETERS::path_of(parameters.input_path);
    const std::string output_path = RUN_PARAMETERS::path_of(parameters.output_path);

    GridFile input;
    if (auto error = GridFile::open_input(input_path, input)) return failed(std::move(result), *error);

    // Replacing the output would destroy the input before it is read.
    if (!output_path.empty() && names_same_file(input, output_path)) {
        host.write_line(message::line(message::kSameFile));
        result.outcome = RunOutcome::SameFile;
        return result;
    }
    GridFile output;
    if (auto error = GridFile::create_output(output_path, output)) return failed(std::move(result), *error);

    GRID_HEADER header;
    if (auto error = read_header(input, header)) return failed(std::move(result), *error);
    const std::int64_t length = input.size();
    if (!is_accepted(header, length)) {
        host.write_line(message::line(message::kNotFloating));
        host.write_line(message::line(message::kNotKx1));
        result.outcome = RunOutcome::Rejected;
        return result;
    }

    // Grid and work arrays are obtained before the header is written, so running out of memory
    // here puts nothing into the output. allocate_workspace may lower result.threads to the number
    // it really got.
    GridArray grid = GridArray::allocate(header.NV, header.NE);
    std::optional<Workspace> work;
    if (grid.ok()) work = allocate_workspace(grid, result.threads);
    if (!grid.ok() || !work) {
        host.write_line(message::line(message::kTooMuchMemory));
        result.outcome = RunOutcome::OutOfMemory;
        return result;
    }

    if (auto error = write_header(output, header)) return failed(std::move(result), *error);

    RunDerived derived;
    derived.cell_size = float(header.DE);
    // Uses the rounded cell size, unlike the height step below. A DE of 1e-50 becomes 0 here, and
    // a positive width then gives an infinite quotient, held at the top of the 32-bit range.
    derived.width_in_cells = width_in_cells(parameters.valley_width, derived.cell_size);
    derived.max_height_step = max_height_step(parameters.slope, header.DE);
    derived.max_step_change = parameters.rate_of_change;
    result.derived = derived;
    if (options.observer) options.observer->accepted(header, derived);

    auto started = Clock::now();
    if (auto error = LOADGRD(input, grid, transfer_split(work->team()))) return failed(std::move(result), *error);
    result.times.load = Clock::now() - started;
    if (options.observer) options.observer->loaded(grid);

    // A width that is zero, negative or NaN fails this comparison and leaves the valley stage out.
    ShapingLimits limits = ShapingLimits::uniform(derived, parameters.valley_width > 0.0f);
    limits.within_limits_stage = options.within_limits;
    result.outcome = shape_grid(grid, *work, limits, host, options.observer, result);
    if (result.outcome != RunOutcome::Written) return result;

    started = Clock::now();
    if (auto error = UNLOADGRD(output, grid, transfer_split(work->team()))) return failed(std::move(result), *error);
    // Closing can fail too, so the run counts as Written only after it succeeds, and its time
    // belongs to the save.
    if (auto error = output.close()) return failed(std::move(result), *error);
    result.times.save = Clock::now() - started;
    result.outcome = RunOutcome::Written;
    return result;
}

}  // namespace vellara
