/*
 * Measures the flown parts of a survey against the surface and writes the results as a text table
 * and as JSON. planner_figures cuts every leg between neighbouring waypoints into pieces on which
 * the surface has one value, then draws medians, percentiles and tolerance shares from those
 * pieces, weighted by their length. It also adds up the distance on lines, the transits between
 * flown parts and the time. The two writers measure nothing themselves: they format the figures
 * together with the request, so they need the same request the figures were made with. Each line's
 * figures keep a pointer into the SurveyResult, which must therefore outlive them.
 */
#include "lines/planner_summary.hpp"

#include <geodesic.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <sstream>

#include "lines/mission.hpp"
#include "lines/outputs.hpp"

namespace vellara::lines {

namespace {

using Json = nlohmann::ordered_json;

// A stretch of a leg inside one sampling square: the height above the
// surface plus the clearance goes linearly from `from` to `to` over
// `length` metres.
struct Piece {
    // All in metres. The heights are signed: above zero the leg is higher than surface plus
    // clearance, below zero it is lower. Since from may exceed to on a descending leg, readers
    // take the min and max first.
    double from = 0.0, to = 0.0, length = 0.0;
};

// The share of a piece at or below `x`.
double share_up_to(const Piece& p, double x) {
    // A level piece has lo equal to hi, and the two tests settle it before the division could be
    // by zero. A piece from 3 down to -1 has, at x = 0, a share of (0 + 1) / (3 + 1) = 0.25.
    const double lo = std::min(p.from, p.to), hi = std::max(p.from, p.to);
    if (x >= hi) return 1.0;
    if (x < lo) return 0.0;
    return (x - lo) / (hi - lo);
}

// The share of the total length whose height lies from lo to hi, both ends included; 0 when there
// is no length at all.
double share_between(std::span<const Piece> pieces, double lo, double hi) {
    double inside = 0.0, total = 0.0;
    for (const Piece& p : pieces) {
        total += p.length;
        const double a = std::min(p.from, p.to), b = std::max(p.from, p.to);
        // A level piece counts whole or not at all, as the overlap formula would divide by zero.
        if (b == a) {
            if (a >= lo && a <= hi) inside += p.length;
            continue;
        }
        // The height changes evenly along the piece, so the overlap in height is also the overlap
        // in length: 100 m climbing from 0 to 4, with limits -1 and 1, has 100 * 1 / 4 = 25 m
        // inside. A negative overlap means the piece misses the band.
        const double overlap = std::min(b, hi) - std::max(a, lo);
        if (overlap > 0.0) inside += p.length * overlap / (b - a);
    }
    return total > 0.0 ? inside / total : 0.0;
}

// The least height at which the share of the distance at or below it
// reaches `q`, to a tenth of a millimetre (the outputs give centimetres).
double quantile(std::span<const Piece> pieces, double total, double lo, double hi, double q) {
    // Bisection: lo and hi must start as the least and greatest height of the pieces. hi moves
    // only to a height that reaches the share, which is why hi is returned and not the middle.
    // With 60 m level at 0 and 40 m level at 2, the first middle is 1 with 60 m below: enough for
    // q = 0.5, so hi drops towards 0, but not for q = 0.95, so lo rises and the result stays 2.
    while (hi - lo > 1e-4) {
        const double mid = lo + (hi - lo) / 2.0;
        double below = 0.0;
        for (const Piece& p : pieces) below += p.length * share_up_to(p, mid);
        (below >= q * total ? hi : lo) = mid;
    }
    return hi;
}

// Median, 95th percentile and maximum by distance flown, so a long piece weighs more than a short
// one. The maximum is exact; the other two come from the bisection.
Spread spread_of(std::span<const Piece> pieces) {
    Spread s;
    double total = 0.0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const Piece& p : pieces) {
        total += p.length;
        lo = std::min({lo, p.from, p.to});
        hi = std::max({hi, p.from, p.to});
    }
    // With no pieces lo and hi are still infinite, so the bisection must not be reached.
    if (!(total > 0.0)) return s;
    s.any = true;
    s.max = hi;
    s.median = quantile(pieces, total, lo, hi, 0.5);
    s.p95 = quantile(pieces, total, lo, hi, 0.95);
    return s;
}

// Appends the pieces of the leg from a to b to out, leaving what is already there, so that one
// vector can gather a whole line.
void add_leg_pieces(const Surface& surface, const Waypoint& a, const Waypoint& b, const PlannerRequest& request,
                    std::vector<Piece>& out) {
    const std::array<MapPoint, 2> leg{a.at, b.at};
    const DrapedLine draped = drape(surface, leg, request.metres_per_unit);
    // A leg without length has no pieces, and flown divides by this length.
    if (!(draped.length > 0.0)) return;
    // The leg's geoid altitude d metres from a, on the straight climb or descent between the two
    // waypoints.
    auto flown = [&](double d) { return a.altitude_geoid + (b.altitude_geoid - a.altitude_geoid) * d / draped.length; };
    for (const DrapedPart& part : draped.parts) {
        for (std::size_t k = 0; k + 1 < part.points.size(); ++k) {
            const DrapedPoint& p = part.points[k];
            const DrapedPoint& q = part.points[k + 1];
            const double length = q.distance - p.distance;
            if (!(length > 0.0)) continue;
            // Between two crossings the leg lies in one square (or along one
            // side), whose value its midpoint samples.
            const MapPoint mid{p.at.x + (q.at.x - p.at.x) / 2.0, p.at.y + (q.at.y - p.at.y) / 2.0};
            // The ends of a piece lie on the border between squares, where the sample could come
            // from either side; the midpoint avoids that.
            const Sample s = sample_point(surface, surface.frame.to_grid(mid));
            // Without a surface value the stretch is left out entirely, so it counts neither for
            // nor against the tolerance.
            if (!s.any) continue;
            const double base = s.height + request.clearance;
            out.push_back({flown(p.distance) - base, flown(q.distance) - base, length});
        }
    }
}

// Azimuth at a of the WGS 84 geodesic to b, clockwise from true north, at least 0 and below 360.
// Empty when either end has no longitude and latitude or both coincide, as there is no direction
// then.
std::optional<double> geodesic_azimuth(const Waypoint& a, const Waypoint& b) {
    if (!a.located || !b.located) return std::nullopt;
    geod_geodesic wgs84{};
    geod_init(&wgs84, 6378137.0, 1.0 / 298.257223563);
    double distance = 0.0, azimuth = 0.0, back = 0.0;
    geod_inverse(&wgs84, a.latitude, a.longitude, b.latitude, b.longitude, &distance, &azimuth, &back);
    if (!(distance > 0.0)) return std::nullopt;
    // geod_inverse gives azimuths from -180 to 180, so -90 becomes 270. Adding 0.0 turns a
    // negative zero into plain zero, and a tiny negative azimuth whose sum rounds to 360 is caught
    // on return.
    const double turned = azimuth < 0.0 ? azimuth + 360.0 : azimuth + 0.0;
    return turned >= 360.0 ? 0.0 : turned;
}

// Headings to the thousandth of a degree, 359.9996 written as 0.000.
std::string heading_text(double h) {
    double r = std::round(h * 1000.0) / 1000.0;
    if (r >= 360.0) r -= 360.0;
    return fixed(r, 3);
}

Json spread_json(const Spread& s) {
    if (!s.any) return nullptr;
    return {{"median_m", s.median}, {"p95_m", s.p95}, {"max_m", s.max}};
}

// Longitude and latitude keep their keys and become null when the survey is not located, so the
// shape stays the same.
Json place_json(const Waypoint& w, bool located) {
    Json j = {{"easting", w.at.x}, {"northing", w.at.y}};
    j["longitude"] = located ? Json(w.longitude) : Json(nullptr);
    j["latitude"] = located ? Json(w.latitude) : Json(nullptr);
    return j;
}

std::string duration_text(double seconds) {
    // Rounding up to whole minutes comes before the split into hours, so the minutes never show as
    // 60: 3541 s gives 60 minutes, written as 1 h 00 min (3541 s).
    const double minutes = std::ceil(seconds / 60.0);
    const double hours = std::floor(minutes / 60.0);
    char text[96];
    std::snprintf(text, sizeof text, "%.0f h %02.0f min (%.0f s)", hours, minutes - hours * 60.0, std::ceil(seconds));
    return text;
}

}  // namespace

