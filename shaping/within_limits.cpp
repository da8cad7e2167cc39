#include "shaping/within_limits.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <new>
#include <vector>

#include "shaping/numeric.hpp"
#include "shaping/profile_loop.hpp"

namespace vellara {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

bool is_data(float value, float dummy) { return is_limited_data(value, dummy); }

// The spacing of floats at the magnitude of `value`.
double float_spacing(double value) {
    const double m = std::fabs(value);
    if (!(m >= double(FLT_MIN))) return double(std::numeric_limits<float>::denorm_min());
    if (!(m <= double(FLT_MAX))) return std::ldexp(1.0, FLT_MAX_EXP - FLT_MANT_DIG);
    return std::ldexp(1.0, std::ilogb(m) - (FLT_MANT_DIG - 1));
}

// D less a few float spacings at the magnitude of the values bent: rounding
// the worked-out values to floats moves a second difference by up to two
// spacings, the slope closure after it by as much again.
double bend_target(double D, double magnitude) { return std::max(D - 8.0 * float_spacing(2.0 * magnitude), 0.0); }

// Calls visit(first, count) for every run of consecutive data cells.
template <class Visit>
void for_each_segment(std::span<const float> profile, float dummy, Visit&& visit) {
    const std::size_t n = profile.size();
    std::size_t k = 0;
    while (k < n) {
        while (k < n && !is_data(profile[k], dummy)) ++k;
        const std::size_t first = k;
        while (k < n && is_data(profile[k], dummy)) ++k;
        if (k > first) visit(first, k - first);
    }
}

// The drop test of the stage, the same in the check and in the closure: a
// pair keeps S unless one value lies below the other minus S.
bool drop_over(double low, double high, double S) { return low < high - S; }

double second_difference(double a, double b, double c) { return (c - 2.0 * b) + a; }

bool segment_slopes_within(const float* p, std::size_t n, double S) {
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const double a = p[k], b = p[k + 1];
        if (drop_over(b, a, S) || drop_over(a, b, S)) return false;
    }
    return true;
}

bool segment_bends_within(const float* p, std::size_t n, double D, bool pits_only) {
    bool over = false;
    if (pits_only) {
        for (std::size_t k = 1; k + 1 < n; ++k) over |= second_difference(p[k - 1], p[k], p[k + 1]) > D;
    } else {
        for (std::size_t k = 1; k + 1 < n; ++k) over |= std::fabs(second_difference(p[k - 1], p[k], p[k + 1])) > D;
    }
    return !over;
}

bool close_slope_segment(float* p, std::size_t n, double S, float dummy) {
    if (n < 2 || !(S < kInfinity)) return false;
    bool changed = false;
    for (std::size_t k = 1; k < n; ++k) {
        const double floor = double(p[k - 1]) - S;
        if (double(p[k]) < floor) {
            p[k] = raised_value(floor, dummy);
            changed = true;
        }
    }
    for (std::size_t k = n - 1; k-- > 0;) {
        const double floor = double(p[k + 1]) - S;
        if (double(p[k]) < floor) {
            p[k] = raised_value(floor, dummy);
            changed = true;
        }
    }
    return changed;
}

// The least majorant of w with second differences of at most D, that is
// D x^2 / 2 plus the least concave majorant of w - D x^2 / 2 (an upper hull).
// Between two hull vertices a and b it is the chord minus D (x - a)(b - x) / 2.
// It keeps S where w does: the slopes along an arc run between those at its
// two ends, which w bounds.
void lift_pits(double* w, std::size_t n, double D, std::int32_t* hull) {
    std::size_t m = 0;
    const double half_d = 0.5 * D;
    for (std::size_t x = 0; x < n; ++x) {
        while (m >= 2) {
            const std::int32_t i = hull[m - 2], j = hull[m - 1];
            const double ji = double(j - i), xi = double(x) - double(i), xj = double(x) - double(j);
            // j on or below the arc from i to x: not a vertex.
            const double side = (w[j] - w[i]) * xi - (w[x] - w[i]) * ji + half_d * ji * xj * xi;
            if (side > 0.0) break;
            --m;
        }
        hull[m++] = std::int32_t(x);
    }
    for (std::size_t e = 0; e + 1 < m; ++e) {
        const std::int32_t a = hull[e], b = hull[e + 1];
        if (b - a < 2) continue;
        const double wa = w[a], rise = w[b] - w[a], span = double(b - a);
        for (std::int32_t x = a + 1; x < b; ++x) {
            const double xa = double(x - a), bx = double(b - x);
            w[x] = std::max(w[x], wa + rise * xa / span - half_d * xa * bx);
        }
    }
}

