#pragma once
// Elevation rasters in the formats the command-line programs read and write:
// every storage variant of the Geosoft binary grid, and (when built with
// GDAL) every raster GDAL reads. Whatever the format, a raster arrives in the
// engine's form: a float GridArray whose row profile i is vector i, with
// vector 1 the southern edge (the Geosoft habit for an unrotated grid), and
// no-data cells holding DUMMY_VALUE.
//
// The windowed program does not use this layer: it keeps the Geosoft file
// rules of grid/ (one accepted variant, header copied).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "grid/grid_array.hpp"
#include "grid/grid_header.hpp"
#include "grid/grid_io.hpp"

namespace vellara {

// Where the cells lie on the ground, for the engine's orientation: the centre
// of cell (vector i, element j), 0-based, is
//   x = x0 + j * de * cos(rot) - i * dv * sin(rot)
//   y = y0 + j * de * sin(rot) + i * dv * cos(rot)
// with rot = rotation_degrees, counterclockwise from the map's x axis.
struct Georeference {
    double x0 = 0.0, y0 = 0.0;  // centre of cell (vector 1, element 1)
    double de = 0.0;            // spacing of elements along a row, in CRS units
    double dv = 0.0;            // spacing of vectors along a column, in CRS units
    double rotation_degrees = 0.0;
    bool placed = false;  // x0, y0 and the rotation are known (false: only the spacings)
    std::string crs_wkt;  // the coordinate reference system as WKT; empty when unknown
};

// What the input was, so that an output in its form can be written back.
struct RasterSource {
    std::string format;             // "Geosoft" or GDAL's short driver name ("GTiff", "AAIGrid", ...)
    std::string description;        // one phrase for reports: "Geosoft grid, 2-byte signed integers, compressed"
    std::optional<double> nodata;   // the input's own no-data value before it became DUMMY_VALUE
    bool north_line_first = false;  // the file stored its northern line first (a north-up GDAL raster)
    // A Geosoft input: its 512 header bytes as read.
    std::optional<GRID_HEADER> geosoft_header;
    // The input is an uncompressed float Geosoft grid stored by rows that the
    // windowed program accepts as it is: its output copies the header and
    // takes exactly the windowed program's path (LOADGRD / UNLOADGRD).
    bool plain_float_grid = false;
};

struct LoadedRaster {
    GridArray grid;
    Georeference georef;
    RasterSource source;
    // Things about the input a user should hear (a sidecar that could not be
    // read, cells that are not square...), one line each.
    std::vector<std::string> notes;
    // The survey height the heights already include, as the .xml sidecar of
    // a run that added one recorded it.
    std::optional<double> survey_height;
};

// Why a raster could not be read.
struct RasterError {
    enum class Kind {
        File,         // opening or reading failed: `file` says how
        Rejected,     // not a grid this layer can process: `reason` names why
        OutOfMemory,  // the grid does not fit in memory
    };
    Kind kind = Kind::File;
    FileError file;
    // For Rejected: one lower-case phrase naming the cause, for example
    // "compressed with the unknown block type 7", "storage type SF = 5",
    // "the file is 10212 bytes, but a grid of 50 x 49 4-byte values needs 10312",
    // "a Surfer 7 grid (DSRB), not a Geosoft grid".
    std::string reason;

