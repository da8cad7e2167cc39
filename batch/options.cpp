#include "batch/options.hpp"

#include <CLI/CLI.hpp>

#include "cli/usage.hpp"
#include "driver/aircraft_terms.hpp"
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>

namespace vellara {

namespace {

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

std::optional<int> parse_request(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                                 BatchRequest& request) {
    CLI::App app{kDescription, "vellara-batch"};
    cli::set_conventions(app, "vellara-batch");
    app.set_version_flag("--version", std::string("vellara-batch ") + VELLARA_VERSION);
    std::string slope_text(kDefaultSlope), rate_text(kDefaultRate), width_text(kDefaultWidth);
    app.add_option("INPUT", request.input, "Input grid file")->required()->type_name("FILE");
    app.add_option("OUTPUT", request.output, "Output grid file, created or replaced; never the input")
        ->required()
        ->type_name("FILE");
    app.add_option("--slope", slope_text,
                   "Slope in percent (default " + std::string(kDefaultSlope) +
                       "). Maximum height step = slope x cell size / 100, in the grid's height units")
        ->type_name("PCT");
    app.add_option("--rate", rate_text,
                   "Rate of change (default " + std::string(kDefaultRate) +
                       "), used as entered as the largest absolute second difference a - 2b + c: in height units "
                       "per cell, whatever the dialog's \"%\" says")
        ->type_name("D");
    app.add_option("--width", width_text,
                   "Width of valleys in metres (default " + std::string(kDefaultWidth) +
                       "). Width in cells = INT(width / cell size + 1); 0 or less skips valley filling")
        ->type_name("M");
    app.add_option("--threads", request.threads,
                   "Threads to use (default 0: every core; at most 4 per core); the output is the same for any")
        ->check(cli::whole_number_from(0, "0 (every core) or more"))
        ->type_name("N");
    app.add_flag("--verbose,-v", request.verbose, "Print the grid, the cell sizes and the derived limits on standard error");
    app.add_flag("--quiet,-q", request.quiet, "Print no progress and no warnings; errors still go to standard error");
    app.add_option("--of", request.output_driver,
                   "Write OUTPUT with this GDAL driver (GTiff, AAIGrid, ENVI, ...) whatever its extension")
        ->type_name("DRIVER");
    const std::map<std::string, CellUnits> units{
        {"degrees", CellUnits::Degrees}, {"as-stored", CellUnits::AsStored}, {"auto", CellUnits::Automatic}};
    std::string units_text = "auto";
    app.add_option("--crs", request.crs,
                   "The input's coordinate reference system, when its file names none or names it wrongly: "
                   "EPSG:CODE, a WKT or a PROJ string. It is used for the cell sizes and written with the output")
        ->type_name("CRS");
    app.add_option("--cell-units", units_text,
                   "How to read the cell size: auto (default) as the grid's CRS says; degrees: a geographic grid "
                   "(metric sizes per row and column on the CRS's ellipsoid, WGS 84 without one); as-stored: DE "
                   "taken as metres in both directions, the windowed program's reading")
        ->check(CLI::IsMember({"auto", "degrees", "as-stored"}, CLI::ignore_case));
    app.add_flag("--within-limits", request.within_limits,
                 "After the valleys, raise the surface (never lower it) until every drop between row or column "
                 "neighbours is within the maximum height step and every second difference within the maximum "
                 "step change, at the grid's edges and no-data borders too");
    std::string climb_text, speed_text, tailwind_text, accel_text, clearance_text;
    CLI::Option* climb = app.add_option("--climb-rate", climb_text,
                                        "The aircraft's climb (and descent) rate, with its unit: ft/min or m/s "
                                        "(\"1000ft/min\"); with --speed it gives the slope: 100 x rate / (speed + "
                                        "tailwind)")
                             ->type_name("RATE");
    CLI::Option* speed = app.add_option("--speed", speed_text,
                                        "The aircraft's air speed, with its unit: kn, m/s or km/h (\"140kn\")")
                             ->type_name("SPEED");
    app.add_option("--tailwind", tailwind_text,
                   "The strongest tailwind to plan for (default 0), with its unit: the ground speed is speed + "
                   "tailwind, the worst case for both limits")
        ->type_name("SPEED")
        ->needs(speed);
    CLI::Option* accel = app.add_option("--vertical-accel", accel_text,
                                        "The vertical acceleration the aircraft may pull, in g (\"0.1\" or "
                                        "\"0.1g\"); with --speed it gives the maximum step change per cell: "
                                        "G x 9.80665 x (cell size / ground speed)^2")
                             ->type_name("G");
    app.add_option("--clearance", clearance_text,
                   "The survey height added to the surface that is written, metres (the check is of the surface "
                   "itself; the report gives the clearance above the terrain)")
        ->type_name("M");
    climb->needs(speed);
    accel->needs(speed);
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
    app.add_option("--preview-row", request.preview_row,
                   "Row profile of the picture: vector N, 1-based (default: the middle)")
        ->check(cli::whole_number_from(1, "1 or more"))
        ->needs(preview_option);
    app.add_option("--preview-col", request.preview_col,
                   "Column profile of the picture: element N, 1-based (default: the middle)")
        ->check(cli::whole_number_from(1, "1 or more"))
        ->needs(preview_option);
    app.add_option("--line-azimuth", request.line_azimuths,
                   "Also check the surface along lines flown at this azimuth (degrees clockwise from the grid's "
                   "north, its columns), sampled one cell apart by bilinear interpolation; repeatable")
        ->expected(1)
        ->take_all()
        ->type_name("DEG");
    app.add_flag("--check", request.check,
                 "Exit with status 3 when the check's verdict is OVER the limits (the surface is still written)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e, out, err);
        return code == 0 ? 0 : 2;
    }

    // One limit given both ways is a usage error, not a choice to guess at.
    if (climb->count() > 0 && app.get_option("--slope")->count() > 0)
        return usage_error(err, "--climb-rate and --slope both give the slope; give one of them");
    if (accel->count() > 0 && app.get_option("--rate")->count() > 0)
        return usage_error(err, "--vertical-accel and --rate both give the maximum step change; give one of them");
    if (speed->count() > 0 && climb->count() == 0 && accel->count() == 0)
        return usage_error(err, "--speed alone sets no limit: give --climb-rate or --vertical-accel with it");
    auto& a = request.aircraft;
    if (speed->count() > 0) {
        const auto v = aircraft::parse_speed(speed_text);
        if (!v.ok()) return usage_error(err, "--speed: " + v.error);
        if (!(v.si > 0.0)) return usage_error(err, "--speed: \"" + speed_text + "\" is not above 0");
        a.speed = v.si;
        a.speed_text = speed_text;
        if (!tailwind_text.empty()) {
            const auto w = aircraft::parse_speed(tailwind_text);
            if (!w.ok()) return usage_error(err, "--tailwind: " + w.error);
            if (!(w.si >= 0.0)) return usage_error(err, "--tailwind: \"" + tailwind_text + "\" is below 0");
            a.tailwind = w.si;
            a.tailwind_text = tailwind_text;
        }
    }
    if (climb->count() > 0) {
        const auto r = aircraft::parse_rate(climb_text);
        if (!r.ok()) return usage_error(err, "--climb-rate: " + r.error);
        if (!(r.si > 0.0)) return usage_error(err, "--climb-rate: \"" + climb_text + "\" is not above 0");
        a.climb = true;
        a.climb_rate = r.si;
        a.climb_text = climb_text;
        a.slope_percent = aircraft::slope_percent(a.climb_rate, a.speed, a.tailwind);
    }
    if (accel->count() > 0) {
        std::string number = accel_text;
        if (!number.empty() && (number.back() == 'g' || number.back() == 'G')) number.pop_back();
        while (!number.empty() && number.back() == ' ') number.pop_back();
        double g = 0.0;
        if (!parse_number(number, g) || !std::isfinite(g) || !(g > 0.0))
            return usage_error(err, "--vertical-accel: \"" + accel_text + "\" is not a number of g above 0");
        a.accel = true;
        a.accel_g = g;
        a.accel_text = accel_text;
    }
    if (!clearance_text.empty()) {
        double h = 0.0;
        if (!parse_number(clearance_text, h) || !std::isfinite(h) || h < 0.0)
            return usage_error(err, "--clearance: \"" + clearance_text + "\" is not a height of 0 metres or more");
        request.clearance = h;
    }
    for (double azimuth : request.line_azimuths)
        if (!std::isfinite(azimuth)) {
            err << "vellara-batch: --line-azimuth: not a finite number of degrees\n";
            return 2;
        }
    for (char& ch : units_text) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    request.cell_units = units.at(units_text);
    request.entered = {{"slope", slope_text}, {"rate", rate_text}, {"width", width_text}, {"cell-units", units_text}};
    if (!request.crs.empty()) request.entered.emplace_back("crs", request.crs);
    if (request.within_limits) request.entered.emplace_back("within-limits", "on");
    if (a.climb) request.entered.emplace_back("climb-rate", climb_text);
    if (!speed_text.empty()) request.entered.emplace_back("speed", speed_text);
    if (!tailwind_text.empty()) request.entered.emplace_back("tailwind", tailwind_text);
    if (a.accel) request.entered.emplace_back("vertical-accel", accel_text);
    if (!clearance_text.empty()) request.entered.emplace_back("clearance", clearance_text);
    struct Field {
        const char* name;
        const std::string& text;
        float& value;
    };
    for (const Field& field : {Field{"--slope", slope_text, request.parameters.slope},
                               Field{"--rate", rate_text, request.parameters.rate_of_change},
                               Field{"--width", width_text, request.parameters.valley_width}}) {
        if (!parse_number(field.text, field.value)) {
            err << "vellara-batch: " << field.name << ": not a single-precision number: \"" << field.text << "\"\n";
            return 2;
        }
    }
    if (a.climb) {
        request.parameters.slope = float(a.slope_percent);
        char text[64];
        std::snprintf(text, sizeof text, "%.9g (from the climb rate)", double(request.parameters.slope));
        request.entered[0].second = text;
    }
    if (a.accel) request.entered[1].second = "per cell from the vertical acceleration";
    return std::nullopt;
}

}  // namespace vellara
