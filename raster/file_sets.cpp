// Which files a read or a write touches, for the checks that keep a run's
// outputs off its inputs and off each other.

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "raster/internal.hpp"

namespace vellara {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

void add(std::vector<std::string>& files, const std::string& file) {
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    return path.substr(0, slash + 1);
}

}  // namespace

std::vector<std::string> files_read_for(const std::string& path) {
    std::vector<std::string> files{path};
    const std::string name = lower(path);
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".grd") != 0)
        for (const std::string& file : raster_internal::gdal_files_of(path)) add(files, file);
    for (const char* sidecar : {".xml", ".hdr", ".aux.xml"}) add(files, path + sidecar);
    return files;
}

std::vector<std::string> files_written_for(const std::string& path, const OutputRequest& request) {
    std::vector<std::string> files{path};
    if (request.format == OutputFormat::Geosoft) {
        // The .xml is removed when the grid has no CRS: it is touched either way.
        if (request.sidecars)
            for (const char* sidecar : {".hdr", ".xml"}) files.push_back(path + sidecar);
        return files;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "vellara-names-XXXXXX").string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) return files;
    const fs::path scratch = pattern;
    const std::string name = fs::path(path).filename().string();
    GridArray grid = GridArray::allocate(2, 2);
    for (float& v : grid.values()) v = 0.0f;
    Georeference georef;
    georef.de = georef.dv = 1.0;
    georef.placed = true;
    std::string why;
    // With a CRS, a driver writes all it would write for any grid (.prj...).
    georef.crs_wkt = crs_from_user("EPSG:4326", why).value_or("");
    std::vector<std::string> written;
    RasterSource source;
    if (!name.empty() &&
        !raster_internal::write_gdal((scratch / name).string(), request.gdal_driver, grid, georef, source, written)) {
        std::vector<std::string> made;
        for (const auto& entry : fs::directory_iterator(scratch, ec)) made.push_back(entry.path().filename().string());
        std::sort(made.begin(), made.end());
        for (const std::string& file : made)
            if (file != name) add(files, folder_of(path) + file);
    }
    fs::remove_all(scratch, ec);
    // Not written, but read with the output by GDAL.
    add(files, path + ".aux.xml");
    return files;
}

}  // namespace vellara
