#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "raster_support.hpp"

namespace vellara {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The reference grid of the om_* family, read by the windowed program.
const GridArray& om_reference() {
    static const GridArray grid = [] {
        GRID_HEADER h;
        return windowed_load(test_grid("om_float.grd"), h);
    }();
    return grid;
}

// The cells of an om_* file decoded here from its bytes, independently of
// the reader: stored vector i, element j of an ordered-by-rows file is cell
// (i, j); of an ordered-by-columns file, cell (j, i).
template <class Stored>
GridArray decode_by_hand(const std::string& path, double dummy) {
    const auto bytes = file_bytes(path);
    const auto ne = fetch<std::int32_t>(bytes, 8), nv = fetch<std::int32_t>(bytes, 12);
    const auto kx = fetch<std::int32_t>(bytes, 16);
    const auto zbase = fetch<double>(bytes, 60), zmult = fetch<double>(bytes, 68);
    GridArray grid = kx == 1 ? GridArray::allocate(nv, ne) : GridArray::allocate(ne, nv);
    for (std::int32_t i = 0; i < nv; ++i)
        for (std::int32_t j = 0; j < ne; ++j) {
            const auto stored =
                fetch<Stored>(bytes, 512 + (std::size_t(i) * std::size_t(ne) + std::size_t(j)) * sizeof(Stored));
            const float cell = double(stored) == dummy ? DUMMY_VALUE : float(double(stored) / zmult + zbase);
            if (kx == 1)
                grid.at(std::size_t(i), std::size_t(j)) = cell;
            else
                grid.at(std::size_t(j), std::size_t(i)) = cell;
        }
    return grid;
}

struct OmCase {
    const char* file;
    const char* description;
    GridArray (*by_hand)(const std::string&);
    // The largest difference from om_float.grd the storage allows: 0 for the
    // float storages, half a step of the integer scale otherwise.
    bool exact;
};

GridArray by_hand_i8(const std::string& p) { return decode_by_hand<std::int8_t>(p, -127); }
GridArray by_hand_i16(const std::string& p) { return decode_by_hand<std::int16_t>(p, -32767); }
GridArray by_hand_i32(const std::string& p) { return decode_by_hand<std::int32_t>(p, -2147483647); }
GridArray by_hand_f64(const std::string& p) { return decode_by_hand<double>(p, -1.0e32); }

TEST(GeosoftVariants, EveryOmStorageGivesTheOmGrid) {
    const OmCase cases[] = {
        {"om_double.grd", "Geosoft grid, 8-byte floats", by_hand_f64, true},
        {"om_order.grd", "Geosoft grid, 8-byte floats, stored by columns", by_hand_f64, false},
        {"om_compress.grd", "Geosoft grid, 4-byte floats, compressed", nullptr, true},
        {"om_long.grd", "Geosoft grid, 4-byte signed integers", by_hand_i32, false},
        {"om_short.grd", "Geosoft grid, 2-byte signed integers", by_hand_i16, false},
        {"om_byte.grd", "Geosoft grid, 1-byte signed integers", by_hand_i8, false},
    };
    const GridArray& reference = om_reference();
    ASSERT_EQ(dummy_cells(reference), 655u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = reject_grid(c.file);
        const LoadedRaster r = must_read(path);
        EXPECT_EQ(r.source.format, "Geosoft");
        EXPECT_EQ(r.source.description, c.description);
        EXPECT_FALSE(r.source.plain_float_grid);
        ASSERT_TRUE(r.source.geosoft_header);
        ASSERT_EQ(r.grid.nv(), 49);
        ASSERT_EQ(r.grid.ne(), 50);
        EXPECT_EQ(dummy_cells(r.grid), 655u);
        // Every storage keeps the placement of om_float.grd.
        EXPECT_EQ(r.georef.x0, 1.0);
        EXPECT_EQ(r.georef.y0, -24.0);
        EXPECT_EQ(r.georef.de, 1.0);
        EXPECT_EQ(r.georef.dv, 1.0);
        EXPECT_TRUE(r.georef.placed);

        if (c.by_hand) {
            EXPECT_EQ(differing_cells(r.grid, c.by_hand(path)), 0u) << "against the decoding by hand";
        }
        if (c.exact) {
            EXPECT_EQ(differing_cells(r.grid, reference), 0u) << "against om_float.grd";
            continue;
        }
        // The other storages hold the same grid to within their own
        // resolution: half a step of the integer scale and a float step. The
        // doubles of om_order were not made from om_float's floats: 23 of
        // its cells lie up to 7.5e-9 away from them.
        const auto bytes = file_bytes(path);
        const double zmult = fetch<double>(bytes, 68);
        const bool integer = fetch<std::int32_t>(bytes, 4) != 2;
        for (std::size_t k = 0; k < reference.size(); ++k) {
            const float want = reference.values()[k], got = r.grid.values()[k];
            if (want == DUMMY_VALUE) {
                EXPECT_EQ(got, DUMMY_VALUE) << "cell " << k;
                continue;
            }
            const double ulp = double(std::nextafter(std::fabs(want), INFINITY) - std::fabs(want));
            const double allowed = integer ? 0.5 / zmult + ulp : std::max(ulp, 7.5e-9);
            EXPECT_LE(std::fabs(double(got) - double(want)), allowed) << "cell " << k;
        }
    }
}

TEST(GeosoftVariants, TheTwoNonGridsStayRefusedWithTheirReason) {
    const struct {
        const char* file;
        const char* reason;
    } cases[] = {
        {"incomplete_grid.grd", "the file is 10212 bytes, but a grid of 50 x 49 4-byte values needs 10312"},
        {"elevation_surfer7.grd", "a Surfer 7 grid (DSRB), not a Geosoft grid"},
    };
    for (const auto& c : cases) {
        const RasterError e = must_refuse(reject_grid(c.file));
        EXPECT_EQ(e.kind, RasterError::Kind::Rejected) << c.file;
        EXPECT_EQ(e.reason, c.reason);
    }
}

TEST(GeosoftVariants, AcceptedGridsAreReadExactlyAsTheWindowedProgramReadsThem) {
    for (const char* name :
         {"om_float.grd", "cprm_test_uncompressed.grd", "wittichica_dem_486x485_25m_uncompressed.grd"}) {
        SCOPED_TRACE(name);
        GRID_HEADER header;
        const GridArray windowed = windowed_load(test_grid(name), header);
        const LoadedRaster r = must_read(test_grid(name));
        EXPECT_TRUE(r.source.plain_float_grid);
        ASSERT_TRUE(r.source.geosoft_header);
        EXPECT_EQ(r.source.geosoft_header->bytes, header.bytes);
        EXPECT_EQ(differing_cells(r.grid, windowed), 0u);
        EXPECT_EQ(r.georef.de, header.DE);
    }
}

// Counts of zero or less are the plain reading's business: a header alone
// is a grid of no cells, as the windowed program reads it.
TEST(GeosoftVariants, AnAcceptedHeaderWithoutCellsIsAnEmptyGrid) {
    const auto dir = scratch_dir("raster-empty");
    write_geosoft<float>(dir / "empty.grd", {.NE = 0, .NV = 7}, {});
    const LoadedRaster r = must_read((dir / "empty.grd").string());
    EXPECT_TRUE(r.source.plain_float_grid);
    EXPECT_EQ(r.grid.size(), 0u);
    fs::remove_all(dir);
}

// Hand-made integer and float grids of every storage type: the reader's
// cells against the formula float(stored / ZMULT + ZBASE), with each type's
// own dummy and its extremes among random values.
struct StorageLayout {
    const char* name;
    bool scaled;
    std::int32_t kx;      // 1: stored vectors are rows; -1: columns
    std::int32_t ne, nv;  // elements per stored vector, stored vectors
};

template <class T>
void check_storage(const fs::path& dir, std::int32_t sf, double dummy, std::mt19937& rng, const StorageLayout& layout) {
    SCOPED_TRACE(layout.name);
    const std::int32_t ne = layout.ne, nv = layout.nv;
    std::vector<T> stored(std::size_t(ne) * std::size_t(nv));
    for (auto& v : stored) {
        if constexpr (std::is_floating_point_v<T>)
            v = T(std::uniform_real_distribution<double>(-5000, 5000)(rng));
        else
            v = T(std::uniform_int_distribution<long long>(std::numeric_limits<T>::min(),
                                                           std::numeric_limits<T>::max())(rng));
    }
    for (auto& v : stored)
        if (double(v) == dummy) v = T(0);  // one dummy only, where it is put
    stored[3] = T(dummy);
    if constexpr (std::is_integral_v<T>) {
        // The unsigned dummies are the largest values; the signed ones lie
        // one above the lowest, which is a value.
        stored[10] = T(std::numeric_limits<T>::max() - (std::is_unsigned_v<T> ? 1 : 0));
        stored[11] = std::numeric_limits<T>::lowest();
    }
    const double zbase = layout.scaled ? 1234.5 : 0.0, zmult = layout.scaled ? 0.25 : 1.0;
    const GeosoftRecipe recipe{
        .ES = std::int32_t(sizeof(T)), .SF = sf, .NE = ne, .NV = nv, .KX = layout.kx, .ZBASE = zbase, .ZMULT = zmult};
    const fs::path path = dir / "typed.grd";
    write_geosoft(path, recipe, stored);
    const LoadedRaster r = must_read(path.string());
    // An uncompressed float grid by rows is the windowed program's: its
    // values are taken as stored, scaling fields or not.
    const bool plain = std::is_same_v<T, float> && layout.kx == 1;
    EXPECT_EQ(r.source.plain_float_grid, plain);
    // Stored by columns, stored element e of vector v is engine cell (e, v).
    const bool by_columns = layout.kx == -1;
    ASSERT_EQ(r.grid.nv(), by_columns ? ne : nv);
    ASSERT_EQ(r.grid.ne(), by_columns ? nv : ne);
    std::size_t wrong = 0;
    for (std::int32_t v = 0; v < nv; ++v)
        for (std::int32_t e = 0; e < ne; ++e) {
            const double s = double(stored[std::size_t(v) * std::size_t(ne) + std::size_t(e)]);
            const float want = s == dummy ? DUMMY_VALUE : plain ? float(s) : float(s / zmult + zbase);
            const float got =
                by_columns ? r.grid.at(std::size_t(e), std::size_t(v)) : r.grid.at(std::size_t(v), std::size_t(e));
            if (std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want)) continue;
            if (wrong++ == 0)
                ADD_FAILURE() << "vector " << v << " element " << e << " stored " << s << ": read " << got << ", want "
                              << want;
        }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(dummy_cells(r.grid), 1u);
    ASSERT_TRUE(r.source.nodata);
    EXPECT_EQ(*r.source.nodata, (std::is_same_v<T, float> ? -1.0e32 : dummy));
}

