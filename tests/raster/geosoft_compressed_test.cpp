/*
 * Checks the reading of block-compressed Geosoft grids from three sides. Real compressed files
 * must give the same cells as their uncompressed twins, and grids written here in several storage
 * types must read the same before and after compress_geosoft packs them. Copies of a real file,
 * damaged on purpose or at random, must be refused with a stated reason or still give a consistent
 * grid. The last three tests write their files into a scratch directory, reuse the same file names
 * from one round to the next, and remove the directory at the end.
 */
#include <gtest/gtest.h>

#include <random>

#include "geosoft_compress.hpp"
#include "raster_support.hpp"

namespace vellara {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The twin goes through windowed_load and the compressed file through must_read, so the expected
// cells do not come from the reader under test.
TEST(GeosoftCompressed, EachCompressedGridEqualsItsUncompressedTwinBitForBit) {
    for (const CompressedTwin& p : kCompressedTwins) {
        SCOPED_TRACE(p.compressed);
        const LoadedRaster c = must_read(test_grid(p.compressed));
        GRID_HEADER header;
        const GridArray twin = windowed_load(test_grid(p.twin), header);
        EXPECT_EQ(c.source.description, "Geosoft grid, 4-byte floats, compressed");
        // The stored floats are the same as in a plain grid, but they cannot be taken straight
        // from the file, so compression alone clears this flag.
        EXPECT_FALSE(c.source.plain_float_grid);
        // Two empty grids would also have no differing cells, so the comparison counts only once
        // the twin is known to hold some.
        ASSERT_GT(twin.size(), 0u);
        EXPECT_EQ(differing_cells(c.grid, twin), 0u);
        EXPECT_EQ(c.georef.de, header.DE);
    }
}

// Every storage type and order compressed, in blocks of one vector, of a few
// with a short last block, and of all vectors in one: the same grid as the
// file before compression.
TEST(GeosoftCompressed, EveryVariantCompressedReadsAsItsUncompressedForm) {
    const auto dir = scratch_dir("raster-compress-variants");
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> height(-300, 3000);
    // Unequal counts make an exchange of elements and vectors show. 23 vectors in blocks of 5 make
    // (23 + 4) / 5 = 5 blocks, the last holding 3.
    const std::int32_t ne = 17, nv = 23;
    std::vector<double> values(std::size_t(ne * nv));
    for (auto& v : values) v = height(rng);
    // The tag's value is unused; it only names the stored type T. Integer types lose the fraction
    // here, which does no harm because the packed file is compared with the plain one and not with
    // these heights.
    auto cast = [&](auto type_tag, double dummy) {
        using T = decltype(type_tag);
        std::vector<T> out;
        // Bytes hold the heights cut down to 0 ... 235.
        for (double v : values) out.push_back(T(sizeof(T) == 1 ? (v + 300) / 14 : v));
        // The one dummy in the grid. No height can equal it by chance: bytes stop at 235, below
        // 255, and the other dummies lie far under -300. The dummy count expected below relies on
        // this.
        out[5] = T(dummy);
        return out;
    };
    const struct {
        const char* name;
        GeosoftRecipe recipe;
    } variants[] = {
        {"int16 scaled", {.ES = 2, .SF = 1, .NE = ne, .NV = nv, .ZBASE = 500, .ZMULT = 10}},
        {"uint8 by columns", {.ES = 1, .SF = 0, .NE = ne, .NV = nv, .KX = -1}},
        {"int32 by columns", {.ES = 4, .SF = 1, .NE = ne, .NV = nv, .KX = -1, .ZMULT = 1000}},
        {"double by columns", {.ES = 8, .SF = 2, .NE = ne, .NV = nv, .KX = -1}},
        {"float", {.ES = 4, .SF = 2, .NE = ne, .NV = nv}},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        const fs::path plain = dir / "plain.grd";
        // T must be fixed at compile time, so the recipe's ES picks the call at run time, with SF
        // telling int32 from float where both take 4 bytes. Just one of these conditions holds for
        // each variant; a new variant that matches none would leave the previous plain.grd in
        // place.
        if (v.recipe.ES == 1) write_geosoft(plain, v.recipe, cast(std::uint8_t{}, 255));
        if (v.recipe.ES == 2) write_geosoft(plain, v.recipe, cast(std::int16_t{}, -32767));
        if (v.recipe.ES == 4 && v.recipe.SF == 1) write_geosoft(plain, v.recipe, cast(std::int32_t{}, -2147483647));
        if (v.recipe.ES == 4 && v.recipe.SF == 2) write_geosoft(plain, v.recipe, cast(float{}, -1e32));
        if (v.recipe.ES == 8) write_geosoft(plain, v.recipe, cast(double{}, -1e32));
        // The reference is the reader's own result for the plain file, so this test shows that
        // packing changes nothing, not that the storage type is decoded rightly.
        const LoadedRaster want = must_read(plain.string());
        EXPECT_EQ(dummy_cells(want.grid), 1u);
        // With 100 the header promises more vectors per block than the grid has: (23 + 99) / 100 =
        // 1 block, holding only 23.
        for (const std::int32_t per_block : {1, 5, 23, 100}) {
            SCOPED_TRACE(per_block);
            put_file(dir / "packed.grd", compress_geosoft(file_bytes(plain), per_block));
            const LoadedRaster got = must_read((dir / "packed.grd").string());
            EXPECT_EQ(differing_cells(got.grid, want.grid), 0u);
            EXPECT_NE(got.source.description.find(", compressed"), std::string::npos);
            EXPECT_EQ(got.georef.de, want.georef.de);
        }
    }
    fs::remove_all(dir);
}

// om_compress.grd, byte by byte: the 512-byte header; at 512 the signature,
// block type, block count (1) and vectors per block (327); at 528 the block's
// offset (540), at 536 its size (7474); at 540 the block header and from 556
// the zlib stream of 49 x 50 floats (9800 bytes).
struct Mutation {
    const char* name;
    // The vector is passed by reference because some cases shorten it. The lambdas capture
    // nothing, which is what lets them convert to this plain pointer.
    void (*apply)(std::vector<std::byte>&);
    const char* reason;         // exact, or
    const char* reason_prefix;  // when only the start is fixed
};

TEST(GeosoftCompressed, CorruptFilesAreRefusedWithTheirReason) {
    const auto original = file_bytes(reject_grid("om_compress.grd"));
    // The offsets in the cases hold for this very file, whose block ends at 540 + 7474 = 8014, its
    // last byte.
    ASSERT_EQ(original.size(), 8014u);
    // Several cases sit right at a limit. A size of 7475 ends one byte past the file. The wrapping
    // offset is 2^64 - 10, so adding 7474 in 64 bits gives 7464, which looks as if it were inside
    // the file; the bounds check must not rely on that sum.
    const Mutation cases[] = {
        {"cut in the compression header", [](auto& b) { b.resize(520); },
         "compressed, but the file (520 bytes) ends inside its compression header", nullptr},
        {"cut in the block table", [](auto& b) { b.resize(530); },
         "compressed, but its table of 1 blocks does not fit in the file (530 bytes)", nullptr},
        {"cut in the block", [](auto& b) { b.resize(5000); },
         "compressed block 1 of 1 lies outside the file (offset 540, size 7474, file 5000 bytes)", nullptr},
        {"offset beyond the end", [](auto& b) { store<std::uint64_t>(b, 528, 100000); },
         "compressed block 1 of 1 lies outside the file (offset 100000, size 7474, file 8014 bytes)", nullptr},
        {"offset into the table", [](auto& b) { store<std::uint64_t>(b, 528, 520); },
         "compressed block 1 of 1 lies outside the file (offset 520, size 7474, file 8014 bytes)", nullptr},
        {"offset that wraps", [](auto& b) { store<std::uint64_t>(b, 528, ~std::uint64_t(0) - 9); },
         "compressed block 1 of 1 lies outside the file (offset 18446744073709551606, size 7474, file 8014 bytes)",
         nullptr},
        {"size beyond the end", [](auto& b) { store<std::uint32_t>(b, 536, 7475); },
         "compressed block 1 of 1 lies outside the file (offset 540, size 7475, file 8014 bytes)", nullptr},
        {"size that is negative", [](auto& b) { store<std::int32_t>(b, 536, -1); },
         "compressed block 1 of 1 lies outside the file (offset 540, size 4294967295, file 8014 bytes)", nullptr},
        {"size too short for data", [](auto& b) { store<std::uint32_t>(b, 536, 16); },
         "compressed block 1 of 1 is too short (16 bytes) to hold a block header and data", nullptr},
        {"size cutting the stream", [](auto& b) { store<std::uint32_t>(b, 536, 4000); }, nullptr,
         "compressed block 1 of 1 ends after "},
        // Every value inflated, but the stream's last 4 bytes (its checksum)
        // cut off with the file: still an unfinished stream.
        {"stream without its end",
         [](auto& b) {
             // The recorded size drops along with the file, 540 + 7470 = 8010, so the block still
             // fits and the refusal comes from the unfinished stream instead of the bounds check.
             b.resize(8010);
             store<std::uint32_t>(b, 536, 7470);
         },
         "compressed block 1 of 1 ends after 9800 of its 9800 bytes", nullptr},
        {"stream header broken", [](auto& b) { b[556] = std::byte{0}; },
         "compressed block 1 of 1 is not a valid zlib stream (incorrect header check)", nullptr},
        {"stream data broken",
         [](auto& b) {
             // Inverted bytes are sure to differ from the old ones, but where zlib notices depends
             // on how it decodes them, so only the start of the reason is fixed.
             for (std::size_t k = 3000; k < 3040; ++k) b[k] = ~b[k];
         },
         nullptr, "compressed block 1 of 1 "},
        {"stream checksum broken", [](auto& b) { b[8013] = ~b[8013]; },
         "compressed block 1 of 1 is not a valid zlib stream (incorrect data check)", nullptr},
        {"absurd block count", [](auto& b) { store<std::int32_t>(b, 520, 0x7fffffff); },
         "compressed in 2147483647 blocks, but 49 vectors of 327 per block make 1", nullptr},
        {"no blocks", [](auto& b) { store<std::int32_t>(b, 520, 0); }, "compressed in 0 blocks", nullptr},
        {"no vectors per block", [](auto& b) { store<std::int32_t>(b, 524, 0); }, "compressed with 0 vectors per block",
         nullptr},
        {"negative vectors per block", [](auto& b) { store<std::int32_t>(b, 524, -5); },
         "compressed with -5 vectors per block", nullptr},
        {"unknown signature", [](auto& b) { b[512] = std::byte{0}; },
         "compressed with the unknown signature 0xF8E7D800", nullptr},
        {"unknown block type", [](auto& b) { store<std::int32_t>(b, 516, 7); },
         "compressed with the unknown block type 7", nullptr},
        {"unknown block signature", [](auto& b) { b[540] = std::byte{0}; },
         "compressed block 1 of 1 has the unknown signature 0xFEFF0E00", nullptr},
        {"unknown byte-order mark", [](auto& b) { store<std::uint32_t>(b, 544, 0x12345678); },
         "compressed block 1 of 1 has the unknown byte-order mark 0x12345678", nullptr},
        {"unknown type in the block", [](auto& b) { store<std::int32_t>(b, 548, 1); },
         "compressed block 1 of 1 is compressed with the unknown block type 1", nullptr},
        {"unknown block flag", [](auto& b) { store<std::int32_t>(b, 552, 2); },
         "compressed block 1 of 1 has the unknown block flag 2", nullptr},
        {"a grid far larger than its blocks",
         [](auto& b) {
             // Raising all three counts together keeps the block count at 1, so the count check
             // passes. The block then claims 46340 x 185360 bytes, about 8.6 GB, while deflate
             // packs at most about 1032 to 1, some 7.7 MB from this block.
             store<std::int32_t>(b, 8, 46340);
             store<std::int32_t>(b, 12, 46340);
             store<std::int32_t>(b, 524, 46340);
         },
         "compressed block 1 of 1 claims 46340 vectors of 185360 bytes from 7474 bytes, more than zlib can pack into "
         "them",
         nullptr},
        {"fewer vectors than the stream holds", [](auto& b) { store<std::int32_t>(b, 12, 48); },
         "compressed block 1 of 1 holds more data than its 9600 bytes of vectors", nullptr},
        {"more vectors than the stream holds", [](auto& b) { store<std::int32_t>(b, 12, 50); },
         "compressed block 1 of 1 ends after 9800 of its 10000 bytes", nullptr},
        {"unknown element size", [](auto& b) { store<std::int32_t>(b, 0, 1024 + 3); },
         "storage type SF = 2 with 3-byte elements (ES = 1027)", nullptr},
    };
    const auto dir = scratch_dir("raster-corrupt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that damage does not add up.
        auto bytes = original;
        c.apply(bytes);
        put_file(dir / "bad.grd", bytes);
        const RasterError e = must_refuse((dir / "bad.grd").string());
        // Even the shortest cut, to 520 bytes, leaves the 512-byte header whole, so it is a
        // rejected grid and not the File error of a header that cannot be read.
        EXPECT_EQ(e.kind, RasterError::Kind::Rejected);
        if (c.reason) {
            EXPECT_EQ(e.reason, c.reason);
        }
        if (c.reason_prefix) {
            // Searching backwards from position 0 can match only at the start, so 0 means the
            // reason begins with the prefix.
            EXPECT_EQ(e.reason.rfind(c.reason_prefix, 0), 0u) << e.reason;
        }
    }
    fs::remove_all(dir);
}

// Any damage at all - bytes changed anywhere, the file cut anywhere - is a
// refusal or a grid, never a crash, an overrun or an unbounded allocation
// (run under the sanitizers, this is the check).
TEST(GeosoftCompressed, RandomDamageNeverCrashes) {
    const auto original = file_bytes(reject_grid("wittichica_dem_compressed.grd"));
    const auto dir = scratch_dir("raster-damage");
    // The fixed seed repeats the same damage on every run with the same standard library, so a
    // failing round can be found again.
    std::mt19937 rng(77);
    int refused = 0, read = 0;
    for (int round = 0; round < 120; ++round) {
        auto bytes = original;
        const int kind = round % 3;
        if (kind == 0) {
            // At least one byte is lost, and the file may end up empty.
            bytes.resize(std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(rng));
        } else {
            // Damage aimed at the headers half of the time, anywhere else
            // otherwise.
            const std::size_t span = kind == 1 ? 900 : bytes.size();
            const int flips = std::uniform_int_distribution<int>(1, 6)(rng);
            // A position can be drawn twice and a new byte can equal the old one, so a round may
            // leave the file as it was; reading it is then the right outcome.
            for (int f = 0; f < flips; ++f)
                bytes[std::uniform_int_distribution<std::size_t>(0, span - 1)(rng)] =
                    std::byte(std::uniform_int_distribution<int>(0, 255)(rng));
        }
        put_file(dir / "damaged.grd", bytes);
        LoadedRaster r;
        // Called directly, since must_read and must_refuse each accept one outcome and here both
        // are allowed.
        if (auto e = read_raster((dir / "damaged.grd").string(), r)) {
            ++refused;
            if (e->kind == RasterError::Kind::Rejected) {
                EXPECT_FALSE(e->reason.empty());
            }
        } else {
            ++read;
            // A grid that was read must have as many cells as its own counts say, even when the
            // damage changed those counts.
            EXPECT_EQ(r.grid.size(), std::size_t(r.grid.nv()) * std::size_t(r.grid.ne()));
        }
    }
    // Only 40 of the 120 rounds cut the file, so more than 40 refusals means that changed bytes
    // were refused too.
    EXPECT_GT(refused, 40);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vellara
