// What vellara-lines writes and how it refuses: the CSV read back, the KML
// through GDAL's ogrinfo, the mission plan against the plan format's
// required fields, heights above the ellipsoid against PROJ's own cs2cs, and
// the command's usage errors, exit statuses and signals.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "lines/geodesy.hpp"
#include "lines_support.hpp"
#include "support/process.hpp"

namespace vellara::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Reads the whole file in one go. A file that can't be opened gives an empty string, the same as
// an empty file, so an output the command didn't write shows up in the caller as a failed
// comparison or a JSON parse error.
std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits on newlines and commas alone: quotes have no meaning, so a field holding a comma would
// come apart. An empty last field is dropped ("a,b," gives two fields) and a blank line gives an
// empty row, which is why callers check a row's size before indexing deep into it. The newline
// ending the last line adds no extra row.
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

// Runs a command and returns what it printed; the status goes to `status`.
std::string run_command(const std::string& command, int& status) {
    std::string out;
    // The command goes through the shell, so callers must quote paths themselves. Standard error
    // is folded into the returned text, so a failure's message lands in the assertion output.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        // popen gave no stream to read or close; -1 keeps the caller's check for status 0 from
        // passing.
        status = -1;
        return out;
    }
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), int(buffer.size()), pipe)) out += buffer.data();
    // pclose returns a wait status, not the bare exit code: 0 still means a normal exit with 0,
    // but an exit with 1 reads as 256 on Linux. Compare it with 0, or decode it first.
    status = ::pclose(pipe);
    return out;
}

// One run over the DEM's surface writing every output, shared by the tests
// that read them.
class LinesOutputs : public ::testing::Test {
protected:
    // GoogleTest calls this once, before the suite's first test. Nothing is asserted about the run
    // here, so each test that uses it starts by asserting outcome_->status and shows the command's
    // errors if it failed.
    static void SetUpTestSuite() {
        // The folder has to exist before the run below, whose output paths are built from it.
        dir_ = new fs::path(scratch_dir("lines-outputs"));
        outcome_ = new LinesOutcome(run_lines({dem_surface_path().string(),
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
                                               "--terrain",
                                               test_grid(kDemName),
                                               "--csv",
                                               (*dir_ / "l.csv").string(),
                                               "--kml",
                                               (*dir_ / "l.kml").string(),
                                               "--plan",
                                               (*dir_ / "l.plan").string(),
                                               "--summary",
                                               (*dir_ / "s.txt").string(),
                                               "--summary-json",
                                               (*dir_ / "s.json").string(),
                                               "-q"}));
    }
    // Runs after the suite's last test. The folder's contents go first, while dir_ still points at
    // a valid path.
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
        delete outcome_;
    }
    // Static because the suite-level set-up and tear-down are static functions, and pointers so
    // that the folder and the run come into being at set-up rather than at program start. The
    // tests should only read them: a change made by one would be seen by the next.
    static fs::path* dir_;
    static LinesOutcome* outcome_;
};
fs::path* LinesOutputs::dir_ = nullptr;
LinesOutcome* LinesOutputs::outcome_ = nullptr;

