// The files beside a Geosoft grid: the .grd.xml coordinate-system sidecar the
// Geosoft software reads and writes, and the ENVI header through which GDAL
// (and so QGIS) reads a float grid stored by rows.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string_view>

#include "grid/utf8.hpp"
#include "raster/internal.hpp"

namespace vellara::raster_internal {

namespace {

// A sidecar holds a few kilobytes; anything far larger is no sidecar.
constexpr std::uintmax_t kLargestSidecar = std::uintmax_t(4) << 20;

std::string exact(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The element that records a survey height the heights include. Found by its
// text, so that a build without GDAL's XML reader still hears of it.
constexpr std::string_view kSurveyHeightTag = "<vellara_survey_height_m>";

std::optional<double> survey_height_in(const std::string& xml) {
    const std::size_t at = xml.find(kSurveyHeightTag);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + kSurveyHeightTag.size();
    const std::size_t to = xml.find('<', from);
    if (to == std::string::npos) return std::nullopt;
    double height = 0.0;
    const char* first = xml.data() + from;
    const char* last = xml.data() + to;
    const auto [end, error] = std::from_chars(first, last, height);
    if (error != std::errc() || end != last || !std::isfinite(height)) return std::nullopt;
    return height;
}

}  // namespace

std::optional<FileError> write_text_file(const std::string& path, const std::string& text) {
    GridFile out;
    if (auto error = GridFile::create_output(path, out)) return error;
    if (auto error = out.write_all(text.data(), text.size())) return error;
    return out.close();
}

SidecarCrs read_crs_sidecar(const std::string& grid_path) {
    const std::string path = grid_path + ".xml";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return {};
    const std::string name = file_name(path);
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return {"", "the sidecar " + name + " cannot be read: " + ec.message()};
    if (size > kLargestSidecar)
        return {"", "the sidecar " + name + " was not read: " + std::to_string(size) + " bytes is too large for one"};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) return {"", "the sidecar " + name + " cannot be read"};
    const std::optional<double> survey_height = survey_height_in(text.str());
    // A sidecar written for the survey height alone names no CRS, and says
    // nothing wrong by that.
    if (survey_height && text.str().find("referenceSystemInfo") == std::string::npos) return {"", "", survey_height};
    SidecarCrs crs = parse_crs_sidecar_xml(text.str());
    if (!crs.note.empty()) crs.note = "the sidecar " + name + " gave no coordinate system: " + crs.note;
    crs.survey_height = survey_height;
    return crs;
}

std::optional<FileError> write_crs_sidecar(const std::string& grid_path, const std::string& crs_wkt,
                                           double survey_height) {
    const CrsForms forms = crs_forms(crs_wkt);
    // The layout the Geosoft software writes, cut to what locates the grid:
    // an EPSG code where the CRS has one, and the CRS as ESRI WKT (as that
    // software writes it) or, in a build that cannot convert it, as given.
    const std::string wkt = forms.valid ? forms.esri_wkt : crs_wkt;
    const std::string space = forms.valid ? "ESRI" : "OGC";
    std::string xml;
    xml += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml +=
        "<gmd:MD_Metadata xmlns:gmd=\"http://www.isotc211.org/2005/gmd\" "
        "xmlns:gco=\"http://www.isotc211.org/2005/gco\">\n";
    xml += "\t<geosoft xmlns=\"http://www.geosoft.com/schema/geo\">\n";
    xml += "\t\t<dataset version=\"1\">\n";
    xml += "\t\t\t<title>" + xml_escaped(std::filesystem::path(grid_path).stem().string()) + "</title>\n";
    xml += "\t\t\t<file_format>Geosoft Grid</file_format>\n";
    if (forms.epsg > 0) {
        xml += "\t\t\t<georeference>\n";
        xml += "\t\t\t\t<projection wellknown_epsg=\"" + std::to_string(forms.epsg) + "\"/>\n";
        xml += "\t\t\t</georeference>\n";
    }
    if (survey_height != 0.0)
        xml += "\t\t\t" + std::string(kSurveyHeightTag) + exact(survey_height) + "</vellara_survey_height_m>\n";
    xml += "\t\t</dataset>\n";
    xml += "\t</geosoft>\n";
    if (crs_wkt.empty()) {
        xml += "</gmd:MD_Metadata>\n";
        return write_text_file(grid_path + ".xml", xml);
    }
    xml += "\t<gmd:referenceSystemInfo>\n\t\t<gmd:MD_ReferenceSystem>\n\t\t\t<gmd:referenceSystemIdentifier>\n";
    xml += "\t\t\t\t<gmd:RS_Identifier>\n";
    xml += "\t\t\t\t\t<gmd:codeSpace>\n\t\t\t\t\t\t<gco:CharacterString>" + space +
           "</gco:CharacterString>\n\t\t\t\t\t</gmd:codeSpace>\n";
    xml += "\t\t\t\t\t<gmd:code>\n\t\t\t\t\t\t<gco:CharacterString>" + xml_escaped(wkt) +
           "</gco:CharacterString>\n\t\t\t\t\t</gmd:code>\n";
    xml += "\t\t\t\t</gmd:RS_Identifier>\n";
    xml += "\t\t\t</gmd:referenceSystemIdentifier>\n\t\t</gmd:MD_ReferenceSystem>\n\t</gmd:referenceSystemInfo>\n";
    xml += "</gmd:MD_Metadata>\n";
    return write_text_file(grid_path + ".xml", xml);
}

std::optional<FileError> write_envi_header(const std::string& grid_path, const GridArray& grid,
                                           const Georeference& georef) {
    std::string hdr;
    hdr += "ENVI\n";
    hdr += "description = {Geosoft grid " + file_name(grid_path) + "}\n";
    hdr += "samples = " + std::to_string(grid.ne()) + "\n";
    hdr += "lines = " + std::to_string(grid.nv()) + "\n";
    hdr += "bands = 1\n";
    hdr += "header offset = 512\n";
    hdr += "file type = ENVI Standard\n";
    hdr += "data type = 4\n";
    hdr += "interleave = bsq\n";
    hdr += "byte order = 0\n";
    hdr += "data ignore value = -1e+32\n";

    const CrsForms forms = crs_forms(georef.crs_wkt);
    const double rot = georef.rotation_degrees;
    const bool finite = std::isfinite(georef.x0) && std::isfinite(georef.y0) && std::isfinite(georef.de) &&
                        std::isfinite(georef.dv) && std::isfinite(rot) && georef.de > 0 && georef.dv > 0;
    // The vectors run south to north, so the y pixel size is negative: GDAL
    // then gives the grid a south-up geotransform. GDAL turns a rotated map
    // info by the rotation with the pixel sizes applied the other way round
    // in its off-diagonal terms, which is only a rotation when the cells are
    // square; a rotated grid with oblong cells gets no map info at all.
    if (georef.placed && finite && (rot == 0 || georef.de == georef.dv)) {
        std::string info;
        if (rot == 0) {
            // Reference pixel (1.5, 1.5) is the centre of the first cell.
            info = "Arbitrary, 1.5, 1.5, " + exact(georef.x0) + ", " + exact(georef.y0) + ", " + exact(georef.de) +
                   ", " + exact(-georef.dv);
        } else {
            // GDAL moves from the reference pixel without turning, so the
            // reference is the first cell's corner, turned here.
            const double r = rot * (std::numbers::pi / 180.0), c = std::cos(r), s = std::sin(r);
            const double corner_x = georef.x0 - 0.5 * georef.de * c + 0.5 * georef.dv * s;
            const double corner_y = georef.y0 - 0.5 * georef.de * s - 0.5 * georef.dv * c;
            info = "Arbitrary, 1, 1, " + exact(corner_x) + ", " + exact(corner_y) + ", " + exact(georef.de) + ", " +
                   exact(-georef.dv) + ", rotation=" + exact(-rot);
        }
        hdr += "map info = {" + info + "}\n";
    }
    if (!georef.crs_wkt.empty())
        hdr += "coordinate system string = {" + (forms.valid ? forms.esri_wkt : georef.crs_wkt) + "}\n";
    return write_text_file(grid_path + ".hdr", hdr);
}

}  // namespace vellara::raster_internal

namespace vellara {

std::string xml_escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // XML is UTF-8 here and has no way to write most control characters.
    for (char c : valid_utf8(text)) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            out += "\xEF\xBF\xBD";
            continue;
        }
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace vellara
