#include "lines/outputs.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "lines/mission.hpp"
#include "raster/raster.hpp"

namespace vellara::lines {

namespace {
using Json = nlohmann::ordered_json;
}  // namespace

std::string fixed(double v, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// Coordinates to the millimetre, angles to about 0.1 mm, altitudes (already
// rounded up) to the centimetre.
std::string metres(double v) { return fixed(v, 3); }
std::string degrees(double v) { return fixed(v, 9); }
std::string altitude(double v) { return fixed(v, 2); }
std::string coordinate(double v, const OutputContext& context) { return context.geographic ? degrees(v) : metres(v); }

double heading(MapPoint a, MapPoint b, const OutputContext& context) {
    if (!context.geographic) return grid_heading(a, b);
    Geodesic g;
    return geodesic(*context.geographic, a.x, a.y, b.x, b.y, g) ? g.azimuth : 0.0;
}

std::string part_name(const LineResult& line, const PartResult& part) {
    return line.parts.size() > 1 ? line.plan.label + " part " + std::to_string(part.index) : line.plan.label;
}

namespace {

std::string coordinates_text(const OutputContext& c) {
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
    if (c.heights == HeightReference::Ellipsoid)
        text += "; ellipsoidal heights were asked for, but this format's altitudes are above mean sea level";
    return text;
}

Json number_or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string height_reference_text(HeightReference heights) {
    return heights == HeightReference::Geoid ? "above the geoid (mean sea level), as the surface grid holds its heights"
                                             : "above the WGS 84 ellipsoid: the grid's heights above the geoid plus "
                                               "the EGM96 geoid (PROJ, egm96_15.gtx)";
}

std::string csv_text(const SurveyResult& result, const OutputContext& context) {
    std::ostringstream s;
    s << "line,part,point,easting,northing,";
    if (result.located) s << "longitude,latitude,";
    s << (context.heights == HeightReference::Geoid ? "altitude_geoid_m" : "altitude_ellipsoid_wgs84_m")
      << ",distance_m\n";
    for (const LineResult& line : result.lines) {
        for (const PartResult& part : line.parts) {
            int point = 0;
            for (const Waypoint& w : part.waypoints) {
                s << line.plan.label << ',' << part.index << ',' << ++point << ',' << coordinate(w.at.x, context) << ','
                  << coordinate(w.at.y, context) << ',';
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
    s << "</Document>\n</kml>\n";
    return s.str();
}

std::string plan_json(const SurveyResult& result, const OutputContext& context) {
    return plan_json(mission_items(result), context);
}

std::string plan_json(const std::vector<MissionItem>& mission, const OutputContext& context) {
    constexpr int kNavWaypoint = 16;      // MAV_CMD_NAV_WAYPOINT
    constexpr int kFrameGlobal = 0;       // MAV_FRAME_GLOBAL: altitude above mean sea level
    constexpr int kGenericAutopilot = 0;  // MAV_AUTOPILOT_GENERIC
    constexpr int kFixedWing = 1;         // MAV_TYPE_FIXED_WING
    constexpr int kAltitudeAbsolute = 2;  // the ground station's altitude mode for altitudes above mean sea level
    Json items = Json::array();
    int id = 0;
    for (const MissionItem& m : mission) {
        const Waypoint& p = m.point;
        Json item;
        item["autoContinue"] = true;
        item["command"] = kNavWaypoint;
        item["doJumpId"] = ++id;
        item["frame"] = kFrameGlobal;
        // Hold 0 s, acceptance radius and pass-through radius left to the
        // vehicle, yaw unchanged (null, as the format writes NaN).
        item["params"] = Json::array({0, 0, 0, nullptr, p.latitude, p.longitude, p.altitude_geoid});
        item["type"] = "SimpleItem";
        items.push_back(item);
    }
    Json home = Json::array({0.0, 0.0, 0.0});
    if (!mission.empty()) {
        const Waypoint& p = mission.front().point;
        home = Json::array({p.latitude, p.longitude, up_to_centimetre(p.surface)});
    }
    Json plan;
    plan["fileType"] = "Plan";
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
    return plan.dump(2) + "\n";
}

Totals totals(const SurveyResult& result) {
    Totals t;
    for (const LineResult& line : result.lines) {
        if (!line.parts.empty()) ++t.lines;
        for (const PartResult& part : line.parts) {
            ++t.parts;
            t.points_before += part.points_before;
            t.cells_crossed += part.cells_crossed;
            t.waypoints += part.waypoints.size();
            t.length += part.end - part.start;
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
    if (context.heights == HeightReference::Ellipsoid)
        s << "ellipsoidal altitudes raised by at most " << fixed(context.ellipsoid_raise, 3)
          << " m so that straight legs stay clear where the geoid bends between waypoints\n";
    s << "lines: " << t.lines << " (" << t.parts << " flown parts), " << fixed(t.length / 1000.0, 3) << " km\n"
      << "waypoints: " << t.waypoints << " after thinning, " << t.points_before << " before (" << t.cells_crossed
      << " cells crossed)";
    if (t.length > 0.0)
        s << "; per 10 km: " << fixed(double(t.waypoints) / t.length * 10000.0, 1) << " after, "
          << fixed(double(t.cells_crossed) / t.length * 10000.0, 1) << " cells crossed";
    s << "\n";
    if (context.max_waypoints > 0)
        s << "parts needing more than " << context.max_waypoints << " waypoints: " << t.over_limit << "\n";
    for (const std::string& note : context.notes) s << "note: " << note << "\n";
    s << "\n";
    s << "line        part   length km  before  cells  after  climb %  descent %  above surface m";
    if (context.terrain) s << "  above terrain m";
    s << "\n";
    for (const LineResult& line : result.lines) {
        if (line.parts.empty()) s << line.plan.label << ": no data along the line\n";
        for (const PartResult& part : line.parts) {
            char row[256];
            std::snprintf(row, sizeof row, "%-10s %5d %11.3f %7zu %6zu %6zu %8.1f %10.1f %16.2f",
                          ((line.plan.tie ? "tie " : "") + line.plan.label).c_str(), part.index,
                          (part.end - part.start) / 1000.0, part.points_before, part.cells_crossed,
                          part.waypoints.size(), part.steepest_climb, part.steepest_descent, part.lowest_above_surface);
            s << row;
            if (context.terrain) {
                if (part.lowest_above_terrain) {
                    std::snprintf(row, sizeof row, " %16.2f%s", *part.lowest_above_terrain,
                                  part.terrain_complete ? "" : " (part over no terrain data)");
                    s << row;
                } else {
                    s << "          unknown (no terrain data)";
                }
            }
            if (part.over_limit) s << "  over --max-waypoints";
            s << "\n";
        }
        for (const Gap& gap : line.gaps)
            s << "    " << line.plan.label << ": no data from " << fixed(gap.from, 1) << " m to " << fixed(gap.to, 1)
              << " m along the line\n";
    }
    if (!context.transits.empty()) {
        std::size_t low = 0, unchecked = 0;
        for (const Transit& tr : context.transits) {
            if (!tr.checked)
                ++unchecked;
            else if (tr.lowest_above_surface < context.clearance)
                ++low;
        }
        s << "\nmission legs between parts: " << context.transits.size() << "; " << low
          << " pass lower than the clearance, " << unchecked << " pass over no-data or beyond the grid (unchecked)\n";
        for (const Transit& tr : context.transits)
            if (tr.checked && tr.lowest_above_surface < context.clearance)
                s << "    " << tr.from << " to " << tr.to << ": lowest " << fixed(tr.lowest_above_surface, 2)
                  << " m above the surface\n";
    }
    s << context.planner_text;
    return s.str();
}

std::string summary_json(const SurveyResult& result, const OutputContext& context) {
    const Totals t = totals(result);
    Json j;
    j["source"] = context.source;
    j["height_reference"] = context.heights == HeightReference::Geoid ? "geoid" : "ellipsoid";
    j["height_reference_text"] = height_reference_text(context.heights);
    j["crs"] = context.crs_name.empty() ? Json(nullptr) : Json(context.crs_name);
    j["crs_authority"] = context.crs_authority.empty() ? Json(nullptr) : Json(context.crs_authority);
    j["coordinates"] = coordinates_text(context);
    j["clearance_m"] = context.clearance;
    j["max_waypoints"] = context.max_waypoints > 0 ? Json(context.max_waypoints) : Json(nullptr);
    if (context.heights == HeightReference::Ellipsoid) j["ellipsoid_raise_m"] = context.ellipsoid_raise;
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
        l["planned_length_m"] = line.length;
        Json parts = Json::array();
        for (const PartResult& part : line.parts) {
            parts.push_back({{"part", part.index},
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
                             {"over_max_waypoints", part.over_limit}});
        }
        l["parts"] = parts;
        Json gaps = Json::array();
        for (const Gap& g : line.gaps) gaps.push_back({{"from_m", g.from}, {"to_m", g.to}});
        l["no_data"] = gaps;
        lines.push_back(l);
    }
    j["lines"] = lines;
    Json transits = Json::array();
    for (const Transit& tr : context.transits)
        transits.push_back({{"from", tr.from},
                            {"to", tr.to},
                            {"over_data", tr.checked},
                            {"lowest_above_surface_m", tr.checked ? Json(tr.lowest_above_surface) : Json(nullptr)}});
    j["mission_legs_between_parts"] = transits;
    j["notes"] = context.notes;
    if (!context.planner_json.empty()) j["planner"] = Json::parse(context.planner_json);
    return j.dump(2) + "\n";
}

}  // namespace vellara::lines