bool lift_segment_pits(float* p, std::size_t n, double S, double D, float dummy, const ProfileScratch& scratch) {
    bool changed = close_slope_segment(p, n, S, dummy);
    if (n < 3 || !(D < kInfinity) || segment_bends_within(p, n, D, true)) return changed;
    float largest = 0.0f;
    for (std::size_t k = 0; k < n; ++k) largest = std::max(largest, std::fabs(p[k]));
    double* w = scratch.values.data();
    for (std::size_t k = 0; k < n; ++k) w[k] = p[k];
    lift_pits(w, n, bend_target(D, largest), scratch.hull.data());
    for (std::size_t k = 0; k < n; ++k) {
        const float v = float(w[k]);
        if (v > p[k] && is_data(v, dummy)) {
            p[k] = v;
            changed = true;
        }
    }
    changed |= close_slope_segment(p, n, S, dummy);
    return changed;
}

// One side of a cap: from the apex outwards, the first drop, then each drop
// D more than the one before, up to S. Once it falls at S below the surface
// it stays below, since the surface falls by no more than S per cell.
struct CapSide {
    double value, drop, S, D;
    CapSide(double apex, double first_drop, double S_, double D_)
        : value(apex), drop(std::clamp(first_drop, -S_, S_)), S(S_), D(D_) {}
    // The cap's value one cell further out.
    double step() {
        value -= drop;
        return value;
    }
    void bend() { drop = std::min(drop + D, S); }
    bool falls_at_S() const { return !(drop < S); }
};

// S as a cap uses it: a drop beyond the whole range of the values puts a cap
// below everything, so an unlimited S still ends a walk.
double cap_slope(double S, double range) { return std::min(S, range + 1.0); }

// What laying the cap would raise along its own profile segment `p`, or
// +infinity when it rises above `ceiling`; stops counting beyond `enough`.
double cap_cost(const float* p, std::size_t n, std::size_t apex, const CapStart& cap, double S, double D,
                double ceiling, double enough) {
    double cost = 0.0;
    for (const int step : {-1, +1}) {
        CapSide side(p[apex], step < 0 ? cap.left : cap.right, S, D);
        for (std::int64_t k = std::int64_t(apex) + step; k >= 0 && k < std::int64_t(n); k += step) {
            const double value = side.step(), here = p[k];
            if (value > ceiling) return kInfinity;
            if (value > here) cost += value - here;
            if (!(cost < enough)) return cost;
            if (value < here && side.falls_at_S()) break;
            side.bend();
        }
    }
    return cost;
}

}  // namespace

WithinLimitsParameters WithinLimitsParameters::matching(const SmoothingParameters& rows,
                                                        const SmoothingParameters& columns) {
    WithinLimitsParameters p;
    p.rows = {rows.max_height_step, rows.max_step_change, rows.max_height_step_by_profile,
              rows.max_step_change_by_profile};
    p.columns = {columns.max_height_step, columns.max_step_change, columns.max_height_step_by_profile,
                 columns.max_step_change_by_profile};
    p.dummy = rows.dummy;
    return p;
}

std::optional<WithinScratch> WithinScratch::allocate(int threads, std::size_t max_length, std::size_t cells) {
    if (threads < 1) threads = 1;
    const std::size_t L = std::max<std::size_t>(max_length, 1);
    if (L > std::size_t(-1) / 64 / std::size_t(threads)) return std::nullopt;
    WithinScratch s;
    s.threads_ = threads;
    s.max_length_ = L;
    s.words_ = (cells + 63) / 64;
    s.doubles_.reset(new (std::nothrow) double[L * std::size_t(threads)]);
    s.indices_.reset(new (std::nothrow) std::int32_t[L * std::size_t(threads)]);
    s.caps_.reset(new (std::nothrow) CapStart[L * std::size_t(threads)]);
    s.raised_.reset(new (std::nothrow) std::uint64_t[std::max<std::size_t>(s.words_, 1)]);
    if (!s.doubles_ || !s.indices_ || !s.caps_ || !s.raised_) return std::nullopt;
    return s;
}

