/*
 * Draws previews of small made-up grids and checks the result by pixel colour rather than against
 * stored pictures. Most tests build a terrain and a surface, render them to PNG bytes, decode
 * those with QImage and ask preview_layout where the maps, plots and height bar lie.
 * preview_cell_at then ties a map pixel back to its grid cell, so expectations are stated per cell
 * and do not depend on how large a cell is drawn. The grid shape given to preview_layout must be
 * the one rendered, or the rectangles point at the wrong pixels. The headline cases need no
 * picture, and the last test goes through the batch command.
 */
#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "batch/batch.hpp"
#include "report/preview.hpp"
#include "support/grid_files.hpp"
#include "support/terrain.hpp"

namespace vellara {
namespace {

namespace fs = std::filesystem;

// The copy has cells of its own, dummies included, so a test can raise the surface while the
// terrain stays as it was.
GridArray copy_of(const GridArray& grid) {
    GridArray g = GridArray::allocate(grid.nv(), grid.ne());
    std::copy(grid.values().begin(), grid.values().end(), g.values().begin());
    return g;
}

// The request holds only pointers to the two grids, so both must live until the rendering returns.
// A failed rendering is reported here without ending the test, because a function that returns a
// value cannot use ASSERT. The caller then gets a null image and has to check for it before
// reading pixels.
QImage render(const GridArray& terrain, const GridArray& surface) {
    PreviewRequest request;
    request.terrain = &terrain;
    request.surface = &surface;
    request.cell_size = 25.0;
    request.max_height_step = 1.25f;
    request.max_step_change = 0.5f;
    request.width_in_cells = 81;
    request.title = "test";
    std::string error;
    const std::vector<unsigned char> png = render_preview_png(request, error);
    EXPECT_FALSE(png.empty()) << error;
    return QImage::fromData(png.data(), int(png.size()), "PNG");
}

// QImage::pixel gives the alpha in the top byte, 0xFF for an opaque pixel, so the plain RGB
// constant needs it added before the two can be compared.
constexpr QRgb kNoData = 0xFF000000u | kPreviewNoDataRgb;

// Colour of every map pixel of `map`, grouped by what `key` says of its cell.
template <class Key>
std::map<long, std::set<QRgb>> colours_by(const QImage& image, const PixelRect& map, std::int32_t nv, std::int32_t ne,
                                          Key key) {
    // Sets are used because tests ask which colours occur, not how often. A key that no pixel's
    // cell produced has no entry, and at() on it throws.
    std::map<long, std::set<QRgb>> out;
    for (int y = map.y; y < map.y + map.height; ++y)
        for (int x = map.x; x < map.x + map.width; ++x) {
            std::int32_t i, j;
            // A pixel that shows no cell leaves i and j without a usable value, so it is skipped
            // before the key sees them.
            if (!preview_cell_at(map, nv, ne, x, y, i, j)) continue;
            out[key(i, j)].insert(image.pixel(x, y));
        }
    return out;
}

TEST(Preview, NoRaiseGivesAUniformRaiseMapAndNoDataShowsAsSuch) {
    const GridArray terrain = testing::synthetic_terrain(41, 57, 3, true);
    const GridArray surface = copy_of(terrain);
    const QImage image = render(terrain, surface);
    ASSERT_FALSE(image.isNull());
    const PreviewLayout layout = preview_layout(41, 57);
    EXPECT_EQ(image.width(), layout.width);
    EXPECT_EQ(image.height(), layout.height);
    ASSERT_GT(layout.raise.width, 0);

    // Dummies are looked up in the terrain alone. That is enough here because the surface is an
    // exact copy and has its gaps in the same cells.
    auto no_data = [&](std::int32_t i, std::int32_t j) -> long {
        return terrain.at(std::size_t(i), std::size_t(j)) == DUMMY_VALUE ? 1 : 0;
    };
    const auto raise = colours_by(image, layout.raise, 41, 57, no_data);
    ASSERT_EQ(raise.at(0).size(), 1u) << "a grid with no raise has one colour in its raise map";
    ASSERT_EQ(raise.count(1), 1u) << "the terrain has no-data patches";
    // Comparing whole sets means one stray pixel of another colour inside a no-data cell, such as
    // a blended edge, fails the test.
    EXPECT_EQ(raise.at(1), std::set<QRgb>{kNoData});
    EXPECT_NE(*raise.at(0).begin(), kNoData);

    // The relief carries the two profile lines; leave their cells out.
    const auto relief = colours_by(image, layout.relief, 41, 57, [&](std::int32_t i, std::int32_t j) -> long {
        // Cells on the lines go under key 2, which no expectation reads. For 41 by 57 cells these
        // are zero-based row 20 and column 28, the middle ones, since the request names no others.
        return i == 41 / 2 || j == 57 / 2 ? 2 : no_data(i, j);
    });
    EXPECT_EQ(relief.at(1), std::set<QRgb>{kNoData});
    EXPECT_GT(relief.at(0).size(), 20u) << "the shaded relief should vary with the terrain";
    EXPECT_EQ(relief.at(0).count(kNoData), 0u);
}

// The cells the check finds over a limit stand out on the raise map, and
// only they; the terrain's height bar runs from the lowest ground's colour
// at the bottom to the highest's at the top.
TEST(Preview, MarksCellsOverALimitAndScalesTheTerrainsHeights) {
    const std::int32_t nv = 20, ne = 30;
    const GridArray terrain = testing::synthetic_terrain(nv, ne, 9, false);
    const GridArray surface = copy_of(terrain);
    PreviewRequest request;
    request.terrain = &terrain;
    request.surface = &surface;
    request.cell_size = 25.0;
    // One flag per cell, all clear at first; the vector must hold nv * ne entries for the indexing
    // below to stay in range.
    request.over_cells.assign(std::size_t(nv * ne), false);
    auto over = [](std::int32_t i, std::int32_t j) { return (i == 3 && j == 7) || (i == 15 && j == 22); };
    for (std::int32_t i = 0; i < nv; ++i)
        for (std::int32_t j = 0; j < ne; ++j)
            if (over(i, j)) request.over_cells[std::size_t(i) + std::size_t(j) * std::size_t(nv)] = true;
    request.verdict = "OVER the limits";
    request.placed = true;
    request.x0 = 405300.0;
    request.y0 = 6087125.0;
    request.de = request.dv = 25.0;
    std::string error;
    const std::vector<unsigned char> png = render_preview_png(request, error);
    ASSERT_FALSE(png.empty()) << error;
    const QImage image = QImage::fromData(png.data(), int(png.size()), "PNG");
    const PreviewLayout layout = preview_layout(nv, ne);
    const QRgb marked = 0xFF000000u | kPreviewOverRgb;
    const auto raise = colours_by(image, layout.raise, nv, ne,
                                  [&](std::int32_t i, std::int32_t j) -> long { return over(i, j) ? 1 : 0; });
    EXPECT_EQ(raise.at(1), std::set<QRgb>{marked});
    EXPECT_EQ(raise.at(0).count(marked), 0u);

    const PixelRect& bar = layout.height_bar;
    // With a height of one pixel, top and bottom would be the same pixel and could not show two
    // colours.
    ASSERT_GT(bar.height, 1);
    // Image y grows downwards, so the last pixel row of the bar, y + height - 1, is its low end.
    // Both samples are taken halfway across, away from the bar's sides.
    const QRgb low = image.pixel(bar.x + bar.width / 2, bar.y + bar.height - 1);
    const QRgb high = image.pixel(bar.x + bar.width / 2, bar.y);
    EXPECT_EQ(low, qRgb(84, 140, 84));
    EXPECT_EQ(high, qRgb(240, 236, 230));
}

TEST(Preview, RaiseMapColoursDifferWhereTheRaiseDiffers) {
    // Level ground raised by 0, 20 or 40 in three bands of elements.
    const std::int32_t nv = 30, ne = 60;
    GridArray terrain = GridArray::allocate(nv, ne);
    for (float& v : terrain.values()) v = 500.0f;
    GridArray surface = copy_of(terrain);
    auto band = [](std::int32_t j) -> long { return j < 20 ? 0 : j < 40 ? 1 : 2; };
    for (std::int32_t i = 0; i < nv; ++i)
        for (std::int32_t j = 0; j < ne; ++j)
            surface.at(std::size_t(i), std::size_t(j)) = 500.0f + 20.0f * float(band(j));
    const QImage image = render(terrain, surface);
    ASSERT_FALSE(image.isNull());
    const PreviewLayout layout = preview_layout(nv, ne);
    const auto raise = colours_by(image, layout.raise, nv, ne, [&](std::int32_t, std::int32_t j) { return band(j); });
    // This has to hold before the loop, which looks up keys 0, 1 and 2 with at().
    ASSERT_EQ(raise.size(), 3u);
    for (long b = 0; b < 3; ++b) ASSERT_EQ(raise.at(b).size(), 1u) << "band " << b;
    EXPECT_NE(*raise.at(0).begin(), *raise.at(1).begin());
    EXPECT_NE(*raise.at(1).begin(), *raise.at(2).begin());
    EXPECT_NE(*raise.at(0).begin(), *raise.at(2).begin());
    // The terrain is level: the relief is one colour whatever the raise.
    const auto relief = colours_by(image, layout.relief, nv, ne, [&](std::int32_t i, std::int32_t j) {
        return i == nv / 2 || j == ne / 2 ? 1L : 0L;
    });
    // Level ground has no height range at all, so this also covers scaling the colours over a
    // range of zero. The middle row and column are left out for their profile lines.
    EXPECT_EQ(relief.at(0).size(), 1u);
}

TEST(Preview, MapPixelsCoverEveryCellVectorOneAtTheBottom) {
    // The shapes cover a nearly square grid, two long thin ones, a single cell, and one with many
    // more cells than the others. The pairs are (nv, ne), vectors first.
    for (auto [nv, ne] :
         {std::pair{485, 486}, std::pair{3, 200}, std::pair{200, 3}, std::pair{1, 1}, std::pair{4000, 4000}}) {
        const PreviewLayout layout = preview_layout(nv, ne);
        for (const PixelRect* map : {&layout.relief, &layout.raise}) {
            std::int32_t i, j;
            // A corner pixel shows a corner cell, or one of the cells its
            // pixel covers when the grid has more cells than the map pixels.
            const std::int32_t across = (ne + map->width - 1) / map->width, up = (nv + map->height - 1) / map->height;
            // The bottom left pixel has the largest y, yet must give the lowest vector: the map is
            // drawn with vectors going up while image rows go down.
            ASSERT_TRUE(preview_cell_at(*map, nv, ne, map->x, map->y + map->height - 1, i, j));
            EXPECT_LT(i, up);
            EXPECT_LT(j, across);
            ASSERT_TRUE(preview_cell_at(*map, nv, ne, map->x + map->width - 1, map->y, i, j));
            EXPECT_GE(i, nv - up);
            EXPECT_GE(j, ne - across);
            EXPECT_LT(i, nv);
            EXPECT_LT(j, ne);
            // One pixel to the left and one below the last row are already outside, so x + width
            // and y + height are exclusive bounds.
            EXPECT_FALSE(preview_cell_at(*map, nv, ne, map->x - 1, map->y, i, j));
            EXPECT_FALSE(preview_cell_at(*map, nv, ne, map->x, map->y + map->height, i, j));
            EXPECT_LE(map->x + map->width, layout.width);
            EXPECT_LE(map->y + map->height, layout.height);
        }
    }
}

TEST(Preview, ProfilesShowNoDataAsSuchAndTheTerrainBelowTheSurface) {
    // The middle row (vector 11) loses elements 11 to 20; the middle column
    // (element 21) is whole. The surface floats 50 m above level ground.
    const std::int32_t nv = 21, ne = 41;
    GridArray terrain = GridArray::allocate(nv, ne);
    for (float& v : terrain.values()) v = 300.0f;
    // Zero-based, this is row 10, the middle of 21, and elements 10 to 19. The middle column, 20,
    // lies just past the gap and so stays whole.
    for (std::int32_t j = 10; j < 20; ++j) terrain.at(10, std::size_t(j)) = DUMMY_VALUE;
    GridArray surface = copy_of(terrain);
    for (float& v : surface.values())
        if (v != DUMMY_VALUE) v = 350.0f;
    const QImage image = render(terrain, surface);
    ASSERT_FALSE(image.isNull());
    const PreviewLayout layout = preview_layout(nv, ne);
    // Spreads points 0 to n - 1 over the plot's width, so n must be more than 1. Element 30 of 41
    // falls at 30 / 40, three quarters of the way across. The last point would land on x + width,
    // just outside the plot, so the samples keep to inner points.
    auto x_of = [](const PixelRect& plot, std::int32_t k, std::int32_t n) {
        return plot.x + int(double(plot.width) * double(k) / double(n - 1));
    };
    const PixelRect& row = layout.row_plot;
    // Half height lies between ground and sky, and four pixels above the bottom is inside the
    // terrain fill. In a gap both must show the no-data colour.
    const int mid_y = row.y + row.height / 2, low_y = row.y + row.height - 4;
    // All three lie inside the gap of 10 to 19, away from its ends, where a pixel could belong to
    // a neighbouring element.
    for (std::int32_t k : {12, 15, 18}) {
        EXPECT_EQ(image.pixel(x_of(row, k, ne), mid_y), kNoData) << "element " << k + 1;
        EXPECT_EQ(image.pixel(x_of(row, k, ne), low_y), kNoData) << "element " << k + 1;
    }
    const QRgb ground = image.pixel(x_of(row, 30, ne), low_y);
    EXPECT_NE(ground, kNoData);
    EXPECT_NE(ground, image.pixel(x_of(row, 30, ne), row.y + 4)) << "terrain fill below, open sky above";
    const PixelRect& column = layout.column_plot;
    // This plot runs along vectors, so positions are scaled by nv, not ne.
    for (std::int32_t k : {3, 10, 17}) {
        EXPECT_EQ(image.pixel(x_of(column, k, nv), column.y + column.height - 4), ground) << "vector " << k + 1;
        EXPECT_NE(image.pixel(x_of(column, k, nv), column.y + column.height / 2), kNoData);
    }
}

TEST(Preview, DrawsOddCellSizesAndExtremeHeights) {
    GridArray terrain = testing::synthetic_terrain(9, 11, 2, false);
    terrain.at(2, 3) = -3.0e38f;
    terrain.at(4, 5) = 3.0e38f;
    terrain.at(5, 5) = std::numeric_limits<float>::infinity();
    terrain.at(6, 5) = std::numeric_limits<float>::quiet_NaN();
    GridArray surface = copy_of(terrain);
    // The raise here is 3.0e38 - (-3.0e38) = 6.0e38, beyond the largest float of about 3.4e38,
    // though both heights are finite. Taken in float, the difference becomes infinite.
    surface.at(2, 3) = 3.0e38f;
    // None of these is a usable cell size, or it is far outside any ordinary one. A picture is
    // still expected each time, with the dimensions the layout gives, which depend on the grid's
    // shape alone.
    for (double cell : {0.0, -25.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        1e300, 1e-300}) {
        PreviewRequest request;
        request.terrain = &terrain;
        request.surface = &surface;
        request.cell_size = cell;
        request.row = 4;
        request.column = 5;
        std::string error;
        const std::vector<unsigned char> png = render_preview_png(request, error);
        ASSERT_FALSE(png.empty()) << cell << ": " << error;
        const QImage image = QImage::fromData(png.data(), int(png.size()), "PNG");
        EXPECT_EQ(image.width(), preview_layout(9, 11).width) << cell;
    }
}

// Both grids have 120 cells, so comparing the cell counts would not tell them apart; the two
// dimensions have to be compared. Refusal means empty bytes together with a message.
TEST(Preview, RefusesGridsOfDifferentSize) {
    const GridArray a = testing::synthetic_terrain(10, 12, 1, false);
    const GridArray b = testing::synthetic_terrain(12, 10, 1, false);
    PreviewRequest request;
    request.terrain = &a;
    request.surface = &b;
    request.cell_size = 25.0;
    std::string error;
    EXPECT_TRUE(render_preview_png(request, error).empty());
    EXPECT_FALSE(error.empty());
}

// The picture's verdict names every check over its limit, the lines at each
// azimuth among them, with the places over it.
struct Over {
    enum Check { RowDrop, ColumnDrop, RowSecond, ColumnSecond, LineDrop, LineSecond } check;
    std::int64_t places;
    // An index into the case's azimuths, starting at 0. The row and column checks ignore it.
    std::size_t line = 0;  // which azimuth, for the lines' checks
};

struct HeadlineCase {
    const char* name;
    std::vector<double> azimuths;
    std::vector<Over> over;
    bool doubtful;
    const char* headline;
};

class PreviewHeadline : public ::testing::TestWithParam<HeadlineCase> {};

TEST_P(PreviewHeadline, NamesWhatIsOver) {
    const HeadlineCase& c = GetParam();
    SurfaceReport r;
    r.raise.cells_with_data = 100;
    r.limits_doubtful = c.doubtful;
    // The lines go in before any check is marked, in the order of the azimuths, so that Over::line
    // finds the same azimuth in r.lines.
    for (double azimuth : c.azimuths) {
        LineFigures l;
        l.line.azimuth_degrees = azimuth;
        r.lines.push_back(l);
    }
    for (const Over& o : c.over) {
        // The switch picks the figure and the counts that belong together. It covers each value of
        // Check, so both pointers are set when it ends; a new check needs a case here.
        LimitFigure* figure = nullptr;
        OverCounts* counts = nullptr;
        switch (o.check) {
            case Over::RowDrop:
                figure = &r.rows.drop, counts = &r.rows.drops_over;
                break;
            case Over::ColumnDrop:
                figure = &r.columns.drop, counts = &r.columns.drops_over;
                break;
            case Over::RowSecond:
                figure = &r.rows.second_difference, counts = &r.rows.second_differences_over;
                break;
            case Over::ColumnSecond:
                figure = &r.columns.second_difference, counts = &r.columns.second_differences_over;
                break;
            case Over::LineDrop:
                figure = &r.lines[o.line].drop, counts = &r.lines[o.line].drops_over;
                break;
            case Over::LineSecond:
                figure = &r.lines[o.line].second_difference, counts = &r.lines[o.line].second_differences_over;
                break;
        }
        figure->within = false;
        // The places are split between interior and edges so that the headline has to add them up:
        // 865 becomes 432 and 433, and a single place becomes 0 and 1.
        counts->interior = o.places / 2;
        counts->at_edges = o.places - o.places / 2;
    }
    EXPECT_EQ(preview_headline(r), c.headline);
}

// The expected texts fix the order: drops before second differences, and within each rows,
// columns, then lines by azimuth, whatever order the checks are listed in. Doubtful limits replace
// the verdict even when a check is over. The case name becomes part of the test's name, so it must
// be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, PreviewHeadline,
    ::testing::Values(
        HeadlineCase{"OnlyALineIsOver",
                     {45.0},
                     {{Over::LineDrop, 30}},
                     false,
                     "OVER the limits: drops along lines at 45.0\u00B0 (30)"},
        HeadlineCase{"EveryKindOfCheck",
                     {37.5, 90.0},
                     {{Over::RowDrop, 865},
                      {Over::ColumnSecond, 12},
                      {Over::LineSecond, 3, 0},
                      {Over::LineDrop, 7, 1},
                      {Over::LineSecond, 1, 1}},
                     false,
                     "OVER the limits: drops along rows (865), lines at 90.0\u00B0 (7); second differences along "
                     "columns (12), lines at 37.5\u00B0 (3), lines at 90.0\u00B0 (1)"},
        // Over by more than the stored values' rounding, at no place counted.
        HeadlineCase{"OverWithoutPlaces", {}, {{Over::ColumnDrop, 0}}, false, "OVER the limits: drops along columns"},
        HeadlineCase{
            "WithinWithLines", {0.0, 45.0}, {}, false, "within the limits, lines at 0.0\u00B0, 45.0\u00B0 included"},
        HeadlineCase{"WithinAlongRowsAndColumns", {}, {}, false, "within the limits"},
        HeadlineCase{"Doubtful", {45.0}, {{Over::RowDrop, 5}}, true, "NOT JUDGED: the limits are doubtful"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Preview, DrawnByTheCommandOnTheRealDem) {
    const std::string dem = testing::test_grid("wittichica_dem_486x485_25m_uncompressed.grd");
    // Without the DEM file the test is skipped rather than failed.
    if (!fs::exists(dem)) GTEST_SKIP() << "no " << dem;
    const fs::path dir = testing::scratch_dir("preview-dem");
    const std::string out = (dir / "out.grd").string(), png = (dir / "dem.png").string();
    // The first run leaves the profiles at their defaults. The second asks for row 1 and column
    // 486, the first vector and the last element, counted from one as on the command line.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, {"--preview-row", "1", "--preview-col", "486"}}) {
        std::vector<std::string> args{"vellara-batch", dem, out, "--preview", png};
        args.insert(args.end(), extra.begin(), extra.end());
        // These pointers refer to the strings in args, which must not change or grow until
        // batch_main has returned.
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        std::ostringstream o, e;
        ASSERT_EQ(batch_main(int(argv.size()), argv.data(), o, e, false), 0) << e.str();
        const QImage image(QString::fromStdString(png));
        ASSERT_FALSE(image.isNull());
        // The layout takes vectors first, so the grid that the file name calls 486x485 is given as
        // 485, 486.
        const PreviewLayout layout = preview_layout(485, 486);
        EXPECT_EQ(image.width(), layout.width);
        EXPECT_EQ(image.height(), layout.height);
        // Removed after each run, so that the second cannot pass by loading the picture the first
        // one left.
        fs::remove(png);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vellara
