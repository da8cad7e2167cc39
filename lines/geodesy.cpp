/*
 * Wraps PROJ handles that share one context, owned by the Geodesy that creates it. Opening reduces
 * a CRS text to its horizontal part, settles its unit or ellipsoid, and builds the transformation
 * to WGS 84, giving up at the first step that fails. The CRS kept there is the target of later
 * transformations from other systems, which are built on demand and cached, as is the geoid grid.
 * Planes for geographic CRSs are PROJ projections made on that same context. Failures come back as
 * false, null or an empty optional, and output points are written only on success.
 */
#include "lines/geodesy.hpp"

#include <proj.h>

#include <cmath>
#include <cstdio>
#include <map>

namespace vellara::lines {

namespace {

struct PjDeleter {
    void operator()(PJ* p) const { proj_destroy(p); }
};
using Pj = std::unique_ptr<PJ, PjDeleter>;

// Reads the context's latest error, so call it before any further PROJ call on that context. Code
// 0, or a code without text, gives the fallback wording.
std::string last_error(PJ_CONTEXT* ctx) {
    const int code = proj_context_errno(ctx);
    const char* text = code != 0 ? proj_context_errno_string(ctx, code) : nullptr;
    return text ? text : "unknown PROJ error";
}

// PROJ marks a failed transformation by filling the coordinate with HUGE_VAL. Only x and y are
// tested; a caller that needs z tests it itself.
bool finite_coord(const PJ_COORD& c) {
    return std::isfinite(c.xyzt.x) && std::isfinite(c.xyzt.y) && c.xyzt.x != HUGE_VAL && c.xyzt.y != HUGE_VAL;
}

}  // namespace

struct Geodesy::Impl {
    PJ_CONTEXT* ctx = nullptr;
    Pj crs;            // the horizontal CRS of the grid
    Pj to_wgs84;       // grid CRS -> WGS 84 longitude, latitude (degrees)
    mutable Pj geoid;  // vgridshift over EGM96, radians in
    mutable std::string geoid_error;
    mutable bool geoid_tried = false;
    // Keyed by the exact text, so two spellings of one CRS make two entries. Const methods fill
    // this map and the geoid members without a lock, so one Geodesy must not serve two threads at
    // once.
    mutable std::map<std::string, Pj> from;  // other CRS -> grid CRS

