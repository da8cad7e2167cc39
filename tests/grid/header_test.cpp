/*
 * Checks how the 512-byte grid header is decoded and when a grid is accepted. Headers are built
 * from chosen field values, decoded with GRID_HEADER::from_bytes and then passed to is_accepted
 * with a file length. That length is a plain number, so sizes of several gigabytes are tested
 * without such a file. Three real grids take the same path with their true lengths.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "grid/grid_header.hpp"
#include "support/grid_files.hpp"

namespace vellara {
namespace {

using testing::header_bytes;
using testing::HeaderFields;

TEST(GridHeader, DecodesFieldsLittleEndianAtTheirOffsetsAndKeepsEveryByte) {
    // Negative values show that the sign survives decoding.
    const HeaderFields fields{-7, 2, 286, -251, -1, 0.00982};
    const auto raw = header_bytes(fields);
    const GRID_HEADER h = GRID_HEADER::from_bytes(raw);
    EXPECT_EQ(h.ES, -7);
    EXPECT_EQ(h.SF, 2);
    EXPECT_EQ(h.NE, 286);
    EXPECT_EQ(h.NV, -251);
    EXPECT_EQ(h.KX, -1);
    EXPECT_EQ(h.DE, 0.00982);
    // The header keeps its raw bytes beside the decoded fields, including those that no field
    // covers.
    EXPECT_EQ(h.bytes, raw);
    // NE = 286 = 0x011E, least significant byte first.
    EXPECT_EQ(std::to_integer<int>(raw[8]), 0x1E);
    EXPECT_EQ(std::to_integer<int>(raw[9]), 0x01);
}

struct AcceptanceCase {
    // Becomes part of the test's name, where GoogleTest takes only letters, digits and
    // underscores.
    const char* name;
    HeaderFields fields;
    // Length of the whole file in bytes, header included; -1 stands for an unknown length.
    std::int64_t length;
    bool accepted;
};

class Acceptance : public ::testing::TestWithParam<AcceptanceCase> {};

TEST_P(Acceptance, FollowsTheExactLengthRule) {
    const auto& c = GetParam();
    const GRID_HEADER h = GRID_HEADER::from_bytes(header_bytes(c.fields));
    EXPECT_EQ(is_accepted(h, c.length), c.accepted);
}

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// The length must equal 512 + 4 x NE x NV exactly: 3 x 2 cells give 536. In the wrapping case the
// true product is 4582623516, which 32 bits would cut to 287656220. For min_times_min it is 2^64,
// which 64 bits would cut to 0, making 512 look right. The sign of the counts is not examined, so
// -1 x 2 asks for 512 - 8 = 504.
INSTANTIATE_TEST_SUITE_P(
    Cases, Acceptance,
    ::testing::Values(
        AcceptanceCase{"float_rows", {4, 2, 3, 2, 1, 1.0}, 536, true},
        AcceptanceCase{"es_not_examined", {8, 2, 3, 2, 1, 1.0}, 536, true},
        AcceptanceCase{"integer_sf1", {4, 1, 3, 2, 1, 1.0}, 536, false},
        AcceptanceCase{"integer_sf0", {4, 0, 3, 2, 1, 1.0}, 536, false},
        AcceptanceCase{"columns_kx_minus1", {4, 2, 3, 2, -1, 1.0}, 536, false},
        AcceptanceCase{"one_byte_long", {4, 2, 3, 2, 1, 1.0}, 537, false},
        AcceptanceCase{"one_byte_short", {4, 2, 3, 2, 1, 1.0}, 535, false},
        AcceptanceCase{"unknown_length", {4, 2, 3, 2, 1, 1.0}, -1, false},
        // 4 x NE x NV wraps to a small number in 32 bits; the rule must not.
        AcceptanceCase{
            "product_wraps_32_bits", {4, 2, 1, 1145655879, 1, 1.0}, 512 + (4LL * 1145655879 % (1LL << 32)), false},
        AcceptanceCase{"product_exact_beyond_32_bits", {4, 2, 1, 1145655879, 1, 1.0}, 512 + 4LL * 1145655879, true},
        // 4 x max x max exceeds 64 bits.
        AcceptanceCase{
            "product_beyond_64_bits", {4, 2, kMax, kMax, 1, 1.0}, std::numeric_limits<std::int64_t>::max(), false},
        AcceptanceCase{"min_times_min", {4, 2, kMin, kMin, 1, 1.0}, 512, false},
        AcceptanceCase{"zero_cells", {4, 2, 0, 5, 1, 1.0}, 512, true},
        AcceptanceCase{"negative_counts_positive_product", {4, 2, -1, -1, 1, 1.0}, 516, true},
        AcceptanceCase{"negative_product", {4, 2, -1, 2, 1, 1.0}, 504, true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(GridHeader, RealGridsDecodeAsTheirProvenanceSays) {
    struct Case {
        const char* file;
        std::int32_t ne, nv;
        double de;
    };
    for (const Case& c : {Case{"om_float.grd", 50, 49, 1.0}, Case{"cprm_test_uncompressed.grd", 286, 251, 0.00982},
                          Case{"wittichica_dem_486x485_25m_uncompressed.grd", 486, 485, 25.0}}) {
        const auto bytes = testing::read_file(testing::test_grid(c.file));
        // The copy below takes a full header from the file's bytes, so a shorter file must end the
        // test first.
        ASSERT_GE(bytes.size(), GRID_HEADER_SIZE) << c.file;
        std::array<std::byte, GRID_HEADER_SIZE> raw{};
        std::memcpy(raw.data(), bytes.data(), raw.size());
        const GRID_HEADER h = GRID_HEADER::from_bytes(raw);
        EXPECT_EQ(h.NE, c.ne) << c.file;
        EXPECT_EQ(h.NV, c.nv) << c.file;
        EXPECT_EQ(h.DE, c.de) << c.file;
        // For om_float.grd the rule asks for 512 + 4 x 50 x 49 = 10312 bytes.
        EXPECT_TRUE(is_accepted(h, std::int64_t(bytes.size()))) << c.file;
    }
}

// Two negative counts give 0 cells here, not their positive product, although the acceptance rule
// above does use that product.
TEST(GridHeader, CellCountIsZeroForNonPositiveCounts) {
    EXPECT_EQ(cell_count(2, 3), 6u);
    EXPECT_EQ(cell_count(-1, -1), 0u);
    EXPECT_EQ(cell_count(0, 7), 0u);
    EXPECT_EQ(cell_count(7, -3), 0u);
    // The counts must be widened before they are multiplied, as the product of two such values
    // does not fit in 32 bits.
    EXPECT_EQ(cell_count(kMax, kMax), std::size_t(kMax) * std::size_t(kMax));
}

}  // namespace
}  // namespace vellara
