#pragma once
// The lowest profile along a line that an aircraft can fly: heights at nodes
// along the line, joined by straight legs, at or above given floors, with the
// gradient of every leg and the change of gradient between consecutive legs
// bounded. "Lowest" is the least mean height (the area under the profile over
// its length), which is what a linear programme can minimise: a pointwise
// lowest profile does not exist once the change of gradient is bounded.
//
// The programme is banded (every constraint touches at most three
// consecutive nodes), so a primal-dual interior point method solves it with
// one banded factorisation per iteration, in time linear in the nodes.

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace vellara::profile {

// The profile is at least `height` at `t` of the way from node `node` to node
// `node + 1` (t = 0: at the node itself; t in [0, 1)).
struct Floor {
    std::size_t node = 0;
    double t = 0.0;
    double height = 0.0;
};

struct ProfileLimits {
    // Largest |rise / run| of a leg between two nodes.
    double gradient = std::numeric_limits<double>::infinity();
    // Largest |change of gradient| between two consecutive legs, per metre
    // between the legs' midpoints (1/m): an aircraft at ground speed v pulling
    // a vertical acceleration a changes its gradient by a / v^2 per metre.
    double curvature = std::numeric_limits<double>::infinity();
};

struct ProfileProblem {
    std::span<const double> at;     // node positions along the line, strictly increasing, metres
    std::span<const Floor> floors;  // every node needs at least one floor of its own (t = 0)
    ProfileLimits limits;
};

struct ProfileOutcome {
    bool converged = false;
    int iterations = 0;
    double mean_height = 0.0;  // of the profile returned, over the line's length
    double lower_bound = 0.0;  // no profile within the limits has a lower mean height (to rounding)
};

// Room for the solver, sized once by the caller (`prepare`) so the solve
// allocates nothing. Its contents are the solver's own.
struct ProfileWorkspace {
    void prepare(std::size_t nodes, std::size_t floors);

    // One constraint row: coefficients of nodes first, first + 1, first + 2;
    // the row holds when the sum is at least rhs.
    struct Row {
        std::size_t first = 0;
        double c[3] = {0.0, 0.0, 0.0};
        double rhs = 0.0;
    };
    std::vector<Row> rows;
    // Per row: slack, dual, their steps, the residuals, the scaling y / s.
    std::vector<double> s, y, ds, dy, rp, rc, d;
    // Per node: the heights (less the highest floor), their step, the dual
    // residual, the objective, a right-hand side, the banded matrix and its
    // factors.
    std::vector<double> z, dz, rd, c, rhs, m0, m1, m2, e1, e2, piv;
};

// Solves the programme into `heights` (one per node). The floors hold exactly
// as the returned heights are evaluated in double: the whole profile is
// raised by whatever rounding left it short, which changes no gradient. The
// limits hold to the solver's tolerance (about 1e-9 of the heights' range);
// a caller that needs them exactly passes limits tightened by a margin.
ProfileOutcome lowest_profile(const ProfileProblem& problem, ProfileWorkspace& workspace, std::span<double> heights);

}  // namespace vellara::profile