ProfileScratch WithinScratch::thread(int t) const {
    const std::size_t L = max_length_, at = std::size_t(t) * L;
    return {{doubles_.get() + at, L}, {indices_.get() + at, L}, {caps_.get() + at, L}};
}

void WithinScratch::clear_raised() { std::fill(raised_.get(), raised_.get() + words_, std::uint64_t{0}); }

void WithinScratch::mark_raised(std::size_t cell) {
    std::atomic_ref<std::uint64_t> word(raised_[cell / 64]);
    word.fetch_or(std::uint64_t{1} << (cell % 64), std::memory_order_relaxed);
}

std::int64_t WithinScratch::raised() const {
    std::int64_t count = 0;
    for (std::size_t w = 0; w < words_; ++w) count += std::popcount(raised_[w]);
    return count;
}

double limit_in_force(float limit) { return limit >= 0.0f ? double(limit) : kInfinity; }

bool close_slope_profile(std::span<float> profile, double max_height_step, float dummy) {
    bool changed = false;
    for_each_segment(profile, dummy, [&](std::size_t first, std::size_t count) {
        changed |= close_slope_segment(profile.data() + first, count, max_height_step, dummy);
    });
    return changed;
}

bool lift_profile_pits(std::span<float> profile, double max_height_step, double max_step_change, float dummy,
                       const ProfileScratch& scratch) {
    bool changed = false;
    for_each_segment(profile, dummy, [&](std::size_t first, std::size_t count) {
        changed |= lift_segment_pits(profile.data() + first, count, max_height_step, max_step_change, dummy, scratch);
    });
    return changed;
}

bool profile_within_limits(std::span<const float> profile, double max_height_step, double max_step_change, float dummy,
                           bool pits_only) {
    bool within = true;
    for_each_segment(profile, dummy, [&](std::size_t first, std::size_t count) {
        if (!within) return;
        const float* p = profile.data() + first;
        within = segment_slopes_within(p, count, max_height_step) &&
                 segment_bends_within(p, count, max_step_change, pits_only);
    });
    return within;
}

std::size_t find_profile_peaks(std::span<const float> profile, double max_height_step, double max_step_change,
                               float dummy, const CapBounds& bounds, std::span<CapStart> caps) {
    std::size_t found = 0;
    if (!(max_step_change < kInfinity)) return 0;
    for_each_segment(profile, dummy, [&](std::size_t first, std::size_t n) {
        const float* p = profile.data() + first;
        float low = p[0], high = p[0];
        for (std::size_t k = 1; k < n; ++k) {
            low = std::min(low, p[k]);
            high = std::max(high, p[k]);
        }
        const double S = cap_slope(max_height_step, double(high) - double(low));
        for (std::size_t k = 1; k + 1 < n && found < caps.size(); ++k) {
            if (!(second_difference(p[k - 1], p[k], p[k + 1]) < -max_step_change)) continue;
            const double D = bend_target(max_step_change, std::max(bounds.magnitude, std::fabs(double(p[k]))));
            const double dl = double(p[k]) - double(p[k - 1]), dr = double(p[k]) - double(p[k + 1]);
            const double excess = dl + dr - D;
            const std::int32_t at = std::int32_t(first + k);
            // Ties go to the even split, then to keeping the right side.
            const CapStart candidates[3] = {
                {at, dl - 0.5 * excess, dr - 0.5 * excess}, {at, dl - excess, dr}, {at, dl, dr - excess}};
            const double flat_left = std::clamp(dl - 0.5 * excess, 0.0, D);
            CapStart best{at, flat_left, D - flat_left};
            double best_cost = kInfinity;
            for (const CapStart& cap : candidates) {
                const double cost = cap_cost(p, n, k, cap, S, D, bounds.ceiling, best_cost);
                if (cost < best_cost) {
                    best_cost = cost;
                    best = cap;
                }
            }
            caps[found++] = best;
        }
    });
    return found;
}

