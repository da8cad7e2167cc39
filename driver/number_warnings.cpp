/*
 * Looks over a grid's shape, the parameters and the limits derived from them, and puts each
 * doubtful value into a sentence for the user. Nothing is changed or refused here: the caller gets
 * a list in a fixed order of grid, cell size, slope, rate of change and valley width. The groups
 * are checked independently, so one run can collect several warnings. Within a group the order of
 * the tests matters, because NaN fails every comparison and has to be caught first.
 */
#include "driver/number_warnings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vellara {

namespace {

// A cell size below this many metres is not a terrain grid a drape surface is
// made for; in degrees it is a cell of 11 km or less, which is what a
// geographic grid has.
constexpr double kDegreesBelow = 0.1;
// Below this no grid of metres or of degrees has its cells.
constexpr double kTinyBelow = 1e-7;

// Shortest text that reads back to the same value: "1e-30", "0.00982", "nan".
template <class T>
std::string text(T value) {
    // A NaN can carry a sign and would then print as "-nan".
    if (std::isnan(value)) return "nan";
    // The shortest form of a double takes at most 24 characters, so the conversion cannot run out
    // of room and its error code is not looked at.
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

}  // namespace

// The lower bound is included and the upper one is not: 0.00982 is taken for degrees, 0.1 and 25
// are not. NaN gives false.
bool looks_like_degrees(double de) { return de >= kTinyBelow && de < kDegreesBelow; }

std::vector<std::string> suspicious_numbers(const GRID_HEADER& header, const RunDerived& derived,
                                            const RUN_PARAMETERS& parameters) {
    // Hands on just the three header fields the checks read, with NE before NV, and leaves the
    // context at its default.
    return suspicious_numbers(GridShape{header.NE, header.NV, header.DE}, derived, parameters);
}

std::vector<std::string> suspicious_numbers(const GridShape& header, const RunDerived& derived,
                                            const RUN_PARAMETERS& parameters, const SanityContext& context) {
    std::vector<std::string> found;
    const double de = header.de;
    const float width = parameters.valley_width;
    // False for NaN as well as for zero and below. A width of exactly 0 matches no branch further
    // down and so gives no warning.
    const bool valleys = width > 0.0f;

    if (header.ne <= 0 || header.nv <= 0)
        found.push_back("the grid holds no cells (NE = " + std::to_string(header.ne) +
                        ", NV = " + std::to_string(header.nv) + "): the output is the header alone");

    // A cell size no distance can have: the run goes on with the limits it gives.
    const char* unusable = std::isnan(de)    ? "is not a number"
                           : std::isinf(de)  ? "is infinite"
                           : de <= 0.0       ? "is not positive"
                           : de < kTinyBelow ? "is too small to be a cell size"
                                             : nullptr;
    // The reasons are tried in order, so minus infinity is called infinite rather than not
    // positive. Once none applies, DE is at least kTinyBelow and the next test covers the same
    // range as looks_like_degrees(). A known CRS silences that guess.
    if (unusable)
        found.push_back("the cell size DE = " + text(de) + " " + unusable + ": the maximum height step is " +
                        text(derived.max_height_step) + " and the width in cells is " +
                        std::to_string(derived.width_in_cells));
    else if (de < kDegreesBelow && !context.crs_known)
        found.push_back("the cell size DE = " + text(de) +
                        " looks like degrees, not metres (a geographic grid?): slope and valley width are "
                        "taken as if it were metres");

    // The second test looks at the derived step rather than the slope, so a finite slope that
    // still leads to an infinite step is reported too. It stays quiet when DE is infinite, because
    // the cell size warning has already shown the step.
    if (std::isnan(parameters.slope))
        found.push_back("the slope is not a number: no height step is limited");
    else if (std::isinf(derived.max_height_step) && !std::isinf(de))
        found.push_back("the slope " + text(parameters.slope) + " % gives an infinite maximum height step");
    else if (parameters.slope < 0.0f)
        found.push_back("the slope " + text(parameters.slope) + " % is negative, and so is the maximum height step (" +
                        text(derived.max_height_step) + ")");

    // The rate is a second difference in height units, whatever the dialog's
    // "%" says: no percentage in its warnings.
    if (std::isnan(parameters.rate_of_change))
        found.push_back("the rate of change is not a number: the change of slope is not limited");
    else if (parameters.rate_of_change < 0.0f)
        found.push_back("the rate of change " + text(parameters.rate_of_change) +
                        " is negative: no profile can meet it, so each is swept until the iteration limit");
    else if (std::isinf(parameters.rate_of_change))
        found.push_back("the rate of change inf is infinite: the change of slope is not limited");

    // NaN has to be tested first: it would fail both tests below and pass without a warning.
    if (std::isnan(width)) {
        found.push_back("the width of valleys is not a number: valley filling is skipped");
    } else if (width < 0.0f) {
        found.push_back("the width of valleys " + text(width) + " m is " +
                        (std::isinf(width) ? "infinite and negative" : "negative") + ": valley filling is skipped");
    } else if (valleys) {
        // An empty grid has no longest profile to compare with, so the two comparisons against the
        // grid are skipped for it.
        const bool cells = header.ne > 0 && header.nv > 0;
        const std::int64_t longest = cells ? std::max(header.ne, header.nv) : 0;
        // A width at the 32-bit maximum counts as held there. This test is not chained to the next
        // one, so such a width normally gets the warning about the longest profile as well.
        if (derived.width_in_cells == std::numeric_limits<std::int32_t>::max())
            found.push_back("the width of valleys " + text(width) + " m on cells of " + text(derived.cell_size) +
                            " m is beyond the 32-bit range of cells and is held at " +
                            std::to_string(derived.width_in_cells));
        // On a grid of 300 by 200 cells the longest profile is 300, so a width of 400 cells is
        // reported and one of 300 is not. A width of 1 cell goes to the second branch, which also
        // wants a finite, positive DE, since any other has been reported above along with the
        // width it gives.
        if (derived.width_in_cells > longest && cells)
            found.push_back("the width in cells, " + std::to_string(derived.width_in_cells) +
                            ", exceeds the longest profile (" + std::to_string(longest) +
                            " cells): valleys as wide as the whole grid are filled");
        else if (derived.width_in_cells < 2 && cells && std::isfinite(de) && de > 0.0)
            found.push_back("the width of valleys " + text(width) + " m is less than two cells of " +
                            text(derived.cell_size) + " m: valley filling changes nothing");
    }
    // An empty list means that none of the checks found anything to report.
    return found;
}

}  // namespace vellara
