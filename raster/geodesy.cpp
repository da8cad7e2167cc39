// Lengths on an ellipsoid, for grids whose cells are degrees: the radius of
// curvature in the prime vertical N and in the meridian M at latitude phi,
//   N = a / sqrt(1 - e2 sin^2 phi),  M = a (1 - e2) / (1 - e2 sin^2 phi)^(3/2),
// with e2 = f (2 - f). A parallel at phi has radius N cos phi.

#include <cmath>
#include <numbers>

#include "raster/raster.hpp"

namespace vellara {

namespace {

constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;

double eccentricity_squared(double inverse_flattening) {
    if (inverse_flattening == 0) return 0;  // a sphere
    const double f = 1.0 / inverse_flattening;
    return f * (2.0 - f);
}

}  // namespace

double east_west_metres(double latitude_degrees, double longitude_step_degrees, double a, double inverse_flattening) {
    const double phi = latitude_degrees * kRadiansPerDegree;
    const double e2 = eccentricity_squared(inverse_flattening);
    const double s = std::sin(phi);
    const double n = a / std::sqrt(1.0 - e2 * s * s);
    return n * std::cos(phi) * (longitude_step_degrees * kRadiansPerDegree);
}

double north_south_metres(double latitude_degrees, double latitude_step_degrees, double a, double inverse_flattening) {
    const double phi = latitude_degrees * kRadiansPerDegree;
    const double e2 = eccentricity_squared(inverse_flattening);
    const double s = std::sin(phi);
    const double w = 1.0 - e2 * s * s;
    const double m = a * (1.0 - e2) / (w * std::sqrt(w));
    return m * (latitude_step_degrees * kRadiansPerDegree);
}

}  // namespace vellara