namespace {

enum class Step { Slope, Pits };

struct PassOutcome {
    bool changed = false;
    std::int64_t over_limits = 0;  // profiles over the step's limits after the pass
};

ProfileLayout layout_of(const GridArray& grid, int direction) {
    return direction == 0 ? row_layout(grid) : column_layout(grid);
}

// One pass over the profiles of one direction: every profile over the
// step's limits is worked on, the cells it raised are marked.
PassOutcome limit_pass(GridArray& grid, int direction, const Workspace& work, WithinScratch& scratch,
                       const DirectionLimits& limits, float dummy, Step step) {
    const ProfileLayout layout = layout_of(grid, direction);
    PassProgress quiet(nullptr, layout.profiles, 0.0, 0.0f);
    std::atomic<std::int64_t> changed_profiles = 0, over = 0;
    for_each_profile(
        grid, layout, work, quiet,
        [&](const Workspace::ThreadArrays& arrays, std::span<float> profile, std::int64_t k) {
            const double S = limit_in_force(limits.max_height_step_of(k));
            const double D = step == Step::Slope ? kInfinity : limit_in_force(limits.max_step_change_of(k));
            if (profile_within_limits(profile, S, D, dummy, true)) return false;
            std::span<float> before = arrays.result.first(profile.size());
            std::copy(profile.begin(), profile.end(), before.begin());
            const bool changed = step == Step::Slope
                                     ? close_slope_profile(profile, S, dummy)
                                     : lift_profile_pits(profile, S, D, dummy, scratch.thread(arrays.member));
            if (changed) {
                for (std::size_t e = 0; e < profile.size(); ++e)
                    if (!same_bits(before[e], profile[e]))
                        scratch.mark_raised(std::size_t(layout.index(k, std::int64_t(e))));
                ++changed_profiles;
            }
            if (!profile_within_limits(profile, S, D, dummy, true)) {
                ++over;
            }
            return changed;
        });
    return {changed_profiles.load() > 0, over.load()};
}

std::int64_t profiles_over(GridArray& grid, const Workspace& work, const WithinLimitsParameters& parameters) {
    std::atomic<std::int64_t> over = 0;
    for (int direction = 0; direction < 2; ++direction) {
        const ProfileLayout layout = layout_of(grid, direction);
        const DirectionLimits& limits = direction == 0 ? parameters.rows : parameters.columns;
        PassProgress quiet(nullptr, layout.profiles, 0.0, 0.0f);
        for_each_profile(
            grid, layout, work, quiet, [&](const Workspace::ThreadArrays&, std::span<float> profile, std::int64_t k) {
                if (!profile_within_limits(profile, limit_in_force(limits.max_height_step_of(k)),
                                           limit_in_force(limits.max_step_change_of(k)), parameters.dummy)) {
                    ++over;
                }
                return false;
            });
    }
    return over.load();
}

// Alternates row and column passes of one step until it holds everywhere: a
// pass that changes nothing after one that left its direction within the
// limits (or after one that changed nothing either). Uses at most
// `max_passes`; returns the passes made and whether the step settled.
struct StepOutcome {
    std::int64_t passes = 0;
    bool settled = false;
    bool within = false;  // settled with no profile left over the step's limits
};

StepOutcome run_step(GridArray& grid, const Workspace& work, WithinScratch& scratch,
                     const WithinLimitsParameters& parameters, Step step, std::int64_t max_passes) {
    StepOutcome out;
    PassOutcome previous{true, -1};
    while (out.passes < max_passes) {
        const int direction = int(out.passes % 2);
        const PassOutcome now =
            limit_pass(grid, direction, work, scratch, direction == 0 ? parameters.rows : parameters.columns,
                       parameters.dummy, step);
        ++out.passes;
        if (!now.changed && out.passes >= 2 && (previous.over_limits == 0 || !previous.changed)) {
            out.settled = true;
            out.within = now.over_limits == 0 && previous.over_limits == 0;
            break;
        }
        previous = now;
    }
    return out;
}

// A peak of a row or a column, or of both, with the caps it starts with.
struct Peak {
    std::size_t cell = 0;
    std::int32_t vector = 0, element = 0;
    bool of_row = false, of_column = false;
    CapStart row, column;  // the first drops along the row and along the column
};

// Collects the peaks of every row and every column, in the order of their
// cells, row and column peaks of one cell merged. False when the list
// cannot be held.
bool collect_peaks(GridArray& grid, const Workspace& work, WithinScratch& scratch,
                   const WithinLimitsParameters& parameters, const CapBounds& bounds, std::vector<Peak>& peaks) {
    peaks.clear();
    std::atomic<bool> out_of_memory = false;
    std::vector<std::vector<Peak>> found(std::size_t(work.threads()) * 2);
    for (int direction = 0; direction < 2; ++direction) {
        const ProfileLayout layout = layout_of(grid, direction);
        const DirectionLimits& limits = direction == 0 ? parameters.rows : parameters.columns;
        PassProgress quiet(nullptr, layout.profiles, 0.0, 0.0f);
        for_each_profile(grid, layout, work, quiet,
                         [&](const Workspace::ThreadArrays& arrays, std::span<float> profile, std::int64_t k) {
                             const int t = arrays.member;
                             const ProfileScratch mine = scratch.thread(t);
                             const std::size_t count = find_profile_peaks(
                                 profile, limit_in_force(limits.max_height_step_of(k)),
                                 limit_in_force(limits.max_step_change_of(k)), parameters.dummy, bounds, mine.caps);
                             std::vector<Peak>& into = found[std::size_t(t) * 2 + std::size_t(direction)];
                             try {
                                 for (std::size_t q = 0; q < count; ++q) {
                                     const CapStart& cap = mine.caps[q];
                                     Peak peak;
                                     peak.cell = std::size_t(layout.index(k, cap.element));
                                     peak.vector = std::int32_t(direction == 0 ? k : cap.element);
                                     peak.element = std::int32_t(direction == 0 ? cap.element : k);
                                     (direction == 0 ? peak.of_row : peak.of_column) = true;
                                     (direction == 0 ? peak.row : peak.column) = cap;
                                     into.push_back(peak);
                                 }
                             } catch (const std::bad_alloc&) {
                                 out_of_memory = true;
                             }
                             return false;
                         });
    }
    if (out_of_memory) return false;
    try {
        for (const auto& list : found) peaks.insert(peaks.end(), list.begin(), list.end());
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.cell < b.cell; });
    std::size_t kept = 0;
    for (std::size_t q = 0; q < peaks.size(); ++q) {
        if (kept > 0 && peaks[kept - 1].cell == peaks[q].cell) {
            Peak& into = peaks[kept - 1];
            if (peaks[q].of_row) {
                into.row = peaks[q].row;
                into.of_row = true;
            }
            if (peaks[q].of_column) {
                into.column = peaks[q].column;
                into.of_column = true;
            }
        } else {
            peaks[kept++] = peaks[q];
        }
    }
    peaks.resize(kept);
    return true;
}

