#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "gdal_files.hpp"

namespace vellara {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::vector<std::string> write_as(const fs::path& path, const std::string& of, const LoadedRaster& r) {
    std::string why;
    const auto request = output_request_for(path.string(), of, why);
    EXPECT_TRUE(request) << why;
    if (!request) return {};
    std::vector<std::string> written;
    const auto error = write_raster(path.string(), *request, r.grid, r.georef, r.source, written);
    EXPECT_FALSE(error) << (error ? error->describe() : "");
    return written;
}

void expect_same_geotransform(const std::array<double, 6>& got, const std::array<double, 6>& want) {
    for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(got[std::size_t(k)], want[std::size_t(k)], 1e-9 * std::max(1.0, std::fabs(want[std::size_t(k)])))
            << "term " << k;
}

// A GeoTIFF in, a GeoTIFF out: GDAL finds the input's CRS, geotransform
// (line order included) and no-data value in it, the same cells, and no file
// beside it.
TEST(GdalWrite, ATifOutputCarriesTheInputsGeoreferencing) {
    for (const bool north_first : {true, false}) {
        SCOPED_TRACE(north_first ? "north-up" : "south-up");
        const auto dir = scratch_dir("gdal-tif-out");
        write_raster_with_gdal((dir / "in.tif").string(), dem(), dem_recipe(north_first));
        const LoadedRaster r = must_read((dir / "in.tif").string());
        const auto written = write_as(dir / "out.tif", "", r);
        EXPECT_EQ(written, std::vector<std::string>{(dir / "out.tif").string()});
        EXPECT_EQ(files_in(dir), (std::vector<std::string>{"in.tif", "out.tif"}));

        Gdal in = Gdal::open((dir / "in.tif").string()), out = Gdal::open((dir / "out.tif").string());
        ASSERT_TRUE(out.ds);
        EXPECT_EQ(std::string(GDALGetDriverShortName(GDALGetDatasetDriver(out.ds))), "GTiff");
        EXPECT_EQ(GDALGetRasterDataType(out.band()), GDT_Float32);
        expect_same_geotransform(out.geotransform(), in.geotransform());
        EXPECT_TRUE(same_crs(GDALGetProjectionRef(out.ds), GDALGetProjectionRef(in.ds)));
        int has_in = 0, has_out = 0;
        EXPECT_EQ(GDALGetRasterNoDataValue(out.band(), &has_out), GDALGetRasterNoDataValue(in.band(), &has_in));
        EXPECT_TRUE(has_out);
        for (int line : {0, 1, 240, 484}) EXPECT_EQ(out.line(line), in.line(line)) << "line " << line;
        fs::remove_all(dir);
    }
}

// A .grd in, a GeoTIFF out: north-up, as GeoTIFFs usually are, the no-data
// value the float dummy.
TEST(GdalWrite, AGrdWrittenAsTifIsNorthUp) {
    const auto dir = scratch_dir("gdal-grd-tif");
    const LoadedRaster r = must_read(test_grid("wittichica_dem_486x485_25m_uncompressed.grd"));
    write_as(dir / "dem.tif", "", r);
    Gdal out = Gdal::open((dir / "dem.tif").string());
    ASSERT_TRUE(out.ds);
    expect_same_geotransform(out.geotransform(), {405287.5, 25, 0, 6087125 + 484.5 * 25, 0, -25});
    int has = 0;
    EXPECT_EQ(float(GDALGetRasterNoDataValue(out.band(), &has)), DUMMY_VALUE);
    EXPECT_TRUE(has);
    const auto north = out.line(0);
    for (std::size_t j = 0; j < north.size(); ++j) ASSERT_EQ(north[j], r.grid.at(484, j));
    // And back again: the .grd's grid.
    EXPECT_EQ(differing_cells(must_read((dir / "dem.tif").string()).grid, r.grid), 0u);
    fs::remove_all(dir);
}

// The .grd output opens in GDAL through its ENVI header, south-up, with its
// dummy and (from the sidecar) its CRS; read again it has the CRS too.
TEST(GdalWrite, AGrdOutputOpensInGdalWithItsGeoreferencing) {
    const auto dir = scratch_dir("gdal-grd-out");
    const LoadedRaster r = must_read(test_grid("cprm_test_uncompressed.grd"));
    ASSERT_FALSE(r.georef.crs_wkt.empty());
    const auto written = write_as(dir / "out.grd", "", r);
    EXPECT_EQ(written, (std::vector<std::string>{(dir / "out.grd").string(), (dir / "out.grd.hdr").string(),
                                                 (dir / "out.grd.xml").string()}));
    Gdal out = Gdal::open((dir / "out.grd").string());
    ASSERT_TRUE(out.ds);
    EXPECT_EQ(std::string(GDALGetDriverShortName(GDALGetDatasetDriver(out.ds))), "ENVI");
    EXPECT_EQ(GDALGetRasterXSize(out.ds), 286);
    EXPECT_EQ(GDALGetRasterYSize(out.ds), 251);
    const double de = 0.00982;
    expect_same_geotransform(out.geotransform(), {-40.46822 - de / 2, de, 0, -8.45502 - de / 2, 0, de});
    int has = 0;
    EXPECT_EQ(float(GDALGetRasterNoDataValue(out.band(), &has)), DUMMY_VALUE);
    EXPECT_TRUE(has);
    EXPECT_TRUE(has);
    EXPECT_TRUE(same_crs(GDALGetProjectionRef(out.ds), wkt_of_epsg(4326)));
    const auto south = out.line(0);
    for (std::size_t j = 0; j < south.size(); ++j) ASSERT_EQ(south[j], r.grid.at(0, j));

    const LoadedRaster back = must_read((dir / "out.grd").string());
    EXPECT_TRUE(same_crs(back.georef.crs_wkt, wkt_of_epsg(4326)));
    EXPECT_EQ(crs_facts(back.georef.crs_wkt).authority, "EPSG:4326");
    fs::remove_all(dir);
}

// A GeoTIFF written as a .grd gets a clean header of its own - the
// placement, the statistics of its values, the Geosoft software's four
// dummies opening the user area - the DEM's data area bit for bit, and the
// CRS in the sidecar, where a read finds it again.
TEST(GdalWrite, AGeoTiffWrittenAsGrdGetsACleanHeaderAndItsCrs) {
    const auto dir = scratch_dir("gdal-tif-grd");
    write_raster_with_gdal((dir / "in.tif").string(), dem(), dem_recipe(true));
    const LoadedRaster r = must_read((dir / "in.tif").string());
    const auto written = write_as(dir / "dem.grd", "", r);
    EXPECT_EQ(written.size(), 3u);

    const auto out = file_bytes(dir / "dem.grd");
    const auto twin = file_bytes(test_grid("wittichica_dem_486x485_25m_uncompressed.grd"));
    ASSERT_EQ(out.size(), twin.size());
    EXPECT_TRUE(std::equal(out.begin() + 512, out.end(), twin.begin() + 512)) << "data areas differ";
    const std::int32_t ints[] = {4, 2, 486, 485, 1};
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(fetch<std::int32_t>(out, 4 * k), ints[k]) << "field " << k;
    const double doubles[] = {25, 25, 405300, 6087125, 0, 0, 1};
    for (std::size_t k = 0; k < 7; ++k)
        EXPECT_EQ(fetch<double>(out, 20 + 8 * k), doubles[k]) << "field at " << 20 + 8 * k;
    for (std::size_t at = 76; at < 156; ++at) EXPECT_EQ(out[at], std::byte{0}) << at;
    // The statistics the Geosoft software wrote for the same values.
    EXPECT_EQ(fetch<std::int32_t>(out, 156), fetch<std::int32_t>(twin, 156));
    EXPECT_EQ(fetch<float>(out, 160), fetch<float>(twin, 160));
    EXPECT_EQ(fetch<float>(out, 164), fetch<float>(twin, 164));
    EXPECT_NEAR(fetch<float>(out, 172), fetch<float>(twin, 172), 1e-3);
    EXPECT_NEAR(fetch<double>(out, 176), fetch<double>(twin, 176), 1e-6);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(fetch<float>(out, 188 + 4 * k), DUMMY_VALUE);

    const LoadedRaster back = must_read((dir / "dem.grd").string());
    EXPECT_EQ(crs_facts(back.georef.crs_wkt).authority, "EPSG:26909");
    EXPECT_TRUE(same_crs(back.georef.crs_wkt, wkt_of_epsg(26909)));
    fs::remove_all(dir);
}

// A rotated grid with square cells: GDAL places every cell centre where the
// Georeference puts it. With oblong cells the header carries no placement.
TEST(GdalWrite, ARotatedGrdIsPlacedByItsHeaderWhenItsCellsAreSquare) {
    const auto dir = scratch_dir("gdal-rotated-out");
    for (const double dv : {10.0, 12.0}) {
        write_geosoft<float>(dir / "rot.grd", {.NE = 5, .NV = 4, .DE = 10, .DV = dv, .X0 = 1000, .Y0 = 2000, .ROT = 30},
                             std::vector<float>(20, 3.0f));
        const LoadedRaster r = must_read((dir / "rot.grd").string());
        write_as(dir / "out.grd", "", r);
        Gdal out = Gdal::open((dir / "out.grd").string());
        ASSERT_TRUE(out.ds);
        std::array<double, 6> gt{};
        const bool placed = GDALGetGeoTransform(out.ds, gt.data()) == CE_None;
        if (dv != 10.0) {
            EXPECT_FALSE(placed) << "oblong rotated cells";
            continue;
        }
        ASSERT_TRUE(placed);
        const double c = std::cos(std::numbers::pi / 6), s = std::sin(std::numbers::pi / 6);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 5; ++j) {
                const double p = j + 0.5, l = i + 0.5;  // line i is vector i
                EXPECT_NEAR(gt[0] + p * gt[1] + l * gt[2], 1000 + j * 10 * c - i * 10 * s, 1e-9);
                EXPECT_NEAR(gt[3] + p * gt[4] + l * gt[5], 2000 + j * 10 * s + i * 10 * c, 1e-9);
            }
    }
    fs::remove_all(dir);
}

