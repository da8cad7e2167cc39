#pragma once
// Files a survey is planned from: the area to cover and planned lines.

#include <optional>
#include <string>
#include <vector>

#include "lines/drape.hpp"

namespace vellara::lines {

// An area's outer ring as its file holds it, and the CRS of those
// coordinates: empty for a CSV of vertices (in the grid's own CRS).
struct Area {
    std::vector<MapPoint> ring;
    std::string crs;  // WKT or "EPSG:4326"
    std::vector<std::string> notes;
};

// Reads an area: a CSV of vertices (x, y per row, in the grid's CRS; a header
// row is skipped), or a GeoJSON or KML file (any vector format GDAL reads),
// whose first polygon is used. Returns the reason when it cannot.
std::optional<std::string> read_area(const std::string& path, Area& area);

struct LineVertices {
    std::string id;
    std::vector<MapPoint> vertices;
};

// Reads planned lines from a CSV of "line id, x, y" per vertex, in the
// grid's CRS, a line's vertices in order and on consecutive rows; a header
// row is skipped.
std::optional<std::string> read_lines_csv(const std::string& path, std::vector<LineVertices>& lines);

}  // namespace vellara::lines
