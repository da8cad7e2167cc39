// A build without GDAL: Geosoft grids only. Nothing here can read a raster,
// a coordinate system or a sidecar; each says so where a user would ask.

#include "raster/internal.hpp"

namespace vellara {

namespace raster_internal {

const RasterReader* gdal_reader() { return nullptr; }

bool gdal_driver_can_create(const std::string& name, std::string& canonical, std::string& why) {
    canonical = name;
    why = "this build has no GDAL, so it writes no " + name + " files";
    return false;
}

std::optional<FileError> write_gdal(const std::string& path, const std::string& driver, const GridArray&,
                                    const Georeference&, const RasterSource&, std::vector<std::string>&) {
    return FileError{path, "create", "this build has no GDAL, so it writes no " + driver + " files"};
}

std::vector<std::string> gdal_files_of(const std::string&) { return {}; }

CrsForms crs_forms(const std::string&) { return {}; }
CrsForms crs_from_epsg(int) { return {}; }

SidecarCrs parse_crs_sidecar_xml(const std::string&) {
    return {"", "it was ignored, as this build has no GDAL to read coordinate systems"};
}

}  // namespace raster_internal

CrsFacts crs_facts(const std::string&) { return {}; }

std::optional<std::string> crs_from_user(const std::string&, std::string& why) {
    why = "this build has no GDAL to read coordinate reference systems";
    return std::nullopt;
}

bool have_gdal() { return false; }

}  // namespace vellara