    ~Impl() {
        // Members are destroyed only after this body ends, which would be after the context has
        // gone; each PJ is therefore released here first.
        from.clear();
        geoid.reset();
        to_wgs84.reset();
        crs.reset();
        if (ctx) proj_context_destroy(ctx);
    }
};

Geodesy::Geodesy() : impl_(std::make_unique<Impl>()) {}
Geodesy::~Geodesy() = default;

std::unique_ptr<Geodesy> Geodesy::open(const std::string& text, std::string& why) {
    std::unique_ptr<Geodesy> g(new Geodesy());
    Impl& m = *g->impl_;
    m.ctx = proj_context_create();
    if (!m.ctx) {
        why = "PROJ could not start";
        return nullptr;
    }
    // With the network off, PROJ uses only the grid files installed on the machine.
    proj_context_set_enable_network(m.ctx, 0);
    proj_log_level(m.ctx, PJ_LOG_NONE);
    Pj crs(proj_create(m.ctx, text.c_str()));
    if (!crs) {
        why = "PROJ does not read this CRS: " + last_error(m.ctx);
        return nullptr;
    }
    // Heights come from the grid, not from a vertical CRS: keep the
    // horizontal part of a compound CRS, and the CRS a bound CRS wraps.
    for (int guard = 0; guard < 4; ++guard) {
        const PJ_TYPE type = proj_get_type(crs.get());
        if (type == PJ_TYPE_COMPOUND_CRS) {
            // The argument is evaluated before reset() frees the old CRS, so reading from it here
            // is fine. Index 0 is the horizontal component. For a compound CRS whose first part is
            // bound, pass one takes that part, pass two its source, and pass three breaks.
            crs.reset(proj_crs_get_sub_crs(m.ctx, crs.get(), 0));
        } else if (type == PJ_TYPE_BOUND_CRS) {
            crs.reset(proj_get_source_crs(m.ctx, crs.get()));
        } else {
            break;
        }
        if (!crs) {
            why = "PROJ cannot take the horizontal CRS apart: " + last_error(m.ctx);
            return nullptr;
        }
    }
    const PJ_TYPE type = proj_get_type(crs.get());
    g->geographic_ = type == PJ_TYPE_GEOGRAPHIC_2D_CRS || type == PJ_TYPE_GEOGRAPHIC_3D_CRS;
    // Also turns away a CRS still compound or bound after the four passes above.
    if (!g->geographic_ && type != PJ_TYPE_PROJECTED_CRS) {
        why = "not a projected or geographic CRS";
        return nullptr;
    }
    if (const char* name = proj_get_name(crs.get())) g->name_ = name;
    if (const char* auth = proj_get_id_auth_name(crs.get(), 0)) {
        if (const char* code = proj_get_id_code(crs.get(), 0)) g->authority_ = std::string(auth) + ":" + code;
    }
    if (Pj cs{proj_crs_get_coordinate_system(m.ctx, crs.get())}) {
        double factor = 1.0;
        const char* unit = nullptr;
        // The factor converts the first axis's unit to SI: metres for a projected CRS (0.3048 for
        // the international foot), radians for a geographic one.
        if (proj_cs_get_axis_info(m.ctx, cs.get(), 0, nullptr, nullptr, nullptr, &factor, &unit, nullptr, nullptr) &&
            factor > 0.0) {
            if (!g->geographic_) g->metres_per_unit_ = factor;
            // The grid's cells are read as degrees: a CRS in grads or
            // radians would put them somewhere else on the earth.
            constexpr double kDegree = 3.14159265358979323846 / 180.0;
            // For degrees the ratio is 1; for grads it is 0.9, which is refused.
            if (g->geographic_ && std::fabs(factor / kDegree - 1.0) > 1e-9) {
                why = std::string("a geographic CRS whose angles are not degrees (") + (unit ? unit : "?") +
                      "): its cells cannot be read as degrees";
                return nullptr;
            }
        }
    }
    if (g->geographic_) {
        Pj ellipsoid(proj_get_ellipsoid(m.ctx, crs.get()));
        double a = 0.0, b = 0.0, inverse_flattening = 0.0;
        int computed = 0;
        // The negated comparisons also catch NaN, and b <= a keeps the flattening from going
        // negative; a sphere gives 0.
        if (!ellipsoid ||
            !proj_ellipsoid_get_parameters(m.ctx, ellipsoid.get(), &a, &b, &computed, &inverse_flattening) ||
            !(a > 0.0) || !(b > 0.0) || !(b <= a)) {
            why = "PROJ gives no ellipsoid for this geographic CRS: " + last_error(m.ctx);
            return nullptr;
        }
        g->ellipsoid_ = {a, (a - b) / a};
    }
    Pj wgs84(proj_create(m.ctx, "EPSG:4326"));
    // A null from any step passes down the chain, so the one test of norm covers all three.
    Pj op(wgs84 ? proj_create_crs_to_crs_from_pj(m.ctx, crs.get(), wgs84.get(), nullptr, nullptr) : nullptr);
    // EPSG:4326 is defined latitude first; normalizing puts longitude, or easting, in x on both
    // sides.
    Pj norm(op ? proj_normalize_for_visualization(m.ctx, op.get()) : nullptr);
    if (!norm) {
        why = "PROJ has no way from this CRS to WGS 84: " + last_error(m.ctx);
        return nullptr;
    }
    m.crs = std::move(crs);
    m.to_wgs84 = std::move(norm);
    return g;
}

struct LocalPlane::Impl {
    // Created on the Geodesy's context, which is why the plane must not outlive it.
    Pj projection;  // radians in, metres out
};

LocalPlane::LocalPlane() : impl_(std::make_unique<Impl>()) {}
LocalPlane::~LocalPlane() = default;

namespace {
constexpr double kRadians = 3.14159265358979323846 / 180.0;
}  // namespace

bool LocalPlane::to_plane(MapPoint lonlat, MapPoint& out) const {
    // A bare projection, unlike the normalized CRS transformations, works in radians, hence the
    // scaling here and in the inverse.
    const PJ_COORD c =
        proj_trans(impl_->projection.get(), PJ_FWD, proj_coord(lonlat.x * kRadians, lonlat.y * kRadians, 0.0, 0.0));
    if (!finite_coord(c)) return false;
    out = {c.xy.x, c.xy.y};
    return true;
}

bool LocalPlane::to_lonlat(MapPoint plane, MapPoint& out) const {
    const PJ_COORD c = proj_trans(impl_->projection.get(), PJ_INV, proj_coord(plane.x, plane.y, 0.0, 0.0));
    if (!finite_coord(c)) return false;
    out = {c.lp.lam / kRadians, c.lp.phi / kRadians};
    return true;
}

std::unique_ptr<LocalPlane> Geodesy::local_plane(MapPoint centre, std::string& why) const {
    // Written as a negation so that a NaN latitude is refused too.
    if (!geographic_ || !(std::fabs(centre.y) <= 90.0) || !std::isfinite(centre.x)) {
        why = "no plane about this place";
        return nullptr;
    }
    // %.17g carries a double through text exactly and takes at most 24 characters, so four of them
    // and the fixed text fit.
    char def[320];
    // +over: longitudes are not wrapped to [-180, 180], so a grid held in
    // 0 to 360 stays where its cells are.
    std::snprintf(def, sizeof def, "+proj=aeqd +lat_0=%.17g +lon_0=%.17g +a=%.17g +b=%.17g +units=m +over", centre.y,
                  centre.x, ellipsoid_.semi_major, ellipsoid_.semi_major * (1.0 - ellipsoid_.flattening));
    std::unique_ptr<LocalPlane> plane(new LocalPlane());
    plane->impl_->projection.reset(proj_create(impl_->ctx, def));
    if (!plane->impl_->projection) {
        why = "PROJ cannot make a plane about the survey: " + last_error(impl_->ctx);
        return nullptr;
    }
    return plane;
}

bool Geodesy::to_lonlat(MapPoint p, double& longitude, double& latitude) const {
    // HUGE_VAL as the time means that no epoch is given.
    PJ_COORD c = proj_coord(p.x, p.y, 0.0, HUGE_VAL);
    c = proj_trans(impl_->to_wgs84.get(), PJ_FWD, c);
    if (!finite_coord(c)) return false;
    longitude = c.xy.x;
    latitude = c.xy.y;
    return true;
}

bool Geodesy::from_other(const std::string& other, MapPoint in, MapPoint& out, std::string& why) const {
    Impl& m = *impl_;
    auto found = m.from.find(other);
    if (found == m.from.end()) {
        Pj source(proj_create(m.ctx, other.c_str()));
        Pj op(source ? proj_create_crs_to_crs_from_pj(m.ctx, source.get(), m.crs.get(), nullptr, nullptr) : nullptr);
        Pj norm(op ? proj_normalize_for_visualization(m.ctx, op.get()) : nullptr);
        // A failure is not cached: the next call with the same text tries again.
        if (!norm) {
            why = "PROJ has no way from that CRS to the grid's: " + last_error(m.ctx);
            return false;
        }
        found = m.from.emplace(other, std::move(norm)).first;
    }
    PJ_COORD c = proj_trans(found->second.get(), PJ_FWD, proj_coord(in.x, in.y, 0.0, HUGE_VAL));
    if (!finite_coord(c)) {
        why = "a point lies outside what the grid's CRS can hold";
        return false;
    }
    out = {c.xy.x, c.xy.y};
    return true;
}

std::optional<double> Geodesy::geoid_undulation(double longitude, double latitude, std::string& why) const {
    Impl& m = *impl_;
    if (!m.geoid_tried) {
        // Set before the attempt, so a missing grid is looked for once and later calls return the
        // stored message.
        m.geoid_tried = true;
        // multiplier=1: the forward step adds the grid's value, N, to the
        // height above the geoid, giving the height above the ellipsoid.
        const std::string def = std::string("+proj=vgridshift +grids=") + kGeoidGrid + " +multiplier=1";
        m.geoid.reset(proj_create(m.ctx, def.c_str()));
        if (!m.geoid)
            m.geoid_error = std::string("the EGM96 geoid grid ") + kGeoidGrid +
                            " cannot be opened (Debian's proj-data package has it): " + last_error(m.ctx);
    }
    if (!m.geoid) {
        why = m.geoid_error;
        return std::nullopt;
    }
    // The height going in is 0, so the z coming out is N itself: where N is -20, the result is
    // -20.
    PJ_COORD c = proj_coord(longitude * kRadians, latitude * kRadians, 0.0, HUGE_VAL);
    c = proj_trans(m.geoid.get(), PJ_FWD, c);
    if (!std::isfinite(c.xyz.z) || c.xyz.z == HUGE_VAL) {
        why = "the geoid grid has no value at this place";
        return std::nullopt;
    }
    return c.xyz.z;
}

}  // namespace vellara::lines
