#pragma once
// The grid's coordinate reference system through PROJ: longitude and latitude
// on WGS 84, and heights above the geoid turned into heights above the WGS 84
// ellipsoid with the EGM96 geoid grid (egm96_15.gtx, from Debian's proj-data).

#include <memory>
#include <optional>
#include <string>

#include "lines/drape.hpp"
#include "lines/ellipsoid.hpp"

namespace vellara::lines {

// A plane in metres about a centre: the azimuthal equidistant projection on
// a geographic CRS's ellipsoid, true in distance and azimuth from the centre,
// whose y axis at the centre points to true north. Lines laid out straight on
// it are carried back to the CRS's longitude and latitude.
class LocalPlane {
public:
    ~LocalPlane();
    LocalPlane(const LocalPlane&) = delete;
    LocalPlane& operator=(const LocalPlane&) = delete;
    // Longitude and latitude in the CRS (degrees) to the plane, and back.
    bool to_plane(MapPoint lonlat, MapPoint& out) const;
    bool to_lonlat(MapPoint plane, MapPoint& out) const;

private:
    friend class Geodesy;
    LocalPlane();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Geodesy {
public:
    // `crs` is anything PROJ reads: WKT, "EPSG:26909", a PROJ string. Returns
    // nullptr and sets `why` when PROJ cannot use it.
    static std::unique_ptr<Geodesy> open(const std::string& crs, std::string& why);
    ~Geodesy();
    Geodesy(const Geodesy&) = delete;
    Geodesy& operator=(const Geodesy&) = delete;

    const std::string& name() const { return name_; }            // "NAD83 / UTM zone 9N"
    const std::string& authority() const { return authority_; }  // "EPSG:26909", or empty
    bool geographic() const { return geographic_; }
    double metres_per_unit() const { return metres_per_unit_; }
    // A geographic CRS's ellipsoid, which its degrees are measured on.
    const Ellipsoid& ellipsoid() const { return ellipsoid_; }

    // The plane about `centre` (longitude and latitude in this CRS, which
    // must be geographic); it needs this Geodesy to outlive it.
    std::unique_ptr<LocalPlane> local_plane(MapPoint centre, std::string& why) const;

    // Longitude and latitude on WGS 84, in degrees.
    bool to_lonlat(MapPoint p, double& longitude, double& latitude) const;

    // A transformation from another CRS (e.g. the WGS 84 of a KML or GeoJSON
    // area) into this one; longitude first for a geographic source.
    bool from_other(const std::string& other_crs, MapPoint in, MapPoint& out, std::string& why) const;

    // The height of the EGM96 geoid above the WGS 84 ellipsoid at a place:
    // h(ellipsoid) = H(geoid) + N. The grid is opened on first use; `why`
    // says what is missing when it cannot be.
    std::optional<double> geoid_undulation(double longitude, double latitude, std::string& why) const;

private:
    Geodesy();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string name_, authority_;
    bool geographic_ = false;
    double metres_per_unit_ = 1.0;
    Ellipsoid ellipsoid_;
};

// The name of the geoid grid, for messages and outputs.
inline constexpr const char* kGeoidGrid = "egm96_15.gtx";

}  // namespace vellara::lines
