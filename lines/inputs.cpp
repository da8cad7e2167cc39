/*
 * Turns area and line files into map points. A CSV goes through one row reader that splits each
 * row into fields and hands them to a callback, which stores a vertex or returns the error that
 * ends the reading. Other area files are opened with GDAL, where every polygon is counted but one
 * alone is copied out. The readers empty their output first and return nothing on success or a
 * message naming the file; after a failure the output may hold what was read so far.
 */
#include "lines/inputs.hpp"

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include "cli/numbers.hpp"

namespace vellara::lines {

namespace {

std::string lower(std::string s) {
    // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 in a
    // path can be.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    std::string t = s.substr(a, b - a);
    // One pair of enclosing quotes goes too, so a row that is just "" counts as blank. The size
    // test keeps a lone quote from matching as both front and back.
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return t;
}

// The fields of one CSV row (commas, semicolons or tabs), trimmed. A field
// in double quotes is taken as RFC 4180 has it: separators inside are text,
// and a doubled quote is one quote.
std::vector<std::string> fields(const std::string& row) {
    std::vector<std::string> out;
    std::string field;
    bool quoted = false, was_quoted = false;
    for (std::size_t k = 0; k < row.size(); ++k) {
        const char c = row[k];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (k + 1 < row.size() && row[k + 1] == '"') {
                field += '"';
                // Steps over the second quote of the pair, which would otherwise be seen as the
                // closing one.
                ++k;
            } else {
                quoted = false;
            }
        } else if (c == '"' && !was_quoted && trim(field).empty()) {
            // A quote opens a quoted field only where nothing but blanks came before it, and those
            // blanks are dropped. Later in an unquoted field it is plain text.
            quoted = was_quoted = true;
            field.clear();
        } else if (c == ',' || c == ';' || c == '\t') {
            // A quoted field keeps its own blanks; an unquoted one is trimmed.
            out.push_back(was_quoted ? field : trim(field));
            field.clear();
            was_quoted = false;
        } else if (c != '\r' && !was_quoted) {
            // Anything between a closing quote and the next separator is dropped: the row "a;b"
            // x,2 gives a;b and 2.
            field += c;
        }
    }
    // The last field has no separator behind it, so it is added here. A row ending in a separator
    // gives an empty last field: 1,2, has three.
    out.push_back(was_quoted ? field : trim(field));
    return out;
}

// Infinity and NaN are refused even if they parse, since they would spoil any extent computed from
// the vertices.
bool number(const std::string& text, double& value) { return parse_number(text, value) && std::isfinite(value); }

// Calls row(fields, line number) for every row that is not blank; the first
// row may be a header (it is skipped when its numbers do not read).
template <class Row>
std::optional<std::string> read_csv(const std::string& path, Row&& row) {
    std::ifstream in(path);
    if (!in) return "cannot open " + path;
    std::string text;
    int line_number = 0;
    bool first = true;
    while (std::getline(in, text)) {
        // Counted before blank and comment rows are skipped, so the number in an error message is
        // the line's place in the file.
        ++line_number;
        // Skipped rows leave `first` set, so a header may follow comments or blank lines.
        if (trim(text).empty() || trim(text)[0] == '#') continue;
        if (auto error = row(fields(text), line_number, first)) return error;
        first = false;
    }
    // getline ends the loop at the end of the file and on a read error alike; bad() tells the two
    // apart, so a partly read file does not pass as a whole one.
    if (in.bad()) return "cannot read " + path;
    return std::nullopt;
}

void register_drivers() {
    static std::once_flag once;
    // GDAL's registration and error handler are global to the process, so they are set once even
    // with several threads. The quiet handler keeps GDAL from printing; its last message can still
    // be fetched for an error text.
    std::call_once(once, [] {
        GDALAllRegister();
        CPLSetErrorHandler(CPLQuietErrorHandler);
    });
}

}  // namespace

