#include "batch/batch.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>

#include "batch/report.hpp"
#include "driver/run.hpp"
#ifdef VELLARA_HAVE_PREVIEW
#include "ui/preview.hpp"
#endif
#include "driver/sanity.hpp"

namespace vellara {

bool parse_number(std::string_view text, float& value) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') ++first;
    if (first == last || *first == '+') return false;
    float parsed = 0.0f;
    auto [end, error] = std::from_chars(first, last, parsed, std::chars_format::general);
    if (error != std::errc() || end != last) return false;
    value = parsed;
    return true;
}

namespace {

// The two progress windows as a line on a terminal, redrawn when the
// position changes.
class TerminalProgress final : public RunHost, public ProgressSink {
public:
    TerminalProgress(std::ostream& out, std::ostream& err, bool live) : out_(out), err_(err), live_(live) {}

    void write_line(std::string_view line) override { out_ << line << '\n' << std::flush; }

    ProgressSink* open_progress(ProgressWindow window) override {
        caption_ = window == ProgressWindow::Smoothing ? "Filtering Grid..." : "Removing Oscillations...";
        shown_ = -1;
        set_position(0);
        return this;
    }

    void close_progress() override {
        if (live_ && shown_ >= 0) err_ << '\n' << std::flush;
        shown_ = -1;
    }

    void set_position(std::int32_t position) override {
        if (!live_ || position == shown_) return;
        shown_ = position;
        err_ << '\r' << caption_ << ' ' << std::setw(3) << position << '%' << std::flush;
    }

private:
    std::ostream& out_;
    std::ostream& err_;
    bool live_;
    const char* caption_ = "";
    std::int32_t shown_ = -1;
};

// Warnings about numbers that look wrong always; the grid and the derived
// limits only with --verbose.
class VerboseObserver final : public RunObserver {
public:
    VerboseObserver(std::ostream& err, const RUN_PARAMETERS& parameters, bool verbose)
        : err_(err), parameters_(parameters), verbose_(verbose) {}
    void accepted(const GRID_HEADER& header, const RunDerived& derived) override {
        for (const std::string& warning : suspicious_numbers(header, derived, parameters_))
            err_ << "vellara-batch: warning: " << warning << '\n';
        if (!verbose_) return;
        const auto old = err_.precision(std::numeric_limits<float>::max_digits10);
        err_ << "grid: " << header.NE << " elements x " << header.NV << " vectors, cell size " << header.DE << '\n'
             << "maximum height step: " << derived.max_height_step << '\n'
             << "maximum step change: " << derived.max_step_change << '\n'
             << "width in cells: " << derived.width_in_cells << '\n';
        err_.precision(old);
    }

private:
    std::ostream& err_;
    const RUN_PARAMETERS& parameters_;
    bool verbose_;
};

// After a run that wrote its output: the report, its JSON and the picture.
int write_report(const ReportCollector& collector, const RunResult& result, bool text, const std::string& json,
                 const std::string& preview, const std::vector<unsigned char>& picture,
                 const std::string& picture_error, bool verbose, std::ostream& out, std::ostream& err) {
    if (!collector.ok() || !collector.report()) {
        err << "vellara-batch: the output is written, but there was not enough memory for the report\n";
        return 1;
    }
    SurfaceReport figures = *collector.report();
    add_pass_figures(figures, result);
    int status = 0;
    if (text) out << report_text(figures) << std::flush;
    if (json == "-") {
        out << report_json(figures) << std::flush;
    } else if (!json.empty()) {
        std::ofstream file(json, std::ios::binary | std::ios::trunc);
        file << report_json(figures);
        file.close();
        if (!file) {
            err << "vellara-batch: --report-json: cannot write \"" << json << "\"\n";
            status = 1;
        }
    }
    if (!preview.empty()) {
        if (picture.empty()) {
            err << "vellara-batch: --preview: " << (picture_error.empty() ? "no picture" : picture_error) << '\n';
            status = 1;
        } else {
            std::ofstream file(preview, std::ios::binary | std::ios::trunc);
            file.write(reinterpret_cast<const char*>(picture.data()), std::streamsize(picture.size()));
            file.close();
            if (!file) {
                err << "vellara-batch: --preview: cannot write \"" << preview << "\"\n";
                status = 1;
            }
        }
    }
    if (verbose) {
        char line[160];
        std::snprintf(line, sizeof line, "report figures: %.3f s, preview: %.3f s, report memory: %.1f MB\n",
                      collector.figures_seconds(), collector.preview_seconds(),
                      double(collector.peak_bytes()) / 1048576.0);
        err << line;
    }
    return status;
}

}  // namespace

