#pragma once
// Rasters made and opened with GDAL itself, apart from the layer under test.

#include <gdal.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>

#include <array>
#include <string>
#include <vector>

#include "raster_support.hpp"

namespace vellara::testing {

struct Gdal {
    GDALDatasetH ds = nullptr;
    explicit Gdal(GDALDatasetH h = nullptr) : ds(h) {}
    ~Gdal() {
        if (ds) GDALClose(ds);
    }
    Gdal(const Gdal&) = delete;
    Gdal& operator=(const Gdal&) = delete;
    static Gdal open(const std::string& path) {
        GDALAllRegister();
        return Gdal(GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    }
    std::array<double, 6> geotransform() const {
        std::array<double, 6> gt{};
        EXPECT_EQ(GDALGetGeoTransform(ds, gt.data()), CE_None);
        return gt;
    }
    GDALRasterBandH band() const { return GDALGetRasterBand(ds, 1); }
    // Line `line` of band 1 as floats.
    std::vector<float> line(int line) const {
        std::vector<float> v(std::size_t(GDALGetRasterXSize(ds)));
        EXPECT_EQ(
            GDALRasterIO(band(), GF_Read, 0, line, int(v.size()), 1, v.data(), int(v.size()), 1, GDT_Float32, 0, 0),
            CE_None);
        return v;
    }
};

inline std::string wkt_of_epsg(int code) {
    OGRSpatialReference srs;
    EXPECT_EQ(srs.importFromEPSG(code), OGRERR_NONE);
    char* text = nullptr;
    srs.exportToWkt(&text);
    std::string wkt = text;
    CPLFree(text);
    return wkt;
}

inline bool same_crs(const std::string& a, const std::string& b) {
    OGRSpatialReference x, y;
    if (x.SetFromUserInput(a.c_str()) != OGRERR_NONE || y.SetFromUserInput(b.c_str()) != OGRERR_NONE) return false;
    return x.IsSame(&y) != 0;
}

// Writes the engine grid `grid` as band 1 of a new raster, its lines north
// first (line L = vector NV-1-L) or in vector order, through `driver`
// (directly, or by a copy of a raster in memory when the driver only copies).
struct RasterRecipe {
    std::string driver = "GTiff";
    GDALDataType type = GDT_Float32;
    bool north_first = true;
    std::array<double, 6> gt{0, 1, 0, 0, 0, -1};
    bool with_gt = true;
    int epsg = 0;
    bool with_nodata = false;
    double nodata = 0;
    double scale = 1, offset = 0;
};

inline void write_raster_with_gdal(const std::string& path, const GridArray& grid, const RasterRecipe& recipe) {
    GDALAllRegister();
    const int w = grid.ne(), h = grid.nv();
    GDALDriverH mem = GDALGetDriverByName("MEM");
    Gdal ds(GDALCreate(mem, "", w, h, 1, recipe.type, nullptr));
    ASSERT_TRUE(ds.ds);
    if (recipe.with_gt) GDALSetGeoTransform(ds.ds, const_cast<double*>(recipe.gt.data()));
    if (recipe.epsg) GDALSetProjection(ds.ds, wkt_of_epsg(recipe.epsg).c_str());
    if (recipe.with_nodata) GDALSetRasterNoDataValue(ds.band(), recipe.nodata);
    if (recipe.scale != 1) GDALSetRasterScale(ds.band(), recipe.scale);
    if (recipe.offset != 0) GDALSetRasterOffset(ds.band(), recipe.offset);
    std::vector<double> line(static_cast<std::size_t>(w));
    for (int l = 0; l < h; ++l) {
        const std::size_t i = recipe.north_first ? std::size_t(h - 1 - l) : std::size_t(l);
        for (int j = 0; j < w; ++j) line[std::size_t(j)] = grid.at(i, std::size_t(j));
        ASSERT_EQ(GDALRasterIO(ds.band(), GF_Write, 0, l, w, 1, line.data(), w, 1, GDT_Float64, 0, 0), CE_None);
    }
    // Only the raster itself: no .aux.xml beside it.
    CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", "NO");
    Gdal out(GDALCreateCopy(GDALGetDriverByName(recipe.driver.c_str()), path.c_str(), ds.ds, FALSE, nullptr, nullptr,
                            nullptr));
    ASSERT_TRUE(out.ds) << CPLGetLastErrorMsg();
    GDALClose(out.ds);
    out.ds = nullptr;
    CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", nullptr);
}

// The 25 m DEM, by the windowed program's reading, and its geotransform
// written north first or south first.
inline const GridArray& dem() {
    static const GridArray grid = [] {
        GRID_HEADER h;
        return windowed_load(test_grid("wittichica_dem_486x485_25m_uncompressed.grd"), h);
    }();
    return grid;
}

inline RasterRecipe dem_recipe(bool north_first) {
    RasterRecipe s;
    s.north_first = north_first;
    // Cell centres of the .grd: x0 = 405300, y0 = 6087125 (southern line).
    s.gt = north_first ? std::array<double, 6>{405287.5, 25, 0, 6087125 + 484.5 * 25, 0, -25}
                       : std::array<double, 6>{405287.5, 25, 0, 6087112.5, 0, 25};
    s.epsg = 26909;
    s.with_nodata = true;
    s.nodata = -1e32;
    return s;
}

inline std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vellara::testing
