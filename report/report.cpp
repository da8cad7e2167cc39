/*
 * Measures what a run did to a terrain grid and says whether the resulting surface keeps its
 * limits, as plain text or JSON. The figure functions walk the grids and fill a SurfaceReport:
 * raises against the input, then drops and second differences along rows, columns and slanted
 * lines. verdict_of turns those figures into one verdict, which both writers and the short wording
 * share, so they cannot disagree. During a run, ReportCollector receives the grid at successive
 * stages, passes each call on to the next observer and keeps compact copies to compare with. Its
 * processed() step must come last: it builds the report from those copies and then releases them.
 */
#include "report/report.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <sstream>

#include "grid/utf8.hpp"
#include "shaping/limits_check.hpp"

namespace vellara {

namespace {

// A cell the figures count: anything but the no-data value (a NaN counts,
// and is skipped where a figure cannot use it).
bool is_data_cell(float v) { return v != DUMMY_VALUE; }

// Calls `f(raise)` for every cell where both grids hold data and the raise is
// a number.
template <class F>
void for_each_raise(const GridArray& input, const GridArray& output, F&& f) {
    const std::span<const float> in = input.values();
    const std::span<const float> out = output.values();
    // The shorter grid bounds the walk, so grids of unequal size are compared over their common
    // leading cells rather than read past the end.
    const std::size_t n = std::min(in.size(), out.size());
    for (std::size_t k = 0; k < n; ++k) {
        if (!is_data_cell(in[k]) || !is_data_cell(out[k])) continue;
        const double raise = double(out[k]) - double(in[k]);
        // A NaN arises from a stored NaN or from subtracting equal infinities. It has to be
        // dropped here because the callers sum, compare and rank the raises without testing again.
        if (std::isnan(raise)) continue;
        f(raise);
    }
}

// A key whose unsigned order is the numeric order of the doubles (NaN excluded).
std::uint64_t radix_key(double v) {
    // Negative doubles grow in bit pattern as they fall in value, so all their bits are flipped;
    // the others only get the top bit set, which puts them above every negative. For instance 1.0
    // (0x3FF0...) becomes 0xBFF0..., while -1.0 (0xBFF0...) becomes 0x400FFF.... Negative zero
    // lands one key below positive zero.
    const auto u = std::bit_cast<std::uint64_t>(v);
    return (u >> 63) != 0 ? ~u : u | (std::uint64_t(1) << 63);
}

// Exact inverse of radix_key: a set top bit marks a value that was not negative, and clearing it
// restores the bits; otherwise flipping all bits does.
double from_radix_key(std::uint64_t key) {
    const std::uint64_t u = (key >> 63) != 0 ? key & ~(std::uint64_t(1) << 63) : ~key;
    return std::bit_cast<double>(u);
}

// The raise of the given rank (1-based, ascending) without holding the
// raises: four passes that each fix 16 more bits of its order key.
double raise_of_rank(const GridArray& input, const GridArray& output, std::int64_t rank) {
    // 65536 counters of 8 bytes, 512 KiB whatever the size of the grid. The price is that each
    // pass walks both grids again, so neither may change between passes.
    std::vector<std::int64_t> counts(std::size_t(1) << 16);
    std::uint64_t prefix = 0, mask = 0;
    for (int shift = 48; shift >= 0; shift -= 16) {
        std::fill(counts.begin(), counts.end(), 0);
        for_each_raise(input, output, [&](double raise) {
            const std::uint64_t key = radix_key(raise);
            // Only raises that share the bits fixed so far are counted. In the first pass mask and
            // prefix are both zero, so every raise matches.
            if ((key & mask) == prefix) ++counts[std::size_t((key >> shift) & 0xFFFF)];
        });
        std::size_t bin = 0;
        // On leaving the loop, rank is the position inside the chosen bin, which the next pass
        // goes on from. With counts 3, 0, 5 and rank 4, bin 0 takes three and leaves 1, bin 1
        // takes none, and bin 2 is chosen with rank 1. The rank must lie between 1 and the number
        // of raises; the bound on bin keeps the index inside the table.
        for (; bin + 1 < counts.size() && rank > counts[bin]; ++bin) rank -= counts[bin];
        prefix |= std::uint64_t(bin) << shift;
        mask |= std::uint64_t(0xFFFF) << shift;
    }
    // After the pass with shift 0 all 64 bits are fixed, so the prefix is the full key of a raise
    // that occurs in the grid, not an approximation of it.
    return from_radix_key(prefix);
}

struct Best {
    bool found = false;
    double value = 0.0;
    std::int32_t vector = 0, element = 0;  // 0-based
    double allowance = 0.0;
    double limit = 0.0;
    double excess = 0.0;  // value - limit: what the worst place is chosen by
    // Ties go to the first place in the order vector, then element, whatever
    // order the grid was walked in.
    void offer(double v, std::int32_t i, std::int32_t j, double slack, double own_limit) {
        // A NaN must not get in as the first offer: every later comparison with its excess would
        // be false, and the tie rule below would stop working.
        if (std::isnan(v)) return;
        const double over = v - own_limit;
        if (found && (over < excess || (over == excess && (i > vector || (i == vector && j >= element))))) return;
        found = true;
        value = v;
        excess = over;
        vector = i;
        element = j;
        allowance = slack;
        limit = own_limit;
    }
    // Turns the 0-based place into the 1-based one that reports show. The uniform limit is used
    // when nothing was offered, so a report can still state a limit; otherwise the limit is the
    // one that applied at the worst place. The allowance widens the test for `within` but is not
    // part of the limit shown.
    LimitFigure figure(float uniform_limit) const {
        LimitFigure f;
        f.found = found;
        f.limit = found ? limit : double(uniform_limit);
        if (!found) return f;
        f.value = value;
        f.place = {vector + 1, element + 1};
        f.within = value <= f.limit + allowance;
        return f;
    }
};

std::string fixed(double v, int decimals = 3) {
    // Spelled out because the C library's text for NaN and infinity differs between platforms.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
    return buffer;
}

std::string json_number(double v) {
    // JSON has no notation for NaN or infinity, so they become null; a reader must accept null
    // wherever a number is written through here. Seventeen significant digits are enough to read
    // the same double back.
    if (!std::isfinite(v)) return "null";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

std::string percent(std::int64_t part, std::int64_t whole) {
    // A grid without data has a whole of zero; answering 0.0 % avoids the division.
    if (whole <= 0) return "0.0 %";
    return fixed(100.0 * double(part) / double(whole), 1) + " %";
}

// Indexed by the position of the pass in the report's `smoothing` list, so the order here must
// match it. The JSON writer derives the direction from the same position, even for rows and odd
// for columns.
const char* const kPassNames[4] = {"rows, first pass", "columns, first pass", "rows, second pass",
                                   "columns, second pass"};

}  // namespace

// Needs one walk for the counts, the sum and the extremes, and four more inside raise_of_rank for
// the 95th percentile, because the raises themselves are never stored.
RaiseFigures raise_figures(const GridArray& input, const GridArray& output) {
    RaiseFigures f;
    double sum = 0.0;
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();
    for_each_raise(input, output, [&](double raise) {
        ++f.cells_with_data;
        if (raise > 0.0) ++f.cells_raised;
        sum += raise;
        lowest = std::min(lowest, raise);
        highest = std::max(highest, raise);
    });
    // Taken as the remainder, so a cell whose raise is NaN counts as without data here, even
    // though is_data_cell accepts a NaN.
    f.cells_without_data = std::int64_t(input.size()) - f.cells_with_data;
    // Leaves before the infinite starting values of lowest and highest could reach the report, and
    // before the mean would divide by zero.
    if (f.cells_with_data == 0) return f;
    f.minimum = lowest;
    f.maximum = highest;
    f.mean = sum / double(f.cells_with_data);
    // Nearest rank: ceil(0.95 n), in integers.
    const std::int64_t rank = (95 * f.cells_with_data + 99) / 100;
    // With at least one raise the rank is at least 1 and at most their number, as raise_of_rank
    // requires: 1 raise gives 194 / 100 = 1, 10 give 1049 / 100 = 10, and 100 give 9599 / 100 =
    // 95.
    f.p95 = raise_of_rank(input, output, rank);
    return f;
}

// Judges all neighbouring pairs and all triples along one direction, keeping both the worst place
// and the count over the limit. Limits by row apply to the rows direction alone; along columns the
// uniform limits hold even if `by_row` is filled.
DirectionFigures direction_figures(const GridArray& surface, bool rows, float max_height_step, float max_step_change,
                                   RowLimits by_row) {
    const std::int32_t nv = surface.nv(), ne = surface.ne();
    Best drop, second;
    // A list counts only if it has exactly one entry per vector; with any other length, empty
    // included, the uniform limit is used instead. Steps and changes are tested separately, so one
    // may vary by row while the other does not.
    const bool steps_by_row = rows && by_row.steps.size() == std::size_t(std::max(nv, 0));
    const bool changes_by_row = rows && by_row.changes.size() == std::size_t(std::max(nv, 0));
    auto step_of = [&](std::int32_t i) {
        return double(steps_by_row ? by_row.steps[std::size_t(i)] : max_height_step);
    };
    auto change_of = [&](std::int32_t i) {
        return double(changes_by_row ? by_row.changes[std::size_t(i)] : max_step_change);
    };
    // Cells next to each other along a row lie a whole column apart; walking
    // element by element keeps both in step through memory.
    auto value = [&](std::int32_t i, std::int32_t j) { return surface.at(std::size_t(i), std::size_t(j)); };
    // Whether the cell `steps` along the profile from (i, j) lies off the
    // grid or holds no data: then (i, j) ends a run of data.
    auto run_ends = [&](std::int32_t i, std::int32_t j, std::int32_t steps) {
        // A negative `steps` looks back along the profile. The bounds are tested before value() is
        // called, and the order of the conditions is what keeps the read on the grid.
        const std::int32_t ii = rows ? i : i + steps, jj = rows ? j + steps : j;
        return ii < 0 || jj < 0 || ii >= nv || jj >= ne || !is_data_cell(value(ii, jj));
    };
    DirectionFigures figures;
    // Everything judged is counted, but only what is over a limit is sorted into edge or interior,
    // so `judged` is not the sum of the other two.
    auto count = [](OverCounts& counts, bool over, bool at_edge) {
        ++counts.judged;
        if (over) ++(at_edge ? counts.at_edges : counts.interior);
    };
    // (i, j) and the next cell along the profile; `far` is one step beyond.
    auto pair = [&](std::int32_t i, std::int32_t j, float a, float b) {
        // A pair that touches a no-data cell is not judged at all: the no-data value is a marker,
        // and a difference from it would look like an enormous drop.
        if (!is_data_cell(a) || !is_data_cell(b)) return;
        const limits_check::Judged d = limits_check::drop(a, b);
        drop.offer(d.value, i, j, d.allowance, step_of(i));
        // The pair covers offsets 0 and 1, so -1 and 2 are the cells just outside it. A pair at
        // elements 4 and 5 is at an edge when element 3 or 6 is off the grid or without data.
        count(figures.drops_over, limits_check::over(d, step_of(i)), run_ends(i, j, -1) || run_ends(i, j, 2));
    };
    auto window = [&](std::int32_t i, std::int32_t j, float a, float b, float c) {
        if (!is_data_cell(a) || !is_data_cell(b) || !is_data_cell(c)) return;
        const limits_check::Judged d = limits_check::second_difference(a, b, c);
        second.offer(d.value, i, j, d.allowance, change_of(i));
        // Here (i, j) is the middle of three, which cover offsets -1 to 1, so the cells just
        // outside lie at -2 and 2.
        count(figures.second_differences_over, limits_check::over(d, change_of(i)),
              run_ends(i, j, -2) || run_ends(i, j, 2));
    };
    // With the element in the outer loop, places arrive out of the vector-then-element order. The
    // reported place does not depend on that because Best breaks ties by position rather than by
    // arrival.
    if (rows) {
        for (std::int32_t j = 0; j + 1 < ne; ++j)
            for (std::int32_t i = 0; i < nv; ++i) pair(i, j, value(i, j), value(i, j + 1));
        for (std::int32_t j = 1; j + 1 < ne; ++j)
            for (std::int32_t i = 0; i < nv; ++i) window(i, j, value(i, j - 1), value(i, j), value(i, j + 1));
    } else {
        // A column is contiguous in memory, so its pairs and its triples can be walked one after
        // the other.
        for (std::int32_t j = 0; j < ne; ++j) {
            for (std::int32_t i = 0; i + 1 < nv; ++i) pair(i, j, value(i, j), value(i + 1, j));
            for (std::int32_t i = 1; i + 1 < nv; ++i) window(i, j, value(i - 1, j), value(i, j), value(i + 1, j));
        }
    }
    figures.drop = drop.figure(max_height_step);
    figures.second_difference = second.figure(max_step_change);
    return figures;
}

namespace {

// The surface between cell centres, by bilinear blending: nothing off the
// grid, or next to a cell without data that has a weight in it (a point on
// a cell's row or column needs no cell beyond it).
class BilinearSurface {
public:
    // Keeps a reference to the grid, not a copy, so the grid must outlive this object.
    explicit BilinearSurface(const GridArray& surface) : surface_(surface), nv_(surface.nv()), ne_(surface.ne()) {}