int batch_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool terminal) {
    CLI::App app{
        "Raises a terrain grid into a surface an aircraft can follow and writes it as a new grid.\n"
        "\n"
        "The input is a Geosoft binary grid of uncompressed 4-byte floats stored by rows (SF = 2, KX = 1).\n"
        "Along every row and column the drop between neighbouring cells is held to the maximum height\n"
        "step, the change of step to the maximum step change, and valleys narrower than the given\n"
        "width are filled onto the straight line between their banks. No value is lowered and\n"
        "no-data cells (-1e32) never change. The output has the input's header.",
        "vellara-batch"};
    std::string input, output, slope_text = "5.0", rate_text = "0.5", width_text = "2000";
    int threads = 0;
    bool verbose = false;
    app.add_option("INPUT", input, "Input grid file (.grd)")->required();
    app.add_option("OUTPUT", output, "Output grid file, created or replaced; never the input")->required();
    app.add_option("--slope", slope_text,
                   "Slope in percent (default 5.0). Maximum height step = slope x cell size / 100, "
                   "in the grid's height units");
    app.add_option("--rate", rate_text,
                   "Rate of change in percent (default 0.5), used as entered as the largest "
                   "absolute second difference a - 2b + c, in height units");
    app.add_option("--width", width_text,
                   "Width of valleys in metres (default 2000). Width in cells = INT(width / cell size + 1); "
                   "0 or less skips valley filling");
    app.add_option("--threads", threads, "Threads to use (default 0: every core); the output is the same for any")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--verbose,-v", verbose, "Print the grid size and the derived limits on standard error");
    bool report = false;
    std::string report_json, preview;
    std::int32_t preview_row = 0, preview_col = 0;
    app.add_flag("--report", report,
                 "After the run, print a check of the surface: the raise above the terrain, the largest drop "
                 "and second difference left along rows and columns against the limits, the profiles the "
                 "iteration limit stopped, the valley stage");
    app.add_option("--report-json", report_json, "Write the same check as JSON to FILE (- for standard output)")
        ->type_name("FILE");
    CLI::Option* preview_option =
        app.add_option("--preview", preview,
                       "Draw a PNG picture: shaded relief, the raise as a colour map, and the terrain and the "
                       "surface along one row and one column")
            ->type_name("FILE.png");
    app.add_option("--preview-row", preview_row, "Row profile of the picture: vector N, 1-based (default: the middle)")
        ->check(CLI::PositiveNumber)
        ->needs(preview_option);
    app.add_option("--preview-col", preview_col,
                   "Column profile of the picture: element N, 1-based (default: the middle)")
        ->check(CLI::PositiveNumber)
        ->needs(preview_option);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e, out, err);
        return code == 0 ? 0 : 2;
    }

    RUN_PARAMETERS parameters;
    struct Field {
        const char* name;
        const std::string& text;
        float& value;
    };
    for (const Field& field : {Field{"--slope", slope_text, parameters.slope},
                               Field{"--rate", rate_text, parameters.rate_of_change},
                               Field{"--width", width_text, parameters.valley_width}}) {
        if (!parse_number(field.text, field.value)) {
            err << "vellara-batch: " << field.name << ": not a single-precision number: \"" << field.text << "\"\n";
            return 2;
        }
    }
    if (input.size() > 254 || output.size() > 254) {
        err << "vellara-batch: a path may have at most 254 characters\n";
        return 2;
    }
    RUN_PARAMETERS::set_path(parameters.input_path, input);
    RUN_PARAMETERS::set_path(parameters.output_path, output);
#ifndef VELLARA_HAVE_PREVIEW
    if (!preview.empty()) {
        err << "vellara-batch: --preview: this build cannot draw pictures (it was built without Qt)\n";
        return 2;
    }
#endif
    // A profile outside the grid is a usage error; find it before the run
    // rather than after it. An input that cannot be read is the run's to report.
    if (preview_row > 0 || preview_col > 0) {
        GridFile probe;
        GRID_HEADER header;
        if (!GridFile::open_input(input, probe) && !read_header(probe, header)) {
            if (preview_row > header.NV) {
                err << "vellara-batch: --preview-row " << preview_row << ": the grid has " << header.NV
                    << " vectors\n";
                return 2;
            }
            if (preview_col > header.NE) {
                err << "vellara-batch: --preview-col " << preview_col << ": the grid has " << header.NE
                    << " elements\n";
                return 2;
            }
        }
    }

    TerminalProgress host(out, err, terminal);
    VerboseObserver verbose_observer(err, parameters, verbose);
    RunOptions options;
    options.threads = threads;
    options.observer = &verbose_observer;

    std::vector<unsigned char> picture;
    std::string picture_error;
    ReportCollector::OutputTap draw;
#ifdef VELLARA_HAVE_PREVIEW
    if (!preview.empty()) {
        draw = [&](const GridArray& terrain, const GridArray& surface, const RunDerived& derived) {
            PreviewRequest request;
            request.terrain = &terrain;
            request.surface = &surface;
            request.cell_size = double(derived.cell_size);
            request.max_height_step = derived.max_height_step;
            request.max_step_change = derived.max_step_change;
            request.width_in_cells = derived.width_in_cells;
            request.row = preview_row - 1;
            request.column = preview_col - 1;
            const std::size_t slash = input.find_last_of('/');
            request.title = slash == std::string::npos ? input : input.substr(slash + 1);
            picture = render_preview_png(request, picture_error);
        };
    }
#endif
    const bool reporting = report || !report_json.empty() || !preview.empty();
    ReportCollector collector(parameters.valley_width > 0.0f, draw, options.observer);
    if (reporting) options.observer = &collector;

    const RunResult result = run_grid(parameters, host, options);
    switch (result.outcome) {
        case RunOutcome::Written:
            break;
        case RunOutcome::FileFailed:
            err << "vellara-batch: " << (result.file_error ? result.file_error->describe() : "file error") << '\n';
            return 1;
        case RunOutcome::Rejected:
            err << "vellara-batch: \"" << input << "\" is not an uncompressed float grid stored by rows\n";
            return 1;
        case RunOutcome::OutOfMemory:
            err << "vellara-batch: not enough memory for the grid in \"" << input << "\"\n";
            return 1;
        case RunOutcome::SameFile:
            err << "vellara-batch: \"" << output << "\" names the input file; it was not touched\n";
            return 1;
        case RunOutcome::DialogMissing:
            return 1;
    }
    return reporting ? write_report(collector, result, report, report_json, preview, picture, picture_error, verbose,
                                    out, err)
                     : 0;
}

}  // namespace vellara
