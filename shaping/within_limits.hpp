#pragma once
// The guarantee stage: a last, raise-only stage that makes the surface keep
// its limits everywhere along rows and columns, where the limiter alone stops
// short (at profile ends, next to no-data, on valley banks, and wherever the
// iteration limit ends the smoothing first):
//
//   |u(p) - u(q)| <= S           for every row or column neighbour pair with data,
//   |u(a) - 2 u(b) + u(c)| <= D  for every three consecutive cells with data,
//
// each computed in double precision from the stored values, with S and D of
// the pair's or window's own profile.
//
// Phase 1, slope: the least surface at or above the input that keeps S. Each
// profile is closed by one forward and one backward sweep; rows and columns
// alternate until a pass changes nothing. A raised value is the least float
// at or above the exact one (rounded upward), so the result is the least
// float surface keeping S exactly as tested: a stored drop never exceeds S.
//
// Phase 2, both limits, in cycles of two steps:
//  - Pits (second differences above D): every profile is lifted onto its
//    least majorant with second differences of at most D (an upper hull) and
//    its slopes closed again, rows and columns in turn until nothing changes.
//    This step is monotone (it only ever needs to raise what a higher
//    neighbour asks for) and so converges to the least surface above its
//    input that keeps S and the upper bound of D.
//  - Peaks (second differences below -D): a peak can only be fixed by raising
//    its neighbours, and a fix along a row alone disturbs the columns (and
//    the other way round), which can feed back without end. So every peak,
//    of a row or a column, gets one cap over both directions at once:
//    u(peak) - K_row(dj) - K_col(di), each K the steepest bend the limits
//    allow (first drops adding up to D, then each drop D more than the one
//    before, up to S). Such a cap keeps both limits along rows and columns
//    everywhere, and so does the highest of the surface and all the caps.
//    Along a direction in which the cell is a peak, K keeps the drop of one
//    side, or splits the excess evenly, whichever raises that profile least;
//    along the other it follows the surface's own first drops.
// The cycles end when a peak search finds none after the pits step (or when
// the caps raise nothing more, or the round cap is reached: the result says
// which, and how many profiles are left over a limit).
//
// Values are worked out in double precision; bends against a limit a few
// float spacings below D, so that rounding the result to floats lands within
// D. Nothing ever rises above the highest value the stage started from: a
// cap that would is held there, and none of the candidates for a peak at the
// very top may rise above it.
//
// Cells that are no data, not a number or infinite take no part: they never
// change and break their profiles into segments, as no-data does (a pair or
// window holding one has no limit). A limit that is not a number or below 0
// cannot be met by any surface and is not enforced.
//
// Passes over one direction read and write disjoint profiles, caps are laid
// one after the other in the order of their cells, and each step follows the
// one before, so the result is the same bit for bit for every thread count.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "grid/grid_array.hpp"
#include "shaping/parameters.hpp"
#include "shaping/workspace.hpp"

namespace vellara {

// The limits along one direction, in stored height units.
struct DirectionLimits {
    float max_height_step = 0.0f;  // S: largest |difference| between neighbours
    float max_step_change = 0.0f;  // D: largest |a - 2b + c|
    // When not empty, one value per profile of the direction in place of the
    // single value (the rows of a geographic grid each have their own cell
    // width, and so their own S and D).
    std::span<const float> max_height_step_by_profile{};
    std::span<const float> max_step_change_by_profile{};

    float max_height_step_of(std::int64_t profile) const {
        return max_height_step_by_profile.empty() ? max_height_step : max_height_step_by_profile[std::size_t(profile)];
    }
    float max_step_change_of(std::int64_t profile) const {
        return max_step_change_by_profile.empty() ? max_step_change : max_step_change_by_profile[std::size_t(profile)];
    }
};

struct WithinLimitsParameters {
    DirectionLimits rows, columns;
    float dummy = DUMMY_VALUE;
    // Each phase stops after this many rounds at most (a round: one row and
    // one column pass, or one search for peaks), and says so.
    std::int32_t max_rounds = 200;

