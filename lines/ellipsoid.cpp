/*
 * Solves the inverse geodesic with PROJ's C routines, leaving `out` untouched on failure.
 */
#include "lines/ellipsoid.hpp"

#include <geodesic.h>

#include <cmath>

namespace vellara::lines {

bool geodesic(const Ellipsoid& e, double lon1, double lat1, double lon2, double lat2, Geodesic& out) {
    geod_geodesic g{};
    geod_init(&g, e.semi_major, e.flattening);
    double metres = 0.0, azimuth = 0.0, back = 0.0;
    // PROJ takes latitude before longitude, the reverse of this function's parameters.
    geod_inverse(&g, lat1, lon1, lat2, lon2, &metres, &azimuth, &back);
    if (!std::isfinite(metres) || !std::isfinite(azimuth)) return false;
    const double turned = azimuth < 0.0 ? azimuth + 360.0 : azimuth + 0.0;  // + 0.0 writes -0 as 0
    out.metres = metres;
    // A tiny negative azimuth such as -1e-20 plus 360 rounds to exactly 360.0.
    out.azimuth = turned >= 360.0 ? 0.0 : turned;
    return true;
}

}  // namespace vellara::lines