    // The height at (x, y), counted in cells from the centre of the first.
    bool height_at(double x, double y, double& z) const {
        // Written as a negated conjunction so that a NaN coordinate fails as well; converting a
        // NaN to an integer in the next lines would be undefined.
        if (!(x >= 0.0 && y >= 0.0 && x <= double(ne_ - 1) && y <= double(nv_ - 1))) return false;
        // The last centre belongs to the cell before it: with 5 elements, x = 4.0 gives j = 3 and
        // fx = 1.0, so j + 1 stays on the grid. With a single element j is 0, and so is fx.
        const auto j = std::min(std::int32_t(x), std::max(ne_ - 2, 0));
        const auto i = std::min(std::int32_t(y), std::max(nv_ - 2, 0));
        const double fx = x - double(j), fy = y - double(i);
        double low = 0.0, high = 0.0;
        // A row with no weight is not read, so no-data cells in it do not spoil a point that lies
        // exactly on the other row. Its height stays 0.0, which blend ignores at a fraction of
        // exactly 0 or 1.
        if (fy < 1.0 && !along_row(i, j, fx, low)) return false;
        if (fy > 0.0 && !along_row(std::min(i + 1, nv_ - 1), j, fx, high)) return false;
        z = blend(low, high, fy);
        // Refuses NaN and infinite heights too, so the runs of samples built from this hold finite
        // numbers only.
        return std::isfinite(z);
    }

private:
    // The exact ends matter: the general formula would let a NaN or infinite neighbour of zero
    // weight through, since zero times either is NaN, and at f = 1 it could round away from the
    // stored value.
    static double blend(double p, double q, double f) { return f == 0.0 ? p : f == 1.0 ? q : p + (q - p) * f; }

    bool along_row(std::int32_t row, std::int32_t j, double fx, double& v) const {
        const float p = surface_.at(std::size_t(row), std::size_t(j));
        // Read before its weight is known, so the index is held on the grid; that matters on a
        // grid one element wide, where j + 1 would lie beyond it.
        const float q = surface_.at(std::size_t(row), std::size_t(std::min(j + 1, ne_ - 1)));
        // Data is demanded only of the cells that carry weight: at fx = 0 the right-hand cell may
        // be empty, at fx = 1 the left-hand one.
        if ((fx < 1.0 && !is_data_cell(p)) || (fx > 0.0 && !is_data_cell(q))) return false;
        v = blend(double(p), double(q), fx);
        return true;
    }

