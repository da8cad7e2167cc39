/*
 * Works out the ground distance between neighbouring cells and derives from it the limits the
 * shaping passes take. cell_geometry() settles the kind of grid first; derive_limits() then fills
 * the uniform limits, and for a geographic grid a table entry per row as well. There the uniform
 * limits stand for the columns. set_step_change_from_acceleration() can replace the step change
 * afterwards, and has to run before shaping(), which puts together what the passes are given.
 */
#include "driver/cell_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include "driver/aircraft_terms.hpp"

namespace vellara {

namespace {

// WGS 84, for a grid in degrees whose CRS is not known.
constexpr double kWgs84SemiMajor = 6378137.0;
constexpr double kWgs84InverseFlattening = 298.257223563;

std::string number(double v) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.6g", v);
    return buffer;
}

std::string metres(double v) { return number(v) + " m"; }

std::string degrees(double v) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.5f", v);
    return buffer;
}

std::string crs_name(const CrsFacts& crs) {
    if (!crs.known) return "no CRS";
    return crs.authority.empty() ? crs.name : crs.name + ", " + crs.authority;
}

}  // namespace

bool cell_geometry(const Georeference& georef, std::int32_t nv, CellUnits units, CellGeometry& out, std::string& why) {
    out = CellGeometry();
    out.crs = crs_facts(georef.crs_wkt);
    // Automatic follows the CRS and treats a grid without one as stored. Degrees makes the grid
    // geographic unless a known CRS is projected, which is refused just below, and AsStored
    // ignores the CRS.
    const bool geographic =
        units == CellUnits::Degrees || (units == CellUnits::Automatic && out.crs.known && out.crs.geographic);
    if (units == CellUnits::Degrees && out.crs.known && !out.crs.geographic) {
        why =
            "--cell-units degrees: the grid's CRS (" + crs_name(out.crs) + ") is projected, its cells are not degrees";
        return false;
    }
    if (!geographic) {
        const bool projected = units == CellUnits::Automatic && out.crs.known;
        out.kind = projected ? CellGeometry::Kind::Projected : CellGeometry::Kind::AsStored;
        // The CRS's unit counts only in Automatic mode. A unit that is zero, negative, infinite or
        // not a number falls back to 1, which leaves DE as it is.
        const double unit = projected && std::isfinite(out.crs.linear_unit_metres) && out.crs.linear_unit_metres > 0.0
                                ? out.crs.linear_unit_metres
                                : 1.0;
        // The slope's distance stays in CRS units while the valley width's is in metres. For DE =
        // 100 and a unit of 0.3048 m the pair is {100, 30.48}.
        out.uniform = {georef.de, unit == 1.0 ? georef.de : georef.de * unit};
        if (out.kind == CellGeometry::Kind::AsStored)
            out.description = "cell size " + metres(georef.de) + " (DE, taken as metres both ways)";
        else
            out.description = "cell size DE = " + number(georef.de) + " CRS units (" + crs_name(out.crs) + ")" +
                              (unit == 1.0 ? std::string(" in metres, both ways")
                                           : ", " + metres(georef.de * unit) + " for the valley width");
        return true;
    }

    // The axis and the flattening are chosen by the same test, so they always come from one
    // ellipsoid, never half from the CRS and half from WGS 84.
    const double a = out.crs.known && out.crs.semi_major_metres > 0.0 ? out.crs.semi_major_metres : kWgs84SemiMajor;
    const double inverse_flattening =
        out.crs.known && out.crs.semi_major_metres > 0.0 ? out.crs.inverse_flattening : kWgs84InverseFlattening;
    if (georef.rotation_degrees != 0.0) {
        why = "a rotated grid in degrees: its rows do not run east-west, so no metric cell size can be taken for them";
        return false;
    }
    // Written as !(x > 0) so that a NaN size is refused as well; a plain x <= 0 would let it
    // through.
    if (!(georef.de > 0.0) || !(georef.dv > 0.0) || !std::isfinite(georef.de) || !std::isfinite(georef.dv)) {
        why = "a grid in degrees needs positive cell sizes in both directions";
        return false;
    }
    out.kind = CellGeometry::Kind::Geographic;
    const std::size_t rows = std::size_t(std::max(nv, 0));
    out.rows.resize(rows);
    out.row_latitudes.resize(rows);
    double smallest_north_south = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
        const double latitude = georef.y0 + double(i) * georef.dv;
        // The negated form also stops a NaN latitude. With y0 = 89.5 and dv = 0.25, row 3 lies at
        // 90 and is accepted, row 4 at 90.25 fails. By then `out` is partly filled, so callers
        // must go by the return value.
        if (!(std::fabs(latitude) <= 90.0)) {
            why = "row " + std::to_string(i + 1) + " lies at latitude " + degrees(latitude) +
                  ", beyond the poles: the grid's cells are not degrees";
            return false;
        }
        out.row_latitudes[i] = latitude;
        const double east_west = east_west_metres(latitude, georef.de, a, inverse_flattening);
        out.rows[i] = {east_west, east_west};
        const double north_south = north_south_metres(latitude, georef.dv, a, inverse_flattening);
        // A degree of latitude varies in length on an ellipsoid, and a column crosses all the
        // rows. The smallest length gives the tightest height step, so one value serves the whole
        // column. The first row seeds the minimum.
        if (i == 0 || north_south < smallest_north_south) smallest_north_south = north_south;
    }
    out.columns = {smallest_north_south, smallest_north_south};
    std::string ellipsoid = out.crs.known ? crs_name(out.crs) : "no CRS: WGS 84 assumed";
    // front() and back() need at least one row. A grid without rows still succeeds, with an empty
    // description and a column spacing of zero.
    if (rows > 0) {
        out.description = "geographic cells of " + degrees(georef.de) + " x " + degrees(georef.dv) + " degrees (" +
                          ellipsoid + "): along rows " + metres(out.rows.front().slope_cell) + " at row 1 (latitude " +
                          degrees(out.row_latitudes.front()) + ") to " + metres(out.rows.back().slope_cell) +
                          " at row " + std::to_string(rows) + " (latitude " + degrees(out.row_latitudes.back()) +
                          "); along columns " + metres(smallest_north_south) + ", the smallest any column meets";
    }
    return true;
}

