// The mission and line formats read back by readers written apart from the
// writers (Python's csv, json and xml, and GDAL's GPX driver), the missions
// --split cuts, and the planner's figures in the summary against a dense
// sampling of the legs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>

#include "lines/mission.hpp"
#include "lines_support.hpp"

namespace vellara::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string run_command(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        status = -1;
        return out;
    }
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), int(buffer.size()), pipe)) out += buffer.data();
    status = ::pclose(pipe);
    return out;
}

// Runs a Python script on `files`; the script prints JSON.
Json python_reads(const fs::path& dir, const char* script, const std::vector<std::string>& files) {
    const fs::path path = dir / "read.py";
    std::ofstream(path) << script;
    std::string command = "python3 '" + path.string() + "'";
    for (const std::string& f : files) command += " '" + f + "'";
    int status = 0;
    const std::string out = run_command(command, status);
    EXPECT_EQ(status, 0) << out;
    try {
        return Json::parse(out);
    } catch (const Json::exception&) {
        ADD_FAILURE() << out;
        return Json();
    }
}

constexpr const char* kReadWaypointLists = R"(import csv, json, sys
lists = []
for path in sys.argv[1:]:
    with open(path, newline='') as f:
        rows = list(csv.reader(f, delimiter='\t'))
    lists.append({'header': rows[0], 'rows': rows[1:]})
print(json.dumps(lists))
)";

constexpr const char* kReadGpx = R"(import json, sys, xml.etree.ElementTree as ET
ns = {'g': 'http://www.topografix.com/GPX/1/1'}
root = ET.parse(sys.argv[1]).getroot()
routes = []
for r in root.findall('g:rte', ns):
    routes.append({'name': r.findtext('g:name', namespaces=ns), 'type': r.findtext('g:type', namespaces=ns),
                   'points': [[float(p.get('lat')), float(p.get('lon')), float(p.findtext('g:ele', namespaces=ns))]
                              for p in r.findall('g:rtept', ns)]})
print(json.dumps({'tag': root.tag, 'version': root.get('version'),
                  'desc': root.findtext('g:metadata/g:desc', namespaces=ns), 'routes': routes}))
)";

constexpr const char* kReadLineFile = R"(import csv, json, sys
lines = []
with open(sys.argv[1], newline='') as f:
    for row in csv.reader(f, delimiter=' '):
        if not row or row[0].startswith('#'):
            continue
        if row[0] == 'LINE':
            lines.append({'line': row[1], 'part': int(row[2]), 'start': row[3:5], 'end': row[5:7],
                          'heading': float(row[7]), 'count': int(row[8]), 'fields': len(row), 'points': []})
        else:
            lines[-1]['points'].append(row)
print(json.dumps(lines))
)";

constexpr const char* kReadPlans = R"(import json, sys
print(json.dumps([json.load(open(p)) for p in sys.argv[1:]]))
)";

std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::string field;
        std::istringstream l(line);
        while (std::getline(l, field, ',')) fields.push_back(field);
        rows.push_back(fields);
    }
    return rows;
}

// The CSV's rows per "line/part", in the line's direction.
std::map<std::string, std::vector<std::vector<std::string>>> csv_parts(const fs::path& csv) {
    std::map<std::string, std::vector<std::vector<std::string>>> parts;
    const auto rows = csv_rows(text_of(csv));
    for (std::size_t r = 1; r < rows.size(); ++r) parts[rows[r][0] + "/" + rows[r][1]].push_back(rows[r]);
    return parts;
}

std::vector<std::string> dem_run(const fs::path& dir, const std::string& height_ref) {
    return {dem_surface_path().string(),
            "--crs",
            kDemCrs,
            "--origin",
            kDemOrigin,
            "--spacing",
            "1000",
            "--azimuth",
            "37",
            "--tie-spacing",
            "3000",
            "--clearance",
            "80",
            "--height-ref",
            height_ref,
            "--csv",
            (dir / "l.csv").string(),
            "--plan",
            (dir / "l.plan").string(),
            "--waypoints",
            (dir / "l.txt").string(),
            "--gpx",
            (dir / "l.gpx").string(),
            "--line-file",
            (dir / "l.lines").string(),
            "--summary",
            (dir / "s.txt").string(),
            "--summary-json",
            (dir / "s.json").string(),
            "--speed",
            "140kn",
            "--tolerance",
            "15",
            "--tolerance-share",
            "60",
            "-q"};
}

