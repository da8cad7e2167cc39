#include "lowest/lowest.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "profile/lowest_profile.hpp"
#include "shaping/limits_check.hpp"
#include "shaping/numeric.hpp"
#include "shaping/profile_loop.hpp"

namespace vellara {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Per-cell flags: which stencils start (pairs) or centre (windows) here,
// and whether the cell holds data.
enum : std::uint8_t {
    kRowPair = 1,     // (i, j) and (i, j + 1)
    kColumnPair = 2,  // (i, j) and (i + 1, j)
    kRowWindow = 4,   // (i, j - 1), (i, j), (i, j + 1)
    kColumnWindow = 8,
    kStencils = 15,
    kData = 16,
};

bool is_data(float value, float dummy) { return is_limited_data(value, dummy); }

template <class T>
std::unique_ptr<T[]> try_array(std::size_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

double soft_threshold(double v, double t) { return v > t ? v - t : (v < -t ? v + t : 0.0); }

// The largest |value| of the cells with data.
double data_magnitude(std::span<const float> values, float dummy) {
    double magnitude = 0.0;
    for (float v : values)
        if (is_data(v, dummy)) magnitude = std::max(magnitude, std::fabs(double(v)));
    return magnitude;
}

// The sum of surface - floor over the cells with data.
double raise_over(std::span<const float> surface, std::span<const float> floor, float dummy) {
    double raise = 0.0;
    for (std::size_t k = 0; k < surface.size(); ++k)
        if (is_data(floor[k], dummy)) raise += double(surface[k]) - double(floor[k]);
    return raise;
}

// The grid's shape and the limits of every stencil, in force (a limit that
// is not a number or below 0 binds nothing).
struct Stencils {
    std::int64_t nv = 0, ne = 0;
    float dummy = DUMMY_VALUE;
    std::vector<double> row_S, row_D;  // per vector i

    Stencils(const GridArray& grid, const WithinLimitsParameters& p) : nv(grid.nv()), ne(grid.ne()), dummy(p.dummy) {
        row_S.resize(std::size_t(std::max<std::int64_t>(nv, 0)));
        row_D.resize(row_S.size());
        for (std::int64_t i = 0; i < nv; ++i) {
            row_S[std::size_t(i)] = limit_in_force(p.rows.max_height_step_of(i));
            row_D[std::size_t(i)] = limit_in_force(p.rows.max_step_change_of(i));
        }
    }
};

// How many threads a pass over an nv x ne grid takes: a pass over few cells
// costs less than waking many threads for it.
int pass_members(const Workspace& work, std::int64_t ne, std::int64_t nv) {
    const std::int64_t cells = ne * std::max<std::int64_t>(nv, 1);
    return int(std::clamp<std::int64_t>(cells / 16384, 1, work.threads()));
}

// Runs body(j, member) over the columns (elements) in ranges, deterministic
// in what each does.
template <class Body>
void for_columns(const Workspace& work, std::int64_t ne, std::int64_t nv, Body&& body) {
    const std::int64_t largest = std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(nv, 1));
    work.team().for_each_range(ne, pass_members(work, ne, nv), largest,
                               [&](std::int64_t first, std::int64_t count, int) {
                                   for (std::int64_t j = first; j < first + count; ++j) body(j);
                               });
}

// Whether every stencil of the stored surface keeps its limits as the check
// judges them.
bool surface_within(std::span<const float> v, const Stencils& st, const WithinLimitsParameters& p,
                    const Workspace& work) {
    const std::int64_t nv = st.nv, ne = st.ne;
    std::atomic<bool> over = false;
    for_columns(work, ne, nv, [&](std::int64_t j) {
        if (over.load(std::memory_order_relaxed)) return;
        const double cS = limit_in_force(p.columns.max_height_step_of(j));
        const double cD = limit_in_force(p.columns.max_step_change_of(j));
        for (std::int64_t i = 0; i < nv; ++i) {
            const std::size_t k = std::size_t(j * nv + i);
            const float b = v[k];
            if (!is_data(b, st.dummy)) continue;
            const double rS = st.row_S[std::size_t(i)], rD = st.row_D[std::size_t(i)];
            bool ok = true;
            if (j + 1 < ne && is_data(v[k + std::size_t(nv)], st.dummy)) {
                ok &= limits_check::pair_within(b, v[k + std::size_t(nv)], rS);
                if (j > 0 && is_data(v[k - std::size_t(nv)], st.dummy))
                    ok &= limits_check::window_within(v[k - std::size_t(nv)], b, v[k + std::size_t(nv)], rD);
            }
            if (i + 1 < nv && is_data(v[k + 1], st.dummy)) {
                ok &= limits_check::pair_within(b, v[k + 1], cS);
                if (i > 0 && is_data(v[k - 1], st.dummy)) ok &= limits_check::window_within(v[k - 1], b, v[k + 1], cD);
            }
            if (!ok) {
                over.store(true, std::memory_order_relaxed);
                return;
            }
        }
    });
    return !over.load();
}

// Runs body(profile, S, D, member) over every row (direction 0) or column,
// with that profile's limits in force; returns whether any call changed its
// profile.
template <class Body>
bool profile_pass(GridArray& grid, const Workspace& work, const WithinLimitsParameters& p, int direction, Body&& body) {
    const ProfileLayout layout = direction == 0 ? row_layout(grid) : column_layout(grid);
    const DirectionLimits& limits = direction == 0 ? p.rows : p.columns;
    PassProgress quiet(nullptr, layout.profiles, 0.0, 0.0f);
    std::atomic<bool> changed = false;
    for_each_profile(grid, layout, work, quiet,
                     [&](const Workspace::ThreadArrays& arrays, std::span<float> profile, std::int64_t k) {
                         const bool c = body(profile, limit_in_force(limits.max_height_step_of(k)),
                                             limit_in_force(limits.max_step_change_of(k)), arrays.member);
                         if (c) changed.store(true, std::memory_order_relaxed);
                         return c;
                     });
    return changed.load();
}

// The slope and pit closures over rows and columns in turn until a pass in
// each direction changes nothing: the least surface above the input keeping
// S and a - 2b + c <= D. Returns false when `max_passes` ran out first.
bool close_slopes_and_pits(GridArray& grid, const Workspace& work, WithinScratch& scratch,
                           const WithinLimitsParameters& p, std::int64_t max_passes) {
    int quiet_passes = 0;
    for (std::int64_t pass = 0; pass < max_passes; ++pass) {
        const bool changed =
            profile_pass(grid, work, p, int(pass % 2), [&](std::span<float> profile, double S, double D, int member) {
                if (profile_within_limits(profile, S, D, p.dummy, true)) return false;
                return lift_profile_pits(profile, S, D, p.dummy, scratch.thread(member));
            });
        quiet_passes = changed ? 0 : quiet_passes + 1;
        if (quiet_passes >= 2) return true;
    }
    return false;
}

// Each repair keeps a share of the limits free, so that what the other
// direction's repairs then raise by a little does not undo it.
constexpr double kRepairShareS = 2e-3, kRepairShareD = 2.5e-3;
constexpr double kLeastCellIterations = 1e8;

// What one thread needs to solve single profiles exactly.
struct LineSolver {
    profile::ProfileWorkspace workspace;
    std::vector<double> at, heights;
    std::vector<profile::Floor> floors;
    std::vector<float> kept;  // the run as it was, should a stretch's solve not join
    std::int64_t solved = 0;  // cells solved, for the mend's budget
    std::vector<std::pair<std::size_t, std::size_t>> over;
};

// The lowest values at or above those of `part` keeping S and D, each less
// its share and a few float spacings, into line.heights.
void solve_part(std::span<const float> part, double S, double D, double spacing, LineSolver& line) {
    profile::ProfileLimits limits;
    if (S < kInfinity) limits.gradient = std::max(S * (1.0 - kRepairShareS) - 4.0 * spacing, 0.0);
    if (D < kInfinity) limits.curvature = std::max(D * (1.0 - kRepairShareD) - 8.0 * spacing, 0.0);
    const std::size_t m = part.size();
    line.at.resize(m);
    line.heights.resize(m);
    line.floors.resize(m);
    for (std::size_t k = 0; k < m; ++k) {
        line.at[k] = double(k);
        line.floors[k] = {k, 0.0, double(part[k])};
    }
    line.solved += std::int64_t(m);
    line.workspace.prepare(m, m);
    profile::lowest_profile({line.at, line.floors, limits}, line.workspace, line.heights);
}

// Whether the pair or the window starting at k, within values[0, end), is
// over its limit as the check judges the stored floats.
bool over_at(std::span<const float> values, std::size_t k, std::size_t end, double S, double D) {
    return (k + 1 < end && S < kInfinity && !limits_check::pair_within(values[k], values[k + 1], S)) ||
           (k + 2 < end && D < kInfinity && !limits_check::window_within(values[k], values[k + 1], values[k + 2], D));
}

// Whether the run's stencils that hold a cell of [from, to) keep S and D.
bool run_within(std::span<const float> run, std::size_t from, std::size_t to, double S, double D) {
    const std::size_t first = from >= 2 ? from - 2 : 0;
    const std::size_t last = std::min(run.size(), to + 2);
    for (std::size_t k = first; k < last; ++k)
        if (over_at(run, k, last, S, D)) return false;
    return true;
}

// How far beyond the stencils over their limits a stretch is solved.
constexpr std::size_t kRepairReach = 64;

// Replaces every run of the profile (cells with data between no-data) that
// the check finds over its limits by the lowest profile at or above it: the
// least raise, in sum, that makes the run keep S and D as the check judges
// the stored floats. An excess of a second difference cannot be mended by
// raising its ends alone (that passes it on, doubled, to the next window):
// the whole crest has to widen, and only a solve says how far. Each stretch
// over the limits is solved with a reach of cells on either side, which
// costs what the excess covers rather than the run's length; should a
// stretch's solve then not join the values beside it, the run is solved
// whole instead. Returns whether a value changed.
bool repair_profile(std::span<float> profile, double S, double D, float dummy, LineSolver& line) {
    const std::size_t n = profile.size();
    bool changed = false;
    std::size_t start = 0;
    while (start < n) {
        if (!is_data(profile[start], dummy)) {
            ++start;
            continue;
        }
        std::size_t end = start;
        while (end < n && is_data(profile[end], dummy)) ++end;
        const std::span<float> run = profile.subspan(start, end - start);
        start = end;
        // The stretches over the limits, from the first cell of a stencil
        // over to past the last, joined where their reaches meet.
        std::vector<std::pair<std::size_t, std::size_t>>& over = line.over;
        over.clear();
        double magnitude = 0.0;
        for (std::size_t k = 0; k < run.size(); ++k) {
            magnitude = std::max(magnitude, std::fabs(double(run[k])));
            if (!over_at(run, k, run.size(), S, D)) continue;
            if (!over.empty() && k <= over.back().second + 2 * kRepairReach)
                over.back().second = k + 3;
            else
                over.emplace_back(k, k + 3);
        }
        if (over.empty()) continue;
        // Room for the solver's tolerance and for rounding each value up.
        const double spacing = limits_check::check_spacing(2.0 * magnitude + 1.0);
        bool part_changed = false;
        auto take = [&](std::span<float> part) {
            for (std::size_t k = 0; k < part.size(); ++k) {
                const float next = raised_value(line.heights[k], dummy);
                if (next > part[k]) {
                    part[k] = next;
                    part_changed = true;
                }
            }
        };
        line.kept.assign(run.begin(), run.end());
        bool joined = true;
        for (std::size_t c = 0; c < over.size() && joined; ++c) {
            const std::size_t from = over[c].first > kRepairReach ? over[c].first - kRepairReach : 0;
            const std::size_t to = std::min(run.size(), over[c].second + kRepairReach);
            joined = from > 0 || to < run.size();
            if (!joined) break;
            const std::span<float> part = run.subspan(from, to - from);
            solve_part(part, S, D, spacing, line);
            take(part);
            joined = run_within(run, from, from + 1, S, D) && run_within(run, to - 1, to, S, D);
        }
        if (!joined) {
            std::copy(line.kept.begin(), line.kept.end(), run.begin());
            part_changed = false;
            solve_part(run, S, D, spacing, line);
            take(run);
        }
        changed = changed || part_changed;
    }
    return changed;
}

// One pass of repair_profile over the rows (direction 0) or the columns.
bool repair_profiles(GridArray& grid, const Workspace& work, const WithinLimitsParameters& p, int direction,
                     std::vector<LineSolver>& lines) {
    return profile_pass(grid, work, p, direction, [&](std::span<float> profile, double S, double D, int member) {
        return repair_profile(profile, S, D, p.dummy, lines[std::size_t(member)]);
    });
}

// The least value cell k = (i, j) may take with its neighbours held: the
// drop to each neighbour at most S, its own second differences at most D,
// and those it ends at least -D (lowering cannot break the other sides).
double least_value(std::span<const float> v, double floor, const Stencils& st, std::int64_t i, std::int64_t j,
                   double cS, double cD) {
    const std::size_t k = std::size_t(j * st.nv + i);
    double least = floor;
    auto along = [&](std::int64_t step, std::int64_t at, std::int64_t length, double S, double D) {
        auto value = [&](std::int64_t d) {
            if (at + d < 0 || at + d >= length) return std::numeric_limits<double>::quiet_NaN();
            const float x = v[std::size_t(std::int64_t(k) + d * step)];
            return is_data(x, st.dummy) ? double(x) : std::numeric_limits<double>::quiet_NaN();
        };
        const double m2 = value(-2), m1 = value(-1), p1 = value(1), p2 = value(2);
        // A comparison with NaN is false: a missing neighbour asks nothing.
        auto need = [&](double x) {
            if (x > least) least = x;
        };
        if (S < kInfinity) {
            need(m1 - S);
            need(p1 - S);
        }
        if (D < kInfinity) {
            need(0.5 * ((m1 + p1) - D));
            need((2.0 * p1 - p2) - D);
            need((2.0 * m1 - m2) - D);
        }
    };
    along(st.nv, j, st.ne, st.row_S[std::size_t(i)], st.row_D[std::size_t(i)]);
    along(1, i, st.nv, cS, cD);
    return least;
}

// Lowers every cell as far as least_value allows, in nine interleaved sets
// of cells three apart along rows and columns (no stencil holds two cells of
// one set, so each set is lowered at once, the same on any number of
// threads). Returns the sum lowered.
double lower_sweep(std::span<float> v, std::span<const float> floor, const Stencils& st,
                   const WithinLimitsParameters& p, const Workspace& work, std::vector<double>& partial) {
    const std::int64_t nv = st.nv, ne = st.ne;
    double total = 0.0;
    for (int colour = 0; colour < 9; ++colour) {
        const std::int64_t ci = colour % 3, cj = colour / 3;
        std::fill(partial.begin(), partial.end(), 0.0);
        for_columns(work, ne, nv, [&](std::int64_t j) {
            if (j % 3 != cj) return;
            const double cS = limit_in_force(p.columns.max_height_step_of(j));
            const double cD = limit_in_force(p.columns.max_step_change_of(j));
            double lowered = 0.0;
            for (std::int64_t i = ci; i < nv; i += 3) {
                const std::size_t k = std::size_t(j * nv + i);
                const float b = v[k];
                if (!is_data(b, st.dummy) || !(b > floor[k])) continue;
                const float next = raised_value(least_value(v, floor[k], st, i, j, cS, cD), st.dummy);
                if (next < b) {
                    lowered += double(b) - double(next);
                    v[k] = next;
                }
            }
            partial[std::size_t(j)] = lowered;
        });
        for (double x : partial) total += x;
    }
    return total;
}

// A dual, scaled to below 2^15, in 16 bits while a trial borrows the room
// of another: sign, five bits of exponent and ten of mantissa (a relative
// error of at most 2^-11); below 2^-16 it is 0.
std::uint16_t half_code(double v) {
    if (!(std::fabs(v) >= 0x1p-16) || !std::isfinite(v)) return 0;
    int e = 0;
    const double m = std::frexp(std::fabs(v), &e);  // |v| = m 2^e, m in [0.5, 1)
    int q = int(std::lround((2.0 * m - 1.0) * 1024.0));
    if (q == 1024) {
        q = 0;
        ++e;
    }
    const int biased = std::clamp(e + 16, 1, 31);
    return std::uint16_t((v < 0.0 ? 0x8000 : 0) | (biased << 10) | q);
}

double half_value(std::uint16_t code) {
    const int biased = (code >> 10) & 31;
    if (biased == 0) return 0.0;
    const double v = std::ldexp(1.0 + double(code & 1023) / 1024.0, biased - 17);
    return code & 0x8000 ? -v : v;
}

// The primal-dual iteration's state, all of it allocated once: per cell the
// raise over the floor and the four duals, all as floats (the raise is small
// beside the heights, so a float keeps its steps), and one byte for which
// stencils the cell holds and how many: 21 bytes. The extrapolated raise
// lives only for the few columns a step needs at once. Everything is
// evaluated in double.
class Solver {
public:
    Solver(const Stencils& st, const WithinLimitsParameters& p, const Workspace& work) : st_(st), p_(p), work_(work) {}

