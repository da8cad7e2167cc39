#pragma once
// The exact lowest surface of small grids, from COIN-OR CLP's simplex: the
// reference the lowest-surface engine is checked against. One column per cell
// with data (bounded below by the floor), one row per stencil with data,
// each bounded on both sides by its limit; no-data cells and non-finite values
// take no part.

#include <ClpSimplex.hpp>
#include <CoinPackedMatrix.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

#include "grid/grid_array.hpp"
#include "shaping/within_limits.hpp"

namespace vellara::testing {

struct LpSolution {
    bool optimal = false;
    double mean_raise = 0.0;    // over the cells with data
    std::vector<double> value;  // per grid cell; the floor at no-data cells
};

inline LpSolution lowest_by_lp(const GridArray& floor, const WithinLimitsParameters& p) {
    const std::int64_t nv = floor.nv(), ne = floor.ne();
    const std::span<const float> f = floor.values();
    auto data = [&](std::int64_t i, std::int64_t j) {
        if (i < 0 || j < 0 || i >= nv || j >= ne) return false;
        const float v = f[std::size_t(j * nv + i)];
        return std::isfinite(v) && v != p.dummy;
    };
    std::vector<int> column(f.size(), -1);
    std::vector<double> lower, upper, cost;
    int columns = 0;
    for (std::int64_t k = 0; k < std::int64_t(f.size()); ++k) {
        if (!data(k % nv, k / nv)) continue;
        column[std::size_t(k)] = columns++;
        lower.push_back(double(f[std::size_t(k)]));
        upper.push_back(COIN_DBL_MAX);
        cost.push_back(1.0);
    }
    CoinPackedMatrix matrix(false, 0, 0);
    std::vector<double> row_lower, row_upper;
    auto add = [&](std::vector<std::pair<std::int64_t, double>> cells, double limit) {
        if (!(limit >= 0.0) || std::isinf(limit)) return;
        std::vector<int> index;
        std::vector<double> element;
        for (auto [k, a] : cells) {
            index.push_back(column[std::size_t(k)]);
            element.push_back(a);
        }
        matrix.appendRow(int(index.size()), index.data(), element.data());
        row_lower.push_back(-limit);
        row_upper.push_back(limit);
    };
    for (std::int64_t j = 0; j < ne; ++j) {
        for (std::int64_t i = 0; i < nv; ++i) {
            if (!data(i, j)) continue;
            const std::int64_t k = j * nv + i;
            const double rS = p.rows.max_height_step_of(i), rD = p.rows.max_step_change_of(i);
            const double cS = p.columns.max_height_step_of(j), cD = p.columns.max_step_change_of(j);
            if (data(i, j + 1)) add({{k, -1.0}, {k + nv, 1.0}}, rS);
            if (data(i + 1, j)) add({{k, -1.0}, {k + 1, 1.0}}, cS);
            if (data(i, j - 1) && data(i, j + 1)) add({{k - nv, 1.0}, {k, -2.0}, {k + nv, 1.0}}, rD);
            if (data(i - 1, j) && data(i + 1, j)) add({{k - 1, 1.0}, {k, -2.0}, {k + 1, 1.0}}, cD);
        }
    }
    LpSolution solution;
    solution.value.assign(f.begin(), f.end());
    if (columns == 0) {
        solution.optimal = true;
        return solution;
    }
    matrix.setDimensions(int(row_lower.size()), columns);
    ClpSimplex model;
    model.setLogLevel(0);
    model.loadProblem(matrix, lower.data(), upper.data(), cost.data(), row_lower.data(), row_upper.data());
    model.dual();
    solution.optimal = model.isProvenOptimal();
    const double* x = model.primalColumnSolution();
    double sum = 0.0;
    for (std::size_t k = 0; k < f.size(); ++k) {
        if (column[k] < 0) continue;
        solution.value[k] = x[column[k]];
        sum += x[column[k]] - double(f[k]);
    }
    solution.mean_raise = sum / double(columns);
    return solution;
}

}  // namespace vellara::testing
