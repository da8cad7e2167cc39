#include "lines/survey.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lines/geographic.hpp"
#include "lines/thinning.hpp"

namespace vellara::lines {

double up_to_centimetre(double metres) {
    double cm = std::ceil(metres * 100.0);
    if (cm / 100.0 < metres) cm += 1.0;
    return cm / 100.0;
}

namespace {

// Ellipsoidal altitudes: the geoid altitude plus the geoid's height N at each
// waypoint. N is not linear between waypoints, so a straight leg in
// ellipsoidal heights can sag below (surface + clearance + N) at a point it
// passes. Every point the part passes is checked, and both ends of a leg are
// raised by its largest shortfall; raising only ever lifts the neighbouring
// legs too. Returns the largest raise.
double ellipsoidal_altitudes(const DrapedPart& part, const std::vector<std::size_t>& kept,
                             const std::vector<double>& undulation, double clearance, PartResult& out) {
    std::vector<double> raise(kept.size(), 0.0);
    for (std::size_t w = 0; w + 1 < kept.size(); ++w) {
        const std::size_t i = kept[w], j = kept[w + 1];
        const double ai = part.points[i].surface + clearance + undulation[i];
        const double aj = part.points[j].surface + clearance + undulation[j];
        const double di = part.points[i].distance, dj = part.points[j].distance;
        double shortfall = 0.0;
        for (std::size_t k = i + 1; k < j; ++k) {
            const double chord = ai + (aj - ai) * (part.points[k].distance - di) / (dj - di);
            shortfall = std::max(shortfall, part.points[k].surface + clearance + undulation[k] - chord);
        }
        raise[w] = std::max(raise[w], shortfall);
        raise[w + 1] = std::max(raise[w + 1], shortfall);
    }
    double largest = 0.0;
    for (std::size_t w = 0; w < kept.size(); ++w) {
        const std::size_t k = kept[w];
        out.waypoints[w].altitude = up_to_centimetre(part.points[k].surface + clearance + undulation[k] + raise[w]);
        largest = std::max(largest, raise[w]);
    }
    return largest;
}

}  // namespace

namespace {

// The waypoints thinning keeps, at the clearance above the surface, with
// their longitude and latitude when the grid has a CRS.
bool kept_waypoints(const DrapedPart& part, const std::vector<std::size_t>& kept, double clearance,
                    const Geodesy* geodesy, const std::string& label, PartResult& p, std::string& why) {
    for (std::size_t k : kept) {
        Waypoint w;
        w.at = part.points[k].at;
        w.distance = part.points[k].distance;
        w.surface = part.points[k].surface;
        w.altitude_geoid = up_to_centimetre(w.surface + clearance);
        w.altitude = w.altitude_geoid;
        if (geodesy) {
            if (!geodesy->to_lonlat(w.at, w.longitude, w.latitude)) {
                why = "line " + label + ": PROJ cannot give the longitude and latitude of a waypoint";
                return false;
            }
            w.located = true;
        }
        p.waypoints.push_back(w);
    }
    return true;
}

// The geoid's height above the ellipsoid under every point of the part.
bool undulations(const DrapedPart& part, const Geodesy& geodesy, const std::string& label, std::vector<double>& out,
                 std::string& why) {
    out.resize(part.points.size());
    for (std::size_t k = 0; k < part.points.size(); ++k) {
        double lon = 0.0, lat = 0.0;
        if (!geodesy.to_lonlat(part.points[k].at, lon, lat)) {
            why = "line " + label + ": PROJ cannot give the longitude and latitude of a point";
            return false;
        }
        const std::optional<double> n = geodesy.geoid_undulation(lon, lat, why);
        if (!n) return false;
        out[k] = *n;
    }
    return true;
}

// Each leg's gradient and its lowest height above the surface (and the
// terrain, when given), checked at every crossing.
void judge_legs(const Surface& surface, const Surface* terrain, PartResult& p) {
    p.lowest_above_surface = std::numeric_limits<double>::infinity();
    bool terrain_any = false;
    p.terrain_complete = terrain != nullptr;
    double lowest_terrain = std::numeric_limits<double>::infinity();
    for (std::size_t w = 0; w + 1 < p.waypoints.size(); ++w) {
        const Waypoint& a = p.waypoints[w];
        const Waypoint& b = p.waypoints[w + 1];
        const double run = b.distance - a.distance;
        const double gradient = run > 0.0 ? (b.altitude_geoid - a.altitude_geoid) / run * 100.0 : 0.0;
        p.steepest_climb = std::max(p.steepest_climb, gradient);
        p.steepest_descent = std::min(p.steepest_descent, gradient);
        const PathCheck s = check_path(surface, a.at, a.altitude_geoid, b.at, b.altitude_geoid);
        if (s.any) p.lowest_above_surface = std::min(p.lowest_above_surface, s.lowest);
        if (!terrain) continue;
        const PathCheck t = check_path(*terrain, a.at, a.altitude_geoid, b.at, b.altitude_geoid);
        if (!t.complete) p.terrain_complete = false;
        if (t.any) {
            terrain_any = true;
            lowest_terrain = std::min(lowest_terrain, t.lowest);
        }
    }
    if (p.waypoints.size() == 1) p.lowest_above_surface = p.waypoints[0].altitude_geoid - p.waypoints[0].surface;
    if (terrain_any) p.lowest_above_terrain = lowest_terrain;
}

}  // namespace

bool survey(const Surface& surface, const Surface* terrain, const std::vector<PlannedLine>& lines,
            const SurveyRequest& request, const Geodesy* geodesy, SurveyResult& result, std::string& why) {
    result = SurveyResult();
    result.located = geodesy != nullptr;
    const double clearance = request.clearance;
    if (request.heights == HeightReference::Ellipsoid && !geodesy) {
        why = "ellipsoidal heights need the grid's CRS";
        return false;
    }
    for (const PlannedLine& plan : lines) {
        LineResult line;
        line.plan = plan;
        const DrapedLine draped = drape(surface, plan.vertices, request.metres_per_unit, plan.passing);
        line.length = draped.length;
        for (const Gap& gap : draped.gaps) {
            const bool leading = gap.from <= 0.0, trailing = gap.to >= draped.length;
            if (plan.trim_ends && (leading || trailing)) continue;
            line.gaps.push_back(gap);
        }
        int index = 0;
        for (const DrapedPart& part : draped.parts) {
            PartResult p;
            p.index = ++index;
            p.start = part.start();
            p.end = part.end();
            p.points_before = part.points.size();
            p.cells_crossed = part.points.size() - 1;
            for (std::size_t k = 1; k + 1 < part.points.size(); ++k)
                if (part.points[k].passing) --p.cells_crossed;
            const std::vector<std::size_t> kept =
                keep_on_course(surface, part.points, thin(part.points, clearance), clearance, request.course_metres);
            if (!kept_waypoints(part, kept, clearance, geodesy, plan.label, p, why)) return false;
            if (request.heights == HeightReference::Ellipsoid) {
                std::vector<double> undulation;
                if (!undulations(part, *geodesy, plan.label, undulation, why)) return false;
                result.ellipsoid_raise =
                    std::max(result.ellipsoid_raise, ellipsoidal_altitudes(part, kept, undulation, clearance, p));
            }
            judge_legs(surface, terrain, p);
            p.over_limit = request.max_waypoints > 0 && std::int64_t(p.waypoints.size()) > request.max_waypoints;
            line.parts.push_back(std::move(p));
        }
        result.lines.push_back(std::move(line));
    }
    return true;
}

std::string FlownPart::name() const {
    return line->parts.size() > 1 ? line->plan.label + " part " + std::to_string(part->index) : line->plan.label;
}

std::vector<FlownPart> mission_order(const SurveyResult& result) {
    std::vector<FlownPart> order;
    for (bool ties : {false, true}) {
        bool backwards = false;
        for (const LineResult& line : result.lines) {
            if (line.plan.tie != ties || line.parts.empty()) continue;
            if (backwards) {
                for (auto p = line.parts.rbegin(); p != line.parts.rend(); ++p) order.push_back({&line, &*p, true});
            } else {
                for (const PartResult& p : line.parts) order.push_back({&line, &p, false});
            }
            backwards = !backwards;
        }
    }
    return order;
}

std::vector<Transit> check_transits(const Surface& surface, const std::vector<FlownPart>& order) {
    std::vector<Transit> out;
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
        const FlownPart& a = order[k];
        const FlownPart& b = order[k + 1];
        const Waypoint& from = a.reversed ? a.part->waypoints.front() : a.part->waypoints.back();
        const Waypoint& to = b.reversed ? b.part->waypoints.back() : b.part->waypoints.front();
        const PathCheck c = check_path(surface, from.at, from.altitude_geoid, to.at, to.altitude_geoid);
        Transit t;
        t.from = a.name();
        t.to = b.name();
        t.checked = c.complete;
        t.lowest_above_surface = c.any ? c.lowest : 0.0;
        out.push_back(t);
    }
    return out;
}

}  // namespace vellara::lines
