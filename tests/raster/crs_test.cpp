/*
 * Checks what crs_facts reads from a CRS description, whether it comes from GDAL's own WKT for an
 * EPSG code, from Esri-style WKT, from a plain code or from a grid's sidecar. Known systems must
 * give their kind, ellipsoid, unit, name and authority. Text that describes no CRS must come back
 * with known false.
 */
#include <gtest/gtest.h>

#include "gdal_files.hpp"

namespace vellara {
namespace {

using namespace testing;

TEST(CrsFacts, GeographicProjectedAndFootCrssAreTold) {
    const struct {
        int epsg;
        bool geographic;
        double a, inverse_flattening, unit;
        const char* name;
    } cases[] = {
        {4326, true, 6378137.0, 298.257223563, 1.0, "WGS 84"},
        {26909, false, 6378137.0, 298.257222101, 1.0, "NAD83 / UTM zone 9N"},
        {32633, false, 6378137.0, 298.257223563, 1.0, "WGS 84 / UTM zone 33N"},
        // US survey feet: 1200 / 3937 metres.
        {2228, false, 6378137.0, 298.257222101, 1200.0 / 3937.0, "NAD83 / California zone 4 (ftUS)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.epsg);
        const CrsFacts f = crs_facts(wkt_of_epsg(c.epsg));
        EXPECT_TRUE(f.known);
        EXPECT_EQ(f.geographic, c.geographic);
        EXPECT_DOUBLE_EQ(f.semi_major_metres, c.a);
        // The two flattenings in the table differ by about 1.5e-6, so this tolerance still tells
        // WGS 84 from NAD83.
        EXPECT_NEAR(f.inverse_flattening, c.inverse_flattening, 1e-9);
        EXPECT_NEAR(f.linear_unit_metres, c.unit, 1e-12);
        EXPECT_EQ(f.name, c.name);
        EXPECT_EQ(f.authority, "EPSG:" + std::to_string(c.epsg));
    }
    // The international foot is 0.3048 m exactly, 6.1e-7 less, so it would fail here.
    EXPECT_NEAR(crs_facts(wkt_of_epsg(2228)).linear_unit_metres, 0.3048006096, 1e-10);
}

TEST(CrsFacts, EsriWktAndUnknownText) {
    // As the Geosoft software's sidecar carries it.
    const CrsFacts esri = crs_facts(
        "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],"
        "PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]");
    EXPECT_TRUE(esri.known);
    EXPECT_TRUE(esri.geographic);
    // The text carries no authority code, so the code has to be found by matching the definition.
    EXPECT_EQ(esri.authority, "EPSG:4326");
    EXPECT_EQ(crs_facts("EPSG:32633").name, "WGS 84 / UTM zone 33N");
    EXPECT_FALSE(crs_facts("").known);
    EXPECT_FALSE(crs_facts("not a coordinate system").known);
    // Text from a file never makes GDAL read another file.
    EXPECT_FALSE(crs_facts("/etc/passwd").known);
}

TEST(CrsFacts, TheCprmSidecarGivesWgs84) {
    const LoadedRaster r = must_read(test_grid("cprm_test_uncompressed.grd"));
    const CrsFacts f = crs_facts(r.georef.crs_wkt);
    EXPECT_TRUE(f.geographic);
    EXPECT_EQ(f.authority, "EPSG:4326");
    EXPECT_EQ(f.name, "WGS 84");
}

}  // namespace
}  // namespace vellara