// The limits a cap is built with: the tightest of the direction's, so that
// one kernel along every row (and one along every column) keeps each
// profile's own S and D, and the cap stays one product over both directions.
struct CapLimits {
    double S = kInfinity, D = kInfinity;
};

CapLimits tightest(const DirectionLimits& limits, std::int64_t profiles, double range, double magnitude) {
    CapLimits out;
    for (std::int64_t k = 0; k < std::max<std::int64_t>(profiles, 1); ++k) {
        out.S = std::min(out.S, limit_in_force(limits.max_height_step_of(k)));
        out.D = std::min(out.D, limit_in_force(limits.max_step_change_of(k)));
    }
    out.S = cap_slope(out.S, range);
    out.D = bend_target(out.D, magnitude);
    return out;
}

// Lays caps over the grid, one after the other. Each cap keeps both limits
// along rows and columns; every cell takes the highest of itself and the caps
// over it.
class CapLayer {
public:
    CapLayer(GridArray& grid, WithinScratch& scratch, const WithinLimitsParameters& parameters, double low, double high)
        : grid_(grid),
          scratch_(scratch),
          dummy_(parameters.dummy),
          ceiling_(high),
          rows_(tightest(parameters.rows, grid.nv(), high - low, std::max(std::fabs(low), std::fabs(high)))),
          columns_(tightest(parameters.columns, grid.ne(), high - low, std::max(std::fabs(low), std::fabs(high)))) {}