PlannerFigures planner_figures(const Surface& surface, const SurveyResult& result, const PlannerRequest& request) {
    PlannerFigures f;
    std::vector<Piece> all;
    for (const LineResult& line : result.lines) {
        if (line.parts.empty()) continue;
        LineFigures l;
        l.line = &line;
        std::vector<Piece> pieces;
        for (const PartResult& part : line.parts) {
            (line.plan.tie ? f.tie : f.traverse) += part.end - part.start;
            for (std::size_t w = 0; w + 1 < part.waypoints.size(); ++w)
                add_leg_pieces(surface, part.waypoints[w], part.waypoints[w + 1], request, pieces);
        }
        // Start and end follow the line's own direction, even if the mission flies it reversed,
        // and span any gap between its parts. Every part must have at least one waypoint here.
        l.start = line.parts.front().waypoints.front();
        l.end = line.parts.back().waypoints.back();
        l.grid_heading = grid_heading(l.start.at, l.end.at);
        Geodesic along;
        if (surface.geographic &&
            geodesic(*surface.geographic, l.start.at.x, l.start.at.y, l.end.at.x, l.end.at.y, along))
            l.grid_heading = along.azimuth;
        l.true_heading = geodesic_azimuth(l.start, l.end);
        l.above = spread_of(pieces);
        if (request.tolerance && l.above.any) {
            l.within = share_between(pieces, -*request.tolerance, *request.tolerance);
            // A share exactly equal to the required one is enough. Lines without any surface value
            // have no share and are not listed as short.
            if (*l.within < request.required_share) f.short_lines.push_back(line.plan.label);
        }
        // The pieces are pooled because the survey's median cannot be had from the medians of its
        // lines.
        all.insert(all.end(), pieces.begin(), pieces.end());
        f.lines.push_back(l);
    }
    const std::vector<FlownPart> order = mission_order(result);
    // Writing k + 1 < size rather than k < size - 1 matters: on an empty order the unsigned
    // subtraction would wrap around.
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
        const FlownPart& a = order[k];
        const FlownPart& b = order[k + 1];
        // A reversed part is left at its first waypoint and entered at its last, so both ends of
        // the transit depend on the direction flown.
        const MapPoint from = (a.reversed ? a.part->waypoints.front() : a.part->waypoints.back()).at;
        const MapPoint to = (b.reversed ? b.part->waypoints.back() : b.part->waypoints.front()).at;
        const double metres = leg_metres(surface, from, to, request.metres_per_unit);
        if (std::isfinite(metres)) f.transit += metres;
    }
    if (request.speed) f.seconds = (f.traverse + f.tie + f.transit) / *request.speed;
    f.above = spread_of(all);
    if (request.tolerance && f.above.any) f.within = share_between(all, -*request.tolerance, *request.tolerance);
    return f;
}