// Cross-checks three files from the same run. It first walks the CSV, collecting a point count per
// part and an altitude per place, then compares the counts with the summary and the places with
// the plan's items.
TEST_F(LinesOutputs, CsvRoundTripsToTheSummaryAndThePlan) {
    ASSERT_EQ(outcome_->status, 0) << outcome_->err;
    const auto rows = csv_rows(text_of(*dir_ / "l.csv"));
    // Fatal, since rows[0] is read next; it also keeps a nearly empty CSV from passing the loops
    // below.
    ASSERT_GT(rows.size(), 10u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"line", "part", "point", "easting", "northing", "longitude",
                                                 "latitude", "altitude_geoid_m", "distance_m"}));
    const Json summary = Json::parse(text_of(*dir_ / "s.json"));
    const Json plan = Json::parse(text_of(*dir_ / "l.plan"));
    // Read back: per line and part the points count up from 1, distances
    // grow, and the counts are the summary's.
    std::map<std::string, std::size_t> per_part;
    // Keyed by text rather than by a pair of doubles, so that CSV and plan positions match once
    // both are printed to nine decimals. The altitude is element 2, after latitude and longitude.
    std::map<std::string, std::array<double, 3>> by_place;  // "lat,lon" -> altitude
    std::string previous;
    double previous_distance = -1.0;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        // Every column up to index 8 is read below, so a short row must stop the test here.
        ASSERT_EQ(rows[r].size(), 9u) << r;
        const std::string key = rows[r][0] + "/" + rows[r][1];
        const std::size_t point = std::stoul(rows[r][2]);
        // A key not seen before starts at 0, so the first point of a part is expected to be 1, the
        // next 2, and so on. A skipped or repeated number fails.
        EXPECT_EQ(point, ++per_part[key]) << r;
        const double distance = std::stod(rows[r][8]);
        // Distances are compared within one part only, as a new part may start again at a smaller
        // value. The first row is never compared: previous is empty then, while a key holds at
        // least the slash.
        if (key == previous) {
            EXPECT_GT(distance, previous_distance) << r;
        }
        previous = key;
        previous_distance = distance;
        const double east = std::stod(rows[r][3]), north = std::stod(rows[r][4]);
        // The limits reach half of the 25 m spacing beyond the first and last nodes: 485 steps of
        // 25 m make 12125 m eastwards and 484 steps make 12100 m northwards, with 12.5 m added at
        // either end.
        EXPECT_GE(east, kDemX0 - 12.5);
        EXPECT_LE(east, kDemX0 + 485 * 25.0 + 12.5);
        EXPECT_GE(north, kDemY0 - 12.5);
        EXPECT_LE(north, kDemY0 + 484 * 25.0 + 12.5);
        char place[80];
        // Latitude (column 6) comes before longitude (column 5) here, the reverse of the CSV's
        // order, to match the plan's params[4] and params[5]. Both keys must use the same format
        // string or no item will be found.
        std::snprintf(place, sizeof place, "%.9f,%.9f", std::stod(rows[r][6]), std::stod(rows[r][5]));
        by_place[place] = {std::stod(rows[r][6]), std::stod(rows[r][5]), std::stod(rows[r][7])};
    }
    std::size_t total = 0;
    for (const Json& line : summary["lines"])
        for (const Json& part : line["parts"]) {
            // Rebuilds the key used for the CSV rows. A part the CSV lacks reads as 0 points in
            // per_part and so fails the comparison.
            const std::string key = line["line"].get<std::string>() + "/" + std::to_string(part["part"].get<int>());
            EXPECT_EQ(per_part[key], part["waypoints_after"].get<std::size_t>()) << key;
            total += part["waypoints_after"].get<std::size_t>();
        }
    // The header row is not a point. This catches the opposite case from the loop above: CSV rows
    // whose part the summary doesn't list.
    EXPECT_EQ(total, rows.size() - 1);
    EXPECT_EQ(summary["totals"]["waypoints_after"].get<std::size_t>(), total);
    // The plan's items are the CSV's points, in another order, at the same
    // altitudes (above the geoid in both), and between lines the climbs and
    // descents above their ends at the levels the summary gives.
    std::size_t via = 0;
    // Levels the mission climbs to between parts, used below to tell the extra items from the
    // waypoints of the lines.
    std::vector<double> levels;
    for (const Json& t : summary["mission_legs_between_parts"]) {
        // A leg adds one item for a climb above zero and one for a descent above zero: climb 30
        // and descent 12 add two, climb 30 and descent 0 add one, and a level leg adds none.
        via += (t["climb_m"].get<double>() > 0.0 ? 1 : 0) + (t["descent_m"].get<double>() > 0.0 ? 1 : 0);
        if (t["climbs"].get<bool>()) levels.push_back(t["level_m"].get<double>());
    }
    // Without at least one such item the level checks below would prove nothing.
    EXPECT_GT(via, 0u);
    ASSERT_EQ(plan["mission"]["items"].size(), total + via);
    std::size_t at_levels = 0;
    for (const Json& item : plan["mission"]["items"]) {
        char key[80];
        std::snprintf(key, sizeof key, "%.9f,%.9f", item["params"][4].get<double>(), item["params"][5].get<double>());
        // Checked before by_place[key] is used, because operator[] on a map would quietly insert
        // zeros for an unknown place. It also requires the climb and descent items to stand at the
        // position of a CSV point.
        ASSERT_TRUE(by_place.count(key)) << key;
        const double altitude = item["params"][6].get<double>();
        // An item counts as a climb or descent when its altitude equals a listed level exactly and
        // differs from the waypoint at the same place. The exact comparison relies on the plan and
        // the summary giving the same number. A waypoint that happens to lie at a level falls
        // through to the ordinary check.
        if (std::find(levels.begin(), levels.end(), altitude) != levels.end() &&
            std::fabs(altitude - by_place[key][2]) > 1e-9) {
            ++at_levels;
            continue;
        }
        EXPECT_NEAR(altitude, by_place[key][2], 1e-9) << key;
    }
    // Together with the item count above, this shows that the surplus items are the climbs and
    // descents and that the remaining ones match the CSV's altitudes.
    EXPECT_EQ(at_levels, via);
}

