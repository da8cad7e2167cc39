/*
 * Carries one batch job from the parsed request to an exit status: the grid is loaded, limits are
 * derived from its cells, the surface is shaped in memory, and the results are staged and then
 * committed together. One object holds the state of the run, and each stage returns either
 * nothing, to go on, or the exit status that ends it. The order of the stages matters, because
 * limits need the loaded cells, the report needs the shaped grid, and targets are replaced in the
 * last step. A pipe or device is the exception: the grid is written to it directly while saving.
 * Warnings gather along the way so that the report and the picture can repeat them.
 */
#include "batch/batch.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "batch/options.hpp"
#include "cli/collisions.hpp"
#include "cli/interrupts.hpp"
#include "cli/usage.hpp"
#include "driver/cell_geometry.hpp"
#include "driver/number_warnings.hpp"
#include "driver/run.hpp"
#include "grid/staged_output.hpp"
#include "raster/raster.hpp"
#include "report/report.hpp"
#include "shaping/transfer_split.hpp"
#ifdef VELLARA_HAVE_PREVIEW
#include "report/preview.hpp"
#endif

namespace vellara {

namespace {

// Threads beyond this many per core only add overhead.
constexpr int kThreadsPerCore = 4;

// A plain function, so that it can be handed to set_transfer_hook; the stage names then reach the
// same test pause that the stages below call directly.
void transfer_pause(const char* stage) { pause_for_tests(stage); }

// The two progress windows as a line on a terminal, redrawn when the
// position changes.
class TerminalProgress final : public RunHost, public ProgressSink {
public:
    // With live false nothing is drawn by set_position, but write_line still prints, so messages
    // survive --quiet and redirected streams.
    TerminalProgress(std::ostream& out, std::ostream& err, bool live) : out_(out), err_(err), live_(live) {}

    // Flushed at once, so that a message is out even if a long pass or a stop follows it.
    void write_line(std::string_view line) override { out_ << line << '\n' << std::flush; }

    // The object is its own sink, so only one window can be open at a time: the next call
    // overwrites the caption and the last drawn position.
    ProgressSink* open_progress(ProgressWindow window) override {
        const bool smoothing = window == ProgressWindow::Smoothing;
        caption_ = smoothing                          ? "Filtering Grid..."
                   : window == ProgressWindow::Valley ? "Removing Oscillations..."
                                                      : "Lowest surface...";
        // No real position is -1, so the set_position(0) that follows is not dropped as a repeat
        // and the line appears at 0% at once.
        shown_ = -1;
        set_position(0);
        pause_for_tests(smoothing ? "smoothing" : window == ProgressWindow::Valley ? "valleys" : "lowest");
        return this;
    }

    void close_progress() override {
        // The newline ends the redrawn line so that later text starts on its own. When nothing was
        // drawn, or the window is already closed, shown_ is -1 and no blank line is added.
        if (live_ && shown_ >= 0) err_ << '\n' << std::flush;
        shown_ = -1;
    }

    void set_position(std::int32_t position) override {
        if (!live_ || position == shown_) return;
        shown_ = position;
        // The carriage return goes back over the old text instead of adding a line. The fixed
        // width of three keeps "  5%" and "100%" equally long, so no stale character is left
        // behind.
        err_ << '\r' << caption_ << ' ' << std::setw(3) << position << '%' << std::flush;
    }

private:
    std::ostream& out_;
    std::ostream& err_;
    bool live_;
    const char* caption_ = "";
    std::int32_t shown_ = -1;
};

using cli::in_quotes;
using cli::in_words;

// One side output (--report-json, --preview): where it goes.
struct SideOutput {
    // Opens each message about this output, and report() compares it as text to choose between the
    // JSON and the picture.
    const char* option;
    std::string path;
    // Resolved in check_files; left at its default when to_stdout is set, so it must not be
    // compared or staged then.
    OutputTarget target;
    bool to_stdout = false;
};

// Meant for a single execute(): the lists of warnings, side outputs and staged files only grow,
// and nothing resets them between runs.
class BatchRun {
public:
    // The request and both streams are kept by reference and must outlive this object. Progress is
    // drawn only on a terminal and without --quiet.
    BatchRun(const BatchRequest& request, std::ostream& out, std::ostream& err, bool terminal)
        : request_(request), out_(out), err_(err), host_(out, err, terminal && !request.quiet) {}

    // The first stage that returns a status ends the run. In the last line report() runs first, as
    // the argument, so its side files are staged before the commit. Its status passes through
    // put_in_place unless the commit itself fails, which gives 1 instead.
    int execute() {
        if (auto status = check_files()) return *status;
        if (auto status = read_input()) return *status;
        if (auto status = prepare_limits()) return *status;
        if (auto status = shape()) return *status;
        if (auto status = save()) return *status;
        return put_in_place(report());
    }

private:
    // Exit statuses.
    static constexpr int kWritten = 0, kStopped = 1, kUsage = 2, kOver = 3, kSideOutputFailed = 4;