TEST(GeosoftVariants, EveryStorageTypeDecodesByTheScalingFormula) {
    const auto dir = scratch_dir("raster-types");
    std::mt19937 rng(20240611);
    const StorageLayout layouts[] = {
        {"unscaled", false, 1, 7, 5},
        {"scaled", true, 1, 7, 5},
        {"scaled, stored by columns", true, -1, 7, 5},
    };
    for (const StorageLayout& layout : layouts) {
        check_storage<std::uint8_t>(dir, 0, 255, rng, layout);
        check_storage<std::int8_t>(dir, 1, -127, rng, layout);
        check_storage<std::uint16_t>(dir, 0, 65535, rng, layout);
        check_storage<std::int16_t>(dir, 1, -32767, rng, layout);
        check_storage<std::uint32_t>(dir, 0, 4294967295.0, rng, layout);
        check_storage<std::int32_t>(dir, 1, -2147483647, rng, layout);
        check_storage<float>(dir, 2, double(-1.0e32f), rng, layout);
        check_storage<double>(dir, 2, -1.0e32, rng, layout);
    }
    // Larger than one transfer (1.2 MB): read in chunks of whole vectors, the
    // last one shorter than the others.
    check_storage<std::int16_t>(dir, 1, -32767, rng, {"1000 x 600, by rows", true, 1, 1000, 600});
    fs::remove_all(dir);
}

