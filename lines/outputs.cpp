/*
 * Builds the survey's CSV, KML, ground station plan and summaries as strings, and holds the number
 * and name writers they share. The CSV and the summaries follow the lines as stored, while the
 * plan and the KML's transits follow the mission order. KML and plan carry geoid altitudes
 * whatever reference was asked for; the CSV carries the requested one. Coordinates are written so
 * that they read back exactly, and other figures in the texts are rounded for reading. Both
 * summaries take their sums from the same totals.
 */
#include "lines/outputs.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <sstream>

#include "lines/mission.hpp"
#include "raster/raster.hpp"

namespace vellara::lines {

namespace {
using Json = nlohmann::ordered_json;
}  // namespace

std::string fixed(double v, int decimals) {
    char text[64];
    // The buffer's size is passed on, so an extremely large value is cut short rather than written
    // past the end.
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// Coordinates as the shortest decimals that read back as the very number the
// legs were checked with: on a short steep leg even a tenth of a millimetre
// moves a crossing enough to take the leg below the clearance.
std::string coordinate(double v) {
    // Wide enough for any finite double without an exponent: the largest has 309 digits before the
    // point, the smallest need some 324 after it.
    char text[400];
    // The fixed format rules out exponents, so 0.00001 is not written as 1e-05, which some
    // importers would not read.
    const std::to_chars_result r = std::to_chars(std::begin(text), std::end(text), v, std::chars_format::fixed);
    return r.ec == std::errc() ? std::string(text, r.ptr) : fixed(v, 17);
}
std::string metres(double v) { return coordinate(v); }
std::string degrees(double v) { return coordinate(v); }
// Altitudes are already rounded up to the centimetre: two decimals hold them
// exactly.
std::string altitude(double v) { return fixed(v, 2); }
// Both units go through coordinate(double), so a position reads back exactly in either of them.
std::string coordinate(double v, const OutputContext& context) { return context.geographic ? degrees(v) : metres(v); }

double heading(MapPoint a, MapPoint b, const OutputContext& context) {
    // A plane heading is right for projected coordinates only. In degrees it would be skewed: at
    // latitude 60, one degree east and one north is a heading of about 26, not 45.
    if (!context.geographic) return grid_heading(a, b);
    Geodesic g;
    // Takes longitude before latitude, matching x and y in a geographic grid. Where no geodesic
    // can be computed the heading is written as 0.
    return geodesic(*context.geographic, a.x, a.y, b.x, b.y, g) ? g.azimuth : 0.0;
}

// A CSV field as RFC 4180 has it: in quotes, with its quotes doubled, when it
// holds a comma, a quote or a line break.
std::string csv_field(const std::string& text) {
    // Plain text goes out unchanged, so ordinary line numbers stay without quotes.
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        // Adds the extra quote; the line below adds the character itself. The label 10"A becomes
        // "10""A".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// JSON is UTF-8; a file name or a line id need not be, and its bytes that are
// not become U+FFFD rather than an exception.
std::string json_text(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }

std::string part_name(const LineResult& line, const PartResult& part) {
    // The part number appears only when no-data or the like has left a line with several parts:
    // "10" alone, but "10 part 2" among several.
    return line.parts.size() > 1 ? line.plan.label + " part " + std::to_string(part.index) : line.plan.label;
}

namespace {

std::string coordinates_text(const OutputContext& c) {
    // This text tells the reader what the coordinate columns mean, so a missing CRS is stated
    // openly, with placed and unplaced grids kept apart.
    if (c.crs_name.empty())
        return c.placed ? "projected coordinates only: the grid has no CRS, so no longitude or latitude"
                        : "coordinates relative to the centre of the grid's first cell: the grid is not placed and has "
                          "no CRS";
    const std::string crs = c.crs_name + (c.crs_authority.empty() ? "" : " (" + c.crs_authority + ")");
    if (c.geographic)
        return "eastings and northings are the grid's own longitude and latitude in " + crs +
               ", degrees; longitude and latitude on WGS 84";
    return "eastings and northings in " + crs + "; longitude and latitude on WGS 84";
}

// What the KML and the plan hold, which are above the geoid whatever was asked.
std::string mean_sea_level_text(const OutputContext& c) {
    std::string text = "altitudes above the geoid (mean sea level), as the surface grid holds its heights";
    // The requested reference cannot be honoured in these formats, so the text says so instead of
    // leaving the reader to assume ellipsoidal heights.
    if (c.heights == HeightReference::Ellipsoid)
        text += "; ellipsoidal heights were asked for, but this format's altitudes are above mean sea level";
    return text;
}

// What a way between two lines does, for the summary and the KML.
std::string transit_text(const Transit& t) {
    std::string text;
    // A straight way reports its lowest clearance. One that climbs reports its level and then why
    // the straight way was not taken.
    if (!t.climbs()) {
        text = "straight, at least " + fixed(t.lowest_above_surface, 2) + " m above the surface";
    } else {
        text = "level at " + altitude(t.level) + " m";
        // Climb and descent are named only when above zero, as the level may equal the altitude at
        // one of the two ends.
        if (t.climb > 0.0) text += ", climbing " + fixed(t.climb, 2) + " m above the end of " + t.from;
        if (t.descent > 0.0) text += ", descending " + fixed(t.descent, 2) + " m above the start of " + t.to;
        // A negative value means the straight way would go into the ground, so the sign is turned
        // into words: -3.5 reads "3.50 m below the surface". With no value, nothing is said about
        // the straight way.
        if (t.straight_lowest && *t.straight_lowest < 0.0)
            text += "; straight, it would pass " + fixed(-*t.straight_lowest, 2) + " m below the surface";
        else if (t.straight_lowest)
            text += "; straight, it would pass " + fixed(*t.straight_lowest, 2) + " m above the surface";
    }
    text += "; highest cell passed " + fixed(t.highest_surface, 2) + " m";
    if (t.over_no_data) text += "; crosses no-data or leaves the grid";
    return text;
}

// Null keeps a value that is unknown or does not apply apart from a real 0.
Json number_or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// The aircraft's limits, in words, with the terms they came from.
std::string aircraft_text(const AircraftTerms& a) {
    std::string text = "aircraft limits along the lines (ground speed " + fixed(a.ground_speed, 2) + " m/s, " +
                       a.speed_text + (a.tailwind_text.empty() ? "" : " with a tailwind of " + a.tailwind_text) + "):";
    // Either limit may be absent. Each is written only when set, and the semicolon below only when
    // both are.
    if (a.gradient_percent) text += " gradient at most " + fixed(*a.gradient_percent, 4) + " % (" + a.climb_text + ")";
    if (a.gradient_percent && a.accel_g) text += ";";
    if (a.accel_g)
        text += " vertical acceleration at most " + fixed(*a.accel_g, 4) + " g: gradient change at most " +
                fixed(a.limits.curvature * 1e6, 3) + " x 1e-6 per metre between the middles of two legs";
    text += "; legs at most " + fixed(a.limits.above_lowest, 2) + " m above the lowest profile within them";
    return text;
}

// The part's steepest gradient and largest acceleration, marked where over.
std::string limits_columns(const PartResult& part) {
    char row[160];
    // The mark is "!" or a blank, never nothing, so the columns stay aligned. A dash stands for a
    // value that was not found. The strings made by fixed() live until the end of this statement,
    // so their c_str() pointers hold for the call.
    std::snprintf(row, sizeof row, " %11.3f%s %8s%s %15s", part.steepest_gradient, part.over_gradient ? "!" : " ",
                  part.largest_accel ? fixed(*part.largest_accel, 4).c_str() : "-", part.over_accel ? "!" : " ",
                  part.shortest_leg ? fixed(*part.shortest_leg, 2).c_str() : "-");
    std::string text = row;
    if (part.over_gradient) text += "  over the gradient limit";
    if (part.over_accel) text += "  over the acceleration limit";
    return text;
}

Json aircraft_json(const AircraftTerms& a) {
    // With no aircraft given the whole entry is null, rather than an object full of nulls.
    if (!a.given) return nullptr;
    // Inside the object, a term that was not given is null. The curvature limit needs its own test
    // because it can be infinite, and JSON has no way to write infinity.
    return {
        {"speed", a.speed_text},
        {"tailwind", a.tailwind_text.empty() ? Json(nullptr) : Json(a.tailwind_text)},
        {"ground_speed_m_s", a.ground_speed},
        {"climb_rate", a.climb_text.empty() ? Json(nullptr) : Json(a.climb_text)},
        {"gradient_limit_percent", number_or_null(a.gradient_percent)},
        {"vertical_accel", a.accel_text.empty() ? Json(nullptr) : Json(a.accel_text)},
        {"vertical_accel_limit_g", number_or_null(a.accel_g)},
        {"gradient_change_limit_per_m", std::isfinite(a.limits.curvature) ? Json(a.limits.curvature) : Json(nullptr)},
        {"above_lowest_profile_m", a.limits.above_lowest}};
}

}  // namespace

std::string height_reference_text(HeightReference heights) {
    return heights == HeightReference::Geoid ? "above the geoid (mean sea level), as the surface grid holds its heights"
                                             : "above the WGS 84 ellipsoid: the grid's heights above the geoid plus "
                                               "the EGM96 geoid (PROJ, egm96_15.gtx)";
}

std::string csv_text(const SurveyResult& result, const OutputContext& context) {
    std::ostringstream s;
    s << "line,part,point,easting,northing,";
    // The same condition guards the two values in each row below. Header and rows must change
    // together, or the columns shift.
    if (result.located) s << "longitude,latitude,";
    // The column's name carries the height reference, so the altitudes stay unambiguous when the
    // file is read without its summary.
    s << (context.heights == HeightReference::Geoid ? "altitude_geoid_m" : "altitude_ellipsoid_wgs84_m")
      << ",distance_m\n";
    for (const LineResult& line : result.lines) {
        for (const PartResult& part : line.parts) {
            // Points count from 1 again in every part, so line, part and point together identify a
            // row.
            int point = 0;
            for (const Waypoint& w : part.waypoints) {
                // Only the label needs quoting: it can be any text from a lines file, while the
                // other fields are numbers.
                s << csv_field(line.plan.label) << ',' << part.index << ',' << ++point << ','
                  << coordinate(w.at.x, context) << ',' << coordinate(w.at.y, context) << ',';
                // A grid that could not be tied to WGS 84 has no longitude and latitude to write,
                // so both columns are left out.
                if (result.located) s << degrees(w.longitude) << ',' << degrees(w.latitude) << ',';
                s << altitude(w.altitude) << ',' << fixed(w.distance, 2) << '\n';
            }
        }
    }
    return s.str();
}

std::string kml_text(const SurveyResult& result, const OutputContext& context) {
    std::ostringstream s;
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n<Document>\n"
      << "<name>" << xml_escaped("Survey lines over " + context.source) << "</name>\n"
      << "<description>"
      << xml_escaped(mean_sea_level_text(context) + "; " + coordinates_text(context) + "; clearance " +
                     fixed(context.clearance, 2) + " m above the surface")
      << "</description>\n";
    // The flown parts come first, drawn in their stored direction; the ways between them follow as
    // placemarks of their own.
    for (const LineResult& line : result.lines) {
        for (const PartResult& part : line.parts) {
            s << "<Placemark>\n<name>" << xml_escaped((line.plan.tie ? "Tie " : "Line ") + part_name(line, part))
              << "</name>\n<description>" << part.waypoints.size() << " waypoints, " << part.points_before
              << " before thinning; " << fixed((part.end - part.start) / 1000.0, 3) << " km</description>\n"
              << "<LineString>\n<altitudeMode>absolute</altitudeMode>\n<coordinates>";
            for (const Waypoint& w : part.waypoints)
                s << degrees(w.longitude) << ',' << degrees(w.latitude) << ',' << altitude(w.altitude_geoid) << ' ';
            s << "</coordinates>\n</LineString>\n</Placemark>\n";
        }
    }
    // The ways between lines, in mission order, as the plan flies them.
    const std::vector<FlownPart> order = mission_order(result);
    // Transit n joins parts n and n + 1 of the mission order, so three parts have two transits.
    // The second condition keeps order[n + 1] in range.
    for (std::size_t n = 0; n < result.transits.size() && n + 1 < order.size(); ++n) {
        const Transit& t = result.transits[n];
        const FlownPart& a = order[n];
        const FlownPart& b = order[n + 1];
        // The way starts where the part before it ends as flown, which for a reversed part is its
        // first stored waypoint.
        std::vector<const Waypoint*> points{a.reversed ? &a.part->waypoints.front() : &a.part->waypoints.back()};
        for (const Waypoint& via : t.via) points.push_back(&via);
        // The mirror case: a reversed part begins at its last stored waypoint. The drawn way
        // therefore meets both lines without a break.
        points.push_back(b.reversed ? &b.part->waypoints.back() : &b.part->waypoints.front());
        s << "<Placemark>\n<name>" << xml_escaped("Transit " + t.from + " to " + t.to) << "</name>\n<description>"
          << xml_escaped(transit_text(t)) << "</description>\n"
          << "<LineString>\n<altitudeMode>absolute</altitudeMode>\n<coordinates>";
        for (const Waypoint* w : points)
            s << degrees(w->longitude) << ',' << degrees(w->latitude) << ',' << altitude(w->altitude_geoid) << ' ';
        s << "</coordinates>\n</LineString>\n</Placemark>\n";
    }
    s << "</Document>\n</kml>\n";
    return s.str();
}

std::string plan_json(const SurveyResult& result, const OutputContext& context) {
    // The whole survey as one plan. A mission that has been split goes piece by piece to the
    // overload below.
    return plan_json(mission_items(result), context);
}

std::string plan_json(const std::vector<MissionItem>& mission, const OutputContext& context) {
    constexpr int kNavWaypoint = 16;      // MAV_CMD_NAV_WAYPOINT
    constexpr int kFrameGlobal = 0;       // MAV_FRAME_GLOBAL: altitude above mean sea level
    constexpr int kGenericAutopilot = 0;  // MAV_AUTOPILOT_GENERIC
    constexpr int kFixedWing = 1;         // MAV_TYPE_FIXED_WING
    constexpr int kAltitudeAbsolute = 2;  // the ground station's altitude mode for altitudes above mean sea level
    // An explicit array, so that an empty mission writes [] where a default Json would write null.
    Json items = Json::array();
    int id = 0;
    for (const MissionItem& m : mission) {
        const Waypoint& p = m.point;
        Json item;
        item["autoContinue"] = true;
        item["command"] = kNavWaypoint;
        // Ids start at 1 in every plan, so each piece of a split mission is numbered on its own.
        item["doJumpId"] = ++id;
        item["frame"] = kFrameGlobal;
        // Hold 0 s, acceptance radius and pass-through radius left to the
        // vehicle, yaw unchanged (null, as the format writes NaN).
        item["params"] = Json::array({0, 0, 0, nullptr, p.latitude, p.longitude, p.altitude_geoid});
        item["type"] = "SimpleItem";
        items.push_back(item);
    }
    // An empty mission has no first waypoint, and the plan still needs a home entry, so it holds
    // zeros.
    Json home = Json::array({0.0, 0.0, 0.0});
    if (!mission.empty()) {
        const Waypoint& p = mission.front().point;
        // Home is the surface under this mission's first item, not the altitude flown there. Each
        // piece of a split mission so gets its own home.
        home = Json::array({p.latitude, p.longitude, up_to_centimetre(p.surface)});
    }
    // Json is the ordered kind, so keys are written in the order they are set here.
    Json plan;
    plan["fileType"] = "Plan";
    // A braced list whose elements are all pairs starting with a string becomes an object in
    // nlohmann::json; the same rule builds the other nested objects in these writers.
    plan["geoFence"] = {{"circles", Json::array()}, {"polygons", Json::array()}, {"version", 2}};
    plan["groundStation"] = "vellara-lines";
    plan["mission"] = {{"cruiseSpeed", 15},
                       {"firmwareType", kGenericAutopilot},
                       {"globalPlanAltitudeMode", kAltitudeAbsolute},
                       {"hoverSpeed", 5},
                       {"items", items},
                       {"plannedHomePosition", home},
                       {"vehicleType", kFixedWing},
                       {"version", 2}};
    plan["rallyPoints"] = {{"points", Json::array()}, {"version", 2}};
    plan["version"] = 1;
    // Not read by ground stations; says what the numbers are.
    plan["heightReference"] = mean_sea_level_text(context);
    return json_text(plan);
}

Totals totals(const SurveyResult& result) {
    Totals t;
    for (const LineResult& line : result.lines) {
        // A line that met no data has no parts. It still appears in the summaries but is not
        // counted as flown.
        if (!line.parts.empty()) ++t.lines;
        for (const PartResult& part : line.parts) {
            ++t.parts;
            t.points_before += part.points_before;
            t.cells_crossed += part.cells_crossed;
            t.waypoints += part.waypoints.size();
            // Adds up the flown stretches, so gaps without data and the ways between lines are not
            // in the length.
            t.length += part.end - part.start;
            // Counts parts, not lines: a line with two parts over the limit adds 2.
            if (part.over_limit) ++t.over_limit;
        }
    }
    return t;
}

std::string summary_text(const SurveyResult& result, const OutputContext& context) {
    std::ostringstream s;
    const Totals t = totals(result);
    s << "Survey lines over " << context.source << "\n"
      << "heights: " << height_reference_text(context.heights) << "\n"
      << "coordinates: " << coordinates_text(context) << "\n"
      << "clearance: " << fixed(context.clearance, 2) << " m above the surface, sampled as the highest of the cells"
      << " around each point\n";
    // The raise applies to ellipsoidal altitudes only, so a geoid survey does not mention it.
    if (context.heights == HeightReference::Ellipsoid)
        s << "ellipsoidal altitudes raised by at most " << fixed(context.ellipsoid_raise, 3)
          << " m so that straight legs stay clear where the geoid bends between waypoints\n";
    s << "lines: " << t.lines << " (" << t.parts << " flown parts), " << fixed(t.length / 1000.0, 3) << " km\n"
      << "waypoints: " << t.waypoints << " after thinning, " << t.points_before << " before (" << t.cells_crossed
      << " cells crossed)";
    // Guards the division when nothing is flown. As a worked figure, 25 waypoints over 50000 m
    // make 5.0 per 10 km.
    if (t.length > 0.0)
        s << "; per 10 km: " << fixed(double(t.waypoints) / t.length * 10000.0, 1) << " after, "
          << fixed(double(t.cells_crossed) / t.length * 10000.0, 1) << " cells crossed";
    s << "\n";
    // A limit of 0 means none was set, and a count of parts over it would mean nothing.
    if (context.max_waypoints > 0)
        s << "parts needing more than " << context.max_waypoints << " waypoints: " << t.over_limit << "\n";
    if (context.aircraft.given) s << aircraft_text(context.aircraft) << "\n";
    for (const std::string& note : context.notes) s << "note: " << note << "\n";
    s << "\n";
    // The headings are spaced to the widths in the row format below, so a changed width must be
    // changed in both places.
    s << "line        part   length km  before  cells  after  climb %  descent %  above surface m";
    if (context.terrain) s << "  above terrain m";
    if (context.aircraft.given) s << "  gradient %  accel g  shortest leg m";
    s << "\n";
    for (const LineResult& line : result.lines) {
        // The line is named even though it has no row, so that a planned line never vanishes from
        // the summary unnoticed.
        if (line.parts.empty()) s << line.plan.label << ": no data along the line\n";
        for (const PartResult& part : line.parts) {
            char row[256];
            std::snprintf(row, sizeof row, "%-10s %5d %11.3f %7zu %6zu %6zu %8.1f %10.1f %16.2f",
                          ((line.plan.tie ? "tie " : "") + line.plan.label).c_str(), part.index,
                          (part.end - part.start) / 1000.0, part.points_before, part.cells_crossed,
                          part.waypoints.size(), part.steepest_climb, part.steepest_descent, part.lowest_above_surface);
            s << row;
            if (context.terrain) {
                // With a terrain grid there are three outcomes: a height, a height marked because
                // part of the way had no terrain data, or unknown. A missing value must not read
                // as 0 m of clearance.
                if (part.lowest_above_terrain) {
                    // The buffer can be used again because the row's first half has already gone
                    // to the stream.
                    std::snprintf(row, sizeof row, " %16.2f%s", *part.lowest_above_terrain,
                                  part.terrain_complete ? "" : " (part over no terrain data)");
                    s << row;
                } else {
                    s << "          unknown (no terrain data)";
                }
            }
            if (context.aircraft.given) s << limits_columns(part);
            if (part.over_limit) s << "  over --max-waypoints";
            s << "\n";
        }
        // Distances of a gap are measured along the line and come after its parts, so the reader
        // sees why a line was broken up.
        for (const Gap& gap : line.gaps)
            s << "    " << line.plan.label << ": no data from " << fixed(gap.from, 1) << " m to " << fixed(gap.to, 1)
              << " m along the line\n";
    }
    // The ways between parts matter only when a mission is written, and a single part has none.
    if (context.mission && !result.transits.empty()) {
        std::size_t level = 0, blind = 0;
        for (const Transit& tr : result.transits) {
            // The two counts are independent: a way can be level and cross no-data as well.
            // Straight ways are the rest, so 9 ways with 2 level leave 7.
            if (tr.climbs()) ++level;
            if (tr.over_no_data) ++blind;
        }
        s << "\nmission legs between parts: " << result.transits.size() << "; " << result.transits.size() - level
          << " straight, " << level
          << " flown level at the highest cell they pass plus the clearance, climbing above a line's end or "
             "descending above the next one's start; "
          << blind << " cross no-data or leave the grid\n";
        // Only the ways that leave the straight leg are listed one by one; the count above covers
        // the others.
        for (const Transit& tr : result.transits)
            if (tr.climbs()) s << "    " << tr.from << " to " << tr.to << ": " << transit_text(tr) << "\n";
    }
    s << context.planner_text;
    return s.str();
}

std::string summary_json(const SurveyResult& result, const OutputContext& context) {
    // The same sums as in the text summary, so the two cannot disagree. Values here are not
    // rounded to a fixed number of decimals.
    const Totals t = totals(result);
    Json j;
    j["source"] = context.source;
    j["height_reference"] = context.heights == HeightReference::Geoid ? "geoid" : "ellipsoid";
    j["height_reference_text"] = height_reference_text(context.heights);
    j["crs"] = context.crs_name.empty() ? Json(nullptr) : Json(context.crs_name);
    j["crs_authority"] = context.crs_authority.empty() ? Json(nullptr) : Json(context.crs_authority);
    j["coordinates"] = coordinates_text(context);
    j["clearance_m"] = context.clearance;
    // Null stands for no limit, so a reader does not take 0 as a limit that every part breaks.
    j["max_waypoints"] = context.max_waypoints > 0 ? Json(context.max_waypoints) : Json(nullptr);
    // This key is absent for geoid heights, unlike most others, which are present and null when
    // they do not apply.
    if (context.heights == HeightReference::Ellipsoid) j["ellipsoid_raise_m"] = context.ellipsoid_raise;
    j["aircraft"] = aircraft_json(context.aircraft);
    j["totals"] = {
        {"lines", t.lines},
        {"parts", t.parts},
        {"length_m", t.length},
        {"waypoints_before", t.points_before},
        {"cells_crossed", t.cells_crossed},
        {"waypoints_after", t.waypoints},
        {"waypoints_per_10km", t.length > 0.0 ? Json(double(t.waypoints) / t.length * 10000.0) : Json(nullptr)},
        {"cells_crossed_per_10km", t.length > 0.0 ? Json(double(t.cells_crossed) / t.length * 10000.0) : Json(nullptr)},
        {"parts_over_max_waypoints", t.over_limit}};
    Json lines = Json::array();
    for (const LineResult& line : result.lines) {
        Json l;
        l["line"] = line.plan.label;
        l["tie"] = line.plan.tie;
        // The length as planned, gaps included. The flown length is the sum of length_m over the
        // parts below.
        l["planned_length_m"] = line.length;
        Json parts = Json::array();
        for (const PartResult& part : line.parts) {
            // The two "within" entries are the over flags turned round, and are null when that
            // limit was not given, so true always means a limit was checked and kept.
            // terrain_complete is likewise null without a terrain grid.
            parts.push_back(
                {{"part", part.index},
                 {"from_m", part.start},
                 {"to_m", part.end},
                 {"length_m", part.end - part.start},
                 {"waypoints_before", part.points_before},
                 {"cells_crossed", part.cells_crossed},
                 {"waypoints_after", part.waypoints.size()},
                 {"steepest_climb_percent", part.steepest_climb},
                 {"steepest_descent_percent", part.steepest_descent},
                 {"lowest_above_surface_m", part.lowest_above_surface},
                 {"lowest_above_terrain_m", number_or_null(part.lowest_above_terrain)},
                 {"terrain_complete", context.terrain ? Json(part.terrain_complete) : Json(nullptr)},
                 {"over_max_waypoints", part.over_limit},
                 {"steepest_gradient_percent", part.steepest_gradient},
                 {"largest_vertical_accel_g", number_or_null(part.largest_accel)},
                 {"shortest_leg_m", number_or_null(part.shortest_leg)},
                 {"within_gradient_limit",
                  context.aircraft.gradient_percent ? Json(!part.over_gradient) : Json(nullptr)},
                 {"within_accel_limit", context.aircraft.accel_g ? Json(!part.over_accel) : Json(nullptr)}});
        }
        l["parts"] = parts;
        // Starts as an array, so a line without gaps writes [] and a reader can loop over it
        // without a test.
        Json gaps = Json::array();
        for (const Gap& g : line.gaps) gaps.push_back({{"from_m", g.from}, {"to_m", g.to}});
        l["no_data"] = gaps;
        lines.push_back(l);
    }
    j["lines"] = lines;
    // The key is written in every case; without a mission its array stays empty.
    Json transits = Json::array();
    if (context.mission)
        for (const Transit& tr : result.transits)
            transits.push_back({{"from", tr.from},
                                {"to", tr.to},
                                {"climbs", tr.climbs()},
                                {"level_m", tr.climbs() ? Json(tr.level) : Json(nullptr)},
                                {"climb_m", tr.climb},
                                {"descent_m", tr.descent},
                                {"highest_surface_m", tr.highest_surface},
                                {"over_no_data", tr.over_no_data},
                                {"straight_lowest_above_surface_m", number_or_null(tr.straight_lowest)},
                                {"lowest_above_surface_m", tr.lowest_above_surface}});
    j["mission_legs_between_parts"] = transits;
    j["notes"] = context.notes;
    // The planner's text is parsed so that it nests as an object and not as a quoted string. It
    // must be valid JSON, because parse throws on anything else.
    if (!context.planner_json.empty()) j["planner"] = Json::parse(context.planner_json);
    return json_text(j);
}

}  // namespace vellara::lines
