/*
 * Runs the line-planning command from its arguments to its exit status. The options are read as
 * text into one Request, checked and turned into numbers there, and a LinesRun then checks the
 * files, reads the grids, plans the lines, computes the survey and writes the outputs, in that
 * order, because each step uses what the one before left in the members. A step returns a status
 * to end the run and nothing to let it go on. The list of targets is shared by the steps: it is
 * filled before any grid is read, may change once the lines are known, and is written at the end.
 * Alongside it the run keeps a sentence on what became of the output files, for a stop by signal
 * or for want of memory.
 */
#include "lines/program.hpp"

#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include "cli/usage.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <ostream>
#include <sstream>

#include "cli/collisions.hpp"
#include "cli/interrupts.hpp"
#include "cli/numbers.hpp"
#include "driver/aircraft_terms.hpp"
#include "driver/number_warnings.hpp"
#include "grid/staged_output.hpp"
#include "lines/aircraft_options.hpp"
#include "lines/geodesy.hpp"
#include "lines/geographic.hpp"
#include "lines/inputs.hpp"
#include "lines/layout.hpp"
#include "lines/mission.hpp"
#include "lines/navigation_formats.hpp"
#include "lines/outputs.hpp"
#include "lines/planner_summary.hpp"
#include "lines/profile_views.hpp"
#include "lines/survey.hpp"
#include "raster/raster.hpp"

namespace vellara::lines {

namespace {

constexpr const char* kProgram = "vellara-lines";
// The help footer in add_options repeats these numbers in words, so the two change together.
constexpr int kWritten = 0, kStopped = 1, kUsage = 2, kOverLimit = 3, kSideOutputFailed = 4;

constexpr const char* kDescription =
    "Plans survey lines over a surface grid (the output of vellara-batch), drapes them on it at a clearance,\n"
    "keeps the fewest waypoints whose straight legs never pass below the surface plus the clearance, and\n"
    "writes them for navigation systems and flight controllers.\n"
    "\n"
    "The surface is sampled as the highest of the four cells around each point, never interpolated, and\n"
    "every leg is checked wherever it crosses from one cell square to the next. No-data along a line is\n"
    "reported and splits the line. With the aircraft's climb rate, speed and vertical acceleration, each\n"
    "line is flown on the lowest profile within them, through the fewest of its nodes. Heights are taken\n"
    "as above the geoid; --height-ref ellipsoid gives heights above the WGS 84 ellipsoid through PROJ and\n"
    "the EGM96 geoid. Outputs replace their files only when complete.";

// The texts come first, as typed, so that an error can quote them; check_request turns them into
// the values of the second half. Those values mean nothing before it has returned without a
// status.
struct Request {
    std::string surface, terrain, area, lines_file;
    std::string azimuth_text = "0", spacing_text, tie_spacing_text, run_in_text = "0";
    std::string clearance_text;
    AircraftTexts aircraft_texts;  // the aircraft's terms, with their units
    std::string line_numbers = "10,10", tie_numbers = "1010,10";
    // 0 stands for no limit given, since the option itself takes 1 or more.
    std::int64_t max_waypoints = 0;
    std::string height_ref = "geoid";
    std::string crs, origin, cell_units = "auto";
    std::string csv, kml, plan, summary, summary_json;
    std::string profiles_folder, profiles_pdf;
    std::string waypoints, gpx, line_file;
    bool split = false;
    std::string tolerance_text, tolerance_share_text = "100";
    bool quiet = false, verbose = false;