// A grid stored by columns, turned, is the grid stored by rows: the same
// cells at the same places, whatever the spacings and the rotation.
TEST(GeosoftVariants, AGridStoredByColumnsIsTurnedWithItsPlacement) {
    const auto dir = scratch_dir("raster-kx");
    const std::int32_t rows = 4, cols = 6;
    const double row_step = 3.0, col_step = 2.0;  // cells 3 apart along a row, 2 along a column
    const double x0 = 500.0, y0 = -70.0, rot = 30.0;
    auto height = [](int row, int col) { return float(100 * row + col); };

    // By rows: vector = row, element = column; DE along rows, DV along columns.
    std::vector<float> by_rows, by_cols;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) by_rows.push_back(height(r, c));
    // By columns: vector = column, element = row; DE is now the spacing
    // within a column, DV that between columns.
    for (int c = 0; c < cols; ++c)
        for (int r = 0; r < rows; ++r) by_cols.push_back(height(r, c));
    write_geosoft(dir / "rows.grd",
                  {.ES = 8,
                   .SF = 2,
                   .NE = cols,
                   .NV = rows,
                   .KX = 1,
                   .DE = row_step,
                   .DV = col_step,
                   .X0 = x0,
                   .Y0 = y0,
                   .ROT = rot},
                  std::vector<double>(by_rows.begin(), by_rows.end()));
    write_geosoft(dir / "cols.grd",
                  {.ES = 8,
                   .SF = 2,
                   .NE = rows,
                   .NV = cols,
                   .KX = -1,
                   .DE = col_step,
                   .DV = row_step,
                   .X0 = x0,
                   .Y0 = y0,
                   .ROT = rot},
                  std::vector<double>(by_cols.begin(), by_cols.end()));

    const LoadedRaster a = must_read((dir / "rows.grd").string());
    const LoadedRaster b = must_read((dir / "cols.grd").string());
    EXPECT_EQ(differing_cells(a.grid, b.grid), 0u);
    EXPECT_EQ(b.source.description, "Geosoft grid, 8-byte floats, stored by columns");
    EXPECT_EQ(b.georef.de, row_step);
    EXPECT_EQ(b.georef.dv, col_step);

    // Where the published layout puts stored element e of column vector v -
    // (x0, y0) + v DV (cos, sin) + e DE (-sin, cos) - the Georeference of the
    // turned grid puts the same height.
    const double c = std::cos(rot * std::numbers::pi / 180), s = std::sin(rot * std::numbers::pi / 180);
    for (int v = 0; v < cols; ++v)
        for (int e = 0; e < rows; ++e) {
            const double fx = x0 + v * row_step * c - e * col_step * s;
            const double fy = y0 + v * row_step * s + e * col_step * c;
            const auto i = std::size_t(e), j = std::size_t(v);  // the engine cell holding that height
            ASSERT_EQ(b.grid.at(i, j), float(by_cols[std::size_t(v * rows + e)]));
            const Georeference& g = b.georef;
            const double ex = g.x0 + double(j) * g.de * std::cos(g.rotation_degrees * std::numbers::pi / 180) -
                              double(i) * g.dv * std::sin(g.rotation_degrees * std::numbers::pi / 180);
            const double ey = g.y0 + double(j) * g.de * std::sin(g.rotation_degrees * std::numbers::pi / 180) +
                              double(i) * g.dv * std::cos(g.rotation_degrees * std::numbers::pi / 180);
            EXPECT_NEAR(ex, fx, 1e-9);
            EXPECT_NEAR(ey, fy, 1e-9);
        }
    fs::remove_all(dir);
}

