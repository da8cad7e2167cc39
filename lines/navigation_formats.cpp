/*
 * Writes a survey as a waypoint list, GPX routes or a survey line file, each returned as one
 * string. The waypoint list takes mission items, so it follows the flying order, turns and ways
 * between lines included. The other two walk the lines and their parts as stored, in each line's
 * own direction, and hold no ways between them. They also differ in height: the list uses geoid
 * altitudes, the others the reference the context names.
 */
#include "lines/navigation_formats.hpp"

#include <cmath>
#include <sstream>

#include "raster/raster.hpp"

namespace vellara::lines {

namespace {

// Shared by the GPX metadata and the line file's comments, so both state the reference in the same
// words.
std::string reference_text(const OutputContext& context) {
    return "altitudes in metres " + height_reference_text(context.heights) + "; clearance " +
           fixed(context.clearance, 2) + " m above the surface";
}

std::string place_text(const OutputContext& context) {
    // Without a CRS name there are two cases: a placed grid has real eastings and northings in
    // unknown units, an unplaced one has only offsets from its first cell.
    if (context.crs_name.empty())
        return context.placed ? "eastings and northings in the grid's units (no CRS)"
                              : "coordinates relative to the centre of the grid's first cell";
    return std::string(context.geographic ? "eastings and northings are longitude and latitude, degrees, in "
                                          : "eastings and northings in ") +
           context.crs_name + (context.crs_authority.empty() ? "" : " (" + context.crs_authority + ")");
}

}  // namespace

std::string waypoint_list_text(const std::vector<MissionItem>& mission) {
    constexpr int kNavWaypoint = 16;  // MAV_CMD_NAV_WAYPOINT
    constexpr int kFrameGlobal = 0;   // MAV_FRAME_GLOBAL: altitude above mean sea level
    std::ostringstream s;
    s << "QGC WPL 110\n";
    // INDEX CURRENT FRAME COMMAND PARAM1..4 LATITUDE LONGITUDE ALTITUDE AUTOCONTINUE;
    // hold, acceptance and pass-through radius and yaw all 0: left to the vehicle.
    auto row = [&](std::size_t index, bool current, double latitude, double longitude, double height) {
        // The order of the fields is fixed by the format: latitude comes before longitude, the
        // reverse of x, y. The last 1 is autocontinue.
        s << index << '\t' << (current ? 1 : 0) << '\t' << kFrameGlobal << '\t' << kNavWaypoint << "\t0\t0\t0\t0\t"
          << degrees(latitude) << '\t' << degrees(longitude) << '\t' << altitude(height) << "\t1\n";
    };
    // An empty mission has no first waypoint to take a home from, so the header stands alone.
    if (mission.empty()) return s.str();
    const Waypoint& first = mission.front().point;
    // Home uses the surface height under the first waypoint, not its flying altitude, with the
    // same rounding as plan_json, so both formats give the same home.
    row(0, true, first.latitude, first.longitude, up_to_centimetre(first.surface));
    for (std::size_t k = 0; k < mission.size(); ++k) {
        const Waypoint& p = mission[k].point;
        // Home holds index 0, so items start at 1: a mission of three items writes rows 0 to 3.
        row(k + 1, false, p.latitude, p.longitude, p.altitude_geoid);
    }
    return s.str();
}

std::string gpx_text(const SurveyResult& result, const OutputContext& context) {
    std::ostringstream s;
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<gpx version=\"1.1\" creator=\"vellara-lines\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
      << "<metadata>\n<name>" << xml_escaped("Survey lines over " + context.source) << "</name>\n<desc>"
      << xml_escaped("ele: " + reference_text(context) + "; longitude and latitude on WGS 84") << "</desc>\n"
      << "</metadata>\n";
    for (const LineResult& line : result.lines) {
        for (const PartResult& part : line.parts) {
            const std::string name = part_name(line, part);
            // Names pass through xml_escaped because a label may come from a user's file and hold
            // & or <.
            s << "<rte>\n<name>" << xml_escaped((line.plan.tie ? "Tie " : "Line ") + name) << "</name>\n<desc>"
              << part.waypoints.size() << " waypoints; " << fixed((part.end - part.start) / 1000.0, 3)
              << " km</desc>\n<type>" << (line.plan.tie ? "tie" : "traverse") << "</type>\n";
            int point = 0;
            for (const Waypoint& w : part.waypoints)
                s << "<rtept lat=\"" << degrees(w.latitude) << "\" lon=\"" << degrees(w.longitude) << "\"><ele>"
                  << altitude(w.altitude) << "</ele><name>" << xml_escaped(name + "/" + std::to_string(++point))
                  << "</name></rtept>\n";
            s << "</rte>\n";
        }
    }
    s << "</gpx>\n";
    return s.str();
}

std::string line_file_text(const SurveyResult& result, const OutputContext& context) {
    std::ostringstream s;
    s << "# vellara-lines survey line file over " << context.source << "\n"
      << "# " << place_text(context) << "; " << reference_text(context) << "\n"
      << "# LINE line part start_easting start_northing end_easting end_northing heading_deg points\n"
      << "# then per point: easting northing altitude\n";
    for (const LineResult& line : result.lines) {
        for (const PartResult& part : line.parts) {
            // front() and back() are undefined on an empty vector, and a header without points
            // would describe no leg.
            if (part.waypoints.empty()) continue;
            // Ends come from the kept waypoints, so the header agrees exactly with the first and
            // last rows under it.
            const MapPoint a = part.waypoints.front().at, b = part.waypoints.back().at;
            // Rounded before it is written, so that 359.9996 reads 0.000, not 360.000.
            double towards = std::round(heading(a, b, context) * 1000.0) / 1000.0;
            if (towards >= 360.0) towards -= 360.0;
            std::string label = line.plan.label;  // one field: an id with blanks has them as '_'
            for (char& c : label)
                if (c == ' ' || c == '\t' || c == '\r' || c == '\n') c = '_';
            // Fields are split at single spaces, which is why the label's blanks were replaced.
            // The count at the end tells a reader how many rows to take before the next LINE.
            s << "LINE " << label << ' ' << part.index << ' ' << coordinate(a.x, context) << ' '
              << coordinate(a.y, context) << ' ' << coordinate(b.x, context) << ' ' << coordinate(b.y, context) << ' '
              << fixed(towards, 3) << ' ' << part.waypoints.size() << '\n';
            for (const Waypoint& w : part.waypoints)
                s << coordinate(w.at.x, context) << ' ' << coordinate(w.at.y, context) << ' ' << altitude(w.altitude)
                  << '\n';
        }
    }
    return s.str();
}

}  // namespace vellara::lines
