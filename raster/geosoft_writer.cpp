// Writes the engine's grid as a float Geosoft grid stored by rows, with the
// sidecars that let other programs place it: the ENVI header GDAL reads, and
// the .grd.xml coordinate-system sidecar when the CRS is known.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>

#include "raster/geosoft_header.hpp"
#include "raster/internal.hpp"
#include "raster/narrow.hpp"

namespace vellara::raster_internal {

namespace {

namespace off = geosoft::offset;

// The input's statistics describe the values written when it stored the
// same kind of values: unscaled 4-byte floats (plain, compressed or by
// columns). They are then kept, as the windowed program keeps them, so that
// such an input gives the very file its uncompressed twin gives. Any other
// input's statistics describe stored integers or doubles in stored units, so
// they are computed afresh.
bool keeps_statistics(const RasterSource& source) {
    if (!source.geosoft_header) return false;
    const geosoft::Fields f = geosoft::decode(*source.geosoft_header);
    return (f.ES == 4 || f.ES == geosoft::COMPRESSED_ES + 4) && f.SF == 2 && f.ZBASE == 0.0 && f.ZMULT == 1.0;
}

// The statistics of the values written, in the fields the Geosoft software
// fills: the number of cells with data, their least, greatest and mean
// value and their sample variance; cells that hold no number (NaN or an
// infinity) are left out like the no-data cells. The median would need a
// sorted copy of the grid, so it is left unknown: the float dummy, the
// format's own mark for a missing value.
void put_statistics(std::byte* h, const GridArray& grid) {
    std::int64_t n = 0;
    double low = 0, high = 0, sum = 0;
    for (const float v : grid.values()) {
        if (v == DUMMY_VALUE || !std::isfinite(v)) continue;
        const double x = v;
        if (n == 0 || x < low) low = x;
        if (n == 0 || x > high) high = x;
        sum += x;
        ++n;
    }
    double variance = 0;
    const double mean = n > 0 ? sum / double(n) : 0.0;
    if (n > 1) {
        double squares = 0;
        for (const float v : grid.values()) {
            if (v == DUMMY_VALUE || !std::isfinite(v)) continue;
            const double d = double(v) - mean;
            squares += d * d;
        }
        variance = squares / double(n - 1);
    }
    geosoft::put_i32(h + off::NVPTS, std::int32_t(std::min<std::int64_t>(n, INT32_MAX)));
    geosoft::put_f32(h + off::ZMIN, n > 0 ? float(low) : DUMMY_VALUE);
    geosoft::put_f32(h + off::ZMAX, n > 0 ? float(high) : DUMMY_VALUE);
    geosoft::put_f32(h + off::ZMED, DUMMY_VALUE);
    geosoft::put_f32(h + off::ZMEAN, n > 0 ? to_float(mean) : DUMMY_VALUE);
    geosoft::put_f64(h + off::ZVAR, variance);
}

// A header for a float grid stored by rows, carrying the georeferencing and
// the input header's other fields (label, map number, units, user area)
// where the input had one.
GRID_HEADER build_header(const GridArray& grid, const Georeference& georef, const RasterSource& source) {
    std::array<std::byte, GRID_HEADER_SIZE> bytes{};
    if (source.geosoft_header) {
        bytes = source.geosoft_header->bytes;
    } else {
        // The Geosoft software starts its user area with four float dummies.
        for (std::size_t k = 0; k < 4; ++k) geosoft::put_f32(bytes.data() + off::USER + 4 * k, DUMMY_VALUE);
    }
    std::byte* h = bytes.data();
    geosoft::put_i32(h + off::ES, 4);
    geosoft::put_i32(h + off::SF, 2);
    geosoft::put_i32(h + off::NE, grid.ne());
    geosoft::put_i32(h + off::NV, grid.nv());
    geosoft::put_i32(h + off::KX, 1);
    geosoft::put_f64(h + off::DE, georef.de);
    geosoft::put_f64(h + off::DV, georef.dv);
    geosoft::put_f64(h + off::X0, georef.placed ? georef.x0 : 0.0);
    geosoft::put_f64(h + off::Y0, georef.placed ? georef.y0 : 0.0);
    geosoft::put_f64(h + off::ROT, georef.placed ? georef.rotation_degrees : 0.0);
    geosoft::put_f64(h + off::ZBASE, 0.0);
    geosoft::put_f64(h + off::ZMULT, 1.0);
    if (!keeps_statistics(source)) put_statistics(h, grid);
    return GRID_HEADER::from_bytes(bytes);
}

}  // namespace

std::optional<FileError> write_geosoft(const std::string& path, const GridArray& grid, const Georeference& georef,
                                       const RasterSource& source, const OutputRequest& request,
                                       std::vector<std::string>& written, const TransferSplit& split) {
    written.clear();
    // An input the windowed program accepts keeps its header byte for byte
    // (as long as the grid is still the one read from it).
    const bool copy_header =
        source.plain_float_grid && source.geosoft_header &&
        (grid.size() == 0 || (source.geosoft_header->NE == grid.ne() && source.geosoft_header->NV == grid.nv()));
    const GRID_HEADER header = copy_header ? *source.geosoft_header : build_header(grid, georef, source);

    GridFile out;
    if (auto error = GridFile::create_output(path, out)) return error;
    if (auto error = write_header(out, header)) return error;
    if (auto error = UNLOADGRD(out, grid, split)) return error;
    if (auto error = out.close()) return error;
    written.push_back(path);
    if (!request.sidecars) return std::nullopt;

    if (auto error = write_envi_header(path, grid, georef)) return error;
    written.push_back(path + ".hdr");
    const std::string sidecar = path + ".xml";
    if (!georef.crs_wkt.empty() || request.survey_height != 0.0) {
        if (auto error = write_crs_sidecar(path, georef.crs_wkt, request.survey_height)) return error;
        written.push_back(sidecar);
    } else {
        // A sidecar left from an earlier grid of this name would lend the new
        // one a coordinate system (or a survey height) it does not have.
        std::error_code ec;
        std::filesystem::remove(sidecar, ec);
    }
    return std::nullopt;
}

}  // namespace vellara::raster_internal