    // Whether any cap raised a cell so far.
    bool raised_any() const { return raised_any_; }

    void lay(const Peak& peak) {
        const double apex = value(peak.vector, peak.element);
        const CapStart row = fit(peak.of_row ? peak.row : following(peak, true, apex), rows_);
        const CapStart column = fit(peak.of_column ? peak.column : following(peak, false, apex), columns_);
        lay_row(peak.vector, peak.element, apex, row);
        for (const int step : {+1, -1}) {
            CapSide side(apex, step < 0 ? column.left : column.right, columns_.S, columns_.D);
            for (std::int64_t i = std::int64_t(peak.vector) + step; i >= 0 && i < grid_.nv(); i += step) {
                const bool raised = lay_row(std::int32_t(i), peak.element, side.step(), row);
                if (!raised && side.falls_at_S()) break;
                side.bend();
            }
        }
    }

private:
    // NaN where there is no data (or no cell).
    double value(std::int64_t vector, std::int64_t element) const {
        if (vector < 0 || element < 0 || vector >= grid_.nv() || element >= grid_.ne())
            return std::numeric_limits<double>::quiet_NaN();
        const float v = grid_.at(std::size_t(vector), std::size_t(element));
        return is_data(v, dummy_) ? double(v) : std::numeric_limits<double>::quiet_NaN();
    }

    // First drops bending by more than the cap's limit give up the excess
    // evenly.
    static CapStart fit(CapStart cap, const CapLimits& limits) {
        cap.left = std::min(cap.left, limits.S);
        cap.right = std::min(cap.right, limits.S);
        const double excess = cap.left + cap.right - limits.D;
        if (excess > 0.0) {
            cap.left -= 0.5 * excess;
            cap.right -= 0.5 * excess;
        }
        return cap;
    }

    // Along a direction in which the cell is no peak the cap starts with the
    // surface's own first drops (S where a side has no data).
    CapStart following(const Peak& peak, bool along_row, double apex) const {
        const double before = along_row ? value(peak.vector, peak.element - 1) : value(peak.vector - 1, peak.element);
        const double after = along_row ? value(peak.vector, peak.element + 1) : value(peak.vector + 1, peak.element);
        const double S = along_row ? rows_.S : columns_.S;
        return {0, std::isnan(before) ? S : apex - before, std::isnan(after) ? S : apex - after};
    }

    // Raises a data cell to the cap's value where that is higher.
    bool put(std::int32_t vector, std::int64_t element, double cap, double& here) {
        float& cell = grid_.at(std::size_t(vector), std::size_t(element));
        here = cell;
        if (!is_data(cell, dummy_)) return false;
        const float v = float(std::min(cap, ceiling_));
        if (!(v > cell) || !is_data(v, dummy_)) return false;
        cell = v;
        scratch_.mark_raised(std::size_t(vector) + std::size_t(element) * std::size_t(grid_.nv()));
        raised_any_ = true;
        return true;
    }

    // The cap's row `vector`, its apex column at `height`; whether it raised
    // a cell.
    bool lay_row(std::int32_t vector, std::int32_t element, double height, const CapStart& row) {
        double here = 0.0;
        bool raised = put(vector, element, height, here);
        for (const int step : {-1, +1}) {
            CapSide side(height, step < 0 ? row.left : row.right, rows_.S, rows_.D);
            for (std::int64_t j = std::int64_t(element) + step; j >= 0 && j < grid_.ne(); j += step) {
                const double cap = side.step();
                raised |= put(vector, j, cap, here);
                if (cap < here && side.falls_at_S()) break;
                side.bend();
            }
        }
        return raised;
    }

    GridArray& grid_;
    WithinScratch& scratch_;
    float dummy_;
    double ceiling_;
    CapLimits rows_, columns_;
    bool raised_any_ = false;
};

