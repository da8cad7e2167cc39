#pragma once
// The free-format read of one number from a fixed-length field text, as the
// parameter dialog reads its three fields.

#include <string_view>

namespace vellara::ui {

enum class FreeFormat {
    Number,    // a value was read
    Null,      // the first item is empty (a comma or a slash): the value is kept
    NoNumber,  // blank, or the first item is not a number: a run-time error
};

struct FreeFormatRead {
    FreeFormat kind = FreeFormat::NoNumber;
    float value = 0.0f;
};

// Leading blanks are skipped; the item ends at a blank, a comma, a slash or
// the end of the field. A number is an optional sign, digits with or without
// a decimal point, and an optional exponent of E or D (either case) with an
// optional sign and digits; it is rounded to single precision once.
FreeFormatRead read_free_format(std::string_view field);

// Whether a field that gave `value` 0 holds more than the number it read:
// anything after its first item ("0,5", "0 5", "0/5", or characters past
// the field's first `field_length`), or a first item that is empty (",5"),
// which keeps the 0 from before. A decimal comma reads this way, silently.
// `text` is the control's whole text.
bool zero_from_longer_text(std::string_view text, std::size_t field_length, float value);

}  // namespace vellara::ui
