#pragma once
// The aircraft's terms on vellara-lines' command line, read with the same
// units and the same code as vellara-batch's, and turned into the limits the
// flown profile keeps.

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "lines/flight_profile.hpp"

namespace vellara::lines {

struct AircraftTerms {
    bool given = false;
    std::string climb_text, speed_text, tailwind_text, accel_text;  // as typed, for the summary
    double ground_speed = 0.0;                                      // m/s, speed plus tailwind
    std::optional<double> gradient_percent;                         // 100 x climb rate / ground speed
    std::optional<double> accel_g;
    FlightLimits limits;  // with how far legs may pass above the lowest profile
};

// The options as typed.
struct AircraftTexts {
    std::string climb, speed, tailwind, accel, above_lowest;
};

// --climb-rate, --speed, --tailwind, --vertical-accel and --above-lowest,
// into `texts`.
void add_aircraft_options(CLI::App& app, AircraftTexts& texts);

// The texts read into `terms`; the usage error when they cannot be.
std::optional<std::string> read_aircraft_terms(const AircraftTexts& texts, AircraftTerms& terms);

}  // namespace vellara::lines
