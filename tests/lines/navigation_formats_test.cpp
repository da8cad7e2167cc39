// The mission and line formats read back by readers written apart from the
// writers (Python's csv, json and xml, and GDAL's GPX driver), the missions
// --split cuts, and the planner's figures in the summary against a dense
// sampling of the legs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>

#include "lines/mission.hpp"
#include "lines_support.hpp"

namespace vellara::testing {
namespace {

// A place as the plan's items give it, from the CSV's latitude and longitude
// text, whatever digits the CSV writes.
std::string place_key(const std::string& latitude, const std::string& longitude) {
    // Nine decimals is a shared format: the dense-sampling test builds the same kind of key from
    // the plan's own numbers and looks it up here, so the two format strings must change together.
    // A text such as "54.9" becomes 54.900000000 before it is compared. Text that is no number
    // makes std::stod throw.
    char text[80];
    std::snprintf(text, sizeof text, "%.9f,%.9f", std::stod(latitude), std::stod(longitude));
    return text;
}

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A file that cannot be opened comes back as an empty string, with no error of its own. Where the
// text goes straight into Json::parse, the test then fails on the parse.
std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Output and errors come back in one string, so a failing check can print what the command
// complained of. The status is what pclose returns, a wait status rather than a plain exit code
// (an exit of 1 reads as 256 on Linux), so compare it with zero and nothing else. It is -1 if the
// command could not be started.
std::string run_command(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        status = -1;
        return out;
    }
    // One pass takes at most 4095 characters and the terminator. A longer line, such as JSON
    // printed in one piece, arrives over several passes and is joined again by the append.
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), int(buffer.size()), pipe)) out += buffer.data();
    status = ::pclose(pipe);
    return out;
}

// Runs a Python script on `files`; the script prints JSON.
Json python_reads(const fs::path& dir, const char* script, const std::vector<std::string>& files) {
    // The script is saved into `dir` under one fixed name, so a later call in the same folder
    // overwrites it. That works because run_command waits for Python to finish before this
    // function returns.
    const fs::path path = dir / "read.py";
    // The stream is a temporary, closed and flushed at the end of this statement, so the whole
    // script is on disk before Python opens it.
    std::ofstream(path) << script;
    std::string command = "python3 '" + path.string() + "'";
    for (const std::string& f : files) command += " '" + f + "'";
    int status = 0;
    const std::string out = run_command(command, status);
    // These are EXPECT and ADD_FAILURE because GoogleTest's ASSERT macros need a function
    // returning void. After a failure the caller gets a null Json, and the printed output tells
    // why.
    EXPECT_EQ(status, 0) << out;
    try {
        // Python's error stream is mixed into `out`, so even a warning printed beside the JSON
        // would make this parse fail.
        return Json::parse(out);
    } catch (const Json::exception&) {
        ADD_FAILURE() << out;
        return Json();
    }
}

// Prints one object per file, in argument order. The header is split at tabs like the other rows,
// so a first line without tabs becomes an array of one string. Cells stay text, which lets the
// tests compare flags and frame numbers exactly.
constexpr const char* kReadWaypointLists = R"(import csv, json, sys
lists = []
for path in sys.argv[1:]:
    with open(path, newline='') as f:
        rows = list(csv.reader(f, delimiter='\t'))
    lists.append({'header': rows[0], 'rows': rows[1:]})
print(json.dumps(lists))
)";

// ElementTree writes a tag with its namespace in braces, which is the form the test expects for
// the root. Each point is printed as latitude, longitude, ele. A point without an ele makes
// float() raise, so the script exits with an error instead of leaving a gap.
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

// A LINE record is split at single blanks into label, part, two start and two end coordinates,
// heading and count: 1 + 1 + 1 + 2 + 2 + 1 + 1 = 9 fields with the word LINE. A doubled blank
// would add an empty field and show up in 'fields'. The rows that follow belong to the latest
// LINE, and coordinates stay text so that their digits can be compared.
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