// Any driver that can create float rasters, by name: every file it made is
// named, nothing else is left beside them.
TEST(GdalWrite, OtherDriversByNameListEveryFileTheyMake) {
    const auto dir = scratch_dir("gdal-of");
    write_raster_with_gdal((dir / "in.tif").string(), dem(), dem_recipe(true));
    const LoadedRaster r = must_read((dir / "in.tif").string());
    fs::create_directory(dir / "out");
    const auto written = write_as(dir / "out" / "dem.asc", "aaigrid", r);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written[0], (dir / "out" / "dem.asc").string());
    std::vector<std::string> names;
    for (const auto& w : written) names.push_back(fs::path(w).filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, files_in(dir / "out"));
    EXPECT_NE(std::find(names.begin(), names.end(), "dem.prj"), names.end());
    const LoadedRaster back = must_read((dir / "out" / "dem.asc").string());
    EXPECT_EQ(back.grid.nv(), 485);
    EXPECT_EQ(dummy_cells(back.grid), dummy_cells(r.grid));

    std::string why;
    const auto gtiff = output_request_for("x.grd", "gtiff", why);
    ASSERT_TRUE(gtiff);
    EXPECT_EQ(gtiff->gdal_driver, "GTiff");
    EXPECT_FALSE(output_request_for("x.png", "PNG", why));
    EXPECT_EQ(why, "the GDAL driver PNG cannot write 32-bit floats");
    EXPECT_FALSE(output_request_for("x", "NoSuchDriver", why));
    EXPECT_EQ(why, "GDAL has no driver named \"NoSuchDriver\"");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vellara
