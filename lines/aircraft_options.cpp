/*
 * Registers the aircraft options as plain strings and later turns those strings into numeric
 * limits for the flown profile. CLI11 fills the strings while it parses the command line, so
 * read_aircraft_terms has to run after that. An empty string stands for an option that was not
 * given. Reading stops at the first bad text and returns its message; nullopt means success.
 */
#include "lines/aircraft_options.hpp"

#include <cmath>

#include "cli/numbers.hpp"
#include "driver/aircraft_terms.hpp"

namespace vellara::lines {

// CLI11 keeps references to the strings in `texts`, so it must outlive the parse.
void add_aircraft_options(CLI::App& app, AircraftTexts& texts) {
    // Kept so that the other options can name it in needs(): CLI11 then rejects any of them given
    // without --speed.
    auto* speed_option =
        app.add_option("--speed", texts.speed,
                       "The aircraft's air speed, with its unit: kn, m/s or km/h (\"140kn\"): with --climb-rate or "
                       "--vertical-accel the limits along the lines; alone, the summary's flying time only")
            ->type_name("SPEED");
    app.add_option("--climb-rate", texts.climb,
                   "The aircraft's climb (and descent) rate, ft/min or m/s (\"1000ft/min\"): no leg is steeper than "
                   "100 x rate / (speed + tailwind) %")
        ->type_name("RATE")
        ->needs(speed_option);
    app.add_option("--tailwind", texts.tailwind,
                   "The strongest tailwind to plan for (default 0), with its unit: the ground speed is speed + "
                   "tailwind, the worst case for both limits")
        ->type_name("SPEED")
        ->needs(speed_option);
    app.add_option("--vertical-accel", texts.accel,
                   "The vertical acceleration the aircraft may pull, in g (\"0.1\" or \"0.1g\"): the gradient changes "
                   "by at most G x 9.80665 / ground speed^2 per metre between the middles of two legs")
        ->type_name("G")
        ->needs(speed_option);
    app.add_option("--above-lowest", texts.above_lowest,
                   "How far legs may pass above the lowest profile the limits allow, metres, for fewer waypoints "
                   "(default 0.01: the lowest profile, with a waypoint wherever it bends)")
        ->type_name("M")
        ->needs(speed_option);
}

// `terms` is reset first and filled step by step, so after an error it can be half set, even with
// `given` true. Use it only when nullopt comes back.
std::optional<std::string> read_aircraft_terms(const AircraftTexts& texts, AircraftTerms& terms) {
    const std::string &climb = texts.climb, &speed = texts.speed, &tailwind = texts.tailwind, &accel = texts.accel;
    terms = AircraftTerms();
    if (speed.empty()) return std::nullopt;
    const auto v = aircraft::parse_speed(speed);
    if (!v.ok()) return "--speed: " + v.error;
    // Written as a negation so that NaN is refused too. With the tailwind at 0 or more, the ground
    // speed stays above 0 for the divisions below.
    if (!(v.si > 0.0)) return "--speed: \"" + speed + "\" is not above 0";
    double wind = 0.0;
    if (!tailwind.empty()) {
        const auto w = aircraft::parse_speed(tailwind);
        if (!w.ok()) return "--tailwind: " + w.error;
        if (!(w.si >= 0.0)) return "--tailwind: \"" + tailwind + "\" is below 0";
        wind = w.si;
    }
    terms.speed_text = speed;
    terms.tailwind_text = tailwind;
    terms.ground_speed = v.si + wind;
    // A speed alone is for the summary's flying time: no limit along the lines.
    if (climb.empty() && accel.empty()) return std::nullopt;
    terms.given = true;
    if (!climb.empty()) {
        const auto r = aircraft::parse_rate(climb);
        if (!r.ok()) return "--climb-rate: " + r.error;
        if (!(r.si > 0.0)) return "--climb-rate: \"" + climb + "\" is not above 0";
        terms.climb_text = climb;
        terms.gradient_percent = aircraft::slope_percent(r.si, v.si, wind);
        // The limit is a plain ratio: a 5 m/s climb at 40 m/s with 10 m/s of tailwind is 10 %,
        // stored here as 0.1.
        terms.limits.gradient = *terms.gradient_percent / 100.0;
    }
    // Ground speed counts squared: 0.1 g at 50 m/s allows a change of about 0.00039 per metre, at
    // 40 m/s about 0.00061.
    if (!accel.empty()) {
        const auto g = aircraft::parse_acceleration(accel);
        if (!g.ok()) return "--vertical-accel: \"" + accel + "\" is not a number of g above 0";
        terms.accel_text = accel;
        terms.accel_g = g.si;
        // In the terms of vellara-batch's step change D = G g0 (dx / v)^2 per
        // cell of dx metres: a change of gradient of D / dx over the dx
        // between two cells' middles, so G g0 / v^2 per metre.
        terms.limits.curvature = g.si * aircraft::kStandardGravity / (terms.ground_speed * terms.ground_speed);
    }
    if (!texts.above_lowest.empty()) {
        double metres = 0.0;
        // NaN would pass the test for below 0, so isfinite has to catch it.
        if (!parse_number(texts.above_lowest, metres) || !std::isfinite(metres) || metres < 0.0)
            return "--above-lowest: not a height of 0 m or more: \"" + texts.above_lowest + "\"";
        terms.limits.above_lowest = metres;
    }
    return std::nullopt;
}

}  // namespace vellara::lines