// The plans come back as one array in argument order, which the split test relies on when it pairs
// mission m with the file name plans[m].
constexpr const char* kReadPlans = R"(import json, sys
print(json.dumps([json.load(open(p)) for p in sys.argv[1:]]))
)";

// Splits at each comma with no regard for quotes, so it suits fields that hold no commas. An empty
// field at the very end of a line is dropped: "a,b," gives two fields.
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
    // A key looks like "10/2". Rows keep their file order within a part, but the map is sorted as
    // text, so "10/1" comes before "9/1" and its order is not the flying order. The tests read
    // column 3 as easting, 4 as northing, 5 as longitude, 6 as latitude and 7 as altitude; row 0
    // is the header and is skipped.
    std::map<std::string, std::vector<std::vector<std::string>>> parts;
    const auto rows = csv_rows(text_of(csv));
    for (std::size_t r = 1; r < rows.size(); ++r) parts[rows[r][0] + "/" + rows[r][1]].push_back(rows[r]);
    return parts;
}

// One run that writes all the formats into `dir`, so they can be compared with each other. The
// tests repeat some of these values as literals: azimuth 37, clearance 80, tolerance 15, share 60
// and speed 140kn, as well as the file names. Change one here and the checks that use it must
// follow.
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
    // GoogleTest calls this once before the fixture's first test, so the run over the DEM is
    // shared. The status is not checked here; each test asserts it first, since the files are
    // worth reading only after a run that ended with 0.
    static void SetUpTestSuite() {
        dir_ = new fs::path(scratch_dir("lines-navigation"));
        outcome_ = new LinesOutcome(run_lines(dem_run(*dir_, "geoid")));
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
        delete outcome_;
    }
    // Null until the set-up fills them, then only read by the tests, which may therefore run in
    // any order or alone. The output files go when the suite is torn down, so no test may remove
    // or rewrite them.
    static fs::path* dir_;
    static LinesOutcome* outcome_;
};
fs::path* NavigationFormats::dir_ = nullptr;
LinesOutcome* NavigationFormats::outcome_ = nullptr;

// Row 0 of the list is the planned home and row k is the plan's item k - 1, so the list is one row
// longer than the items. The list is read by Python and the plan by the JSON library, and neither
// reading uses the writers' code.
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
        // The home position is a bare latitude, longitude, altitude triple, while an item keeps
        // the same three at places 4 to 6 of its params. Row 0 is thus held to home[0..2] and row
        // 1 to params[4..6] of item 0.
        const std::size_t at = k == 0 ? 0 : 4;
        // 5e-10 is half a unit in the ninth decimal of a degree and 5e-3 half a centimetre, so the
        // list may round to nine and two decimals but may not drift further.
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
    // Indexed by label because the planner has one entry per line, while the line file has one
    // record per part. Parts 10/1 and 10/2 both look up "10".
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
        // These compare text with text: the ends in the LINE record must have the very digits of
        // the first and last point rows, not just nearby values.
        EXPECT_EQ(record["start"], Json::array({points.front()[0], points.front()[1]}));
        EXPECT_EQ(record["end"], Json::array({points.back()[0], points.back()[1]}));
        const double dx = std::stod(rows.back()[3]) - std::stod(rows.front()[3]);
        const double dy = std::stod(rows.back()[4]) - std::stod(rows.front()[4]);
        // The arguments are east then north, which gives a bearing clockwise from grid north
        // instead of the usual angle from the x axis. Due east (dx 1, dy 0) gives 90; due west
        // gives -90, which the next line turns into 270.
        double heading = std::atan2(dx, dy) * 180.0 / std::numbers::pi;
        if (heading < 0.0) heading += 360.0;
        // The file's coordinates are to the millimetre, its heading from the unrounded ones.
        EXPECT_NEAR(record["heading"].get<double>(), heading,
                    5e-4 + 0.0015 / std::hypot(dx, dy) * 180.0 / std::numbers::pi);
        // Laid at 37 degrees, ties at right angles, in either direction.
        const double laid = std::fmod(record["heading"].get<double>() + 360.0 - 37.0, 90.0);
        // The remainder must be near 0 or near 90. A heading of 217 gives (217 + 360 - 37) mod 90
        // = 0, while 126.9995 gives 89.9995, which is 0.0005 from a right angle and passes only
        // because of the 90 - laid side.
        EXPECT_LT(std::min(laid, 90.0 - laid), 1e-3);
        const Json& planner = planner_lines.at(record["line"]);
        // A planner entry holds a single start for the whole line, so it is compared with the
        // first row of part 1; later parts begin elsewhere.
        if (record["part"] == 1) {
            EXPECT_NEAR(planner["start"]["easting"].get<double>(), std::stod(rows.front()[3]), 5e-4);
            EXPECT_NEAR(planner["start"]["northing"].get<double>(), std::stod(rows.front()[4]), 5e-4);
            EXPECT_NEAR(planner["start"]["longitude"].get<double>(), std::stod(rows.front()[5]), 5e-9);
            EXPECT_NEAR(planner["start"]["latitude"].get<double>(), std::stod(rows.front()[6]), 5e-9);
        }
    }
}

