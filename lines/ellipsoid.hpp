#pragma once
// Distances and azimuths on an ellipsoid, by PROJ's geodesic functions: what
// a grid whose cells are degrees of longitude and latitude is measured with.

namespace vellara::lines {

struct Ellipsoid {
    double semi_major = 6378137.0;            // metres
    double flattening = 1.0 / 298.257223563;  // 0: a sphere
};

// The geodesic from (longitude, latitude) 1 to 2, in degrees: its length in
// metres and its azimuth at the start, clockwise from true north in
// [0, 360). False when PROJ gives no finite answer.
struct Geodesic {
    double metres = 0.0;
    double azimuth = 0.0;
};
bool geodesic(const Ellipsoid& e, double lon1, double lat1, double lon2, double lat2, Geodesic& out);

}  // namespace vellara::lines
