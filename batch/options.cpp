/*
 * Turns the command line into a BatchRequest in two passes. In the first, CLI11 parses the
 * arguments and writes flags, paths and counts straight into the request, while the limits, the
 * aircraft's terms and the clearance stay as text in OptionTexts. In the second,
 * read_aircraft_terms refuses contradictory options and stores SI values, then read_numbers
 * converts the remaining texts and lists what was entered. The order matters, because read_numbers
 * takes over the slope that read_aircraft_terms worked out. A usage error in either pass ends the
 * parse with status 2, and nullopt lets the run go on.
 */
#include "batch/options.hpp"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include "cli/usage.hpp"
#include "driver/aircraft_terms.hpp"

namespace vellara {

namespace {

// Returns the status as well as writing the message, so a check can report and leave in one return
// statement; the int converts to the optional the readers return.
int usage_error(std::ostream& err, const std::string& what) {
    err << "vellara-batch: " << what << "\n";
    return 2;
}

constexpr const char* kDescription =
    "Raises a terrain grid into a surface an aircraft can follow and writes it as a new grid.\n"
    "\n"
    "Along every row and column the drop between neighbouring cells is held to the maximum height\n"
    "step, the change of step to the maximum step change, and valleys narrower than the given\n"
    "width are filled onto the straight line between their banks. No value is lowered and\n"
    "no-data cells never change.\n"
    "\n"
    "INPUT is a Geosoft binary grid (.grd, every storage variant: floats, doubles, integers,\n"
    "compressed, stored by rows or by columns) or, in a build with GDAL, any raster GDAL reads\n"
    "(GeoTIFF, HGT, DTED, Arc/Info ASCII, VRT, ...). OUTPUT is written by its extension: .tif or\n"
    "tiff a float GeoTIFF, anything else a Geosoft float grid (with .hdr and .xml sidecars so GIS\n"
    "programs place it), or the GDAL format --of names. Outputs replace their files only when\n"
    "complete.";

}  // namespace

namespace {

// What the options read as text, before it is checked and turned into the
// request's numbers.
struct OptionTexts {
    // These start with their default texts, so an empty string cannot show that the user left one
    // out. The option pointers below are asked for count() instead.
    std::string slope{kDefaultSlope}, rate{kDefaultRate}, width{kDefaultWidth}, units = "auto";
    // Empty means not given, which is how read_numbers decides whether to record the speed, the
    // tailwind and the clearance.
    std::string climb, speed, tailwind, accel, clearance;
    // CLI::App owns the options; these pointers are valid only while the app in parse_request
    // lives.
    CLI::Option *slope_option = nullptr, *rate_option = nullptr;
    CLI::Option *climb_option = nullptr, *speed_option = nullptr, *accel_option = nullptr;
    CLI::Option* width_option = nullptr;
};

// The run's options: files, the limits (as numbers or in the aircraft's
// terms), threads, formats.
void add_run_options(CLI::App& app, BatchRequest& request, OptionTexts& t) {
    app.add_option("INPUT", request.input, "Input grid file")->required()->type_name("FILE");
    app.add_option("OUTPUT", request.output, "Output grid file, created or replaced; never the input")
        ->required()
        ->type_name("FILE");
    // Bound to a string rather than a float, so that the text can be recorded as typed and a bad
    // number gets this program's own message in read_numbers.
    t.slope_option = app.add_option("--slope", t.slope,
                                    "Slope in percent (default " + std::string(kDefaultSlope) +
                                        "). Maximum height step = slope x cell size / 100, in the grid's height units")
                         ->type_name("PCT");
    t.rate_option = app.add_option("--rate", t.rate,
                                   "Rate of change (default " + std::string(kDefaultRate) +
                                       "), used as entered as the largest absolute second difference a - 2b + c: in "
                                       "height units per cell, whatever the dialog's \"%\" says")
                        ->type_name("D");
    t.width_option = app.add_option("--width", t.width,
                                    "Width of valleys in metres (default " + std::string(kDefaultWidth) +
                                        ", with --lowest 0). Width in cells = INT(width / cell size + 1); 0 or "
                                        "less skips valley filling")
                         ->type_name("M");
    // The check runs only on a value that was typed; without the option the request keeps its 0,
    // which means the same as typing 0.
    app.add_option("--threads", request.threads,
                   "Threads to use (default 0: every core; at most 4 per core); the output is the same for any")
        ->check(cli::whole_number_from(0, "0 (every core) or more"))
        ->type_name("N");
    app.add_flag("--verbose,-v", request.verbose,
                 "Print the grid, the cell sizes and the derived limits on standard error");
    app.add_flag("--quiet,-q", request.quiet, "Print no progress and no warnings; errors still go to standard error");
    app.add_option("--of", request.output_driver,
                   "Write OUTPUT with this GDAL driver (GTiff, AAIGrid, ENVI, ...) whatever its extension")
        ->type_name("DRIVER");
    app.add_option("--crs", request.crs,
                   "The input's coordinate reference system, when its file names none or names it wrongly: "
                   "EPSG:CODE, a WKT or a PROJ string. It is used for the cell sizes and written with the output")
        ->type_name("CRS");
    // check() only accepts or refuses a value and does not rewrite it: "AUTO" passes and stays
    // "AUTO" in t.units until read_numbers lowers it.
    app.add_option("--cell-units", t.units,
                   "How to read the cell size: auto (default) as the grid's CRS says; degrees: a geographic grid "
                   "(metric sizes per row and column on the CRS's ellipsoid, WGS 84 without one); as-stored: DE "
                   "taken as metres in both directions, the windowed program's reading")
        ->check(CLI::IsMember({"auto", "degrees", "as-stored"}, CLI::ignore_case));
    app.add_flag("--within-limits", request.within_limits,
                 "After the valleys, raise the surface (never lower it) until every drop between row or column "
                 "neighbours is within the maximum height step and every second difference within the maximum "
                 "step change, at the grid's edges and no-data borders too");
    app.add_flag("--lowest", request.lowest,
                 "Write the lowest surface the limits allow: of every surface at or above the terrain (its valleys "
                 "narrower than --width bridged first) whose drops and second differences keep the limits along "
                 "rows and columns, one of least total height, within a small share of the optimum; the report "
                 "gives a proven lower bound");
    t.climb_option = app.add_option("--climb-rate", t.climb,
                                    "The aircraft's climb (and descent) rate, with its unit: ft/min or m/s "
                                    "(\"1000ft/min\"); with --speed it gives the slope: 100 x rate / (speed + "
                                    "tailwind)")
                         ->type_name("RATE");
    t.speed_option =
        app.add_option("--speed", t.speed, "The aircraft's air speed, with its unit: kn, m/s or km/h (\"140kn\")")
            ->type_name("SPEED");
    // A tailwind without --speed is refused by the parser itself, so read_aircraft_terms may read
    // the tailwind inside its speed branch without losing one.
    app.add_option("--tailwind", t.tailwind,
                   "The strongest tailwind to plan for (default 0), with its unit: the ground speed is speed + "
                   "tailwind, the worst case for both limits")
        ->type_name("SPEED")
        ->needs(t.speed_option);
    t.accel_option = app.add_option("--vertical-accel", t.accel,
                                    "The vertical acceleration the aircraft may pull, in g (\"0.1\" or \"0.1g\"); "
                                    "with --speed it gives the maximum step change per cell: G x 9.80665 x (cell "
                                    "size / ground speed)^2")
                         ->type_name("G");
    app.add_option("--clearance", t.clearance,
                   "The survey height added to the surface that is written, metres (the check is of the surface "
                   "itself; the report gives the clearance above the terrain). Recorded in a .grd output's .xml "
                   "sidecar; a surface that records one is warned of")
        ->type_name("M");
    // Set here because --climb-rate is registered before the --speed option exists. The need runs
    // one way only: --speed without either of these gets through the parser and is refused in
    // read_aircraft_terms.
    t.climb_option->needs(t.speed_option);
    t.accel_option->needs(t.speed_option);
}

// The check of the surface: report, JSON, picture, lines, exit status.
void add_check_options(CLI::App& app, BatchRequest& request) {
    app.add_flag("--report", request.report,
                 "After the run, print a check of the surface: the raise above the terrain, the largest drop "
                 "and second difference left along rows and columns against the limits, the profiles the "
                 "iteration limit stopped, the valley stage");
    app.add_option("--report-json", request.report_json, "Write the same check as JSON to FILE (- for standard output)")
        ->type_name("FILE");
    CLI::Option* preview_option =
        app.add_option("--preview", request.preview,
                       "Draw a PNG picture: shaded relief, the raise as a colour map, and the terrain and the "
                       "surface along one row and one column")
            ->type_name("FILE.png");
    // Since 0 cannot be typed, a preview_row of 0 in the request can only mean that the option was
    // left out and the middle row is wanted.
    app.add_option("--preview-row", request.preview_row,
                   "Row profile of the picture: vector N, 1-based (default: the middle)")
        ->check(cli::whole_number_from(1, "1 or more"))
        ->needs(preview_option);
    app.add_option("--preview-col", request.preview_col,
                   "Column profile of the picture: element N, 1-based (default: the middle)")
        ->check(cli::whole_number_from(1, "1 or more"))
        ->needs(preview_option);
    // One value per occurrence keeps the vector option from swallowing what follows: in
    // "--line-azimuth 30 in.grd out.grd" only 30 belongs to it. take_all then keeps the values of
    // all occurrences, so giving it twice checks two azimuths.
    app.add_option("--line-azimuth", request.line_azimuths,
                   "Also check the surface along lines flown at this azimuth (degrees clockwise from the grid's "
                   "north, its columns), sampled one cell apart by bilinear interpolation; repeatable")
        ->expected(1)
        ->take_all()
        ->type_name("DEG");
    app.add_flag("--check", request.check,
                 "Exit with status 3 when the check's verdict is OVER the limits or NOT JUDGED (the surface is still "
                 "written)");
}

// The aircraft's terms read and turned into SI units; the slope they give.
std::optional<int> read_aircraft_terms(const OptionTexts& t, BatchRequest& request, std::ostream& err) {
    // One limit given both ways is a usage error, not a choice to guess at.
    if (t.climb_option->count() > 0 && t.slope_option->count() > 0)
        return usage_error(err, "--climb-rate and --slope both give the slope; give one of them");
    // count() is tested and not the text, because t.rate holds its default even when --rate was
    // not given.
    if (t.accel_option->count() > 0 && t.rate_option->count() > 0)
        return usage_error(err, "--vertical-accel and --rate both give the maximum step change; give one of them");
    // A tailwind does not help here: it only changes the ground speed, which has no effect until a
    // climb rate or an acceleration uses it.
    if (t.speed_option->count() > 0 && t.climb_option->count() == 0 && t.accel_option->count() == 0)
        return usage_error(err, "--speed alone sets no limit: give --climb-rate or --vertical-accel with it");
    auto& a = request.aircraft;
    // Speed and tailwind come before the climb rate, whose slope is worked out from both. The
    // needs() rules ensure that this branch has run whenever --climb-rate or --vertical-accel was
    // given.
    if (t.speed_option->count() > 0) {
        const auto v = aircraft::parse_speed(t.speed);
        if (!v.ok()) return usage_error(err, "--speed: " + v.error);
        // Written as a negated comparison so that NaN is refused too. Zero must not pass, since
        // the speed ends up in the divisor of both limits.
        if (!(v.si > 0.0)) return usage_error(err, "--speed: \"" + t.speed + "\" is not above 0");
        a.speed = v.si;
        a.speed_text = t.speed;
        if (!t.tailwind.empty()) {
            const auto w = aircraft::parse_speed(t.tailwind);
            if (!w.ok()) return usage_error(err, "--tailwind: " + w.error);
            // Unlike the speed, 0 is allowed: it is the same as giving no tailwind.
            if (!(w.si >= 0.0)) return usage_error(err, "--tailwind: \"" + t.tailwind + "\" is below 0");
            a.tailwind = w.si;
            a.tailwind_text = t.tailwind;
        }
    }
    if (t.climb_option->count() > 0) {
        const auto r = aircraft::parse_rate(t.climb);
        if (!r.ok()) return usage_error(err, "--climb-rate: " + r.error);
        if (!(r.si > 0.0)) return usage_error(err, "--climb-rate: \"" + t.climb + "\" is not above 0");
        a.climb = true;
        a.climb_rate = r.si;
        a.climb_text = t.climb;
        // The slope needs no cell size, so it can be settled before the grid is read. By the
        // formula in the help, 1000ft/min is 5.08 m/s and 140kn is 72.02 m/s, which without
        // tailwind gives 100 x 5.08 / 72.02 = 7.05 percent.
        a.slope_percent = aircraft::slope_percent(a.climb_rate, a.speed, a.tailwind);
    }
    // Only the acceleration is stored, not a step change, because that depends on the cell size
    // and no grid has been opened yet. With 0.1 g at 140kn, 25 m cells give 0.1 x 9.80665 x (25 /
    // 72.02)^2 = 0.118 per cell, while 50 m cells give four times as much.
    if (t.accel_option->count() > 0) {
        const auto g = aircraft::parse_acceleration(t.accel);
        if (!g.ok()) return usage_error(err, "--vertical-accel: \"" + t.accel + "\" is not a number of g above 0");
        a.accel = true;
        a.accel_g = g.si;
        a.accel_text = t.accel;
    }
    return std::nullopt;
}

// The numbers read to floats, the other values checked, and the options as
// given recorded for the report.
std::optional<int> read_numbers(OptionTexts& t, BatchRequest& request, std::ostream& err) {
    if (!t.clearance.empty()) {
        double h = 0.0;
        // The finite test is needed beside the sign test: NaN compares false with 0 and infinity
        // is above it, so neither would be stopped by h < 0 alone.
        if (!parse_number(t.clearance, h) || !std::isfinite(h) || h < 0.0)
            return usage_error(err, "--clearance: \"" + t.clearance + "\" is not a height of 0 metres or more");
        request.clearance = h;
    }
    // The parser has already made these doubles, but text such as "inf" or "nan" can also read as
    // a double, so finiteness is tested separately.
    for (double azimuth : request.line_azimuths)
        if (!std::isfinite(azimuth)) return usage_error(err, "--line-azimuth: not a finite number of degrees");
    const std::map<std::string, CellUnits> units{
        {"degrees", CellUnits::Degrees}, {"as-stored", CellUnits::AsStored}, {"auto", CellUnits::Automatic}};
    // The map's keys are lower case, so the text is lowered before the lookup. The cast matters
    // because std::tolower is undefined for negative char values.
    for (char& ch : t.units) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    // at() cannot throw here: the parser let through only these three words in any case, and the
    // default is one of them.
    request.cell_units = units.at(t.units);
    // Holds references, so parse_number writes directly into the request's parameters; a Field
    // must not outlive the texts and the request it points at.
    struct Field {
        const char* name;
        const std::string& text;
        float& value;
    };
    // All three texts are converted even when the aircraft's terms will replace a limit; in that
    // case the text is the default, as giving both was refused earlier.
    for (const Field& field : {Field{"--slope", t.slope, request.parameters.slope},
                               Field{"--rate", t.rate, request.parameters.rate_of_change},
                               Field{"--width", t.width, request.parameters.valley_width}}) {
        // The target is a float, so the text is judged as a single-precision number, the type the
        // run's parameters use.
        if (!parse_number(field.text, field.value))
            return usage_error(err,
                               std::string(field.name) + ": not a single-precision number: \"" + field.text + "\"");
    }
    const auto& a = request.aircraft;
    // The first four entries are always present and in this order, because slope and rate are
    // overwritten by position below. The width is the one in force, so with --lowest and no
    // --width it reads "0"; the cell units appear in lower case.
    request.entered = {{"slope", t.slope}, {"rate", t.rate}, {"width", t.width}, {"cell-units", t.units}};
    // Must follow the loop above, which has just written the default slope into the same field.
    if (a.climb) {
        request.parameters.slope = float(a.slope_percent);
        char text[64];
        // Nine significant digits are enough to identify any float exactly, so the recorded text
        // gives back the very slope the run uses. The result is far shorter than the buffer.
        std::snprintf(text, sizeof text, "%.9g (from the climb rate)", double(request.parameters.slope));
        request.entered[0].second = text;
    }
    // Only the recorded text changes. The rate_of_change parameter still holds the default, and
    // whoever uses the request has to go by aircraft.accel.
    if (a.accel) request.entered[1].second = "per cell from the vertical acceleration";
    // From here entries are appended, and only for options in use, so the positions of the first
    // four stay as they are.
    if (!request.crs.empty()) request.entered.emplace_back("crs", request.crs);
    if (request.within_limits) request.entered.emplace_back("within-limits", "on");
    if (request.lowest) request.entered.emplace_back("lowest", "on");
    if (a.climb) request.entered.emplace_back("climb-rate", t.climb);
    if (!t.speed.empty()) request.entered.emplace_back("speed", t.speed);
    if (!t.tailwind.empty()) request.entered.emplace_back("tailwind", t.tailwind);
    if (a.accel) request.entered.emplace_back("vertical-accel", t.accel);
    if (!t.clearance.empty()) request.entered.emplace_back("clearance", t.clearance);
    return std::nullopt;
}

}  // namespace

// The request is filled in place and may be partly written when a status comes back, so it is to
// be used only after nullopt.
std::optional<int> parse_request(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                                 BatchRequest& request) {
    CLI::App app{kDescription, "vellara-batch"};
    cli::set_conventions(app, "vellara-batch");
    app.set_version_flag("--version", std::string("vellara-batch ") + VELLARA_VERSION);
    // CLI11 keeps references to these strings and to the request's fields and writes through them
    // in parse(), so neither may be moved or destroyed before that.
    OptionTexts texts;
    add_run_options(app, request, texts);
    add_check_options(app, request);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version also arrive as exceptions, with code 0. exit() prints the help or
        // version text on `out` and errors on `err`; CLI11's various error codes are then all
        // folded into 2, the documented status for a usage error.
        const int code = app.exit(e, out, err);
        return code == 0 ? 0 : 2;
    }
    // Tested before any number is read, so this conflict is reported ahead of a bad value
    // elsewhere on the line.
    if (request.lowest && request.within_limits)
        return usage_error(err, "--lowest and --within-limits choose different floors; give one of them");
    // The limits alone decide the lowest surface unless valleys are to be bridged.
    if (request.lowest && texts.width_option->count() == 0) texts.width = "0";
    // A status here is already an answer to the user and is passed on unchanged. On nullopt the
    // slope from the climb rate is ready for read_numbers.
    if (auto status = read_aircraft_terms(texts, request, err)) return status;
    return read_numbers(texts, request, err);
}

}  // namespace vellara