    // Where the limits came from, when the aircraft's terms gave them.
    std::vector<std::string> aircraft_lines() const {
        // Reads limits_, so it must be called after the acceleration has been turned into a step
        // change there. The list is empty when neither a climb rate nor an acceleration was given.
        std::vector<std::string> lines;
        const BatchRequest::Aircraft& a = request_.aircraft;
        char text[400];
        // A tailwind adds to the airspeed: 60 m/s with a tailwind of 10 m/s covers the ground at
        // 70 m/s.
        const double ground = a.speed + a.tailwind;
        // The slope is taken from the request and only explained here. A climb of 3.5 m/s at a
        // ground speed of 70 m/s stands for 100 x 3.5 / 70 = 5 %.
        if (a.climb) {
            std::snprintf(
                text, sizeof text, "slope %.4f %% = 100 x climb rate %.4f m/s / ground speed %.4f m/s (%s at %s%s%s)",
                double(request_.parameters.slope), a.climb_rate, ground, a.climb_text.c_str(), a.speed_text.c_str(),
                a.tailwind_text.empty() ? "" : " with a tailwind of ", a.tailwind_text.c_str());
            lines.push_back(text);
        }
        if (a.accel) {
            // On a geographic grid the cell width along rows differs from row to row, so the one
            // figure shown is that of the columns, and the text adds that rows have their own. As
            // an example, 0.1 g with 100 m cells at 50 m/s gives 0.1 x 9.80665 x (100 / 50)^2,
            // about 3.92 per cell.
            const ProfileSpacing& every =
                geometry_.kind == CellGeometry::Kind::Geographic ? geometry_.columns : geometry_.uniform;
            std::snprintf(text, sizeof text,
                          "maximum step change %.6g per cell = %.4g g x 9.80665 m/s2 x (cell %.6g m / ground speed "
                          "%.4f m/s)^2%s",
                          double(limits_.plain.max_step_change), a.accel_g, every.width_cell, ground,
                          limits_.row_changes.empty() ? "" : " along columns; each row by its own cell width");
            lines.push_back(text);
        }
        return lines;
    }

    // Lines at an azimuth, sampled one cell apart: exactly the rows' and
    // columns' spacing and step on a grid of square cells.
    LineRequest line_request(double azimuth) const {
        LineRequest line;
        line.azimuth_degrees = azimuth;
        if (geometry_.kind == CellGeometry::Kind::Geographic && !geometry_.rows.empty()) {
            // One spacing has to stand for all rows, so the middle one is taken: index 50 of 101
            // rows.
            line.element_spacing = geometry_.rows[geometry_.rows.size() / 2].slope_cell;
            line.vector_spacing = geometry_.columns.slope_cell;
            // The smaller of the two spacings, so that sampling along the line is no coarser than
            // the grid in either direction.
            line.step = std::min(line.element_spacing, line.vector_spacing);
            // The height allowed per step depends on the length of the step, so it is worked out
            // anew for this one rather than taken from the columns or rows.
            line.max_height_step = max_height_step(request_.parameters.slope, line.step);
        } else {
            // With a single spacing the plain limit already belongs to this step and can be used
            // as it is.
            line.element_spacing = line.vector_spacing = line.step = geometry_.uniform.slope_cell;
            line.max_height_step = limits_.plain.max_height_step;
        }
        return line;
    }

    // The text is kept even under --quiet, which silences only the error stream; the report and
    // the picture still show it.
    void warn(const std::string& text) {
        warnings_.push_back(text);
        if (!request_.quiet) err_ << "vellara-batch: warning: " << text << '\n';
    }
    // Prints whatever --quiet says and returns the status, so that a stage can end the run with
    // one return statement.
    int fail(const std::string& text) {
        err_ << "vellara-batch: " << text << '\n';
        return kStopped;
    }
    // The same as fail() but with status 2, for what the command line asked for rather than what
    // went wrong while running.
    int usage(const std::string& text) {
        err_ << "vellara-batch: " << text << '\n';
        return kUsage;
    }

