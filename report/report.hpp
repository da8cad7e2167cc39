#pragma once
// The check a planner makes before flying a drape surface: how far it lifts
// the aircraft above the terrain, whether it still climbs or dives more
// steeply than the limits allow, and where. Worked out from the grids the run
// already holds, in double precision from the stored values; no-data cells
// take no part in any figure.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/run.hpp"
#include "grid/grid_array.hpp"

namespace vellara {

// A cell of the grid, 1-based as the user counts them.
struct GridPlace {
    std::int32_t vector = 0;
    std::int32_t element = 0;
};

// The largest value of one measure over a whole direction, beside its limit.
struct LimitFigure {
    bool found = false;  // false when no neighbour pair (window) holds data
    double value = 0.0;
    // A drop: the first cell of the pair (the second is the next element of
    // the row, or the next vector of the column). A second difference: the
    // middle cell of its three.
    GridPlace place;
    double limit = 0.0;
    // value <= limit, allowing for the rounding of the stored values the
    // limiter wrote (a drop can exceed the limit by a fraction of a float
    // spacing without any fault).
    bool within = true;
};

// How many places break a limit. A place is "at an edge" when one of its
// cells ends a run of data along the profile (the grid's edge or a no-data
// cell next to it), where the limiter cannot raise the end value; every
// other place is interior.
struct OverCounts {
    std::int64_t judged = 0;    // places with data in every cell
    std::int64_t interior = 0;  // over the limit, away from edges
    std::int64_t at_edges = 0;  // over the limit, at an edge or a no-data border
    std::int64_t over() const { return interior + at_edges; }
};

struct DirectionFigures {
    LimitFigure drop;                    // largest |difference| between neighbours vs the maximum height step
    LimitFigure second_difference;       // largest |a - 2b + c| vs the maximum step change
    OverCounts drops_over;               // pairs of neighbours
    OverCounts second_differences_over;  // cells (the middle one of three)
};

struct RaiseFigures {
    std::int64_t cells_with_data = 0;  // cells where input and output hold a number
    std::int64_t cells_without_data = 0;
    std::int64_t cells_raised = 0;
    // Output minus input over the cells with data; all 0 when there are none.
    // p95 is the nearest-rank 95th percentile: the smallest raise that at least
    // 95 % of the cells do not exceed.
    double minimum = 0.0, mean = 0.0, p95 = 0.0, maximum = 0.0;
};

struct ValleyFigures {
    bool ran = false;  // the valley stage runs only for a width greater than 0
    std::int64_t cells_raised = 0;
    double max_raise = 0.0;  // output minus the smoothed surface
};

// Lines flown at an angle to the grid: the surface sampled along parallel
// lines one sample step apart, by bilinear interpolation of the four cells
// around each sample (only where all four hold data), judged as rows and
// columns are.
struct LineRequest {
    double azimuth_degrees = 0.0;  // clockwise from the columns' direction (grid north)
    double step = 0.0;             // distance between samples and between lines, in the slope's cell units
    double element_spacing = 0.0;  // the same units: between neighbouring elements of a row
    double vector_spacing = 0.0;   // between neighbouring vectors of a column
    float max_height_step = 0.0f;  // the largest drop allowed over `step`
};

struct LineFigures {
    LineRequest line;
    std::int64_t lines = 0, samples = 0;
    LimitFigure drop, second_difference;  // places: the cell nearest the first sample of the pair or the middle one
    OverCounts drops_over, second_differences_over;
};

// A geographic grid's rows, each with its own limits: S per row and, when
// the limits come from an acceleration, D per row. Empty: the uniform ones.
struct RowLimits {
    std::span<const float> steps;    // one per row profile, or none
    std::span<const float> changes;  // one per row profile, or none
};

LineFigures line_figures(const GridArray& surface, const LineRequest& line, float max_step_change);

// The cells of every place over a limit along rows or columns (both cells of
// a pair, the middle one of a second difference), judged as
// direction_figures judges them; in the grid array's order. Empty when the
// memory cannot be had.
std::vector<bool> cells_over_limits(const GridArray& surface, float max_height_step, float max_step_change,
                                    RowLimits by_row = {});

// The limits stage (--within-limits): what it cost on top of the surface it
// started from, over the cells with data.
struct StageFigures {
    bool ran = false;
    std::int32_t slope_rounds = 0, rounds = 0, cycles = 0;
    std::int64_t caps = 0;
    bool cap_reached = false;
    bool out_of_memory = false;
    std::int64_t profiles_over_limits = 0;
    std::int64_t cells_raised = 0;
    double mean = 0.0, p95 = 0.0, maximum = 0.0;  // the extra raise, nearest-rank p95
};

// The lowest-surface engine (--lowest, --within-limits): how it went, the
// surface's mean height above its floor and the proven bound below it.
struct LowestFigures {
    bool ran = false;
    std::string floor;   // what the surface was laid over, in words
    std::string finish;  // how the iteration was finished, in words
    std::int32_t iterations = 0, restarts = 0, mend_rounds = 0;
    std::int32_t coarse_grids = 0;       // coarser grids solved first, each starting the next
    std::int64_t coarse_iterations = 0;  // their iterations together
    double mean_raise = 0.0;             // over the cells with data: surface - floor
    // No surface within the limits at or above the floor has a lower mean
    // raise (valid only with bound_valid).
    double mean_bound = 0.0;
    bool bound_valid = false;
};

// The survey height added to the written surface, and the written surface's
// height above the terrain.
struct ClearanceFigures {
    bool given = false;
    double survey_height = 0.0;
    double minimum = 0.0, mean = 0.0, maximum = 0.0;
    // The survey height the input's heights already included, as its sidecar
    // recorded it.
    std::optional<double> in_input;
};

// The aircraft's terms that gave the limits, in SI units.
struct AircraftTerms {
    bool climb = false;           // the climb rate and speed gave the slope
    bool accel = false;           // the vertical acceleration and speed gave the step change
    double climb_rate = 0.0;      // m/s
    double speed = 0.0;           // air speed, m/s
    double tailwind = 0.0;        // m/s
    double vertical_accel = 0.0;  // in g
};

struct PassFigures {
    std::int64_t profiles = 0;
    std::int64_t unfinished_profiles = 0;  // the iteration limit stopped them above D
};

enum class Verdict {
    Within,     // every step and second difference within its limit
    Over,       // some are not
    NoData,     // no cell holds a value: nothing to judge
    NotJudged,  // the limits are doubtful (a cell size that looks like degrees read as metres)
};

struct SurfaceReport;
// Every step and second difference within its limit, along rows and columns,
// on a grid with data and limits taken as meant.
bool within_limits(const SurfaceReport& report);
Verdict verdict_of(const SurfaceReport& report);
// The verdict in a few words, for a picture's title.
std::string verdict_words(const SurfaceReport& report);

// Who made the report, from what, with which numbers: for the JSON, so a
// report read later still says what it is about.
struct ReportContext {
    std::string program = "vellara-batch";
    std::string version;
    std::string input, output;
    // The options as the user gave them (defaults included), in order.
    std::vector<std::pair<std::string, std::string>> entered;
    std::string cell_units = "metres";  // what the cell size is measured in
};

struct SurfaceReport {
    ReportContext context;
    std::int32_t nv = 0, ne = 0;
    double cell_size = 0.0;  // DE as the header holds it
    RunDerived derived;
    // A geographic grid: the maximum height step of each row profile (the
    // columns' is derived.max_height_step); empty when one step serves all.
    std::vector<float> row_steps;
    // Its maximum step change per row, when an acceleration gave the limits
    // (the columns' is derived.max_step_change); empty when one serves all.
    std::vector<float> row_changes;
    std::string cell_sizes;             // how the cell sizes were taken, when not simply DE
    std::vector<std::string> warnings;  // as the run gave them
    bool limits_doubtful = false;       // a warning says the limits are probably not what was meant
    RaiseFigures raise;
    DirectionFigures rows, columns;
    std::vector<LineFigures> lines;          // --line-azimuth, in the order given
    std::array<PassFigures, 4> smoothing{};  // row, column, row, column
    ValleyFigures valleys;
    StageFigures stage;
    LowestFigures lowest;
    ClearanceFigures clearance;
    std::vector<std::string> limits_from;  // how the aircraft's terms gave the limits, in words
    double slope_percent = std::numeric_limits<double>::quiet_NaN();  // the slope the limits came from
    std::optional<AircraftTerms> aircraft;                            // when the aircraft's terms gave them
};

// The written surface against the terrain, cell by cell over the cells with data.
ClearanceFigures clearance_figures(const GridArray& terrain, const GridArray& written, double survey_height);

// Output minus input, cell by cell. Makes a few passes over the grids but
// allocates nothing in proportion to them.
RaiseFigures raise_figures(const GridArray& input, const GridArray& output);

// Steps and second differences along the row profiles (`rows`) or the column
// profiles of a surface; a pair or window with a no-data cell is skipped.
// With `by_row`, row profile i is judged against its own limits; the worst
// figure is then the one furthest over (or least under) its limit.
DirectionFigures direction_figures(const GridArray& surface, bool rows, float max_height_step, float max_step_change,
                                   RowLimits by_row = {});

// The smoothed surface reduced to what the valley figures need: a bit per cell
// saying whether smoothing changed it and, in cell order, the smoothed values
// of the changed cells only. The unchanged ones are the input's.
class SmoothedCells {
public:
    // Empty (nullopt) when the memory cannot be had.
    static std::optional<SmoothedCells> capture(const GridArray& input, const GridArray& smoothed);
    std::size_t changed() const { return values_.size(); }
    std::size_t bytes() const { return changed_.size() * sizeof(std::uint64_t) + values_.size() * sizeof(float); }