// The lowest and highest data value, spread over the threads in chunks of a
// fixed size whose results are taken in order: of equal values (a zero and a
// negative zero) the first in the grid wins, whatever the number of threads.
std::pair<double, double> data_range(const GridArray& grid, const Workspace& work, float dummy) {
    constexpr std::int64_t kChunk = std::int64_t(1) << 16;
    const std::span<const float> values = grid.values();
    const auto size = std::int64_t(values.size());
    const std::int64_t chunks = (size + kChunk - 1) / kChunk;
    std::vector<std::pair<double, double>> found(std::size_t(chunks), {kInfinity, -kInfinity});
    work.team().for_each_range(chunks, work.threads(), 1, [&](std::int64_t first, std::int64_t count, int) {
        for (std::int64_t c = first; c < first + count; ++c) {
            double low = kInfinity, high = -kInfinity;
            for (std::int64_t k = c * kChunk; k < std::min(size, (c + 1) * kChunk); ++k) {
                const float v = values[std::size_t(k)];
                if (!is_data(v, dummy)) continue;
                low = std::min(low, double(v));
                high = std::max(high, double(v));
            }
            found[std::size_t(c)] = {low, high};
        }
    });
    double low = kInfinity, high = -kInfinity;
    for (const auto& [chunk_low, chunk_high] : found) {
        low = std::min(low, chunk_low);
        high = std::max(high, chunk_high);
    }
    return {low, high};
}

}  // namespace

WithinLimitsResult close_slopes(GridArray& grid, const Workspace& work, WithinScratch& scratch,
                                const WithinLimitsParameters& parameters) {
    WithinLimitsResult result;
    scratch.clear_raised();
    const std::int64_t max_passes = 2 * std::int64_t(std::max(parameters.max_rounds, 1));
    const StepOutcome slope = run_step(grid, work, scratch, parameters, Step::Slope, max_passes);
    result.slope_rounds = std::int32_t((slope.passes + 1) / 2);
    result.cap_reached = !slope.settled;
    if (!slope.settled) result.profiles_over_limits = profiles_over(grid, work, parameters);
    result.cells_raised = scratch.raised();
    return result;
}

WithinLimitsResult enforce_limits(GridArray& grid, const Workspace& work, WithinScratch& scratch,
                                  const WithinLimitsParameters& parameters) {
    WithinLimitsResult result;
    scratch.clear_raised();
    const auto [low, high] = data_range(grid, work, parameters.dummy);
    const std::int64_t max_passes = 2 * std::int64_t(std::max(parameters.max_rounds, 1));
    const StepOutcome slope = run_step(grid, work, scratch, parameters, Step::Slope, max_passes);
    result.slope_rounds = std::int32_t((slope.passes + 1) / 2);
    bool settled = slope.settled;
    std::int64_t passes = 0;
    std::vector<Peak> peaks;
    bool within = false, stuck = false;
    while (settled) {
        const StepOutcome pits = run_step(grid, work, scratch, parameters, Step::Pits, max_passes - passes);
        passes += pits.passes;
        within = pits.within;
        if (!pits.settled) {
            settled = false;
            break;
        }
        if (passes + 2 > max_passes) {
            settled = false;
            break;
        }
        passes += 2;  // the search goes over rows and columns once
        try {
            if (!collect_peaks(grid, work, scratch, parameters, {high, std::max(std::fabs(low), std::fabs(high))},
                               peaks))
                result.out_of_memory = true;
        } catch (const std::bad_alloc&) {
            result.out_of_memory = true;
        }
        if (result.out_of_memory) {
            settled = false;
            break;
        }
        if (peaks.empty()) break;
        CapLayer layer(grid, scratch, parameters, low, high);
        for (const Peak& peak : peaks) layer.lay(peak);
        ++result.cycles;
        result.caps += std::int64_t(peaks.size());
        // Caps that raise nothing (held at the ceiling) would be laid again
        // and again: what is left is over the limits for good.
        if (!layer.raised_any()) {
            settled = false;
            stuck = true;
            break;
        }
    }
    result.rounds = std::int32_t((passes + 1) / 2);
    result.cap_reached = !settled && !result.out_of_memory && !stuck;
    // Settled pits and no peak found: nothing is over; otherwise count.
    if (!(settled && within && peaks.empty())) result.profiles_over_limits = profiles_over(grid, work, parameters);
    result.cells_raised = scratch.raised();
    return result;
}

}  // namespace vellara
