#pragma once
// How far apart the cells of a grid lie on the ground, profile by profile,
// and the limits a run derives from that. The windowed program reads one
// cell size, DE, as metres in both directions; the command-line programs do
// the same unless the grid's CRS says otherwise: a geographic grid's cells
// are degrees, whose east-west size shrinks with latitude, so each row gets
// its own metric size and every column the smallest it meets.

#include <cstdint>
#include <string>
#include <vector>

#include "driver/run.hpp"
#include "raster/raster.hpp"

namespace vellara {

enum class CellUnits {
    Automatic,  // as the CRS says; as stored when there is none
    Degrees,    // a geographic grid whatever the CRS says (WGS 84 when it has none)
    AsStored,   // the plain reading: DE in metres, both directions
};

// The spacing a profile's limits are taken over.
struct ProfileSpacing {
    double slope_cell = 0.0;  // the distance the slope's step spans: CRS units, metres for a geographic grid
    double width_cell = 0.0;  // the same in metres, which the valley width is divided by
};

struct CellGeometry {
    enum class Kind { AsStored, Projected, Geographic };
    Kind kind = Kind::AsStored;
    ProfileSpacing uniform;            // AsStored and Projected: every row and column
    std::vector<ProfileSpacing> rows;  // Geographic: one per row profile (vector)
    ProfileSpacing columns;            // Geographic: every column
    CrsFacts crs;
    std::vector<double> row_latitudes;  // Geographic: degrees, one per row
    // One line for --verbose, the report and the JSON: which sizes were used and why.
    std::string description;
};

// Works out the geometry. Fails (false, `why` set) for a geographic grid
// that is rotated or reaches beyond the poles, or when `units` asks for
// degrees on a projected CRS.
bool cell_geometry(const Georeference& georef, std::int32_t nv, CellUnits units, CellGeometry& out, std::string& why);

// The limits of a run, owning the per-profile tables the passes read.
struct DerivedLimits {
    RunDerived plain;              // the uniform limits, or for a geographic grid those of its columns
    std::vector<float> row_steps;  // Geographic: S per row profile
    std::vector<std::int32_t> row_widths;
    std::vector<float> row_changes;  // D per row profile, when D depends on the cell width; else empty
    bool by_row = false;
    bool valley_stage = false;

    // The limits of the passes, and of the limits stage when it is to run.
    ShapingLimits shaping(bool within_limits_stage = false) const;
    // D from a vertical acceleration of `accel_g` g at `ground_speed` m/s:
    // per cell width, each row its own on a geographic grid.
    void set_step_change_from_acceleration(const CellGeometry& geometry, double accel_g, double ground_speed);
    // The smallest and largest step and width over the rows and columns.
    float min_step() const, max_step() const;
    std::int32_t min_width() const, max_width() const;
};

DerivedLimits derive_limits(const CellGeometry& geometry, const RUN_PARAMETERS& parameters);

}  // namespace vellara