TEST(GeosoftVariants, RefusalsNameTheirReason) {
    const auto dir = scratch_dir("raster-refuse");
    const std::vector<std::int16_t> six(6, 7);
    const struct {
        const char* name;
        GeosoftRecipe recipe;
        std::size_t data_bytes;
        const char* reason;
    } cases[] = {
        {"sf5", {.ES = 2, .SF = 5, .NE = 3, .NV = 2}, 12, "storage type SF = 5"},
        {"es3", {.ES = 3, .SF = 1, .NE = 3, .NV = 2}, 18, "storage type SF = 1 with 3-byte elements (ES = 3)"},
        {"float2", {.ES = 2, .SF = 2, .NE = 3, .NV = 2}, 12, "storage type SF = 2 with 2-byte elements (ES = 2)"},
        {"kx0",
         {.ES = 2, .SF = 1, .NE = 3, .NV = 2, .KX = 0},
         12,
         "storage ordering KX = 0 (vectors neither rows nor columns)"},
        {"kx2",
         {.ES = 2, .SF = 1, .NE = 3, .NV = 2, .KX = 2},
         12,
         "storage ordering KX = 2 (vectors neither rows nor columns)"},
        {"zmult0", {.ES = 2, .SF = 1, .NE = 3, .NV = 2, .ZMULT = 0}, 12, "the scale factor ZMULT = 0"},
        {"zmultinf", {.ES = 2, .SF = 1, .NE = 3, .NV = 2, .ZMULT = INFINITY}, 12, "the scale factor ZMULT = inf"},
        {"zbasenan", {.ES = 2, .SF = 1, .NE = 3, .NV = 2, .ZBASE = NAN}, 12, "the base value ZBASE = nan"},
        {"short",
         {.ES = 2, .SF = 1, .NE = 3, .NV = 2},
         11,
         "the file is 523 bytes, but a grid of 3 x 2 2-byte values needs 524"},
        {"long",
         {.ES = 2, .SF = 1, .NE = 3, .NV = 2},
         13,
         "the file is 525 bytes, but a grid of 3 x 2 2-byte values needs 524"},
        // Counts a hostile header can claim: refused by the length before any
        // memory is taken for them.
        {"huge",
         {.ES = 1, .SF = 0, .NE = 2147483647, .NV = 2147483647},
         12,
         "the file is 524 bytes, but a grid of 2147483647 x 2147483647 1-byte values needs 4611686014132421121"},
        {"double-kx",
         {.ES = 8, .SF = 2, .NE = 3, .NV = 2, .KX = -1},
         40,
         "the file is 552 bytes, but a grid of 3 x 2 8-byte values needs 560"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = geosoft_header(c.recipe);
        bytes.resize(512 + c.data_bytes, std::byte{1});
        const fs::path path = dir / (std::string(c.name) + ".grd");
        put_file(path, bytes);
        const RasterError e = must_refuse(path.string());
        EXPECT_EQ(e.kind, RasterError::Kind::Rejected);
        EXPECT_EQ(e.reason, c.reason);
    }
    fs::remove_all(dir);
}

TEST(GeosoftVariants, OtherFormatsBehindTheGrdExtensionAreNamed) {
    const auto dir = scratch_dir("raster-magic");
    const struct {
        std::string start;
        std::size_t size;
        const char* reason;
    } cases[] = {
        {"DSBB", 600, "a Surfer 6 binary grid (DSBB), not a Geosoft grid"},
        {"DSAA\r\n3 2\r\n", 40, "a Surfer ASCII grid (DSAA), not a Geosoft grid"},  // shorter than a header
        {"CDF\x01", 900, "a netCDF file (such as a GMT grid), not a Geosoft grid"},
        {"\x89HDF\r\n\x1a\n", 900, "an HDF5 or netCDF-4 file (such as a GMT grid), not a Geosoft grid"},
    };
    for (const auto& c : cases) {
        std::vector<std::byte> bytes(c.size, std::byte{' '});
        std::memcpy(bytes.data(), c.start.data(), c.start.size());
        put_file(dir / "other.grd", bytes);
        const RasterError e = must_refuse((dir / "other.grd").string());
        EXPECT_EQ(e.kind, RasterError::Kind::Rejected);
        EXPECT_EQ(e.reason, c.reason);
    }
    // A short file of no known kind is what it always was: a header that
    // cannot be read.
    put_file(dir / "tiny.grd", std::vector<std::byte>(100, std::byte{4}));
    const RasterError e = must_refuse((dir / "tiny.grd").string());
    EXPECT_EQ(e.kind, RasterError::Kind::File);
    EXPECT_EQ(e.file.what, "unexpected end of file");
    fs::remove_all(dir);
}

TEST(GeosoftVariants, OblongCellsKeepBothSpacingsAndSidecarsThatCannotBeReadAreNotes) {
    const auto dir = scratch_dir("raster-notes");
    write_geosoft<float>(dir / "oblong.grd", {.NE = 2, .NV = 2, .DE = 25, .DV = 30}, {1, 2, 3, 4});
    const LoadedRaster oblong = must_read((dir / "oblong.grd").string());
    EXPECT_TRUE(oblong.notes.empty());  // whether oblong cells matter is the run's to say
    EXPECT_EQ(oblong.georef.de, 25.0);
    EXPECT_EQ(oblong.georef.dv, 30.0);

    // A sidecar that is no XML never fails the read.
    write_geosoft<float>(dir / "side.grd", {.NE = 2, .NV = 2}, {1, 2, 3, 4});
    std::ofstream(dir / "side.grd.xml") << "<not xml";
    const LoadedRaster side = must_read((dir / "side.grd").string());
    EXPECT_TRUE(side.georef.crs_wkt.empty());
    ASSERT_EQ(side.notes.size(), 1u);
    EXPECT_EQ(side.notes[0].rfind("the sidecar side.grd.xml gave no coordinate system: ", 0), 0u) << side.notes[0];
    fs::remove_all(dir);
}

TEST(GeosoftVariants, TheSidecarSuppliesTheCrsWhenTheBuildCanReadIt) {
    const LoadedRaster r = must_read(test_grid("cprm_test_uncompressed.grd"));
    if (have_gdal()) {
        EXPECT_NE(r.georef.crs_wkt.find("WGS 84"), std::string::npos) << r.georef.crs_wkt;
        EXPECT_TRUE(r.notes.empty());
    } else {
        EXPECT_TRUE(r.georef.crs_wkt.empty());
        ASSERT_EQ(r.notes.size(), 1u);
        EXPECT_NE(r.notes[0].find("no GDAL"), std::string::npos);
    }
}

}  // namespace
}  // namespace vellara