TEST_F(LinesOutputs, KmlOpensInOgrinfo) {
    ASSERT_EQ(outcome_->status, 0) << outcome_->err;
    int status = 0;
    // Opens read-only and asks for a summary of all layers, without the features themselves. The
    // single quotes carry the path through the shell.
    const std::string info = run_command("ogrinfo -ro -al -so '" + (*dir_ / "l.kml").string() + "'", status);
    ASSERT_EQ(status, 0) << info;
    const Json summary = Json::parse(text_of(*dir_ / "s.json"));
    // A LineString per flown part and per way between two of them.
    const std::size_t features =
        summary["totals"]["parts"].get<std::size_t>() + summary["mission_legs_between_parts"].size();
    EXPECT_NE(info.find("Feature Count: " + std::to_string(features)), std::string::npos) << info;
    // The DEM spans 130.478 W to 130.292 W and 54.922 N to 55.033 N
    // (cs2cs EPSG:26909 EPSG:4326 of its corners).
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    const std::size_t at = info.find("Extent: (");
    // Must hold before the offset is added to the text's pointer, as npos would point far outside
    // it.
    ASSERT_NE(at, std::string::npos) << info;
    // sscanf returns how many numbers it converted; fewer than 4 would leave some corners at their
    // initial 0.
    ASSERT_EQ(std::sscanf(info.c_str() + at, "Extent: (%lf, %lf) - (%lf, %lf)", &x0, &y0, &x1, &y1), 4) << info;
    EXPECT_GE(x0, -130.4777);
    EXPECT_LE(x1, -130.2919);
    EXPECT_GE(y0, 54.9220);
    EXPECT_LE(y1, 55.0331);
    // Without -so the geometries are printed too. The Z in the match shows that the lines carry
    // altitudes, and the -130 that longitude comes first, as KML orders it.
    const std::string full = run_command("ogrinfo -ro -al '" + (*dir_ / "l.kml").string() + "'", status);
    EXPECT_NE(full.find("LINESTRING Z (-130."), std::string::npos) << full.substr(0, 2000);
}

TEST_F(LinesOutputs, PlanHasTheMissionFormatsRequiredFields) {
    ASSERT_EQ(outcome_->status, 0) << outcome_->err;
    // Fields are read with at(), which throws on an absent key, so a missing required field fails
    // the test instead of going unnoticed.
    const Json plan = Json::parse(text_of(*dir_ / "l.plan"));
    // The plan file's required keys and their types, as the ground station
    // loads them: the file, the mission, and every simple item.
    EXPECT_EQ(plan.at("fileType"), "Plan");
    EXPECT_EQ(plan.at("version"), 1);
    EXPECT_TRUE(plan.at("groundStation").is_string());
    const Json& mission = plan.at("mission");
    EXPECT_EQ(mission.at("version"), 2);
    EXPECT_TRUE(mission.at("firmwareType").is_number_integer());
    EXPECT_TRUE(mission.at("vehicleType").is_number_integer());
    ASSERT_TRUE(mission.at("plannedHomePosition").is_array());
    ASSERT_EQ(mission.at("plannedHomePosition").size(), 3u);
    for (const Json& v : mission.at("plannedHomePosition")) EXPECT_TRUE(v.is_number());
    // Home is where the mission starts: latitude and longitude, in that
    // order, as the first item holds them.
    ASSERT_FALSE(mission.at("items").empty());
    // The home position and the first item are compared as JSON values, without a tolerance. The
    // check that items isn't empty has to come first, since element 0 is read here.
    EXPECT_EQ(mission.at("plannedHomePosition")[0], mission.at("items")[0].at("params")[4]);
    EXPECT_EQ(mission.at("plannedHomePosition")[1], mission.at("items")[0].at("params")[5]);
    EXPECT_TRUE(plan.at("geoFence").at("version").is_number_integer());
    EXPECT_TRUE(plan.at("rallyPoints").at("points").is_array());
    const Json& items = mission.at("items");
    ASSERT_TRUE(items.is_array());
    ASSERT_FALSE(items.empty());
    int id = 0;
    for (const Json& item : items) {
        EXPECT_EQ(item.at("type"), "SimpleItem");
        EXPECT_EQ(item.at("autoContinue"), true);
        EXPECT_EQ(item.at("command"), 16);  // MAV_CMD_NAV_WAYPOINT
        // Ids run 1, 2, 3 in the order of the array; id is raised before it is compared, so the
        // first item must hold 1.
        EXPECT_EQ(item.at("doJumpId"), ++id);
        EXPECT_EQ(item.at("frame"), 0);  // MAV_FRAME_GLOBAL: altitude above mean sea level
        const Json& params = item.at("params");
        // Guards the indices 4 to 6 read next.
        ASSERT_EQ(params.size(), 7u);
        const double lat = params[4].get<double>(), lon = params[5].get<double>(), alt = params[6].get<double>();
        // The DEM's extent written as a middle and a half width: latitude 54.9219 to 55.0331,
        // longitude -130.4777 to -130.2919, as in the KML test's limits. Swapped coordinates would
        // fail both checks.
        EXPECT_NEAR(lat, 54.9775, 0.0556);
        EXPECT_NEAR(lon, -130.3848, 0.0929);
        // The 80 is the clearance the shared run was given, so the altitudes must lie between 957
        // m and 1747 m.
        EXPECT_GT(alt, 877.0 + 80.0);
        EXPECT_LT(alt, 1467.0 + 80.0 + 200.0);
    }
}