    // Calls `cell(k, smoothed value)` for every cell k of the grid in order.
    template <class F>
    void for_each(const GridArray& input, F&& cell) const {
        const std::span<const float> in = input.values();
        std::size_t next = 0;
        for (std::size_t k = 0; k < in.size(); ++k) {
            const bool is_changed = (changed_[k / 64] >> (k % 64)) & 1u;
            cell(k, is_changed ? values_[next++] : in[k]);
        }
    }

private:
    std::vector<std::uint64_t> changed_;
    std::vector<float> values_;
};

ValleyFigures valley_figures(const GridArray& input, const SmoothedCells& smoothed, const GridArray& output);

// Fills everything but the pass counts, which come from the run's result.
SurfaceReport surface_report(const GridArray& input, const GridArray& output, const SmoothedCells* smoothed,
                             const RunDerived& derived, double cell_size, RowLimits by_row = {});
void add_pass_figures(SurfaceReport& report, const RunResult& result);

std::string report_text(const SurfaceReport& report);
// One JSON object with fixed field names (see report.cpp); a number that is
// not finite is written as null.
std::string report_json(const SurfaceReport& report);

// Taps a run for the report: copies the input when it is loaded, keeps the
// smoothed surface in its reduced form when a valley stage follows, and
// works out the figures from the output before it is saved. `on_output`, when
// set, sees input and output together at that moment (for the preview).
class ReportCollector final : public RunObserver {
public:
    using OutputTap = std::function<void(const GridArray& input, const GridArray& output, const RunDerived&)>;
    ReportCollector(bool valley_stage, OutputTap on_output = {}, RunObserver* next = nullptr);