std::string planner_text(const PlannerFigures& f, const PlannerRequest& request, bool located) {
    auto place = [&](double v) { return request.degrees ? degrees(v) : metres(v); };
    std::ostringstream s;
    s << "\nline kilometres: traverse " << fixed(f.traverse / 1000.0, 3) << ", tie " << fixed(f.tie / 1000.0, 3)
      << ", transit " << fixed(f.transit / 1000.0, 3) << " (straight between the flown parts, in mission order), total "
      << fixed((f.traverse + f.tie + f.transit) / 1000.0, 3) << "\n";
    for (const MeasuredSpacing& m : request.spacing)
        s << (m.tie ? "tie" : "traverse")
          << " spacing on the ellipsoid, between neighbouring lines at their middles: " << fixed(m.least, 3) << " to "
          << fixed(m.most, 3) << " m over " << m.pairs << " pairs (asked " << fixed(m.asked, 3) << " m)\n";
    if (f.seconds)
        s << "time at " << request.speed_text << " (" << fixed(*request.speed, 2)
          << " m/s, no wind, no turns): " << duration_text(*f.seconds) << "\n";
    if (f.above.any)
        s << "height above surface + clearance along the legs: median " << fixed(f.above.median, 2) << " m, p95 "
          << fixed(f.above.p95, 2) << " m, max " << fixed(f.above.max, 2) << " m\n";
    // A share is present only if a tolerance was requested, which makes the dereference below
    // valid.
    if (f.within) {
        s << "within " << fixed(request.clearance, 2) << " +/- " << fixed(*request.tolerance, 2)
          << " m of the surface: " << fixed(*f.within * 100.0, 1) << " % of the survey; lines under "
          << fixed(request.required_share * 100.0, 1) << " %: " << f.short_lines.size() << " of " << f.lines.size();
        for (std::size_t k = 0; k < f.short_lines.size(); ++k) s << (k == 0 ? " (" : ", ") << f.short_lines[k];
        s << (f.short_lines.empty() ? "" : ")") << "\n";
    }
    // The optional headings follow the same conditions and order as the cells of each row below;
    // change both together.
    s << "\nline        start easting  start northing     end easting    end northing  heading";
    if (located) s << "     true  start longitude  start latitude    end longitude    end latitude";
    s << "  median m     p95 m     max m";
    if (request.tolerance) s << "  within %";
    s << "\n";
    for (const LineFigures& l : f.lines) {
        char row[512];
        std::snprintf(row, sizeof row, "%-10s %15s %15s %15s %15s %8s", l.line->plan.label.c_str(),
                      place(l.start.at.x).c_str(), place(l.start.at.y).c_str(), place(l.end.at.x).c_str(),
                      place(l.end.at.y).c_str(), heading_text(l.grid_heading).c_str());
        s << row;
        if (located) {
            std::snprintf(row, sizeof row, " %8s %16s %15s %16s %15s",
                          l.true_heading ? heading_text(*l.true_heading).c_str() : "-",
                          degrees(l.start.longitude).c_str(), degrees(l.start.latitude).c_str(),
                          degrees(l.end.longitude).c_str(), degrees(l.end.latitude).c_str());
            s << row;
        }
        if (l.above.any) {
            std::snprintf(row, sizeof row, " %9.2f %9.2f %9.2f", l.above.median, l.above.p95, l.above.max);
        } else {
            std::snprintf(row, sizeof row, " %9s %9s %9s", "-", "-", "-");
        }
        s << row;
        if (request.tolerance) {
            std::snprintf(row, sizeof row, " %9s", l.within ? fixed(*l.within * 100.0, 1).c_str() : "-");
            s << row;
        }
        s << "\n";
    }
    return s.str();
}