// Has ogrinfo open the file read-only and print just the layer's summary, then picks the count out
// of that text. If the label is absent the function records a failure and returns 0, so the
// caller's comparison still has a number to print.
std::size_t feature_count(const fs::path& file, const char* layer) {
    int status = 0;
    const std::string info = run_command("ogrinfo -ro -so '" + file.string() + "' " + layer, status);
    EXPECT_EQ(status, 0) << info;
    const std::size_t at = info.find("Feature Count: ");
    if (at == std::string::npos) {
        ADD_FAILURE() << info;
        return 0;
    }
    // 15 is the length of "Feature Count: ", and stoul stops at the first character after the
    // digits.
    return std::stoul(info.substr(at + 15));
}

// The highest of the four cells around (x, y) on the DEM's unrotated
// surface, or nothing over no-data: the sampling rule, written apart.
std::optional<double> highest_of_four(const GridArray& grid, double x, double y) {
    // Position in cells from the centre of the first one, 25 m apart, with rows counted
    // northwards. An x of 405312.5 gives u = 0.5, so columns 0 and 1 are read; an x exactly on
    // column 3 reads columns 3 and 4.
    const double u = (x - kDemX0) / 25.0, v = (y - kDemY0) / 25.0;
    const double j = std::floor(u), i = std::floor(v);
    // Both neighbours must exist: with 10 columns, u = 8.9 reads columns 8 and 9, and u = 9.0 is
    // refused. The test is written as a negation so that a NaN coordinate is refused as well,
    // before it is turned into an index.
    if (!(j >= 0.0 && i >= 0.0 && j + 1.0 < double(grid.ne()) && i + 1.0 < double(grid.nv()))) return std::nullopt;
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t a = 0; a < 2; ++a)
        for (std::size_t b = 0; b < 2; ++b) {
            const float value = grid.at(std::size_t(i) + b, std::size_t(j) + a);
            // One missing cell voids the whole sample. Taking the highest of the cells that are
            // left could understate the ground.
            if (value == DUMMY_VALUE || !std::isfinite(value)) return std::nullopt;
            best = std::max(best, double(value));
        }
    return best;
}

// Samples gathered along legs, with the shares and quantiles the planner reports. All three
// methods need at least one sample. Since samples are about equally spaced, a share of samples
// stands for a share of flown length.
struct Dense {
    std::vector<double> excess;  // height above surface + clearance, every half metre
    // Counts deviations on both sides, the limit included. For excesses -20, 3, 10 and 40 a
    // tolerance of 15 gives 2 / 4 = 0.5.
    double share_within(double tolerance) const {
        std::size_t in = 0;
        for (double e : excess) in += std::fabs(e) <= tolerance ? 1 : 0;
        return double(in) / double(excess.size());
    }
    // One-sided, unlike share_within: however far a sample lies below `height`, it counts. For
    // -20, 3, 10 and 40 a height of 10 gives 3 / 4 = 0.75.
    double share_below(double height) const {
        std::size_t in = 0;
        for (double e : excess) in += e <= height ? 1 : 0;
        return double(in) / double(excess.size());
    }
    // Sorts a copy, so the samples keep their order, at the cost of a sort per call. The place is
    // rounded down, with no interpolation: of 4 samples q = 0.5 takes index 1, and q = 1 takes the
    // last, the maximum.
    double quantile(double q) const {
        std::vector<double> sorted = excess;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::size_t(q * double(sorted.size() - 1))];
    }
};

