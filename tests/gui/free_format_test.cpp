// The free-format read of a 10-character field.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ui/free_format.hpp"

namespace vellara::ui {
namespace {

struct Case {
    const char* text;  // the control's text; the field is its first 10 characters, padded with blanks
    FreeFormat kind;
    float value;
};

// The resize both pads and cuts: "5 0" gains seven blanks, while "12345678901" loses its last
// digit.
std::string field_of(const char* text) {
    std::string field(text);
    field.resize(10, ' ');
    return field;
}

class FreeFormatRead : public ::testing::TestWithParam<Case> {};

TEST_P(FreeFormatRead, ReadsTheFirstItem) {
    const Case& c = GetParam();
    const auto read = read_free_format(field_of(c.text));
    EXPECT_EQ(read.kind, c.kind) << '"' << c.text << '"';
    // The value is compared for numbers only. Comparing bit patterns demands the exact float and,
    // unlike ==, tells -0 from 0.
    if (c.kind == FreeFormat::Number) {
        std::uint32_t got, want;
        std::memcpy(&got, &read.value, 4);
        std::memcpy(&want, &c.value, 4);
        EXPECT_EQ(got, want) << '"' << c.text << "\" gave " << read.value;
    }
}

// A comma, blank or slash ends the item, so "5,0" reads as 5 and "0,5" as 0. With a separator
// before any item the result is Null, but an entirely blank field is NoNumber; "          x" is
// one, because the x is the 11th character. "12345678901" is cut to 1234567890, whose nearest
// float is 1234567936. Too small a value, 1e-60, still reads as 0, whereas 1e99 is refused.
INSTANTIATE_TEST_SUITE_P(
    Fields, FreeFormatRead,
    ::testing::Values(Case{"5 0", FreeFormat::Number, 5.0f}, Case{"5,0", FreeFormat::Number, 5.0f},
                      Case{"0,5", FreeFormat::Number, 0.0f}, Case{".5", FreeFormat::Number, 0.5f},
                      Case{"1e3", FreeFormat::Number, 1000.0f}, Case{"5D-1", FreeFormat::Number, 0.5f},
                      Case{"5d-1", FreeFormat::Number, 0.5f}, Case{"2E+1", FreeFormat::Number, 20.0f},
                      Case{"12345678901", FreeFormat::Number, 1234567936.0f}, Case{"   -1", FreeFormat::Number, -1.0f},
                      Case{"+2000", FreeFormat::Number, 2000.0f}, Case{"5.", FreeFormat::Number, 5.0f},
                      Case{"0.1", FreeFormat::Number, 0.1f}, Case{"5/", FreeFormat::Number, 5.0f},
                      Case{"1e-60", FreeFormat::Number, 0.0f}, Case{",", FreeFormat::Null, 0.0f},
                      Case{"  ,5", FreeFormat::Null, 0.0f}, Case{"/", FreeFormat::Null, 0.0f},
                      Case{"abc", FreeFormat::NoNumber, 0.0f}, Case{"5%", FreeFormat::NoNumber, 0.0f},
                      Case{"", FreeFormat::NoNumber, 0.0f}, Case{"          x", FreeFormat::NoNumber, 0.0f},
                      Case{"-", FreeFormat::NoNumber, 0.0f}, Case{".", FreeFormat::NoNumber, 0.0f},
                      Case{"1e", FreeFormat::NoNumber, 0.0f}, Case{"1e+", FreeFormat::NoNumber, 0.0f},
                      Case{"1e99", FreeFormat::NoNumber, 0.0f}, Case{"nan", FreeFormat::NoNumber, 0.0f},
                      Case{"inf", FreeFormat::NoNumber, 0.0f}));

// A 0 read from a field that holds more than that number is found, so the
// window can say so; a 0 typed as such, or any other value, is not.
struct ZeroCase {
    const char* text;  // the control's whole text
    float value;       // what the field gave
    bool longer;
};

class ZeroFromLongerText : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(ZeroFromLongerText, IsFoundOnlyForAZeroWithMoreText) {
    const ZeroCase& c = GetParam();
    EXPECT_EQ(zero_from_longer_text(c.text, 10, c.value), c.longer) << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(Fields, ZeroFromLongerText,
                         ::testing::Values(ZeroCase{"0,5", 0.0f, true}, ZeroCase{"0 5", 0.0f, true},
                                           ZeroCase{"0/5", 0.0f, true}, ZeroCase{",5", 0.0f, true},
                                           ZeroCase{"  0.0  x", 0.0f, true},
                                           // The field's ten characters read 0; the rest is not read.
                                           ZeroCase{"0.00000000005", 0.0f, true}, ZeroCase{"0", 0.0f, false},
                                           ZeroCase{" -0.0   ", -0.0f, false}, ZeroCase{"0e5", 0.0f, false},
                                           ZeroCase{"5,5", 5.0f, false}, ZeroCase{"", 0.0f, false},
                                           ZeroCase{"   ", 0.0f, false}));

// A value that is exactly halfway between two floats must round once, to
// even, not through a double first.
TEST(FreeFormatReadRounding, RoundsStraightToTheNearestFloat) {
    // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218; the tie goes to the
    // even one, 16777216.
    const auto read = read_free_format(field_of("16777217"));
    ASSERT_EQ(read.kind, FreeFormat::Number);
    EXPECT_EQ(read.value, 16777216.0f);
    EXPECT_EQ(read_free_format(field_of("-0")).kind, FreeFormat::Number);
    // -0 compares equal to 0, so only the sign bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(read_free_format(field_of("-0")).value));
}

}  // namespace
}  // namespace vellara::ui