TEST_F(LinesOutputs, SummaryGivesCountsAgainstCellsAndTheTerrainClearance) {
    ASSERT_EQ(outcome_->status, 0) << outcome_->err;
    const Json s = Json::parse(text_of(*dir_ / "s.json"));
    EXPECT_EQ(s["height_reference"], "geoid");
    EXPECT_EQ(s["crs_authority"], "EPSG:26909");
    const Json& t = s["totals"];
    // Thinning must leave fewer than one waypoint for every five cells crossed: with 1000 cells,
    // at most 199.
    EXPECT_LT(t["waypoints_after"].get<double>() * 5.0, t["cells_crossed"].get<double>());
    // Before thinning, a part crossing n cells has n + 1 points, so the sum over the parts exceeds
    // the cells by one for each part: 300 cells in 3 parts give 303 waypoints.
    EXPECT_EQ(t["waypoints_before"].get<std::size_t>(),
              t["cells_crossed"].get<std::size_t>() + t["parts"].get<std::size_t>());
    bool ties = false;
    for (const Json& line : s["lines"]) {
        ties = ties || line["tie"].get<bool>();
        for (const Json& part : line["parts"]) {
            // The 80 is the shared run's --clearance, held as a hard lower limit with no tolerance
            // for rounding.
            EXPECT_GE(part["lowest_above_surface_m"].get<double>(), 80.0);
            // The surface is never below the terrain, so neither is the clearance.
            if (!part["lowest_above_terrain_m"].is_null()) {
                EXPECT_GE(part["lowest_above_terrain_m"].get<double>(), 80.0);
            }
        }
    }
    // The run asked for tie lines with --tie-spacing, so at least one line must be marked as a
    // tie.
    EXPECT_TRUE(ties);
    const std::string text = text_of(*dir_ / "s.txt");
    EXPECT_NE(text.find("heights: above the geoid"), std::string::npos);
    EXPECT_NE(text.find("cells crossed"), std::string::npos);
}

TEST(LinesHeights, EllipsoidalHeightMatchesCs2cs) {
    std::string why;
    auto g = lines::Geodesy::open(kDemCrs, why);
    ASSERT_TRUE(g) << why;
    EXPECT_EQ(g->authority(), "EPSG:26909");
    EXPECT_DOUBLE_EQ(g->metres_per_unit(), 1.0);
    // echo 411000 6093000 | cs2cs EPSG:26909 EPSG:4326 -f %.9f
    //   54.975953176  -130.390524120
    double lon = 0.0, lat = 0.0;
    // Takes easting and northing and fills longitude first, then latitude, whereas cs2cs prints
    // latitude first for EPSG:4326. Both values are used again for the geoid lookup below.
    ASSERT_TRUE(g->to_lonlat({411000.0, 6093000.0}, lon, lat));
    // A billionth of a degree is about a tenth of a millimetre on the ground, the last digit of
    // the cs2cs output quoted above.
    EXPECT_NEAR(lon, -130.390524120, 1e-9);
    EXPECT_NEAR(lat, 54.975953176, 1e-9);
    // echo 411000 6093000 1000 | cs2cs EPSG:26909+5773 EPSG:4979 -f %.6f
    //   54.975953  -130.390524  993.126589
    // (PROJ 9.1.1, proj-data 9.1.1: NAD83 / UTM 9N with EGM96 heights to
    // WGS 84 with ellipsoidal heights.)
    const std::optional<double> n = g->geoid_undulation(lon, lat, why);
    ASSERT_TRUE(n) << why;
    // Ellipsoidal height is the geoid height plus the undulation, which is negative here:
    // 993.126589 - 1000 = -6.873411 m.
    EXPECT_NEAR(1000.0 + *n, 993.126589, 1e-6);
}