    // The input must exist and be a regular file; every output must have a
    // folder to go to and must name neither the input nor another output.
    // Checked before anything is read or written.
    std::optional<int> check_files() {
        // Done before any file is opened, so a CRS that cannot be understood ends the run first.
        // The WKT is kept for read_input, which puts it on the loaded grid.
        if (!request_.crs.empty()) {
            std::string why;
            const auto wkt = crs_from_user(request_.crs, why);
            if (!wkt) return usage("--crs: " + why);
            given_crs_ = *wkt;
        }
        // Opened to show that the input can be read and to learn its device and inode numbers.
        // read_input later opens it again by its path.
        GridFile input;
        if (auto error = GridFile::open_input(request_.input, input)) return fail(error->describe());
        struct stat in {};
        if (::fstat(input.fd(), &in) != 0) return fail("cannot open file " + in_quotes(request_.input));

        std::string why;
        auto format = output_request_for(request_.output, request_.output_driver, why);
        if (!format) return usage("--of " + request_.output_driver + ": " + why);
        output_format_ = *format;
        if (auto error = OutputTarget::resolve(request_.output, output_)) return fail(error->describe());
        // Device and inode identify a file however it is spelled, so a symbolic link, a hard link
        // or a path with ".." to the input is caught too.
        if (output_.same_file_as_existing(in.st_dev, in.st_ino)) {
            host_.write_line(message::line(message::kSameFile));
            return fail(in_quotes(request_.output) + " names the input file; it was not touched");
        }
        if (output_.in_place) {
            if (output_format_.format != OutputFormat::Geosoft)
                return usage(in_quotes(request_.output) +
                             " is a pipe or a device; only a Geosoft grid can be written to it");
            // A stream has no folder of its own in which sidecars could lie beside it.
            output_format_.sidecars = false;
            // Opened now, so that a pipe nobody reads fails at once rather
            // than after the whole run; written through this descriptor.
            if (auto error = GridFile::create_output(output_.resolved, in_place_output_)) {
                // The error would name the resolved path; the user gets back the name that was
                // typed.
                error->path = request_.output;
                return fail(error->describe());
            }
        }

        // A name as long as a name may be leaves no room for ".hdr" or ".xml".
        const std::size_t slash = output_.resolved.find_last_of('/');
        // Only the last path component counts towards the limit. For "/data/out.grd" the slash is
        // at 5, so 13 - 6 = 7. With a NAME_MAX of 255, a name of 251 bytes still has room for the
        // four of a sidecar's extension, and one of 252 does not.
        const std::size_t name_length = output_.resolved.size() - (slash == std::string::npos ? 0 : slash + 1);
        if (output_format_.format == OutputFormat::Geosoft && output_format_.sidecars && name_length + 4 > NAME_MAX) {
            output_format_.sidecars = false;
            warn(
                "the output's name is too long for the .hdr and .xml sidecars beside it: GIS programs will not "
                "place the grid");
        }
        // The report goes in before the picture; the comparison of the two further down relies on
        // that order. A path of "-" means standard output.
        if (!request_.report_json.empty())
            sides_.push_back({"--report-json", request_.report_json, {}, request_.report_json == "-"});
        if (!request_.preview.empty()) sides_.push_back({"--preview", request_.preview, {}, false});
#ifndef VELLARA_HAVE_PREVIEW
        if (!request_.preview.empty())
            return usage("--preview: this build cannot draw pictures (it was built without Qt)");
#endif
        for (SideOutput& side : sides_) {
            // Standard output has no target to resolve or compare.
            if (side.to_stdout) continue;
            if (auto error = OutputTarget::resolve(side.path, side.target))
                return usage(std::string(side.option) + ": " + error->describe());
            // Side outputs are staged and committed with the grid, which calls for a file that can
            // be replaced.
            if (side.target.in_place)
                return usage(std::string(side.option) + ": " + in_quotes(side.path) +
                             " is a pipe or a device, not a file");
            if (side.target.same_file_as_existing(in.st_dev, in.st_ino))
                return usage(std::string(side.option) + ": " + in_quotes(side.path) + " names the input file");
            if (side.target.same_file_as(output_))
                return usage(std::string(side.option) + ": " + in_quotes(side.path) + " names the output grid");
        }
        // Two entries exist only when both options were given, and then the first is the report
        // and the second the picture. A report on standard output has no target to compare with.
        if (sides_.size() == 2 && !sides_[0].to_stdout && sides_[1].target.same_file_as(sides_[0].target))
            return usage("--preview: " + in_quotes(sides_[1].path) + " names the same file as --report-json");
        // The sidecars too: the input's, the output's, and what GDAL keeps beside them.
        std::vector<cli::RunFile> files =
            cli::run_files("the input", request_.input, files_read_for(request_.input), false);
        // A pipe or device has just this one name. For a file the list is replaced by the grid and
        // its sidecars, worked out from the resolved path, and the first entry is set back to the
        // typed name for messages.
        std::vector<std::string> made{request_.output};
        if (!output_.in_place) {
            made = files_written_for(output_.resolved, output_format_);
            made.front() = request_.output;
        }
        for (cli::RunFile& f : cli::run_files("the output", request_.output, made, true)) files.push_back(std::move(f));
        for (const SideOutput& side : sides_)
            if (!side.to_stdout) files.push_back({side.path, side.option, side.path, true});
        // Runs over the input's files, the output's files and the side outputs in one list, so a
        // clash between a sidecar and, say, the picture is found as well as one between the main
        // files.
        if (auto clash = cli::collision(files)) return usage(*clash + "; nothing was touched");

        // Until the commit begins these targets still hold their old contents, and the text given
        // to set_interrupt_report says so. put_in_place replaces that text as files are placed.
        unchanged_ = {request_.output};
        for (const SideOutput& side : sides_)
            if (!side.to_stdout) unchanged_.push_back(side.path);
        set_interrupt_report(in_words(unchanged_) + (unchanged_.size() == 1 ? " was" : " were") + " left unchanged");
        return std::nullopt;
    }

    // Threads for moving the values between a file and the grid: the ones
    // asked for, at most one per core (the work is bound by memory).
    int transfer_threads() const { return std::min(resolve_threads(request_.threads), resolve_threads(0)); }

