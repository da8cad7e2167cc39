#include "lines/survey.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "driver/aircraft_terms.hpp"
#include "lines/geographic.hpp"

namespace vellara::lines {

// Rounds towards positive infinity, so a height never loses clearance: 12.341 becomes 12.35 and
// -3.456 becomes -3.45.
double up_to_centimetre(double metres) {
    double cm = std::ceil(metres * 100.0);
    // The product can round down onto a whole number of centimetres, which ceil then leaves alone.
    // Comparing the quotient with the input catches that and adds one more centimetre.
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
double ellipsoidal_altitudes(const DrapedPart& part, const PartProfile& flown, const std::vector<double>& under_points,
                             const std::vector<double>& under_waypoints, double clearance, PartResult& out) {
    const std::size_t count = flown.waypoints.size();
    std::vector<double> raise(count, 0.0);
    std::size_t k = 0;
    for (std::size_t w = 0; w + 1 < count; ++w) {
        const double ai = flown.heights[w] + under_waypoints[w];
        const double aj = flown.heights[w + 1] + under_waypoints[w + 1];
        const double di = flown.waypoints[w].distance, dj = flown.waypoints[w + 1].distance;
        double shortfall = 0.0;
        for (; k < part.points.size() && part.points[k].distance < dj; ++k) {
            if (!(part.points[k].distance > di)) continue;
            const double chord = ai + (aj - ai) * (part.points[k].distance - di) / (dj - di);
            shortfall = std::max(shortfall, part.points[k].surface + clearance + under_points[k] - chord);
        }
        raise[w] = std::max(raise[w], shortfall);
        raise[w + 1] = std::max(raise[w + 1], shortfall);
    }
    double largest = 0.0;
    for (std::size_t w = 0; w < count; ++w) {
        out.waypoints[w].altitude = up_to_centimetre(flown.heights[w] + under_waypoints[w] + raise[w]);
        largest = std::max(largest, raise[w]);
    }
    return largest;
}

}  // namespace

namespace {

// The waypoints of the flown profile, with their longitude and latitude
// when the grid has a CRS.
bool kept_waypoints(const PartProfile& flown, const Geodesy* geodesy, const std::string& label, PartResult& p,
                    std::string& why) {
    for (std::size_t k = 0; k < flown.waypoints.size(); ++k) {
        Waypoint w;
        w.at = flown.waypoints[k].at;
        w.distance = flown.waypoints[k].distance;
        w.surface = flown.waypoints[k].surface;
        w.altitude_geoid = up_to_centimetre(flown.heights[k]);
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
bool undulations(const std::vector<DrapedPoint>& points, const Geodesy& geodesy, const std::string& label,
                 std::vector<double>& out, std::string& why) {
    out.resize(points.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
        double lon = 0.0, lat = 0.0;
        if (!geodesy.to_lonlat(points[k].at, lon, lat)) {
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
// terrain, when given), checked at every crossing; at each waypoint between
// two legs, the vertical acceleration the change of gradient needs.
void judge_legs(const Surface& surface, const Surface* terrain, const SurveyRequest& request, PartResult& p) {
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
        p.shortest_leg = std::min(p.shortest_leg.value_or(run), run);
        if (w > 0 && request.ground_speed > 0.0) {
            const Waypoint& before = p.waypoints[w - 1];
            const double back = a.distance - before.distance;
            const double previous = back > 0.0 ? (a.altitude_geoid - before.altitude_geoid) / back : 0.0;
            const double change = std::fabs(gradient / 100.0 - previous) / (0.5 * (back + run));
            const double accel = change * request.ground_speed * request.ground_speed / aircraft::kStandardGravity;
            p.largest_accel = std::max(p.largest_accel.value_or(0.0), accel);
            if (change > request.limits.curvature) p.over_accel = true;
        }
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
    p.steepest_gradient = std::max(p.steepest_climb, -p.steepest_descent);
    if (p.steepest_gradient / 100.0 > request.limits.gradient) p.over_gradient = true;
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
            FlightLimits limits = request.limits;
            limits.course_metres = request.course_metres;
            const PartProfile flown = fly_part(surface, part, clearance, limits, request.cell);
            if (!flown.solved) result.unsolved_parts += 1;
            if (!kept_waypoints(flown, geodesy, plan.label, p, why)) return false;
            if (request.heights == HeightReference::Ellipsoid) {
                std::vector<double> under_points, under_waypoints;
                if (!undulations(part.points, *geodesy, plan.label, under_points, why)) return false;
                if (!undulations(flown.waypoints, *geodesy, plan.label, under_waypoints, why)) return false;
                result.ellipsoid_raise =
                    std::max(result.ellipsoid_raise,
                             ellipsoidal_altitudes(part, flown, under_points, under_waypoints, clearance, p));
            }
            judge_legs(surface, terrain, request, p);
            p.over_limit = request.max_waypoints > 0 && std::int64_t(p.waypoints.size()) > request.max_waypoints;
            line.parts.push_back(std::move(p));
        }
        result.lines.push_back(std::move(line));
    }
    result.transits = plan_transits(surface, mission_order(result), clearance);
    return true;
}

std::string FlownPart::name() const {
    return line->parts.size() > 1 ? line->plan.label + " part " + std::to_string(part->index) : line->plan.label;
}

// Flies the lines not marked as ties first, then the ties, alternating direction from line to
// line. If the second line has two parts, its part 2 comes before part 1, both reversed. The
// entries point into result, which must outlive them and keep its vectors unchanged.
std::vector<FlownPart> mission_order(const SurveyResult& result) {
    std::vector<FlownPart> order;
    for (bool ties : {false, true}) {
        bool backwards = false;
        for (const LineResult& line : result.lines) {
            // Lines without parts are skipped before the direction flips, so they don't disturb
            // the alternation.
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

namespace {

// A copy of `end` at `level` above the geoid: where the aircraft climbs to, or
// descends from, above a part's end. The requested reference's altitude keeps
// the end's own difference from the geoid altitude.
Waypoint raised(const Waypoint& end, double level) {
    Waypoint w = end;
    w.altitude_geoid = level;
    w.altitude = up_to_centimetre(level + (end.altitude - end.altitude_geoid));
    return w;
}

// The least height above the surface of the legs through `chain`, over data;
// a leg that stays above one place (a climb) is as low as its lower end.
double lowest_of(const Surface& surface, const std::vector<const Waypoint*>& chain) {
    double lowest = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
        const Waypoint& a = *chain[k];
        const Waypoint& b = *chain[k + 1];
        const PathCheck c = check_path(surface, a.at, a.altitude_geoid, b.at, b.altitude_geoid);
        if (c.any) lowest = std::min(lowest, c.lowest);
        if (a.at.x == b.at.x && a.at.y == b.at.y)
            lowest = std::min(lowest, std::min(a.altitude_geoid, b.altitude_geoid) - a.surface);
    }
    return lowest;
}

}  // namespace

std::vector<Transit> plan_transits(const Surface& surface, const std::vector<FlownPart>& order, double clearance) {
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
        t.over_no_data = !c.complete;
        t.highest_surface = c.seen ? c.highest : std::max(from.surface, to.surface);
        if (c.any) t.straight_lowest = c.lowest;
        // Over data only, the straight leg is kept when it clears. Anywhere
        // else the way flies at the highest cell it passes plus the
        // clearance; both ends already stand at the clearance above their own
        // cells, so only the one below that level gets a waypoint above it.
        if (!(c.complete && c.lowest >= clearance)) {
            t.level = up_to_centimetre(t.highest_surface + clearance);
            if (t.level > from.altitude_geoid) {
                t.via.push_back(raised(from, t.level));
                t.climb = t.level - from.altitude_geoid;
            }
            if (t.level > to.altitude_geoid) {
                t.via.push_back(raised(to, t.level));
                t.descent = t.level - to.altitude_geoid;
            }
        }
        std::vector<const Waypoint*> chain{&from};
        for (const Waypoint& w : t.via) chain.push_back(&w);
        chain.push_back(&to);
        t.lowest_above_surface = lowest_of(surface, chain);
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace vellara::lines