    // The limits the smoothing passes were given, row and column S per
    // profile included.
    static WithinLimitsParameters matching(const SmoothingParameters& rows, const SmoothingParameters& columns);
};

struct WithinLimitsResult {
    std::int32_t slope_rounds = 0;  // rounds of phase 1, the last one changing nothing
    std::int32_t rounds = 0;        // rounds of phase 2, the last one finding nothing to do
    std::int32_t cycles = 0;        // phase 2: times caps were laid over peaks
    std::int64_t caps = 0;          // phase 2: caps laid, all cycles together
    bool cap_reached = false;       // a phase stopped at max_rounds
    bool out_of_memory = false;     // the list of peaks could not be held; the stage stopped
    std::int64_t cells_raised = 0;  // cells the stage left above its input
    // Profiles still over a limit when the stage stopped: 0 unless it stopped
    // early (cap_reached, out_of_memory) or a profile could not be brought
    // within (a D below the resolution of the stored values, for instance).
    std::int64_t profiles_over_limits = 0;
};

// The bend a cap over a peak starts with: its first drops to the left and to
// the right (lower index and higher index) of the peak.
struct CapStart {
    std::int32_t element = 0;  // the peak, within its profile
    double left = 0.0, right = 0.0;
};

// Work arrays of one thread for the profile kernels, each of at least the
// profile's length.
struct ProfileScratch {
    std::span<double> values;
    std::span<std::int32_t> hull;
    std::span<CapStart> caps;
};

// Per-thread work arrays and one bit per cell recording the cells raised,
// allocated once for a stage.
class WithinScratch {
public:
    // Nothing when the memory cannot be had.
    static std::optional<WithinScratch> allocate(int threads, std::size_t max_length, std::size_t cells);

    int threads() const { return threads_; }
    ProfileScratch thread(int t) const;

    void clear_raised();
    // Safe from several threads at once.
    void mark_raised(std::size_t cell);
    std::int64_t raised() const;

private:
    std::unique_ptr<double[]> doubles_;
    std::unique_ptr<std::int32_t[]> indices_;
    std::unique_ptr<CapStart[]> caps_;
    std::unique_ptr<std::uint64_t[]> raised_;
    int threads_ = 1;
    std::size_t max_length_ = 0, words_ = 0;
};

// ---- Kernels over one profile (no allocation; S and D as the stage uses them,
// that is after limit_in_force).

// S or D as enforced: the limit itself, or +infinity when it is not a number
// or below 0.
double limit_in_force(float limit);

// Closes the profile's slopes: the least float profile at or above it whose
// neighbours with data differ by at most S. Returns whether a value changed.
bool close_slope_profile(std::span<float> profile, double max_height_step, float dummy);

// Lifts every segment with a second difference above D onto its least
// majorant keeping D from above, then closes the slopes again. Returns
// whether a value changed.
bool lift_profile_pits(std::span<float> profile, double max_height_step, double max_step_change, float dummy,
                       const ProfileScratch& scratch);

// Whether every pair and window with data keeps S and D, tested as the stage
// tests them; with `pits_only`, second differences below -D are let pass.
bool profile_within_limits(std::span<const float> profile, double max_height_step, double max_step_change, float dummy,
                           bool pits_only = false);

// Where caps may go: never above `ceiling` (the highest value the stage
// started from), and bent against D less the margin for values as large as
// `magnitude` (the largest magnitude the stage started from).
struct CapBounds {
    double ceiling = std::numeric_limits<double>::infinity();
    double magnitude = 0.0;
};

// Finds the peaks of the profile (second differences below -D) and the cap
// each starts with: of the caps keeping the left drop, keeping the right one,
// or splitting the excess evenly, the one raising the profile least without
// rising above the ceiling, else one falling from its apex on both sides.
// Writes them to `caps` (room for the profile's length) in increasing order;
// returns how many.
std::size_t find_profile_peaks(std::span<const float> profile, double max_height_step, double max_step_change,
                               float dummy, const CapBounds& bounds, std::span<CapStart> caps);

// ---- Passes over the whole grid. `scratch` has at least work.threads() threads
// and one bit per cell.

// Phase 1 only: the least surface keeping S along rows and columns.
WithinLimitsResult close_slopes(GridArray& grid, const Workspace& work, WithinScratch& scratch,
                                const WithinLimitsParameters& parameters);

// The whole stage, phase 1 and phase 2.
WithinLimitsResult enforce_limits(GridArray& grid, const Workspace& work, WithinScratch& scratch,
                                  const WithinLimitsParameters& parameters);

}  // namespace vellara