TEST(LinesHeights, EllipsoidalOutputsSayWhichAndAddTheGeoid) {
    const fs::path dir = scratch_dir("lines-ellipsoid");
    // The same survey is run twice. This run leaves out --height-ref and so gives geoid heights,
    // the baseline for the ellipsoidal run after it.
    const auto geoid = run_lines({dem_surface_path().string(), "--crs", kDemCrs, "--origin", kDemOrigin, "--spacing",
                                  "2000", "--clearance", "60", "--csv", (dir / "g.csv").string(), "-q"});
    const auto ellipsoid =
        run_lines({dem_surface_path().string(), "--crs", kDemCrs, "--origin", kDemOrigin, "--spacing", "2000",
                   "--clearance", "60", "--height-ref", "ellipsoid", "--csv", (dir / "e.csv").string(),
                   "--summary-json", (dir / "e.json").string(), "--kml", (dir / "e.kml").string(), "-q"});
    ASSERT_EQ(geoid.status, 0) << geoid.err;
    ASSERT_EQ(ellipsoid.status, 0) << ellipsoid.err;
    const auto g = csv_rows(text_of(dir / "g.csv")), e = csv_rows(text_of(dir / "e.csv"));
    // The rows are compared index by index from here on, which needs both runs to have kept the
    // same number of points.
    ASSERT_EQ(g.size(), e.size());
    EXPECT_EQ(e[0][7], "altitude_ellipsoid_wgs84_m");
    const Json s = Json::parse(text_of(dir / "e.json"));
    EXPECT_EQ(s["height_reference"], "ellipsoid");
    // The summary states a raise in metres for the ellipsoidal run. It is held under 0.05 m and
    // then used as part of the tolerance for each point.
    const double raise = s["ellipsoid_raise_m"].get<double>();
    EXPECT_LT(raise, 0.05);
    std::string why;
    auto geodesy = lines::Geodesy::open(kDemCrs, why);
    for (std::size_t r = 1; r < g.size(); ++r) {
        // Columns 5 and 6 are longitude and latitude, the order geoid_undulation takes them in.
        const auto n = geodesy->geoid_undulation(std::stod(e[r][5]), std::stod(e[r][6]), why);
        ASSERT_TRUE(n);
        const double difference = std::stod(e[r][7]) - std::stod(g[r][7]);
        // The two altitudes should differ by the undulation at that point, give or take the raise
        // plus 0.02 m, so by less than 0.07 m in all.
        EXPECT_NEAR(difference, *n, raise + 0.02) << r;
    }
    // KML altitudes are above sea level (altitudeMode absolute) whatever the
    // CSV's reference: the geoid CSV's, point for point, along the lines
    // (the ways between them follow, and are not in the CSV).
    std::string kml = text_of(dir / "e.kml");
    // Cuts the text at the first transit so that only the lines' coordinates are left. If there is
    // no transit, find gives npos and the whole text is kept.
    kml = kml.substr(0, kml.find("<name>Transit"));
    std::vector<double> altitudes;
    for (std::size_t at = kml.find("<coordinates>"); at != std::string::npos; at = kml.find("<coordinates>", at + 1)) {
        // 13 is the length of the opening tag, which is skipped at the front and taken off the
        // length. What is left are points separated by white space, each as
        // longitude,latitude,altitude, and the altitude is what follows the last comma.
        std::istringstream points(kml.substr(at + 13, kml.find("</coordinates>", at) - at - 13));
        std::string point;
        while (points >> point) altitudes.push_back(std::stod(point.substr(point.rfind(',') + 1)));
    }
    ASSERT_EQ(altitudes.size(), g.size() - 1);
    // Altitude r - 1 belongs to CSV row r because row 0 is the header. The comparison is exact, so
    // both writers must give a height that reads back as the same number.
    for (std::size_t r = 1; r < g.size(); ++r) EXPECT_EQ(altitudes[r - 1], std::stod(g[r][7])) << r;
    fs::remove_all(dir);
}

// One command line to be refused. The name only labels failures; says is a piece of text that must
// occur in the error output.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* says;
};

