/*
 * Flattens a survey into the list of waypoints in flying order, and cuts that list into missions
 * of limited size. The cutting relies on the line_start flags set while flattening. Helpers name
 * the files of a cut mission and give headings in the grid's plane.
 */
#include "lines/mission.hpp"

#include <cmath>
#include <numbers>

namespace vellara::lines {

std::vector<MissionItem> mission_items(const SurveyResult& result) {
    std::vector<MissionItem> items;
    const std::vector<FlownPart> order = mission_order(result);
    for (std::size_t n = 0; n < order.size(); ++n) {
        const FlownPart& flown = order[n];
        const std::vector<Waypoint>& w = flown.part->waypoints;
        const std::string name = flown.name();
        // A part flown backwards is read from its last waypoint, and the flag goes to the first
        // one flown, not the first one stored.
        for (std::size_t k = 0; k < w.size(); ++k)
            items.push_back({flown.reversed ? w[w.size() - 1 - k] : w[k], name, k == 0});
        // The way on to the next part, flown as part of this one: a split
        // mission that ends here has climbed before its last turn.
        if (n < result.transits.size())
            for (const Waypoint& via : result.transits[n].via) items.push_back({via, name, false});
    }
    return items;
}

std::vector<std::vector<MissionItem>> split_mission(const std::vector<MissionItem>& items, std::size_t most) {
    std::vector<std::vector<MissionItem>> missions;
    if (most == 0) most = 1;
    std::vector<MissionItem> current;
    auto flush = [&] {
        if (!current.empty()) missions.push_back(std::move(current));
        // A moved-from vector has no specified content, so it is emptied before it is filled
        // again.
        current.clear();
    };
    std::size_t begin = 0;
    while (begin < items.size()) {
        std::size_t end = begin + 1;
        while (end < items.size() && !items[end].line_start) ++end;
        const std::size_t size = end - begin;
        if (size <= most) {
            // Packing in order while they fit gives the fewest missions any
            // cut of this order can.
            if (current.size() + size > most) flush();
            current.insert(current.end(), items.begin() + std::ptrdiff_t(begin), items.begin() + std::ptrdiff_t(end));
        } else {
            flush();
            // Consecutive pieces share one waypoint. With `most` 5, a part of 12 gives items 0-4,
            // 4-8 and 8-11. With `most` 1 nothing can be shared, and the step of 1 keeps the loop
            // moving.
            const std::size_t step = most > 1 ? most - 1 : 1;
            std::size_t from = begin;
            while (end - from > most) {
                missions.emplace_back(items.begin() + std::ptrdiff_t(from),
                                      items.begin() + std::ptrdiff_t(from + most));
                from += step;
            }
            // The rest stays open, so following parts may still be packed behind it.
            current.assign(items.begin() + std::ptrdiff_t(from), items.begin() + std::ptrdiff_t(end));
        }
        begin = end;
    }
    flush();
    return missions;
}

std::string split_name(const std::string& path, std::size_t k, std::size_t count) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.find_last_of('.');
    // A dot in a directory name, or one that begins the file name, starts no extension:
    // "v1.2/lines" gives "v1.2/lines-1".
    if (dot == std::string::npos || dot <= name_at) dot = path.size();
    std::string number = std::to_string(k);
    const std::size_t width = std::to_string(count).size();
    if (number.size() < width) number.insert(0, width - number.size(), '0');
    return path.substr(0, dot) + "-" + number + path.substr(dot);
}

double grid_heading(MapPoint a, MapPoint b) {
    // With x before y, atan2 measures clockwise from the y axis: due east gives 90. Two equal
    // points give 0.
    const double h = std::atan2(b.x - a.x, b.y - a.y) * 180.0 / std::numbers::pi;
    const double turned = h < 0.0 ? h + 360.0 : h + 0.0;  // + 0.0 writes -0 as 0
    // A tiny negative angle plus 360 can round to exactly 360, which is outside the range
    // promised.
    return turned >= 360.0 ? 0.0 : turned;
}

}  // namespace vellara::lines