// The planner's figures against the CSV's waypoints sampled every half
// metre along every leg, and against the plan's path for the transits.
TEST_F(NavigationFormats, PlannerFiguresMatchADenseSamplingOfTheLegs) {
    ASSERT_EQ(outcome_->status, 0) << outcome_->err;
    const Json summary = Json::parse(text_of(*dir_ / "s.json"));
    const Json& planner = summary["planner"];
    LoadedRaster surface;
    ASSERT_FALSE(read_raster(dem_surface_path().string(), surface));
    const auto parts = csv_parts(*dir_ / "l.csv");
    std::map<std::string, Dense> by_line;
    Dense all;
    for (const auto& [key, rows] : parts) {
        // All parts of a line gather under its label, the key up to the slash, because the planner
        // gives its figures per line.
        Dense& line = by_line[key.substr(0, key.find('/'))];
        for (std::size_t w = 0; w + 1 < rows.size(); ++w) {
            const double x0 = std::stod(rows[w][3]), y0 = std::stod(rows[w][4]), a0 = std::stod(rows[w][7]);
            const double x1 = std::stod(rows[w + 1][3]), y1 = std::stod(rows[w + 1][4]), a1 = std::stod(rows[w + 1][7]);
            const double length = std::hypot(x1 - x0, y1 - y0);
            // Rounded up, so samples are never more than half a metre apart: a 10.2 m leg gets 21
            // steps of about 0.486 m. A leg of zero length gets no steps, and the division by
            // `steps` below is not reached.
            const auto steps = std::size_t(std::ceil(length / 0.5));
            for (std::size_t k = 0; k < steps; ++k) {
                // Samples sit at the middle of each step, so a waypoint shared by two legs is not
                // counted twice.
                const double t = (double(k) + 0.5) / double(steps);
                const auto ground = highest_of_four(surface.grid, x0 + t * (x1 - x0), y0 + t * (y1 - y0));
                ASSERT_TRUE(ground) << key;
                // Zero means exactly surface plus clearance, with 80 being the clearance in
                // dem_run. The altitude is taken as a straight line between the waypoints, and a
                // negative value is a leg below the wanted height.
                const double e = a0 + t * (a1 - a0) - *ground - 80.0;
                line.excess.push_back(e);
                all.excess.push_back(e);
            }
        }
    }
    const Json& spread = planner["above_surface_plus_clearance"];
    // The quantiles where the samples put them (their spread is thin in the
    // tail, so compared by the share below them).
    EXPECT_NEAR(all.share_below(spread["median_m"].get<double>()), 0.5, 1e-3);
    EXPECT_NEAR(all.share_below(spread["p95_m"].get<double>()), 0.95, 1e-3);
    EXPECT_LE(all.quantile(1.0), spread["max_m"].get<double>() + 1e-3);
    EXPECT_GE(all.quantile(1.0), spread["max_m"].get<double>() - 0.2);
    EXPECT_NEAR(planner["within_tolerance_share"].get<double>(), all.share_within(15.0), 2e-3);
    EXPECT_GT(all.share_within(15.0), 0.2);
    EXPECT_LT(all.share_within(15.0), 0.95);  // the tolerance matters here, or the check shows nothing
    std::set<std::string> short_lines;
    // The planner's own list of lines that miss the share, kept as a set so that presence and
    // absence can both be checked for each line below.
    for (const Json& l : planner["lines_short"]) short_lines.insert(l.get<std::string>());
    std::size_t checked_short = 0;
    for (const Json& l : planner["lines"]) {
        const std::string label = l["line"];
        SCOPED_TRACE(label);
        const Dense& dense = by_line.at(label);
        const double share = dense.share_within(15.0);
        EXPECT_NEAR(l["within_tolerance_share"].get<double>(), share, 0.01);
        // Samples half a metre apart come within a leg's gradient x 0.5 m of
        // the highest point, and never above it.
        const double max = l["above_surface_plus_clearance"]["max_m"].get<double>();
        EXPECT_LE(dense.quantile(1.0), max + 1e-3);
        EXPECT_GE(dense.quantile(1.0), max - 0.2);
        // A line whose share is within 0.01 of the 60 % asked for is left out, since the sampling
        // may fall on the other side of the limit. A share of 0.55 must be listed and 0.70 must
        // not be; 0.595 decides nothing.
        if (std::fabs(share - 0.6) > 0.01) {
            EXPECT_EQ(short_lines.count(label), share < 0.6 ? 1u : 0u);
            checked_short += share < 0.6 ? 1 : 0;
        }
        // True north turns from grid north by the convergence of the UTM
        // zone's meridians, (longitude - 129 W) x sin(latitude).
        const double convergence = (l["start"]["longitude"].get<double>() + 129.0) *
                                   std::sin(l["start"]["latitude"].get<double>() * std::numbers::pi / 180.0);
        // The DEM starts at easting 405300, west of the zone's central meridian at 500000, so the
        // convergence is negative and only a wrap below zero is needed. At 130.5 W and 54.9 N it
        // is -1.5 x 0.818 = -1.23, so a grid heading of 0.5 becomes -0.73 and then 359.27.
        double expected = l["heading_grid_deg"].get<double>() + convergence;
        if (expected < 0.0) expected += 360.0;
        EXPECT_NEAR(l["heading_true_deg"].get<double>(), expected, 0.05);
    }
    // Without this the test could pass with no short line ever compared, leaving the reported list
    // untested on the side that matters.
    EXPECT_GT(checked_short, 0u);

    // Traverse and tie kilometres are the parts' lengths; the plan's path is
    // those and the transits between them.
    double traverse = 0.0, tie = 0.0;
    for (const Json& line : summary["lines"])
        for (const Json& part : line["parts"])
            (line["tie"].get<bool>() ? tie : traverse) += part["length_m"].get<double>();
    EXPECT_NEAR(planner["traverse_m"].get<double>(), traverse, 1e-6);
    EXPECT_NEAR(planner["tie_m"].get<double>(), tie, 1e-6);
    EXPECT_GT(tie, 0.0);
    // Gives each place in the plan its metric coordinates, so that distances can be measured on
    // the grid. Several items at one place, such as a climb above a line's end, find the same
    // entry.
    std::map<std::string, std::pair<double, double>> at;  // "latitude,longitude" -> easting, northing
    for (const auto& [key, rows] : parts)
        for (const auto& row : rows) at[place_key(row[6], row[5])] = {std::stod(row[3]), std::stod(row[4])};
    const Json plan = Json::parse(text_of(*dir_ / "l.plan"));
    double path = 0.0;
    std::pair<double, double> previous{};
    bool first = true;
    for (const Json& item : plan["mission"]["items"]) {
        char key[80];
        std::snprintf(key, sizeof key, "%.9f,%.9f", item["params"][4].get<double>(), item["params"][5].get<double>());
        // at() throws if an item stands at a place the CSV does not have, which fails the test.
        // This holds the plan to the rule that transits turn and climb at the lines' own
        // waypoints.
        const auto here = at.at(key);
        // Horizontal distance alone, so a climb or descent on the spot adds nothing. The first
        // item has no leg leading to it.
        if (!first) path += std::hypot(here.first - previous.first, here.second - previous.second);
        previous = here;
        first = false;
    }
    EXPECT_NEAR(planner["transit_m"].get<double>(), path - traverse - tie, 0.5);
    EXPECT_GT(planner["transit_m"].get<double>(), 1000.0);
    // A knot is 1852 m in an hour, so 140 knots are 72.02 m/s, the figure the text summary is
    // searched for below.
    const double speed = 140.0 * 1852.0 / 3600.0;
    EXPECT_NEAR(planner["speed_m_s"].get<double>(), speed, 1e-9);
    // The same half metre allowed for the path, turned into time: about 0.007 s at this speed.
    EXPECT_NEAR(planner["time_s"].get<double>(), path / speed, 0.5 / speed);
    const std::string text = text_of(*dir_ / "s.txt");
    for (const char* says : {"line kilometres: traverse ", "time at 140kn (72.02 m/s",
                             "lines under 60.0 %: ", "height above surface + clearance along the legs: median "})
        EXPECT_NE(text.find(says), std::string::npos) << says;
}

