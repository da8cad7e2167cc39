#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "raster_support.hpp"

namespace vellara {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// What a run does to a grid, near enough for these tests: every cell with
// data changes.
void raise(GridArray& grid) {
    for (float& v : grid.values())
        if (v != DUMMY_VALUE) v = float(double(v) + 0.75);
}

std::vector<std::string> write_grd(const fs::path& path, const LoadedRaster& r) {
    std::string why;
    const auto request = output_request_for(path.string(), "", why);
    EXPECT_TRUE(request) << why;
    EXPECT_EQ(request->format, OutputFormat::Geosoft);
    std::vector<std::string> written;
    const auto error = write_raster(path.string(), *request, r.grid, r.georef, r.source, written);
    EXPECT_FALSE(error) << (error ? error->describe() : "");
    return written;
}

std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(GeosoftWrite, AnAcceptedGridIsWrittenAsTheWindowedProgramWritesIt) {
    const auto dir = scratch_dir("raster-plain-out");
    for (const char* name :
         {"om_float.grd", "cprm_test_uncompressed.grd", "wittichica_dem_486x485_25m_uncompressed.grd"}) {
        SCOPED_TRACE(name);
        LoadedRaster r = must_read(test_grid(name));
        raise(r.grid);
        write_grd(dir / "out.grd", r);

        GRID_HEADER header;
        GridArray windowed = windowed_load(test_grid(name), header);
        raise(windowed);
        EXPECT_EQ(file_bytes(dir / "out.grd"), windowed_save(header, windowed, dir / "windowed.grd"));
    }
    fs::remove_all(dir);
}

// The compressed twins give the same data area as their uncompressed twin,
// and a header that differs from the twin's output only where the two inputs'
// headers differ beyond ES: nowhere for wittichica (the whole file is the
// same), the last byte of ZVAR for cprm and om.
TEST(GeosoftWrite, CompressedTwinsGiveTheirTwinsOutput) {
    const auto dir = scratch_dir("raster-twins-out");
    for (const CompressedTwin& p : kCompressedTwins) {
        SCOPED_TRACE(p.compressed);
        LoadedRaster c = must_read(test_grid(p.compressed)), u = must_read(test_grid(p.twin));
        raise(c.grid);
        raise(u.grid);
        write_grd(dir / "c.grd", c);
        write_grd(dir / "u.grd", u);
        const auto from_c = file_bytes(dir / "c.grd"), from_u = file_bytes(dir / "u.grd");
        ASSERT_EQ(from_c.size(), from_u.size());
        EXPECT_TRUE(std::equal(from_c.begin() + 512, from_c.end(), from_u.begin() + 512)) << "data areas differ";

        auto in_c = file_bytes(test_grid(p.compressed));
        const auto in_u = file_bytes(test_grid(p.twin));
        store<std::int32_t>(in_c, 0, 4);
        for (std::size_t k = 0; k < 512; ++k)
            if (in_c[k] == in_u[k]) {
                EXPECT_EQ(from_c[k], from_u[k]) << "header byte " << k;
            }
    }
    EXPECT_EQ(file_bytes(dir / "c.grd"), file_bytes(dir / "u.grd")) << "wittichica";
    fs::remove_all(dir);
}

// Any other input gets a header of its own: a float grid by rows with the
// input's placement, other fields and the statistics of the values written.
// Scaled floats stored by columns carry statistics of their stored values,
// ten times the cells', which must not be kept.
TEST(GeosoftWrite, OtherInputsGetAFloatHeaderWithFreshStatistics) {
    const auto dir = scratch_dir("raster-int-out");
    {
        std::vector<float> stored;
        for (int k = 0; k < 30; ++k) stored.push_back(float(4000 + 37 * k));
        write_geosoft(dir / "scaled.grd", {.NE = 6, .NV = 5, .KX = -1, .ZMULT = 10}, stored);
        auto bytes = file_bytes(dir / "scaled.grd");
        store<std::int32_t>(bytes, 156, 30);
        store<float>(bytes, 160, 4000.0f);
        store<float>(bytes, 164, float(4000 + 37 * 29));
        store<float>(bytes, 172, float(4000 + 37 * 14.5));
        put_file(dir / "scaled.grd", bytes);
    }
    const struct {
        std::string input;
        std::int32_t points;
    } cases[] = {{reject_grid("om_short.grd"), 1795}, {(dir / "scaled.grd").string(), 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        LoadedRaster r = must_read(c.input);
        raise(r.grid);
        const auto written = write_grd(dir / "out.grd", r);
        EXPECT_EQ(written, (std::vector<std::string>{(dir / "out.grd").string(), (dir / "out.grd.hdr").string()}));

        const auto in = file_bytes(c.input);
        const auto out = file_bytes(dir / "out.grd");
        ASSERT_EQ(out.size(), 512u + 4u * r.grid.size());
        EXPECT_EQ(fetch<std::int32_t>(out, 0), 4);
        EXPECT_EQ(fetch<std::int32_t>(out, 4), 2);
        EXPECT_EQ(fetch<std::int32_t>(out, 8), r.grid.ne());
        EXPECT_EQ(fetch<std::int32_t>(out, 12), r.grid.nv());
        EXPECT_EQ(fetch<std::int32_t>(out, 16), 1);
        for (std::size_t at : {20u, 28u, 36u, 44u, 52u}) EXPECT_EQ(fetch<double>(out, at), fetch<double>(in, at)) << at;
        EXPECT_EQ(fetch<double>(out, 60), 0.0);
        EXPECT_EQ(fetch<double>(out, 68), 1.0);
        EXPECT_TRUE(std::equal(in.begin() + 76, in.begin() + 156, out.begin() + 76)) << "label, map number, units";
        EXPECT_TRUE(std::equal(in.begin() + 184, in.begin() + 512, out.begin() + 184)) << "user area";

        // The statistics, worked out here from the cells.
        std::vector<double> cells;
        for (float v : r.grid.values())
            if (v != DUMMY_VALUE) cells.push_back(v);
        double sum = 0, low = cells[0], high = cells[0];
        for (double v : cells) sum += v, low = std::min(low, v), high = std::max(high, v);
        const double mean = sum / double(cells.size());
        double squares = 0;
        for (double v : cells) squares += (v - mean) * (v - mean);
        EXPECT_EQ(fetch<std::int32_t>(out, 156), c.points);
        EXPECT_EQ(fetch<float>(out, 160), float(low));
        EXPECT_EQ(fetch<float>(out, 164), float(high));
        EXPECT_EQ(fetch<float>(out, 168), DUMMY_VALUE) << "median unknown";
        EXPECT_EQ(fetch<float>(out, 172), float(mean));
        EXPECT_NEAR(fetch<double>(out, 176), squares / double(cells.size() - 1), 1e-9 * squares / double(cells.size()));

        // Read back, the output is an accepted grid with the cells written.
        const LoadedRaster back = must_read((dir / "out.grd").string());
        EXPECT_TRUE(back.source.plain_float_grid);
        EXPECT_EQ(differing_cells(back.grid, r.grid), 0u);
    }
    fs::remove_all(dir);
}

TEST(GeosoftWrite, AGridStoredByColumnsIsWrittenByRowsInItsPlace) {
    const auto dir = scratch_dir("raster-kx-out");
    const LoadedRaster r = must_read(reject_grid("om_order.grd"));
    write_grd(dir / "out.grd", r);
    const LoadedRaster back = must_read((dir / "out.grd").string());
    EXPECT_TRUE(back.source.plain_float_grid);
    EXPECT_EQ(differing_cells(back.grid, r.grid), 0u);
    EXPECT_EQ(back.georef.x0, r.georef.x0);
    EXPECT_EQ(back.georef.y0, r.georef.y0);
    EXPECT_EQ(back.georef.de, r.georef.de);
    EXPECT_EQ(back.georef.dv, r.georef.dv);
    fs::remove_all(dir);
}

// The ENVI header describes the file GDAL is to read: its shape, where the
// values start, their type and order, the dummy, and the placement of the
// first cell with a negative y step (the first line is the southern one).
TEST(GeosoftWrite, TheEnviHeaderDescribesTheGridAndItsPlacement) {
    const auto dir = scratch_dir("raster-hdr");
    const LoadedRaster r = must_read(test_grid("wittichica_dem_486x485_25m_uncompressed.grd"));
    write_grd(dir / "dem.grd", r);
    const std::string hdr = text_of(dir / "dem.grd.hdr");
    for (const char* line :
         {"ENVI\n", "\nsamples = 486\n", "\nlines = 485\n", "\nbands = 1\n", "\nheader offset = 512\n",
          "\ndata type = 4\n", "\ninterleave = bsq\n", "\nbyte order = 0\n", "\ndata ignore value = -1e+32\n",
          "\nmap info = {Arbitrary, 1.5, 1.5, 405300, 6087125, 25, -25}\n"})
        EXPECT_NE(hdr.find(line), std::string::npos) << line << " in\n" << hdr;
    EXPECT_EQ(hdr.find("coordinate system string"), std::string::npos) << "no CRS is known";
    fs::remove_all(dir);
}

TEST(GeosoftWrite, AStaleSidecarIsRemovedWhenTheCrsIsUnknown) {
    const auto dir = scratch_dir("raster-stale");
    std::ofstream(dir / "out.grd.xml") << "<old/>";
    const LoadedRaster r = must_read(test_grid("om_float.grd"));
    const auto written = write_grd(dir / "out.grd", r);
    EXPECT_FALSE(fs::exists(dir / "out.grd.xml"));
    EXPECT_EQ(written.size(), 2u);
    fs::remove_all(dir);
}

TEST(GeosoftWrite, OutputFormsFollowThePathAndTheDriverName) {
    std::string why;
    const auto grd = output_request_for("a/b/out.GRD", "", why);
    ASSERT_TRUE(grd);
    EXPECT_EQ(grd->format, OutputFormat::Geosoft);
    const auto other = output_request_for("out.surface", "", why);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->format, OutputFormat::Geosoft);
    for (const char* tif : {"x.tif", "x.TIFF"}) {
        why.clear();
        const auto request = output_request_for(tif, "", why);
        if (have_gdal()) {
            ASSERT_TRUE(request) << tif;
            EXPECT_EQ(request->format, OutputFormat::Gdal);
            EXPECT_EQ(request->gdal_driver, "GTiff");
        } else {
            EXPECT_FALSE(request);
            EXPECT_FALSE(why.empty());
        }
    }
    why.clear();
    EXPECT_FALSE(output_request_for("x.grd", "NoSuchDriver", why));
    EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace vellara