    // spacing stays 0 when the lines come from a file, and tie_spacing stays 0 when no tie lines
    // are asked for; given as options, both must be above 0.
    double azimuth = 0.0, spacing = 0.0, tie_spacing = 0.0, run_in = 0.0;
    // Held in single precision, which is why a text such as "1e39" is a number and yet cannot be
    // read into it.
    float clearance = 0.0f;
    std::int64_t first_line = 10, line_step = 10, first_tie = 1010, tie_step = 10;
    std::optional<MapPoint> origin_point;
    HeightReference heights = HeightReference::Geoid;
    // Empty when --tolerance is not given, which differs from a tolerance of 0 m.
    std::optional<double> tolerance;  // metres
    // A share of 1, not a percentage: "95" becomes 0.95.
    double tolerance_share = 1.0;
    AircraftTerms aircraft;
};

using cli::in_quotes;
using cli::in_words;

// The shortest text that reads back as `v`: "0.00982".
std::string shortest(double v) {
    // The longest shortest form of a double, such as "-2.2250738585072014e-308", takes 24
    // characters, so the buffer always holds it. to_chars writes no closing zero, hence the string
    // built from the two pointers.
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    return std::string(text, end);
}

bool parse_pair(const std::string& text, double& a, double& b) {
    // Splits at the first comma; a text without one is refused. On failure one of the numbers may
    // already have been set, so callers use them only when the answer is true.
    const std::size_t comma = text.find(',');
    return comma != std::string::npos && parse_number(text.substr(0, comma), a) &&
           parse_number(text.substr(comma + 1), b) && std::isfinite(a) && std::isfinite(b);
}

// A number too large for a float ("1e39"), or for a double ("1e400"): not
// read, yet not a typing error either.
bool past_a_float(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    // strtod gives positive infinity for "1e400", which passes the comparison below as "1e39"
    // does. The whole text must be used up, so "1e39m" is a typing error, and "-1e39" is not past
    // the largest float but below 0.
    const double value = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && value > double(std::numeric_limits<float>::max());
}

// Reads "FIRST,STEP", or "FIRST" alone, which keeps the step the caller passed in: with the
// defaults "500" gives 500 and 10. The results are written only once both numbers have passed, so
// a refused text leaves them as they were.
bool parse_numbering(const std::string& text, std::int64_t& first, std::int64_t& step) {
    double a = 0.0, b = 0.0;
    if (!parse_pair(text, a, b)) {
        if (!parse_number(text, a) || !std::isfinite(a)) return false;
        b = double(step);
    }
    // Below 2^53, about 9.007e15, a double holds every whole number exactly, so the conversions to
    // 64-bit integers lose nothing. A negative step passes and counts downwards.
    constexpr double kLargest = 1e15;
    if (a != std::floor(a) || b != std::floor(b) || std::fabs(a) > kLargest || std::fabs(b) > kLargest || b == 0.0)
        return false;
    first = std::int64_t(a);
    step = std::int64_t(b);
    return true;
}

// The files a run writes, and what goes into the summaries.
void add_output_options(CLI::App& app, Request& r) {
    app.add_option("--csv", r.csv,
                   "Waypoints as CSV: line, part, point, easting, northing, longitude, latitude, altitude, distance")
        ->type_name("FILE");
    app.add_option("--kml", r.kml,
                   "Lines and the ways between them as KML LineStrings with absolute altitudes (above mean sea level)")
        ->type_name("FILE");
    app.add_option("--plan", r.plan,
                   "A QGroundControl .plan mission: one waypoint per kept point and per climb or descent between "
                   "lines, altitudes above mean sea level")
        ->type_name("FILE");
    app.add_option("--waypoints", r.waypoints,
                   "The mission as a plain-text waypoint list (QGC WPL 110), altitudes above mean sea level")
        ->type_name("FILE");
    app.add_option("--gpx", r.gpx, "GPX 1.1: one route per flown line, ele the altitude in --height-ref")
        ->type_name("FILE");
    app.add_option("--line-file", r.line_file,
                   "A survey line file: per line a LINE record (number, part, start, end, heading, points), then "
                   "easting, northing, altitude rows")
        ->type_name("FILE");
    app.add_flag("--split", r.split,
                 "With --max-waypoints N: --plan and --waypoints become missions of at most N items, each beginning "
                 "at a line's start, numbered before the extension (lines-1.plan, lines-2.plan...)");
    // Kept in a variable because --tolerance-share is refused without it.
    auto* tolerance = app.add_option("--tolerance", r.tolerance_text,
                                     "The summary gives the share of each line within the clearance +- M, metres")
                          ->type_name("M");
    app.add_option("--tolerance-share", r.tolerance_share_text,
                   "Lines with less of their length within --tolerance fall short (default 100)")
        ->type_name("PERCENT")
        ->needs(tolerance);
    app.add_option(
           "--summary", r.summary,
           "Per line: length, waypoints before and after thinning, gradients, clearances (- for standard output)")
        ->type_name("FILE");
    app.add_option("--summary-json", r.summary_json, "The same summary as JSON (- for standard output)")
        ->type_name("FILE");
    app.add_option("--profiles", r.profiles_folder,
                   "Draw each line's profile (terrain, surface, clearance, flown altitude, waypoints) as "
                   "FOLDER/line-NUMBER.png; the folder is made if missing")
        ->type_name("FOLDER");
    app.add_option("--profiles-pdf", r.profiles_pdf, "The same profiles as one PDF, a page per line")
        ->type_name("FILE");
}

// The options and their help, read into `r`. Returns the --spacing option,
// whose absence the checks need to know.
CLI::Option* add_options(CLI::App& app, Request& r) {
    // The pointer returned at the end belongs to `app`, so it may be used only while `app` lives,
    // and its count means something only after parsing.
    cli::set_conventions(app, kProgram);
    app.set_version_flag("--version", std::string(kProgram) + " " + VELLARA_VERSION);
    app.footer(
        "Exit status: 0 written; 1 stopped, nothing replaced; 2 usage error; 3 written, but some line needs more\n"
        "waypoints than --max-waypoints; 4 the lines written, a summary not; 128 + N after signal N.");
    app.add_option("SURFACE", r.surface, "Surface grid to fly over, in any format vellara-batch reads")->required();
    // The options that lay lines out exclude this one, so the parser itself refuses a mix of given
    // lines and laid out ones.
    auto* lines_option = app.add_option("--lines", r.lines_file,
                                        "Planned lines: a CSV of line id, x, y per vertex in the grid's CRS "
                                        "(instead of laying lines out)")
                             ->type_name("FILE.csv");
    // Not marked as required, because --lines can stand in for it; check_request asks for one of
    // the two.
    auto* spacing = app.add_option("--spacing", r.spacing_text, "Distance between traverse lines, metres")
                        ->type_name("M")
                        ->excludes(lines_option);
    app.add_option("--azimuth", r.azimuth_text,
                   "Direction of the traverse lines, degrees clockwise from grid north (default 0); on a geographic "
                   "grid from true north at the survey's centre")
        ->type_name("DEG")
        ->excludes(lines_option);
    app.add_option("--tie-spacing", r.tie_spacing_text,
                   "Distance between tie lines at right angles, metres (default: none)")
        ->type_name("M")
        ->excludes(lines_option);
    auto* area = app.add_option("--area", r.area,
                                "Polygon to cover instead of the grid's data: GeoJSON or KML (longitude, latitude), "
                                "or a CSV of x, y vertices in the grid's CRS")
                     ->type_name("FILE")
                     ->excludes(lines_option);
    // Needing --area also rules it out with --lines, which --area excludes.
    app.add_option("--run-in", r.run_in_text, "Lengthen every line this far beyond the area at both ends, metres")
        ->type_name("M")
        ->needs(area);
    app.add_option("--line-numbers", r.line_numbers, "First traverse line number and step (default 10,10)")
        ->type_name("FIRST,STEP");
    app.add_option("--tie-numbers", r.tie_numbers, "First tie line number and step (default 1010,10)")
        ->type_name("FIRST,STEP");
    app.add_option("--clearance", r.clearance_text, "Height above the surface to fly at, metres")
        ->type_name("M")
        ->required();
    add_aircraft_options(app, r.aircraft_texts);
    app.add_option("--max-waypoints", r.max_waypoints,
                   "Waypoints a navigation system takes per line: lines that need more are reported (exit 3)")
        ->check(cli::whole_number_from(1, "1 or more"));
    app.add_option("--height-ref", r.height_ref,
                   "geoid (default): heights as the grid holds them; ellipsoid: above the WGS 84 ellipsoid, for "
                   "GNSS-flown systems (grid heights plus the EGM96 geoid)")
        ->check(CLI::IsMember({"geoid", "ellipsoid"}));
    app.add_option("--terrain", r.terrain,
                   "Terrain grid the surface was made from: the summary gives the clearance above it")
        ->type_name("FILE");
    app.add_option("--crs", r.crs,
                   "CRS of the grid when its file does not say, or to replace what it says (EPSG:26909, WKT)")
        ->type_name("CRS");
    // Case is ignored when the word is checked but the text is stored as typed or as listed
    // depending on the parser, so check_request lowers it before it is compared.
    app.add_option("--cell-units", r.cell_units,
                   "How to read the cell size: auto (default) as the grid's CRS says; degrees: a geographic grid "
                   "(WGS 84 when it has no CRS); as-stored: the grid's units taken as metres")
        ->check(CLI::IsMember({"auto", "degrees", "as-stored"}, CLI::ignore_case));
    app.add_option("--origin", r.origin,
                   "Centre of the grid's first cell (vector 1, element 1) in the CRS, when its file does not place it")
        ->type_name("X,Y");
    add_output_options(app, r);
    app.add_flag("--verbose,-v", r.verbose, "Print the grid, its CRS, the lines and the time taken on standard error");
    app.add_flag("--quiet,-q", r.quiet, "Print no warnings; errors still go to standard error");
    return spacing;
}

// What CLI11 cannot check: the numbers read as text, and the options that
// only make sense together. Returns the usage status after one line on `err`.
std::optional<int> check_request(Request& r, bool spacing_given, std::ostream& err) {
    // Prints the one line and hands back the status, so that a check can print and return in a
    // single statement. The first check that fails ends the checking.
    auto usage = [&](const std::string& text) {
        err << kProgram << ": " << text << '\n';
        return kUsage;
    };
    if (r.lines_file.empty() && !spacing_given) return usage("--spacing is needed to lay out lines (or give --lines)");
    if (r.csv.empty() && r.kml.empty() && r.plan.empty() && r.summary.empty() && r.summary_json.empty() &&
        r.waypoints.empty() && r.gpx.empty() && r.line_file.empty() && r.profiles_folder.empty() &&
        r.profiles_pdf.empty())
        return usage(
            "nothing to write: give --csv, --kml, --plan, --waypoints, --gpx, --line-file, --summary, "
            "--summary-json, --profiles or --profiles-pdf");
#ifndef VELLARA_HAVE_PROFILES
    if (!r.profiles_folder.empty() || !r.profiles_pdf.empty())
        return usage(std::string(r.profiles_folder.empty() ? "--profiles-pdf" : "--profiles") +
                     ": this build draws no pictures (it was built without Qt)");
#endif
    // Cutting needs a size, and 0 here means that none was given.
    if (r.split && (r.max_waypoints == 0 || (r.plan.empty() && r.waypoints.empty())))
        return usage("--split needs --max-waypoints and a mission to cut: --plan or --waypoints");
    // The share is looked at only inside this branch, since the parser does not take it without a
    // tolerance.
    if (!r.tolerance_text.empty()) {
        double m = 0.0;
        if (!parse_number(r.tolerance_text, m) || !std::isfinite(m) || m < 0.0)
            return usage("--tolerance: not a height of 0 m or more: \"" + r.tolerance_text + "\"");
        r.tolerance = m;
        double percent = 0.0;
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        if (!parse_number(r.tolerance_share_text, percent) || !(percent >= 0.0 && percent <= 100.0))
            return usage("--tolerance-share: not a percentage from 0 to 100: \"" + r.tolerance_share_text + "\"");
        r.tolerance_share = percent / 100.0;
    }
    // One stream cannot carry the text and the JSON and still be read as JSON.
    if (r.summary == "-" && r.summary_json == "-")
        return usage("--summary and --summary-json cannot both go to standard output");
    // Three cases are told apart here. A text that is no number, a NaN or a negative height gets
    // the first message; "1e39" is not read but is past a float, so it falls through to the
    // second, as an infinity that was read does; the rest is a finite height of 0 or more.
    const bool read = parse_number(r.clearance_text, r.clearance);
    if ((!read && !past_a_float(r.clearance_text)) || (read && (std::isnan(r.clearance) || r.clearance < 0.0f)))
        return usage("--clearance: not a height of 0 m or more: \"" + r.clearance_text + "\"");
    if (!read || !std::isfinite(r.clearance))
        return usage("--clearance: \"" + r.clearance_text +
                     "\" is beyond the largest single-precision number (3.4e38): altitudes would not be finite");
    if (!parse_number(r.azimuth_text, r.azimuth) || !std::isfinite(r.azimuth))
        return usage("--azimuth: not an angle: \"" + r.azimuth_text + "\"");
    // Without this test on --lines the empty spacing text of a run with given lines would be
    // refused as a bad distance.
    if (r.lines_file.empty() &&
        (!parse_number(r.spacing_text, r.spacing) || !std::isfinite(r.spacing) || r.spacing <= 0.0))
        return usage("--spacing: not a distance above 0 m: \"" + r.spacing_text + "\"");
    if (!r.tie_spacing_text.empty() &&
        (!parse_number(r.tie_spacing_text, r.tie_spacing) || !std::isfinite(r.tie_spacing) || r.tie_spacing <= 0.0))
        return usage("--tie-spacing: not a distance above 0 m: \"" + r.tie_spacing_text + "\"");
    // Read whether or not it was given, as its default text is "0".
    if (!parse_number(r.run_in_text, r.run_in) || !std::isfinite(r.run_in) || r.run_in < 0.0)
        return usage("--run-in: not a distance of 0 m or more: \"" + r.run_in_text + "\"");
    if (!parse_numbering(r.line_numbers, r.first_line, r.line_step))
        return usage("--line-numbers: not FIRST,STEP whole numbers (STEP not 0): \"" + r.line_numbers + "\"");
    if (!parse_numbering(r.tie_numbers, r.first_tie, r.tie_step))
        return usage("--tie-numbers: not FIRST,STEP whole numbers (STEP not 0): \"" + r.tie_numbers + "\"");
    // The point is set only for a text that reads as two finite numbers, and its presence later
    // means that the grid's own place is replaced.
    if (!r.origin.empty()) {
        MapPoint p;
        if (!parse_pair(r.origin, p.x, p.y)) return usage("--origin: not X,Y: \"" + r.origin + "\"");
        r.origin_point = p;
    }
    // The parser has let only "geoid" and "ellipsoid" through, so anything else here is the geoid.
    r.heights = r.height_ref == "ellipsoid" ? HeightReference::Ellipsoid : HeightReference::Geoid;
    if (auto error = read_aircraft_terms(r.aircraft_texts, r.aircraft)) return usage(*error);
    // tolower is undefined for negative values, which a plain char can hold, hence the cast.
    for (char& c : r.cell_units) c = char(std::tolower(static_cast<unsigned char>(c)));
    return std::nullopt;
}

// Returns nothing when the run should go on. Otherwise the run ends with the status returned,
// which is 0 after --help or --version, as CLI11 reports those through an exception too.
std::optional<int> parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err, Request& r) {
    CLI::App app{kDescription, kProgram};
    const CLI::Option* spacing = add_options(app, r);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Prints the help or the error to the stream that fits and gives CLI11's own code, whose
        // various error values are folded into the one usage status.
        const int code = app.exit(e, out, err);
        return code == 0 ? 0 : 2;
    }
    // The count is read here because the option belongs to `app`, which goes at the end of this
    // function.
    return check_request(r, spacing->count() > 0, err);
}

