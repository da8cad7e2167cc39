// Interim: the plain float grid alone, until the readers of every format land.
#include <sys/stat.h>

#include "raster/raster.hpp"

namespace vellara {

// Loads straight into `out`, with no local copy: the grid is replaced before its values are read,
// so after an allocation or read error the contents of `out` are not to be used.
std::optional<RasterError> read_raster(const std::string& path, LoadedRaster& out) {
    GridFile input;
    if (auto error = GridFile::open_input(path, input)) return RasterError{RasterError::Kind::File, *error, {}};
    GRID_HEADER header;
    if (auto error = read_header(input, header)) return RasterError{RasterError::Kind::File, *error, {}};
    // Must pass before NV and NE are used to size the grid.
    if (!is_accepted(header, input.size()))
        return RasterError{RasterError::Kind::Rejected, {}, "not an uncompressed float grid stored by rows"};
    out.grid = GridArray::allocate(header.NV, header.NE);
    if (!out.grid.ok()) return RasterError{RasterError::Kind::OutOfMemory, {}, {}};
    if (auto error = LOADGRD(input, out.grid)) return RasterError{RasterError::Kind::File, *error, {}};
    out.georef.de = header.DE;
    out.georef.dv = header.DE;
    out.source.format = "Geosoft";
    out.source.description = "Geosoft grid, 4-byte floats";
    // write_raster takes its header from here, so it has to travel with the grid.
    out.source.geosoft_header = header;
    out.source.plain_float_grid = true;
    return std::nullopt;
}

// An empty format name gives the default request; any other is refused, and only then is `why`
// set.
std::optional<OutputRequest> output_request_for(const std::string&, const std::string& of, std::string& why) {
    if (!of.empty()) {
        why = "this build writes Geosoft grids only";
        return std::nullopt;
    }
    return OutputRequest{};
}

// Puts the input's own header in front of the values and ignores the request and georeference. It
// therefore needs a source that read_raster filled and a grid that still has that header's counts.
std::optional<FileError> write_raster(const std::string& path, const OutputRequest&, const GridArray& grid,
                                      const Georeference&, const RasterSource& source,
                                      std::vector<std::string>& written) {
    GridFile output;
    if (auto error = GridFile::create_output(path, output)) return error;
    if (auto error = write_header(output, *source.geosoft_header)) return error;
    if (auto error = UNLOADGRD(output, grid)) return error;
    // Closing can still report a failure, so the path is listed as written only afterwards. It is
    // appended to `written`, and entries already there stay.
    if (auto error = output.close()) return error;
    written.push_back(path);
    return std::nullopt;
}

CrsFacts crs_facts(const std::string&) { return {}; }
double east_west_metres(double, double, double, double) { return 0.0; }
double north_south_metres(double, double, double, double) { return 0.0; }
bool have_gdal() { return false; }

}  // namespace vellara