TEST(LinesCommand, UsageErrorsExitTwoAndNameTheCause) {
    const fs::path dir = scratch_dir("lines-usage");
    const std::string surface = dem_surface_path().string(), csv = (dir / "l.csv").string();
    // The cases share one CSV path in a fresh folder. A new case should be wrong in one way that
    // its text picks out, since the check is a plain substring search.
    const std::vector<UsageCase> cases{
        {"no clearance", {surface, "--spacing", "500", "--csv", csv}, "--clearance"},
        {"nothing to write", {surface, "--spacing", "500", "--clearance", "50"}, "nothing to write"},
        {"no spacing", {surface, "--clearance", "50", "--csv", csv}, "--spacing"},
        {"negative clearance", {surface, "--spacing", "500", "--clearance", "-5", "--csv", csv}, "--clearance"},
        {"kml without a CRS",
         {surface, "--spacing", "500", "--clearance", "50", "--kml", (dir / "l.kml").string()},
         "--crs"},
        {"ellipsoid without a CRS",
         {surface, "--spacing", "500", "--clearance", "50", "--height-ref", "ellipsoid", "--csv", csv},
         "ellipsoid"},
        {"output names the input", {surface, "--spacing", "500", "--clearance", "50", "--csv", surface}, "input"},
        {"two outputs one file",
         {surface, "--spacing", "500", "--clearance", "50", "--csv", csv, "--summary", csv},
         "same file"},
        {"folder missing",
         {surface, "--spacing", "500", "--clearance", "50", "--csv", (dir / "no/l.csv").string()},
         "no/l.csv"},
        {"run-in without area",
         {surface, "--spacing", "500", "--clearance", "50", "--run-in", "200", "--csv", csv},
         "--area"},
        {"lines and spacing",
         {surface, "--lines", csv, "--spacing", "500", "--clearance", "50", "--csv", csv},
         "--spacing"},
        {"bad numbering",
         {surface, "--spacing", "500", "--clearance", "50", "--line-numbers", "10,0", "--csv", csv},
         "--line-numbers"},
        {"too many lines", {surface, "--spacing", "0.01", "--clearance", "50", "--csv", csv}, "lines"},
    };
    for (const UsageCase& c : cases) {
        const LinesOutcome r = run_lines(c.args);
        EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        // Refusal must come before anything is written. As the path is shared, a file left by one
        // case would also fail the cases after it.
        EXPECT_FALSE(fs::exists(csv)) << c.name;
    }
    fs::remove_all(dir);
}

TEST(LinesCommand, ProjectedOnlyWithoutACrsAndSaysSo) {
    const fs::path dir = scratch_dir("lines-nocrs");
    // A summary path of "-" sends the summary to standard output, which is why the note is looked
    // for in r.out.
    const auto r = run_lines({dem_surface_path().string(), "--spacing", "3000", "--clearance", "50", "--csv",
                              (dir / "l.csv").string(), "--summary", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = csv_rows(text_of(dir / "l.csv"));
    // Without a CRS there is nothing to compute longitude and latitude from, so the header has
    // seven columns instead of nine and altitude moves from index 7 to index 5.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"line", "part", "point", "easting", "northing", "altitude_geoid_m",
                                                 "distance_m"}));
    EXPECT_NE(r.out.find("no CRS"), std::string::npos) << r.out;
    fs::remove_all(dir);
}

