#pragma once
// What the formats of the raster layer share inside the layer. Each format is
// one reader (and at most one writer) behind these few functions; raster.cpp
// chooses among them by path and knows nothing of any format's bytes.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "raster/raster.hpp"

namespace vellara::raster_internal {

// A number as the refusal reasons and notes show it: up to ten digits.
inline std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// The outcome of offering a file to one reader.
struct ReadAttempt {
    // False: the file is not in this reader's format (and `out` is untouched),
    // so the next reader may try. True: it is, and `error` says whether it
    // could be read.
    bool recognised = false;
    std::optional<RasterError> error;
};

class RasterReader {
public:
    virtual ~RasterReader() = default;
    // `split` shares out the rearranging of the values where the reader can.
    virtual ReadAttempt read(const std::string& path, LoadedRaster& out, const TransferSplit& split) const = 0;
};

// The Geosoft reader recognises every file it can open: it is the reader of
// last resort and names the reason when a file is no grid it can process.
const RasterReader& geosoft_reader();
// Null when the build has no GDAL.
const RasterReader* gdal_reader();

std::optional<FileError> write_geosoft(const std::string& path, const GridArray& grid, const Georeference& georef,
                                       const RasterSource& source, const OutputRequest& request,
                                       std::vector<std::string>& written, const TransferSplit& split);
std::optional<FileError> write_gdal(const std::string& path, const std::string& driver, const GridArray& grid,
                                    const Georeference& georef, const RasterSource& source,
                                    std::vector<std::string>& written);

// True when `driver` names a GDAL raster driver that can create files (by
// Create or CreateCopy); otherwise false, with `why` saying what is missing.
// `canonical` receives the driver's own spelling of its name.
bool gdal_driver_can_create(const std::string& driver, std::string& canonical, std::string& why);

// The files GDAL lists for the dataset at `path` (the path itself first), or
// nothing when GDAL cannot open it or the build has none.
std::vector<std::string> gdal_files_of(const std::string& path);

// --- Coordinate systems (GDAL builds only; without GDAL these know nothing) ---

// A CRS in the forms the sidecars carry.
struct CrsForms {
    bool valid = false;
    std::string wkt;       // WKT as GDAL writes it for rasters (WKT1)
    std::string esri_wkt;  // the ESRI dialect, as ENVI headers and the Geosoft sidecar carry it
    int epsg = 0;          // the EPSG code when the CRS has one, else 0
};
// `text` is WKT in any dialect or an "EPSG:n" code; nothing is read from
// files or the network on its behalf.
CrsForms crs_forms(const std::string& text);
CrsForms crs_from_epsg(int code);

// The contents of a small XML sidecar, or nothing when it cannot be parsed;
// GDAL builds only.
struct SidecarCrs {
    std::string wkt;   // empty: no CRS found
    std::string note;  // why a sidecar that was there gave no CRS
    // The survey height the grid's heights already include, as a run that
    // added one recorded it.
    std::optional<double> survey_height = std::nullopt;
};
SidecarCrs parse_crs_sidecar_xml(const std::string& xml_text);

// --- Sidecars beside a Geosoft grid ---

// Reads `grid_path`.xml when it exists. A missing sidecar is no note.
SidecarCrs read_crs_sidecar(const std::string& grid_path);
// Writes `grid_path`.xml for a known CRS, a survey height the heights
// include (0: none), or both.
std::optional<FileError> write_crs_sidecar(const std::string& grid_path, const std::string& crs_wkt,
                                           double survey_height = 0.0);
// Writes `grid_path`.hdr, the ENVI header through which GDAL reads a float
// Geosoft grid stored by rows.
std::optional<FileError> write_envi_header(const std::string& grid_path, const GridArray& grid,
                                           const Georeference& georef);

// Writes a whole small text file (a sidecar), replacing any old one.
std::optional<FileError> write_text_file(const std::string& path, const std::string& text);

}  // namespace vellara::raster_internal