    void accepted(const GRID_HEADER& header, const RunDerived& derived) override;
    // For a run that does not go through the header: the limits and the
    // terrain at once (accepted() and loaded() in one). The rows' own limits
    // as in direction_figures. The terrain copy is kept after the figures,
    // for a picture drawn once the output is saved (input()).
    void start(const GridArray& terrain, const RunDerived& derived, double cell_size, std::vector<float> row_steps,
               std::vector<float> row_changes = {});
    void loaded(const GridArray& grid) override;
    void smoothed(const GridArray& grid) override;
    void before_within_limits(const GridArray& grid) override;
    void processed(const GridArray& grid) override;

    // False when the copies the report needs could not be allocated.
    bool ok() const { return !out_of_memory_; }
    // The figures, once the run has processed the grid; add_pass_figures
    // completes them.
    const std::optional<SurfaceReport>& report() const { return report_; }
    // The terrain as loaded, while start() keeps it.
    const GridArray& input() const { return input_; }
    // Largest memory the collector held at once beyond the run's own grid.
    std::size_t peak_bytes() const { return peak_bytes_; }
    // Time spent on the figures and in `on_output`, beyond the run's own.
    double figures_seconds() const { return figures_seconds_; }
    double preview_seconds() const { return preview_seconds_; }

private:
    bool valley_stage_;
    OutputTap on_output_;
    RunObserver* next_;
    RunDerived derived_;
    double cell_size_ = 0.0;
    std::vector<float> row_steps_, row_changes_;
    bool keep_input_ = false;
    GridArray input_;
    std::optional<SmoothedCells> smoothed_;
    std::optional<SmoothedCells> before_stage_;
    std::optional<ValleyFigures> valleys_before_stage_;  // what the valleys did, before the limits stage raised more
    std::optional<SurfaceReport> report_;
    bool out_of_memory_ = false;
    std::size_t peak_bytes_ = 0;
    double figures_seconds_ = 0.0, preview_seconds_ = 0.0;
};

}  // namespace vellara
