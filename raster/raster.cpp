// Chooses the reader and the writer for a path; the formats themselves live
// in their own files behind raster/internal.hpp.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "raster/internal.hpp"

namespace vellara {

namespace {

using namespace raster_internal;

// The lambda takes unsigned char because std::tolower is undefined for a negative value, which a
// plain char can hold for a non-ASCII byte in a path.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Only the path is folded, so the suffix must be passed in lower case: "A.GRD" matches ".grd", but
// no path matches ".GRD". The size test comes first because the subtraction is unsigned and would
// wrap for a path shorter than the suffix.
bool ends_with(const std::string& path, const std::string& suffix) {
    const std::string p = lower(path);
    return p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Infinite cells are no heights a surface can be raised to: one of them would
// spread over every cell the limiter reaches. They become no data, and the
// user hears how many there were.
void infinities_to_no_data(LoadedRaster& raster) {
    std::size_t positive = 0, negative = 0;
    for (float& v : raster.grid.values()) {
        if (!std::isinf(v)) continue;
        // The sign has to be counted before the cell is overwritten. NaN cells never get here, as
        // isinf is false for them.
        ++(v > 0.0f ? positive : negative);
        v = DUMMY_VALUE;
    }
    if (positive + negative == 0) return;
    raster.notes.push_back(std::to_string(positive + negative) +
                           (positive + negative == 1 ? " cell holds" : " cells hold") + " an infinite height (" +
                           std::to_string(positive) + " +inf, " + std::to_string(negative) +
                           " -inf): taken as no data");
}

std::optional<RasterError> read_any(const std::string& path, LoadedRaster& out, const TransferSplit& split) {
    const RasterReader& geosoft = geosoft_reader();
    if (ends_with(path, ".grd")) return geosoft.read(path, out, split).error;
    const RasterReader* gdal = gdal_reader();
    if (gdal) {
        ReadAttempt attempt = gdal->read(path, out, split);
        // Once GDAL recognises the file its verdict is final, even a failure; the Geosoft reader
        // is tried only for files GDAL does not claim.
        if (attempt.recognised) return attempt.error;
    }
    ReadAttempt attempt = geosoft.read(path, out, split);
    // Without GDAL the Geosoft reader's error goes back unchanged, since only one reader was
    // asked.
    if (gdal && attempt.error) {
        // Neither reader could make sense of it: say so, with what the
        // Geosoft reader found.
        RasterError& error = *attempt.error;
        if (error.kind == RasterError::Kind::Rejected) {
            error.reason = "neither GDAL nor the Geosoft reader can read it: " + error.reason;
        } else if (error.kind == RasterError::Kind::File && error.file.operation == "read" &&
                   error.file.what == "unexpected end of file") {
            // This case depends on the exact operation and message strings tested above; if their
            // wording changes where the error is made, a short file is reported as a plain read
            // failure again.
            error.kind = RasterError::Kind::Rejected;
            error.reason = "neither GDAL nor the Geosoft reader can read it: too short for a Geosoft grid";
        }
    }
    return attempt.error;
}

}  // namespace

std::optional<RasterError> read_raster(const std::string& path, LoadedRaster& out, const TransferSplit& split) {
    auto error = read_any(path, out, split);
    if (!error) infinities_to_no_data(out);
    return error;
}

// A driver named in `of` wins over the extension, so "a.tif" with another driver uses that driver.
// The sidecar flag and survey height keep their defaults here.
std::optional<OutputRequest> output_request_for(const std::string& path, const std::string& of, std::string& why) {
    OutputRequest request;
    if (!of.empty()) {
        std::string canonical;
        if (!gdal_driver_can_create(of, canonical, why)) return std::nullopt;
        request.format = OutputFormat::Gdal;
        request.gdal_driver = canonical;
        return request;
    }
    if (ends_with(path, ".tif") || ends_with(path, ".tiff")) {
        if (!have_gdal()) {
            why = "this build has no GDAL, so it writes no GeoTIFF files";
            return std::nullopt;
        }
        request.format = OutputFormat::Gdal;
        request.gdal_driver = "GTiff";
        return request;
    }
    request.format = OutputFormat::Geosoft;
    return request;
}

std::optional<FileError> write_raster(const std::string& path, const OutputRequest& request, const GridArray& grid,
                                      const Georeference& georef, const RasterSource& source,
                                      std::vector<std::string>& written, const TransferSplit& split) {
    // Clearing here matters for write_gdal too: its version without GDAL returns an error and
    // leaves the list untouched, so old names would survive.
    written.clear();
    // The GDAL path receives neither the survey height, the sidecar flag nor `split`; only the
    // Geosoft writer uses them.
    if (request.format == OutputFormat::Gdal)
        return write_gdal(path, request.gdal_driver, grid, georef, source, written);
    return write_geosoft(path, grid, georef, source, request, written, split);
}

}  // namespace vellara