class NavigationFormats : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new fs::path(scratch_dir("lines-navigation"));
        outcome_ = new LinesOutcome(run_lines(dem_run(*dir_, "geoid")));
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
        delete outcome_;
    }
    static fs::path* dir_;
    static LinesOutcome* outcome_;
};
fs::path* NavigationFormats::dir_ = nullptr;
LinesOutcome* NavigationFormats::outcome_ = nullptr;

TEST_F(NavigationFormats, WaypointListIsThePlansMissionRowByRow) {
    ASSERT_EQ(outcome_->status, 0) << outcome_->err;
    const Json list = python_reads(*dir_, kReadWaypointLists, {(*dir_ / "l.txt").string()})[0];
    const Json plan = Json::parse(text_of(*dir_ / "l.plan"));
    EXPECT_EQ(plan["mission"]["globalPlanAltitudeMode"], 2);  // absolute: above mean sea level
    ASSERT_EQ(list["header"], Json::array({"QGC WPL 110"}));
    const Json& items = plan["mission"]["items"];
    const Json& rows = list["rows"];
    ASSERT_EQ(rows.size(), items.size() + 1);  // the home row first
    for (std::size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(k);
        const Json& row = rows[k];
        ASSERT_EQ(row.size(), 12u);
        EXPECT_EQ(row[0], std::to_string(k));
        EXPECT_EQ(row[1], k == 0 ? "1" : "0");  // home is current
        EXPECT_EQ(row[2], "0");                 // MAV_FRAME_GLOBAL
        EXPECT_EQ(row[3], "16");                // MAV_CMD_NAV_WAYPOINT
        EXPECT_EQ(row[11], "1");
        const Json& expected = k == 0 ? plan["mission"]["plannedHomePosition"] : items[k - 1]["params"];
        const std::size_t at = k == 0 ? 0 : 4;
        EXPECT_NEAR(std::stod(row[8].get<std::string>()), expected[at].get<double>(), 5e-10);
        EXPECT_NEAR(std::stod(row[9].get<std::string>()), expected[at + 1].get<double>(), 5e-10);
        EXPECT_NEAR(std::stod(row[10].get<std::string>()), expected[at + 2].get<double>(), 5e-3);
    }
}

TEST_F(NavigationFormats, LineFileHoldsEveryPartWithItsEndsAndHeading) {
    ASSERT_EQ(outcome_->status, 0) << outcome_->err;
    const Json lines = python_reads(*dir_, kReadLineFile, {(*dir_ / "l.lines").string()});
    const auto parts = csv_parts(*dir_ / "l.csv");
    ASSERT_EQ(lines.size(), parts.size());
    const Json summary = Json::parse(text_of(*dir_ / "s.json"));
    std::map<std::string, Json> planner_lines;
    for (const Json& l : summary["planner"]["lines"]) planner_lines[l["line"]] = l;
    for (const Json& record : lines) {
        const std::string key = record["line"].get<std::string>() + "/" + std::to_string(record["part"].get<int>());
        SCOPED_TRACE(key);
        EXPECT_EQ(record["fields"], 9);
        ASSERT_TRUE(parts.count(key));
        const auto& rows = parts.at(key);
        const Json& points = record["points"];
        ASSERT_EQ(record["count"].get<std::size_t>(), rows.size());
        ASSERT_EQ(points.size(), rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            // Easting, northing and altitude as the CSV writes them.
            EXPECT_EQ(points[k], Json::array({rows[k][3], rows[k][4], rows[k][7]})) << k;
        }
        EXPECT_EQ(record["start"], Json::array({points.front()[0], points.front()[1]}));
        EXPECT_EQ(record["end"], Json::array({points.back()[0], points.back()[1]}));
        const double dx = std::stod(rows.back()[3]) - std::stod(rows.front()[3]);
        const double dy = std::stod(rows.back()[4]) - std::stod(rows.front()[4]);
        double heading = std::atan2(dx, dy) * 180.0 / std::numbers::pi;
        if (heading < 0.0) heading += 360.0;
        // The file's coordinates are to the millimetre, its heading from the unrounded ones.
        EXPECT_NEAR(record["heading"].get<double>(), heading, 5e-4 + 0.0015 / std::hypot(dx, dy) * 180.0 / std::numbers::pi);
        // Laid at 37 degrees, ties at right angles, in either direction.
        const double laid = std::fmod(record["heading"].get<double>() + 360.0 - 37.0, 90.0);
        EXPECT_LT(std::min(laid, 90.0 - laid), 1e-3);
        const Json& planner = planner_lines.at(record["line"]);
        if (record["part"] == 1) {
            EXPECT_NEAR(planner["start"]["easting"].get<double>(), std::stod(rows.front()[3]), 5e-4);
            EXPECT_NEAR(planner["start"]["northing"].get<double>(), std::stod(rows.front()[4]), 5e-4);
            EXPECT_NEAR(planner["start"]["longitude"].get<double>(), std::stod(rows.front()[5]), 5e-9);
            EXPECT_NEAR(planner["start"]["latitude"].get<double>(), std::stod(rows.front()[6]), 5e-9);
        }
    }
}


