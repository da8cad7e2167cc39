#pragma once
// The waypoints a mission flies, in the order it flies them, and missions
// cut to what a flight controller takes.

#include <cstddef>
#include <string>
#include <vector>

#include "lines/survey.hpp"

namespace vellara::lines {

struct MissionItem {
    Waypoint point;
    std::string part;         // the flown part it belongs to: "10", "10 part 2"
    bool line_start = false;  // the first waypoint of a flown part, as flown
};

// Every kept waypoint in mission order (see mission_order): traverse lines,
// then ties, every other one backwards, and after each part the waypoints of
// the way on to the next (a climb and a descent where the straight leg would
// pass too low).
std::vector<MissionItem> mission_items(const SurveyResult& result);

// Missions of at most `most` items (1 or more), each beginning at a line's
// start, as few as the order allows: whole parts are packed while they fit.
// A part with more than `most` waypoints cannot begin every mission at a
// line's start: it is cut into missions that each begin where the one before
// ended, so the leg between them is still flown.
std::vector<std::vector<MissionItem>> split_mission(const std::vector<MissionItem>& items, std::size_t most);

// The name of mission `k` (1-based) of `count` for the output `path`: the
// number goes before the extension, padded to the width of `count` so that
// the files sort in flying order ("lines.plan" gives "lines-01.plan" ...
// "lines-12.plan").
std::string split_name(const std::string& path, std::size_t k, std::size_t count);

// The direction from `a` to `b` in degrees clockwise from grid north (the
// CRS's y axis), in [0, 360).
double grid_heading(MapPoint a, MapPoint b);

}  // namespace vellara::lines
