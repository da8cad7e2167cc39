#pragma once
// Numbers typed on a command line.

#include <string_view>

namespace vellara {

// Reads a decimal number straight to the nearest float (no detour through
// double, which could round twice). Accepts an optional sign, "inf" and "nan";
// the whole text must be the number.
bool parse_number(std::string_view text, float& value);

// The same for a double, for coordinates and angles that are not grid values.
bool parse_number(std::string_view text, double& value);

}  // namespace vellara