std::size_t feature_count(const fs::path& file, const char* layer) {
    int status = 0;
    const std::string info = run_command("ogrinfo -ro -so '" + file.string() + "' " + layer, status);
    EXPECT_EQ(status, 0) << info;
    const std::size_t at = info.find("Feature Count: ");
    if (at == std::string::npos) {
        ADD_FAILURE() << info;
        return 0;
    }
    return std::stoul(info.substr(at + 15));
}

// GPX's ele is the altitude asked for: the CSV's altitude column in either
// reference, point by point.
TEST(LinesGpx, RoutesAreTheCsvsPartsWithTheRequestedAltitudes) {
    for (const char* reference : {"geoid", "ellipsoid"}) {
        SCOPED_TRACE(reference);
        const fs::path dir = scratch_dir(std::string("lines-gpx-") + reference);
        const LinesOutcome run = run_lines(dem_run(dir, reference));
        ASSERT_EQ(run.status, 0) << run.err;
        const Json gpx = python_reads(dir, kReadGpx, {(dir / "l.gpx").string()});
        EXPECT_EQ(gpx["tag"], "{http://www.topografix.com/GPX/1/1}gpx");
        EXPECT_EQ(gpx["version"], "1.1");
        EXPECT_NE(gpx["desc"].get<std::string>().find(std::string("ele: altitudes in metres above the ") +
                                                      (std::string(reference) == "geoid" ? "geoid" : "WGS 84 ellipsoid")),
                  std::string::npos)
            << gpx["desc"];
        const auto parts = csv_parts(dir / "l.csv");
        ASSERT_EQ(gpx["routes"].size(), parts.size());
        std::size_t points = 0;
        std::set<std::string> seen;
        for (const Json& route : gpx["routes"]) {
            // "Line 10", "Tie 1010", "Line 10 part 2"
            const std::string name = route["name"];
            const std::size_t blank = name.find(' ');
            std::string key = name.substr(blank + 1);
            const std::size_t part = key.find(" part ");
            key = part == std::string::npos ? key + "/1" : key.substr(0, part) + "/" + key.substr(part + 6);
            SCOPED_TRACE(key);
            EXPECT_EQ(route["type"], name.rfind("Tie ", 0) == 0 ? "tie" : "traverse");
            ASSERT_TRUE(parts.count(key));
            EXPECT_TRUE(seen.insert(key).second);
            const auto& rows = parts.at(key);
            ASSERT_EQ(route["points"].size(), rows.size());
            for (std::size_t k = 0; k < rows.size(); ++k) {
                const Json& p = route["points"][k];
                EXPECT_NEAR(p[0].get<double>(), std::stod(rows[k][6]), 5e-10);
                EXPECT_NEAR(p[1].get<double>(), std::stod(rows[k][5]), 5e-10);
                EXPECT_NEAR(p[2].get<double>(), std::stod(rows[k][7]), 5e-3);
            }
            points += rows.size();
        }
        EXPECT_EQ(feature_count(dir / "l.gpx", "routes"), parts.size());
        EXPECT_EQ(feature_count(dir / "l.gpx", "route_points"), points);
        fs::remove_all(dir);
    }
}

struct SplitCase {
    std::vector<std::size_t> parts;  // waypoints per flown part, in mission order
    std::size_t most;
    std::vector<std::pair<std::size_t, std::size_t>> missions;  // first item and size of each
};

