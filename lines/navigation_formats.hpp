#pragma once
// The formats navigation systems and ground stations import besides CSV,
// KML and the plan: the plain-text waypoint list, GPX routes and a survey
// line file. Built in memory, as the other outputs are.

#include <string>
#include <vector>

#include "lines/mission.hpp"
#include "lines/outputs.hpp"

namespace vellara::lines {

// The ground stations' plain-text waypoint list ("QGC WPL 110"), tab
// separated: row 0 the home position (the first waypoint's place at the
// surface), then one MAV_CMD_NAV_WAYPOINT row per item in MAV_FRAME_GLOBAL,
// whose altitudes are above mean sea level: the geoid altitudes whatever the
// requested reference, as in the plan.
std::string waypoint_list_text(const std::vector<MissionItem>& mission);

// GPX 1.1: one route per flown part in the line's own direction, each
// point's `ele` the altitude in the requested reference, which the metadata
// names.
std::string gpx_text(const SurveyResult& result, const OutputContext& context);

// The survey line file: comment lines beginning with '#', then per flown
// part a header record
//   LINE <line> <part> <start E> <start N> <end E> <end N> <heading> <points>
// followed by <points> rows "<E> <N> <altitude>", fields separated by one
// space. The heading is from start to end in degrees clockwise from grid
// north; the altitude is in the requested reference.
std::string line_file_text(const SurveyResult& result, const OutputContext& context);

}  // namespace vellara::lines