// Keys appear in the order they are set here. What was not requested or could not be measured is
// null rather than absent. Numbers are unrounded, and shares are fractions where the text gives
// percentages.
std::string planner_json(const PlannerFigures& f, const PlannerRequest& request, bool located) {
    Json j;
    j["traverse_m"] = f.traverse;
    j["tie_m"] = f.tie;
    j["transit_m"] = f.transit;
    j["total_m"] = f.traverse + f.tie + f.transit;
    j["speed_m_s"] = request.speed ? Json(*request.speed) : Json(nullptr);
    j["time_s"] = f.seconds ? Json(*f.seconds) : Json(nullptr);
    j["above_surface_plus_clearance"] = spread_json(f.above);
    j["tolerance_m"] = request.tolerance ? Json(*request.tolerance) : Json(nullptr);
    j["required_share"] = request.tolerance ? Json(request.required_share) : Json(nullptr);
    j["within_tolerance_share"] = f.within ? Json(*f.within) : Json(nullptr);
    j["lines_short"] = f.short_lines;
    // Made an array explicitly, so that no measured spacing gives an empty list and not null.
    Json spacing = Json::array();
    for (const MeasuredSpacing& m : request.spacing)
        spacing.push_back({{"family", m.tie ? "tie" : "traverse"},
                           {"asked_m", m.asked},
                           {"least_m", m.least},
                           {"most_m", m.most},
                           {"pairs", m.pairs}});
    j["spacing"] = spacing;
    Json lines = Json::array();
    for (const LineFigures& l : f.lines) {
        lines.push_back({{"line", l.line->plan.label},
                         {"tie", l.line->plan.tie},
                         {"start", place_json(l.start, located)},
                         {"end", place_json(l.end, located)},
                         {"heading_grid_deg", l.grid_heading},
                         {"heading_true_deg", l.true_heading ? Json(*l.true_heading) : Json(nullptr)},
                         {"above_surface_plus_clearance", spread_json(l.above)},
                         {"within_tolerance_share", l.within ? Json(*l.within) : Json(nullptr)}});
    }
    j["lines"] = lines;
    // Line ids need not be UTF-8: their stray bytes become U+FFFD.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vellara::lines