    // Loads the grid into raster_ and settles what later stages rely on: a usable DV, the CRS to
    // be written, and preview positions that lie inside the grid.
    std::optional<int> read_input() {
        set_transfer_hook(transfer_pause);
        // With 16 threads asked for on 8 cores this team gets min(16, 8) = 8, while shaping may
        // still use all 16.
        TransferTeam team(transfer_threads());
        if (auto error = read_raster(request_.input, raster_, team.split())) {
            // The message lines go to the output stream through the host and the cause goes to the
            // error stream, so a grid that fails to load can put text on both.
            switch (error->kind) {
                case RasterError::Kind::File:
                    return fail(error->file.describe());
                case RasterError::Kind::OutOfMemory:
                    host_.write_line(message::line(message::kTooMuchMemory));
                    return fail("not enough memory for the grid in " + in_quotes(request_.input));
                case RasterError::Kind::Rejected:
                    host_.write_line(message::line(message::kNotFloating));
                    host_.write_line(message::line(message::kNotKx1));
                    return fail(in_quotes(request_.input) + " cannot be read as a grid: " + error->reason);
            }
        }
        pause_for_tests("loaded");
        // Turned into warnings so that the reader's remarks also reach the report.
        for (const std::string& note : raster_.notes) warn(note);
        // The windowed program takes DE both ways and never reads DV; a DV of
        // 0 is the same reading, written so that other programs can place
        // the grid (the windowed program's own form keeps its header).
        if (raster_.georef.dv == 0.0) raster_.georef.dv = raster_.georef.de;
        // The two heights add up: a sidecar height of 100 m and a clearance of 50 m put the
        // written surface 150 m above the one it was made from. save() records the same sum.
        if (raster_.survey_height && request_.clearance != 0.0) {
            char text[300];
            std::snprintf(text, sizeof text,
                          "the input already includes a survey height of %g m (its sidecar says so); --clearance %g "
                          "adds to it: the written surface lies %g m above the surface it was made from",
                          *raster_.survey_height, request_.clearance, *raster_.survey_height + request_.clearance);
            warn(text);
        }
        // The names are compared rather than the WKT, since one CRS can be written in several
        // ways. The given CRS replaces the stored one whether or not a warning is due, and only
        // the label changes here, not the coordinates or cells.
        if (!given_crs_.empty()) {
            if (!raster_.georef.crs_wkt.empty() && crs_facts(raster_.georef.crs_wkt).name != crs_facts(given_crs_).name)
                warn("--crs " + request_.crs + " replaces the input's own CRS (" +
                     crs_facts(raster_.georef.crs_wkt).name + ")");
            raster_.georef.crs_wkt = given_crs_;
        }
        const GridArray& grid = raster_.grid;
        // Positions count from 1, so the number of vectors is itself allowed. A 0 passes too and
        // reaches the picture as -1, because one is subtracted there.
        if (request_.preview_row > grid.nv())
            return usage("--preview-row " + std::to_string(request_.preview_row) + ": the grid has " +
                         std::to_string(grid.nv()) + " vectors");
        if (request_.preview_col > grid.ne())
            return usage("--preview-col " + std::to_string(request_.preview_col) + ": the grid has " +
                         std::to_string(grid.ne()) + " elements");
        return std::nullopt;
    }

    // Each step feeds the next: geometry gives the spacings, the spacings give the limits, the
    // acceleration then sets the step change, and only after that are the limits described and
    // checked for odd values.
    std::optional<int> prepare_limits() {
        const GridArray& grid = raster_.grid;
        std::string why;
        if (!cell_geometry(raster_.georef, grid.nv(), request_.cell_units, geometry_, why)) return fail(why);
        limits_ = derive_limits(geometry_, request_.parameters);
        const Georeference& g = raster_.georef;
        // Geographic grids are left out because their rows and columns each have their own
        // spacing. Sizes that are not finite or not positive are not compared, and a DV of 0 was
        // already set to DE on loading, so it raises no warning.
        if (geometry_.kind != CellGeometry::Kind::Geographic && std::isfinite(g.de) && std::isfinite(g.dv) &&
            g.de > 0.0 && g.dv > 0.0 && g.de != g.dv) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "the cells are not square (%.10g along rows, %.10g along columns): the cell size along "
                          "rows is taken for both directions, as the windowed program takes DE",
                          g.de, g.dv);
            warn(text);
        }
        const BatchRequest::Aircraft& a = request_.aircraft;
        // Must come after derive_limits, whose assignment would otherwise overwrite the step
        // change set here.
        if (a.accel) limits_.set_step_change_from_acceleration(geometry_, a.accel_g, a.speed + a.tailwind);
        limits_from_ = aircraft_lines();
        GridShape shape{grid.ne(), grid.nv(), raster_.georef.de};
        // When the file had a Geosoft header, its own NE and NV are judged instead of the loaded
        // grid's dimensions, so the check sees the numbers as stored.
        if (raster_.source.geosoft_header) {
            shape.ne = raster_.source.geosoft_header->NE;
            shape.nv = raster_.source.geosoft_header->NV;
        }
        SanityContext context;
        // The units count as known when the geometry was settled in some other way than as stored,
        // or when the user explicitly asked for stored units.
        context.crs_known =
            geometry_.kind != CellGeometry::Kind::AsStored || request_.cell_units == CellUnits::AsStored;
        for (const std::string& w : suspicious_numbers(shape, limits_.plain, request_.parameters, context)) warn(w);
        // Marks the limits as doubtful in the report when the unit of the cell size is unknown and
        // its value looks like degrees.
        limits_doubtful_ = !context.crs_known && looks_like_degrees(raster_.georef.de);

