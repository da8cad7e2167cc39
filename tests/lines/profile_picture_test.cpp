// The profile pictures: what a planner reads off them must be what the
// numbers say (a leg over the gradient limit shows red and is counted, the
// exaggeration is the page's own), and a PDF holds one page per line.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QColor>
#include <QImage>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "lines/lines_support.hpp"
#include "profiles/profile_picture.hpp"

namespace {

using vellara::profiles::LineProfile;
using vellara::profiles::ProfileFacts;
using vellara::profiles::Series;

// A 2 km line over a ridge; the flown altitude climbs 100 m over its first
// 500 m (20 %) and then descends gently.
LineProfile ridge() {
    LineProfile p;
    p.title = "Line 10";
    p.subtitle = "2.000 km, heading 90.0";
    for (int i = 0; i <= 40; ++i) {
        const double d = 50.0 * i;
        p.surface.distance.push_back(d);
        p.surface.height.push_back(1000.0 + 60.0 * std::exp(-std::pow((d - 600.0) / 300.0, 2)));
    }
    p.terrain = p.surface;
    for (double& h : p.terrain->height) h -= 5.0;
    p.clearance = 80.0;
    p.flown.push_back(Series{{0.0, 500.0, 2000.0}, {1045.0, 1145.0, 1085.0}});
    return p;
}

QImage decode(const std::vector<unsigned char>& png) {
    QImage image;
    image.loadFromData(QByteArray(reinterpret_cast<const char*>(png.data()), qsizetype(png.size())), "PNG");
    return image;
}

// Red inside the plot's frame (the legend below it shows a red sample
// whenever there is a limit).
int red_pixels(const QImage& image) {
    int n = 0;
    for (int y = 100; y < 632; ++y)
        for (int x = 114; x < 1546; ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 180 && c.green() < 80 && c.blue() < 80) ++n;
        }
    return n;
}

struct LimitCase {
    const char* name;
    double limit;  // percent; negative: none
    int over;
};

class ProfileLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(ProfileLimit, LegsOverTheGradientLimitAreCountedAndDrawnRed) {
    LineProfile p = ridge();
    if (GetParam().limit >= 0.0) p.gradient_limit_percent = GetParam().limit;
    std::string error;
    ProfileFacts facts;
    const auto png = vellara::profiles::render_profile_png(p, error, &facts);
    ASSERT_FALSE(png.empty()) << error;
    EXPECT_EQ(facts.legs_over_gradient, GetParam().over);
    const QImage image = decode(png);
    ASSERT_FALSE(image.isNull());
    if (GetParam().over > 0)
        EXPECT_GT(red_pixels(image), 200);
    else
        EXPECT_EQ(red_pixels(image), 0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileLimit,
                         testing::Values(LimitCase{"NoLimit", -1.0, 0}, LimitCase{"Loose", 25.0, 0},
                                         LimitCase{"FirstLegOver", 7.05, 1}, LimitCase{"BothOver", 3.0, 2}),
                         [](const testing::TestParamInfo<LimitCase>& c) { return std::string(c.param.name); });

TEST(Profiles, ExaggerationIsDistancePerPixelOverHeightPerPixel) {
    LineProfile p = ridge();
    std::string error;
    ProfileFacts flat, doubled;
    ASSERT_FALSE(vellara::profiles::render_profile_png(p, error, &flat).empty()) << error;
    // The same heights over a line twice as long: twice the exaggeration.
    for (double& d : p.surface.distance) d *= 2.0;
    for (double& d : p.terrain->distance) d *= 2.0;
    for (double& d : p.flown[0].distance) d *= 2.0;
    ASSERT_FALSE(vellara::profiles::render_profile_png(p, error, &doubled).empty()) << error;
    EXPECT_GT(flat.vertical_exaggeration, 1.0);
    EXPECT_NEAR(doubled.vertical_exaggeration, 2.0 * flat.vertical_exaggeration, 1e-9);
}

TEST(Profiles, NoDataBreaksTheSurfaceLineAndDrawsNothingThere) {
    LineProfile p = ridge();
    p.terrain.reset();
    p.flown.clear();
    for (std::size_t i = 0; i < p.surface.height.size(); ++i)
        if (i >= 10) p.surface.height[i] = std::numeric_limits<double>::quiet_NaN();
    std::string error;
    const auto png = vellara::profiles::render_profile_png(p, error);
    ASSERT_FALSE(png.empty()) << error;
    const QImage image = decode(png);
    // The plot's right half (beyond 500 m of the 2 km drawn... here the
    // extent is the data's 0-450 m plus no-data, so the far right column
    // of the plot holds no dark line pixels).
    int dark = 0;
    for (int y = 100; y < 630; ++y) {
        const QColor c = image.pixelColor(1540, y);
        if (c.red() < 120 && c.green() < 120 && c.blue() < 120) ++dark;
    }
    EXPECT_EQ(dark, 0);
}

TEST(Profiles, APdfHasOnePagePerLine) {
    std::vector<LineProfile> lines(3, ridge());
    std::string error;
    const auto pdf = vellara::profiles::render_profiles_pdf(lines, error);
    ASSERT_FALSE(pdf.empty()) << error;
    const std::string text(pdf.begin(), pdf.end());
    EXPECT_EQ(text.rfind("%PDF-", 0), 0u);
    std::size_t pages = 0;
    for (std::size_t at = text.find("/Type /Page\n"); at != std::string::npos; at = text.find("/Type /Page\n", at + 1))
        ++pages;
    if (pages == 0)
        for (std::size_t at = text.find("/Type /Page"); at != std::string::npos; at = text.find("/Type /Page", at + 1))
            if (text.compare(at, 12, "/Type /Pages") != 0) ++pages;
    EXPECT_EQ(pages, lines.size());
    EXPECT_TRUE(vellara::profiles::render_profiles_pdf({}, error).empty());
}

// From the command: one picture per line, named after its id however odd
// (an id cannot reach another folder), and one PDF page per line.
TEST(LinesProfiles, OnePicturePerLineNamedSafelyAndAPdfPageEach) {
    namespace fs = std::filesystem;
    using namespace vellara::testing;
    const fs::path dir = scratch_dir("lines-profiles");
    {
        std::ofstream planned(dir / "planned.csv");
        const double y = kDemY0 + 6000.0;
        planned << "line,x,y\n"
                << "../up," << kDemX0 + 1000 << ',' << y << '\n'
                << "../up," << kDemX0 + 6000 << ',' << y << '\n'
                << "7," << kDemX0 + 2000 << ',' << y + 2000 << '\n'
                << "7," << kDemX0 + 2000 << ',' << y - 3000 << '\n';
    }
    const fs::path pictures = dir / "pictures";  // made by the run
    const auto r = run_lines({dem_surface_path().string(), "--lines", (dir / "planned.csv").string(), "--clearance",
                              "60", "--origin", kDemOrigin, "--terrain", test_grid(kDemName), "--profiles",
                              pictures.string(), "--profiles-pdf", (dir / "p.pdf").string(), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(pictures)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"line-.._up.png", "line-7.png"}));
    QImage image(QString::fromStdString((pictures / "line-7.png").string()));
    EXPECT_EQ(image.width(), 1600);
    std::ifstream pdf(dir / "p.pdf", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(pdf)), std::istreambuf_iterator<char>());
    std::size_t pages = 0;
    for (std::size_t at = bytes.find("/Type /Page"); at != std::string::npos; at = bytes.find("/Type /Page", at + 1))
        if (bytes.compare(at, 12, "/Type /Pages") != 0) ++pages;
    EXPECT_EQ(pages, 2u);

    // A file where the folder should be: a usage error before any work.
    const auto clash = run_lines({dem_surface_path().string(), "--lines", (dir / "planned.csv").string(), "--clearance",
                                  "60", "--origin", kDemOrigin, "--profiles", (dir / "planned.csv").string(), "-q"});
    EXPECT_EQ(clash.status, 2);
    EXPECT_NE(clash.err.find("is not a folder"), std::string::npos) << clash.err;
    fs::remove_all(dir);
}

}  // namespace