// GPX's ele is the altitude asked for: the CSV's altitude column in either
// reference, point by point.
TEST(LinesGpx, RoutesAreTheCsvsPartsWithTheRequestedAltitudes) {
    // The two references differ in what the altitudes are measured from, so each gets its own run
    // and its own folder.
    for (const char* reference : {"geoid", "ellipsoid"}) {
        SCOPED_TRACE(reference);
        const fs::path dir = scratch_dir(std::string("lines-gpx-") + reference);
        const LinesOutcome run = run_lines(dem_run(dir, reference));
        ASSERT_EQ(run.status, 0) << run.err;
        const Json gpx = python_reads(dir, kReadGpx, {(dir / "l.gpx").string()});
        EXPECT_EQ(gpx["tag"], "{http://www.topografix.com/GPX/1/1}gpx");
        EXPECT_EQ(gpx["version"], "1.1");
        EXPECT_NE(
            gpx["desc"].get<std::string>().find(std::string("ele: altitudes in metres above the ") +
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
            // A second route for the same part fails here. With the equal counts checked above,
            // each part of the CSV then has exactly one route.
            EXPECT_TRUE(seen.insert(key).second);
            const auto& rows = parts.at(key);
            ASSERT_EQ(route["points"].size(), rows.size());
            for (std::size_t k = 0; k < rows.size(); ++k) {
                const Json& p = route["points"][k];
                // The order is crossed on purpose: a route point holds latitude first, while the
                // CSV has longitude in column 5 and latitude in column 6.
                EXPECT_NEAR(p[0].get<double>(), std::stod(rows[k][6]), 5e-10);
                EXPECT_NEAR(p[1].get<double>(), std::stod(rows[k][5]), 5e-10);
                EXPECT_NEAR(p[2].get<double>(), std::stod(rows[k][7]), 5e-3);
            }
            // Summed over the routes so that the total can be held to the number of route points
            // GDAL finds in the same file.
            points += rows.size();
        }
        // The waypoint list, like the plan, stays above mean sea level.
        const Json list = python_reads(dir, kReadWaypointLists, {(dir / "l.txt").string()})[0];
        const Json plan = Json::parse(text_of(dir / "l.plan"));
        // The list has one row more than the plan has items, the home, so item k is compared with
        // row k + 1 in the altitude column.
        ASSERT_EQ(list["rows"].size(), plan["mission"]["items"].size() + 1);
        for (std::size_t k = 0; k < plan["mission"]["items"].size(); ++k)
            EXPECT_NEAR(std::stod(list["rows"][k + 1][10].get<std::string>()),
                        plan["mission"]["items"][k]["params"][6].get<double>(), 5e-3);
        EXPECT_EQ(feature_count(dir / "l.gpx", "routes"), parts.size());
        EXPECT_EQ(feature_count(dir / "l.gpx", "route_points"), points);
        fs::remove_all(dir);
    }
}

// One case for split_mission. With parts of 4, 3 and 2 and at most 5 items, the first mission is
// {0, 4}, because 4 + 3 would be 7, and the second is {4, 5}, because 3 + 2 just fits.
struct SplitCase {
    std::vector<std::size_t> parts;  // waypoints per flown part, in mission order
    std::size_t most;
    std::vector<std::pair<std::size_t, std::size_t>> missions;  // first item and size of each
};

TEST(LinesSplit, MissionsPackWholePartsAndCutOnlyThoseThatCannotFit) {
    // A cut part repeats the waypoint at the cut, so 7 waypoints in threes run 0 to 2, 2 to 4 and
    // 4 to 6. With room for one item there can be no repeat, or the split would never advance, so
    // the last case lists each waypoint once.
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
                // The distance is borrowed as a serial number. After the split, the first item's
                // distance tells where a mission begins in the whole, and steps of exactly 1 show
                // that nothing was dropped or reordered.
                item.point.distance = double(items.size());  // its place in the whole mission
                // Marks where each part begins, which is the one thing these items tell the
                // splitter about parts.
                item.line_start = k == 0;
                items.push_back(item);
            }
        const auto missions = lines::split_mission(items, c.most);
        std::vector<std::pair<std::size_t, std::size_t>> got;
        for (const auto& m : missions) got.emplace_back(std::size_t(m.front().point.distance), m.size());
        EXPECT_EQ(got, c.missions) << "most " << c.most << ", " << c.parts.size() << " parts from " << c.parts[0];
        for (const auto& m : missions)
            for (std::size_t k = 1; k < m.size(); ++k) EXPECT_EQ(m[k].point.distance, m[k - 1].point.distance + 1.0);
    }
}