// One output of the run. check_files fills in the path and where it leads; the bytes stay empty
// until write() asks for them, except where split_piece is set.
struct Target {
    // Points at a string literal, so it outlives any target and costs nothing to copy.
    const char* option;
    std::string path;
    OutputTarget target;
    std::string bytes;
    bool to_stdout = false;
    // The pictures of --profiles set this too: their bytes are drawn when the target is made, and
    // write() must not ask bytes_for for them.
    bool split_piece = false;  // one mission of a --split output, its bytes made when it was named
};

// Carries one run from its checked request to its files. Surfaces and views point at grids held as
// members here, so an object must stay where it was built once read_grids has run.
class LinesRun {
public:
    // Keeps references only: the request and both streams must outlive the run.
    LinesRun(Request& request, std::ostream& out, std::ostream& err) : r_(request), out_(out), err_(err) {}

    // The order is fixed. Outputs are checked before the grids are read, so that a bad name costs
    // no work; the grid's CRS and units must be settled before spacings can be converted; and
    // write() relies on compute() having made the contents.
    int execute() {
        const auto started = std::chrono::steady_clock::now();
        if (auto status = check_files()) return *status;
        if (auto status = read_grids()) return *status;
        if (auto status = plan_lines()) return *status;
        if (auto status = compute()) return *status;
        // The time shown takes in the reading and planning as well, but not the writing.
        if (r_.verbose) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            char line[96];
            std::snprintf(line, sizeof line, "draped, thinned and checked in %.3f s\n", seconds);
            err_ << line;
        }
        return write();
    }

    // What a stop now leaves: the interrupt handler's line, and the one
    // printed when the memory runs out.
    const std::string& state() const { return state_; }

