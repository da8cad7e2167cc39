#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "raster/raster.hpp"

namespace vellara {
namespace {

constexpr double kWgs84A = 6378137.0, kWgs84InvF = 298.257223563;

// Worked out apart from the code, through the semi-minor axis b = a (1 - f)
// instead of the eccentricity: with D = a^2 cos^2 phi + b^2 sin^2 phi,
// N = a^2 / sqrt(D) and M = (a b)^2 / D^(3/2). In python3:
//   a=6378137.0; f=1/298.257223563; b=a*(1-f)
//   for lat in (0.0, 45.0, 60.0, -33.5):
//       p=math.radians(lat); c=math.cos(p); s=math.sin(p); D=a*a*c*c+b*b*s*s
//       print(a*a/math.sqrt(D)*c*math.pi/180, (a*b)**2/D**1.5*math.pi/180)
// They agree with the published lengths of a degree (at 45 degrees, 78.847 km
// along the parallel and 111.132 km along the meridian).
TEST(Geodesy, DegreeLengthsOnWgs84MatchHandComputedValues) {
    const struct {
        double latitude, east_west, north_south;
    } cases[] = {
        {0.0, 111319.49079327358, 110574.27582159436},
        {45.0, 78846.83509397812, 111131.77741417564},
        {60.0, 55800.00157243614, 111412.28745777943},
        {-33.5, 92922.54371694528, 110913.38772461268},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latitude);
        EXPECT_NEAR(east_west_metres(c.latitude, 1.0, kWgs84A, kWgs84InvF), c.east_west, 1e-6);
        EXPECT_NEAR(north_south_metres(c.latitude, 1.0, kWgs84A, kWgs84InvF), c.north_south, 1e-6);
    }
    // The CPRM grid's cells, 0.00982 degrees, at 45 degrees.
    EXPECT_NEAR(east_west_metres(45.0, 0.00982, kWgs84A, kWgs84InvF), 774.2759206228652, 1e-8);
    EXPECT_NEAR(north_south_metres(45.0, 0.00982, kWgs84A, kWgs84InvF), 1091.314054207205, 1e-8);
}

TEST(Geodesy, OnASphereBothRadiiAreTheRadius) {
    const double r = 6371000.0, rad = std::numbers::pi / 180;
    for (double lat : {0.0, 30.0, 71.25}) {
        EXPECT_NEAR(east_west_metres(lat, 0.5, r, 0.0), r * std::cos(lat * rad) * 0.5 * rad, 1e-7);
        EXPECT_NEAR(north_south_metres(lat, 0.5, r, 0.0), r * 0.5 * rad, 1e-7);
    }
}

}  // namespace
}  // namespace vellara