        const int cores = resolve_threads(0);
        const int requested = resolve_threads(request_.threads);
        // The 1 keeps the bound, and so the thread count, from falling to zero on a grid without
        // cells.
        const std::int64_t profiles = std::max<std::int64_t>({grid.nv(), grid.ne(), 1});
        // The smallest of three bounds. With 64 asked for on 8 cores, a grid of 500 by 300 gets
        // min(64, 32, 500) = 32 threads, and one of 20 by 12 gets min(64, 32, 20) = 20.
        threads_ = int(std::min<std::int64_t>({requested, std::int64_t(kThreadsPerCore) * cores, profiles}));
        if (request_.verbose) {
            // Enough digits for a printed float to be read back as the same value. The stream
            // belongs to the caller, so the old precision is restored below.
            const auto old = err_.precision(std::numeric_limits<float>::max_digits10);
            err_ << "input: " << raster_.source.description << '\n'
                 << "grid: " << grid.ne() << " elements x " << grid.nv() << " vectors, cell size " << raster_.georef.de
                 << '\n'
                 << "cell sizes: " << geometry_.description << '\n';
            if (limits_.by_row) {
                err_ << "maximum height step: " << limits_.min_step() << " to " << limits_.max_step()
                     << " along rows (one per row), " << limits_.plain.max_height_step << " along columns\n"
                     << "maximum step change: " << limits_.plain.max_step_change << '\n'
                     << "width in cells: " << limits_.min_width() << " to " << limits_.max_width() << " along rows, "
                     << limits_.plain.width_in_cells << " along columns\n";
            } else {
                err_ << "maximum height step: " << limits_.plain.max_height_step << '\n'
                     << "maximum step change: " << limits_.plain.max_step_change << '\n'
                     << "width in cells: " << limits_.plain.width_in_cells << '\n';
            }
            for (const std::string& line : limits_from_) err_ << line << '\n';
            if (request_.within_limits) err_ << "limits stage: on (--within-limits)\n";
            if (request_.lowest) err_ << "lowest surface: on (--lowest)\n";
            if (request_.clearance != 0.0) err_ << "survey height added to the surface: " << request_.clearance << '\n';
            err_ << "threads: " << threads_;
            // The reason is given only when fewer threads are used than were asked for.
            if (threads_ < requested)
                err_ << " (" << requested << " asked for; at most " << kThreadsPerCore << " per core on " << cores
                     << " cores and one per profile)";
            err_ << '\n';
            err_.precision(old);
        }
        return std::nullopt;
    }

    // Shapes raster_.grid in place, so the loaded terrain is gone from it afterwards. On return
    // without a status the grid holds what save() is to write, clearance included.
    std::optional<int> shape() {
        GridArray& grid = raster_.grid;
        // The work arrays are sized with the final thread count, so threads_ has to be settled in
        // prepare_limits first.
        work_ = allocate_workspace(grid, threads_);
        if (!work_) {
            host_.write_line(message::line(message::kTooMuchMemory));
            return fail("not enough memory for the work arrays of " + in_quotes(request_.input));
        }
        // The collector is set up only if something will use its figures: the text report, the
        // JSON, the picture, the check or the lines at an azimuth.
        reporting_ = request_.report || !request_.report_json.empty() || !request_.preview.empty() || request_.check ||
                     !request_.line_azimuths.empty();
        if (reporting_) {
            collector_.emplace(limits_.valley_stage);
            // Has to see the grid before shape_grid overwrites it; the report and the picture
            // later take the terrain from collector_->input().
            collector_->start(raster_.grid, limits_.plain, raster_.georef.de, limits_.row_steps, limits_.row_changes);
        }
        ShapingLimits limits = limits_.shaping(request_.within_limits);
        limits.lowest_stage = request_.lowest;
        result_.threads = threads_;
        // Without a report a null collector is passed, and the passes run without gathering
        // figures.
        const RunOutcome outcome =
            shape_grid(grid, *work_, limits, host_, collector_ ? &*collector_ : nullptr, result_);
        // Only a lack of memory gets a message here; another unfinished outcome ends the run with
        // status 1 and no further text.
        if (outcome != RunOutcome::Written) {
            if (outcome == RunOutcome::OutOfMemory) return fail("not enough memory for the limits stage's work arrays");
            return kStopped;
        }
        work_.reset();  // the save needs the memory more
        // The input holds no infinity (the reader makes them no data), so one
        // here came from limits that raise without bound (a slope of -inf).
        const auto infinite = std::size_t(
            std::count_if(grid.values().begin(), grid.values().end(), [](float v) { return std::isinf(v); }));
        if (infinite > 0) {
            char text[240];
            std::snprintf(text, sizeof text,
                          "the maximum height step %g and maximum step change %g raise %zu cells to infinity, which no "
                          "grid can be flown at; %s was left unchanged",
                          double(limits_.plain.max_height_step), double(limits_.plain.max_step_change), infinite,
                          in_quotes(request_.output).c_str());
            return fail(text);
        }
        if (request_.clearance != 0.0) {
            // The check is of the drape surface; what is written is the
            // surface the aircraft flies, the survey height above it. Cells
            // without a number stay as they are. A sum no float can hold is
            // refused before anything is written (its conversion is not even
            // defined).
            constexpr double kBeyondFloat = 0x1.ffffffp127;  // from here on a float rounds to infinity
            // The bound lies halfway between the largest float, 0x1.fffffep127, and 2^128. A tie
            // rounds to the even neighbour, which is upwards here, so a sum equal to the bound
            // already counts as too large. All cells are counted before one is changed.
            std::size_t beyond = 0;
            for (float v : grid.values())
                if (v != DUMMY_VALUE && std::isfinite(v) && std::fabs(double(v) + request_.clearance) >= kBeyondFloat)
                    ++beyond;
            if (beyond > 0) {
                char text[240];
                std::snprintf(text, sizeof text,
                              "the surface plus the clearance %g m is beyond the largest single-precision height in "
                              "%zu cells; %s was left unchanged",
                              request_.clearance, beyond, in_quotes(request_.output).c_str());
                return fail(text);
            }
            // The sum is formed in double and rounded once: 1250.5 with a clearance of 80 becomes
            // 1330.5. One constant for all cells leaves the differences between them the same
            // apart from rounding, so slopes can still be judged on the raised grid.
            for (float& v : grid.values())
                if (v != DUMMY_VALUE && std::isfinite(v)) v = float(double(v) + request_.clearance);
        }
        return std::nullopt;
    }