    // All but the duals, which allocate_dual() adds one at a time (so that
    // a coarser grid's duals can be let go as each is carried over).
    bool allocate(std::size_t n) {
        n_ = n;
        raise_ = try_array<float>(n);
        flags_ = try_array<std::uint8_t>(n);
        const bool ok = raise_ && flags_;
        members_ = pass_members(work_, st_.ne, st_.nv);
        const std::int64_t blocks =
            std::clamp<std::int64_t>(2 * std::int64_t(members_), 1, std::max<std::int64_t>(st_.ne, 1));
        block_length_ = std::max<std::int64_t>(1, (st_.ne + blocks - 1) / blocks);
        const std::size_t column = std::size_t(std::max<std::int64_t>(st_.nv, 1));
        ring_ = try_array<float>(std::size_t(work_.threads()) * 3 * column);
        edges_ = try_array<float>(std::size_t(blocks) * 4 * column);
        if (!ok || !ring_ || !edges_) return false;
        try {
            sums_.assign(std::size_t(st_.ne) * kSums, 0.0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // Dual c, all zero.
    bool allocate_dual(std::size_t c) {
        // The stencils were taken from a grid, so its counts fit.
        y_store_[c] = GridArray::allocate(std::int32_t(st_.nv), std::int32_t(st_.ne));
        if (!y_store_[c].ok()) return false;
        y_[c] = y_store_[c].values().data();
        std::fill(y_[c], y_[c] + n_, 0.0f);
        return true;
    }

    // Flags from the floor; margins from its magnitude; `start` the first
    // iterate (at or above the floor).
    void prepare(std::span<const float> floor, std::span<const float> start) {
        const std::int64_t ne = st_.ne;
        floor_ = floor;
        magnitude_ = data_magnitude(floor, st_.dummy);
        column_S_.resize(std::size_t(ne));
        column_D_.resize(std::size_t(ne));
        for (std::int64_t j = 0; j < ne; ++j) {
            column_S_[std::size_t(j)] = limit_in_force(p_.columns.max_height_step_of(j));
            column_D_[std::size_t(j)] = limit_in_force(p_.columns.max_step_change_of(j));
        }
        tighten();
        set_flags(floor, start);
        // In one thread: a cell's weight shares a byte with the stencils its
        // neighbours' weights read.
        for (std::int64_t j = 0; j < ne; ++j)
            for (std::int64_t i = 0; i < st_.nv; ++i) {
                const std::size_t k = std::size_t(j * st_.nv + i);
                flags_[k] = std::uint8_t(flags_[k] | (weight_of(k, i, j) << 4));
            }
    }

    // The limits the iteration works to: each less its share and a few float
    // spacings at the floor's magnitude.
    void tighten() {
        const std::int64_t nv = st_.nv, ne = st_.ne;
        const double spacing = limits_check::check_spacing(2.0 * magnitude_ + 1.0);
        excess_tolerance_ = kInfinity;
        auto tight = [&](double limit, double share, double spacings) {
            if (!(limit < kInfinity)) return limit;
            const double t = std::max(limit - share * limit - spacings * spacing, 0.0);
            excess_tolerance_ = std::min(excess_tolerance_, 0.5 * (limit - t));
            return t;
        };
        tight_row_S_.resize(std::size_t(nv));
        tight_row_D_.resize(std::size_t(nv));
        for (std::int64_t i = 0; i < nv; ++i) {
            tight_row_S_[std::size_t(i)] = tight(st_.row_S[std::size_t(i)], kShareS, 4.0);
            tight_row_D_[std::size_t(i)] = tight(st_.row_D[std::size_t(i)], kShareD, 8.0);
        }
        tight_column_S_.resize(std::size_t(ne));
        tight_column_D_.resize(std::size_t(ne));
        for (std::int64_t j = 0; j < ne; ++j) {
            tight_column_S_[std::size_t(j)] = tight(column_S_[std::size_t(j)], kShareS, 4.0);
            tight_column_D_[std::size_t(j)] = tight(column_D_[std::size_t(j)], kShareD, 8.0);
        }
    }

    // Which stencils start or centre at each cell, and the start.
    void set_flags(std::span<const float> floor, std::span<const float> start) {
        const std::int64_t nv = st_.nv, ne = st_.ne;
        for_columns(work_, ne, nv, [&](std::int64_t j) {
            for (std::int64_t i = 0; i < nv; ++i) {
                const std::size_t k = std::size_t(j * nv + i);
                auto data = [&](std::int64_t ii, std::int64_t jj) {
                    return ii >= 0 && jj >= 0 && ii < nv && jj < ne &&
                           is_data(floor[std::size_t(jj * nv + ii)], st_.dummy);
                };
                std::uint8_t f = 0;
                const bool here = data(i, j);
                if (here) {
                    // A stencil whose limit binds nothing is left out.
                    if (data(i, j + 1) && tight_row_S_[std::size_t(i)] < kInfinity) f |= kRowPair;
                    if (data(i + 1, j) && tight_column_S_[std::size_t(j)] < kInfinity) f |= kColumnPair;
                    if (data(i, j - 1) && data(i, j + 1) && tight_row_D_[std::size_t(i)] < kInfinity) f |= kRowWindow;
                    if (data(i - 1, j) && data(i + 1, j) && tight_column_D_[std::size_t(j)] < kInfinity)
                        f |= kColumnWindow;
                }
                flags_[k] = f;
                raise_[k] = here ? float(std::max(0.0, double(start[k]) - double(floor[k]))) : 0.0f;
            }
        });
    }

    // The column sum of |K| at cell k: what its step is divided by.
    int weight_of(std::size_t k, std::int64_t i, std::int64_t j) const {
        const std::size_t row = std::size_t(st_.nv);
        const std::uint8_t f = stencils(k);
        int w = 0;
        if (f & kRowPair) ++w;
        if (f & kColumnPair) ++w;
        if (j > 0 && (stencils(k - row) & kRowPair)) ++w;
        if (i > 0 && (stencils(k - 1) & kColumnPair)) ++w;
        if (f & kRowWindow) w += 2;
        if (f & kColumnWindow) w += 2;
        if (j > 0 && (stencils(k - row) & kRowWindow)) ++w;
        if (j + 1 < st_.ne && (stencils(k + row) & kRowWindow)) ++w;
        if (i > 0 && (stencils(k - 1) & kColumnWindow)) ++w;
        if (i + 1 < st_.nv && (stencils(k + 1) & kColumnWindow)) ++w;
        return w;
    }

    struct Figures {
        double primal = 0.0;           // sum of z - floor
        double primal_residual = 0.0;  // 2-norm of the excess over the tightened limits
        double max_excess = 0.0;       // largest excess over the tightened limits
        double dual_residual = 0.0;    // 2-norm of the negative reduced costs
        double min_reduced = kInfinity;
        double dual_tight = 0.0;  // y^T K f - b'^T |y|: the tightened programme's dual objective
        double dual_true = 0.0;   // the same with the limits themselves
        double dual_scale = 0.0;  // sum of the magnitudes in dual_true, for its rounding
        double kkt(double weight) const {
            const double gap = primal - dual_tight;
            return std::sqrt(weight * weight * primal_residual * primal_residual +
                             dual_residual * dual_residual / (weight * weight) + gap * gap);
        }
        // A proven lower bound on sum(z - floor) for every z within the
        // limits, from y scaled until every reduced cost is >= 0; with
        // `spend`, an upper bound on the optimum's sum, the other bound.
        double bound(double spend) const {
            const double slack = 1e-12 * dual_scale + 1e-9;
            const double m = std::min(0.0, min_reduced - 1e-12);
            const double scaled = dual_true / (1.0 - m);
            double b = dual_true >= 0.0 ? scaled : dual_true;
            if (spend < kInfinity) b = std::max(b, dual_true + spend * m);
            return b - slack;
        }
    };

    // The figures of the current iterate.
    Figures evaluate() {
        const std::int64_t nv = st_.nv, ne = st_.ne;
        const float* r = raise_.get();
        for_columns(work_, ne, nv, [&](std::int64_t j) {
            double s[kSums] = {0.0, 0.0, 0.0, 0.0, kInfinity, 0.0, 0.0, 0.0};
            const double cS = column_S_[std::size_t(j)], cD = column_D_[std::size_t(j)];
            const double tcS = tight_column_S_[std::size_t(j)], tcD = tight_column_D_[std::size_t(j)];
            for (std::int64_t i = 0; i < nv; ++i) {
                const std::size_t k = std::size_t(j * nv + i);
                if (!is_data(floor_[k], st_.dummy)) continue;
                const std::uint8_t f = stencils(k);
                auto F = [&](std::size_t q) { return double(floor_[q]); };
                auto R = [&](std::size_t q) { return double(r[q]); };
                s[0] += R(k);
                const double g = 1.0 + transpose_of(y_, k, i, j);
                if (g < 0.0) s[3] += g * g;
                s[4] = std::min(s[4], g);
                auto stencil = [&](double kz, double kf, double y, double b, double tb) {
                    const double e = std::fabs(kz) - tb;
                    if (e > 0.0) {
                        s[1] += e * e;
                        s[2] = std::max(s[2], e);
                    }
                    s[5] += y * kf - tb * std::fabs(y);
                    s[6] += y * kf - b * std::fabs(y);
                    s[7] += std::fabs(y * kf) + b * std::fabs(y);
                };
                const std::size_t row = std::size_t(nv);
                const std::size_t I = std::size_t(i);
                // K z = K floor + K raise, each in double.
                if (f & kRowPair) {
                    const double kf = F(k + row) - F(k);
                    stencil(kf + (R(k + row) - R(k)), kf, double(y_[0][k]), st_.row_S[I], tight_row_S_[I]);
                }
                if (f & kColumnPair) {
                    const double kf = F(k + 1) - F(k);
                    stencil(kf + (R(k + 1) - R(k)), kf, double(y_[1][k]), cS, tcS);
                }
                if (f & kRowWindow) {
                    const double kf = (F(k + row) - 2.0 * F(k)) + F(k - row);
                    stencil(kf + ((R(k + row) - 2.0 * R(k)) + R(k - row)), kf, double(y_[2][k]), st_.row_D[I],
                            tight_row_D_[I]);
                }
                if (f & kColumnWindow) {
                    const double kf = (F(k + 1) - 2.0 * F(k)) + F(k - 1);
                    stencil(kf + ((R(k + 1) - 2.0 * R(k)) + R(k - 1)), kf, double(y_[3][k]), cD, tcD);
                }
            }
            std::copy(s, s + kSums, sums_.begin() + std::ptrdiff_t(std::size_t(j) * kSums));
        });
        Figures fig;
        for (std::int64_t j = 0; j < ne; ++j) {
            const double* s = sums_.data() + std::size_t(j) * kSums;
            fig.primal += s[0];
            fig.primal_residual += s[1];
            fig.max_excess = std::max(fig.max_excess, s[2]);
            fig.dual_residual += s[3];
            fig.min_reduced = std::min(fig.min_reduced, s[4]);
            fig.dual_tight += s[5];
            fig.dual_true += s[6];
            fig.dual_scale += s[7];
        }
        fig.primal_residual = std::sqrt(fig.primal_residual);
        fig.dual_residual = std::sqrt(fig.dual_residual);
        return fig;
    }

    // One iteration with primal weight `w`. With `measure`, the lengths of
    // its primal and dual moves are added to `moved`.
    //
    // The primal and dual updates run in one pass over the columns, the dual
    // update of a column one column behind its primal one: it needs the
    // extrapolated raise of the columns on either side, and the primal update
    // of a column reads the old duals of its neighbours. So the extrapolated
    // raise is kept for three columns only, not for the grid. The columns are
    // cut into blocks; a block's first and last columns wait for their
    // neighbours' extrapolation, kept for them, and their duals are updated
    // after every block's pass. Each value is computed from the same inputs
    // as in a primal pass over the grid followed by a dual pass, whatever
    // the blocks.
    void step(double w, bool measure, std::pair<double, double>& moved) {
        const std::int64_t ne = st_.ne;
        const std::size_t column = std::size_t(st_.nv);
        const std::int64_t length = block_length_, blocks = (ne + length - 1) / length;
        auto block_end = [&](std::int64_t r) { return std::min(ne, (r + 1) * length); };
        // Slots 0 and 1 hold a block's first two columns, 2 and 3 its last two.
        auto edge = [&](std::int64_t r, std::size_t slot) {
            return edges_.get() + (std::size_t(r) * 4 + slot) * column;
        };
        auto edge_of = [&](std::int64_t c) -> const float* {
            if (c < 0 || c >= ne) return nullptr;
            const std::int64_t r = c / length, first = r * length;
            return c - first < 2 ? edge(r, std::size_t(c - first)) : edge(r, std::size_t(2 + c - (block_end(r) - 2)));
        };
        work_.team().for_each(blocks, members_, [&](std::int64_t r, int member) {
            const std::int64_t first = r * length, end = block_end(r);
            float* ring = ring_.get() + std::size_t(member) * 3 * column;
            auto ring_of = [&](std::int64_t c) { return ring + std::size_t(c % 3) * column; };
            for (std::int64_t j = first; j < end; ++j) {
                float* bar = ring_of(j);
                primal_column(j, w, measure, bar);
                if (j - first < 2) std::copy(bar, bar + column, edge(r, std::size_t(j - first)));
                if (j >= end - 2) std::copy(bar, bar + column, edge(r, std::size_t(2 + j - (end - 2))));
                const std::int64_t d = j - 1;
                if (d > first && d < end - 1) dual_column(d, w, measure, ring_of(d - 1), ring_of(d), bar);
            }
        });
        work_.team().for_each(blocks, members_, [&](std::int64_t r, int) {
            const std::int64_t first = r * length, last = block_end(r) - 1;
            dual_column(first, w, measure, edge_of(first - 1), edge_of(first), edge_of(first + 1));
            if (last != first) dual_column(last, w, measure, edge_of(last - 1), edge_of(last), edge_of(last + 1));
        });
        if (!measure) return;
        double dz = 0.0, dy = 0.0;
        for (std::int64_t j = 0; j < ne; ++j) {
            dz += sums_[std::size_t(j) * kSums];
            dy += sums_[std::size_t(j) * kSums + 1];
        }
        moved.first += std::sqrt(dz);
        moved.second += std::sqrt(dy);
    }

    // The height of cell k (floor plus raise).
    double z(std::size_t k) const { return double(floor_[k]) + double(raise_[k]); }
    // The iterate set from outside, for a start carried from a coarser grid.
    void set_height(std::size_t k, double z) { raise_[k] = float(std::max(0.0, z - double(floor_[k]))); }
    float y_at(std::size_t c, std::size_t k) const { return y_[c][k]; }
    void set_dual(std::size_t c, std::size_t k, double y) { y_[c][k] = float(y); }
    // The stencils at cell k, and kData when it holds data.
    std::uint8_t flags_at(std::size_t k) const {
        return std::uint8_t(stencils(k) | (is_data(floor_[k], st_.dummy) ? kData : 0));
    }
    // Room for a grid of values between calls of iterate(): the window duals
    // are packed two to a float at half precision (each scaled by a power of
    // two that keeps its largest within range), and the array that frees is
    // lent out. take_back() unpacks them; the iteration goes on from duals
    // rounded to about 3 significant digits, which it corrects as it goes.
    GridArray lend_room() {
        for (std::size_t c = 2; c < 4; ++c) {
            double largest = 0.0;
            for (std::size_t k = 0; k < n_; ++k) largest = std::max(largest, std::fabs(double(y_[c][k])));
            packed_scale_[c - 2] = largest > 0.0 ? std::ldexp(1.0, std::ilogb(largest) - 14) : 1.0;
        }
        float* row = y_[2];
        const float* column = y_[3];
        for_columns(work_, st_.ne, st_.nv, [&](std::int64_t j) {
            for (std::int64_t i = 0; i < st_.nv; ++i) {
                const std::size_t k = std::size_t(j * st_.nv + i);
                const std::uint32_t word = std::uint32_t(half_code(double(row[k]) / packed_scale_[0])) |
                                           std::uint32_t(half_code(double(column[k]) / packed_scale_[1])) << 16;
                std::memcpy(&row[k], &word, sizeof word);
            }
        });
        y_[3] = nullptr;
        return std::move(y_store_[3]);
    }
    void take_back(GridArray room) {
        y_store_[3] = std::move(room);
        y_[3] = y_store_[3].values().data();
        float* row = y_[2];
        float* column = y_[3];
        for_columns(work_, st_.ne, st_.nv, [&](std::int64_t j) {
            for (std::int64_t i = 0; i < st_.nv; ++i) {
                const std::size_t k = std::size_t(j * st_.nv + i);
                std::uint32_t word = 0;
                std::memcpy(&word, &row[k], sizeof word);
                row[k] = float(half_value(std::uint16_t(word & 0xffffu)) * packed_scale_[0]);
                column[k] = float(half_value(std::uint16_t(word >> 16)) * packed_scale_[1]);
            }
        });
    }
    // What the iterate may still exceed the tightened limits by and land
    // within the limits themselves.
    double excess_tolerance() const { return excess_tolerance_; }

private:
    static constexpr std::size_t kSums = 8;
    static constexpr double kShareS = 2e-3, kShareD = 1e-2;

    std::uint8_t stencils(std::size_t k) const { return std::uint8_t(flags_[k] & kStencils); }

    // The primal update of column j, its extrapolated raise into `bar`.
    void primal_column(std::int64_t j, double w, bool measure, float* bar) {
        const std::int64_t nv = st_.nv;
        double dz = 0.0;
        for (std::int64_t i = 0; i < nv; ++i) {
            const std::size_t k = std::size_t(j * nv + i);
            bar[i] = 0.0f;
            if (!is_data(floor_[k], st_.dummy)) continue;
            const double old = raise_[k];
            double next = 0.0;
            if (const int weight = flags_[k] >> 4; weight > 0) {
                const double g = 1.0 + transpose_of(y_, k, i, j);
                next = std::max(0.0, old - g / (w * double(weight)));
            }
            const float stored = float(next);
            raise_[k] = stored;
            bar[i] = float(2.0 * double(stored) - old);
            if (measure) {
                const double d = double(stored) - old;
                dz += d * d;
            }
        }
        sums_[std::size_t(j) * kSums] = dz;
    }

    // The dual update of column j from the extrapolated raise of columns
    // j - 1, j and j + 1 (null beyond the grid, where no stencil reaches).
    void dual_column(std::int64_t j, double w, bool measure, const float* before, const float* here,
                     const float* after) {
        const std::int64_t nv = st_.nv;
        const double pair_step = w / 2.0, window_step = w / 4.0;
        const double tcS = tight_column_S_[std::size_t(j)], tcD = tight_column_D_[std::size_t(j)];
        const std::size_t row = std::size_t(nv);
        double moved_y = 0.0;
        auto update = [&](float& y, double next) {
            const float stored = float(next);
            if (measure) {
                const double d = double(stored) - double(y);
                moved_y += d * d;
            }
            y = stored;
        };
        for (std::int64_t i = 0; i < nv; ++i) {
            const std::size_t k = std::size_t(j * nv + i);
            const std::uint8_t f = stencils(k);
            if (f == 0) continue;
            const std::size_t I = std::size_t(i);
            auto Z = [&](std::size_t q, const float* bar, std::size_t at) {
                return double(floor_[q]) + double(bar[at]);
            };
            const double zk = Z(k, here, I);
            const double zn = f & (kRowPair | kRowWindow) ? Z(k + row, after, I) : 0.0;
            const double zp = f & kRowWindow ? Z(k - row, before, I) : 0.0;
            const double zd = f & (kColumnPair | kColumnWindow) ? Z(k + 1, here, I + 1) : 0.0;
            const double zu = f & kColumnWindow ? Z(k - 1, here, I - 1) : 0.0;
            if (f & kRowPair)
                update(y_[0][k], soft_threshold(double(y_[0][k]) + pair_step * (zn - zk), pair_step * tight_row_S_[I]));
            if (f & kColumnPair)
                update(y_[1][k], soft_threshold(double(y_[1][k]) + pair_step * (zd - zk), pair_step * tcS));
            if (f & kRowWindow)
                update(y_[2][k], soft_threshold(double(y_[2][k]) + window_step * ((zn - 2.0 * zk) + zp),
                                                window_step * tight_row_D_[I]));
            if (f & kColumnWindow)
                update(y_[3][k],
                       soft_threshold(double(y_[3][k]) + window_step * ((zd - 2.0 * zk) + zu), window_step * tcD));
        }
        sums_[std::size_t(j) * kSums + 1] = moved_y;
    }

    // (K^T y) at cell k = (i, j).
    template <class Duals>
    double transpose_of(const Duals& y, std::size_t k, std::int64_t i, std::int64_t j) const {
        const std::size_t row = std::size_t(st_.nv);
        auto Y = [&](std::size_t c, std::size_t q) { return double(y[c][q]); };
        double g = -Y(0, k) - Y(1, k) - 2.0 * Y(2, k) - 2.0 * Y(3, k);
        if (j > 0) g += Y(0, k - row) + Y(2, k - row);
        if (j + 1 < st_.ne) g += Y(2, k + row);
        if (i > 0) g += Y(1, k - 1) + Y(3, k - 1);
        if (i + 1 < st_.nv) g += Y(3, k + 1);
        return g;
    }

    const Stencils& st_;
    const WithinLimitsParameters& p_;
    const Workspace& work_;
    std::size_t n_ = 0;
    std::span<const float> floor_;
    std::unique_ptr<float[]> raise_;
    // The extrapolated raise of three columns per thread, and of each
    // block's first and last two columns.
    std::unique_ptr<float[]> ring_, edges_;
    double packed_scale_[2] = {1.0, 1.0};
    int members_ = 1;
    std::int64_t block_length_ = 1;
    GridArray y_store_[4];  // grids, for their huge pages and so that one can be lent as room
    float* y_[4] = {nullptr, nullptr, nullptr, nullptr};
    std::unique_ptr<std::uint8_t[]> flags_;  // the stencils below, the weight above
    std::vector<double> tight_row_S_, tight_row_D_, tight_column_S_, tight_column_D_, column_S_, column_D_;
    std::vector<double> sums_;
    double excess_tolerance_ = kInfinity;
    double magnitude_ = 0.0;
};

// The stage's progress. How much work the search takes is not known ahead,
// so each stretch of iterations and its trial mend take half of what is left
// of the bar: it moves all along and never claims an end it cannot see.
struct Bar {
    ProgressSink* sink = nullptr;
    std::int32_t shown = -1;
    double lo = 0.0, hi = 1.0;  // the span `part` moves over
    void at(double share) {
        if (!sink) return;
        const std::int32_t position = std::clamp(truncate_to_i32(100.0 * share), 0, 100);
        if (position <= shown) return;
        shown = position;
        sink->set_position(position);
    }
    void part(double share) { at(lo + std::clamp(share, 0.0, 1.0) * (hi - lo)); }
    void span(double from, double to) {
        lo = from;
        hi = to;
    }
};

// The iteration's schedule: restarts on the KKT error as first-order LP
// solvers do, and the primal weight balanced at each.
struct Schedule {
    static constexpr std::int32_t kEvery = 64;
    static constexpr std::int32_t kFirstStretch = 256;
    static constexpr double kLeastWeight = 0.3, kGreatestWeight = 30.0;
    double weight = 1.0;
    double kkt_restart = 0.0, kkt_previous = 0.0;
    std::int32_t since_restart = 0, settled = 0;
    double settled_primal = kInfinity;
    // The primal and dual moves of the measured steps since the restart.
    std::pair<double, double> moved{0.0, 0.0};
};

// Iterates until the gap of the tightened programme is closed (and, with
// `need_feasible`, the iterate keeps its limits closely), or a feasible
// iterate stops improving, or the iterations run out. Returns the figures of
// the iterate left current.
Solver::Figures iterate(Solver& solver, Schedule& sc, const LowestParameters& parameters, bool need_feasible,
                        std::int32_t until, double cells, LowestResult& result, Bar& bar) {
    // How long the iterate has been settled carries over from the last call.
    Solver::Figures fig = solver.evaluate();
    const std::int32_t from = result.iterations;
    while (result.iterations < until) {
        // The last step of each block is measured, for the primal weight.
        for (std::int32_t t = 0; t < Schedule::kEvery; ++t) solver.step(sc.weight, t + 1 == Schedule::kEvery, sc.moved);
        result.iterations += Schedule::kEvery;
        sc.since_restart += Schedule::kEvery;
        fig = solver.evaluate();
        const double kkt = fig.kkt(sc.weight);
        const double bound = fig.dual_tight / (1.0 - std::min(0.0, fig.min_reduced));
        const double gap = (fig.primal - bound) / std::max(fig.primal, 1e-9 * cells);
        bar.part(double(result.iterations - from) / double(std::max(until - from, 1)));
        // A feasible iterate that stopped improving is taken too: the bound
        // may lag behind, and says so.
        const bool feasible = fig.max_excess <= solver.excess_tolerance();
        sc.settled = feasible && std::fabs(fig.primal - sc.settled_primal) <= 2e-4 * fig.primal ? sc.settled + 1 : 0;
        if (sc.settled == 0) sc.settled_primal = fig.primal;
        if ((gap <= parameters.target_gap && (feasible || !need_feasible)) || (feasible && sc.settled >= 16))
            return fig;
        const bool restart =
            kkt <= 0.2 * sc.kkt_restart || (kkt <= 0.8 * sc.kkt_restart && kkt > sc.kkt_previous) ||
            sc.since_restart >= std::max<std::int32_t>(Schedule::kEvery, std::int32_t(0.36 * result.iterations));
        sc.kkt_previous = kkt;
        if (!restart) continue;
        const auto [dz, dy] = sc.moved;
        // Held within a range: where most cells rest on their floor the dual
        // moves far more than the primal, and an unbounded weight freezes it.
        if (dz > 1e-10 && dy > 1e-10)
            sc.weight = std::clamp(std::exp(0.5 * std::log(dy / dz) + 0.5 * std::log(sc.weight)),
                                   Schedule::kLeastWeight, Schedule::kGreatestWeight);
        sc.moved = {0.0, 0.0};
        ++result.restarts;
        sc.since_restart = 0;
        sc.kkt_restart = kkt;
        sc.kkt_previous = kkt;
    }
    return fig;
}

// A coarse copy of the programme: cells twice as wide, each holding the
// highest floor of its 2 x 2 block, with S doubled and D quadrupled (the same
// slope and curvature at twice the spacing). Its solution, carried back to
// the finer grid, sets the far-reaching part of the surface (a cap over a
// high peak spans tens of cells, which the iteration alone moves across
// slowly), so the finer grid's iteration starts near its optimum.
struct CoarseLevel {
    GridArray floor;
    std::vector<float> row_S, row_D, column_S, column_D;
    WithinLimitsParameters p;
};

std::optional<CoarseLevel> coarsen(std::span<const float> floor, std::int64_t nv, std::int64_t ne,
                                   const WithinLimitsParameters& p) {
    const std::int64_t cv = (nv + 1) / 2, ce = (ne + 1) / 2;
    CoarseLevel c;
    c.floor = GridArray::allocate(std::int32_t(cv), std::int32_t(ce));
    if (!c.floor.ok()) return std::nullopt;
    const std::span<float> out = c.floor.values();
    for (std::int64_t J = 0; J < ce; ++J)
        for (std::int64_t I = 0; I < cv; ++I) {
            float best = -FLT_MAX;
            bool any = false;
            for (std::int64_t j = 2 * J; j < std::min(ne, 2 * J + 2); ++j)
                for (std::int64_t i = 2 * I; i < std::min(nv, 2 * I + 2); ++i) {
                    const float f = floor[std::size_t(j * nv + i)];
                    if (!is_data(f, p.dummy)) continue;
                    best = any ? std::max(best, f) : f;
                    any = true;
                }
            out[std::size_t(J * cv + I)] = any ? best : p.dummy;
        }
    try {
        c.row_S.resize(std::size_t(cv));
        c.row_D.resize(std::size_t(cv));
        c.column_S.resize(std::size_t(ce));
        c.column_D.resize(std::size_t(ce));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    for (std::int64_t I = 0; I < cv; ++I) {
        c.row_S[std::size_t(I)] = 2.0f * p.rows.max_height_step_of(2 * I);
        c.row_D[std::size_t(I)] = 4.0f * p.rows.max_step_change_of(2 * I);
    }
    for (std::int64_t J = 0; J < ce; ++J) {
        c.column_S[std::size_t(J)] = 2.0f * p.columns.max_height_step_of(2 * J);
        c.column_D[std::size_t(J)] = 4.0f * p.columns.max_step_change_of(2 * J);
    }
    c.p = p;
    c.p.rows.max_height_step_by_profile = c.row_S;
    c.p.rows.max_step_change_by_profile = c.row_D;
    c.p.columns.max_height_step_by_profile = c.column_S;
    c.p.columns.max_step_change_by_profile = c.column_D;
    return c;
}

// What a coarse grid's iteration ended with.
struct CoarseIterate {
    std::int64_t nv = 0, ne = 0;
    std::vector<float> z;
    std::vector<float> y[4];
    std::vector<std::uint8_t> flags;
    double weight = 1.0;
};

// The field's bilinear value at (u, v) in its own cell indices, from the
// cells holding `mask` only; `any` says whether one did.
template <class Field>
double sample(const CoarseIterate& c, const Field& field, std::uint8_t mask, double u, double v, bool& any) {
    const double fu = std::floor(u), fv = std::floor(v);
    const std::int64_t I0 = std::int64_t(fu), J0 = std::int64_t(fv);
    const double tu = u - fu, tv = v - fv;
    double sum = 0.0, weight = 0.0;
    for (std::int64_t dj = 0; dj < 2; ++dj)
        for (std::int64_t di = 0; di < 2; ++di) {
            const std::int64_t I = I0 + di, J = J0 + dj;
            if (I < 0 || J < 0 || I >= c.nv || J >= c.ne) continue;
            const std::size_t K = std::size_t(J * c.nv + I);
            if (!(c.flags[K] & mask)) continue;
            const double w = (di ? tu : 1.0 - tu) * (dj ? tv : 1.0 - tv);
            if (!(w > 0.0)) continue;
            sum += w * double(field[K]);
            weight += w;
        }
    any = weight > 0.0;
    return any ? sum / weight : 0.0;
}

// Carries the coarse iterate onto the finer grid as its start: heights by
// bilinear interpolation between cell centres (which keeps a coarse surface's
// steps and second differences within the finer limits), never below the
// start already set (the least surface any solution lies above); then each
// dual, scaled to the finer grid's units (a pair's by 2, a window's by 4),
// allocated as it is carried and the coarse one let go. False when memory
// ran short.
bool prolong(CoarseIterate& c, Solver& fine, std::int64_t nv, std::int64_t ne, const Workspace& work) {
    // Where each dual is sampled from, in coarse cell indices beyond the
    // cell's centre, and its scale.
    constexpr std::uint8_t kMasks[4] = {kRowPair, kColumnPair, kRowWindow, kColumnWindow};
    constexpr double kDu[4] = {0.0, -0.25, 0.0, 0.0}, kDv[4] = {-0.25, 0.0, 0.0, 0.0};
    constexpr double kScale[4] = {2.0, 2.0, 4.0, 4.0};
    auto each_cell = [&](auto&& body) {
        for_columns(work, ne, nv, [&](std::int64_t j) {
            for (std::int64_t i = 0; i < nv; ++i) {
                const std::size_t k = std::size_t(j * nv + i);
                const std::uint8_t f = fine.flags_at(k);
                if (f & kData) body(k, f, 0.5 * double(i) - 0.25, 0.5 * double(j) - 0.25);
            }
        });
    };
    each_cell([&](std::size_t k, std::uint8_t, double u, double v) {
        bool any = false;
        const double z = sample(c, c.z, kData, u, v, any);
        if (any) fine.set_height(k, std::max(fine.z(k), z));
    });
    std::vector<float>().swap(c.z);
    for (std::size_t d = 0; d < 4; ++d) {
        if (!fine.allocate_dual(d)) return false;
        each_cell([&](std::size_t k, std::uint8_t f, double u, double v) {
            bool any = false;
            if (f & kMasks[d])
                fine.set_dual(d, k, kScale[d] * sample(c, c.y[d], kMasks[d], u + kDu[d], v + kDv[d], any));
        });
        std::vector<float>().swap(c.y[d]);
    }
    return true;
}

struct CoarseSettings {
    std::int64_t smallest = 16;  // a grid with a side shorter than twice this is not coarsened
    std::int32_t iterations = 2000;
    double target_gap = 0.01;
    double weight_carry = 2.0;
};

// Solves the coarse copy of the programme loosely (itself started from a
// coarser copy while it is large enough). Returns false, with `out` unset,
// when the grid is too small to coarsen or memory ran short: the finer grid
// then starts from its own least surface.
bool solve_coarse(std::span<const float> floor, std::int64_t nv, std::int64_t ne, const WithinLimitsParameters& p,
                  const Workspace& work, const CoarseSettings& settings, LowestResult& result, CoarseIterate& out);

// Allocates and starts the iteration on a grid: from the least surface
// keeping S and the valley side of D, raised to the coarser grid's solution
// where there is one, which is solved first so that its arrays are gone
// before this grid's are had. `start` holds the floor on entry and the
// closed start on return. False when memory ran short.
bool start_solver(std::span<const float> floor, GridArray& start, const Workspace& work, WithinScratch& scratch,
                  const WithinLimitsParameters& p, const CoarseSettings& settings, Solver& solver, Schedule& schedule,
                  LowestResult& result) {
    const std::int64_t nv = start.nv(), ne = start.ne();
    CoarseIterate coarser;
    const bool carried = solve_coarse(floor, nv, ne, p, work, settings, result, coarser);
    close_slopes_and_pits(start, work, scratch, p, 2 * std::int64_t(std::max(p.max_rounds, 1)));
    if (!solver.allocate(start.size())) return false;
    solver.prepare(floor, start.values());
    if (!carried) {
        for (std::size_t d = 0; d < 4; ++d)
            if (!solver.allocate_dual(d)) return false;
    } else {
        if (!prolong(coarser, solver, nv, ne, work)) return false;
        schedule.weight =
            std::clamp(coarser.weight * settings.weight_carry, Schedule::kLeastWeight, Schedule::kGreatestWeight);
    }
    schedule.kkt_restart = schedule.kkt_previous = solver.evaluate().kkt(schedule.weight);
    return true;
}

// Solves the coarse copy of the programme loosely (itself started from a
// coarser copy while it is large enough). Returns false, with `out` unset,
// when the grid is too small to coarsen or memory ran short: the finer grid
// then starts from its own least surface.
bool solve_coarse(std::span<const float> floor, std::int64_t nv, std::int64_t ne, const WithinLimitsParameters& p,
                  const Workspace& work, const CoarseSettings& settings, LowestResult& result, CoarseIterate& out) {
    if (std::min(nv, ne) < 2 * settings.smallest) return false;
    std::optional<CoarseLevel> level = coarsen(floor, nv, ne, p);
    if (!level) return false;
    const std::int64_t cv = level->floor.nv(), ce = level->floor.ne();
    const std::size_t cells = level->floor.size();
    GridArray start = GridArray::allocate(std::int32_t(cv), std::int32_t(ce));
    std::optional<WithinScratch> scratch =
        WithinScratch::allocate(work.threads(), std::size_t(std::max(cv, ce)), cells);
    if (!start.ok() || !scratch) return false;
    std::copy(level->floor.values().begin(), level->floor.values().end(), start.values().begin());
    const Stencils st(level->floor, level->p);
    Solver solver(st, level->p, work);
    Schedule schedule;
    if (!start_solver(level->floor.values(), start, work, *scratch, level->p, settings, solver, schedule, result))
        return false;
    LowestParameters parameters;
    parameters.limits = level->p;
    parameters.target_gap = settings.target_gap;
    parameters.max_iterations = settings.iterations;
    LowestResult counts;
    double data_cells = 0.0;
    for (float v : level->floor.values())
        if (is_data(v, p.dummy)) data_cells += 1.0;
    Bar quiet;
    iterate(solver, schedule, parameters, false, settings.iterations, data_cells, counts, quiet);
    result.coarse_iterations += counts.iterations;
    ++result.levels;
    try {
        out.nv = cv;
        out.ne = ce;
        out.z.resize(cells);
        out.flags.resize(cells);
        for (auto& y : out.y) y.resize(cells);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (std::size_t k = 0; k < cells; ++k) {
        out.z[k] = float(solver.z(k));
        out.flags[k] = solver.flags_at(k);
        for (std::size_t c = 0; c < 4; ++c) out.y[c][k] = solver.y_at(c, k);
    }
    out.weight = schedule.weight;
    return true;
}

// A lower bound on the raise of every surface within the limits: the least
// surface keeping S and the valley side of D lies below each of them (those
// constraints alone are closed under the pointwise minimum), so its raise
// bounds theirs. It is closed here with both limits loosened by 16 float
// spacings at the floor's magnitude, more than the closure's rounding up of
// each value can add, so that the stored floats stay at or below the exact
// least surface of the limits themselves. `work_grid` holds the floor on
// entry.
double closure_bound(GridArray& work_grid, std::span<const float> floor, const Workspace& work, WithinScratch& scratch,
                     const WithinLimitsParameters& p, std::int64_t max_passes) {
    const double magnitude = data_magnitude(floor, p.dummy);
    const double margin = 16.0 * limits_check::check_spacing(2.0 * magnitude + 1.0);
    auto loosened = [&](float limit) {
        if (!(double(limit) >= 0.0) || !std::isfinite(limit)) return limit;
        float v = float(double(limit) + margin);
        if (double(v) < double(limit) + margin) v = std::nextafter(v, std::numeric_limits<float>::infinity());
        return v;
    };
    const std::int64_t nv = work_grid.nv(), ne = work_grid.ne();
    std::vector<float> rS(std::size_t{std::size_t(nv)}), rD(rS.size()), cS(std::size_t{std::size_t(ne)}), cD(cS.size());
    for (std::int64_t i = 0; i < nv; ++i) {
        rS[std::size_t(i)] = loosened(p.rows.max_height_step_of(i));
        rD[std::size_t(i)] = loosened(p.rows.max_step_change_of(i));
    }
    for (std::int64_t j = 0; j < ne; ++j) {
        cS[std::size_t(j)] = loosened(p.columns.max_height_step_of(j));
        cD[std::size_t(j)] = loosened(p.columns.max_step_change_of(j));
    }
    WithinLimitsParameters loose = p;
    loose.rows.max_height_step_by_profile = rS;
    loose.rows.max_step_change_by_profile = rD;
    loose.columns.max_height_step_by_profile = cS;
    loose.columns.max_step_change_by_profile = cD;
    // Unfinished, the closure is still below its end, so a bound all the same.
    close_slopes_and_pits(work_grid, work, scratch, loose, max_passes);
    return raise_over(work_grid.values(), floor, p.dummy);
}

// A mend gives up after solving this many times the grid's cells, or this
// many rounds.
constexpr double kMendWork = 100.0;
constexpr int kMostMendRounds = 2000;

struct Finishing {
    GridArray& grid;
    std::span<const float> floor;
    const Stencils& st;
    const WithinLimitsParameters& p;
    const Workspace& work;
    WithinScratch& scratch;
    std::int64_t max_passes;
};

// The iterate rounded up onto floats, never below the floor, into `trial`,
// then mended there. Returns whether the check passes.
bool round_and_mend(const Finishing& fin, GridArray& trial, const Solver& solver, LowestResult& result, Bar& bar) {
    const std::span<float> values = trial.values();
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = is_data(fin.floor[k], fin.p.dummy) ? std::max(fin.floor[k], raised_value(solver.z(k), fin.p.dummy))
                                                       : fin.floor[k];
    std::vector<LineSolver> lines(std::size_t(fin.work.threads()));
    close_slopes_and_pits(trial, fin.work, fin.scratch, fin.p, fin.max_passes);
    // The first rounds solve most runs; later ones only the few stretches
    // still over, so what bounds the mend is the cells solved, not the rounds.
    const double budget = kMendWork * double(values.size());
    double solved = 0.0;
    for (int round = 0; round < kMostMendRounds && solved <= budget; ++round, ++result.mend_rounds) {
        bar.part(std::max(double(round) / double(kMostMendRounds), solved / budget));
        if (surface_within(values, fin.st, fin.p, fin.work)) return true;
        repair_profiles(trial, fin.work, fin.p, round % 2, lines);
        for (LineSolver& line : lines) {
            solved += double(line.solved);
            line.solved = 0;
        }
    }
    return surface_within(values, fin.st, fin.p, fin.work);
}

// The greedy limits stage, and a level plane at the highest floor should
// even that not pass the check.
void fall_back(const Finishing& fin, LowestResult& result) {
    const std::span<float> values = fin.grid.values();
    result.finish = LowestFinish::Greedy;
    enforce_limits(fin.grid, fin.work, fin.scratch, fin.p);
    if (surface_within(values, fin.st, fin.p, fin.work)) return;
    result.finish = LowestFinish::Plane;
    float top = -FLT_MAX;
    for (float v : fin.floor)
        if (is_data(v, fin.p.dummy)) top = std::max(top, v);
    for (std::size_t k = 0; k < values.size(); ++k)
        if (is_data(fin.floor[k], fin.p.dummy)) values[k] = top;
}

// Lowers what the margins, the mending or a fallback left above the limits'
// reach; kept only if the check still passes (it does by construction, but
// the check has the last word).
void polish(const Finishing& fin) {
    const std::span<float> values = fin.grid.values();
    std::vector<double> partial(std::size_t(fin.grid.ne()));
    GridArray kept = GridArray::allocate(fin.grid.nv(), fin.grid.ne());
    if (!kept.ok()) return;
    std::copy(values.begin(), values.end(), kept.values().begin());
    double first = -1.0;
    for (int sweep = 0; sweep < 400; ++sweep) {
        const double lowered = lower_sweep(values, fin.floor, fin.st, fin.p, fin.work, partial);
        if (first < 0.0) first = lowered;
        if (!(lowered > 1e-3 * first) || !(lowered > 0.0)) break;
    }
    if (!surface_within(values, fin.st, fin.p, fin.work))
        std::copy(kept.values().begin(), kept.values().end(), values.begin());
}

// What the search for the lowest mended surface found: the sum of its raise
// (infinite when no iterate mended), the best proven bound on that sum, and
// the figures of the last iterate.
struct Search {
    double best_raise = kInfinity;
    double bound = -kInfinity;
    Solver::Figures fig;
};

// The iterate is rounded and mended into a surface within the limits after
// each stretch of iterations, each stretch twice the last, and the lowest
// such surface is kept in the finish's grid. It stops when the surface is
// within the target of the bound, when a stretch gained less than a small
// share, or when the iterations run out.
struct Searching {
    const Finishing& fin;
    Solver& solver;
    Schedule& schedule;
    const LowestParameters& parameters;
    double cells;  // with data
    LowestResult& result;
    Bar& bar;
};

void search_lowest(const Searching& in, Search& out) {
    const Finishing& fin = in.fin;
    Solver& solver = in.solver;
    const LowestParameters& parameters = in.parameters;
    LowestResult& result = in.result;
    const double cells = in.cells;
    // The trial is mended in room the iteration lends.
    auto trial = [&] {
        GridArray room = solver.lend_room();
        const std::span<float> values = room.values();
        if (round_and_mend(fin, room, solver, result, in.bar)) {
            const double raise = raise_over(values, fin.floor, fin.p.dummy);
            if (raise < out.best_raise) {
                out.best_raise = raise;
                std::copy(values.begin(), values.end(), fin.grid.values().begin());
            }
        }
        solver.take_back(std::move(room));
    };
    out.fig = solver.evaluate();
    int stalled = 0;
    for (std::int32_t stretch = Schedule::kFirstStretch; result.iterations < parameters.max_iterations; stretch *= 2) {
        const double before = out.best_raise;
        const std::int32_t until =
            std::int32_t(std::min<std::int64_t>(std::int64_t(result.iterations) + stretch, parameters.max_iterations));
        const double done = in.bar.hi;
        in.bar.span(done, done + 0.25 * (1.0 - done));
        out.fig = iterate(solver, in.schedule, parameters, true, until, cells, result, in.bar);
        out.bound = std::max(out.bound, out.fig.bound(out.best_raise));
        in.bar.span(in.bar.hi, done + 0.5 * (1.0 - done));
        trial();
        if (!(out.best_raise < kInfinity)) continue;  // nothing mended yet: iterate on
        if (result.iterations < until) break;         // the iteration met its own target
        if (out.best_raise - out.bound <= parameters.target_gap * out.best_raise) break;
        // Where iterations cost little (a small grid) the stall stops nothing
        // before this much work.
        stalled =
            before < kInfinity && before - out.best_raise <= parameters.stall_share * out.best_raise ? stalled + 1 : 0;
        if (stalled >= 1 && double(result.iterations) * cells >= kLeastCellIterations) break;
    }
}

}  // namespace

LowestResult lowest_surface(GridArray& grid, const Workspace& work, const LowestParameters& parameters,
                            ProgressSink* progress) {
    LowestResult result;
    const WithinLimitsParameters& p = parameters.limits;
    const Stencils st(grid, p);
    Bar bar{progress};
    bar.at(0.0);
    const std::span<float> values = grid.values();
    for (float v : values)
        if (is_data(v, p.dummy)) ++result.cells;
    // No data, or a floor within the limits: its own lowest surface.
    if (result.cells > 0 && surface_within(values, st, p, work)) {
        result.finish = LowestFinish::Floor;
        result.bound_valid = true;
    }
    if (result.cells == 0 || result.finish == LowestFinish::Floor) {
        bar.at(1.0);
        return result;
    }
    const std::size_t longest = std::size_t(std::max({grid.ne(), grid.nv(), 0}));
    std::optional<WithinScratch> scratch = WithinScratch::allocate(work.threads(), longest, grid.size());
    GridArray floor = GridArray::allocate(grid.nv(), grid.ne());
    if (!scratch || !floor.ok()) {
        result.out_of_memory = true;
        return result;
    }
    std::copy(values.begin(), values.end(), floor.values().begin());
    const Finishing fin{grid, floor.values(), st, p, work, *scratch, 2 * std::int64_t(std::max(p.max_rounds, 1))};
    const double cells = double(result.cells);
    Search search;
    {
        // The iteration's arrays live only here, so that the finish has
        // their memory.
        Solver solver(st, p, work);
        Schedule schedule;
        if (!start_solver(floor.values(), grid, work, *scratch, p, CoarseSettings{}, solver, schedule, result)) {
            std::copy(floor.values().begin(), floor.values().end(), values.begin());
            result.out_of_memory = true;
            return result;
        }
        std::copy(floor.values().begin(), floor.values().end(), values.begin());
        search.bound = closure_bound(grid, floor.values(), work, *scratch, p, fin.max_passes);
        // The grid keeps the lowest mended surface from here on.
        result.finish = LowestFinish::Mended;
        bar.at(0.05);
        bar.span(0.0, 0.05);
        search_lowest({fin, solver, schedule, parameters, cells, result, bar}, search);
    }
    const double best_raise = search.best_raise, bound = search.bound;
    const Solver::Figures& fig = search.fig;
    if (!(best_raise < kInfinity)) {
        std::copy(floor.values().begin(), floor.values().end(), values.begin());
        fall_back(fin, result);
    }
    polish(fin);

    double raise = 0.0;
    const std::span<const float> f = floor.values();
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (!is_data(f[k], p.dummy)) continue;
        raise += double(values[k]) - double(f[k]);
        if (!same_bits(values[k], f[k])) ++result.cells_raised;
    }
    result.mean_raise = raise / cells;
    result.mean_bound = std::max({0.0, bound / cells, fig.bound(raise) / cells});
    result.bound_valid = true;
    bar.at(1.0);
    return result;
}

}  // namespace vellara
