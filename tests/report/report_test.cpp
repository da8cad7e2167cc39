#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "batch/batch.hpp"
#include "driver/run.hpp"
#include "report/json_check.hpp"
#include "report/report.hpp"
#include "support/grid_files.hpp"
#include "support/runs.hpp"
#include "support/terrain.hpp"

namespace vellara {
namespace {

namespace fs = std::filesystem;
using testing::Json;
using testing::JsonReader;

constexpr float D_ = DUMMY_VALUE;

// Values given vector by vector, as a file holds them.
GridArray grid_of(std::int32_t nv, std::int32_t ne, const std::vector<float>& by_vector) {
    // by_vector needs nv * ne values. Cell (i, j) is value i * ne + j: in a 2 x 4 grid the second
    // vector starts at value 4.
    GridArray g = GridArray::allocate(nv, ne);
    for (std::int32_t i = 0; i < nv; ++i)
        for (std::int32_t j = 0; j < ne; ++j) g.at(std::size_t(i), std::size_t(j)) = by_vector[std::size_t(i * ne + j)];
    return g;
}

GridArray copy_of(const GridArray& grid) {
    GridArray g = GridArray::allocate(grid.nv(), grid.ne());
    std::copy(grid.values().begin(), grid.values().end(), g.values().begin());
    return g;
}

// 5 x 5 at 100 with one cell, vector 2 element 2, lifted by 3.
struct OneRaisedCell {
    GridArray input = grid_of(5, 5, std::vector<float>(25, 100.0f));
    // Reads input, so input must stay declared first: members are initialised in the order of
    // declaration.
    GridArray output = [this] {
        GridArray g = copy_of(input);
        g.at(1, 1) = 103.0f;
        return g;
    }();
};

// vector and element count from 1. The values are compared exactly, which holds because the tests
// use small whole heights that float and double store without rounding.
void expect_place(const LimitFigure& f, double value, std::int32_t vector, std::int32_t element) {
    EXPECT_TRUE(f.found);
    EXPECT_EQ(f.value, value);
    EXPECT_EQ(f.place.vector, vector);
    EXPECT_EQ(f.place.element, element);
}

TEST(ReportFigures, OneRaisedCell) {
    const OneRaisedCell g;
    const RaiseFigures r = raise_figures(g.input, g.output);
    EXPECT_EQ(r.cells_with_data, 25);
    EXPECT_EQ(r.cells_without_data, 0);
    EXPECT_EQ(r.cells_raised, 1);
    EXPECT_EQ(r.minimum, 0.0);
    EXPECT_EQ(r.maximum, 3.0);
    EXPECT_DOUBLE_EQ(r.mean, 3.0 / 25.0);
    EXPECT_EQ(r.p95, 0.0);  // rank 24 of 25: still an unraised cell

    // Along rows the two pairs beside the cell both step by 3; the first
    // place wins. The window centred on it has |100 - 206 + 100| = 6.
    const DirectionFigures rows = direction_figures(g.output, true, 1.0f, 0.5f);
    // A step is placed at its first cell, so the pair of elements 1 and 2 reads as element 1; a
    // second difference is placed at the middle cell of its three. The windows beside the raised
    // cell give only |100 - 200 + 103| = 3.
    expect_place(rows.drop, 3.0, 2, 1);
    expect_place(rows.second_difference, 6.0, 2, 2);
    const DirectionFigures columns = direction_figures(g.output, false, 1.0f, 0.5f);
    expect_place(columns.drop, 3.0, 1, 2);
    expect_place(columns.second_difference, 6.0, 2, 2);
}

TEST(ReportFigures, LimitsJudgedWithEqualityAllowed) {
    const OneRaisedCell g;
    struct Case {
        float step, change;
        bool drop_within, second_within;
    };
    // The raised cell's step is 3 and its second difference 6, so the second case meets both
    // limits exactly and must pass. The last two put one limit just below its figure, which shows
    // that each is judged alone.
    for (const Case& c : {Case{1.0f, 0.5f, false, false}, Case{3.0f, 6.0f, true, true}, Case{2.99f, 6.0f, false, true},
                          Case{3.0f, 5.99f, true, false}}) {
        for (bool rows : {true, false}) {
            const DirectionFigures f = direction_figures(g.output, rows, c.step, c.change);
            EXPECT_EQ(f.drop.within, c.drop_within) << c.step << " rows " << rows;
            EXPECT_EQ(f.second_difference.within, c.second_within) << c.change << " rows " << rows;
            EXPECT_EQ(f.drop.limit, double(c.step));
            EXPECT_EQ(f.second_difference.limit, double(c.change));
        }
    }
}

// Places over a limit are counted, and told apart by whether one of their
// cells ends a run of data (the grid's edge, a no-data neighbour), where the
// limiter cannot raise the end value, or lies inside.
TEST(ReportFigures, CountsPlacesOverTheLimitsInteriorAndAtEdges) {
    struct Case {
        std::vector<float> row;
        std::int64_t pairs, drops_interior, drops_edge, cells, seconds_interior, seconds_edge;
    };
    // In the first row the limit of 1 is passed by the steps from cell 2 to 3 and from 5 to 6, and
    // by the windows centred on cells 2, 3 and 5, each giving 5. Of these windows only the one on
    // cell 3, holding cells 2 to 4, touches no end of the run: 1 inside, 2 at edges. In the second
    // row the no-data cell leaves pairs 3-4, 4-5 and 5-6 and two windows; the one on cell 4 gives
    // |0 - 6 + 3| = 3 and holds cell 3, where a run begins.
    for (const Case& c : {
             // 0 -> 5 inside, 5 -> 0 onto the last cell.
             Case{{0, 0, 5, 5, 5, 0}, 5, 1, 1, 4, 1, 2},
             // The rise 0 -> 3 starts on a cell after a no-data one.
             Case{{0, D_, 0, 3, 3, 3}, 3, 0, 1, 2, 0, 1},
             // Nothing over: counted as judged only.
             Case{{1, 1.5f, 2, 2.5f, 3}, 4, 0, 0, 3, 0, 0},
         }) {
        const GridArray g = grid_of(1, std::int32_t(c.row.size()), c.row);
        const DirectionFigures f = direction_figures(g, true, 1.0f, 1.0f);
        EXPECT_EQ(f.drops_over.judged, c.pairs);
        EXPECT_EQ(f.drops_over.interior, c.drops_interior);
        EXPECT_EQ(f.drops_over.at_edges, c.drops_edge);
        EXPECT_EQ(f.second_differences_over.judged, c.cells);
        EXPECT_EQ(f.second_differences_over.interior, c.seconds_interior);
        EXPECT_EQ(f.second_differences_over.at_edges, c.seconds_edge);
        // The same cells as one column: the same counts.
        const DirectionFigures column =
            direction_figures(grid_of(std::int32_t(c.row.size()), 1, c.row), false, 1.0f, 1.0f);
        EXPECT_EQ(column.drops_over.interior, c.drops_interior);
        EXPECT_EQ(column.drops_over.at_edges, c.drops_edge);
        EXPECT_EQ(column.second_differences_over.at_edges, c.seconds_edge);
    }
}

// Lines along the grid's axes pass through its cells, so they see exactly
// what its columns (0 and 180 degrees) and rows (90 and 270) show; across a
// tilted plane every line sees the plane's own gradient along it.
TEST(LineFigures, AlongTheAxesMatchRowsAndColumnsAndOnAPlaneSeeItsGradient) {
    const GridArray terrain = testing::synthetic_terrain(41, 37, 5);
    for (double azimuth : {0.0, 90.0, 180.0, 270.0}) {
        SCOPED_TRACE(azimuth);
        // Azimuth 0 looks along a column and 90 along a row; the opposite direction meets the same
        // cells in reverse order, which changes neither step sizes nor counts.
        const bool columns = azimuth == 0.0 || azimuth == 180.0;
        const DirectionFigures d = direction_figures(terrain, !columns, 1.25f, 0.5f);
        const LineFigures l = line_figures(terrain, {azimuth, 25.0, 25.0, 25.0, 1.25f}, 0.5f);
        EXPECT_EQ(l.drop.value, d.drop.value);
        EXPECT_EQ(l.second_difference.value, d.second_difference.value);
        EXPECT_EQ(l.drops_over.judged, d.drops_over.judged);
        EXPECT_EQ(l.drops_over.interior, d.drops_over.interior);
        EXPECT_EQ(l.drops_over.at_edges, d.drops_over.at_edges);
        EXPECT_EQ(l.second_differences_over.interior, d.second_differences_over.interior);
        EXPECT_EQ(l.second_differences_over.at_edges, d.second_differences_over.at_edges);
    }
    // z = 0.03 x + 0.04 y per metre on 10 m cells: along azimuth a the drop
    // per 10 m step is 10 |0.03 sin a + 0.04 cos a|; no second difference.
    std::vector<float> plane;
    // Per 10 m cell the plane climbs 0.3 along the elements and 0.4 along the vectors, so x runs
    // with j and y with i. All heights stay between 1000 and 1023.3, where floats lie about
    // 0.00006 apart; the tolerances of 0.001 below leave room for that rounding.
    for (int i = 0; i < 30; ++i)
        for (int j = 0; j < 40; ++j) plane.push_back(float(1000.0 + 0.3 * j + 0.4 * i));
    const GridArray tilted = grid_of(30, 40, plane);
    for (double azimuth : {37.0, 45.0, 123.0}) {
        const double a = azimuth * 3.14159265358979323846 / 180.0;
        // At 45 degrees this is 10 * 0.07 * 0.7071 = 0.495, at 37, nearly the steepest direction,
        // just under 0.5, and at 123 only 0.034 because the two terms almost cancel.
        const double gradient = 10.0 * std::fabs(0.03 * std::sin(a) + 0.04 * std::cos(a));
        const LineFigures l = line_figures(tilted, {azimuth, 10.0, 10.0, 10.0, 0.5f}, 0.01f);
        EXPECT_NEAR(l.drop.value, gradient, 1e-3) << azimuth;
        EXPECT_LT(l.second_difference.value, 1e-3) << azimuth;
        EXPECT_EQ(l.drop.within, gradient <= 0.5) << azimuth;
        EXPECT_GT(l.samples, 900);
    }
}

TEST(ReportFigures, RoundingOfAStoredStepIsNoExcess) {
    // The verdict and the count judge alike. A drop of S and exactly one
    // spacing is within: 1000 -> 998.74994 is 1.25 + 2^-14.
    const DirectionFigures spacing = direction_figures(grid_of(1, 2, {1000.0f, 998.74994f}), true, 1.25f, 1.0f);
    EXPECT_EQ(spacing.drop.value, 1.25 + 1.0 / 16384.0);
    EXPECT_TRUE(spacing.drop.within);
    EXPECT_EQ(spacing.drops_over.over(), 0);
    // The limiter stores b = a - S rounded to float, so the drop it leaves can
    // exceed S by part of a float spacing. Find such a pair, then one a whole
    // spacing further down, which is a real excess.
    // Within one binade a - S has the same fraction of a spacing for every a,
    // so it is S that is varied.
    const float a = 1000.1f;
    for (float step = 0.3f; step < 0.31f; step = std::nextafter(step, 1.0f)) {
        const float b = float(double(a) - double(step));
        if (!(double(a) - double(b) > double(step))) continue;
        const DirectionFigures rounded = direction_figures(grid_of(1, 2, {a, b}), true, step, 1.0f);
        EXPECT_GT(rounded.drop.value, double(step));
        EXPECT_TRUE(rounded.drop.within) << step;
        EXPECT_EQ(rounded.drops_over.over(), 0) << step;
        const float lower = std::nextafter(std::nextafter(b, 0.0f), 0.0f);
        const DirectionFigures over = direction_figures(grid_of(1, 2, {a, lower}), true, step, 1.0f);
        EXPECT_FALSE(over.drop.within) << step;
        EXPECT_EQ(over.drops_over.over(), 1) << step;
        return;
    }
    FAIL() << "no pair whose stored step rounds beyond the limit";
}

// What the limits stage added to the surface it started from, over every
// cell with data: 20 cells at 100, the first of them raised by `extra`.
TEST(ReportFigures, LimitsStageRaiseOverEveryCellWithData) {
    struct Case {
        std::vector<float> extra;
        std::int64_t raised;
        double mean, p95, maximum;
    };
    for (const Case& c : {
             Case{{}, 0, 0.0, 0.0, 0.0},
             Case{{3}, 1, 3.0 / 20, 0.0, 3.0},  // rank 19 of 20: still an unraised cell
             Case{{3, 1}, 2, 4.0 / 20, 1.0, 3.0},
             Case{{3, 1, 2}, 3, 6.0 / 20, 2.0, 3.0},
         }) {
        SCOPED_TRACE(c.extra.size());
        const GridArray input = grid_of(4, 5, std::vector<float>(20, 100.0f));
        GridArray output = copy_of(input);
        for (std::size_t k = 0; k < c.extra.size(); ++k) output.values()[k] += c.extra[k];
        ReportCollector collector(false);
        collector.loaded(input);
        collector.before_within_limits(input);
        collector.processed(output);
        ASSERT_TRUE(collector.report());
        const StageFigures& stage = collector.report()->stage;
        EXPECT_TRUE(stage.ran);
        EXPECT_EQ(stage.cells_raised, c.raised);
        EXPECT_DOUBLE_EQ(stage.mean, c.mean);
        EXPECT_EQ(stage.p95, c.p95);
        EXPECT_EQ(stage.maximum, c.maximum);
    }
}

TEST(ReportFigures, NoDataCellsTakeNoPart) {
    // vector 1: 0 -> 2 raised, a no-data cell, 10, 11; vector 2: 0, 5, no data, 11.
    const GridArray input = grid_of(2, 4, {0, D_, 10, 11, 0, 5, D_, 11});
    const GridArray output = grid_of(2, 4, {2, D_, 10, 11, 0, 5, D_, 11});
    const RaiseFigures r = raise_figures(input, output);
    EXPECT_EQ(r.cells_with_data, 6);
    EXPECT_EQ(r.cells_without_data, 2);
    EXPECT_EQ(r.cells_raised, 1);
    EXPECT_EQ(r.minimum, 0.0);
    EXPECT_EQ(r.maximum, 2.0);
    EXPECT_DOUBLE_EQ(r.mean, 2.0 / 6.0);
    EXPECT_EQ(r.p95, 2.0);  // rank 6 of 6

    const DirectionFigures rows = direction_figures(output, true, 1.0f, 0.5f);
    expect_place(rows.drop, 5.0, 2, 1);          // 0 -> 5; every pair at the no-data cells skipped
    EXPECT_FALSE(rows.second_difference.found);  // every window holds a no-data cell
    // A figure with nothing to measure counts as within its limit; whether a grid has data at all
    // is left to the verdict.
    EXPECT_TRUE(rows.second_difference.within);
    const DirectionFigures columns = direction_figures(output, false, 1.0f, 0.5f);
    expect_place(columns.drop, 2.0, 1, 1);          // 2 over 0 in element 1
    EXPECT_FALSE(columns.second_difference.found);  // columns of two cells have no window

    const GridArray empty_in = grid_of(2, 2, {D_, D_, D_, D_});
    const RaiseFigures none = raise_figures(empty_in, empty_in);
    EXPECT_EQ(none.cells_with_data, 0);
    EXPECT_EQ(none.cells_without_data, 4);
    EXPECT_EQ(none.maximum, 0.0);
    EXPECT_FALSE(direction_figures(empty_in, true, 1.0f, 1.0f).drop.found);
}

TEST(ReportFigures, ValleyStageSeenThroughTheReducedSmoothedGrid) {
    const GridArray input = grid_of(1, 6, {5, 0, 0, 0, 0, 5});
    const GridArray smoothed = grid_of(1, 6, {5, 1, 0, 0, 1, 5});
    const GridArray output = grid_of(1, 6, {5, 5, 5, 5, 5, 5});
    const auto cells = SmoothedCells::capture(input, smoothed);
    // capture keeps the cells where smoothing changed the input, here cells 2 and 5. Every other
    // cell's smoothed height is the input's, so these two and the input are enough to tell what
    // the valley stage started from.
    ASSERT_TRUE(cells);
    EXPECT_EQ(cells->changed(), 2u);
    const ValleyFigures v = valley_figures(input, *cells, output);
    EXPECT_TRUE(v.ran);
    // Against the smoothed heights the output lifts cells 2 to 5 by 4, 5, 5 and 4; the two end
    // cells do not move.
    EXPECT_EQ(v.cells_raised, 4);
    EXPECT_EQ(v.max_raise, 5.0);
}

// Every field with its type; values checked against the figures.
void expect_json_matches(const SurfaceReport& r, const Json& j) {
    using K = Json::Kind;
    auto number_or_null = [](const Json& v, bool present, double expected) {
        if (!present || !std::isfinite(expected)) {
            EXPECT_EQ(v.kind, K::Null);
        } else {
            ASSERT_EQ(v.kind, K::Number);
            EXPECT_EQ(v.number, expected);
        }
    };
    EXPECT_EQ(j["grid"]["vectors"].number, r.nv);
    EXPECT_EQ(j["grid"]["elements"].number, r.ne);
    EXPECT_EQ(j["grid"]["cell_size"].number, r.cell_size);
    EXPECT_EQ(j["derived"]["max_height_step"].number, double(r.derived.max_height_step));
    EXPECT_EQ(j["derived"]["max_step_change"].number, double(r.derived.max_step_change));
    EXPECT_EQ(j["derived"]["width_in_cells"].number, r.derived.width_in_cells);
    EXPECT_EQ(j["cells"]["with_data"].number, double(r.raise.cells_with_data));
    EXPECT_EQ(j["cells"]["without_data"].number, double(r.raise.cells_without_data));
    EXPECT_EQ(j["cells"]["raised"].number, double(r.raise.cells_raised));
    number_or_null(j["raise"]["minimum"], true, r.raise.minimum);
    number_or_null(j["raise"]["mean"], true, r.raise.mean);
    number_or_null(j["raise"]["p95"], true, r.raise.p95);
    number_or_null(j["raise"]["maximum"], true, r.raise.maximum);
    for (const auto& [name, d] : {std::pair{"rows", &r.rows}, std::pair{"columns", &r.columns}}) {
        for (const auto& [measure, f] :
             {std::pair{"drop", &d->drop}, std::pair{"second_difference", &d->second_difference}}) {
            const Json& o = j[name][measure];
            EXPECT_EQ(o.fields.size(), 5u);
            number_or_null(o["value"], f->found, f->value);
            number_or_null(o["limit"], true, f->limit);
            number_or_null(o["vector"], f->found, f->place.vector);
            number_or_null(o["element"], f->found, f->place.element);
            ASSERT_EQ(o["within_limit"].kind, K::Bool);
            EXPECT_EQ(o["within_limit"].boolean, f->within);
        }
    }
    const Json& passes = j["smoothing_passes"];
    ASSERT_EQ(passes.kind, K::Array);
    ASSERT_EQ(passes.items.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(passes[k]["pass"].number, double(k + 1));
        EXPECT_EQ(passes[k]["direction"].text, k % 2 == 0 ? "rows" : "columns");
        EXPECT_EQ(passes[k]["profiles"].number, double(r.smoothing[k].profiles));
        EXPECT_EQ(passes[k]["unfinished_profiles"].number, double(r.smoothing[k].unfinished_profiles));
    }
    ASSERT_EQ(j["valley_stage"]["ran"].kind, K::Bool);
    EXPECT_EQ(j["valley_stage"]["ran"].boolean, r.valleys.ran);
    EXPECT_EQ(j["valley_stage"]["cells_raised"].number, double(r.valleys.cells_raised));
    number_or_null(j["valley_stage"]["max_raise"], true, r.valleys.max_raise);
    ASSERT_EQ(j["within_limits"].kind, K::Bool);
    EXPECT_EQ(j["within_limits"].boolean, within_limits(r));
    const char* const verdicts[] = {"within", "over", "no data", "not judged"};
    EXPECT_EQ(j["verdict"].text, verdicts[int(verdict_of(r))]);
    ASSERT_EQ(j["warnings"].items.size(), r.warnings.size());
    for (std::size_t k = 0; k < r.warnings.size(); ++k) EXPECT_EQ(j["warnings"].items[k].text, r.warnings[k]);
    EXPECT_EQ(j["program"]["name"].text, r.context.program);
    EXPECT_EQ(j["index_base"].number, 1);
    EXPECT_EQ(j["units"]["heights"].text, "the grid's stored units");
    for (const auto& [name, value] : r.context.entered) EXPECT_EQ(j["parameters"][name].text, value);
    ASSERT_EQ(j["lines"].items.size(), r.lines.size());
    for (const auto& [name, d] : {std::pair{"rows", &r.rows}, std::pair{"columns", &r.columns}})
        for (const auto& [counted, c] : {std::pair{"drops_over", &d->drops_over},
                                         std::pair{"second_differences_over", &d->second_differences_over}}) {
            const Json& o = j[name][counted];
            EXPECT_EQ(o["judged"].number, double(c->judged)) << name << " " << counted;
            EXPECT_EQ(o["over"].number, double(c->over())) << name << " " << counted;
            EXPECT_EQ(o["interior"].number, double(c->interior)) << name << " " << counted;
            EXPECT_EQ(o["at_edges"].number, double(c->at_edges)) << name << " " << counted;
        }
    EXPECT_EQ(j["limits_stage"]["ran"].boolean, r.stage.ran);
    EXPECT_EQ(j["clearance"]["given"].boolean, r.clearance.given);
    EXPECT_EQ(j["lowest"]["ran"].boolean, r.lowest.ran);
    EXPECT_EQ(j.fields.size(), 22u);
}

TEST(ReportJson, ParsesAndHoldsEveryField) {
    const OneRaisedCell g;
    RunDerived derived{25.0f, 81, 1.25f, 0.5f};
    // Figures of 17 significant digits, a grid without any data, and a raise
    // that is not finite: each must still give valid JSON.
    GridArray odd = copy_of(g.output);
    odd.at(4, 4) = std::numeric_limits<float>::infinity();
    const GridArray empty = grid_of(1, 3, {D_, D_, D_});
    const GridArray third = grid_of(1, 3, {0.1f, 1.0f / 3.0f, 2.0f / 3.0f});
    // One pair and one window over, both at the row's start: interior 0, at edges 1.
    const GridArray edge = grid_of(1, 5, {0, 5, 5, 5, 5});
    struct Case {
        const GridArray* in;
        const GridArray* out;
    };
    for (const Case& c : {Case{&g.input, &g.output}, Case{&g.input, &odd}, Case{&empty, &empty}, Case{&third, &third},
                          Case{&edge, &edge}}) {
        SurfaceReport r = surface_report(*c.in, *c.out, nullptr, derived, 25.0);
        r.smoothing = {PassFigures{5, 1}, PassFigures{5, 0}, PassFigures{5, 2}, PassFigures{5, 3}};
        r.valleys = {true, 7, 0.125};
        r.warnings = {"a \"quoted\" path\\with\tcontrol", "second"};
        r.context.entered = {{"slope", "5.0"}, {"width", "2e3"}};
        r.context.input = "in \"x\".grd";
        r.lines.push_back(line_figures(*c.out, {45.0, 25.0, 25.0, 25.0, 1.25f}, 0.5f));
        const std::string text = report_json(r);
        Json j;
        ASSERT_NO_THROW(j = JsonReader::parse(text)) << text;
        expect_json_matches(r, j);
    }
}

// A grid without a single cell of data has nothing within or over a limit;
// doubtful limits (degrees read as metres) are judged neither way.
TEST(ReportVerdict, NoDataAndDoubtfulLimitsAreNeverWithinTheLimits) {
    const GridArray empty = grid_of(2, 3, {D_, D_, D_, D_, D_, D_});
    SurfaceReport r = surface_report(empty, empty, nullptr, RunDerived{25.0f, 81, 1.25f, 0.5f}, 25.0);
    EXPECT_EQ(verdict_of(r), Verdict::NoData);
    EXPECT_FALSE(within_limits(r));
    EXPECT_NE(report_text(r).find("verdict: no data"), std::string::npos);

    const OneRaisedCell g;
    // The grid is level, so without the flag it is within these limits; afterwards only
    // limits_doubtful changes, and it alone must overturn the verdict.
    r = surface_report(g.input, g.input, nullptr, RunDerived{25.0f, 81, 1000.0f, 1000.0f}, 25.0);
    EXPECT_EQ(verdict_of(r), Verdict::Within);
    r.limits_doubtful = true;
    EXPECT_EQ(verdict_of(r), Verdict::NotJudged);
    EXPECT_FALSE(within_limits(r));
}

TEST(ReportText, NamesEveryFigure) {
    const OneRaisedCell g;
    SurfaceReport r = surface_report(g.input, g.output, nullptr, RunDerived{25.0f, 81, 1.25f, 0.5f}, 25.0);
    const std::string text = report_text(r);
    // The excesses are 3 - 1.25 = 1.75 and 6 - 0.5 = 5.5, and 1 of 25 cells is 4.0 %. Steps name
    // both of their cells, second differences the middle one. No run figures were added, so the
    // first pass reads 0 of 0.
    for (const char* part :
         {"grid: 5 elements x 5 vectors, cell size 25.000 m", "cells with data: 25 of 25; raised: 1 (4.0 %)",
          "max 3.000", "3.0000 (limit 1.2500, OVER by 1.7500) at vector 2, element 1-2",
          "6.0000 (limit 0.5000, OVER by 5.5000) at vector 2, element 2",
          "3.0000 (limit 1.2500, OVER by 1.7500) at vector 1-2, element 2", "rows, first pass: 0 of 0",
          "valley stage: not run",
          "verdict: OVER the limits: drops along rows, drops along columns, second differences "
          "along rows, second differences along columns"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

// A run through files, with a second observer keeping full copies of each
// stage to check the report's reduced bookkeeping against.
class StageCopies final : public RunObserver {
public:
    // Each call takes a copy, so the stages can still be compared after run_grid has returned.
    void loaded(const GridArray& g) override { input = copy_of(g); }
    void smoothed(const GridArray& g) override { smoothed_grid = copy_of(g); }
    void processed(const GridArray& g) override { output = copy_of(g); }
    GridArray input, smoothed_grid, output;
};

// Filled by run_with_report through a reference: gtest's ASSERT macros need a function returning
// void, so the helper cannot return it.
struct ReportedRun {
    RunResult result;
    SurfaceReport report;
    StageCopies copies;
};

// Writes terrain to a scratch file on 25 m cells, runs it through run_grid and gathers result,
// report and stage copies. slope is in percent, so 5 gives a step of 1.25 per cell; a width of 0
// leaves out the valley stage. After a failed ASSERT run is only partly filled, so callers check
// HasFatalFailure.
void run_with_report(const GridArray& terrain, float slope, float rate, float width, ReportedRun& run,
                     const std::string& name) {
    const fs::path dir = testing::scratch_dir(name);
    testing::HeaderFields fields;
    fields.NV = terrain.nv();
    fields.NE = terrain.ne();
    fields.DE = 25.0;
    testing::write_grid_file(dir / "in.grd", fields, terrain);
    RUN_PARAMETERS parameters;
    RUN_PARAMETERS::set_path(parameters.input_path, (dir / "in.grd").string());
    RUN_PARAMETERS::set_path(parameters.output_path, (dir / "out.grd").string());
    parameters.slope = slope;
    parameters.rate_of_change = rate;
    parameters.valley_width = width;
    // One object serves as host and as its own progress sink, so open_progress hands out this and
    // close_progress has nothing to release.
    struct Quiet final : RunHost, ProgressSink {
        void write_line(std::string_view) override {}
        ProgressSink* open_progress(ProgressWindow) override { return this; }
        void close_progress() override {}
        void set_position(std::int32_t) override {}
    } host;
    // The options hold one observer, so the copies hang behind the collector, which passes the
    // events on. The collector is told beforehand whether the valley stage runs, and it must live
    // until run_grid returns.
    ReportCollector collector(width > 0.0f, {}, &run.copies);
    RunOptions options;
    options.threads = 2;
    options.observer = &collector;
    run.result = run_grid(parameters, host, options);
    ASSERT_EQ(run.result.outcome, RunOutcome::Written);
    ASSERT_TRUE(collector.ok());
    ASSERT_TRUE(collector.report());
    run.report = *collector.report();
    // The pass counts come from the run's result, not from the observer, so they are added
    // afterwards; without this the report would show no profiles.
    add_pass_figures(run.report, run.result);
    fs::remove_all(dir);
}

// The largest measure over the output, walked plainly vector by vector.
LimitFigure independent_max(const GridArray& g, bool rows, bool second) {
    LimitFigure best;
    const auto nv = g.nv(), ne = g.ne();
    for (std::int32_t i = 0; i < nv; ++i)
        for (std::int32_t j = 0; j < ne; ++j) {
            // Reads the cell step places along the direction, without a bounds check of its own;
            // the conditions below test the index first and rely on || stopping there.
            auto v = [&](std::int32_t step) {
                return rows ? g.at(std::size_t(i), std::size_t(j + step)) : g.at(std::size_t(i + step), std::size_t(j));
            };
            const std::int32_t last = rows ? ne : nv, at = rows ? j : i;
            double m;
            if (!second) {
                if (at + 1 >= last || v(0) == D_ || v(1) == D_) continue;
                m = std::fabs(double(v(1)) - double(v(0)));
            } else {
                if (at < 1 || at + 1 >= last || v(-1) == D_ || v(0) == D_ || v(1) == D_) continue;
                m = std::fabs(double(v(-1)) - 2.0 * double(v(0)) + double(v(1)));
            }
            // Strictly greater, so the first of several equal places wins in vector-by-vector
            // order, for columns too; the test demands the same place from the report. i + 1, j +
            // 1 is the first cell of a pair but the middle one of a window.
            if (!best.found || m > best.value) best = {true, m, {i + 1, j + 1}, 0.0, true};
        }
    return best;
}

TEST(ReportOnRuns, FiguresMatchAPlainRecountOnRandomGrids) {
    // Summed over all seeds to show that the valley comparison was not made on empty counts alone.
    std::int64_t filled = 0;
    for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        ReportedRun run;
        run_with_report(testing::synthetic_terrain(37 + std::int32_t(seed), 53, seed), 5.0f, 0.5f, 300.0f, run,
                        "report-random");
        // A failed ASSERT in the helper returns only from the helper.
        if (HasFatalFailure()) return;
        const SurfaceReport& r = run.report;
        const GridArray& in = run.copies.input;
        const GridArray& out = run.copies.output;

        std::vector<double> raises;
        for (std::size_t k = 0; k < in.size(); ++k)
            if (in.values()[k] != D_) raises.push_back(double(out.values()[k]) - double(in.values()[k]));
        std::sort(raises.begin(), raises.end());
        ASSERT_FALSE(raises.empty());
        EXPECT_GE(r.raise.minimum, 0.0);
        EXPECT_EQ(r.raise.minimum, raises.front());
        EXPECT_EQ(r.raise.maximum, raises.back());
        EXPECT_EQ(r.raise.cells_with_data, std::int64_t(raises.size()));
        EXPECT_EQ(r.raise.cells_raised, std::count_if(raises.begin(), raises.end(), [](double v) { return v > 0; }));
        // The rank counts from 1: for 50 raises 0.95 * 50 = 47.5 is rounded up to 48, which is
        // index 47 after sorting.
        const std::size_t rank = std::size_t(std::ceil(0.95 * double(raises.size())));
        EXPECT_EQ(r.raise.p95, raises[rank - 1]);
        double sum = 0;
        for (double v : raises) sum += v;
        // The raises are summed here in sorted order. Another order rounds differently, so the
        // mean gets a small relative tolerance, taken as absolute below 1.
        EXPECT_NEAR(r.raise.mean, sum / double(raises.size()), 1e-9 * std::max(1.0, std::fabs(r.raise.mean)));

        for (bool rows : {true, false}) {
            const DirectionFigures& d = rows ? r.rows : r.columns;
            for (bool second : {false, true}) {
                const LimitFigure want = independent_max(out, rows, second);
                const LimitFigure& got = second ? d.second_difference : d.drop;
                EXPECT_EQ(got.found, want.found);
                EXPECT_EQ(got.value, want.value) << "rows " << rows << " second " << second;
                EXPECT_EQ(got.place.vector, want.place.vector);
                EXPECT_EQ(got.place.element, want.place.element);
            }
        }

        std::int64_t valley_cells = 0;
        double valley_max = 0.0;
        for (std::size_t k = 0; k < in.size(); ++k) {
            // Measured from the smoothed grid, not the input, so that what smoothing raised is not
            // counted as valley filling.
            const double lift = double(out.values()[k]) - double(run.copies.smoothed_grid.values()[k]);
            if (out.values()[k] == D_ || !(lift > 0)) continue;
            ++valley_cells;
            valley_max = std::max(valley_max, lift);
        }
        EXPECT_TRUE(r.valleys.ran);
        EXPECT_EQ(r.valleys.cells_raised, valley_cells);
        EXPECT_EQ(r.valleys.max_raise, valley_max);
        filled += valley_cells;
    }
    EXPECT_GT(filled, 0) << "the terrains should have narrow valleys to fill";
}

TEST(ReportOnRuns, CountsTheProfileTheIterationLimitStops) {
    // Three level rows of 30 cells; the middle one starts with a 1000 m cliff.
    // With a maximum height step of 1000 (4000 % of 25 m) no window of that
    // row can change it: the drop equals the step, the cliff's foot is no
    // pit, the profile never falls beyond it, and a rise is left alone. Its
    // second difference of 1000 stays above 0.5 until the limit stops it; the
    // level rows are done at once.
    std::vector<float> values(90, 0.0f);
    // Value 30 is the first cell of the second vector, since each vector holds 30 elements.
    values[30] = 1000.0f;
    ReportedRun run;
    run_with_report(grid_of(3, 30, values), 4000.0f, 0.5f, 0.0f, run, "report-stopped");
    if (HasFatalFailure()) return;
    // The first pass runs along the 3 rows, the second along the 30 columns. Only the cliff's row
    // is left unfinished.
    EXPECT_EQ(run.report.smoothing[0].profiles, 3);
    EXPECT_EQ(run.report.smoothing[0].unfinished_profiles, 1);
    EXPECT_EQ(run.report.smoothing[1].profiles, 30);
    EXPECT_FALSE(run.report.valleys.ran);
    EXPECT_EQ(run.report.valleys.cells_raised, 0);
    EXPECT_FALSE(run.report.rows.second_difference.within);
}

using Outcome = testing::BatchOutcome;
using testing::run_batch;

TEST(ReportCommand, TextAndJsonFromOneRun) {
    const fs::path dir = testing::scratch_dir("report-command");
    testing::HeaderFields fields;
    fields.NV = 12;
    fields.NE = 14;
    testing::write_grid_file(dir / "in.grd", fields, testing::synthetic_terrain(12, 14, 7, false));
    const std::string in = (dir / "in.grd").string(), out = (dir / "out.grd").string();

    const Outcome o = run_batch({in, out, "--report", "--report-json", (dir / "r.json").string()});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("Surface check"), std::string::npos);
    EXPECT_NE(o.out.find("grid: 14 elements x 12 vectors, cell size 25.000 m"), std::string::npos) << o.out;
    const auto bytes = testing::read_file(dir / "r.json");
    const Json j = JsonReader::parse(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(j["grid"]["vectors"].number, 12);
    EXPECT_EQ(j["smoothing_passes"][1]["profiles"].number, 14);
    EXPECT_EQ(j["derived"]["max_height_step"].number, 1.25);

    const Outcome to_stdout = run_batch({in, out, "--report-json", "-"});
    ASSERT_EQ(to_stdout.status, 0);
    // All of stdout must parse, so with - no other text may be mixed into it; 12 * 14 = 168 cells,
    // all with data.
    EXPECT_EQ(JsonReader::parse(to_stdout.out)["cells"]["with_data"].number, 168);

    // A side output with nowhere to go is a usage error found before the run.
    const Outcome unwritable =
        run_batch({in, (dir / "never.grd").string(), "--report-json", (dir / "no" / "such" / "r.json").string()});
    // The message names both the option and the path, and the missing output file shows that
    // nothing was written for the refused command.
    EXPECT_EQ(unwritable.status, 2);
    EXPECT_NE(unwritable.err.find("--report-json"), std::string::npos);
    EXPECT_NE(unwritable.err.find((dir / "no" / "such" / "r.json").string()), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "never.grd"));

    // A profile outside the grid, or one without a picture, is a usage error.
    EXPECT_EQ(run_batch({in, out, "--preview-row", "3"}).status, 2);
    // Row 3 above exists and was refused for want of --preview. Here 13 and 15 are one past the 12
    // vectors and 14 elements, and 0 is too low because the count starts at 1.
    const Outcome row = run_batch({in, out, "--preview", (dir / "p.png").string(), "--preview-row", "13"});
    EXPECT_EQ(row.status, 2);
    const Outcome col = run_batch({in, out, "--preview", (dir / "p.png").string(), "--preview-col", "15"});
    EXPECT_EQ(col.status, 2);
    EXPECT_EQ(run_batch({in, out, "--preview", (dir / "p.png").string(), "--preview-col", "0"}).status, 2);
#ifndef VELLARA_HAVE_PREVIEW
    // Without Qt there is no picture, and the command says so before it runs.
    const Outcome no_qt = run_batch({in, (dir / "never.grd").string(), "--preview", (dir / "p.png").string()});
    EXPECT_EQ(no_qt.status, 2);
    EXPECT_NE(no_qt.err.find("built without Qt"), std::string::npos) << no_qt.err;
    EXPECT_FALSE(fs::exists(dir / "never.grd"));
#endif
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vellara
