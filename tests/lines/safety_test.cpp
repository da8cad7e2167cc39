// vellara-lines where a user can be hurt: text that must stay well-formed
// whatever the names and ids are, runs that have nothing to fly, clearances
// past what the formats hold, and memory that runs out.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "grid/utf8.hpp"
#include "lines/outputs.hpp"
#include "lines_support.hpp"
#include "support/process.hpp"
#include "support/terrain.hpp"

namespace vellara::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The fields of a CSV as RFC 4180 reads them: quoted fields may hold commas,
// quotes (doubled) and line breaks.
std::vector<std::vector<std::string>> rfc4180_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (quoted) {
            if (c == '"' && k + 1 < text.size() && text[k + 1] == '"') {
                field += '"';
                ++k;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().push_back(field);
            field.clear();
        } else if (c == '\n') {
            rows.back().push_back(field);
            field.clear();
            rows.emplace_back();
        } else {
            field += c;
        }
    }
    if (!field.empty() || !rows.back().empty()) rows.back().push_back(field);
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

int shell(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A line id as a planned-lines CSV writes it, and as the outputs must give
// it back: JSON and KML in UTF-8 (bytes that are not become U+FFFD), the CSV
// as the bytes it was given, quoted where RFC 4180 asks.
struct IdCase {
    const char* what;
    std::string in_file;  // the id's field in the planned-lines CSV
    std::string id;       // what it stands for
    std::string in_json;  // what the summary's JSON reads back
};

class LinesText : public ::testing::TestWithParam<IdCase> {};

TEST_P(LinesText, EveryOutputIsWellFormedAndGivesTheIdBack) {
    const IdCase& c = GetParam();
    const fs::path dir = scratch_dir("lines-text");
    {
        std::ofstream planned(dir / "planned.csv", std::ios::binary);
        planned.precision(12);
        planned << "line,x,y\n"
                << c.in_file << ',' << kDemX0 + 1000 << ',' << kDemY0 + 2000 << '\n'
                << c.in_file << ',' << kDemX0 + 6000 << ',' << kDemY0 + 5000 << '\n'
                << "B," << kDemX0 + 6000 << ',' << kDemY0 + 7000 << '\n'
                << "B," << kDemX0 + 1000 << ',' << kDemY0 + 4000 << '\n';
    }
    const LinesOutcome r = run_lines({dem_surface_path().string(), "--lines", (dir / "planned.csv").string(), "--crs",
                                      kDemCrs, "--origin", kDemOrigin, "--clearance", "80", "--csv",
                                      (dir / "l.csv").string(), "--kml", (dir / "l.kml").string(), "--plan",
                                      (dir / "l.plan").string(), "--summary-json", (dir / "s.json").string(), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    // nlohmann's parser refuses text that is not UTF-8.
    const Json summary = Json::parse(contents(dir / "s.json"));
    EXPECT_EQ(summary["lines"][0]["line"].get<std::string>(), c.in_json);
    EXPECT_EQ(summary["mission_legs_between_parts"][0]["from"].get<std::string>(), c.in_json);
    EXPECT_TRUE(Json::accept(contents(dir / "l.plan")));
    // GDAL's KML reader refuses a file that is not well-formed XML.
    EXPECT_EQ(shell("ogrinfo -ro -al -so '" + (dir / "l.kml").string() + "'"), 0);
    const auto rows = rfc4180_rows(contents(dir / "l.csv"));
    ASSERT_GT(rows.size(), 2u);
    for (const auto& row : rows) EXPECT_EQ(row.size(), 9u) << row[0];
    EXPECT_EQ(rows[1][0], c.id);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Ids, LinesText,
                         ::testing::Values(IdCase{"comma", "\"A,1\"", "A,1", "A,1"},
                                           IdCase{"quotes", "\"say \"\"hi\"\"\"", "say \"hi\"", "say \"hi\""},
                                           IdCase{"latin1",
                                                  "Z\xFC"
                                                  "rich",
                                                  "Z\xFC"
                                                  "rich",
                                                  "Z\xEF\xBF\xBDrich"},
                                           IdCase{"stray bytes", "\xFF\xFE", "\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                                           IdCase{"control character", "a\x01z", "a\x01z", "a\x01z"}),
                         [](const ::testing::TestParamInfo<IdCase>& param) {
                             std::string name = param.param.what;
                             for (char& ch : name)
                                 if (ch == ' ') ch = '_';
                             return name;
                         });

// A surface file whose name is not UTF-8: the JSON of both programs and the
// KML stay well-formed.
TEST(LinesText, AFileNameThatIsNotUtf8) {
    const fs::path dir = scratch_dir("lines-name");
    const fs::path surface = dir / "d\xE9nivel\xE9.grd";
    const LinesOutcome made = [&] {
        const BatchOutcome b = run_batch({test_grid(kDemName), surface.string(), "--crs", kDemCrs, "--report-json",
                                          (dir / "report.json").string(), "-q"});
        return LinesOutcome{b.status, b.out, b.err};
    }();
    ASSERT_EQ(made.status, 0) << made.err;
    const Json report = Json::parse(contents(dir / "report.json"));
    EXPECT_NE(report["output"].get<std::string>().find("d\xEF\xBF\xBDnivel\xEF\xBF\xBD.grd"), std::string::npos);
    const LinesOutcome r =
        run_lines({surface.string(), "--spacing", "3000", "--clearance", "80", "--kml", (dir / "l.kml").string(),
                   "--plan", (dir / "l.plan").string(), "--summary-json", (dir / "s.json").string(), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json::parse(contents(dir / "s.json"))["source"].get<std::string>(), "d\xEF\xBF\xBDnivel\xEF\xBF\xBD.grd");
    EXPECT_TRUE(Json::accept(contents(dir / "l.plan")));
    EXPECT_EQ(shell("ogrinfo -ro -al -so '" + (dir / "l.kml").string() + "'"), 0);
    fs::remove_all(dir);
}

// The replacement itself, against the byte sequences UTF-8 forbids: each
// byte that does not begin a well-formed sequence becomes one U+FFFD.
TEST(LinesText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    for (const Case& c :
         {Case{"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9B\xA9", "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9B\xA9"},
          Case{"\x80x", r + "x"},                   // a continuation byte alone
          Case{"\xC0\xAF", r + r},                  // an overlong '/'
          Case{"\xE0\x80\xAF", r + r + r},          // overlong in three bytes
          Case{"\xED\xA0\x80", r + r + r},          // a surrogate
          Case{"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
          Case{"a\xE2\x82", "a" + r + r},           // cut short at the end
          Case{"\xE2\x82(", r + r + "("},           // cut short before ASCII
          Case{"\xFE\xFF", r + r}}) {
        EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
    }
}

// A line break in an id (no planned-lines file can hold one, but a program
// that builds the lines can): the CSV quotes it and stays one row.
TEST(LinesText, ALineBreakInAnIdIsQuoted) {
    lines::SurveyResult result;
    lines::LineResult line;
    line.plan.label = "two\nlines";
    line.parts.emplace_back();
    line.parts[0].waypoints.resize(2);
    line.parts[0].waypoints[1].at = {10.0, 0.0};
    result.lines.push_back(line);
    const auto rows = rfc4180_rows(lines::csv_text(result, lines::OutputContext()));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][0], "two\nlines");
    EXPECT_EQ(rows[2][3], "10");
}

// Runs with nothing to fly stop with a reason and write nothing.
struct NothingCase {
    const char* what;
    std::vector<std::string> args;
    std::string file;  // written beside the outputs first: the lines or the area
};

class LinesNothingToFly : public ::testing::TestWithParam<NothingCase> {};

TEST_P(LinesNothingToFly, StopsWithAReasonAndWritesNothing) {
    const NothingCase& c = GetParam();
    const fs::path dir = scratch_dir("lines-nothing");
    std::ofstream(dir / "input.csv") << c.file;
    std::vector<std::string> args{dem_surface_path().string(), "--origin", kDemOrigin, "--clearance", "80"};
    for (const std::string& a : c.args) args.push_back(a == "FILE" ? (dir / "input.csv").string() : a);
    args.insert(args.end(), {"--csv", (dir / "l.csv").string(), "--summary", (dir / "s.txt").string()});
    const LinesOutcome r = run_lines(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("nothing to fly"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "l.csv"));
    EXPECT_FALSE(fs::exists(dir / "s.txt"));
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LinesNothingToFly,
    ::testing::Values(
        NothingCase{"lines_off_the_grid", {"--lines", "FILE"}, "a,0,0\na,1000,1000\nb,0,1000\nb,1000,0\n"},
        NothingCase{"area_off_the_grid", {"--area", "FILE", "--spacing", "100"}, "0,0\n1000,0\n1000,1000\n0,1000\n"},
        // Along the grid's edge, beyond the centres of its outer cells.
        NothingCase{"line_along_the_edge", {"--lines", "FILE"}, "e,405290,6087000\ne,405290,6099000\n"}),
    [](const ::testing::TestParamInfo<NothingCase>& param) { return std::string(param.param.what); });

// Clearances whose altitudes a flight format cannot hold.
TEST(LinesClearanceLimits, AltitudesPastASingleFloatAreRefused) {
    const fs::path dir = scratch_dir("lines-huge");
    GridArray grid = GridArray::allocate(20, 20);
    for (float& v : grid.values()) v = 100.0f;
    grid.at(10, 10) = 3e38f;
    HeaderFields fields;
    fields.NE = fields.NV = 20;
    write_grid_file(dir / "tall.grd", fields, grid);
    struct Case {
        std::string surface, clearance;
        int status;
        std::string says;
    };
    const std::string tall = (dir / "tall.grd").string(), dem = dem_surface_path().string();
    for (const Case& c :
         {Case{dem, "1e39", 2, "beyond the largest single-precision number"},
          Case{dem, "inf", 2, "beyond the largest single-precision number"},
          Case{dem, "1e400", 2, "beyond the largest single-precision number"},
          Case{tall, "1e38", 1, "beyond the largest single-precision number"}, Case{tall, "1e30", 0, ""}}) {
        SCOPED_TRACE(c.surface + " " + c.clearance);
        const LinesOutcome r = run_lines(
            {c.surface, "--spacing", "100", "--clearance", c.clearance, "--csv", (dir / "l.csv").string(), "-q"});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.says.empty()) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        }
        EXPECT_EQ(fs::exists(dir / "l.csv"), c.status == 0);
        fs::remove(dir / "l.csv");
    }
    fs::remove_all(dir);
}

// Memory that runs out while the lines are planned: exit 1, a reason, and
// the targets as they were. The program runs in its own process under an
// address-space limit that leaves it room to start and to plan a small
// survey, but not 89 000 lines over a ridge.
TEST(LinesMemory, RunningOutIsReportedAndReplacesNothing) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address space cannot be limited under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the address space cannot be limited under AddressSanitizer";
#endif
#endif
    const fs::path dir = scratch_dir("lines-memory");
    // A ridge 400 rows across and 4000 columns long, 1 m cells: across a
    // ridge no chord clears the ground, so a line keeps every crossing, and
    // lines 4.5 cm apart at azimuth 0 keep 35 million.
    constexpr std::int32_t rows = 400, columns = 4000;
    GridArray grid = GridArray::allocate(rows, columns);
    for (std::int32_t i = 0; i < rows; ++i)
        for (std::int32_t j = 0; j < columns; ++j)
            grid.at(std::size_t(i), std::size_t(j)) = float(40000 - (i - 200) * (i - 200));
    HeaderFields fields;
    fields.NE = columns;
    fields.NV = rows;
    fields.DE = 1.0;
    write_grid_file(dir / "rough.grd", fields, grid);
    const std::string csv = (dir / "l.csv").string();
    struct Case {
        const char* spacing;
        int status;
    };
    for (const Case& c : {Case{"100", 0}, Case{"0.045", 1}}) {
        SCOPED_TRACE(c.spacing);
        std::ofstream(csv) << "old\n";
        Child child;
        ASSERT_TRUE(child.start({"/bin/sh", "-c", "ulimit -v 400000 && exec \"$0\" \"$@\"", VELLARA_LINES_BINARY,
                                 (dir / "rough.grd").string(), "--spacing", c.spacing, "--clearance", "10", "--csv",
                                 csv, "-q"}));
        const int status = child.wait(std::chrono::seconds(120));
        EXPECT_EQ(status, c.status) << child.err_text;
        if (c.status == 0) continue;
        EXPECT_NE(
            child.err_text.find("vellara-lines: not enough memory for the lines; \"" + csv + "\" was left unchanged"),
            std::string::npos)
            << child.err_text;
        EXPECT_TRUE(contents(csv) == "old\n");
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vellara::testing