namespace {

// A ring closed by repeating its first vertex gives that vertex once.
void drop_closing_vertex(std::vector<MapPoint>& ring) {
    // The comparison is exact and removes one vertex at most: A, B, C, A becomes A, B, C.
    if (ring.size() >= 2 && ring.front().x == ring.back().x && ring.front().y == ring.back().y) ring.pop_back();
}

std::optional<std::string> read_area_csv(const std::string& path, Area& area) {
    auto error =
        read_csv(path, [&](const std::vector<std::string>& f, int at, bool first) -> std::optional<std::string> {
            MapPoint p;
            if (f.size() < 2 || !number(f[0], p.x) || !number(f[1], p.y)) {
                // An unreadable first row is taken as a header, without a message; the same row
                // further down is an error.
                if (first) return std::nullopt;
                return path + ", line " + std::to_string(at) + ": not an x, y pair";
            }
            area.ring.push_back(p);
            return std::nullopt;
        });
    if (error) return error;
    drop_closing_vertex(area.ring);
    // Tested after the closing vertex is gone, so A, B, A is refused as two vertices.
    if (area.ring.size() < 3) return path + ": an area needs at least three vertices";
    return std::nullopt;
}

// The polygon a feature holds (a multipolygon's first), or null.
OGRGeometryH polygon_of(OGRGeometryH geometry, OGRwkbGeometryType& type) {
    // Flattening drops the Z and M variants of the type, so a polygon with heights, common in KML,
    // still matches wkbPolygon.
    type = geometry ? wkbFlatten(OGR_G_GetGeometryType(geometry)) : wkbUnknown;
    OGRGeometryH polygon = nullptr;
    if (type == wkbPolygon) polygon = geometry;
    if (type == wkbMultiPolygon && OGR_G_GetGeometryCount(geometry) > 0) polygon = OGR_G_GetGeometryRef(geometry, 0);
    // An empty polygon has no rings and gives null, so the caller can take ring 0 without a test.
    return polygon && OGR_G_GetGeometryCount(polygon) > 0 ? polygon : nullptr;
}

// The first polygon of the file becomes the area: its outer ring, and its CRS.
void take_polygon(OGRLayerH layer, OGRGeometryH geometry, OGRGeometryH polygon, OGRwkbGeometryType type, Area& area) {
    // Ring 0 of an OGR polygon is its outer ring; the rings after it are holes.
    OGRGeometryH ring = OGR_G_GetGeometryRef(polygon, 0);
    for (int k = 0; k < OGR_G_GetPointCount(ring); ++k) area.ring.push_back({OGR_G_GetX(ring, k), OGR_G_GetY(ring, k)});
    if (OGR_G_GetGeometryCount(polygon) > 1)
        area.notes.push_back("the area's holes are flown over: lines cross the outer ring only");
    if (type == wkbMultiPolygon && OGR_G_GetGeometryCount(geometry) > 1)
        area.notes.push_back("only the first polygon of the area's multipolygon is used");
    OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer);
    char* wkt = nullptr;
    if (srs && OSRExportToWkt(srs, &wkt) == OGRERR_NONE && wkt) area.crs = wkt;
    // OSRExportToWkt allocates the text and the caller frees it, after the copy into area.crs.
    // CPLFree accepts the null left when there was no CRS.
    CPLFree(wkt);
    // KML and GeoJSON are WGS 84 longitude and latitude by definition.
    if (area.crs.empty()) area.crs = "EPSG:4326";
}

}  // namespace

std::optional<std::string> read_area(const std::string& path, Area& area) {
    area = Area();
    if (ends_with(lower(path), ".csv") || ends_with(lower(path), ".txt")) return read_area_csv(path, area);

    register_drivers();
    GDALDatasetH data = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!data) return path + ": not a vector file GDAL reads (" + CPLGetLastErrorMsg() + ")";
    int polygons = 0;
    for (int l = 0; l < GDALDatasetGetLayerCount(data); ++l) {
        OGRLayerH layer = GDALDatasetGetLayer(data, l);
        OGR_L_ResetReading(layer);
        while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
            OGRGeometryH geometry = OGR_F_GetGeometryRef(feature);
            OGRwkbGeometryType type = wkbUnknown;
            // A feature without a polygon stops at the first condition and is not counted. Later
            // polygons raise the count for the note below but are not copied.
            if (OGRGeometryH polygon = polygon_of(geometry, type); polygon && ++polygons == 1)
                take_polygon(layer, geometry, polygon, type, area);
            // The geometry belongs to the feature, so it may be destroyed only after the vertices
            // have been copied.
            OGR_F_Destroy(feature);
        }
    }
    GDALClose(data);
    if (polygons > 1)
        area.notes.push_back("the area file holds " + std::to_string(polygons) + " polygons; the first is used");
    drop_closing_vertex(area.ring);
    if (polygons == 0) return path + ": holds no polygon";
    if (area.ring.size() < 3) return path + ": the polygon has fewer than three vertices";
    return std::nullopt;
}

std::optional<std::string> read_lines_csv(const std::string& path, std::vector<LineVertices>& lines) {
    lines.clear();
    auto error =
        read_csv(path, [&](const std::vector<std::string>& f, int at, bool first) -> std::optional<std::string> {
            MapPoint p;
            if (f.size() < 3 || f[0].empty() || !number(f[1], p.x) || !number(f[2], p.y)) {
                if (first) return std::nullopt;
                return path + ", line " + std::to_string(at) + ": not a line id, x, y row";
            }
            // A changed id starts a new line, and the search through the earlier lines catches an
            // id that comes back: rows for 10, 10, 20, 10 fail at the fourth.
            if (lines.empty() || lines.back().id != f[0]) {
                for (const LineVertices& l : lines)
                    if (l.id == f[0])
                        return path + ", line " + std::to_string(at) + ": the vertices of line " + f[0] +
                               " are not on consecutive rows";
                lines.push_back({f[0], {}});
            }
            lines.back().vertices.push_back(p);
            return std::nullopt;
        });
    if (error) return error;
    if (lines.empty()) return path + ": holds no line";
    for (const LineVertices& l : lines)
        if (l.vertices.size() < 2) return path + ": line " + l.id + " has a single vertex";
    return std::nullopt;
}

}  // namespace vellara::lines