    const GridArray& surface_;
    std::int32_t nv_, ne_;
};

// A stretch of samples along one line, all with heights; its two ends are
// the line's edges, as a profile's ends are.
struct SampledRun {
    // Runs parallel to `near`: the two are filled and emptied together, and judge() uses one index
    // for both.
    std::vector<double> z;
    std::vector<GridPlace> near;  // the cell nearest each sample, 0-based

    // Judges every pair and every three samples of the run, then empties it.
    void judge(double S, double D, Best& drop, Best& second, LineFigures& figures) {
        const std::size_t n = z.size();
        // Counts unbroken stretches rather than geometric lines: one line crossed by a no-data gap
        // adds two. A stretch of a single sample is counted although it has nothing to judge.
        if (n > 0) ++figures.lines;
        // Interpolated heights carry the rounding of the stored values they
        // blend, as neighbours do.
        for (std::size_t k = 0; k + 1 < n; ++k) {
            const double d = std::fabs(z[k + 1] - z[k]);
            // Two heights enter the difference, so two spacings are allowed, both taken at the
            // larger magnitude of the pair.
            const double slack = 2.0 * limits_check::check_spacing(std::max(std::fabs(z[k]), std::fabs(z[k + 1])));
            // A pair is reported at the cell nearest its first sample; a triple, further down, at
            // the cell nearest its middle one.
            drop.offer(d, near[k].vector, near[k].element, slack, S);
            // The first and last pair of the stretch count as edges. With 5 samples the pairs are
            // k = 0 to 3, and 0 and 3 are at an edge; a stretch of two samples has one pair, which
            // is both.
            count(figures.drops_over, d > S + slack, k == 0 || k + 2 == n);
        }
        for (std::size_t k = 1; k + 1 < n; ++k) {
            const double d = std::fabs((z[k + 1] - 2.0 * z[k]) + z[k - 1]);
            // Four spacings because the weights 1, 2 and 1 of the second difference add up to 4.
            const double slack = 4.0 * limits_check::check_spacing(
                                           std::max({std::fabs(z[k - 1]), std::fabs(z[k]), std::fabs(z[k + 1])}));
            second.offer(d, near[k].vector, near[k].element, slack, D);
            // With 5 samples the middles run from 1 to 3, and 1 and 3 are at an edge.
            count(figures.second_differences_over, d > D + slack, k == 1 || k + 2 == n);
        }
        // Clearing keeps the storage, so one SampledRun can serve all the lines without allocating
        // anew for each.
        z.clear();
        near.clear();
    }

    static void count(OverCounts& counts, bool over, bool at_edge) {
        ++counts.judged;
        if (over) ++(at_edge ? counts.at_edges : counts.interior);
    }
};

// Directions along and across the lines, in ground units: east by sin, north
// by cos. The quarter turns are exact, so lines along the grid's axes pass
// through its cells and see what its rows and columns show.
struct LineFrame {
    // (ux, uy) points along a line and (px, py) across it, a quarter turn clockwise. At azimuth 0
    // that is north and east; at 90 it is east and south, so the line numbers then run from
    // negative up to 0.
    double ux = 0.0, uy = 1.0, px = 1.0, py = 0.0;
    std::int64_t first_line = 0, last_line = -1, first_sample = 0, last_sample = -1;