DerivedLimits derive_limits(const CellGeometry& geometry, const RUN_PARAMETERS& parameters) {
    DerivedLimits d;
    d.valley_stage = parameters.valley_width > 0.0f;
    const ProfileSpacing& every = geometry.kind == CellGeometry::Kind::Geographic ? geometry.columns : geometry.uniform;
    // Exactly the windowed program's numbers when the spacing is DE itself.
    d.plain.cell_size = float(every.width_cell);
    d.plain.width_in_cells = width_in_cells(parameters.valley_width, d.plain.cell_size);
    // The step uses the slope's distance, not the metric one: 5 % over the {100, 30.48} spacing
    // allows 5 height units per cell, while a 500 m valley is divided by 30.48.
    d.plain.max_height_step = max_height_step(parameters.slope, every.slope_cell);
    d.plain.max_step_change = parameters.rate_of_change;
    // Other kinds leave by_row false and the tables empty, so shaping() gives rows and columns the
    // same limits.
    if (geometry.kind != CellGeometry::Kind::Geographic) return d;
    d.by_row = true;
    d.row_steps.reserve(geometry.rows.size());
    d.row_widths.reserve(geometry.rows.size());
    for (const ProfileSpacing& row : geometry.rows) {
        d.row_steps.push_back(max_height_step(parameters.slope, row.slope_cell));
        d.row_widths.push_back(width_in_cells(parameters.valley_width, float(row.width_cell)));
    }
    return d;
}

ShapingLimits DerivedLimits::shaping(bool within_limits_stage) const {
    ShapingLimits limits = ShapingLimits::uniform(plain, valley_stage);
    // Only the rows are overridden; the columns keep the uniform values. row_changes is empty
    // unless the step change was set from an acceleration.
    if (by_row) {
        limits.rows.max_height_step_by_profile = row_steps;
        limits.row_valleys.width_in_cells_by_profile = row_widths;
        limits.rows.max_step_change_by_profile = row_changes;
    }
    // uniform() has already derived `within` from the uniform limits. It is derived again now that
    // the row tables are in place, or the limits stage would miss them.
    limits.within = WithinLimitsParameters::matching(limits.rows, limits.columns);
    limits.within_limits_stage = within_limits_stage;
    return limits;
}

void DerivedLimits::set_step_change_from_acceleration(const CellGeometry& geometry, double accel_g,
                                                      double ground_speed) {
    const ProfileSpacing& every = geometry.kind == CellGeometry::Kind::Geographic ? geometry.columns : geometry.uniform;
    // The acceleration is in metres, so this takes the metric width_cell even where the slope
    // works in CRS units.
    plain.max_step_change = float(aircraft::step_change_per_cell(accel_g, ground_speed, every.width_cell));
    // Clearing first lets the method be called again without appending a second set of rows, and
    // drops old row values when the geometry is not geographic.
    row_changes.clear();
    if (geometry.kind != CellGeometry::Kind::Geographic) return;
    for (const ProfileSpacing& row : geometry.rows)
        row_changes.push_back(float(aircraft::step_change_per_cell(accel_g, ground_speed, row.width_cell)));
}

// Starting from the uniform value brings the columns of a geographic grid into the comparison. For
// other kinds the table is empty and that value is the answer; the three methods below work the
// same way.
float DerivedLimits::min_step() const {
    float v = plain.max_height_step;
    for (float s : row_steps) v = std::min(v, s);
    return v;
}

float DerivedLimits::max_step() const {
    float v = plain.max_height_step;
    for (float s : row_steps) v = std::max(v, s);
    return v;
}

std::int32_t DerivedLimits::min_width() const {
    std::int32_t v = plain.width_in_cells;
    for (std::int32_t w : row_widths) v = std::min(v, w);
    return v;
}

std::int32_t DerivedLimits::max_width() const {
    std::int32_t v = plain.width_in_cells;
    for (std::int32_t w : row_widths) v = std::max(v, w);
    return v;
}

}  // namespace vellara