private:
    void report_state(std::string text) {
        // The text goes to the interrupt handler before it is moved into the member; the other way
        // round the handler would get a string already moved from.
        set_interrupt_report(text);
        state_ = std::move(text);
    }
    void warn(const std::string& text) {
        // --quiet silences warnings alone; fail() and usage() print regardless.
        if (!r_.quiet) err_ << kProgram << ": warning: " << text << '\n';
    }
    // Returns the status for a run that could not be carried out, where usage() returns the one
    // for options that cannot be right. The int turns into the steps' optional status, so a step
    // can end with a plain return.
    int fail(const std::string& text) {
        err_ << kProgram << ": " << text << '\n';
        return kStopped;
    }
    int usage(const std::string& text) {
        err_ << kProgram << ": " << text << '\n';
        return kUsage;
    }

    // Every input must be a file; every output must have a folder to go to
    // and name neither an input nor another output. Checked before anything
    // is read or written.
    std::optional<int> check_files() {
        // A CRS that cannot serve is a usage error, as in vellara-batch.
        if (!r_.crs.empty()) {
            // Opened only to learn whether the CRS can serve; read_grids opens the one that is
            // kept.
            std::string why;
            if (!Geodesy::open(r_.crs, why)) return usage("--crs: " + why);
        }
        struct Input {
            const char* option;
            const std::string& path;
        };
        // Inputs are remembered by device and inode, so an output that reaches one of them through
        // a link or another spelling of its path is still recognised. The list is a member because
        // files named later are held against it as well.
        std::vector<std::pair<dev_t, ino_t>>& inputs = inputs_;
        for (const Input& in : {Input{"SURFACE", r_.surface}, Input{"--terrain", r_.terrain}, Input{"--area", r_.area},
                                Input{"--lines", r_.lines_file}}) {
            // An empty path is an option that was not given.
            if (in.path.empty()) continue;
            GridFile file;
            if (auto error = GridFile::open_input(in.path, file)) return fail(error->describe());
            struct stat st {};
            // Asked of the open descriptor, not of the path, so the identity is that of the file
            // that was opened.
            if (::fstat(file.fd(), &st) != 0) return fail("cannot open file " + in_quotes(in.path));
            inputs.emplace_back(st.st_dev, st.st_ino);
        }
        // --profiles is absent because it names a folder; its files join the targets in
        // profile_pictures, once the labels are known.
        const std::vector<std::pair<const char*, std::string*>> outputs{{"--csv", &r_.csv},
                                                                        {"--kml", &r_.kml},
                                                                        {"--plan", &r_.plan},
                                                                        {"--waypoints", &r_.waypoints},
                                                                        {"--gpx", &r_.gpx},
                                                                        {"--line-file", &r_.line_file},
                                                                        {"--summary", &r_.summary},
                                                                        {"--summary-json", &r_.summary_json},
                                                                        {"--profiles-pdf", &r_.profiles_pdf}};
        for (const auto& [option, path] : outputs) {
            if (path->empty()) continue;
            Target t{option, *path, {}, {}, false, false};
            // "-" means standard output for the two summaries only; for the other options it goes
            // through resolve like any path.
            if (*path == "-" && (std::string(option) == "--summary" || std::string(option) == "--summary-json")) {
                t.to_stdout = true;
            } else {
                if (auto error = OutputTarget::resolve(*path, t.target))
                    return usage(std::string(option) + ": " + error->describe());
                if (t.target.in_place)
                    return usage(std::string(option) + ": " + in_quotes(*path) + " is a pipe or a device, not a file");
                for (const auto& [dev, ino] : inputs)
                    if (t.target.same_file_as_existing(dev, ino))
                        return usage(std::string(option) + ": " + in_quotes(*path) + " names an input file");
                // Holding a target against those already listed compares each pair once. Targets
                // for standard output have no resolved file and are passed over.
                for (const Target& other : targets_)
                    if (!other.to_stdout && t.target.same_file_as(other.target))
                        return usage(std::string(option) + ": " + in_quotes(*path) + " names the same file as " +
                                     other.option);
            }
            targets_.push_back(std::move(t));
        }
        if (auto status = make_profiles_folder()) return status;
        // The sidecars too: a grid's CRS and header beside it, and what GDAL keeps there.
        std::vector<cli::RunFile> run_files;
        // The surface and the terrain are listed with the further files that reading them may
        // touch, while --area and --lines stand for themselves alone. The closing flag tells what
        // the run writes (true) from what it reads (false).
        for (const Input& in : {Input{"the surface", r_.surface}, Input{"--terrain", r_.terrain}}) {
            if (in.path.empty()) continue;
            for (cli::RunFile& f : cli::run_files(in.option, in.path, files_read_for(in.path), false))
                run_files.push_back(std::move(f));
        }
        for (const Input& in : {Input{"--area", r_.area}, Input{"--lines", r_.lines_file}})
            if (!in.path.empty()) run_files.push_back({in.path, in.option, in.path, false});
        for (const Target& t : targets_)
            if (!t.to_stdout) run_files.push_back({t.path, t.option, t.path, true});
        if (auto clash = cli::collision(run_files)) return usage(*clash + "; nothing was touched");
        std::vector<std::string> files;
        for (const Target& t : targets_)
            if (!t.to_stdout) files.push_back(t.path);
        // With nothing but standard output to write, the first state, "nothing was written",
        // stays.
        if (!files.empty()) report_state(in_words(files) + (files.size() == 1 ? " was" : " were") + " left unchanged");
        return std::nullopt;
    }

    // The pictures' folder, made when missing so that a planner can name a
    // new one; its files are named once the lines are known.
    std::optional<int> make_profiles_folder() {
        // Called before the collision check, and makes the last folder of the path only: when its
        // parent is missing mkdir fails and the run ends as a usage error with the system's
        // reason.
        if (r_.profiles_folder.empty()) return std::nullopt;
        struct stat st {};
        // stat follows links, so a link to a folder counts as a folder.
        if (::stat(r_.profiles_folder.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return usage("--profiles: " + in_quotes(r_.profiles_folder) + " is not a folder");
            return std::nullopt;
        }
        if (::mkdir(r_.profiles_folder.c_str(), 0777) != 0)
            return usage("--profiles: cannot make the folder " + in_quotes(r_.profiles_folder) + ": " +
                         std::strerror(errno));
        return std::nullopt;
    }

    // Reads the surface or the terrain and words the failure by its kind. What the reader noted is
    // printed at once, unlike notes_, which wait until compute() and also go into the summaries'
    // context.
    std::optional<int> read_one(const std::string& path, LoadedRaster& raster) {
        if (auto error = read_raster(path, raster)) {
            switch (error->kind) {
                case RasterError::Kind::File:
                    return fail(error->file.describe());
                case RasterError::Kind::OutOfMemory:
                    return fail("not enough memory for the grid in " + in_quotes(path));
                case RasterError::Kind::Rejected:
                    return fail(in_quotes(path) + " cannot be read as a grid: " + error->reason);
            }
        }
        for (const std::string& note : raster.notes) warn(note);
        return std::nullopt;
    }

    std::optional<int> read_grids() {
        // The georeference must have its final form before the frame is built from it further
        // down: first --crs and --origin are applied, then the cells checked, then the CRS opened
        // and the units settled.
        if (auto status = read_one(r_.surface, surface_)) return status;
        if (surface_.survey_height && r_.clearance > 0.0f) {
            char text[300];
            std::snprintf(text, sizeof text,
                          "the surface already includes a survey height of %g m (its sidecar says so): with "
                          "--clearance %g the lines fly %g m above the surface it was made from",
                          *surface_.survey_height, double(r_.clearance),
                          *surface_.survey_height + double(r_.clearance));
            warn(text);
        }
        // A reference, so the changes below reach surface_.georef itself, whose cell sizes
        // plan_lines and compute read later.
        Georeference& g = surface_.georef;
        if (!r_.crs.empty()) g.crs_wkt = r_.crs;
        if (r_.origin_point) {
            g.x0 = r_.origin_point->x;
            g.y0 = r_.origin_point->y;
            // A grid that was not placed gets its origin without any rotation; one that was placed
            // keeps its rotation and is only moved.
            if (!g.placed) g.rotation_degrees = 0.0;
            g.placed = true;
        }
        // The negated comparisons also refuse NaN; an infinite cell needs its own test.
        if (!(g.de > 0.0) || !(g.dv > 0.0) || !std::isfinite(g.de) || !std::isfinite(g.dv))
            return fail(in_quotes(r_.surface) + ": the grid's cell size is not a positive distance");
        // Taken down before the CRS is filled in on the next line, after which the grid would no
        // longer look as if it had none.
        const bool assumed_wgs84 = r_.cell_units == "degrees" && g.crs_wkt.empty();
        if (assumed_wgs84) g.crs_wkt = "EPSG:4326";
        if (!g.crs_wkt.empty()) {
            std::string why;
            geodesy_ = Geodesy::open(g.crs_wkt, why);
            if (!geodesy_)
                return fail((r_.crs.empty() ? in_quotes(r_.surface) + ": the grid's CRS: " : "--crs: ") + why);
            // Needs the CRS to be open, and sets geographic_ when the cells are degrees, which the
            // frame below depends on.
            if (auto status = check_cell_units(g, assumed_wgs84)) return status;
            context_.crs_name = geodesy_->name();
            context_.crs_authority = geodesy_->authority();
        }
        // Read before the CRS may be dropped below, so a grid in feet without a place still has
        // its lengths converted to metres. With no CRS a unit counts as a metre.
        metres_per_unit_ = geodesy_ ? geodesy_->metres_per_unit() : 1.0;
        context_.placed = g.placed;
        if (!g.placed) {
            // Without a place, longitudes and latitudes would be wrong, not unknown.
            if (geodesy_)
                notes_.push_back("the grid is not placed (give --origin): coordinates are relative to its first cell");
            // From here on an empty geodesy_ is the one sign that longitudes and latitudes cannot
            // be had, and the names in the context go with it. A geographic grid does not come
            // this far unplaced: check_cell_units has refused it.
            geodesy_.reset();
            context_.crs_name.clear();
            context_.crs_authority.clear();
        } else if (!geodesy_ && r_.cell_units == "auto" && looks_like_degrees(g.de)) {
            // As vellara-batch warns, with what to do here.
            notes_.push_back("the cell size DE = " + shortest(g.de) +
                             " looks like degrees, not metres (a geographic grid?): lengths, spacings and gradients "
                             "are taken as if it were metres; give its CRS with --crs (EPSG:4326 for WGS 84) or "
                             "--cell-units degrees (WGS 84), or --cell-units as-stored if its units are metres");
        } else if (!geodesy_) {
            notes_.push_back(
                "the grid has no CRS (give --crs): projected coordinates only, in its units taken as metres");
        }
        // Worded for the case of an empty geodesy_ and used only then. It is kept in a member
        // because plan_lines needs the same reason for an --area in longitudes and latitudes.
        const std::string why_not = g.placed ? "the grid has no CRS (give --crs)"
                                    : g.crs_wkt.empty()
                                        ? "the grid has no CRS (give --crs) and is not placed (give --origin)"
                                        : "the grid is not placed (give --origin)";
        why_not_located_ = why_not;
        // --csv and --line-file are not refused here; they have eastings and northings to give.
        if (!geodesy_) {
            if (!r_.kml.empty()) return usage("--kml needs longitudes and latitudes, but " + why_not);
            if (!r_.plan.empty()) return usage("--plan needs longitudes and latitudes, but " + why_not);
            if (!r_.waypoints.empty()) return usage("--waypoints needs longitudes and latitudes, but " + why_not);
            if (!r_.gpx.empty()) return usage("--gpx needs longitudes and latitudes, but " + why_not);
            if (r_.heights == HeightReference::Ellipsoid)
                return usage("--height-ref ellipsoid needs the grid's place on the earth, but " + why_not);
        }
        // The frame points at surface_.grid and takes its place from the final georeference, so
        // neither may change after this.
        surface_frame_ = Surface{&surface_.grid, GridFrame(g, surface_.grid.nv(), surface_.grid.ne()), geographic_};
        context_.geographic = geographic_;

        if (!r_.terrain.empty()) {
            if (auto status = read_one(r_.terrain, terrain_)) return status;
            // A copy, so the place borrowed from the surface below does not alter what was read
            // from the terrain's file.
            Georeference t = terrain_.georef;
            if (!t.placed) {
                // A terrain grid that does not say where it lies is taken to
                // lie as the surface made from it does.
                if (terrain_.grid.nv() != surface_.grid.nv() || terrain_.grid.ne() != surface_.grid.ne())
                    return fail("--terrain: " + in_quotes(r_.terrain) +
                                " is not placed and differs in size from the surface: where it lies is unknown");
                t.x0 = g.x0;
                t.y0 = g.y0;
                t.rotation_degrees = g.rotation_degrees;
            }
            // Checked apart from the surface's, since an unplaced terrain borrows the surface's
            // origin and rotation but keeps its own cell size.
            if (!(t.de > 0.0) || !(t.dv > 0.0))
                return fail("--terrain: the grid's cell size is not a positive distance");
            // In the surface's CRS, as the surface was made from it.
            terrain_frame_ = Surface{&terrain_.grid, GridFrame(t, terrain_.grid.nv(), terrain_.grid.ne()), geographic_};
        }
        if (r_.verbose) {
            err_ << "surface: " << surface_.source.description << ", " << surface_.grid.ne() << " elements x "
                 << surface_.grid.nv() << " vectors, cells " << g.de << " x " << g.dv << '\n'
                 << "CRS: " << (geodesy_ ? geodesy_->name() : std::string("none")) << '\n';
        }
        return std::nullopt;
    }

    // --cell-units against the CRS, and what a grid in degrees must be.
    std::optional<int> check_cell_units(const Georeference& g, bool assumed_wgs84) {
        // For the messages only: the CRS's name, followed by its authority code when it has one.
        // geodesy_ must be open when this method is called.
        const std::string crs = geodesy_->name() + (geodesy_->authority().empty() ? "" : ", " + geodesy_->authority());
        if (r_.cell_units == "degrees" && !geodesy_->geographic())
            return usage("--cell-units degrees: the grid's CRS (" + crs + ") is projected, its cells are not degrees");
        if (r_.cell_units == "as-stored" && geodesy_->geographic())
            return usage("--cell-units as-stored: the grid's CRS (" + crs +
                         ") is geographic, its cells are degrees; leave --cell-units out to measure them on its "
                         "ellipsoid, or give a projected CRS with --crs");
        if (assumed_wgs84) notes_.push_back("--cell-units degrees: the grid has no CRS; WGS 84 (EPSG:4326) is taken");
        // A projected grid is done here. What follows holds for degrees alone, and geographic_
        // stays empty for the others.
        if (!geodesy_->geographic()) return std::nullopt;
        if (!g.placed) return fail(in_quotes(r_.surface) + ": a grid in degrees must be placed (give --origin)");
        if (g.rotation_degrees != 0.0)
            return fail(in_quotes(r_.surface) +
                        ": a rotated grid in degrees: its rows do not run along parallels of latitude");
        // The first row lies at y0 and the last nv - 1 steps on: 101 rows of 0.5 from latitude 60
        // would end at 110 and are refused. The maximum with 0 keeps an empty grid from stepping
        // backwards.
        const double last_row = g.y0 + double(std::max(surface_.grid.nv() - 1, 0)) * g.dv;
        if (!(std::fabs(g.y0) <= 90.0 && std::fabs(last_row) <= 90.0))
            return fail(in_quotes(r_.surface) + ": its rows reach beyond the poles: the cells are not degrees");
        // This value switches the later steps to degrees: the layout in plan_in_degrees, the cell
        // size and course tolerance in compute(), and the planner's figures.
        geographic_ = geodesy_->ellipsoid();
        return std::nullopt;
    }

    std::optional<int> plan_lines() {
        LayoutRequest layout;
        layout.azimuth_degrees = r_.azimuth;
        // The layout works in the grid's units while the options are in metres: at 0.3048 m to the
        // unit, 100 m becomes about 328.08. The azimuth is an angle and stays as it is.
        layout.spacing = r_.spacing / metres_per_unit_;
        layout.tie_spacing = r_.tie_spacing / metres_per_unit_;
        layout.run_in = r_.run_in / metres_per_unit_;
        layout.first_line = r_.first_line;
        layout.line_step = r_.line_step;
        layout.first_tie = r_.first_tie;
        layout.tie_step = r_.tie_step;

        // Given lines keep the ids of the file as their labels and bypass the layout, so no
        // spacing is measured for them and spacing_ stays empty.
        if (!r_.lines_file.empty()) {
            std::vector<LineVertices> given;
            if (auto error = read_lines_csv(r_.lines_file, given)) return fail("--lines: " + *error);
            for (LineVertices& l : given) {
                PlannedLine line;
                line.label = l.id;
                line.vertices = std::move(l.vertices);
                planned_.push_back(std::move(line));
            }
            return std::nullopt;
        }
        double extent = 0.0;
        std::vector<MapPoint> ring;  // of --area, in the grid's CRS
        if (!r_.area.empty()) {
            Area area;
            if (auto error = read_area(r_.area, area)) return fail("--area: " + *error);
            for (const std::string& note : area.notes) notes_.push_back(note);
            // An empty CRS means that the vertices are in the grid's CRS already; otherwise each
            // is converted in place, the same point serving as source and result.
            if (!area.crs.empty()) {
                if (!geodesy_)
                    return usage("--area: " + in_quotes(r_.area) + " holds longitudes and latitudes, but " +
                                 why_not_located_);
                for (MapPoint& p : area.ring) {
                    std::string why;
                    if (!geodesy_->from_other(area.crs, p, p, why)) return fail("--area: " + why);
                }
            }
            // Left empty when there is no --area, and an empty ring is what the branches below
            // take as covering the grid's data.
            ring = area.ring;
        }
        // Comes after the ring's conversion, so the ring is in the grid's degrees by now.
        if (geographic_) return plan_in_degrees(layout, ring);
        if (!ring.empty()) {
            // The box starts inside out, so the first vertex sets all four sides.
            double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
            for (MapPoint p : ring) {
                x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
            }
            extent = std::hypot(x1 - x0, y1 - y0);
            if (auto status = check_line_count(extent, layout)) return status;
            planned_ = lay_out_over_area(ring, layout);
        } else {
            const GridArray& grid = surface_.grid;
            // The same diagonal for the whole grid, no-data included, which can only overstate the
            // count.
            extent = std::hypot(double(grid.ne()) * surface_.georef.de, double(grid.nv()) * surface_.georef.dv);
            if (auto status = check_line_count(extent, layout)) return status;
            planned_ = lay_out_over_data(surface_frame_, layout);
        }
        if (planned_.empty())
            return fail("no line crosses " + (r_.area.empty() ? "the grid's data" : in_quotes(r_.area)));
        // Without a CRS there is no ellipsoid to measure on, and the planner's figures go without
        // spacings.
        if (geodesy_) {
            const Geodesy& geodesy = *geodesy_;
            const auto lonlat = [&](MapPoint p, MapPoint& q) { return geodesy.to_lonlat(p, q.x, q.y); };
            spacing_ = measure_spacing(planned_, layout, lonlat, Ellipsoid{});
            // The layout's spacings were divided by this factor above; the asked ones are shown in
            // metres again.
            for (MeasuredSpacing& m : spacing_) m.asked *= metres_per_unit_;
        }
        return std::nullopt;
    }

    // A geographic grid: the lines laid out in metres about the survey's
    // centre and carried to the grid's degrees.
    std::optional<int> plan_in_degrees(const LayoutRequest& layout, const std::vector<MapPoint>& ring) {
        DegreeLayout laid;
        std::string why;
        if (!lay_out_in_degrees(surface_frame_, *geodesy_, ring, layout, laid, why)) return fail(why);
        // The layout gives up by itself when there would be too many lines and hands back the
        // extent it had found, from which check_line_count words the refusal.
        if (laid.too_many) return check_line_count(laid.extent, layout);
        planned_ = std::move(laid.lines);
        spacing_ = std::move(laid.spacing);
        if (r_.verbose) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "lines laid out in metres about longitude %.6f, latitude %.6f (azimuthal equidistant)\n",
                          laid.centre.x, laid.centre.y);
            err_ << line;
        }
        if (planned_.empty())
            return fail("no line crosses " + (r_.area.empty() ? "the grid's data" : in_quotes(r_.area)));
        return std::nullopt;
    }

    // The extent and the layout's spacings must be in the same unit. A tie spacing of 0 means no
    // tie lines and is passed over; the message turns the spacing back into metres.
    std::optional<int> check_line_count(double extent, const LayoutRequest& layout) {
        for (double s : {layout.spacing, layout.tie_spacing}) {
            if (s > 0.0 && extent / s > double(kMostLines))
                return usage("a spacing of " + std::to_string(s * metres_per_unit_) + " m gives more than " +
                             std::to_string(kMostLines) + " lines across the extent");
        }
        return std::nullopt;
    }

    std::optional<int> compute() {
        SurveyRequest request;
        request.clearance = double(r_.clearance);
        request.max_waypoints = r_.max_waypoints;
        request.heights = r_.heights;
        request.metres_per_unit = metres_per_unit_;
        // The grid's smaller cell side in metres: no leg is shorter than half of it.
        request.cell = geographic_ ? smallest_cell_metres(surface_frame_)
                                   : std::min(surface_.georef.de, surface_.georef.dv) * metres_per_unit_;
        request.limits = r_.aircraft.limits;
        request.ground_speed = r_.aircraft.ground_speed;
        if (geographic_) {
            // The closer of the two spacings sets the tolerance where tie lines are laid out as
            // well; lines from a file have no spacing to go by, and 0 is passed for them.
            const double spacing = r_.tie_spacing > 0.0 ? std::min(r_.spacing, r_.tie_spacing) : r_.spacing;
            request.course_metres = course_tolerance(surface_frame_, r_.lines_file.empty() ? spacing : 0.0);
        }
        std::string why;
        // Null stands for no terrain, both for the survey and in the context below.
        const Surface* terrain = r_.terrain.empty() ? nullptr : &terrain_frame_;
        if (!survey(surface_frame_, terrain, planned_, request, geodesy_.get(), result_, why)) return fail(why);
        // A survey without any part ends the run here, so the steps after this one can count on at
        // least one flown line.
        if (totals(result_).parts == 0)
            return fail("nothing to fly: no line meets the data of " + in_quotes(r_.surface) +
                        (r_.area.empty() ? std::string() : " inside " + in_quotes(r_.area)));
        // Comes before any contents are made, since some are built as early as split_missions.
        if (auto status = check_altitudes()) return status;

        // When the path has no slash find_last_of gives npos, and adding 1 wraps it to 0, so the
        // whole text is kept; "grids/top.grd" gives "top.grd".
        context_.source = r_.surface.substr(r_.surface.find_last_of('/') + 1);
        context_.heights = r_.heights;
        context_.clearance = double(r_.clearance);
        context_.max_waypoints = r_.max_waypoints;
        context_.ellipsoid_raise = result_.ellipsoid_raise;
        context_.terrain = terrain != nullptr;
        context_.aircraft = r_.aircraft;
        if (result_.unsolved_parts > 0)
            notes_.push_back(std::to_string(result_.unsolved_parts) +
                             " parts: the profile's solver stopped before its tolerance; their profiles keep the "
                             "clearance and are judged against the limits as flown, but may not be the lowest");
        if (r_.heights == HeightReference::Ellipsoid && (!r_.kml.empty() || !r_.plan.empty()))
            notes_.push_back(
                "--kml and --plan keep altitudes above the geoid: their formats' altitudes are above mean sea level");
        // The figures follow every leg over the surface, so they are worked out only when a
        // summary will show them.
        if (!r_.summary.empty() || !r_.summary_json.empty()) {
            PlannerRequest planner;
            planner.clearance = double(r_.clearance);
            planner.metres_per_unit = metres_per_unit_;
            // Left empty without a speed, as no time can be given then.
            if (r_.aircraft.ground_speed > 0.0) planner.speed = r_.aircraft.ground_speed;
            planner.speed_text = r_.aircraft.speed_text;
            planner.tolerance = r_.tolerance;
            planner.required_share = r_.tolerance_share;
            planner.spacing = spacing_;
            planner.degrees = geographic_.has_value();
            const PlannerFigures figures = planner_figures(surface_frame_, result_, planner);
            context_.planner_text = planner_text(figures, planner, result_.located);
            context_.planner_json = planner_json(figures, planner, result_.located);
        }
        // The ways between lines are in the missions and the KML only.
        context_.mission = !r_.plan.empty() || !r_.waypoints.empty() || !r_.kml.empty();
        // Must follow the settings above: the split missions are turned into text inside this call
        // with the context as it stands.
        if (auto status = split_missions()) return status;
        if (auto status = profile_pictures()) return status;
        // Copied only now because split_missions adds a note of its own. The warnings about single
        // lines below go to standard error and not into these notes.
        context_.notes = notes_;
        for (const std::string& note : notes_) warn(note);
        for (const LineResult& line : result_.lines) {
            if (line.parts.empty()) warn("line " + line.plan.label + ": no data along the line");
            if (!line.gaps.empty())
                warn("line " + line.plan.label + ": no data on " + std::to_string(line.gaps.size()) +
                     (line.gaps.size() == 1 ? " stretch" : " stretches") + ", flown in " +
                     std::to_string(line.parts.size()) + (line.parts.size() == 1 ? " part" : " parts"));
            // A line that needs too many waypoints is still written in full; the flag only turns
            // the exit status into 3. The part is numbered in the warning when the line has
            // several.
            for (const PartResult& part : line.parts)
                if (part.over_limit) {
                    over_limit_ = true;
                    warn("line " + line.plan.label +
                         (line.parts.size() > 1 ? " part " + std::to_string(part.index) : "") + " needs " +
                         std::to_string(part.waypoints.size()) + " waypoints, more than --max-waypoints " +
                         std::to_string(r_.max_waypoints));
                }
        }
        if (r_.verbose) {
            const Totals t = totals(result_);
            err_ << "lines: " << t.lines << ", parts: " << t.parts << ", waypoints: " << t.waypoints << " of "
                 << t.points_before << '\n';
        }
        return std::nullopt;
    }

    // The formats that fly the lines hold altitudes in single precision
    // (MAVLink's mission items, most navigation systems): one past the
    // largest float would reach the aircraft as infinity.
    std::optional<int> check_altitudes() {
        // Only the upper end matters, so starting at 0 loses nothing when all altitudes are
        // negative.
        double highest = 0.0;
        // Both altitudes are looked at, as the outputs differ in which one they hold: above the
        // geoid, or in the chosen reference.
        auto take = [&](const Waypoint& w) { highest = std::max({highest, w.altitude_geoid, w.altitude}); };
        for (const LineResult& line : result_.lines)
            for (const PartResult& part : line.parts)
                for (const Waypoint& w : part.waypoints) take(w);
        // The climbs and descents between lines can be higher than the lines they join, and are
        // flown as well.
        for (const Transit& t : result_.transits)
            for (const Waypoint& w : t.via) take(w);
        if (highest <= double(std::numeric_limits<float>::max())) return std::nullopt;
        return fail("--clearance " + r_.clearance_text +
                    " m takes the altitudes beyond the largest single-precision "
                    "number (3.4e38), which flight formats cannot hold");
    }

    // The lines' files first, staged together and put in place only when all
    // are complete; then the summaries, whose failure leaves the lines written.
    std::string bytes_for(const std::string& option) {
        // Matched by the option's name; whatever no test takes is treated as --summary-json at the
        // end, so a new output must have its own test before that.
        if (option == "--csv") return csv_text(result_, context_);
        if (option == "--kml") return kml_text(result_, context_);
        if (option == "--plan") return plan_json(result_, context_);
        if (option == "--waypoints") return waypoint_list_text(mission_items(result_));
        if (option == "--gpx") return gpx_text(result_, context_);
        if (option == "--line-file") return line_file_text(result_, context_);
        if (option == "--summary") return summary_text(result_, context_);
        // Leaves its error in picture_errors_ when the drawing fails, for write() to find when the
        // file's turn comes.
        if (option == "--profiles-pdf") return profiles_pdf();
        return summary_json(result_, context_);
    }

    // Every file is staged, then all are put in place together. A summary
    // that cannot be staged leaves the lines written (exit 4).
    int write() {
        // Pointers into targets_, which must not grow while they are in use. The main files stand
        // or fall together; a side file may fail alone.
        std::vector<Target*> main, side;
        for (Target& t : targets_) {
            const std::string option = t.option;
            // All contents are made in this loop, before the first file is staged, so running out
            // of memory here leaves nothing behind on the disk.
            if (!t.split_piece) t.bytes = bytes_for(option);
            const bool side_output = option == "--summary" || option == "--summary-json" || option == "--profiles" ||
                                     option == "--profiles-pdf";
            (side_output ? side : main).push_back(&t);
        }
        std::vector<StagedOutput> staged(main.size());
        for (std::size_t k = 0; k < main.size(); ++k) {
            if (auto error = stage(*main[k], staged[k])) {
                // One failure among the main files gives up the whole set, including those already
                // staged, and no target has been touched yet.
                for (StagedOutput& s : staged) s.abandon();
                return fail(*error + "; " + in_words(paths(main)) + (main.size() == 1 ? " was" : " were") +
                            " left unchanged");
            }
        }
        int status = over_limit_ ? kOverLimit : kWritten;
        std::string to_stdout;
        std::vector<std::string> failed;
        for (Target* t : side) {
            // Held back until the files are in place, so a run that fails to commit prints no
            // summary.
            if (t->to_stdout) {
                to_stdout += t->bytes;
                continue;
            }
            StagedOutput s;
            std::optional<std::string> error;
            // A failed drawing gives empty bytes; without this an empty PDF would replace the
            // earlier one.
            if (std::string(t->option) == "--profiles-pdf" && !picture_errors_.empty()) error = picture_errors_.front();
            if (!error) error = stage(*t, s);
            if (error) {
                err_ << kProgram << ": " << t->option << ": " << *error << "; " << in_quotes(t->path)
                     << " was left unchanged\n";
                failed.push_back(t->path);
                // Takes the place of status 3 when both apply. If summaries or pictures were all
                // that was asked for there are no lines to have been written, and the status is
                // that of a stopped run.
                status = main.empty() ? kStopped : kSideOutputFailed;
                continue;
            }
            staged.push_back(std::move(s));
        }
        pause_for_tests("staged");
        // Every file of the run replaces its target together with the others.
        std::vector<StagedOutput*> set;
        // The pointers are taken only now, as adding to `staged` above can move its elements.
        set.reserve(staged.size());
        for (StagedOutput& s : staged) set.push_back(&s);
        // Puts the present state into words: files in place first, then those left alone, to which
        // the side files that failed at staging are added. It is handed to the commit so that the
        // report can follow the replacing of files.
        auto say = [&](const CommitOutcome& outcome) {
            std::vector<std::string> unchanged = outcome.unchanged;
            unchanged.insert(unchanged.end(), failed.begin(), failed.end());
            std::string text;
            if (!outcome.placed.empty()) text = in_words(outcome.placed) + " written";
            if (!unchanged.empty()) text += (text.empty() ? "" : "; ") + in_words(unchanged) + " left unchanged";
            report_state(text);
        };
        const CommitOutcome outcome = commit_together(set, say);
        // Some files may be in place already when the commit fails, so both groups are named and
        // the status is that of a stopped run even so.
        if (outcome.error) {
            say(outcome);
            std::vector<std::string> unchanged = outcome.unchanged;
            unchanged.insert(unchanged.end(), failed.begin(), failed.end());
            return fail(outcome.error->describe() +
                        (outcome.placed.empty() ? "" : "; " + in_words(outcome.placed) + " written") + "; " +
                        in_words(unchanged) + " left unchanged");
        }
        out_ << to_stdout << std::flush;
        return status;
    }

    // A target named only once the lines are known (a split mission, a
    // picture), checked as the others were before any work: a usage error in
    // words, or nothing.
    std::optional<std::string> late_target_clash(Target& t, const std::string& named,
                                                 std::initializer_list<const std::vector<Target>*> others) const {
        // Also fills in t.target, which staging needs later, so a late target must pass through
        // here before it is written.
        if (auto error = OutputTarget::resolve(t.path, t.target)) return named + ": " + error->describe();
        if (t.target.in_place) return named + " is a pipe or a device, not a file";
        for (const auto& [dev, ino] : inputs_)
            if (t.target.same_file_as_existing(dev, ino)) return named + " names an input file";
        // A target may stand in one of the lists itself and must not clash with itself, hence the
        // comparison of addresses. Split pieces share their option's name, so the path is added to
        // tell which one is meant.
        for (const std::vector<Target>* list : others)
            for (const Target& other : *list)
                if (&other != &t && !other.to_stdout && t.target.same_file_as(other.target))
                    return named + " names the same file as " + other.option +
                           (other.split_piece ? " " + in_quotes(other.path) : std::string());
        return std::nullopt;
    }

    // --split: each mission output becomes one file per mission, whose names
    // are known only now and are checked as the others were.
    std::optional<int> split_missions() {
        // Replaces the --plan and --waypoints targets by one target per mission and leaves the
        // other targets in their order ahead of them.
        if (!r_.split) return std::nullopt;
        // At least 1, since check_request refuses --split without --max-waypoints.
        const std::size_t most = std::size_t(r_.max_waypoints);
        const std::vector<MissionItem> items = mission_items(result_);
        const std::vector<std::vector<MissionItem>> missions = split_mission(items, most);
        std::vector<Target> kept, pieces;
        for (Target& t : targets_) {
            const std::string option = t.option;
            if (option != "--plan" && option != "--waypoints") {
                kept.push_back(std::move(t));
                continue;
            }
            for (std::size_t k = 0; k < missions.size(); ++k) {
                // Numbered from 1: with three missions "lines.plan" gives "lines-1.plan" to
                // "lines-3.plan". The closing true marks the bytes as made, which happens on the
                // next line while the mission lists still exist.
                Target piece{t.option, split_name(t.path, k + 1, missions.size()), {}, {}, false, true};
                piece.bytes = option == "--plan" ? plan_json(missions[k], context_) : waypoint_list_text(missions[k]);
                pieces.push_back(std::move(piece));
            }
        }
        // A loop of its own, after all pieces have been named, so that the pieces of --plan and
        // --waypoints are held against one another too.
        for (Target& piece : pieces) {
            const std::string named = std::string(piece.option) + ": mission file " + in_quotes(piece.path);
            if (auto clash = late_target_clash(piece, named, {&kept, &pieces})) return usage(*clash);
        }
        std::size_t started_inside = 0;
        // Starts at the second mission, as the first has none before it to continue from. A
        // mission whose first item does not start a line picks one up midway.
        for (std::size_t k = 1; k < missions.size(); ++k)
            if (!missions[k].front().line_start) ++started_inside;
        std::string note = "--split: " + std::to_string(missions.size()) + " missions of at most " +
                           std::to_string(most) + " waypoints";
        if (!pieces.empty()) note += ", " + in_quotes(pieces.front().path) + " first";
        if (started_inside > 0)
            note += "; " + std::to_string(started_inside) +
                    " begin inside a line that needs more, where the one before ended";
        notes_.push_back(note);
        targets_ = std::move(kept);
        for (Target& piece : pieces) targets_.push_back(std::move(piece));
        std::vector<std::string> files;
        for (const Target& t : targets_)
            if (!t.to_stdout) files.push_back(t.path);
        // The report made in check_files named the undivided files, which this run will no longer
        // write.
        if (!files.empty()) report_state(in_words(files) + (files.size() == 1 ? " was" : " were") + " left unchanged");
        return std::nullopt;
    }

    ProfileViewRequest profile_view() const {
        ProfileViewRequest v;
        // Points at members, so the view must not outlive the run; both users pass it straight on
        // to line_profiles.
        v.surface = &surface_frame_;
        v.terrain = r_.terrain.empty() ? nullptr : &terrain_frame_;
        v.metres_per_unit = metres_per_unit_;
        v.clearance = double(r_.clearance);
        v.gradient_limit_percent = r_.aircraft.gradient_percent;
        return v;
    }

    std::string profiles_pdf() {
#ifdef VELLARA_HAVE_PROFILES
        std::string error;
        const std::vector<unsigned char> pdf =
            profiles::render_profiles_pdf(line_profiles(result_, profile_view()), error);
        // An empty result is the sign of failure. It is recorded and not returned as a status,
        // because a missing PDF must not hold back the lines.
        if (pdf.empty()) picture_errors_.push_back("the profiles cannot be drawn: " + error);
        return std::string(pdf.begin(), pdf.end());
#else
        return {};
#endif
    }

    // --profiles: one picture per line with a flown part, named after it and
    // checked as the other outputs were.
    std::optional<int> profile_pictures() {
        if (r_.profiles_folder.empty()) return std::nullopt;
#ifdef VELLARA_HAVE_PROFILES
        // line_profiles leaves out lines without parts, and the loop below does too, so k stays in
        // step: if the second of three lines has no data, the third takes views[1].
        const std::vector<profiles::LineProfile> views = line_profiles(result_, profile_view());
        std::size_t k = 0;
        for (const LineResult& line : result_.lines) {
            if (line.parts.empty()) continue;
            Target t{"--profiles", r_.profiles_folder + "/" + profile_file_name(line.plan.label), {}, {}, false, true};
            std::string named = "--profiles: " + in_quotes(t.path);
            // Each picture joins targets_ at the end of its turn, so the next is also held against
            // the pictures before it. Two labels that give one file name, such as "7/A" and "7_A",
            // are refused here.
            if (auto clash = late_target_clash(t, named, {&targets_})) return usage(*clash);
            std::string error;
            const std::vector<unsigned char> png = profiles::render_profile_png(views[k++], error);
            // Ends the run before anything is written, unlike the PDF, whose failure leaves the
            // lines to be written.
            if (png.empty()) return fail(named.append(": ").append(error));
            t.bytes.assign(png.begin(), png.end());
            targets_.push_back(std::move(t));
        }
        std::vector<std::string> files;
        for (const Target& t : targets_)
            if (!t.to_stdout) files.push_back(t.path);
        // The list cannot be empty here, as compute() has refused a survey without parts and so at
        // least one picture was added.
        report_state(in_words(files) + (files.size() == 1 ? " was" : " were") + " left unchanged");
#endif
        return std::nullopt;
    }

    static std::vector<std::string> paths(const std::vector<Target*>& targets) {
        std::vector<std::string> out;
        out.reserve(targets.size());
        for (const Target* t : targets) out.push_back(t->path);
        return out;
    }

    // Writes a target's bytes into its staging folder.
    static std::optional<std::string> stage(const Target& t, StagedOutput& staged) {
        // Works beside the target and does not replace it; that is left to the commit. On any
        // failure the staged output is given up and the error comes back in words.
        if (auto error = StagedOutput::begin(t.target, staged)) return error->describe();
        GridFile file;
        std::optional<FileError> error = GridFile::create_output(staged.path(), file);
        if (!error) error = file.write_all(t.bytes.data(), t.bytes.size());
        // Closing is checked like writing, since some file systems report a full disk only then.
        if (!error) error = file.close();
        if (error) {
            if (error->path == staged.path()) error->path = t.path;  // the user knows the target
            staged.abandon();
            return error->describe();
        }
        return std::nullopt;
    }

    Request& r_;
    std::ostream& out_;
    std::ostream& err_;
    std::vector<Target> targets_;
    // Device and inode of each input, filled by check_files and used again by late_target_clash.
    std::vector<std::pair<dev_t, ino_t>> inputs_;
    std::vector<std::string> picture_errors_;
    // The surface's georeference holds the changes made by --crs, --origin and --cell-units, not
    // just what its file says.
    LoadedRaster surface_, terrain_;
    Surface surface_frame_, terrain_frame_;
    // Empty when the grid has no CRS or no place; read_grids settles this and the later steps only
    // test it.
    std::unique_ptr<Geodesy> geodesy_;
    std::optional<Ellipsoid> geographic_;  // the grid's cells are degrees on this
    std::vector<MeasuredSpacing> spacing_;
    // Turns the grid's units into metres; spacings are divided by it on the way in and multiplied
    // on the way out.
    double metres_per_unit_ = 1.0;
    std::vector<PlannedLine> planned_;
    SurveyResult result_;
    OutputContext context_;
    // Gathered from read_grids onwards and printed in one go near the end of compute(), so a run
    // that fails before then does not print them.
    std::vector<std::string> notes_;
    bool over_limit_ = false;
    std::string why_not_located_;
    std::string state_ = "nothing was written";
};

}  // namespace

int lines_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    Request request;
    if (auto status = parse(argc, argv, out, err, request)) return *status;
    // Built outside the try block so that the handler can still ask it for its state.
    LinesRun run(request, out, err);
    try {
        return run.execute();
    } catch (const std::bad_alloc&) {
        // The staged files went with the stack; what was already renamed
        // into place (if the memory ran out between two renames) is named.
        err << kProgram << ": not enough memory for the lines; " << run.state() << '\n';
        return kStopped;
    }
}

}  // namespace vellara::lines