// Lines laid over a grid with data in every cell meet no no-data: none is
// reported, and nothing is warned of.
TEST(LinesCommand, LinesOverAGridFullOfDataMeetNoNoData) {
    const fs::path dir = scratch_dir("lines-full");
    // 30 rows by 40 columns, each set by the loop below to a sloping plane from 100 at (0, 0) to
    // about 125.3 at (29, 39), so no cell is left without a value.
    GridArray plane = GridArray::allocate(30, 40);
    for (std::int32_t i = 0; i < 30; ++i)
        for (std::int32_t j = 0; j < 40; ++j) plane.at(std::size_t(i), std::size_t(j)) = float(100 + 0.5 * j + 0.2 * i);
    write_grid_file(dir / "plane.grd", {.NE = 40, .NV = 30}, plane);
    // Two directions at right angles and one oblique to them, as lines running along the grid's
    // edges and lines cutting across its cells may meet the border differently.
    for (const char* azimuth : {"0", "90", "37"}) {
        SCOPED_TRACE(azimuth);
        const auto r =
            run_lines({(dir / "plane.grd").string(), "--crs", kDemCrs, "--origin", kDemOrigin, "--spacing", "200",
                       "--azimuth", azimuth, "--clearance", "50", "--summary-json", (dir / "s.json").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        // Standard error has to be entirely empty, so a warning fails the test even when the exit
        // status is 0.
        EXPECT_EQ(r.err, "");
        const Json s = Json::parse(text_of(dir / "s.json"));
        // With no lines the loop below would pass without checking anything.
        ASSERT_FALSE(s["lines"].empty());
        for (const Json& line : s["lines"]) {
            EXPECT_TRUE(line["no_data"].empty()) << line["line"] << ": " << line["no_data"];
            // With no gap to interrupt it, a line must come out as a single part.
            EXPECT_EQ(line["parts"].size(), 1u) << line["line"];
        }
    }
    fs::remove_all(dir);
}

TEST(LinesCommand, MaxWaypointsReportsTheLinesThatNeedMore) {
    const fs::path dir = scratch_dir("lines-max");
    const auto r = run_lines({dem_surface_path().string(), "--spacing", "1500", "--clearance", "50", "--max-waypoints",
                              "12", "--summary-json", (dir / "s.json").string()});
    // Going over the limit has its own exit status, 3, apart from the 2 of usage errors, and the
    // summary is still written: it is parsed next.
    EXPECT_EQ(r.status, 3) << r.err;
    const Json s = Json::parse(text_of(dir / "s.json"));
    std::size_t over = 0;
    for (const Json& line : s["lines"])
        for (const Json& part : line["parts"]) {
            // The limit is inclusive: a part with 12 waypoints is within it, one with 13 is over.
            const bool more = part["waypoints_after"].get<int>() > 12;
            EXPECT_EQ(part["over_max_waypoints"].get<bool>(), more);
            if (more) {
                ++over;
                // The error output names the line, not the part, so two parts over the limit on
                // one line are satisfied by the same message while over still counts both.
                EXPECT_NE(r.err.find("line " + line["line"].get<std::string>()), std::string::npos) << r.err;
            }
        }
    // Makes sure the survey really has parts over the limit; otherwise the checks on them would
    // never run.
    EXPECT_GT(over, 0u);
    EXPECT_EQ(s["totals"]["parts_over_max_waypoints"].get<std::size_t>(), over);
    fs::remove_all(dir);
}

TEST(LinesCommand, AreaWithRunInAndPlannedLines) {
    const fs::path dir = scratch_dir("lines-area");
    // A square inside the DEM in its own CRS, and the same square in
    // longitude and latitude as GeoJSON and as KML: the lines come out alike.
    const double x0 = kDemX0 + 3000, y0 = kDemY0 + 3000, side = 4000;
    std::ofstream area_csv(dir / "area.csv");
    // The default six significant digits would round a seven-digit northing: 6093123 would come
    // out as 6.09312e+06.
    area_csv.precision(12);
    area_csv << "x,y\n"
             << x0 << ',' << y0 << '\n'
             << x0 + side << ',' << y0 << '\n'
             << x0 + side << ',' << y0 + side << '\n'
             << x0 << ',' << y0 + side << '\n';
    // Closed by hand because the stream lives on to the end of the test, and buffered text might
    // not have reached the file when the command reads it.
    area_csv.close();
    std::string why;
    auto g = lines::Geodesy::open(kDemCrs, why);
    ASSERT_TRUE(g) << why;
    std::ostringstream ring, kml_ring;
    ring.precision(12);
    kml_ring.precision(12);
    // The first corner is repeated at the end, since GeoJSON and KML rings must be closed. The CSV
    // above lists the four corners once.
    for (auto [x, y] : std::vector<std::pair<double, double>>{
             {x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}, {x0, y0}}) {
        double lon = 0.0, lat = 0.0;
        ASSERT_TRUE(g->to_lonlat({x, y}, lon, lat));
        // tellp is 0 only before the first point, so a comma goes between points but not in front
        // of the list.
        ring << (ring.tellp() > 0 ? "," : "") << '[' << lon << ',' << lat << ']';
        kml_ring << lon << ',' << lat << ' ';
    }
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the command runs.
    std::ofstream(dir / "area.kml")
        << "<?xml version=\"1.0\"?><kml xmlns=\"http://www.opengis.net/kml/2.2\"><Placemark>"
        << "<Polygon><outerBoundaryIs><LinearRing><coordinates>" << kml_ring.str()
        << "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark></kml>";
    std::ofstream(dir / "area.geojson")
        << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
        << R"("geometry":{"type":"Polygon","coordinates":[[)" << ring.str() << "]]}}]}";
    for (const char* area : {"area.csv", "area.geojson", "area.kml"}) {
        SCOPED_TRACE(area);
        const auto r = run_lines({dem_surface_path().string(), "--crs", kDemCrs, "--origin", kDemOrigin, "--area",
                                  (dir / area).string(), "--run-in", "250", "--spacing", "1000", "--clearance", "50",
                                  "--summary-json", (dir / "s.json").string(), "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Json s = Json::parse(text_of(dir / "s.json"));
        ASSERT_EQ(s["lines"].size(), 5u);  // 0, 1000, ..., 4000 m across
        // The default numbering starts at 10 and goes up by 10, so the fifth line is 50.
        EXPECT_EQ(s["lines"][0]["line"], "10");
        EXPECT_EQ(s["lines"][4]["line"], "50");
        for (const Json& line : s["lines"]) {
            // The run-in is added at both ends: 4000 + 2 * 250 = 4500 m. The half metre allows for
            // the square's trip through rounded longitude and latitude.
            EXPECT_NEAR(line["planned_length_m"].get<double>(), side + 500.0, 0.5);
            ASSERT_EQ(line["parts"].size(), 1u);
        }
    }
    // Planned lines: one crossing the DEM's edge, so its start lies beyond
    // the data and is reported.
    {
        // The inner scope closes this file before the run that reads it.
        std::ofstream planned(dir / "planned.csv");
        planned.precision(12);
        planned << "line,x,y\n"
                << "L7," << kDemX0 - 500 << ',' << y0 << '\n'
                << "L7," << x0 << ',' << y0 << '\n'
                << "L7," << x0 + 1000 << ',' << y0 + 1500 << '\n';
    }
    const auto r = run_lines({dem_surface_path().string(), "--lines", (dir / "planned.csv").string(), "--clearance",
                              "50", "--origin", kDemOrigin, "--summary-json", (dir / "p.json").string(), "--csv",
                              (dir / "p.csv").string(), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json p = Json::parse(text_of(dir / "p.json"));
    ASSERT_EQ(p["lines"].size(), 1u);
    const Json& line = p["lines"][0];
    EXPECT_EQ(line["line"], "L7");
    // One gap only: once the line has entered the data it must stay in it to its end.
    ASSERT_EQ(line["no_data"].size(), 1u);
    // Distances are measured from the planned start, which lies 500 m west of kDemX0, so the gap
    // begins at 0.
    EXPECT_NEAR(line["no_data"][0]["from_m"].get<double>(), 0.0, 1e-9);
    // 500 m beyond the grid, and then the DEM's own no-data border.
    EXPECT_GE(line["no_data"][0]["to_m"].get<double>(), 500.0);
    ASSERT_FALSE(line["parts"].empty());
    // Flying starts exactly where the gap ends, leaving no stretch that is neither flown nor
    // reported.
    EXPECT_DOUBLE_EQ(line["parts"][0]["from_m"].get<double>(), line["no_data"][0]["to_m"].get<double>());
    // The planned bend is a waypoint.
    bool bend = false;
    // The bend at (x0, y0) is looked for by exact equality, so the CSV must give its easting and
    // northing unrounded. The size check guards the two columns read.
    const auto rows = csv_rows(text_of(dir / "p.csv"));
    for (std::size_t k = 1; k < rows.size(); ++k)
        if (rows[k].size() > 4 && std::stod(rows[k][3]) == x0 && std::stod(rows[k][4]) == y0) bend = true;
    EXPECT_TRUE(bend);
    fs::remove_all(dir);
}

TEST(LinesCommand, SignalLeavesEveryTargetAsItWas) {
    const fs::path dir = scratch_dir("lines-signal");
    const fs::path csv = dir / "l.csv", kml = dir / "l.kml";
    // Both targets exist beforehand with known text, so that a replaced, emptied or deleted file
    // can be told from an untouched one.
    std::ofstream(csv) << "old csv\n";
    std::ofstream(kml) << "old kml\n";
    for (int sig : {SIGINT, SIGTERM}) {
        Child run;
        ASSERT_TRUE(
            run.start({VELLARA_LINES_BINARY, dem_surface_path().string(), "--crs", kDemCrs, "--origin", kDemOrigin,
                       "--spacing", "1000", "--clearance", "50", "--csv", csv.string(), "--kml", kml.string()},
                      {"VELLARA_TEST_PAUSE_AT=staged"}));
        // The signal may be sent only after this message: it shows that the command has reached
        // the staged point, so the interruption lands there and not at some chance moment during
        // start-up.
        ASSERT_TRUE(run.wait_for_stderr("vellara-lines: test pause at staged")) << run.err_text;
        run.signal(sig);
        // The shell's convention for death by signal: 130 for SIGINT (2) and 143 for SIGTERM (15).
        EXPECT_EQ(run.wait(), 128 + sig);
        EXPECT_NE(run.err_text.find("vellara-lines: interrupted by"), std::string::npos) << run.err_text;
        EXPECT_NE(run.err_text.find("left unchanged"), std::string::npos) << run.err_text;
        EXPECT_EQ(text_of(csv), "old csv\n");
        EXPECT_EQ(text_of(kml), "old kml\n");
        // Counts every entry in the folder, directories included; the two targets are the only
        // ones allowed.
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(dir)) {
            (void)entry;
            ++files;
        }
        EXPECT_EQ(files, 2u) << "a staging folder was left behind";
    }
    // Let go, the same run replaces both.
    Child run;
    // The same command and the same pause, but released instead of signalled. It shows that the
    // targets stayed unchanged above because of the signal and not because the command couldn't
    // write them.
    ASSERT_TRUE(run.start({VELLARA_LINES_BINARY, dem_surface_path().string(), "--crs", kDemCrs, "--origin", kDemOrigin,
                           "--spacing", "1000", "--clearance", "50", "--csv", csv.string(), "--kml", kml.string()},
                          {"VELLARA_TEST_PAUSE_AT=staged"}));
    ASSERT_TRUE(run.wait_for_stderr("test pause at staged")) << run.err_text;
    run.release();
    EXPECT_EQ(run.wait(), 0) << run.err_text;
    // rfind with position 0 matches only at the very start, so the new header must have replaced
    // the old text rather than follow it.
    EXPECT_EQ(text_of(csv).rfind("line,part,point", 0), 0u);
    EXPECT_NE(text_of(kml).find("<kml"), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vellara::testing
