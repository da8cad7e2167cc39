/*
 * Turns a whole piece of text into a float or double with std::from_chars, whatever the locale.
 */
#include "cli/numbers.hpp"

#include <charconv>

namespace vellara {

namespace {

template <class T>
bool parse_as(std::string_view text, T& value) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes a leading minus but no plus.
    if (first != last && *first == '+') ++first;
    if (first == last || *first == '+') return false;
    T parsed{};
    auto [end, error] = std::from_chars(first, last, parsed, std::chars_format::general);
    // Trailing characters ("1.5x") or an out-of-range number fail, leaving the caller's value
    // untouched.
    if (error != std::errc() || end != last) return false;
    value = parsed;
    return true;
}

}  // namespace

bool parse_number(std::string_view text, float& value) { return parse_as(text, value); }
bool parse_number(std::string_view text, double& value) { return parse_as(text, value); }

}  // namespace vellara
