/*
 * Reads the first item of a text field as a float, and tells when a zero came from a field that
 * holds more than that. The reader checks the item's form by hand while copying it into a spelling
 * std::from_chars takes, then converts it once. The zero check repeats the reader's rules for
 * skipping blanks and ending an item, so the two must change together.
 */
#include "ui/free_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vellara::ui {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

FreeFormatRead read_free_format(std::string_view field) {
    std::size_t i = 0;
    while (i < field.size() && is_blank(field[i])) ++i;
    if (i == field.size()) return {FreeFormat::NoNumber, 0.0f};
    if (field[i] == ',' || field[i] == '/') return {FreeFormat::Null, 0.0f};
    std::size_t end = i;
    while (end < field.size() && !is_blank(field[end]) && field[end] != ',' && field[end] != '/') ++end;

    // Check the item's form and rewrite it for from_chars (D becomes e, a
    // leading plus goes).
    std::string item;
    std::size_t k = i;
    if (field[k] == '+' || field[k] == '-') {
        if (field[k] == '-') item += '-';
        ++k;
    }
    // Counts digits on both sides of the point, so "5." and ".5" pass while "." or a lone sign
    // does not.
    std::size_t digits = 0;
    while (k < end && is_digit(field[k])) item += field[k++], ++digits;
    if (k < end && field[k] == '.') {
        item += field[k++];
        while (k < end && is_digit(field[k])) item += field[k++], ++digits;
    }
    if (digits == 0) return {FreeFormat::NoNumber, 0.0f};
    if (k < end && (field[k] == 'e' || field[k] == 'E' || field[k] == 'd' || field[k] == 'D')) {
        item += 'e';
        ++k;
        if (k < end && (field[k] == '+' || field[k] == '-')) item += field[k++];
        std::size_t exponent_digits = 0;
        while (k < end && is_digit(field[k])) item += field[k++], ++exponent_digits;
        if (exponent_digits == 0) return {FreeFormat::NoNumber, 0.0f};
    }
    // Anything left over spoils the whole item: "12abc" stops at 2 with the end at 5, and is not
    // read as 12.
    if (k != end) return {FreeFormat::NoNumber, 0.0f};

    float value = 0.0f;
    const auto [ptr, error] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Too small for a float reads as zero; too large is no number.
        const double wide = std::strtod(item.c_str(), nullptr);
        // The double only tells which way the value went: 1e60 is at least 1 and refused, 1e-60 is
        // below 1 and becomes a zero with its sign kept.
        if (std::fabs(wide) >= 1.0) return {FreeFormat::NoNumber, 0.0f};
        return {FreeFormat::Number, std::signbit(wide) ? -0.0f : 0.0f};
    }
    if (error != std::errc() || ptr != item.data() + item.size()) return {FreeFormat::NoNumber, 0.0f};
    return {FreeFormat::Number, value};
}

bool zero_from_longer_text(std::string_view text, std::size_t field_length, float value) {
    if (value != 0.0f) return false;
    const std::string_view field = text.substr(0, std::min(text.size(), field_length));
    std::size_t i = 0;
    while (i < field.size() && is_blank(field[i])) ++i;
    if (i == field.size()) return false;  // blank: no number at all, not a 0
    std::size_t end = i;
    while (end < field.size() && !is_blank(field[end]) && field[end] != ',' && field[end] != '/') ++end;
    // Starts at the character that ended the item, so in "0,5" the comma itself counts. Trailing
    // blanks do not.
    for (std::size_t k = end; k < text.size(); ++k)
        if (!is_blank(text[k])) return true;
    return false;
}

}  // namespace vellara::ui
