#pragma once
// The limits of a run in the terms an aircraft is flown by: climb rate, speed,
// tailwind and vertical acceleration, turned into the slope in percent and the
// maximum step change per cell the shaping passes take. Pure functions; every
// quantity in SI units (m/s, m, g as a plain factor).

#include <string>
#include <string_view>

namespace vellara::aircraft {

// Standard gravity, m/s^2.
inline constexpr double kStandardGravity = 9.80665;

// A number with its unit, read from text, in SI units; `error` says what is
// wrong when it could not be read.
struct Reading {
    double si = 0.0;
    std::string error;
    bool ok() const { return error.empty(); }
};

// A speed: a finite number, optional blanks, and one of kn, m/s, km/h
// ("140kn", "140 kn", "7.2m/s"). In m/s.
Reading parse_speed(std::string_view text);
// A vertical rate: a finite number, optional blanks, and one of ft/min, m/s
// ("1000ft/min", "5 m/s"). In m/s.
Reading parse_rate(std::string_view text);

// A vertical acceleration in g: a finite number above 0, optionally with
// "g" ("0.1", "0.1g", "0.1 g"). `si` holds it in g, a plain factor.
Reading parse_acceleration(std::string_view text);

// The slope in percent a climb rate allows at a ground speed of
// speed + tailwind: 100 R / (V + W). The worst case is the highest ground
// speed, so the tailwind is added.
double slope_percent(double climb_rate, double speed, double tailwind = 0.0);

// The maximum step change per cell (in height units per cell) a vertical
// acceleration of `accel_g` g allows at `ground_speed`, over cells of
// `cell_size` metres: D = G * 9.80665 * (cell_size / ground_speed)^2. A
// geographic grid's rows each have their own cell width and so their own D.
double step_change_per_cell(double accel_g, double ground_speed, double cell_size);

}  // namespace vellara::aircraft
