/*
 * Gathers the plain data behind a line's profile picture from a planned survey, and makes the file
 * name the picture gets. line_profiles drapes the planned line on the surface, and on the terrain
 * when there is one, then copies the flown altitudes from the survey's own parts. Nothing is kept
 * between calls.
 */
#include "lines/profile_views.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace vellara::lines {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The line draped on `grid`, parts joined by a NaN so the picture breaks
// over no-data.
profiles::Series draped_series(const Surface& grid, const PlannedLine& plan, double metres_per_unit) {
    // Distance and height grow by one entry together, the NaN included, so an index means the same
    // point in both.
    profiles::Series s;
    const DrapedLine draped = drape(grid, plan.vertices, metres_per_unit);
    for (const DrapedPart& part : draped.parts) {
        if (!s.distance.empty()) {
            s.distance.push_back(part.start());
            s.height.push_back(kNaN);
        }
        for (const DrapedPoint& p : part.points) {
            s.distance.push_back(p.distance);
            s.height.push_back(p.surface);
        }
    }
    return s;
}

std::string subtitle(const LineResult& line) {
    std::size_t waypoints = 0;
    // Starts at infinity so that the first part sets it; line_profiles passes no line without
    // parts.
    double lowest = std::numeric_limits<double>::infinity();
    for (const PartResult& part : line.parts) {
        waypoints += part.waypoints.size();
        lowest = std::min(lowest, part.lowest_above_surface);
    }
    char text[192];
    std::snprintf(text, sizeof text, "%.3f km planned, %zu %s, %zu waypoints, legs at least %.2f m above the surface",
                  line.length / 1000.0, line.parts.size(), line.parts.size() == 1 ? "part" : "parts", waypoints,
                  lowest);
    return text;
}

}  // namespace

std::vector<profiles::LineProfile> line_profiles(const SurveyResult& result, const ProfileViewRequest& request) {
    std::vector<profiles::LineProfile> out;
    for (const LineResult& line : result.lines) {
        // The program's profile_pictures skips the same lines and pairs the rest by position, so
        // both tests must stay alike.
        if (line.parts.empty()) continue;
        profiles::LineProfile p;
        p.title = std::string(line.plan.tie ? "Tie line " : "Line ") + line.plan.label;
        p.subtitle = subtitle(line);
        p.surface = draped_series(*request.surface, line.plan, request.metres_per_unit);
        if (request.terrain) p.terrain = draped_series(*request.terrain, line.plan, request.metres_per_unit);
        p.clearance = request.clearance;
        p.gradient_limit_percent = request.gradient_limit_percent;
        // Above the geoid, as the surface is, whatever the outputs' reference.
        for (const PartResult& part : line.parts) {
            profiles::Series flown;
            for (const Waypoint& w : part.waypoints) {
                flown.distance.push_back(w.distance);
                flown.height.push_back(w.altitude_geoid);
            }
            p.flown.push_back(std::move(flown));
        }
        p.height_label = "height above the geoid (m)";
        out.push_back(std::move(p));
    }
    return out;
}

std::string profile_file_name(const std::string& label) {
    std::string name;
    // Works byte by byte: "7/A" gives "line-7_A.png", and a UTF-8 letter of two bytes gives two
    // underscores. Labels such as "7/A" and "7_A" meet in one name, which the caller checks for.
    for (const char c : label) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        name += plain ? c : '_';
    }
    // An empty label ends as "line-_.png".
    if (name.empty() || name == "." || name == "..") name = "_" + name;
    return "line-" + name + ".png";
}

}  // namespace vellara::lines
