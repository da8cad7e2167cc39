#pragma once
// An independent check of the limits a surface keeps: every row and column
// neighbour pair and every three consecutive cells, counted against S and D,
// each allowed one float spacing of the values involved. Written apart from
// the shaping code on purpose; it shares none of its helpers.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "grid/grid_array.hpp"

namespace vellara::testing {

struct LimitCounts {
    std::int64_t pairs = 0, pairs_over = 0;      // neighbours with data in both
    std::int64_t windows = 0, windows_over = 0;  // three in a row with data in all
    double worst_drop = 0.0, worst_bend = 0.0;   // largest |difference| and |a - 2b + c| met
    std::int64_t over() const { return pairs_over + windows_over; }
};

// S and D of row profile (vector) i or column profile (element) j.
struct CheckedLimits {
    std::function<double(std::int32_t)> row_step, row_bend, column_step, column_bend;
    static CheckedLimits uniform(double S, double D) {
        return {[=](std::int32_t) { return S; }, [=](std::int32_t) { return D; }, [=](std::int32_t) { return S; },
                [=](std::int32_t) { return D; }};
    }
};

inline bool checked_cell_has_data(float v, float dummy) { return v != dummy && !std::isnan(v) && !std::isinf(v); }

inline double one_spacing(double magnitude) {
    const float m = float(std::fabs(magnitude));
    return double(std::nextafter(m, std::numeric_limits<float>::infinity())) - double(m);
}

inline LimitCounts count_over_limits(const GridArray& grid, const CheckedLimits& limits, bool rows,
                                     float dummy = DUMMY_VALUE) {
    LimitCounts out;
    const std::int32_t profiles = rows ? grid.nv() : grid.ne();
    const std::int32_t length = rows ? grid.ne() : grid.nv();
    for (std::int32_t k = 0; k < profiles; ++k) {
        const double S = rows ? limits.row_step(k) : limits.column_step(k);
        const double D = rows ? limits.row_bend(k) : limits.column_bend(k);
        auto value = [&](std::int32_t e) {
            return rows ? grid.at(std::size_t(k), std::size_t(e)) : grid.at(std::size_t(e), std::size_t(k));
        };
        for (std::int32_t e = 0; e + 1 < length; ++e) {
            const float a = value(e), b = value(e + 1);
            if (!checked_cell_has_data(a, dummy) || !checked_cell_has_data(b, dummy)) continue;
            ++out.pairs;
            const double drop = std::fabs(double(a) - double(b));
            out.worst_drop = std::max(out.worst_drop, drop);
            if (drop > S + one_spacing(std::max(std::fabs(a), std::fabs(b)))) ++out.pairs_over;
        }
        for (std::int32_t e = 1; e + 1 < length; ++e) {
            const float a = value(e - 1), b = value(e), c = value(e + 1);
            if (!checked_cell_has_data(a, dummy) || !checked_cell_has_data(b, dummy) ||
                !checked_cell_has_data(c, dummy))
                continue;
            ++out.windows;
            const double bend = std::fabs(double(a) + double(c) - 2.0 * double(b));
            out.worst_bend = std::max(out.worst_bend, bend);
            const double biggest = std::max({std::fabs(a), std::fabs(b), std::fabs(c)});
            if (bend > D + one_spacing(biggest)) ++out.windows_over;
        }
    }
    return out;
}

}  // namespace vellara::testing
