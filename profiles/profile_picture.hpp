#pragma once
// One picture per survey line for a planner to look at rather than read: the
// terrain, the surface the line is draped on, the surface plus the clearance,
// and the altitude flown with its waypoints, along the line. Drawn offscreen
// with Qt Gui; the interface holds no Qt type so the command-line program can
// use it from plain C++.

#include <optional>
#include <string>
#include <vector>

namespace vellara::profiles {

// Heights at distances along the line, in metres. A series may hold NaN
// heights: the line is not drawn there (no data).
struct Series {
    std::vector<double> distance;
    std::vector<double> height;
};

struct LineProfile {
    std::string title;     // e.g. "Line 10"
    std::string subtitle;  // e.g. its length, heading, parts
    // The sampled surface along the line: constant between consecutive
    // points' distances is not assumed; drawn as given, point to point.
    Series surface;
    std::optional<Series> terrain;  // the ground, when known
    double clearance = 0.0;         // metres above the surface
    // The flown altitude: one polyline per flown part, its vertices the kept
    // waypoints (drawn as dots).
    std::vector<Series> flown;
    // A leg steeper than this, in percent, is drawn red and counted in the
    // legend; none when absent.
    std::optional<double> gradient_limit_percent;
    std::string height_label = "height (m)";
};

// What the drawing found, for the caller to report.
struct ProfileFacts {
    int legs_over_gradient = 0;
    double vertical_exaggeration = 0.0;  // metres of distance per metre of height on the page
};

// The picture as PNG bytes; empty, with `error` set, when it cannot be made.
std::vector<unsigned char> render_profile_png(const LineProfile& profile, std::string& error,
                                              ProfileFacts* facts = nullptr);

// Every profile as one page of a PDF document, in order; empty, with `error`
// set, when it cannot be made.
std::vector<unsigned char> render_profiles_pdf(const std::vector<LineProfile>& profiles, std::string& error);

}  // namespace vellara::profiles