TEST(LinesSplit, MissionsPackWholePartsAndCutOnlyThoseThatCannotFit) {
    const std::vector<SplitCase> cases{
        {{3, 3, 3}, 6, {{0, 6}, {6, 3}}},
        {{3, 3, 3}, 9, {{0, 9}}},
        {{4, 3, 2}, 5, {{0, 4}, {4, 5}}},
        // A part of 7 in missions of 3: each begins where the one before ended.
        {{7}, 3, {{0, 3}, {2, 3}, {4, 3}}},
        {{2, 7, 2}, 3, {{0, 2}, {2, 3}, {4, 3}, {6, 3}, {9, 2}}},
        {{2, 2}, 1, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
    };
    for (const SplitCase& c : cases) {
        std::vector<lines::MissionItem> items;
        for (std::size_t p = 0; p < c.parts.size(); ++p)
            for (std::size_t k = 0; k < c.parts[p]; ++k) {
                lines::MissionItem item;
                item.point.distance = double(items.size());  // its place in the whole mission
                item.line_start = k == 0;
                items.push_back(item);
            }
        const auto missions = lines::split_mission(items, c.most);
        std::vector<std::pair<std::size_t, std::size_t>> got;
        for (const auto& m : missions) got.emplace_back(std::size_t(m.front().point.distance), m.size());
        EXPECT_EQ(got, c.missions) << "most " << c.most << ", " << c.parts.size() << " parts from " << c.parts[0];
        for (const auto& m : missions)
            for (std::size_t k = 1; k < m.size(); ++k)
                EXPECT_EQ(m[k].point.distance, m[k - 1].point.distance + 1.0);
    }
}

TEST(LinesSplit, FileNamesNumberBeforeTheExtensionAndSortInOrder) {
    const std::vector<std::tuple<std::string, std::size_t, std::size_t, std::string>> cases{
        {"out/lines.plan", 1, 12, "out/lines-01.plan"}, {"out/lines.plan", 12, 12, "out/lines-12.plan"},
        {"lines.plan", 3, 9, "lines-3.plan"},           {"a.b/lines", 2, 2, "a.b/lines-2"},
        {"m.v1.txt", 1, 100, "m.v1-001.txt"},           {"dir/.plan", 1, 2, "dir/.plan-1"},
    };
    for (const auto& [path, k, count, name] : cases) EXPECT_EQ(lines::split_name(path, k, count), name);
}

// The split run's missions read back: each at most N items, each beginning
// at a line's start unless the part before it is too long for one, together
// the whole mission, and no two that could have been one.
TEST(LinesSplit, SplitPlansAndListsTogetherAreTheWholeMission) {
    const fs::path dir = scratch_dir("lines-split");
    constexpr std::size_t kMost = 25;
    const std::vector<std::string> common{dem_surface_path().string(), "--crs", kDemCrs, "--origin", kDemOrigin,
                                          "--spacing", "1000", "--azimuth", "37", "--tie-spacing", "3000",
                                          "--clearance", "80", "-q"};
    std::vector<std::string> whole = common, split = common;
    whole.insert(whole.end(), {"--csv", (dir / "csv.out").string(), "--plan", (dir / "plan.out").string()});
    const LinesOutcome w = run_lines(whole);
    ASSERT_EQ(w.status, 0) << w.err;
    split.insert(split.end(), {"--max-waypoints", std::to_string(kMost), "--split", "--plan", (dir / "m.plan").string(),
                               "--waypoints", (dir / "m.txt").string()});
    const LinesOutcome s = run_lines(split);
    EXPECT_EQ(s.status, 3) << s.err;  // some line needs more than 25
    EXPECT_FALSE(fs::exists(dir / "m.plan"));
    std::vector<std::string> plans, lists;
    for (std::size_t k = 1;; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "m-%02zu", k);
        if (!fs::exists(dir / (std::string(name) + ".plan"))) break;
        plans.push_back((dir / (std::string(name) + ".plan")).string());
        lists.push_back((dir / (std::string(name) + ".txt")).string());
    }
    ASSERT_GE(plans.size(), 10u);
    ASSERT_LT(plans.size(), 100u);  // two digits, as the names above
    EXPECT_FALSE(fs::exists(dir / ("m-" + std::to_string(plans.size() + 1) + ".plan")));
    const Json missions = python_reads(dir, kReadPlans, plans);
    ASSERT_EQ(missions.size(), plans.size());

    // The whole mission's items and where its parts begin, from the CSV's
    // parts (flown either way).
    const Json plan = Json::parse(text_of(dir / "plan.out"));
    const auto parts = csv_parts(dir / "csv.out");
    std::map<std::string, std::string> part_of;  // "latitude,longitude" as the CSV writes them
    for (const auto& [key, rows] : parts)
        for (const auto& row : rows) part_of[row[6] + "," + row[5]] = key;
    auto place = [](const Json& item) {
        char text[80];
        std::snprintf(text, sizeof text, "%.9f,%.9f", item["params"][4].get<double>(), item["params"][5].get<double>());
        return std::string(text);
    };
    const Json& items = plan["mission"]["items"];
    std::vector<std::size_t> run_of(items.size());  // the flown part each item is in, counted in order
    std::vector<std::size_t> run_size;
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k == 0 || part_of.at(place(items[k])) != part_of.at(place(items[k - 1]))) run_size.push_back(0);
        run_of[k] = run_size.size() - 1;
        ++run_size.back();
    }
    std::size_t next = 0;  // into the whole mission
    for (std::size_t m = 0; m < missions.size(); ++m) {
        SCOPED_TRACE(plans[m]);
        const Json& these = missions[m]["mission"]["items"];
        ASSERT_GE(these.size(), 1u);
        EXPECT_LE(these.size(), kMost);
        const bool starts_part = next < items.size() && (next == 0 || run_of[next] != run_of[next - 1]);
        if (!starts_part) {
            // It goes on from the one before, inside a part too long for one mission.
            ASSERT_GT(next, 0u);
            --next;
            EXPECT_GT(run_size[run_of[next]], kMost);
        } else if (m > 0) {
            // The first part of this one would not have fitted in the one before.
            EXPECT_GT(missions[m - 1]["mission"]["items"].size() + run_size[run_of[next]], kMost);
        }
        EXPECT_EQ(missions[m]["mission"]["plannedHomePosition"][0], these[0]["params"][4]);
        for (std::size_t k = 0; k < these.size(); ++k, ++next) {
            ASSERT_LT(next, items.size());
            EXPECT_EQ(these[k]["params"], items[next]["params"]) << k;
            EXPECT_EQ(these[k]["doJumpId"], k + 1);
        }
    }
    EXPECT_EQ(next, items.size());
    // The waypoint lists are the same missions.
    const Json read_lists = python_reads(dir, kReadWaypointLists, lists);
    ASSERT_EQ(read_lists.size(), lists.size());
    for (std::size_t m = 0; m < lists.size(); ++m) {
        const Json& list = read_lists[m];
        const Json& these = missions[m]["mission"]["items"];
        ASSERT_EQ(list["rows"].size(), these.size() + 1) << lists[m];
        for (std::size_t k = 0; k < these.size(); ++k)
            EXPECT_NEAR(std::stod(list["rows"][k + 1][8].get<std::string>()), these[k]["params"][4].get<double>(),
                        5e-10);
    }
    fs::remove_all(dir);
}