    // Writes the grid to a staging file, or straight into the open pipe or device. A file target
    // keeps its old contents until put_in_place.
    std::optional<int> save() {
        StagedOutput staged;
        if (auto error = StagedOutput::begin(output_, staged)) return fail(error->describe());
        // A height the input already carried is added to this run's clearance, so a later run on
        // the output sees the total: 100 m and 50 m are recorded as 150 m.
        output_format_.survey_height = raster_.survey_height.value_or(0.0) + request_.clearance;
        std::vector<std::string> written;
        // The writer takes a path, not a descriptor. On Linux this name leads to the descriptor
        // opened in check_files, so the pipe's reader sees a single writer from start to end.
        const std::string path =
            output_.in_place ? "/proc/self/fd/" + std::to_string(in_place_output_.fd()) : staged.path();
        TransferTeam team(transfer_threads());
        if (auto error = write_raster(path, output_format_, raster_.grid, raster_.georef, raster_.source, written,
                                      team.split())) {
            staged.abandon();
            // The user knows the target, not the staging folder: its files
            // (the grid and the sidecars named after it) are named by the
            // target, in the path and in a message GDAL wrote.
            for (std::string* text : {&error->path, &error->what})
                for (std::size_t at = text->find(path); at != std::string::npos;
                     at = text->find(path, at + request_.output.size()))
                    text->replace(at, path.size(), request_.output);
            // A pipe or device may already have taken part of the data, so nothing is said about
            // it being unchanged.
            if (output_.in_place) return fail(error->describe());
            return fail(error->describe() + "; " + in_quotes(request_.output) + " was left unchanged");
        }
        pause_for_tests("staged");
        // An older grid's CRS sidecar would lend this one a CRS it does not have.
        if (output_format_.format == OutputFormat::Geosoft && output_format_.sidecars &&
            raster_.georef.crs_wkt.empty() && output_format_.survey_height == 0.0)
            staged.remove_on_commit(output_.resolved + ".xml");
        // Handed over only after the whole grid has been written, so the commit does not meet a
        // half-written file from a failed save.
        staged_grid_ = std::move(staged);
        return std::nullopt;
    }

    // The grid, its sidecars and the side outputs replace their targets
    // together; then what goes to standard output is written.
    int put_in_place(int status) {
        // The pointers lead into staged_sides_, which must not grow from here on, since a
        // reallocation would leave them dangling.
        std::vector<StagedOutput*> set{&staged_grid_};
        for (StagedOutput& s : staged_sides_) set.push_back(&s);
        const std::vector<std::string>& failed = failed_sides_;
        // Words the interrupt text from the state of the commit. It is the callback for
        // commit_together and is called once more after an error. Side outputs that failed earlier
        // are not in the set, so they are added to the unchanged ones by hand.
        auto say = [&](const CommitOutcome& outcome) {
            std::vector<std::string> written = outcome.placed;
            // The commit does not place a pipe or device; its data was written in save(), so it is
            // listed as written from the start.
            if (output_.in_place) written.insert(written.begin(), request_.output);
            std::vector<std::string> unchanged = outcome.unchanged;
            unchanged.insert(unchanged.end(), failed.begin(), failed.end());
            std::string text;
            if (!written.empty()) text = in_words(written) + (written.size() == 1 ? " is" : " are") + " written";
            if (!unchanged.empty())
                text += (text.empty() ? "" : "; ") + in_words(unchanged) + (unchanged.size() == 1 ? " was" : " were") +
                        " left unchanged";
            set_interrupt_report(text);
        };
        const CommitOutcome outcome = commit_together(set, say);
        // A failed commit outranks the report's status. The message separates what was already
        // replaced from what was not, and the text waiting for standard output is not printed.
        if (outcome.error) {
            say(outcome);
            std::vector<std::string> unchanged = outcome.unchanged;
            unchanged.insert(unchanged.end(), failed.begin(), failed.end());
            return fail(outcome.error->describe() +
                        (outcome.placed.empty() ? "" : "; " + in_words(outcome.placed) + " written") + "; " +
                        in_words(unchanged) + (unchanged.size() == 1 ? " was" : " were") + " left unchanged");
        }
        // Held back until now so that a program reading the report can count on the files being in
        // place.
        out_ << pending_stdout_ << std::flush;
        // This may still be the status of an exceeded limit or a failed side output; the grid has
        // been committed in those cases too.
        return status;
    }