    static RasterError rejected(std::string why) { return {Kind::Rejected, {}, std::move(why)}; }
    static RasterError file_failure(FileError failure) { return {Kind::File, std::move(failure), {}}; }
    static RasterError out_of_memory() { return {Kind::OutOfMemory, {}, {}}; }
};

// Reads a raster. A path ending in .grd (any case) is read as a Geosoft grid;
// any other path is opened with GDAL when the build has it, and read as a
// Geosoft grid when GDAL cannot open it (or the build has no GDAL). An
// accepted plain float grid is read with LOADGRD, so its values are the
// windowed program's bit for bit. A .grd.xml sidecar beside a Geosoft grid
// supplies its CRS. Cells of +inf or -inf become no data, with a note that
// counts them; scaling (ZMULT, ZBASE) that makes finite stored values
// infinite is refused. `split` shares out the rearranging of a plain grid's
// values over threads (see TransferSplit).
std::optional<RasterError> read_raster(const std::string& path, LoadedRaster& out, const TransferSplit& split = {});

// How an output is written.
enum class OutputFormat {
    Geosoft,  // a float Geosoft grid stored by rows
    Gdal,     // through GDAL, with the driver named in `gdal_driver`
};

struct OutputRequest {
    OutputFormat format = OutputFormat::Geosoft;
    std::string gdal_driver;  // "GTiff" for .tif/.tiff; any GDAL driver that can create (--of)
    // Write the sidecars a Geosoft output gets (.xml, .hdr). Off for a target
    // that is a pipe or a device, where no file can sit beside it.
    bool sidecars = true;
    // The survey height the written heights include (0: none), recorded in
    // a Geosoft output's .xml sidecar so that a later run knows of it.
    double survey_height = 0.0;
};

// The form an output path asks for: .tif/.tiff is a GeoTIFF; any other path a
// Geosoft grid, unless `of` names a GDAL driver. Returns nullopt and sets
// `why` when `of` is given but unknown to this build or cannot create files.
std::optional<OutputRequest> output_request_for(const std::string& path, const std::string& of, std::string& why);

// Writes `grid` to `path` in the requested form, with the georeferencing and
// the input's no-data value (DUMMY_VALUE cells become it):
// - Geosoft: for a plain_float_grid source, the input's header unchanged and
//   the values by UNLOADGRD: the windowed program's bytes. Otherwise a correct
//   header for a float grid stored by rows (ES 4, SF 2, KX 1, ZBASE 0, ZMULT 1)
//   carrying the georeferencing, and the input header's other fields where it
//   had one. When the CRS or a survey height is known a `path.xml` sidecar is
//   written too.
// - GDAL: a float32 raster in the input's line order, with its CRS,
//   geotransform and no-data value.
// Writes every file it makes under exactly the names it returns in `written`
// (the main file first), all in the folder of `path`; nothing else.
std::optional<FileError> write_raster(const std::string& path, const OutputRequest& request, const GridArray& grid,
                                      const Georeference& georef, const RasterSource& source,
                                      std::vector<std::string>& written, const TransferSplit& split = {});

// What a CRS says about distances on the ground.
struct CrsFacts {
    bool known = false;
    bool geographic = false;          // degrees of longitude and latitude
    double semi_major_metres = 0.0;   // of the CRS's ellipsoid
    double inverse_flattening = 0.0;  // 0 for a sphere
    double linear_unit_metres = 1.0;  // projected: metres per CRS unit
    std::string name;                 // "WGS 84", "NAD83 / UTM zone 9N"
    std::string authority;            // "EPSG:4326" when the CRS has one, else empty
};
CrsFacts crs_facts(const std::string& crs_wkt);

// The WKT of a CRS a user names on the command line: an authority code
// ("EPSG:26909"), a WKT or a PROJ string. Nullopt, with `why`, when the text
// names none or the build has no GDAL.
std::optional<std::string> crs_from_user(const std::string& text, std::string& why);

// Ground distances on an ellipsoid (semi-major axis a, inverse flattening
// 1/f; 0 is a sphere), for a geographic grid whose cells are degrees.
// East-west: N(phi) cos(phi) dlambda. North-south: M(phi) dphi.
double east_west_metres(double latitude_degrees, double longitude_step_degrees, double a, double inverse_flattening);
double north_south_metres(double latitude_degrees, double latitude_step_degrees, double a, double inverse_flattening);

// True when this build reads and writes through GDAL.
bool have_gdal();

// Text made safe for an XML element or attribute (the sidecars, KML):
// & < > " and ' as entities; bytes that are not UTF-8, and the control
// characters XML cannot hold, as U+FFFD.
std::string xml_escaped(const std::string& text);

// The files a read of `path` takes in or that belong to it beside it, whether
// they exist or not: the raster; a Geosoft grid's .xml and .hdr; what GDAL
// lists for the dataset (an ENVI file's .hdr, a .prj, ...); and the .aux.xml
// GDAL keeps beside a file. No output may be any of them.
std::vector<std::string> files_read_for(const std::string& path);

// Every file write_raster makes or removes for `path` with `request`, the
// main file first: a Geosoft grid's sidecars; for a GDAL driver the files it
// makes for a raster of that name (found by writing a tiny one in a scratch
// folder, so that no driver's naming habits need to be known here), and the
// .aux.xml GDAL would read with it.
std::vector<std::string> files_written_for(const std::string& path, const OutputRequest& request);

}  // namespace vellara
