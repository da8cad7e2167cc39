/*
 * Reads speeds, rates and accelerations typed as text into plain numbers, and holds the two
 * formulas that turn such numbers into limits. Speeds and rates share one parser that differs only
 * by its table of units, while an acceleration has its own because its unit may be left out. A
 * failed reading carries a message and the value 0, so a caller has to test ok() before using the
 * number.
 */
#include "driver/aircraft_terms.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace vellara::aircraft {

namespace {

// A reading is multiplied by `to_si`: 140 kn becomes 140 * 1852 / 3600 = 72.02 m/s.
struct Unit {
    std::string_view name;
    double to_si;
};

// Knots are nautical miles (1852 m) per hour; a foot is 0.3048 m.
constexpr std::array<Unit, 3> kSpeedUnits{{{"kn", 1852.0 / 3600.0}, {"m/s", 1.0}, {"km/h", 1000.0 / 3600.0}}};
constexpr std::array<Unit, 2> kRateUnits{{{"ft/min", 0.3048 / 60.0}, {"m/s", 1.0}}};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

template <std::size_t N>
std::string unit_list(const std::array<Unit, N>& units) {
    // Joins three units as "kn, m/s or km/h" and two as "ft/min or m/s": only the last name gets "
    // or " before it.
    std::string out;
    for (std::size_t k = 0; k < N; ++k) {
        if (k > 0) out.append(k + 1 == N ? " or " : ", ");
        out.append(units[k].name);
    }
    return out;
}

// "speed '140 mph'" and then the complaint.
Reading failure(std::string_view what, std::string_view text, std::string_view complaint) {
    std::string message(what);
    message.append(" '").append(text).append("' ").append(complaint);
    return {0.0, message};
}

template <std::size_t N>
Reading parse(std::string_view text, const std::array<Unit, N>& units, std::string_view what) {
    // The text is trimmed below, but a message quotes it as it was typed.
    const std::string_view original = text;
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    double number = 0.0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes no leading '+'; a sign of its own is fine.
    if (first != last && *first == '+') ++first;
    // Reading stops at the first character that cannot belong to the number, so "140kn" leaves
    // `end` at the "k" and the rest is taken as the unit.
    const auto [end, ec] = std::from_chars(first, last, number);
    if (ec != std::errc() || end == first) return failure(what, original, "does not start with a number");
    // from_chars also accepts "inf" and "nan", which are turned away here.
    if (!std::isfinite(number)) return failure(what, original, "is not a finite number");
    std::string_view unit(end, std::size_t(last - end));
    while (!unit.empty() && is_blank(unit.front())) unit.remove_prefix(1);
    if (unit.empty()) return failure(what, original, std::string("has no unit; give one of ").append(unit_list(units)));
    // Names must match exactly, case included, so "KN" is unknown. The factors in both tables are
    // at most 1, so a finite number stays finite when converted.
    for (const Unit& u : units)
        if (unit == u.name) return {number * u.to_si, {}};
    std::string complaint("has an unknown unit '");
    complaint.append(unit).append("'; give one of ").append(unit_list(units));
    return failure(what, original, complaint);
}

}  // namespace

Reading parse_speed(std::string_view text) { return parse(text, kSpeedUnits, "speed"); }

Reading parse_rate(std::string_view text) { return parse(text, kRateUnits, "rate"); }

Reading parse_acceleration(std::string_view text) {
    const std::string_view original = text;
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    // Only one "g" is taken off. What is left must be a number to its very end, so "0.1 kg"
    // becomes "0.1 k" and is refused by the end != last test below.
    if (!text.empty() && (text.back() == 'g' || text.back() == 'G')) text.remove_suffix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') ++first;
    double number = 0.0;
    const auto [end, ec] = std::from_chars(first, last, number);
    if (ec != std::errc() || end == first || end != last || !std::isfinite(number) || !(number > 0.0))
        return failure("acceleration", original, "is not a number of g above 0");
    return {number, {}};
}

// Climbing 5.08 m/s (1000 ft/min) at 72.02 m/s (140 kn) without wind gives 100 * 5.08 / 72.02 =
// 7.05 percent. Both speeds must be in the same unit as the climb rate, and their sum must not be
// zero.
double slope_percent(double climb_rate, double speed, double tailwind) {
    return 100.0 * climb_rate / (speed + tailwind);
}

// The time to cross one cell enters squared, so half the cell size allows a quarter of the change.
// For 0.1 g at 72.02 m/s over 25 m cells it is 0.347 s, which gives 0.980665 * 0.1205 = 0.118 m.
double step_change_per_cell(double accel_g, double ground_speed, double cell_size) {
    const double seconds_per_cell = cell_size / ground_speed;
    return accel_g * kStandardGravity * seconds_per_cell * seconds_per_cell;
}

}  // namespace vellara::aircraft
