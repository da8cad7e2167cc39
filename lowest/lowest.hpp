#pragma once
// The lowest surface the limits allow above a floor: of every surface z with
//
//   z >= floor                    at every cell with data,
//   |z(p) - z(q)| <= S            for every row or column neighbour pair with data,
//   |z(a) - 2 z(b) + z(c)| <= D   for every three consecutive cells with data,
//
// (S and D those of the pair's or window's own profile) the one of least
// total height, as a linear programme. Cells that are no data, not a number
// or infinite take no part: they never change and end their profiles' runs.
//
// The method:
//  1. A floor that already keeps the limits (as shaping/limits_check.hpp judges the
//     stored floats) is the unique optimum and is returned bit for bit.
//  2. The least surface keeping S and the valley side of D (a - 2b + c <= D)
//     is closed exactly (the limits stage's slope and pit closures): every
//     surface within the limits lies at or above it, so it is the start.
//  3. The programme is first solved loosely on coarser grids (cells 2, 4,
//     8... times as wide, S doubled and D quadrupled at each), each solution
//     carried to the next finer grid as its start.
//  4. A matrix-free primal-dual hybrid gradient iteration (diagonal
//     preconditioning, restarts on the normalised KKT error, a primal weight
//     balanced at each restart) solves the programme with the limits
//     tightened by a small margin, in stretches of doubling length.
//  5. After each stretch the iterate is rounded up to floats and mended by
//     raises only: the slope and pit closures, then in every row or column
//     run still over a limit each stretch over it (with a reach of cells on
//     either side, or the whole run where a stretch's solve would not join)
//     replaced by its exact lowest single profile, until the check passes or
//     a budget of solved cells runs out; the lowest mended surface is kept. Should no iterate
//     mend, the greedy limits stage and at last a level plane at the highest
//     floor (always within) take over; the result says which finished.
//     Every cell is then lowered as far as its neighbours allow.
//  6. Two lower bounds on the optimum are proven, the better one carried:
//     any dual iterate's by weak duality (computed in double with its
//     rounding allowed for), and the raise of the closure of step 2 taken
//     with loosened limits.
//
// Every cell's update reads only the previous state, sums are taken in a
// fixed order over columns, so the result is the same bit for bit for every
// thread count.

#include <cstdint>
#include <memory>
#include <optional>

#include "grid/grid_array.hpp"
#include "shaping/progress.hpp"
#include "shaping/within_limits.hpp"
#include "shaping/workspace.hpp"

namespace vellara {

struct LowestParameters {
    WithinLimitsParameters limits;
    // The iteration stops once the surface's raise lies within this share of
    // the dual bound's (and the iterate keeps the tightened limits closely),
    // or after max_iterations.
    double target_gap = 0.004;
    // ... or once a stretch of iterations lowered the mended surface by less
    // than this share of its raise.
    double stall_share = 0.005;
    std::int32_t max_iterations = 120000;
};

enum class LowestFinish {
    Floor,   // the floor kept the limits: returned unchanged
    Mended,  // the iterate, rounded and mended by exact raises
    Greedy,  // the mending did not settle (an iterate far from converged); the greedy limits stage finished
    Plane,   // a level plane at the highest floor value
    NoData,  // nothing to do: no cell holds data
};

struct LowestResult {
    LowestFinish finish = LowestFinish::NoData;
    std::int32_t iterations = 0;  // primal-dual iterations
    std::int32_t restarts = 0;
    std::int32_t levels = 0;             // coarser grids solved first, each giving the next its start
    std::int64_t coarse_iterations = 0;  // their iterations, all levels together
    std::int32_t mend_rounds = 0;        // rounds of raises after the iteration
    std::int64_t cells = 0;              // cells with data
    std::int64_t cells_raised = 0;       // cells left above the floor
    // Over the cells with data: the mean of surface - floor, and a proven
    // lower bound on it for every surface within the limits at or above the
    // floor (bound_valid false when none could be had, e.g. no iteration ran).
    double mean_raise = 0.0;
    double mean_bound = 0.0;
    bool bound_valid = false;
    bool out_of_memory = false;  // the work arrays could not be had; the grid is unchanged
};

// Replaces the floor held in `grid` by the lowest surface above it. `work`
// gives the threads and the profile arrays; `progress`, when set, moves
// from 0 to 100 over the stage.
LowestResult lowest_surface(GridArray& grid, const Workspace& work, const LowestParameters& parameters,
                            ProgressSink* progress = nullptr);

}  // namespace vellara
