#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>

#include "grid/grid_io.hpp"
#include "support/grid_files.hpp"
#include "support/terrain.hpp"

namespace vellara {
namespace {

namespace fs = std::filesystem;

// Loads a grid file and saves it again with no processing in between.
std::vector<char> load_and_save(const std::string& in_path, const fs::path& out_path) {
    GridFile in, out;
    EXPECT_FALSE(GridFile::open_input(in_path, in));
    EXPECT_FALSE(GridFile::create_output(out_path.string(), out));
    GRID_HEADER h;
    EXPECT_FALSE(read_header(in, h));
    GridArray grid = GridArray::allocate(h.NV, h.NE);
    EXPECT_TRUE(grid.ok());
    EXPECT_FALSE(write_header(out, h));
    EXPECT_FALSE(LOADGRD(in, grid));
    EXPECT_FALSE(UNLOADGRD(out, grid));
    EXPECT_FALSE(out.close());
    return testing::read_file(out_path);
}

// A header for NE = 3, NV = 2 followed by the given values as they are, so a
// data area can be made too short on purpose.
void write_three_by_two(const fs::path& path, std::initializer_list<float> values) {
    std::ofstream f(path, std::ios::binary);
    const auto raw = testing::header_bytes({4, 2, 3, 2, 1, 1.0});
    f.write(reinterpret_cast<const char*>(raw.data()), 512);
    for (float v : values) f.write(reinterpret_cast<const char*>(&v), sizeof v);
}

TEST(LoadSave, LoadTransposesIntoTheGridArrayAndSaveRestoresFileOrder) {
    const auto dir = testing::scratch_dir("transpose");
    write_three_by_two(dir / "in.grd", {1, 2, 3, 4, 5, 6});  // a b c | d e f
    GridFile in;
    ASSERT_FALSE(GridFile::open_input((dir / "in.grd").string(), in));
    GRID_HEADER h;
    ASSERT_FALSE(read_header(in, h));
    GridArray grid = GridArray::allocate(h.NV, h.NE);
    ASSERT_FALSE(LOADGRD(in, grid));
    const std::vector<float> stored(grid.values().begin(), grid.values().end());
    EXPECT_EQ(stored, (std::vector<float>{1, 4, 2, 5, 3, 6}));  // a d b e c f

    const auto saved = load_and_save((dir / "in.grd").string(), dir / "out.grd");
    EXPECT_EQ(saved, testing::read_file(dir / "in.grd"));
    fs::remove_all(dir);
}

// Every bit pattern survives: no-data, NaN payloads, infinities, -0,
// denormals. Grid shapes cover single vectors and single elements and sizes
// that are not multiples of the transfer block.
TEST(LoadSave, RoundTripIsByteForByteForAnyBitPattern) {
    const auto dir = testing::scratch_dir("roundtrip");
    testing::Random random(7);
    const std::uint32_t specials[] = {0xF49DC5AEu, 0x7FC00001u, 0xFFA12345u, 0x7F800001u, 0x7F800000u,
                                      0xFF800000u, 0x80000000u, 0x00000001u, 0x7F7FFFFFu};
    for (auto [nv, ne] : {std::pair{1, 1}, {1, 37}, {37, 1}, {17, 33}, {40, 16}}) {
        GridArray grid = GridArray::allocate(nv, ne);
        for (float& v : grid.values()) {
            const auto r = random.next();
            v = std::bit_cast<float>(r % 3 == 0 ? specials[(r >> 8) % std::size(specials)] : std::uint32_t(r >> 32));
        }
        testing::write_grid_file(dir / "in.grd", {4, 2, ne, nv, 1, 25.0}, grid);
        EXPECT_EQ(load_and_save((dir / "in.grd").string(), dir / "out.grd"), testing::read_file(dir / "in.grd"))
            << nv << " x " << ne;
    }
    fs::remove_all(dir);
}

// The rearranging of a block shared out in pieces, taken last first as a
// thread team might finish them: the same grid array and the same file bytes
// as on one thread. The grid is large enough for its blocks to be split, and
// 2050 elements are not a whole number of strips.
TEST(LoadSave, SplitTransfersMoveTheSameValues) {
    const auto dir = testing::scratch_dir("split");
    const std::int32_t nv = 1030, ne = 2050;
    GridArray written = GridArray::allocate(nv, ne);
    testing::Random random(11);
    for (float& v : written.values()) v = std::bit_cast<float>(std::uint32_t(random.next() >> 32));
    testing::write_grid_file(dir / "in.grd", {4, 2, ne, nv, 1, 25.0}, written);

    std::size_t pieces = 0;
    const TransferSplit last_first = [&](std::size_t total, const std::function<void(std::size_t, std::size_t)>& task) {
        for (std::size_t end = total; end > 0;) {
            const std::size_t first = end >= 3 ? end - 3 : 0;
            task(first, end - first);
            end = first;
            ++pieces;
        }
    };
    GridFile in, out;
    ASSERT_FALSE(GridFile::open_input((dir / "in.grd").string(), in));
    GRID_HEADER h;
    ASSERT_FALSE(read_header(in, h));
    GridArray grid = GridArray::allocate(nv, ne);
    ASSERT_FALSE(LOADGRD(in, grid, last_first));
    ASSERT_GT(pieces, 0u) << "no block was split";
    const std::size_t load_pieces = pieces;
    EXPECT_TRUE(std::equal(grid.values().begin(), grid.values().end(), written.values().begin(), [](float a, float b) {
        return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
    }));

    ASSERT_FALSE(GridFile::create_output((dir / "out.grd").string(), out));
    ASSERT_FALSE(write_header(out, h));
    ASSERT_FALSE(UNLOADGRD(out, grid, last_first));
    ASSERT_FALSE(out.close());
    EXPECT_GT(pieces, load_pieces) << "no block was split in the save";
    EXPECT_EQ(testing::read_file(dir / "out.grd"), testing::read_file(dir / "in.grd"));
    fs::remove_all(dir);
}

TEST(LoadSave, RealGridsRoundTripByteForByte) {
    const auto dir = testing::scratch_dir("realgrids");
    for (const char* name :
         {"om_float.grd", "cprm_test_uncompressed.grd", "wittichica_dem_486x485_25m_uncompressed.grd"}) {
        const std::string path = testing::test_grid(name);
        EXPECT_EQ(load_and_save(path, dir / "out.grd"), testing::read_file(path)) << name;
    }
    fs::remove_all(dir);
}

TEST(LoadSave, ShortDataAreaIsAnEndOfFileNamingTheInput) {
    const auto dir = testing::scratch_dir("short");
    write_three_by_two(dir / "in.grd", {1, 2, 3, 4, 5});
    GridFile in;
    ASSERT_FALSE(GridFile::open_input((dir / "in.grd").string(), in));
    GRID_HEADER h;
    ASSERT_FALSE(read_header(in, h));
    GridArray grid = GridArray::allocate(h.NV, h.NE);
    const auto error = LOADGRD(in, grid);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->operation, "read");
    EXPECT_NE(error->describe().find((dir / "in.grd").string()), std::string::npos);
    EXPECT_NE(error->describe().find("end of file"), std::string::npos);
    fs::remove_all(dir);
}

TEST(LoadSave, GridWithNoCellsMovesNoValue) {
    for (auto [nv, ne] : {std::pair{0, 5}, {5, 0}, {-1, -1}, {-3, 4}}) {
        GridArray grid = GridArray::allocate(nv, ne);
        EXPECT_TRUE(grid.ok());
        EXPECT_EQ(grid.size(), 0u);
        GridFile nothing;  // not open: any transfer would fail
        EXPECT_FALSE(LOADGRD(nothing, grid));
        EXPECT_FALSE(UNLOADGRD(nothing, grid));
    }
}

TEST(LoadSave, WriteFailureNamesTheOutput) {
    GridFile out;
    ASSERT_FALSE(GridFile::create_output("/dev/full", out));
    GRID_HEADER h;
    const auto error = write_header(out, h);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->operation, "write");
    EXPECT_NE(error->describe().find("/dev/full"), std::string::npos);
}

}  // namespace
}  // namespace vellara
