/*
 * Writes rasters with GDAL alone, reads them back through the reader under test, and compares the
 * cells, placement, source facts and notes with what went in. The usual path is a GridArray and a
 * RasterRecipe into write_raster_with_gdal, then must_read, or must_refuse where the reader has to
 * give up. Vector 0 is the southern line, so a raster written north first is turned over on its
 * way out and has to be turned back by the reader. Each test works in a scratch directory of its
 * own and removes it at the end.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "gdal_files.hpp"

namespace vellara {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The 25 m DEM written as a GeoTIFF in either line order reads back as the
// very grid of the .grd, placed where the .grd places it.
TEST(GdalRead, TheDemAsAGeoTiffIsTheGrdGridBitForBit) {
    const auto dir = scratch_dir("gdal-dem");
    for (const bool north_first : {true, false}) {
        SCOPED_TRACE(north_first ? "north-up" : "south-up");
        const std::string path = (dir / "dem.tif").string();
        write_raster_with_gdal(path, dem(), dem_recipe(north_first));
        const LoadedRaster r = must_read(path);
        EXPECT_EQ(differing_cells(r.grid, dem()), 0u);
        EXPECT_EQ(dummy_cells(r.grid), 11090u);
        EXPECT_EQ(r.source.format, "GTiff");
        EXPECT_EQ(r.source.north_line_first, north_first);
        ASSERT_TRUE(r.source.nodata);
        EXPECT_EQ(float(*r.source.nodata), DUMMY_VALUE);  // GeoTIFF keeps a float band's no-data as a float
        EXPECT_TRUE(r.georef.placed);
        // A geotransform gives the outer corner of a cell and the georeference the centre:
        // 405287.5 + 12.5 = 405300. North first, the top edge 6099237.5 less 484.5 lines of 25
        // gives 6087125.
        EXPECT_EQ(r.georef.x0, 405300.0);
        EXPECT_EQ(r.georef.y0, 6087125.0);
        EXPECT_EQ(r.georef.de, 25.0);
        EXPECT_EQ(r.georef.dv, 25.0);
        EXPECT_EQ(r.georef.rotation_degrees, 0.0);
        EXPECT_TRUE(same_crs(r.georef.crs_wkt, wkt_of_epsg(26909)));
        EXPECT_TRUE(r.notes.empty());
    }
    fs::remove_all(dir);
}

// Small rasters: scale and offset applied (either alone makes a band
// scaled), the no-data value and NaN no-data mapped to the dummy. A Float32
// band's no-data value is matched as a float, as its cells are stored.
TEST(GdalRead, ValuesAreScaledAndNoDataBecomesTheDummy) {
    const auto dir = scratch_dir("gdal-values");
    const struct {
        const char* name;
        const char* driver;
        GDALDataType type;
        double nodata, scale, offset;
        const char* description;
    } cases[] = {
        {"int16.tif", "GTiff", GDT_Int16, -32768, 0.1, 1000, "GeoTIFF, Int16, scaled"},
        {"offset.tif", "GTiff", GDT_Int16, -32768, 1, 100, "GeoTIFF, Int16, scaled"},
        {"decimal.img", "ENVI", GDT_Float32, -9999.9, 1, 0, "ENVI .hdr Labelled, Float32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GridArray g = GridArray::allocate(3, 4);
        // The values run from -200 to 207 in whole steps, so Int16 holds them exactly and none
        // meets a no-data value by chance. The one cell set below is therefore the only dummy
        // expected.
        for (std::size_t k = 0; k < g.size(); ++k) g.values()[k] = float(int(k) * 37 - 200);
        g.at(1, 2) = float(c.nodata);

        RasterRecipe recipe;
        recipe.driver = c.driver;
        recipe.type = c.type;
        recipe.with_nodata = true;
        recipe.nodata = c.nodata;
        recipe.scale = c.scale;
        recipe.offset = c.offset;
        write_raster_with_gdal((dir / c.name).string(), g, recipe);
        const LoadedRaster r = must_read((dir / c.name).string());
        EXPECT_EQ(r.source.description, c.description);
        EXPECT_EQ(dummy_cells(r.grid), 1u);
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 4; ++j) {
                const float stored = g.at(i, j);
                // No data is recognised on the stored value, before scaling; otherwise -32768
                // would turn into a height of -2276.8 in the first case. The arithmetic runs in
                // double and is rounded to float once: -200 becomes 980 there.
                const float want = stored == float(c.nodata) ? DUMMY_VALUE : float(double(stored) * c.scale + c.offset);
                EXPECT_EQ(r.grid.at(i, j), want) << i << "," << j;
            }
    }

    GridArray f = GridArray::allocate(2, 2);
    f.at(0, 0) = 1.5f;
    f.at(0, 1) = NAN;
    f.at(1, 0) = -0.0f;
    f.at(1, 1) = INFINITY;
    RasterRecipe nan_recipe;
    nan_recipe.with_nodata = true;
    nan_recipe.nodata = NAN;
    write_raster_with_gdal((dir / "nan.tif").string(), f, nan_recipe);
    const LoadedRaster n = must_read((dir / "nan.tif").string());
    EXPECT_EQ(n.grid.at(0, 0), 1.5f);
    EXPECT_EQ(n.grid.at(0, 1), DUMMY_VALUE);
    // -0 and +0 compare equal, so only the sign bit can show that the zero came through unchanged.
    EXPECT_TRUE(std::signbit(n.grid.at(1, 0))) << "a -0 keeps its sign";
    // An infinite height is no data, and the reader says how many it found.
    EXPECT_EQ(n.grid.at(1, 1), DUMMY_VALUE);
    // An ASSERT, since the next line indexes the first note.
    ASSERT_EQ(n.notes.size(), 1u);
    EXPECT_EQ(n.notes[0], "1 cell holds an infinite height (1 +inf, 0 -inf): taken as no data");
    fs::remove_all(dir);
}

TEST(GdalRead, RotatedShearedOrWestwardRastersAreRefused) {
    const auto dir = scratch_dir("gdal-rotated");
    GridArray g = GridArray::allocate(2, 3);
    for (float& v : g.values()) v = 1;
    const struct {
        std::array<double, 6> gt;
        const char* reason;
    } cases[] = {
        {{0, 1, 0.25, 0, 0, -1}, "a rotated or sheared geotransform"},
        {{0, 1, 0, 0, -0.5, -1}, "a rotated or sheared geotransform"},
        // Columns running west: no spacing of the run's can be negative.
        {{0, -10, 0, 0, 0, -10}, "a pixel width of -10 (columns must run from west to east)"},
    };
    for (const auto& c : cases) {
        RasterRecipe recipe;
        recipe.gt = c.gt;
        write_raster_with_gdal((dir / "rot.tif").string(), g, recipe);
        const RasterError e = must_refuse((dir / "rot.tif").string());
        EXPECT_EQ(e.kind, RasterError::Kind::Rejected);
        // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
        // rest of the reason free.
        EXPECT_EQ(e.reason.rfind(c.reason, 0), 0u) << e.reason;
    }
    fs::remove_all(dir);
}

// The other formats named for the command line: small ones made by GDAL.
TEST(GdalRead, AsciiGridHgtDtedAndVrtAreRead) {
    const auto dir = scratch_dir("gdal-formats");
    {
        GridArray g = GridArray::allocate(3, 5);
        // Multiples of 2.5 up to 35 are exact both as short decimal text and as floats, so the
        // text format can be compared bit for bit.
        for (std::size_t k = 0; k < g.size(); ++k) g.values()[k] = float(k) * 2.5f;
        g.at(2, 4) = -9999;
        RasterRecipe recipe;
        recipe.driver = "AAIGrid";
        recipe.gt = {1000, 10, 0, 2030, 0, -10};
        recipe.with_nodata = true;
        recipe.nodata = -9999;
        write_raster_with_gdal((dir / "small.asc").string(), g, recipe);
        const LoadedRaster r = must_read((dir / "small.asc").string());
        EXPECT_EQ(r.source.format, "AAIGrid");
        // The written grid becomes the expected one once its no-data cell is replaced by the
        // dummy.
        g.at(2, 4) = DUMMY_VALUE;
        EXPECT_EQ(differing_cells(r.grid, g), 0u);
        // Half a cell in from the west edge, 1000 + 5. The top edge 2030 less three lines of 10 is
        // 2000, and the southern centre lies 5 above that.
        EXPECT_EQ(r.georef.x0, 1005.0);
        EXPECT_EQ(r.georef.y0, 2005.0);  // the southern line's centre
    }
    {
        // An SRTM tile: 1201 x 1201 lines of 3 arc seconds, voids -32768.
        GridArray g = GridArray::allocate(1201, 1201);
        // Whole heights below 3000 fit Int16, and the different factors for i and j make a flipped
        // or transposed grid show up.
        for (std::size_t i = 0; i < 1201; ++i)
            for (std::size_t j = 0; j < 1201; ++j) g.at(i, j) = float((i * 7 + j * 3) % 3000);
        // The recipe sets no no-data value here: the void is known from the format's own
        // convention.
        g.at(600, 600) = -32768;
        RasterRecipe recipe;
        recipe.driver = "SRTMHGT";
        recipe.type = GDT_Int16;
        const double step = 1.0 / 1200;
        // The posts lie on the degree lines, so 1201 of them span 1200 steps. Moving the edges out
        // by half a step puts the first centre at 6 and the southern one at 46 - 1 = 45.
        recipe.gt = {6 - step / 2, step, 0, 46 + step / 2, 0, -step};
        recipe.epsg = 4326;
        // The name matters: GDAL takes the position of an HGT tile from it.
        write_raster_with_gdal((dir / "N45E006.hgt").string(), g, recipe);
        const LoadedRaster r = must_read((dir / "N45E006.hgt").string());
        EXPECT_EQ(r.source.format, "SRTMHGT");
        g.at(600, 600) = DUMMY_VALUE;
        EXPECT_EQ(differing_cells(r.grid, g), 0u);
        EXPECT_NEAR(r.georef.x0, 6.0, 1e-12);
        EXPECT_NEAR(r.georef.y0, 45.0, 1e-12);
        EXPECT_NEAR(r.georef.de, step, 1e-15);
        EXPECT_TRUE(crs_facts(r.georef.crs_wkt).geographic);
    }
    {
        // DTED level 0: 121 x 121 posts of 30 arc seconds.
        GridArray g = GridArray::allocate(121, 121);
        // Heights run from 100 to 580, so no cell is void and the grid needs no change before the
        // comparison.
        for (std::size_t i = 0; i < 121; ++i)
            for (std::size_t j = 0; j < 121; ++j) g.at(i, j) = float(100 + i * 3 + j);
        RasterRecipe recipe;
        recipe.driver = "DTED";
        recipe.type = GDT_Int16;
        const double step = 1.0 / 120;
        recipe.gt = {6 - step / 2, step, 0, 46 + step / 2, 0, -step};
        recipe.epsg = 4326;
        write_raster_with_gdal((dir / "e006n45.dt0").string(), g, recipe);
        const LoadedRaster r = must_read((dir / "e006n45.dt0").string());
        EXPECT_EQ(r.source.format, "DTED");
        EXPECT_EQ(differing_cells(r.grid, g), 0u);
    }
    {
        // The VRT holds a reference to the GeoTIFF and not its cells, so dem.tif has to stay in
        // place until the read below is done.
        write_raster_with_gdal((dir / "dem.tif").string(), dem(), dem_recipe(true));
        Gdal tif = Gdal::open((dir / "dem.tif").string());
        Gdal vrt(GDALCreateCopy(GDALGetDriverByName("VRT"), (dir / "dem.vrt").string().c_str(), tif.ds, FALSE, nullptr,
                                nullptr, nullptr));
        ASSERT_TRUE(vrt.ds);
        // Closing writes the .vrt out before it is read. The handle is then cleared so that the
        // destructor does not close it again.
        GDALClose(vrt.ds);
        vrt.ds = nullptr;
        const LoadedRaster r = must_read((dir / "dem.vrt").string());
        EXPECT_EQ(r.source.format, "VRT");
        EXPECT_EQ(differing_cells(r.grid, dem()), 0u);
    }
    fs::remove_all(dir);
}

TEST(GdalRead, ARasterWithoutGeotransformIsReadUnplacedTopLineNorth) {
    const auto dir = scratch_dir("gdal-unplaced");
    GridArray g = GridArray::allocate(3, 2);
    // Every cell differs, so a wrong line order would show. The top line of the file is vector 2
    // with the values 4 and 5, and without a geotransform the reader has to take it as the
    // northern one.
    for (std::size_t k = 0; k < g.size(); ++k) g.values()[k] = float(k);
    RasterRecipe recipe;
    recipe.with_gt = false;
    write_raster_with_gdal((dir / "plain.tif").string(), g, recipe);
    const LoadedRaster r = must_read((dir / "plain.tif").string());
    EXPECT_FALSE(r.georef.placed);
    EXPECT_TRUE(r.source.north_line_first);
    EXPECT_EQ(differing_cells(r.grid, g), 0u);
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_NE(r.notes[0].find("no geotransform"), std::string::npos);
    fs::remove_all(dir);
}

// Paths that are not .grd go to GDAL first and to the Geosoft reader when
// GDAL cannot open them.
TEST(GdalRead, AGeosoftGridUnderAnotherNameIsStillRead) {
    const auto dir = scratch_dir("gdal-fallback");
    // The compressed grid under a foreign extension is checked against om_float.grd, loaded by
    // windowed_load, so the expected cells do not pass through the reader under test.
    fs::copy_file(reject_grid("om_compress.grd"), dir / "om.bin");
    const LoadedRaster r = must_read((dir / "om.bin").string());
    EXPECT_EQ(r.source.format, "Geosoft");
    GRID_HEADER h;
    EXPECT_EQ(differing_cells(r.grid, windowed_load(test_grid("om_float.grd"), h)), 0u);

    // 2000 bytes are more than the 512 of a Geosoft header, so this file cannot fail for its
    // length as the 10-byte one below does. Only the start of the reason is fixed here.
    put_file(dir / "junk.dat", std::vector<std::byte>(2000, std::byte{0x41}));
    const RasterError e = must_refuse((dir / "junk.dat").string());
    EXPECT_EQ(e.kind, RasterError::Kind::Rejected);
    EXPECT_EQ(e.reason.rfind("neither GDAL nor the Geosoft reader can read it: ", 0), 0u) << e.reason;

    put_file(dir / "tiny.dat", std::vector<std::byte>(10, std::byte{0x41}));
    const RasterError t = must_refuse((dir / "tiny.dat").string());
    EXPECT_EQ(t.kind, RasterError::Kind::Rejected);
    EXPECT_EQ(t.reason, "neither GDAL nor the Geosoft reader can read it: too short for a Geosoft grid");

    // Nothing was written under this name. An absent file has to be told apart from one whose
    // content is refused, hence the other kind.
    const RasterError missing = must_refuse((dir / "none.tif").string());
    EXPECT_EQ(missing.kind, RasterError::Kind::File);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vellara