    // A side output's bytes, staged to be put in place with the grid. False,
    // with a warning naming the cause, when that fails; the grid is put in
    // place all the same.
    bool place_side_output(const SideOutput& side, const std::string& bytes) {
        // Only buffered, so this branch cannot leave a failed target behind.
        if (side.to_stdout) {
            pending_stdout_ += bytes;
            return true;
        }
        StagedOutput staged;
        // Holds the first failure: each later step runs only while it is empty. The close is
        // checked as well, because some file systems report a write error only then.
        std::optional<FileError> error = StagedOutput::begin(side.target, staged);
        if (!error) {
            GridFile file;
            error = GridFile::create_output(staged.path(), file);
            if (!error) error = file.write_all(bytes.data(), bytes.size());
            if (!error) error = file.close();
        }
        if (error) {
            if (error->path == staged.path()) error->path = side.path;  // the user knows the target
            staged.abandon();
            // Feeds the list of unchanged files in put_in_place, which would otherwise not mention
            // this target.
            failed_sides_.push_back(side.path);
            warn(std::string(side.option) + ": " + error->describe() + "; " + in_quotes(side.path) +
                 " was left unchanged");
            return false;
        }
        staged_sides_.push_back(std::move(staged));  // put in place with the grid
        return true;
    }

    // Gathers the figures, stages the side outputs and settles the exit status. A failure here
    // does not hold back the grid, since execute() passes the returned status on to the commit.
    int report() {
        if (!reporting_) return kWritten;
        pause_for_tests("report");
        // Without figures neither the JSON nor the picture can be made, so every side output that
        // is a file is marked as failed.
        if (!collector_->ok() || !collector_->report()) {
            err_ << "vellara-batch: the output is written, but there was not enough memory for the report\n";
            for (const SideOutput& side : sides_)
                if (!side.to_stdout) failed_sides_.push_back(side.path);
            return kSideOutputFailed;
        }
        SurfaceReport figures = *collector_->report();
        add_pass_figures(figures, result_);
        // The floor is the surface that entered the lowest stage. --within-limits is asked first,
        // so with both it and the valley stage on the first wording is used.
        if (figures.lowest.ran)
            figures.lowest.floor = request_.within_limits ? "the smoothed and valley-filled surface"
                                   : limits_.valley_stage ? "the terrain with its valleys bridged"
                                                          : "the terrain";
        figures.context.version = VELLARA_VERSION;
        figures.context.input = request_.input;
        figures.context.output = request_.output;
        figures.context.entered = request_.entered;
        figures.context.cell_units =
            geometry_.kind == CellGeometry::Kind::Projected ? "the CRS's linear unit" : "metres";
        // Measured on the shaped grid, with each line's height step fitted to its own sampling
        // step.
        for (double azimuth : request_.line_azimuths)
            figures.lines.push_back(line_figures(raster_.grid, line_request(azimuth), limits_.plain.max_step_change));
        figures.warnings = warnings_;
        figures.limits_doubtful = limits_doubtful_;
        figures.limits_from = limits_from_;
        if (request_.clearance != 0.0)
            figures.clearance = clearance_figures(collector_->input(), raster_.grid, request_.clearance);
        // Set outside the condition, so a height from the input's sidecar is reported even when
        // this run adds none.
        figures.clearance.in_input = raster_.survey_height;
        figures.slope_percent = double(request_.parameters.slope);
        if (const BatchRequest::Aircraft& a = request_.aircraft; a.climb || a.accel)
            figures.aircraft = AircraftTerms{a.climb, a.accel, a.climb_rate, a.speed, a.tailwind, a.accel_g};
        if (geometry_.kind != CellGeometry::Kind::AsStored) figures.cell_sizes = geometry_.description;
        int status = kWritten;
        // Appended before the side outputs, so with a report path of "-" the text comes first on
        // standard output and the JSON after it.
        if (request_.report) pending_stdout_ += report_text(figures);
        for (const SideOutput& side : sides_) {
            if (std::string(side.option) == "--report-json") {
                if (!place_side_output(side, report_json(figures))) status = kSideOutputFailed;
            } else if (!draw_and_place_preview(side, figures)) {
                status = kSideOutputFailed;
            }
        }
        // A verdict a script cannot trust is no pass either.
        const Verdict verdict = verdict_of(figures);
        // Over and NotJudged count only under --check and only while the side outputs succeeded. A
        // surface over its limits gives 3, but the same surface with a failed picture gives 4.
        if (request_.check && status == kWritten && (verdict == Verdict::Over || verdict == Verdict::NotJudged))
            status = kOver;
        if (request_.verbose) {
            char line[160];
            // The preview time stays 0 when no picture was asked for. Bytes are divided by 1024 x
            // 1024, so 5242880 shows as 5.0 MB.
            std::snprintf(line, sizeof line, "report figures: %.3f s, preview: %.3f s, report memory: %.1f MB\n",
                          collector_->figures_seconds(), preview_seconds_,
                          double(collector_->peak_bytes()) / 1048576.0);
            err_ << line;
        }
        return status;
    }

