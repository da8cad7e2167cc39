// The batch command on the data users have: every Geosoft variant, GeoTIFF
// in and out, geographic grids with metric cell sizes. The windowed
// program's variant keeps its exact path; every other form gives the surface
// the windowed program would give for the same values.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "gdal_files.hpp"
#include "raster/raster.hpp"
#include "support/grid_files.hpp"
#include "support/runs.hpp"
#include "support/terrain.hpp"

namespace vellara {
namespace {

namespace fs = std::filesystem;
using testing::run_batch;

class Formats : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testing::scratch_dir(std::string("formats-") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    fs::path dir;
};

std::vector<char> data_area(const fs::path& grd) {
    const auto bytes = testing::read_file(grd);
    return bytes.size() < 512 ? std::vector<char>{} : std::vector<char>(bytes.begin() + 512, bytes.end());
}

// A plain float grid holding exactly the cells the raster layer read from
// `source`: what the windowed program would be given for the same values.
void write_plain_twin(const std::string& source, const fs::path& twin) {
    LoadedRaster loaded;
    ASSERT_FALSE(read_raster(source, loaded));
    testing::HeaderFields fields;
    fields.NE = loaded.grid.ne();
    fields.NV = loaded.grid.nv();
    fields.DE = loaded.georef.de;
    testing::write_grid_file(twin, fields, loaded.grid);
}

// Every variant in reject/ but two is read; the twins of a plain float grid
// give its surface bit for bit, the others the surface of the values they
// hold, exactly as for a plain grid of those values.
TEST_F(Formats, EveryGeosoftVariantGivesTheSurfaceOfItsValues) {
    struct Twin {
        const char* variant;
        const char* plain;  // the uncompressed float twin, or null
        bool whole_file;    // the headers differ only in ES: the whole output is the twin's
    };
    for (const Twin& t : {Twin{"om_compress.grd", "om_float.grd", false}, Twin{"om_double.grd", "om_float.grd", false},
                          Twin{"cprm_test_compressed.grd", "cprm_test_uncompressed.grd", false},
                          Twin{"wittichica_dem_compressed.grd", "wittichica_dem_486x485_25m_uncompressed.grd", true},
                          Twin{"om_order.grd", nullptr, false}, Twin{"om_byte.grd", nullptr, false},
                          Twin{"om_short.grd", nullptr, false}, Twin{"om_long.grd", nullptr, false}}) {
        SCOPED_TRACE(t.variant);
        const std::string variant = testing::test_grid(std::string("reject/") + t.variant);
        std::string twin;
        if (t.plain) {
            twin = testing::test_grid(t.plain);
        } else {
            twin = path("twin.grd");
            write_plain_twin(variant, twin);
        }
        // The CPRM twins carry their CRS in a sidecar the compressed one lacks:
        // both read as stored, so the numbers are the same.
        const auto a = run_batch({variant, path("variant.grd"), "--cell-units", "as-stored", "--width", "300", "-q"});
        const auto b = run_batch({twin, path("plain.grd"), "--cell-units", "as-stored", "--width", "300", "-q"});
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        if (t.whole_file) {
            EXPECT_EQ(testing::read_file(path("variant.grd")), testing::read_file(path("plain.grd")));
        }
        const auto out = data_area(path("variant.grd"));
        EXPECT_EQ(out, data_area(path("plain.grd")));
        EXPECT_NE(out, data_area(variant)) << "the surface should differ from the terrain";
    }
}

TEST_F(Formats, TheTwoThatAreNoGridsAreRefusedWithTheirReason) {
    struct Refused {
        const char* file;
        const char* reason;
    };
    for (const Refused& r : {Refused{"incomplete_grid.grd",
                                     "the file is 10212 bytes, but a grid of 50 x 49 4-byte "
                                     "values needs 10312"},
                             Refused{"elevation_surfer7.grd", "a Surfer 7 grid (DSRB), not a Geosoft grid"}}) {
        const std::string in = testing::test_grid(std::string("reject/") + r.file);
        std::ofstream(path("out.grd")) << "older";
        const auto o = run_batch({in, path("out.grd")});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, " The grid element must be of floating type\n stored with KX = 1 and non-compressed\n");
        EXPECT_EQ(o.err, "vellara-batch: \"" + in + "\" cannot be read as a grid: " + r.reason + "\n");
        EXPECT_EQ(fs::file_size(path("out.grd")), 5u);
    }
}

// The 25 m DEM as a GeoTIFF with its UTM CRS gives the .grd path's surface
// bit for bit, written back as a GeoTIFF with the input's CRS, geotransform
// and no-data; written as a .grd it opens in GDAL with its georeferencing.
TEST_F(Formats, TheDemAsAGeotiffGivesTheSameSurfaceAndKeepsItsGeoreferencing) {
    const std::string grd = testing::test_grid("wittichica_dem_486x485_25m_uncompressed.grd");
    const testing::RasterRecipe recipe = testing::dem_recipe(true);
    testing::write_raster_with_gdal(path("dem.tif"), testing::dem(), recipe);
    ASSERT_EQ(run_batch({grd, path("from-grd.grd")}).status, 0);
    const auto tif = run_batch({path("dem.tif"), path("from-tif.tif"), "--verbose"});
    ASSERT_EQ(tif.status, 0) << tif.err;
    EXPECT_NE(tif.err.find("NAD83 / UTM zone 9N"), std::string::npos) << tif.err;
    ASSERT_EQ(run_batch({path("dem.tif"), path("tif-to-grd.grd")}).status, 0);
    EXPECT_EQ(data_area(path("tif-to-grd.grd")), data_area(path("from-grd.grd")));

    const auto out = testing::Gdal::open(path("from-tif.tif"));
    ASSERT_TRUE(out.ds);
    EXPECT_EQ(out.geotransform(), recipe.gt);
    EXPECT_TRUE(testing::same_crs(GDALGetProjectionRef(out.ds), testing::wkt_of_epsg(26909)));
    int has_nodata = 0;
    EXPECT_EQ(float(GDALGetRasterNoDataValue(out.band(), &has_nodata)), -1e32f);
    EXPECT_TRUE(has_nodata);
    // Line L of the GeoTIFF is vector NV - L of the grid: north first.
    const auto surface = data_area(path("from-grd.grd"));
    const std::size_t ne = 486, nv = 485;
    for (std::size_t line = 0; line < nv; line += 37) {
        const std::vector<float> values = out.line(int(line));
        ASSERT_EQ(std::memcmp(values.data(), surface.data() + 4 * ne * (nv - 1 - line), 4 * ne), 0) << line;
    }

    const auto grd_out = testing::Gdal::open(path("tif-to-grd.grd"));
    ASSERT_TRUE(grd_out.ds) << "the .grd output opens through its .hdr";
    const auto gt = grd_out.geotransform();
    EXPECT_EQ(gt[0], 405287.5);
    EXPECT_EQ(gt[1], 25.0);
    EXPECT_TRUE(testing::same_crs(GDALGetProjectionRef(grd_out.ds), testing::wkt_of_epsg(26909)));
    EXPECT_TRUE(fs::exists(path("tif-to-grd.grd.xml")));
}

// A projected CRS in US survey feet: the slope's step stays in the grid's
// own units (the heights are in them too), the valley width in metres is
// divided by the cell size in metres.
TEST_F(Formats, AProjectedGridInFeetTakesItsCellSizeInMetresForTheValleyWidth) {
    testing::RasterRecipe recipe;
    recipe.epsg = 2227;  // NAD83 / California zone 3 (ftUS)
    recipe.gt = {6000000.0, 100.0, 0, 2100000.0, 0, -100.0};
    testing::write_raster_with_gdal(path("feet.tif"), testing::synthetic_terrain(40, 50, 5, false), recipe);
    const auto o = run_batch({path("feet.tif"), path("out.tif"), "--verbose"});
    ASSERT_EQ(o.status, 0) << o.err;
    // 100 ft of 1200/3937 m: 30.4801 m; INT(2000 / 30.4801 + 1) = 66; 5 % of 100 ft = 5 ft.
    EXPECT_NE(o.err.find("30.4801 m for the valley width"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("width in cells: 66\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("maximum height step: 5\n"), std::string::npos) << o.err;
}

// Cells that are not square are read as the windowed program reads them,
// DE both ways, and the command says so.
TEST_F(Formats, OblongCellsAreSaidToBeTakenAsSquare) {
    testing::HeaderFields f;
    f.NE = 6;
    f.NV = 5;
    f.DE = 25.0;
    testing::write_grid_file(dir / "in.grd", f, testing::synthetic_terrain(5, 6, 3, false));
    auto bytes = testing::read_file(dir / "in.grd");
    const double dv = 30.0;
    std::memcpy(bytes.data() + 28, &dv, 8);
    std::ofstream(dir / "in.grd", std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    const auto o = run_batch({path("in.grd"), path("out.grd"), "--width", "0"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("the cells are not square (25 along rows, 30 along columns): the cell size along rows is "
                         "taken for both directions"),
              std::string::npos)
        << o.err;
}

// A grid whose file names no CRS gets one from --crs: used for the cell
// sizes and carried on into the output's sidecars, and GDAL sees it there.
TEST_F(Formats, CrsGivenOnTheCommandLineIsUsedAndWritten) {
    const std::string dem = testing::test_grid("wittichica_dem_486x485_25m_uncompressed.grd");
    const auto o = run_batch({dem, path("out.grd"), "--crs", "EPSG:26909", "--verbose"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("(NAD83 / UTM zone 9N, EPSG:26909)"), std::string::npos) << o.err;
    const auto out = testing::Gdal::open(path("out.grd"));
    ASSERT_TRUE(out.ds);
    EXPECT_TRUE(testing::same_crs(GDALGetProjectionRef(out.ds), testing::wkt_of_epsg(26909)));
    // Read back, the sidecar gives it to the next program in the chain.
    LoadedRaster again;
    ASSERT_FALSE(read_raster(path("out.grd"), again));
    EXPECT_TRUE(testing::same_crs(again.georef.crs_wkt, testing::wkt_of_epsg(26909)));

    // Written again without a CRS, the grid loses the older one's sidecar.
    ASSERT_EQ(run_batch({dem, path("out.grd"), "-q"}).status, 0);
    EXPECT_FALSE(fs::exists(path("out.grd.xml")));
    EXPECT_TRUE(fs::exists(path("out.grd.hdr")));

    const auto wrong = run_batch({dem, path("never.grd"), "--crs", "EPSG:99999"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("--crs"), std::string::npos);
    EXPECT_FALSE(fs::exists(path("never.grd")));
}

// A geographic grid (the CPRM grid in degrees, its CRS from the .grd.xml or
// from a GeoTIFF) runs with metric cell sizes: east-west per row at its
// latitude, north-south the smallest any column meets. Figures by hand on
// WGS 84 (N cos(phi) dlambda, M dphi), python3, at the first and last rows.
TEST_F(Formats, AGeographicGridRunsWithMetricCellSizesPerDirection) {
    const std::string grd = testing::test_grid("cprm_test_uncompressed.grd");
    LoadedRaster cprm;
    ASSERT_FALSE(read_raster(grd, cprm));
    testing::RasterRecipe recipe;
    recipe.north_first = true;
    recipe.epsg = 4326;
    recipe.gt = {-40.46822 - 0.00491, 0.00982, 0, -8.45502 + 250.5 * 0.00982, 0, -0.00982};
    testing::write_raster_with_gdal(path("cprm.tif"), cprm.grid, recipe);
    for (const std::string& in : {grd, path("cprm.tif")}) {
        SCOPED_TRACE(in);
        const auto o = run_batch({in, path("out.grd"), "--verbose", "--width", "0"});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err.find("looks like degrees"), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("not square"), std::string::npos) << "degrees are oblong by nature: " << o.err;
        for (const char* figure : {"along rows 1081.35 m at row 1 (latitude -8.45502)",
                                   "to 1087.21 m at row 251 (latitude -6.00002)", "along columns 1085.96 m"})
            EXPECT_NE(o.err.find(figure), std::string::npos) << figure << "\n" << o.err;
        // slope 5 % of those sizes, rounded to floats.
        EXPECT_NE(o.err.find("maximum height step: 54.0677376 to 54.3604355 along rows (one per row), 54.2979279 "
                             "along columns"),
                  std::string::npos)
            << o.err;
    }
    // As stored, the plain reading: the windowed program's bits.
    ASSERT_EQ(run_batch({grd, path("as-stored.grd"), "--cell-units", "as-stored", "-q"}).status, 0);
    struct Quiet final : RunHost, ProgressSink {
        void write_line(std::string_view) override {}
        ProgressSink* open_progress(ProgressWindow) override { return this; }
        void close_progress() override {}
        void set_position(std::int32_t) override {}
    } host;
    ASSERT_EQ(run_grid(testing::parameters_for(grd, path("windowed.grd")), host).outcome, RunOutcome::Written);
    EXPECT_EQ(testing::read_file(path("as-stored.grd")), testing::read_file(path("windowed.grd")));
}

}  // namespace
}  // namespace vellara
