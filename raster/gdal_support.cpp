// GDAL's share of the layer beyond rasters: registration, quiet errors, and
// coordinate systems through OGRSpatialReference (CRS facts, the sidecar's
// CRS, the dialects the sidecars want).

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_minixml.h>
#include <gdal.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "raster/gdal_support.hpp"
#include "raster/internal.hpp"

namespace vellara {

namespace raster_internal {

void ensure_gdal() {
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
}

QuietGdal::QuietGdal() {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
}

QuietGdal::~QuietGdal() { CPLPopErrorHandler(); }

std::string QuietGdal::message(const std::string& fallback) {
    const char* text = CPLGetLastErrorMsg();
    return text && *text ? std::string(text) : fallback;
}

ThreadOption::ThreadOption(const char* key, const char* value) : key_(key) {
    if (const char* old = CPLGetThreadLocalConfigOption(key, nullptr)) {
        old_ = old;
        had_ = true;
    }
    CPLSetThreadLocalConfigOption(key, value);
}

ThreadOption::~ThreadOption() { CPLSetThreadLocalConfigOption(key_.c_str(), had_ ? old_.c_str() : nullptr); }

namespace {

std::string exported(const OGRSpatialReference& srs, const char* format) {
    char* text = nullptr;
    const char* const options[] = {format, nullptr};
    const OGRErr error = format ? srs.exportToWkt(&text, options) : srs.exportToWkt(&text);
    std::string out = error == OGRERR_NONE && text ? text : "";
    CPLFree(text);
    return out;
}

int epsg_of(const OGRSpatialReference& srs) {
    const char* name = srs.GetAuthorityName(nullptr);
    const char* code = srs.GetAuthorityCode(nullptr);
    if (name && code && EQUAL(name, "EPSG")) return std::atoi(code);
    // A WKT without an identifier may still be one of the common CRSs
    // (WGS 84, the UTM zones...), which GDAL recognises by their parameters.
    OGRSpatialReference copy(srs);
    if (copy.AutoIdentifyEPSG() == OGRERR_NONE) {
        name = copy.GetAuthorityName(nullptr);
        code = copy.GetAuthorityCode(nullptr);
        if (name && code && EQUAL(name, "EPSG")) return std::atoi(code);
    }
    // Names in another dialect (ESRI's "GCS_WGS_1984"): PROJ's catalogue
    // knows them; only a match it is sure of counts.
    int entries = 0;
    int* confidence = nullptr;
    OGRSpatialReferenceH* matches = srs.FindMatches(nullptr, &entries, &confidence);
    int found = 0;
    if (matches && entries >= 1 && confidence && confidence[0] == 100) {
        const OGRSpatialReference* best = OGRSpatialReference::FromHandle(matches[0]);
        name = best->GetAuthorityName(nullptr);
        code = best->GetAuthorityCode(nullptr);
        if (name && code && EQUAL(name, "EPSG")) found = std::atoi(code);
    }
    OSRFreeSRSArray(matches);
    CPLFree(confidence);
    return found;
}

CrsForms forms_of(const OGRSpatialReference& srs) {
    CrsForms forms;
    // WKT1 as GDAL writes it for rasters; a CRS that WKT1 cannot carry is
    // kept as WKT2.
    forms.wkt = exported(srs, nullptr);
    if (forms.wkt.empty()) forms.wkt = exported(srs, "FORMAT=WKT2_2019");
    forms.esri_wkt = exported(srs, "FORMAT=WKT1_ESRI");
    if (forms.esri_wkt.empty()) forms.esri_wkt = forms.wkt;
    forms.epsg = epsg_of(srs);
    forms.valid = !forms.wkt.empty();
    return forms;
}

// Reads a CRS from text a file handed us: WKT of any dialect or an
// authority code, never a file name or a URL.
bool parse_crs(const std::string& text, OGRSpatialReference& srs) {
    if (text.empty()) return false;
    const char* const options[] = {"ALLOW_NETWORK_ACCESS=NO", "ALLOW_FILE_ACCESS=NO", nullptr};
    return srs.SetFromUserInput(text.c_str(), options) == OGRERR_NONE;
}

struct XmlTree {
    CPLXMLNode* root = nullptr;
    ~XmlTree() {
        if (root) CPLDestroyXMLNode(root);
    }
};

}  // namespace

CrsForms crs_forms(const std::string& text) {
    ensure_gdal();
    QuietGdal quiet;
    OGRSpatialReference srs;
    if (!parse_crs(text, srs)) return {};
    return forms_of(srs);
}

CrsForms crs_from_epsg(int code) {
    ensure_gdal();
    QuietGdal quiet;
    OGRSpatialReference srs;
    if (code <= 0 || srs.importFromEPSG(code) != OGRERR_NONE) return {};
    return forms_of(srs);
}

SidecarCrs parse_crs_sidecar_xml(const std::string& xml_text) {
    ensure_gdal();
    QuietGdal quiet;
    XmlTree tree;
    tree.root = CPLParseXMLString(xml_text.c_str());
    if (!tree.root) return {"", "it is not well-formed XML (" + QuietGdal::message("no message") + ")"};
    CPLStripXMLNamespace(tree.root, nullptr, TRUE);

    // The EPSG code first: it names the CRS exactly as the authority defines
    // it; the WKT (ESRI's dialect, in the files the Geosoft software writes)
    // is the fallback.
    std::string why = "it names no coordinate system";
    if (const CPLXMLNode* projection = CPLSearchXMLNode(tree.root, "=projection")) {
        if (const char* epsg = CPLGetXMLValue(projection, "wellknown_epsg", nullptr)) {
            char* end = nullptr;
            const long code = std::strtol(epsg, &end, 10);
            if (end != epsg && *end == '\0' && code > 0 && code < 1000000) {
                const CrsForms forms = crs_from_epsg(int(code));
                if (forms.valid) return {forms.wkt, ""};
            }
            why = "its EPSG code \"" + std::string(epsg) + "\" is unknown";
        }
    }
    if (const CPLXMLNode* info = CPLSearchXMLNode(tree.root, "=referenceSystemInfo")) {
        if (const char* wkt = CPLGetXMLValue(
                info, "MD_ReferenceSystem.referenceSystemIdentifier.RS_Identifier.code.CharacterString", nullptr)) {
            const CrsForms forms = crs_forms(wkt);
            if (forms.valid) return {forms.wkt, ""};
            why = "its WKT cannot be read";
        }
    }
    return {"", why};
}

}  // namespace raster_internal

CrsFacts crs_facts(const std::string& crs_wkt) {
    using namespace raster_internal;
    ensure_gdal();
    QuietGdal quiet;
    OGRSpatialReference srs;
    CrsFacts facts;
    if (!parse_crs(crs_wkt, srs)) return facts;
    facts.known = true;
    facts.geographic = srs.IsGeographic() != 0;
    OGRErr error = OGRERR_NONE;
    facts.semi_major_metres = srs.GetSemiMajor(&error);
    facts.inverse_flattening = srs.GetInvFlattening(&error);
    facts.linear_unit_metres = facts.geographic ? 1.0 : srs.GetLinearUnits(nullptr);
    if (const char* name = srs.GetName()) facts.name = name;
    if (const int code = epsg_of(srs)) facts.authority = "EPSG:" + std::to_string(code);
    return facts;
}

std::optional<std::string> crs_from_user(const std::string& text, std::string& why) {
    const raster_internal::CrsForms forms = raster_internal::crs_forms(text);
    if (!forms.valid) {
        why = "\"" + text + "\" names no coordinate reference system GDAL knows";
        return std::nullopt;
    }
    // A grid's cells lie on a map or on the ellipsoid; X, Y and Z from the
    // earth's centre, or heights alone, place none of them.
    raster_internal::ensure_gdal();
    raster_internal::QuietGdal quiet;
    OGRSpatialReference srs;
    if (raster_internal::parse_crs(forms.wkt, srs) &&
        (srs.IsGeocentric() || (srs.IsVertical() && !srs.IsProjected() && !srs.IsGeographic()))) {
        why = "\"" + text + "\" is " + (srs.IsGeocentric() ? "a geocentric" : "a vertical") +
              " coordinate reference system, in which no grid's cells lie: give a projected or geographic one";
        return std::nullopt;
    }
    return forms.wkt;
}

bool have_gdal() { return true; }

}  // namespace vellara