TEST(LinesSplit, FileNamesNumberBeforeTheExtensionAndSortInOrder) {
    // The number is padded to the digits of the count: 12 gives -01, 9 gives -3 and 100 gives
    // -001, so names sort in flying order. Only the last dot of the file name starts an extension:
    // a dot in a folder is ignored, and ".plan" counts as a name without one.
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
    const std::vector<std::string> common{dem_surface_path().string(),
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
                                          "-q"};
    // Both runs start from the same arguments, so the uncut mission can serve as the reference for
    // the cut ones.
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
    // Counts the missions by looking for the files until one is missing. The two-digit names hold
    // for 10 to 99 missions; with fewer than 10 the names would have one digit, nothing would be
    // found, and the size check below would fail.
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
    // A waypoint of a line by its place and altitude: a climb or a descent on
    // the way between two parts stands at a line's end or start but at
    // another altitude, is in no part, and is flown as part of the part
    // before.
    std::map<std::string, std::string> part_of;
    // Like place_key but with the altitude to the centimetre, which keeps a climb above a line's
    // end apart from the waypoint below it. The CSV's text and the plan's numbers both pass
    // through here, so they are rounded alike.
    auto waypoint_key = [](double latitude, double longitude, double altitude) {
        char text[96];
        std::snprintf(text, sizeof text, "%.9f,%.9f,%.2f", latitude, longitude, altitude);
        return std::string(text);
    };
    for (const auto& [key, rows] : parts)
        for (const auto& row : rows)
            part_of[waypoint_key(std::stod(row[6]), std::stod(row[5]), std::stod(row[7]))] = key;
    const Json& items = plan["mission"]["items"];
    std::vector<std::size_t> run_of(items.size());  // the flown part each item is in, counted in order
    std::vector<std::size_t> run_size;
    std::string last_part;
    for (std::size_t k = 0; k < items.size(); ++k) {
        const Json& p = items[k]["params"];
        const auto found = part_of.find(waypoint_key(p[4].get<double>(), p[5].get<double>(), p[6].get<double>()));
        // A new part opens at the first item, or where an item belongs to another part than the
        // last one found. Three items of 10/1, a climb found in no part and two of 20/1 give run
        // sizes 4 and 2, with the climb counted in the first.
        const bool begins = k == 0 || (found != part_of.end() && found->second != last_part);
        if (found != part_of.end()) last_part = found->second;
        if (begins) run_size.push_back(0);
        run_of[k] = run_size.size() - 1;
        ++run_size.back();
    }
    // Expected position of the coming mission's first item. It moves on with each item compared
    // and steps back by one where a cut repeats a waypoint.
    std::size_t next = 0;  // into the whole mission
    for (std::size_t m = 0; m < missions.size(); ++m) {
        SCOPED_TRACE(plans[m]);
        const Json& these = missions[m]["mission"]["items"];
        ASSERT_GE(these.size(), 1u);
        EXPECT_LE(these.size(), kMost);
        // True if the item at `next` opens a flown part, seen from a change of run number. The
        // bounds are tested first, so run_of is not read past its end.
        const bool starts_part = next < items.size() && (next == 0 || run_of[next] != run_of[next - 1]);
        if (!starts_part) {
            // It goes on from the one before, inside a part too long for one mission.
            ASSERT_GT(next, 0u);
            // The waypoint at the cut is flown in both missions. If the first holds items 0 to 24
            // of a long part, `next` is 25 and goes back to 24, which must be this mission's first
            // item.
            --next;
            EXPECT_GT(run_size[run_of[next]], kMost);
        } else if (m > 0) {
            // The first part of this one would not have fitted in the one before.
            EXPECT_GT(missions[m - 1]["mission"]["items"].size() + run_size[run_of[next]], kMost);
        }
        // Each mission has its own home at its own first waypoint, not at the start of the whole.
        EXPECT_EQ(missions[m]["mission"]["plannedHomePosition"][0], these[0]["params"][4]);
        // `next` runs along with k and is kept after the loop, so the missions are laid end to end
        // over the whole. The params must be equal exactly, and doJumpId starts again from 1 in
        // each file.
        for (std::size_t k = 0; k < these.size(); ++k, ++next) {
            ASSERT_LT(next, items.size());
            EXPECT_EQ(these[k]["params"], items[next]["params"]) << k;
            EXPECT_EQ(these[k]["doJumpId"], k + 1);
        }
    }
    // Equality here means the last mission ends on the last item; a lost tail would leave `next`
    // short.
    EXPECT_EQ(next, items.size());
    // The waypoint lists are the same missions.
    const Json read_lists = python_reads(dir, kReadWaypointLists, lists);
    ASSERT_EQ(read_lists.size(), lists.size());
    for (std::size_t m = 0; m < lists.size(); ++m) {
        const Json& list = read_lists[m];
        const Json& these = missions[m]["mission"]["items"];
        // Each list has a home row of its own, so item k is again in row k + 1. The sizes must
        // match before the rows are indexed.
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
    // Arguments that are complete except for an output, so each refusal below comes from what the
    // case adds. The surface must stay first, as one case replaces args[0].
    const std::vector<std::string> placed{surface,     "--crs", kDemCrs,       "--origin", kDemOrigin,
                                          "--spacing", "1000",  "--clearance", "80"};
    // `extra` is added after the common arguments, and `says` is a piece of the message that must
    // appear, so that a refusal for some other reason does not pass.
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        const char* says;
    };
    // With room for 5000 items there is a single mission, numbered 1 without padding. So m.plan
    // turns into m-1.plan, which is also the CSV's name, and surface.grd turns into surface-1.grd,
    // which is the input.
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
    // A real copy under the name the mission would take, so the run has a readable input to clash
    // with. Only the case picked out by name below uses it.
    fs::copy_file(surface, dir / "surface-1.grd");
    for (const Case& c : cases) {
        std::vector<std::string> args = placed;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        if (std::string(c.name) == "a mission names the input") args[0] = (dir / "surface-1.grd").string();
        const LinesOutcome r = run_lines(args);
        EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        // The refusal must come before a mission is written. In the clash case this path is also
        // the CSV's, so that must not have been written either.
        EXPECT_FALSE(fs::exists(dir / "m-1.plan")) << c.name;
    }
    // Without a CRS there is no longitude or latitude to write.
    for (const char* option : {"--waypoints", "--gpx"}) {
        // --crs and --origin are both left out here, and the rest is enough to lay lines, so the
        // complaint must name the option that needs geographic positions.
        const LinesOutcome r =
            run_lines({surface, "--spacing", "1000", "--clearance", "80", option, (dir / "x").string()});
        EXPECT_EQ(r.status, 2) << option;
        EXPECT_NE(r.err.find(std::string(option) + " needs longitudes and latitudes"), std::string::npos) << r.err;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vellara::testing
