// What the command-line programs say and return when a run cannot be trusted
// as it stands: standard output that loses what was written to it, heights
// that are not finite, numbers that look wrong, a CRS no grid lies in, a
// verdict a script cannot rely on, a survey height added twice. Each case is
// a shell command as a user would type it, with its exit status and what it
// must (and must not) print.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/grid_files.hpp"
#include "support/runs.hpp"

namespace vellara {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A Geosoft grid of NE x NV cells with the header `f` and `at(row, column)`
// stored as 2-byte signed integers (ES 2, SF 1) or 4-byte floats, with the
// ZMULT and DV given.
template <class T, class At>
void write_stored(const fs::path& path, testing::HeaderFields f, double zmult, double dv, At at) {
    auto raw = testing::header_bytes(f);
    std::memcpy(raw.data() + 28, &dv, 8);
    std::memcpy(raw.data() + 68, &zmult, 8);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
    for (std::int32_t i = 0; i < f.NV; ++i)
        for (std::int32_t j = 0; j < f.NE; ++j) {
            const T v = at(i, j);
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
        }
}

// Where a case's standard output goes.
enum class Stdout { File, Full, Closed };

struct ExitCase {
    const char* name;
    const char* command;  // {B} vellara-batch, {L} vellara-lines, {DEM} the 25 m DEM; run in the scratch folder
    Stdout out;
    int status;
    std::vector<std::string> says = {};      // found on standard error, or (with "out:") on standard output
    std::vector<std::string> not_says = {};  // found in neither
    bool gdal = false;                       // needs a build with GDAL
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

const ExitCase kCases[] = {
    // Standard output that loses what was written to it.
    {"JsonToAFullDisk",
     "{B} {DEM} o.grd --report-json - -q",
     Stdout::Full,
     4,
     {"vellara-batch: warning: what was written to standard output is lost: No space left on device"}},
    {"ReportToAClosedOutput",
     "{B} {DEM} o.grd --report -q",
     Stdout::Closed,
     4,
     {"vellara-batch: warning: what was written to standard output is lost: standard output is closed"}},
    {"SummaryToAFullDisk",
     "{L} surface.grd --spacing 500 --clearance 80 --summary - -q",
     Stdout::Full,
     4,
     {"vellara-lines: warning: what was written to standard output is lost: No space left on device"}},
    {"SummaryToAClosedOutput",
     "{L} surface.grd --spacing 500 --clearance 80 --summary - -q",
     Stdout::Closed,
     4,
     {"standard output is closed"}},
    {"ReportToAFileIsNoFailure", "{B} {DEM} o.grd --report -q", Stdout::File, 0, {"out:Surface check"}, {"lost"}},

    // Heights that are not finite.
    {"ClearanceThatOverflows",
     "{B} {DEM} o.grd --clearance 1e300",
     Stdout::File,
     1,
     {"the surface plus the clearance 1e+300 m is beyond the largest single-precision height in 224620 cells; "
      "\"o.grd\" was left unchanged"}},
    {"SlopeThatRaisesToInfinity",
     "{B} {DEM} o.grd --slope -inf",
     Stdout::File,
     1,
     {"raise 224576 cells to infinity, which no grid can be flown at; \"o.grd\" was left unchanged"}},
    {"ZmultThatMakesValuesInfinite",
     "{B} zmult.grd o.grd",
     Stdout::File,
     1,
     {"the scale factor ZMULT = 1e-37 and base value ZBASE = 0 make 12 stored values infinite"}},
    {"InfiniteCellsAreNoDataInBatch",
     "{B} inf.grd o.grd --report",
     Stdout::File,
     0,
     {"vellara-batch: warning: 2 cells hold an infinite height (1 +inf, 1 -inf): taken as no data",
      "out:cells with data: 18 of 20"}},
    {"InfiniteCellsAreNoDataInLines",
     "{L} inf.grd --spacing 20 --clearance 10 --summary s.txt",
     Stdout::File,
     0,
     {"vellara-lines: warning: 2 cells hold an infinite height (1 +inf, 1 -inf): taken as no data"}},

    // Numbers that look wrong are warned of as the README says.
    {"WidthMinusOne",
     "{B} {DEM} o.grd --width -1",
     Stdout::File,
     0,
     {"warning: the width of valleys -1 m is negative: valley filling is skipped"}},
    {"WidthMinusInfinity",
     "{B} {DEM} o.grd --width -inf",
     Stdout::File,
     0,
     {"warning: the width of valleys -inf m is infinite and negative: valley filling is skipped"}},
    {"RateInfinity",
     "{B} {DEM} o.grd --rate inf",
     Stdout::File,
     0,
     {"warning: the rate of change inf is infinite: the change of slope is not limited"}},
    {"NegativeRateIsNoPercentage",
     "{B} {DEM} o.grd --rate -1",
     Stdout::File,
     0,
     {"warning: the rate of change -1 is negative"},
     {"-1 %"}},
    {"WidthZeroNamesNoValleyWidth",
     "{B} {DEM} o.grd --width 0 --report",
     Stdout::File,
     0,
     {"out:maximum step change 0.5000, no valley filling\n"},
     {"valley width 1 cells"}},

    // A CRS no grid lies in, and the same status from both programs.
    {"GeocentricCrsInBatch", "{B} {DEM} o.grd --crs EPSG:4978", Stdout::File, 2, {"is a geocentric"}, {}, true},
    {"GeocentricCrsInLines",
     "{L} surface.grd --spacing 500 --clearance 80 --summary s.txt --crs EPSG:4978",
     Stdout::File,
     2,
     {"vellara-lines: --crs: "}},
    {"UnknownCrsInLines",
     "{L} surface.grd --spacing 500 --clearance 80 --summary s.txt --crs EPSG:9999999",
     Stdout::File,
     2,
     {"vellara-lines: --crs: "}},
    {"UnknownCrsInBatch", "{B} {DEM} o.grd --crs EPSG:9999999", Stdout::File, 2, {"vellara-batch: --crs: "}, {}, true},

    // A verdict a script cannot trust.
    {"NotJudgedUnderCheck", "{B} degrees.grd o.grd --check", Stdout::File, 3, {"looks like degrees"}},

    // A survey height added to one already there.
    {"BatchClearanceOnAClearance",
     "{B} flown.grd again.grd --clearance 10",
     Stdout::File,
     0,
     {"warning: the input already includes a survey height of 80 m (its sidecar says so); --clearance 10 adds to "
      "it: the written surface lies 90 m above the surface it was made from"}},
    {"LinesClearanceOnAClearance",
     "{L} flown.grd --spacing 500 --clearance 80 --summary s.txt",
     Stdout::File,
     0,
     {"warning: the surface already includes a survey height of 80 m (its sidecar says so): with --clearance 80 the "
      "lines fly 160 m above the surface it was made from"}},
    {"TheSumIsRecordedAgain",
     "{B} flown.grd again.grd --clearance 10 -q && {L} again.grd --spacing 500 --clearance 5 --summary s.txt",
     Stdout::File,
     0,
     {"survey height of 90 m"}},
    {"NoWarningWithoutAClearance",
     "{L} surface.grd --spacing 500 --clearance 80 --summary s.txt",
     Stdout::File,
     0,
     {},
     {"survey height"}},

    // A grid with DV = 0 is written so that vellara-lines takes it.
    {"DvZeroIsWrittenAsDe",
     "{B} dv0.grd dv.grd -q && {L} dv.grd --spacing 20 --clearance 10 --summary s.txt -q",
     Stdout::File,
     0,
     {}},

    // A failure names the target, not the staging folder.
    {"FailureNamesTheTarget",
     "trap '' XFSZ; ulimit -f 100; {B} {DEM} o.asc --of AAIGrid",
     Stdout::File,
     1,
     {"cannot create file \"o.asc\": o.asc: "},
     {"vellara-partial"},
     true},
};

class Exits : public ::testing::TestWithParam<ExitCase> {
protected:
    static void SetUpTestSuite() {
        dir = new fs::path(testing::scratch_dir("exits"));
        const std::string batch = VELLARA_BATCH_BINARY;
        dem = testing::test_grid("wittichica_dem_486x485_25m_uncompressed.grd");
        auto in = [](const char* name) { return (*dir / name).string(); };
        // Without a CRS, as the DEM comes: the lines' summaries need none.
        ASSERT_EQ(testing::run_batch({dem, in("surface.grd"), "-q"}).status, 0);
        ASSERT_EQ(testing::run_batch({dem, in("flown.grd"), "--clearance", "80", "-q"}).status, 0);
        const float inf = std::numeric_limits<float>::infinity();
        // 5 x 4 floats with one +inf and one -inf.
        write_stored<float>(*dir / "inf.grd", {4, 2, 5, 4, 1, 25.0}, 1.0, 25.0, [&](int i, int j) {
            return i == 1 && j == 2 ? inf : i == 2 && j == 3 ? -inf : float(100 + i * 5 + j);
        });
        // 4 x 3 two-byte integers that 1e-37 scales beyond the float range.
        write_stored<std::int16_t>(*dir / "zmult.grd", {2, 1, 4, 3, 1, 25.0}, 1e-37, 25.0,
                                   [](int i, int j) { return std::int16_t(100 + i + j); });
        // 5 x 4 two-byte integers with DV = 0, as many real grids have it.
        write_stored<std::int16_t>(*dir / "dv0.grd", {2, 1, 5, 4, 1, 25.0}, 1.0, 0.0,
                                   [](int i, int j) { return std::int16_t(100 + 3 * i + j); });
        // A cell size that looks like degrees, with nothing to say it is.
        write_stored<float>(*dir / "degrees.grd", {4, 2, 5, 4, 1, 0.01}, 1.0, 0.01,
                            [](int i, int j) { return float(100 + i + j); });
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir);
        delete dir;
    }
    static fs::path* dir;
    static std::string dem;
};

fs::path* Exits::dir = nullptr;
std::string Exits::dem;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST_P(Exits, StatusAndWhatIsSaid) {
    const ExitCase& c = GetParam();
#ifndef VELLARA_HAVE_GDAL
    if (c.gdal) GTEST_SKIP() << "needs GDAL";
#endif
    std::string command = replaced(c.command, "{B}", VELLARA_BATCH_BINARY);
    command = replaced(command, "{L}", VELLARA_LINES_BINARY);
    command = replaced(command, "{DEM}", dem);
    const char* redirect = c.out == Stdout::Full ? " >/dev/full" : c.out == Stdout::Closed ? " >&-" : " >out.txt";
    fs::remove(*dir / "o.grd");
    fs::remove(*dir / "out.txt");
    const std::string shell = "cd " + dir->string() + " && (" + command + ")" + redirect + " 2>err.txt";
    const int raw = std::system(shell.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << shell;
    const std::string out = text_of(*dir / "out.txt"), err = text_of(*dir / "err.txt");
    EXPECT_EQ(WEXITSTATUS(raw), c.status) << shell << "\n" << err;
    for (const std::string& s : c.says) {
        if (s.rfind("out:", 0) == 0)
            EXPECT_NE(out.find(s.substr(4)), std::string::npos) << s << "\nstandard output:\n" << out;
        else
            EXPECT_NE(err.find(s), std::string::npos) << s << "\nstandard error:\n" << err;
    }
    for (const std::string& s : c.not_says) {
        EXPECT_EQ(out.find(s), std::string::npos) << s << "\n" << out;
        EXPECT_EQ(err.find(s), std::string::npos) << s << "\n" << err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Exits, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The JSON's figures as numbers, and the valley stage's own.
class ExitsJson : public ::testing::Test {
protected:
    void SetUp() override { dir = testing::scratch_dir("exits-json"); }
    void TearDown() override { fs::remove_all(dir); }
    Json report(std::vector<std::string> args) {
        const std::string json = (dir / "r.json").string();
        args.insert(args.begin(), {dem, (dir / "o.grd").string()});
        args.insert(args.end(), {"--report-json", json, "-q"});
        const auto o = testing::run_batch(args);
        EXPECT_EQ(o.status, 0) << o.err;
        return Json::parse(text_of(json));
    }
    fs::path dir;
    std::string dem = testing::test_grid("wittichica_dem_486x485_25m_uncompressed.grd");
};

// The limits stage comes after the valleys: what it raises is its own
// figure, and the valley stage's figures are those of a run without it.
TEST_F(ExitsJson, ValleyStageIsMeasuredBeforeTheLimitsStage) {
    const Json plain = report({});
    const Json kept = report({"--within-limits"});
    ASSERT_TRUE(kept["limits_stage"]["ran"].get<bool>());
    ASSERT_GT(kept["limits_stage"]["cells_raised"].get<std::int64_t>(), 0);
    EXPECT_EQ(kept["valley_stage"], plain["valley_stage"]);
}

TEST_F(ExitsJson, DerivedNumbersAreNumbers) {
    const Json given = report({"--slope", "3.5"});
    EXPECT_EQ(given["derived"]["slope_percent"].get<double>(), double(3.5f));
    EXPECT_TRUE(given["derived"]["aircraft"].is_null());

    const Json a =
        report({"--climb-rate", "1000ft/min", "--speed", "140kn", "--tailwind", "10m/s", "--vertical-accel", "0.1g"});
    const Json& ac = a["derived"]["aircraft"];
    const double climb = 1000 * 0.3048 / 60, speed = 140 * 1852.0 / 3600;
    EXPECT_NEAR(ac["climb_rate_m_per_s"].get<double>(), climb, 1e-12);
    EXPECT_NEAR(ac["speed_m_per_s"].get<double>(), speed, 1e-12);
    EXPECT_EQ(ac["tailwind_m_per_s"].get<double>(), 10.0);
    EXPECT_NEAR(ac["ground_speed_m_per_s"].get<double>(), speed + 10, 1e-12);
    EXPECT_EQ(ac["vertical_accel_g"].get<double>(), 0.1);
    EXPECT_NEAR(ac["vertical_accel_m_per_s2"].get<double>(), 0.980665, 1e-12);
    EXPECT_EQ(a["derived"]["slope_percent"].get<double>(), double(float(100 * climb / (speed + 10))));

    const Json climb_only = report({"--climb-rate", "5m/s", "--speed", "50m/s"});
    EXPECT_TRUE(climb_only["derived"]["aircraft"]["vertical_accel_g"].is_null());
    EXPECT_EQ(climb_only["derived"]["aircraft"]["climb_rate_m_per_s"].get<double>(), 5.0);
}

// The survey height a run adds is in the output's sidecar and in the JSON
// of the next run on it.
TEST_F(ExitsJson, TheSurveyHeightIsRecorded) {
    const std::string flown = (dir / "flown.grd").string();
    ASSERT_EQ(testing::run_batch({dem, flown, "--clearance", "80", "-q"}).status, 0);
    EXPECT_NE(text_of(flown + ".xml").find("<vellara_survey_height_m>80</vellara_survey_height_m>"), std::string::npos);
    EXPECT_TRUE(report({}).at("clearance").at("in_input").is_null());
    dem = flown;
    const Json again = report({"--clearance", "10"});
    EXPECT_EQ(again["clearance"]["in_input"].get<double>(), 80.0);
    EXPECT_EQ(again["clearance"]["survey_height"].get<double>(), 10.0);
    EXPECT_NE(text_of(dir / "o.grd.xml").find("<vellara_survey_height_m>90</vellara_survey_height_m>"),
              std::string::npos);
}

}  // namespace
}  // namespace vellara