    // Width and height are the distances between the centres of the outermost cells, not the outer
    // edges of the grid, and share their unit with `step`.
    LineFrame(double azimuth_degrees, double width, double height, double step) {
        const double angle = azimuth_degrees * (3.14159265358979323846 / 180.0);
        auto exact = [](double v) {
            // In floating point the cosine of 90 degrees comes out near 6e-17 instead of 0. Left
            // alone, that would move samples slightly off their row, where a neighbouring row
            // gains weight and its no-data cells would break the line.
            if (std::fabs(v) < 1e-12) return 0.0;
            return std::fabs(std::fabs(v) - 1.0) < 1e-12 ? std::copysign(1.0, v) : v;
        };
        ux = exact(std::sin(angle));
        uy = exact(std::cos(angle));
        px = uy;
        py = -ux;
        // The grid's corners, projected on both directions, bound the lines.
        double along_lo = 0.0, along_hi = 0.0, across_lo = 0.0, across_hi = 0.0;
        // The extremes may start from 0 because the corner at the origin projects to 0 in both
        // directions.
        for (const double cx : {0.0, width})
            for (const double cy : {0.0, height}) {
                along_lo = std::min(along_lo, cx * ux + cy * uy);
                along_hi = std::max(along_hi, cx * ux + cy * uy);
                across_lo = std::min(across_lo, cx * px + cy * py);
                across_hi = std::max(across_hi, cx * px + cy * py);
            }
        // Rounded outward so that no part of the grid is missed; samples that fall outside are
        // refused later by height_at. At azimuth 0, width 100, height 50 and step 30, the lines
        // run from 0 to 4 and the samples from 0 to 2.
        first_line = std::int64_t(std::floor(across_lo / step));
        last_line = std::int64_t(std::ceil(across_hi / step));
        first_sample = std::int64_t(std::floor(along_lo / step));
        last_sample = std::int64_t(std::ceil(along_hi / step));
    }
};

}  // namespace

LineFigures line_figures(const GridArray& surface, const LineRequest& request, float max_step_change) {
    LineFigures figures;
    figures.line = request;
    const std::int32_t nv = surface.nv(), ne = surface.ne();
    const double dx = request.element_spacing, dy = request.vector_spacing, step = request.step;
    // The comparisons are negated so that a NaN spacing or step is refused too, and the product
    // catches infinite ones. The figures then come back holding just the request, with no samples
    // and no lines.
    if (nv < 1 || ne < 1 || !(dx > 0.0) || !(dy > 0.0) || !(step > 0.0) || !std::isfinite(dx * dy * step) ||
        !std::isfinite(request.azimuth_degrees))
        return figures;
    const LineFrame frame(request.azimuth_degrees, double(ne - 1) * dx, double(nv - 1) * dy, step);
    const BilinearSurface heights(surface);
    const double S = double(request.max_height_step), D = double(max_step_change);
    Best drop, second;
    SampledRun run;
    for (std::int64_t l = frame.first_line; l <= frame.last_line; ++l) {
        for (std::int64_t t = frame.first_sample; t <= frame.last_sample; ++t) {
            const double x = (double(t) * step * frame.ux + double(l) * step * frame.px) / dx;
            const double y = (double(t) * step * frame.uy + double(l) * step * frame.py) / dy;
            double z = 0.0;
            if (!heights.height_at(x, y, z)) {
                // A sample without a height ends the stretch, so no difference is ever taken
                // across a gap. Outside the grid this is called again and again on an empty run,
                // which does nothing.
                run.judge(S, D, drop, second, figures);
                continue;
            }
            ++figures.samples;
            run.z.push_back(z);
            // height_at has already limited x and y to the grid, so the rounded indices are on it
            // as well. Halves round up here: 1.5 gives 2.
            run.near.push_back({std::int32_t(std::lround(y)), std::int32_t(std::lround(x))});
        }
        // Closes the stretch that reaches the end of the line; otherwise its last samples would be
        // paired with the first ones of the next line.
        run.judge(S, D, drop, second, figures);
    }
    figures.drop = drop.figure(request.max_height_step);
    figures.second_difference = second.figure(max_step_change);
    return figures;
}

// Answers where the limits are broken, cell by cell, for marking on a map: a drop marks both of
// its cells, a second difference only the middle one. Lines at an azimuth are not looked at.
std::vector<bool> cells_over_limits(const GridArray& surface, float max_height_step, float max_step_change,
                                    RowLimits by_row) {
    std::vector<bool> over;
    try {
        over.assign(surface.size(), false);
    } catch (const std::bad_alloc&) {
        // Running out of memory costs the marks and not the run: an empty list is returned instead
        // of an exception, so a caller must check the size before indexing by cell.
        return {};
    }
    const std::int32_t nv = surface.nv(), ne = surface.ne();
    // As in direction_figures, a list whose length is not the number of vectors is ignored in
    // favour of the uniform limit.
    const bool steps_by_row = by_row.steps.size() == std::size_t(std::max(nv, 0));
    const bool changes_by_row = by_row.changes.size() == std::size_t(std::max(nv, 0));
    const double D = max_step_change;
    auto value = [&](std::int32_t i, std::int32_t j) { return surface.at(std::size_t(i), std::size_t(j)); };
    // The vector index runs fastest: with 100 vectors, vector 3 of element 2 (both 0-based) is
    // entry 203.
    auto mark = [&](std::int32_t i, std::int32_t j) { over[std::size_t(i) + std::size_t(j) * std::size_t(nv)] = true; };
    auto pair_over = [&](float a, float b, double S) {
        if (!is_data_cell(a) || !is_data_cell(b)) return false;
        return !limits_check::pair_within(a, b, S);
    };
    auto window_over = [&](float a, float b, float c, double limit) {
        if (!is_data_cell(a) || !is_data_cell(b) || !is_data_cell(c)) return false;
        return !limits_check::window_within(a, b, c, limit);
    };
    for (std::int32_t j = 0; j < ne; ++j)
        for (std::int32_t i = 0; i < nv; ++i) {
            // The limits by row serve only the neighbours along the row; the tests along the
            // column below take the uniform ones.
            const double row_step = steps_by_row ? double(by_row.steps[std::size_t(i)]) : double(max_height_step);
            const double row_change = changes_by_row ? double(by_row.changes[std::size_t(i)]) : D;
            if (j + 1 < ne && pair_over(value(i, j), value(i, j + 1), row_step)) mark(i, j), mark(i, j + 1);
            if (i + 1 < nv && pair_over(value(i, j), value(i + 1, j), double(max_height_step)))
                mark(i, j), mark(i + 1, j);
            if (j >= 1 && j + 1 < ne && window_over(value(i, j - 1), value(i, j), value(i, j + 1), row_change))
                mark(i, j);
            if (i >= 1 && i + 1 < nv && window_over(value(i - 1, j), value(i, j), value(i + 1, j), D)) mark(i, j);
        }
    return over;
}

// Stores a stage of the surface as its difference from the input: one bit per cell, plus the new
// height of each changed cell. Rebuilding it needs the very same input, so that grid must stay
// unaltered for as long as the capture is used. Grids of unequal size and a failed allocation both
// give nullopt.
std::optional<SmoothedCells> SmoothedCells::capture(const GridArray& input, const GridArray& smoothed) {
    const std::span<const float> in = input.values();
    const std::span<const float> now = smoothed.values();
    if (in.size() != now.size()) return std::nullopt;
    try {
        SmoothedCells cells;
        // Rounded up to whole 64-bit words: 130 cells take 3. Cell 70 is then bit 6 of word 1.
        cells.changed_.assign((in.size() + 63) / 64, 0);
        std::size_t changed = 0;
        // Bits, not values: a NaN that stayed a NaN is unchanged.
        auto differs = [&](std::size_t k) {
            // Comparing bits also means that 0.0 turned into -0.0 counts as a change.
            return std::bit_cast<std::uint32_t>(in[k]) != std::bit_cast<std::uint32_t>(now[k]);
        };
        for (std::size_t k = 0; k < in.size(); ++k) {
            if (!differs(k)) continue;
            cells.changed_[k / 64] |= std::uint64_t(1) << (k % 64);
            ++changed;
        }
        // The first walk counted the changes so that the exact room can be reserved here, without
        // the spare capacity a growing vector would hold. The heights follow in ascending cell
        // order, so the n-th set bit belongs to the n-th height.
        cells.values_.reserve(changed);
        for (std::size_t k = 0; k < in.size(); ++k)
            if (differs(k)) cells.values_.push_back(now[k]);
        return cells;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Measures what was added on top of the smoothed surface, not on top of the terrain. `input` has
// to be the grid the capture was made against, since the capture holds only the cells that differ
// from it.
ValleyFigures valley_figures(const GridArray& input, const SmoothedCells& smoothed, const GridArray& output) {
    ValleyFigures f;
    f.ran = true;
    const std::span<const float> out = output.values();
    smoothed.for_each(input, [&](std::size_t k, float before) {
        if (!is_data_cell(before) || !is_data_cell(out[k])) return;
        const double raise = double(out[k]) - double(before);
        // Negated so that a NaN is skipped together with cells that stayed level or went down.
        if (!(raise > 0.0)) return;
        ++f.cells_raised;
        f.max_raise = std::max(f.max_raise, raise);
    });
    return f;
}

// Gathers the figures that can be computed from the grids alone; counts of rounds, iterations and
// unfinished profiles come from add_pass_figures. A null `smoothed` leaves the valley section
// unfilled, which the writers show as a stage that did not run.
SurfaceReport surface_report(const GridArray& input, const GridArray& output, const SmoothedCells* smoothed,
                             const RunDerived& derived, double cell_size, RowLimits by_row) {
    SurfaceReport r;
    r.nv = output.nv();
    r.ne = output.ne();
    r.cell_size = cell_size;
    r.derived = derived;
    // Copied, because RowLimits only refers to the caller's lists and the report may outlive them.
    r.row_steps.assign(by_row.steps.begin(), by_row.steps.end());
    r.row_changes.assign(by_row.changes.begin(), by_row.changes.end());
    r.raise = raise_figures(input, output);
    r.rows = direction_figures(output, true, derived.max_height_step, derived.max_step_change, by_row);
    r.columns = direction_figures(output, false, derived.max_height_step, derived.max_step_change);
    if (smoothed) r.valleys = valley_figures(input, *smoothed, output);
    return r;
}

// The clearance is the raise of the written grid over the terrain. The survey height is only
// recorded here and not added, so `written` must be the grid with that height already in it.
ClearanceFigures clearance_figures(const GridArray& terrain, const GridArray& written, double survey_height) {
    ClearanceFigures c;
    c.given = true;
    c.survey_height = survey_height;
    const RaiseFigures r = raise_figures(terrain, written);
    c.minimum = r.minimum;
    c.mean = r.mean;
    c.maximum = r.maximum;
    return c;
}

// Copies the solvers' own counts into a report that already has its grid figures. It must follow
// ReportCollector::processed, which replaces the whole `stage` record and would wipe out the
// counts set here. A stage without a result leaves its section as it was.
void add_pass_figures(SurfaceReport& report, const RunResult& result) {
    if (result.within_limits) {
        const WithinLimitsResult& w = *result.within_limits;
        report.stage.slope_rounds = w.slope_rounds;
        report.stage.rounds = w.rounds;
        report.stage.cycles = w.cycles;
        report.stage.caps = w.caps;
        report.stage.cap_reached = w.cap_reached;
        report.stage.out_of_memory = w.out_of_memory;
        report.stage.profiles_over_limits = w.profiles_over_limits;
    }
    if (result.lowest) {
        const LowestResult& l = *result.lowest;
        LowestFigures& f = report.lowest;
        f.ran = true;
        f.iterations = l.iterations;
        f.restarts = l.restarts;
        f.mend_rounds = l.mend_rounds;
        f.coarse_grids = l.levels;
        f.coarse_iterations = l.coarse_iterations;
        f.mean_raise = l.mean_raise;
        f.mean_bound = l.mean_bound;
        f.bound_valid = l.bound_valid;
        switch (l.finish) {
            case LowestFinish::Floor:
                f.finish = "the floor keeps the limits: unchanged";
                break;
            case LowestFinish::Mended:
                f.finish = "primal-dual iteration, mended by exact single-profile solves";
                break;
            case LowestFinish::Greedy:
                f.finish = "primal-dual iteration, finished by the greedy caps";
                break;
            case LowestFinish::Plane:
                f.finish = "a level plane at the highest floor value";
                break;
            case LowestFinish::NoData:
                f.finish = "no data";
                break;
        }
    }
    // The report's list sets the number of passes, so the result must have at least as many
    // entries.
    for (std::size_t k = 0; k < report.smoothing.size(); ++k)
        report.smoothing[k] = {result.smoothing[k].profiles, result.smoothing[k].unfinished_profiles};
}

namespace {
bool figures_within(const SurfaceReport& r) {
    for (const LineFigures& line : r.lines)
        if (!line.drop.within || !line.second_difference.within) return false;
    return r.rows.drop.within && r.rows.second_difference.within && r.columns.drop.within &&
           r.columns.second_difference.within;
}
}  // namespace

// The order of the tests is the rule: without data nothing can be judged, and doubtful limits
// withhold a judgement even if the figures would pass. Only then do the figures decide.
Verdict verdict_of(const SurfaceReport& r) {
    if (r.raise.cells_with_data == 0) return Verdict::NoData;
    if (r.limits_doubtful) return Verdict::NotJudged;
    return figures_within(r) ? Verdict::Within : Verdict::Over;
}

bool within_limits(const SurfaceReport& r) { return verdict_of(r) == Verdict::Within; }

std::string verdict_words(const SurfaceReport& r) {
    switch (verdict_of(r)) {
        case Verdict::Within:
            return "within the limits";
        case Verdict::NoData:
            return "no data";
        case Verdict::NotJudged:
            return "NOT JUDGED: the limits are doubtful";
        case Verdict::Over:
            break;
    }
    const std::int64_t pairs = r.rows.drops_over.over() + r.columns.drops_over.over();
    const std::int64_t cells = r.rows.second_differences_over.over() + r.columns.second_differences_over.over();
    return "OVER the limits: " + std::to_string(pairs) + " drops, " + std::to_string(cells) + " second differences";
}

namespace {
// A limit as the report states it: one value, or the rows' range and the
// columns' value on a geographic grid.
std::string limit_text(std::span<const float> by_row, float columns) {
    // An empty list means one limit for the whole grid. Otherwise the text reads like "0.1000 to
    // 0.2000 along rows, 0.2000 along columns".
    if (by_row.empty()) return fixed(columns, 4);
    const auto [lo, hi] = std::minmax_element(by_row.begin(), by_row.end());
    return fixed(*lo, 4) + " to " + fixed(*hi, 4) + " along rows, " + fixed(columns, 4) + " along columns";
}
std::string step_text(const SurfaceReport& r) { return limit_text(r.row_steps, r.derived.max_height_step); }
std::string change_text(const SurfaceReport& r) { return limit_text(r.row_changes, r.derived.max_step_change); }

const char* verdict_name(Verdict v) {
    switch (v) {
        case Verdict::Within:
            return "within";
        case Verdict::Over:
            return "over";
        case Verdict::NoData:
            return "no data";
        case Verdict::NotJudged:
            return "not judged";
    }
    // Reached only by a value outside the enumeration; it is then named as a failure rather than a
    // pass.
    return "over";
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char ch : valid_utf8(text)) {  // JSON text is UTF-8; a file name need not be
        // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would be taken for
        // control characters by the test below; as unsigned they pass through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}
}  // namespace

namespace {

// The text report, section by section.
class ReportWriter {
public:
    // Holds a reference to the report, which must live until text() has returned.
    explicit ReportWriter(const SurfaceReport& r) : r_(r) {}

    // Appends to the stream and never resets it, so a writer is good for one call.
    std::string text() {
        head();
        s_ << "  places are 1-based: vector (row) and element (column) numbers as the grid counts them\n";
        direction("rows", r_.rows, true);
        direction("columns", r_.columns, false);
        for (const LineFigures& l : r_.lines) lines(l);
        stages();
        verdict();
        return s_.str();
    }

private:
    void head() {
        // Widened before multiplying, because the product of two 32-bit sizes can exceed 32 bits.
        const std::int64_t cells = std::int64_t(r_.nv) * std::int64_t(r_.ne);
        s_ << "Surface check\n"
           << "  grid: " << r_.ne << " elements x " << r_.nv << " vectors, cell size " << fixed(r_.cell_size, 3)
           << " m\n";
        if (!r_.cell_sizes.empty()) s_ << "  cell sizes: " << r_.cell_sizes << "\n";
        for (const std::string& line : r_.limits_from) s_ << "  from the aircraft's terms: " << line << "\n";
        s_ << "  maximum height step " << step_text(r_) << ", maximum step change " << change_text(r_)
           << (r_.valleys.ran ? ", valley width " + std::to_string(r_.derived.width_in_cells) + " cells"
                              : ", no valley filling")
           << "\n"
           << "  cells with data: " << r_.raise.cells_with_data << " of " << cells
           << "; raised: " << r_.raise.cells_raised << " (" << percent(r_.raise.cells_raised, r_.raise.cells_with_data)
           << ")\n"
           << "  raise above the terrain: min " << fixed(r_.raise.minimum) << ", mean " << fixed(r_.raise.mean)
           << ", p95 " << fixed(r_.raise.p95) << ", max " << fixed(r_.raise.maximum) << "\n";
    }

    // The excess is taken from the bare limit, without the rounding allowance: 2.5 against 2.0
    // reads "OVER by 0.5000". A value above the limit by less than the allowance still reads
    // "within".
    static std::string judged(const LimitFigure& f) {
        if (f.within) return "within";
        return "OVER by " + fixed(f.value - f.limit, 4);
    }

    // A worst place along rows or columns: a pair names both its cells.
    void place(const char* what, const LimitFigure& f, bool pair, bool along_rows) {
        s_ << "    " << what;
        if (!f.found) {
            s_ << "none (no neighbours with data)\n";
            return;
        }
        s_ << fixed(f.value, 4) << " (limit " << fixed(f.limit, 4) << ", " << judged(f) << ") at vector "
           << f.place.vector;
        // The stored place is the first cell of the pair, and the second is the next one in the
        // direction of the profile. Along columns a pair reads "vector 12-13, element 7"; along
        // rows, "vector 12, element 7-8".
        if (pair && !along_rows) s_ << "-" << f.place.vector + 1;
        s_ << ", element " << f.place.element;
        if (pair && along_rows) s_ << "-" << f.place.element + 1;
        s_ << "\n";
    }

    // Samples mostly fall between cells, so the place is given as the nearest cell and a pair is
    // not named by two.
    void near(const char* what, const LimitFigure& f) {
        s_ << "    " << what;
        if (!f.found) {
            s_ << "none (no samples with data)\n";
            return;
        }
        s_ << fixed(f.value, 4) << " (limit " << fixed(f.limit, 4) << ", " << judged(f) << ") near vector "
           << f.place.vector << ", element " << f.place.element << "\n";
    }

    void counts(const char* what, const OverCounts& c, const char* places) {
        s_ << "    " << what << c.over() << " of " << c.judged << " " << places;
        if (c.over() > 0) s_ << " (" << c.interior << " interior, " << c.at_edges << " at an edge or no-data border)";
        s_ << "\n";
    }

    void direction(const char* name, const DirectionFigures& d, bool rows) {
        s_ << "  along " << name << ":\n";
        place("largest drop between neighbours:   ", d.drop, true, rows);
        place("largest |second difference|:       ", d.second_difference, false, rows);
        counts("drops over the limit:              ", d.drops_over, "pairs");
        counts("second differences over the limit: ", d.second_differences_over, "cells");
    }

    void lines(const LineFigures& l) {
        s_ << "  along lines at azimuth " << fixed(l.line.azimuth_degrees, 1) << " degrees (" << l.samples
           << " samples on " << l.lines << " lines, " << fixed(l.line.step, 3) << " apart, bilinear):\n";
        near("largest drop between samples:      ", l.drop);
        near("largest |second difference|:       ", l.second_difference);
        counts("drops over the limit:              ", l.drops_over, "pairs");
        counts("second differences over the limit: ", l.second_differences_over, "samples");
    }

    void stages() {
        s_ << "  profiles the iteration limit stopped above the maximum step change:\n";
        for (std::size_t k = 0; k < r_.smoothing.size(); ++k)
            s_ << "    " << kPassNames[k] << ": " << r_.smoothing[k].unfinished_profiles << " of "
               << r_.smoothing[k].profiles << "\n";
        if (r_.valleys.ran)
            s_ << "  valley stage: " << r_.valleys.cells_raised << " cells raised, by at most "
               << fixed(r_.valleys.max_raise) << "\n";
        else
            s_ << "  valley stage: not run (valley width 0)\n";
        if (r_.stage.ran) {
            const StageFigures& st = r_.stage;
            s_ << "  limits stage: " << st.cells_raised << " cells raised above the surface it started from: mean "
               << fixed(st.mean) << ", p95 " << fixed(st.p95) << ", max " << fixed(st.maximum);
            // The rounds and caps are left out when the lowest-surface stage ran, since that stage
            // reports its own iterations further down; the line still has to be ended here.
            if (r_.lowest.ran)
                s_ << "\n";
            else
                s_ << "; " << st.slope_rounds << " slope rounds, " << st.rounds << " rounds, " << st.caps << " caps in "
                   << st.cycles << " cycles\n";
            // Appears only if the stage did not finish its work. Several causes may hold at once,
            // and one is named: want of memory before the cap on rounds, and "short" when neither
            // is set but profiles remain over a limit.
            if (st.cap_reached || st.out_of_memory || st.profiles_over_limits > 0)
                s_ << "  limits stage: STOPPED "
                   << (st.out_of_memory ? "for want of memory"
                       : st.cap_reached ? "at its cap on rounds"
                                        : "short")
                   << " with " << st.profiles_over_limits << " profiles still over a limit\n";
        }
        if (r_.lowest.ran) {
            const LowestFigures& l = r_.lowest;
            s_ << "  lowest surface over " << (l.floor.empty() ? "its floor" : l.floor) << ": " << l.finish << "; "
               << l.iterations << " iterations";
            if (l.coarse_grids > 0)
                s_ << " (and " << l.coarse_iterations << " on " << l.coarse_grids << " coarser grid"
                   << (l.coarse_grids == 1 ? "" : "s") << ")";
            s_ << ", " << l.restarts << " restarts, " << l.mend_rounds << " mending rounds\n"
               << "    mean height above the floor: " << fixed(l.mean_raise) << "\n";
            if (l.bound_valid) {
                // How far the surface lies above the proven bound, as a share of its own mean
                // height: a mean of 2.0 with a bound of 1.9 gives 5.00 %. A mean of zero would
                // divide by zero and is shown as no gap.
                const double gap = l.mean_raise > 0.0 ? 100.0 * (l.mean_raise - l.mean_bound) / l.mean_raise : 0.0;
                s_ << "    proven bound: no surface within these limits lies lower than " << fixed(l.mean_bound)
                   << " above the floor on average (this one is within " << fixed(gap, 2) << " % of that)\n";
            }
        }
        if (r_.clearance.given)
            s_ << "  clearance above the terrain (the surface plus the survey height "
               << fixed(r_.clearance.survey_height) << ", as written): min " << fixed(r_.clearance.minimum) << ", mean "
               << fixed(r_.clearance.mean) << ", max " << fixed(r_.clearance.maximum) << "\n";
        for (const std::string& warning : r_.warnings) s_ << "  warning: " << warning << "\n";
    }

    void verdict() {
        switch (verdict_of(r_)) {
            case Verdict::NoData:
                s_ << "  verdict: no data: no cell holds a value, so no limit can be judged\n";
                return;
            case Verdict::NotJudged:
                s_ << "  verdict: NOT JUDGED: the limits are probably not what was meant (see the warnings)\n";
                return;
            case Verdict::Within:
                s_ << "  verdict: every step and second difference is within its limit\n";
                return;
            case Verdict::Over:
                break;
        }
        std::string over;
        // Collects the names of the failing checks, with a comma before all but the first. The
        // checks are the same ones figures_within tests, so an OVER verdict always has at least
        // one name to list; a check added there belongs here too.
        auto add = [&](bool within, const std::string& what) {
            if (within) return;
            if (!over.empty()) over += ", ";
            over += what;
        };
        add(r_.rows.drop.within, "drops along rows");
        add(r_.columns.drop.within, "drops along columns");
        add(r_.rows.second_difference.within, "second differences along rows");
        add(r_.columns.second_difference.within, "second differences along columns");
        for (const LineFigures& l : r_.lines) {
            const std::string at = " along lines at " + fixed(l.line.azimuth_degrees, 1) + " degrees";
            add(l.drop.within, "drops" + at);
            add(l.second_difference.within, "second differences" + at);
        }
        s_ << "  verdict: OVER the limits: " << over << "\n";
    }

    const SurfaceReport& r_;
    std::ostringstream s_;
};

}  // namespace

std::string report_text(const SurfaceReport& r) { return ReportWriter(r).text(); }

namespace {

// The JSON report, object by object, in the order the schema lists them.
class JsonWriter {
public:
    explicit JsonWriter(const SurfaceReport& r) : r_(r) {}

    // The sections write their own trailing commas, and the last member written by stages() has
    // none. A new section must therefore go before stages(), or the result is no longer valid
    // JSON.
    std::string json() {
        s_ << "{\n";
        about();
        grid_and_limits();
        s_ << "  \"rows\": {\n";
        figures(r_.rows.drop, r_.rows.second_difference, r_.rows.drops_over, r_.rows.second_differences_over, "    ");
        s_ << "  },\n  \"columns\": {\n";
        figures(r_.columns.drop, r_.columns.second_difference, r_.columns.drops_over,
                r_.columns.second_differences_over, "    ");
        s_ << "  },\n";
        lines();
        stages();
        s_ << "}\n";
        return s_.str();
    }

private:
    void limit(const LimitFigure& f) {
        // Value and place are null when no neighbours or samples could be judged, while the limit
        // is written regardless, so a reader can tell "nothing to judge" from a value of zero.
        s_ << "{\"value\": " << (f.found ? json_number(f.value) : "null") << ", \"limit\": " << json_number(f.limit)
           << ", \"vector\": " << (f.found ? std::to_string(f.place.vector) : "null")
           << ", \"element\": " << (f.found ? std::to_string(f.place.element) : "null")
           << ", \"within_limit\": " << (f.within ? "true" : "false") << "}";
    }

    void counts(const OverCounts& c) {
        s_ << "{\"judged\": " << c.judged << ", \"over\": " << c.over() << ", \"interior\": " << c.interior
           << ", \"at_edges\": " << c.at_edges << "}";
    }

    // Writes four members without the braces around them; the caller opens and closes the object
    // and may put members of its own in front, as lines() does.
    void figures(const LimitFigure& drop, const LimitFigure& second, const OverCounts& drops, const OverCounts& seconds,
                 const char* indent) {
        s_ << indent << "\"drop\": ";
        limit(drop);
        s_ << ",\n" << indent << "\"second_difference\": ";
        limit(second);
        s_ << ",\n" << indent << "\"drops_over\": ";
        counts(drops);
        s_ << ",\n" << indent << "\"second_differences_over\": ";
        counts(seconds);
        s_ << "\n";
    }

    static std::string strings(const std::vector<std::string>& list) {
        std::string out = "[";
        for (std::size_t k = 0; k < list.size(); ++k) out += (k ? ", " : "") + json_string(list[k]);
        return out + "]";
    }

    // What the report is about, and how to read it.
    void about() {
        const ReportContext& c = r_.context;
        s_ << "  \"program\": {\"name\": " << json_string(c.program) << ", \"version\": " << json_string(c.version)
           << "},\n"
           << "  \"input\": " << (c.input.empty() ? "null" : json_string(c.input)) << ",\n"
           << "  \"output\": " << (c.output.empty() ? "null" : json_string(c.output)) << ",\n"
           << "  \"within_limits\": " << (within_limits(r_) ? "true" : "false") << ",\n"
           << "  \"verdict\": \"" << verdict_name(verdict_of(r_)) << "\",\n"
           << "  \"index_base\": 1,\n"
           << "  \"units\": {\"heights\": \"the grid's stored units\", \"cell_size\": " << json_string(c.cell_units)
           << ", \"max_height_step\": \"height units per cell\", "
           << "\"max_step_change\": \"height units per cell, as a second difference\", \"valley_width\": \"metres\"},\n"
           << "  \"parameters\": {";
        // The entered parameters are written as JSON strings, even those that look like numbers.
        for (std::size_t k = 0; k < c.entered.size(); ++k)
            s_ << (k ? ", " : "") << json_string(c.entered[k].first) << ": " << json_string(c.entered[k].second);
        s_ << "},\n";
    }

    void grid_and_limits() {
        s_ << "  \"grid\": {\"vectors\": " << r_.nv << ", \"elements\": " << r_.ne
           << ", \"cell_size\": " << json_number(r_.cell_size) << "},\n"
           << "  \"derived\": {\"max_height_step\": " << json_number(r_.derived.max_height_step)
           << ", \"max_step_change\": " << json_number(r_.derived.max_step_change)
           << ", \"width_in_cells\": " << r_.derived.width_in_cells;
        // The test for an empty list is needed before the iterators are dereferenced. With a
        // uniform limit the member is absent altogether, not null.
        if (!r_.row_steps.empty()) {
            const auto [lo, hi] = std::minmax_element(r_.row_steps.begin(), r_.row_steps.end());
            s_ << ", \"row_max_height_step\": {\"minimum\": " << json_number(*lo)
               << ", \"maximum\": " << json_number(*hi) << "}";
        }
        if (!r_.row_changes.empty()) {
            const auto [lo, hi] = std::minmax_element(r_.row_changes.begin(), r_.row_changes.end());
            s_ << ", \"row_max_step_change\": {\"minimum\": " << json_number(*lo)
               << ", \"maximum\": " << json_number(*hi) << "}";
        }
        s_ << ", \"cell_sizes\": " << (r_.cell_sizes.empty() ? "null" : json_string(r_.cell_sizes))
           << ", \"slope_percent\": " << json_number(r_.slope_percent) << ", \"aircraft\": " << aircraft() << "},\n"
           << "  \"warnings\": " << strings(r_.warnings) << ",\n"
           << "  \"cells\": {\"with_data\": " << r_.raise.cells_with_data
           << ", \"without_data\": " << r_.raise.cells_without_data << ", \"raised\": " << r_.raise.cells_raised
           << "},\n"
           << "  \"raise\": {\"minimum\": " << json_number(r_.raise.minimum)
           << ", \"mean\": " << json_number(r_.raise.mean) << ", \"p95\": " << json_number(r_.raise.p95)
           << ", \"maximum\": " << json_number(r_.raise.maximum) << "},\n";
    }

    // The aircraft's terms in SI units, beside `limits_from`'s words.
    std::string aircraft() const {
        // Null stands for a run whose limits were not entered in the aircraft's terms.
        if (!r_.aircraft) return "null";
        const AircraftTerms& a = *r_.aircraft;
        // A term that was not entered is written as null, so it cannot be mistaken for an entered
        // zero.
        auto given = [](bool on, double v) { return on ? json_number(v) : std::string("null"); };
        // Gives the acceleration in both units: 0.1 g is also written as 0.980665 m/s2.
        constexpr double kStandardGravity = 9.80665;  // m/s2 in one g
        return "{\"climb_rate_m_per_s\": " + given(a.climb, a.climb_rate) +
               ", \"speed_m_per_s\": " + json_number(a.speed) + ", \"tailwind_m_per_s\": " + json_number(a.tailwind) +
               ", \"ground_speed_m_per_s\": " + json_number(a.speed + a.tailwind) +
               ", \"vertical_accel_g\": " + given(a.accel, a.vertical_accel) +
               ", \"vertical_accel_m_per_s2\": " + given(a.accel, a.vertical_accel * kStandardGravity) + "}";
    }

    void lines() {
        s_ << "  \"lines\": [";
        for (std::size_t k = 0; k < r_.lines.size(); ++k) {
            const LineFigures& l = r_.lines[k];
            s_ << (k ? ",\n" : "\n") << "    {\"azimuth\": " << json_number(l.line.azimuth_degrees)
               << ", \"step\": " << json_number(l.line.step) << ", \"lines\": " << l.lines
               << ", \"samples\": " << l.samples << ",\n";
            figures(l.drop, l.second_difference, l.drops_over, l.second_differences_over, "     ");
            s_ << "    }";
        }
        // Without lines the bracket closes on the same line and the member reads "lines": [].
        s_ << (r_.lines.empty() ? "],\n" : "\n  ],\n");
    }

    void stages() {
        s_ << "  \"smoothing_passes\": [\n";
        for (std::size_t k = 0; k < r_.smoothing.size(); ++k)
            s_ << "    {\"pass\": " << k + 1 << ", \"direction\": \"" << (k % 2 == 0 ? "rows" : "columns")
               << "\", \"profiles\": " << r_.smoothing[k].profiles
               << ", \"unfinished_profiles\": " << r_.smoothing[k].unfinished_profiles << "}"
               << (k + 1 < r_.smoothing.size() ? ",\n" : "\n");
        const StageFigures& st = r_.stage;
        const ClearanceFigures& c = r_.clearance;
        // The clearance figures are null unless a clearance was given, since their zeros would
        // otherwise read as measured.
        auto given = [&](double v) { return c.given ? json_number(v) : std::string("null"); };
        s_ << "  ],\n"
           << "  \"valley_stage\": {\"ran\": " << (r_.valleys.ran ? "true" : "false")
           << ", \"cells_raised\": " << r_.valleys.cells_raised
           << ", \"max_raise\": " << json_number(r_.valleys.max_raise) << "},\n"
           << "  \"limits_stage\": {\"ran\": " << (st.ran ? "true" : "false")
           << ", \"slope_rounds\": " << st.slope_rounds << ", \"rounds\": " << st.rounds
           << ", \"cycles\": " << st.cycles << ", \"caps\": " << st.caps
           << ", \"cap_reached\": " << (st.cap_reached ? "true" : "false")
           << ", \"out_of_memory\": " << (st.out_of_memory ? "true" : "false")
           << ", \"profiles_over_limits\": " << st.profiles_over_limits << ", \"cells_raised\": " << st.cells_raised
           << ", \"extra_raise\": {\"mean\": " << json_number(st.mean) << ", \"p95\": " << json_number(st.p95)
           << ", \"maximum\": " << json_number(st.maximum) << "}},\n"
           << "  \"lowest\": {\"ran\": " << (r_.lowest.ran ? "true" : "false")
           << ", \"floor\": " << json_string(r_.lowest.floor) << ", \"method\": " << json_string(r_.lowest.finish)
           << ", \"iterations\": " << r_.lowest.iterations << ", \"restarts\": " << r_.lowest.restarts
           << ", \"mending_rounds\": " << r_.lowest.mend_rounds << ", \"coarse_grids\": " << r_.lowest.coarse_grids
           << ", \"coarse_iterations\": " << r_.lowest.coarse_iterations
           << ", \"mean_raise\": " << json_number(r_.lowest.mean_raise)
           << ", \"mean_bound\": " << (r_.lowest.bound_valid ? json_number(r_.lowest.mean_bound) : "null") << "},\n"
           << "  \"clearance\": {\"given\": " << (c.given ? "true" : "false")
           << ", \"survey_height\": " << json_number(c.survey_height) << ", \"minimum\": " << given(c.minimum)
           << ", \"mean\": " << given(c.mean) << ", \"maximum\": " << given(c.maximum)
           << ", \"in_input\": " << (c.in_input ? json_number(*c.in_input) : std::string("null")) << "},\n"
           << "  \"limits_from\": " << strings(r_.limits_from) << "\n";
    }

    const SurfaceReport& r_;
    std::ostringstream s_;
};

}  // namespace

std::string report_json(const SurfaceReport& r) { return JsonWriter(r).json(); }

// `next` may be null. It is used through a plain pointer and not owned here, so it must stay alive
// for as long as calls arrive.
ReportCollector::ReportCollector(bool valley_stage, OutputTap on_output, RunObserver* next)
    : valley_stage_(valley_stage), on_output_(std::move(on_output)), next_(next) {}

void ReportCollector::accepted(const GRID_HEADER& header, const RunDerived& derived) {
    derived_ = derived;
    cell_size_ = header.DE;
    if (next_) next_->accepted(header, derived);
}

// A second way in, for a caller that has the terrain and the limits at hand and does not go
// through accepted(). It supplies the limits by row, which accepted() does not, and keeps the
// input copy after processed(). The next observer hears of loaded() but not of accepted().
void ReportCollector::start(const GridArray& terrain, const RunDerived& derived, double cell_size,
                            std::vector<float> row_steps, std::vector<float> row_changes) {
    derived_ = derived;
    cell_size_ = cell_size;
    row_steps_ = std::move(row_steps);
    row_changes_ = std::move(row_changes);
    keep_input_ = true;
    loaded(terrain);
}

void ReportCollector::loaded(const GridArray& grid) {
    if (next_) next_->loaded(grid);
    // A copy of its own, because the later stages are compared with the terrain as it was loaded,
    // whatever happens to the caller's grid.
    input_ = GridArray::allocate(grid.nv(), grid.ne());
    if (!input_.ok()) {
        // From here on the calls are still passed to the next observer, but no figures are made:
        // running out of memory costs the report and not the run.
        out_of_memory_ = true;
        return;
    }
    std::copy(grid.values().begin(), grid.values().end(), input_.values().begin());
    peak_bytes_ = input_.size() * sizeof(float);
}

void ReportCollector::smoothed(const GridArray& grid) {
    if (next_) next_->smoothed(grid);
    // The smoothed surface is needed for the valley figures alone, so without a valley stage the
    // memory is not spent.
    if (out_of_memory_ || !valley_stage_) return;
    smoothed_ = SmoothedCells::capture(input_, grid);
    if (!smoothed_) {
        out_of_memory_ = true;
        // Without the capture no report will be built, so the input copy is given back to the run
        // at once.
        input_ = GridArray();
        return;
    }
    peak_bytes_ = std::max(peak_bytes_, input_.size() * sizeof(float) + smoothed_->bytes());
}

void ReportCollector::before_within_limits(const GridArray& grid) {
    if (next_) next_->before_within_limits(grid);
    if (out_of_memory_) return;
    // The valley figures are of the valley stage alone: the limits stage's
    // raise is its own figure.
    if (smoothed_) valleys_before_stage_ = valley_figures(input_, *smoothed_, grid);
    // Recorded against the loaded input and not against the smoothed surface, so it can be read
    // back without the other capture. If it fails, processed() makes no report.
    before_stage_ = SmoothedCells::capture(input_, grid);
    if (!before_stage_) out_of_memory_ = true;
}

namespace {

// What the limits stage added over the surface it started from.
StageFigures stage_figures(const GridArray& input, const SmoothedCells& before, const GridArray& output) {
    // Works only on cells that hold data both before and after. The raised amounts are collected
    // in a list that can grow to the size of the grid, and a failed allocation there is caught by
    // processed().
    StageFigures f;
    f.ran = true;
    const std::span<const float> out = output.values();
    std::int64_t with_data = 0;
    double sum = 0.0;
    std::vector<double> raised;
    before.for_each(input, [&](std::size_t k, float was) {
        if (!is_data_cell(was) || !is_data_cell(out[k])) return;
        const double extra = double(out[k]) - double(was);
        if (std::isnan(extra)) return;
        ++with_data;
        // Cells that stayed level or went down add nothing to the sum, yet they count in
        // with_data, so the mean is over all cells with data and not only the raised ones.
        if (!(extra > 0.0)) return;
        sum += extra;
        raised.push_back(extra);
    });
    f.cells_raised = std::int64_t(raised.size());
    if (with_data == 0) return f;
    f.mean = sum / double(with_data);
    // Nearest rank over every cell with data, most of which the stage leaves
    // as they were: the raised ones hold the top of the order.
    const std::int64_t rank = (95 * with_data + 99) / 100;
    const std::int64_t unraised = with_data - f.cells_raised;
    std::sort(raised.begin(), raised.end());
    // The cells that were not raised fill the bottom of the order as zeros. With 100 cells and 10
    // raised, the rank is 95 and 90 are unraised, so the answer is raised[4], the fifth smallest.
    // With 3 raised, the rank of 95 falls among the 97 unraised and the answer is 0.
    f.p95 = rank <= unraised ? 0.0 : raised[std::size_t(rank - unraised - 1)];
    f.maximum = raised.empty() ? 0.0 : raised.back();
    return f;
}

}  // namespace

void ReportCollector::processed(const GridArray& grid) {
    if (next_) next_->processed(grid);
    if (out_of_memory_) return;
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    // The row limits are handed over as views of this object's own lists; if those are empty, the
    // uniform limits apply.
    report_ = surface_report(input_, grid, smoothed_ ? &*smoothed_ : nullptr, derived_, cell_size_,
                             RowLimits{row_steps_, row_changes_});
    // surface_report compared the smoothed surface with the final grid, which includes what the
    // limits stage added. The figures taken before that stage replace them.
    if (valleys_before_stage_) report_->valleys = *valleys_before_stage_;
    if (before_stage_) {
        try {
            report_->stage = stage_figures(input_, *before_stage_, grid);
        } catch (const std::bad_alloc&) {
            // The report built above stays, with its stage section unfilled, and the output step
            // below still runs.
            out_of_memory_ = true;
        }
    }
    const auto figured = Clock::now();
    figures_seconds_ = std::chrono::duration<double>(figured - started).count();
    if (on_output_) {
        // The callback reads the input copy, so it has to run before the release below. Its time
        // is kept apart from that of the figures.
        on_output_(input_, grid, derived_);
        preview_seconds_ = std::chrono::duration<double>(Clock::now() - figured).count();
    }
    // The copies have served; the save that follows needs the memory more.
    smoothed_.reset();
    before_stage_.reset();
    valleys_before_stage_.reset();
    // Kept only after start(), whose caller may still want the terrain.
    if (!keep_input_) input_ = GridArray();
}

}  // namespace vellara
