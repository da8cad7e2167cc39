// Aircraft terms turned into the run's limits, worked by hand.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "driver/aircraft_terms.hpp"

namespace vellara::aircraft {
namespace {

struct ReadingCase {
    const char* text;
    bool speed;         // parse as a speed, else as a rate
    double si;          // m/s, when it reads
    const char* error;  // part of the message, when it does not
};

TEST(AircraftTerms, ReadsValuesWithTheirUnits) {
    const ReadingCase cases[] = {
        {"140kn", true, 140.0 * 1852.0 / 3600.0, nullptr},
        {"140 kn", true, 140.0 * 1852.0 / 3600.0, nullptr},
        {"  72.5  m/s ", true, 72.5, nullptr},
        {"7.2m/s", false, 7.2, nullptr},
        {"250km/h", true, 250.0 / 3.6, nullptr},
        {"1000ft/min", false, 5.08, nullptr},
        {"+1e3 ft/min", false, 5.08, nullptr},
        {"-3 m/s", false, -3.0, nullptr},
        {"140", true, 0.0, "has no unit; give one of kn, m/s or km/h"},
        {"1000", false, 0.0, "has no unit; give one of ft/min or m/s"},
        {"140 mph", true, 0.0, "unknown unit 'mph'; give one of kn, m/s or km/h"},
        {"1000 ft/min", true, 0.0, "unknown unit 'ft/min'"},
        {"140 kn", false, 0.0, "unknown unit 'kn'; give one of ft/min or m/s"},
        {"140KN", true, 0.0, "unknown unit 'KN'"},
        {"kn", true, 0.0, "does not start with a number"},
        {"", false, 0.0, "does not start with a number"},
        {"inf kn", true, 0.0, "is not a finite number"},
        {"nan m/s", false, 0.0, "is not a finite number"},
    };
    for (const ReadingCase& c : cases) {
        const Reading r = c.speed ? parse_speed(c.text) : parse_rate(c.text);
        if (c.error) {
            EXPECT_FALSE(r.ok()) << c.text;
            EXPECT_NE(r.error.find(c.error), std::string::npos) << c.text << ": " << r.error;
            EXPECT_NE(r.error.find(std::string("'") + c.text + "'"), std::string::npos) << r.error;
        } else {
            EXPECT_TRUE(r.ok()) << c.text << ": " << r.error;
            EXPECT_NEAR(r.si, c.si, 1e-12 * std::fabs(c.si)) << c.text;
        }
    }
}

TEST(AircraftTerms, SlopeFromClimbRateSpeedAndTailwind) {
    const double kn = 1852.0 / 3600.0, ft_min = 0.3048 / 60.0;
    struct Case {
        double rate, speed, tailwind, percent;
    } cases[] = {
        // 1000 ft/min is 5.08 m/s, 140 kn 72.0222 m/s: 7.05338 %, shown as 7.05 %.
        {1000 * ft_min, 140 * kn, 0, 7.053379},
        // A tailwind makes the ground speed higher and the slope shallower.
        {1000 * ft_min, 140 * kn, 20 * kn, 6.171706},
        {5.0, 50.0, 0.0, 10.0},
        {5.0, 40.0, 10.0, 10.0},
    };
    for (const Case& c : cases) EXPECT_NEAR(slope_percent(c.rate, c.speed, c.tailwind), c.percent, 5e-6);
    char shown[16];
    std::snprintf(shown, sizeof shown, "%.2f", slope_percent(1000 * ft_min, 140 * kn));
    EXPECT_STREQ(shown, "7.05");
}

TEST(AircraftTerms, StepChangeFromVerticalAcceleration) {
    // By hand: 0.1 g at 140 kn over 25 m cells. 140 kn = 72.0222 m/s, a cell
    // takes 25 / 72.0222 = 0.347115 s, squared 0.120489 s^2, times 0.1 x
    // 9.80665 m/s^2: 0.118159 m per cell.
    EXPECT_NEAR(step_change_per_cell(0.1, 140.0 * 1852.0 / 3600.0, 25.0), 0.118159, 1e-6);
    // 1 g at 10 m/s over 10 m cells: a second per cell, 9.80665.
    EXPECT_DOUBLE_EQ(step_change_per_cell(1.0, 10.0, 10.0), 9.80665);
    // Cells half as wide (a geographic row towards a pole): a quarter of it.
    EXPECT_DOUBLE_EQ(step_change_per_cell(1.0, 10.0, 5.0), 9.80665 / 4.0);
}

}  // namespace
}  // namespace vellara::aircraft
