#include "batch/options.hpp"

#include <CLI/CLI.hpp>

#include "cli/usage.hpp"

#include <cmath>
#include <map>
#include <ostream>

namespace vellara {

namespace {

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
                   "Slope in percent (default 5.0). Maximum height step = slope x cell size / 100, "
                   "in the grid's height units")
        ->type_name("PCT");
    app.add_option("--rate", rate_text,
                   "Rate of change (default 0.5), used as entered as the largest absolute second difference "
                   "a - 2b + c: in height units per cell, whatever the dialog's \"%\" says")
        ->type_name("D");
    app.add_option("--width", width_text,
                   "Width of valleys in metres (default 2000). Width in cells = INT(width / cell size + 1); "
                   "0 or less skips valley filling")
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

    for (double azimuth : request.line_azimuths)
        if (!std::isfinite(azimuth)) {
            err << "vellara-batch: --line-azimuth: not a finite number of degrees\n";
            return 2;
        }
    for (char& ch : units_text) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    request.cell_units = units.at(units_text);
    request.entered = {{"slope", slope_text}, {"rate", rate_text}, {"width", width_text}, {"cell-units", units_text}};
    if (!request.crs.empty()) request.entered.emplace_back("crs", request.crs);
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
    return std::nullopt;
}

}  // namespace vellara