    bool draw_and_place_preview([[maybe_unused]] const SideOutput& side,
                                [[maybe_unused]] const SurfaceReport& figures) {
#ifdef VELLARA_HAVE_PREVIEW
        const auto started = std::chrono::steady_clock::now();
        std::string error;
        std::vector<unsigned char> picture;
        // Running out of memory while drawing costs only the picture; caught here, it cannot keep
        // the finished grid from being committed.
        try {
            // Lets a test take the same path as a real shortage of memory.
            if (fail_for_tests("preview-memory")) throw std::bad_alloc();
            PreviewRequest preview;
            // Terrain and surface are passed as pointers to members of this run, which outlive the
            // drawing.
            preview.terrain = &collector_->input();
            preview.surface = &raster_.grid;
            preview.cell_size = double(limits_.plain.cell_size);
            preview.max_height_step = limits_.plain.max_height_step;
            preview.max_step_change = limits_.plain.max_step_change;
            preview.width_in_cells = limits_.plain.width_in_cells;
            // From counting at 1 on the command line to counting at 0, here and for the column.
            preview.row = request_.preview_row - 1;
            preview.column = request_.preview_col - 1;
            // The title is the bare file name: "/data/hill.grd" becomes "hill.grd", and a name
            // without a slash is used whole.
            const std::size_t slash = request_.input.find_last_of('/');
            preview.title = slash == std::string::npos ? request_.input : request_.input.substr(slash + 1);
            preview.warnings = figures.warnings;
            preview.verdict = preview_headline(figures);
            preview.verdict_within = verdict_of(figures) == Verdict::Within;
            // The cells are searched only when the verdict says there are some to mark. Row limits
            // are passed along because on a geographic grid each row can have its own.
            if (verdict_of(figures) == Verdict::Over)
                preview.over_cells =
                    cells_over_limits(raster_.grid, limits_.plain.max_height_step, limits_.plain.max_step_change,
                                      RowLimits{limits_.row_steps, limits_.row_changes});
            const Georeference& g = raster_.georef;
            // Origin and cell sizes alone cannot describe a turned grid, so a rotated one is drawn
            // as not placed.
            preview.placed = g.placed && g.rotation_degrees == 0.0;
            preview.x0 = g.x0;
            preview.y0 = g.y0;
            preview.de = g.de;
            preview.dv = g.dv;
            picture = render_preview_png(preview, error);
        } catch (const std::bad_alloc&) {
            picture.clear();
            error = "not enough memory to draw the picture";
        }
        preview_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // An empty picture is the sign of failure, whether drawing gave an error text or memory
        // ran out. The target is recorded as failed here because place_side_output, which does so
        // for its own failures, is not reached.
        if (picture.empty()) {
            failed_sides_.push_back(side.path);
            warn("--preview: " + (error.empty() ? std::string("no picture") : error) + "; " + in_quotes(side.path) +
                 " was left unchanged");
            return false;
        }
        // The string is built from iterators and carries its length, so zero bytes inside the PNG
        // are kept.
        return place_side_output(side, std::string(picture.begin(), picture.end()));
#else
        // check_files refuses --preview in a build without pictures, so this branch only satisfies
        // the compiler.
        return false;
#endif
    }

    // A reference to the caller's request, which has to stay alive for the whole run.
    const BatchRequest& request_;
    std::ostream& out_;
    std::ostream& err_;
    TerminalProgress host_;
    OutputRequest output_format_;
    OutputTarget output_;
    // Stays open from check_files until the run ends, because save() reaches the pipe or device
    // through this descriptor.
    GridFile in_place_output_;
    std::string given_crs_;  // --crs as WKT
    std::vector<SideOutput> sides_;
    std::vector<std::string> unchanged_;  // targets not yet replaced
    StagedOutput staged_grid_;
    std::vector<StagedOutput> staged_sides_;
    std::vector<std::string> failed_sides_;  // side outputs that could not be staged
    std::string pending_stdout_;             // written once the files are in place
    LoadedRaster raster_;
    CellGeometry geometry_;
    DerivedLimits limits_;
    std::vector<std::string> limits_from_;  // the aircraft's terms turned into limits, in words
    std::vector<std::string> warnings_;
    int threads_ = 1;
    // Reset as soon as shaping is done, so that its memory is free while the grid is saved.
    std::optional<Workspace> work_;
    bool reporting_ = false;
    // Empty unless reporting_ is set; report() tests that flag before it uses the collector.
    std::optional<ReportCollector> collector_;
    RunResult result_;
    double preview_seconds_ = 0.0;
    bool limits_doubtful_ = false;
};

}  // namespace

// A status from the parser ends the program before a run is set up. The request is declared before
// the run that refers to it, so it is destroyed after it.
int batch_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool terminal) {
    BatchRequest request;
    if (auto status = parse_request(argc, argv, out, err, request)) return *status;
    BatchRun run(request, out, err, terminal);
    return run.execute();
}

}  // namespace vellara