TEST(LinesSplit, RefusesWhatItCannotDoAndNamesThatClash) {
    const fs::path dir = scratch_dir("lines-split-usage");
    const std::string surface = dem_surface_path().string(), plan = (dir / "m.plan").string();
    const std::vector<std::string> placed{surface, "--crs", kDemCrs, "--origin", kDemOrigin, "--spacing", "1000",
                                          "--clearance", "80"};
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        const char* says;
    };
    const std::vector<Case> cases{
        {"no --max-waypoints", {"--split", "--plan", plan}, "--split needs --max-waypoints"},
        {"nothing to cut", {"--split", "--max-waypoints", "20", "--csv", (dir / "l.csv").string()}, "--split needs"},
        {"a mission names another output",
         {"--split", "--max-waypoints", "5000", "--plan", plan, "--csv", (dir / "m-1.plan").string()},
         "m-1.plan"},
        {"a mission names the input",
         {"--split", "--max-waypoints", "5000", "--plan", (dir / "surface.grd").string()},
         "input"},
        {"speed without a unit", {"--plan", plan, "--speed", "140"}, "--speed"},
        {"negative tolerance", {"--plan", plan, "--tolerance", "-1"}, "--tolerance"},
        {"share over 100", {"--plan", plan, "--tolerance", "15", "--tolerance-share", "120"}, "--tolerance-share"},
    };
    fs::copy_file(surface, dir / "surface-1.grd");
    for (const Case& c : cases) {
        std::vector<std::string> args = placed;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        if (std::string(c.name) == "a mission names the input") args[0] = (dir / "surface-1.grd").string();
        const LinesOutcome r = run_lines(args);
        EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_FALSE(fs::exists(dir / "m-1.plan")) << c.name;
    }
    // Without a CRS there is no longitude or latitude to write.
    for (const char* option : {"--waypoints", "--gpx"}) {
        const LinesOutcome r =
            run_lines({surface, "--spacing", "1000", "--clearance", "80", option, (dir / "x").string()});
        EXPECT_EQ(r.status, 2) << option;
        EXPECT_NE(r.err.find(std::string(option) + " needs longitudes and latitudes"), std::string::npos) << r.err;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vellara::testing
