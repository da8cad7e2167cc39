// The lowest profile against GLPK's exact simplex on the same programme:
// random terrain, ramps, a spike, flat ground, tight and loose limits, one
// limit alone, uneven node spacing.

#include <glpk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "profile/lowest_profile.hpp"
#include "support/terrain.hpp"

namespace vellara::testing {
namespace {

using profile::Floor;
using profile::ProfileLimits;

// The programme written out row by row for GLPK, solved by its rational
// simplex: the optimal mean height.
double exact_mean(const std::vector<double>& at, const std::vector<Floor>& floors, const ProfileLimits& limits) {
    const int n = int(at.size());
    glp_prob* lp = glp_create_prob();
    glp_set_obj_dir(lp, GLP_MIN);
    glp_add_cols(lp, n);
    const double length = at.back() - at.front();
    for (int j = 0; j < n; ++j) {
        // GLPK creates columns fixed at zero. Freeing them leaves the rows below as the only
        // limits on the heights.
        glp_set_col_bnds(lp, j + 1, GLP_FR, 0.0, 0.0);
        const double before = j > 0 ? at[std::size_t(j)] - at[std::size_t(j - 1)] : 0.0;
        const double after = j + 1 < n ? at[std::size_t(j + 1)] - at[std::size_t(j)] : 0.0;
        // Trapezoid weights make the objective the mean of the line drawn through the nodes, not
        // of the node heights. Nodes at 0, 10 and 30 weigh 5/30, 15/30 and 10/30, which add up to
        // 1.
        glp_set_obj_coef(lp, j + 1, 0.5 * (before + after) / length);
    }
    // GLPK counts array elements from 1 and ignores element 0, hence the placeholders here and the
    // size less one when the matrix is loaded.
    std::vector<int> ia{0}, ja{0};
    std::vector<double> ar{0.0};
    // Terms name nodes from 0 and are stored as columns from 1. The coefficients only gather here;
    // GLPK gets them in one load once every row exists.
    auto row = [&](std::vector<std::pair<int, double>> terms, int type, double lo, double hi) {
        const int r = glp_add_rows(lp, 1);
        glp_set_row_bnds(lp, r, type, lo, hi);
        for (auto [col, value] : terms) {
            ia.push_back(r);
            ja.push_back(col + 1);
            ar.push_back(value);
        }
    };
    for (const Floor& f : floors) {
        // A floor between nodes binds the interpolated height: t = 0.3 gives 0.7 of the node plus
        // 0.3 of the next. At t = 0 the node stands alone, which also keeps the last node from
        // naming a column past the end. GLP_LO ignores the upper bound of 0.
        if (f.t > 0.0)
            row({{int(f.node), 1.0 - f.t}, {int(f.node) + 1, f.t}}, GLP_LO, f.height, 0.0);
        else
            row({{int(f.node), 1.0}}, GLP_LO, f.height, 0.0);
    }
    // An infinite limit adds no rows at all. A gradient of 0.0705 over a 25 m span allows a height
    // difference of 1.7625 either way.
    for (int j = 0; j + 1 < n && std::isfinite(limits.gradient); ++j) {
        const double run = at[std::size_t(j + 1)] - at[std::size_t(j)];
        row({{j, -1.0}, {j + 1, 1.0}}, GLP_DB, -limits.gradient * run, limits.gradient * run);
    }
    for (int j = 1; j + 1 < n && std::isfinite(limits.curvature); ++j) {
        const double before = at[std::size_t(j)] - at[std::size_t(j - 1)];
        const double after = at[std::size_t(j + 1)] - at[std::size_t(j)];
        // The slope may change at an interior node in proportion to the mean of its two spans:
        // 1.89e-4 with 25 m on both sides allows 0.004725. The end nodes have one slope each and
        // get no row.
        const double bound = limits.curvature * 0.5 * (before + after);
        row({{j - 1, 1.0 / before}, {j, -1.0 / before - 1.0 / after}, {j + 1, 1.0 / after}}, GLP_DB, -bound, bound);
    }
    glp_load_matrix(lp, int(ia.size()) - 1, ia.data(), ja.data(), ar.data());
    glp_smcp parm;
    glp_init_smcp(&parm);
    parm.msg_lev = GLP_MSG_OFF;
    // The floating-point simplex finds a basis quickly and the rational one starts from it. A
    // return of 0 only says that the solver ran to its end, so optimality is asked for separately.
    EXPECT_EQ(glp_simplex(lp, &parm), 0);
    EXPECT_EQ(glp_exact(lp, &parm), 0);
    EXPECT_EQ(glp_get_status(lp), GLP_OPT);
    // The objective value lives in the problem object and has to be read before that is deleted.
    const double mean = glp_get_obj_val(lp);
    glp_delete_prob(lp);
    return mean;
}

struct Shape {
    const char* name;
    int nodes;
    bool uneven;      // node spacing varies
    double gradient;  // limits; infinity for none
    double curvature;
    int terrain;  // 0 random, 1 ramp, 2 spike, 3 flat, 4 steps
};

// Floors at every node and at a few points between nodes, as a draped line
// gives them.
void make_problem(const Shape& shape, std::uint64_t seed, std::vector<double>& at, std::vector<Floor>& floors) {
    Random random(seed);
    at.clear();
    floors.clear();
    double x = 0.0;
    for (int j = 0; j < shape.nodes; ++j) {
        at.push_back(x);
        x += shape.uneven ? random.uniform(12.5, 40.0) : 25.0;
    }
    // Only the spike looks at j, so it covers the middle node and the two points after it: with 61
    // nodes, node 30 and t = 0.3 and 0.8 beyond it. The random terrain draws a number at each
    // call, so the order of the calls below is part of the problem a seed gives.
    auto ground = [&](double pos, int j) {
        switch (shape.terrain) {
            case 1:
                return 300.0 + 0.05 * pos;
            case 2:
                return j == shape.nodes / 2 ? 450.0 : 300.0;
            case 3:
                return 300.0;
            case 4:
                return 300.0 + 7.0 * std::floor(pos / 60.0);
            default:
                return 300.0 + 40.0 * std::sin(pos / 90.0) + random.uniform(0.0, 25.0);
        }
    };
    for (int j = 0; j < shape.nodes; ++j) {
        floors.push_back({std::size_t(j), 0.0, ground(at[std::size_t(j)], j) + 80.0});
        // The last node has no span after it, so n nodes give 3n - 2 floors, in order of node and
        // then t. Two nodes give four.
        if (j + 1 < shape.nodes)
            for (double t : {0.3, 0.8}) {
                const double pos = at[std::size_t(j)] + t * (at[std::size_t(j + 1)] - at[std::size_t(j)]);
                floors.push_back({std::size_t(j), t, ground(pos, j) + 80.0});
            }
    }
}

TEST(LowestProfile, MatchesTheExactProgrammeAndKeepsEveryConstraint) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // 1000 ft/min at 140 kn: 7.05 %; 0.1 g at 140 kn: 1.89e-4 per metre.
    const Shape shapes[] = {
        {"aircraft, random", 160, false, 0.0705, 1.89e-4, 0},
        {"aircraft, uneven spacing", 120, true, 0.0705, 1.89e-4, 0},
        {"tight limits", 90, false, 0.01, 2e-5, 0},
        {"loose limits", 90, false, 0.5, 5e-3, 0},
        {"gradient alone", 100, true, 0.0705, kInf, 0},
        {"curvature alone", 100, false, kInf, 1.89e-4, 0},
        {"exact ramp", 80, false, 0.0705, 1.89e-4, 1},
        {"a spike", 61, false, 0.0705, 1.89e-4, 2},
        {"flat", 40, false, 0.0705, 1.89e-4, 3},
        {"steps", 120, true, 0.0705, 1.89e-4, 4},
        {"two nodes", 2, false, 0.0705, 1.89e-4, 0},
        {"three nodes", 3, false, 0.0705, 1.89e-4, 2},
    };
    for (const Shape& shape : shapes) {
        for (std::uint64_t seed : {1u, 2u}) {
            SCOPED_TRACE(std::string(shape.name) + ", seed " + std::to_string(seed));
            std::vector<double> at;
            std::vector<Floor> floors;
            make_problem(shape, seed, at, floors);
            const ProfileLimits limits{shape.gradient, shape.curvature};
            profile::ProfileWorkspace ws;
            // The workspace is sized for this problem's nodes and floors before the solver gets
            // it.
            ws.prepare(at.size(), floors.size());
            std::vector<double> h(at.size());
            const profile::ProfileOutcome out = profile::lowest_profile({at, floors, limits}, ws, h);
            EXPECT_TRUE(out.converged) << out.iterations << " iterations";
            const double exact = exact_mean(at, floors, limits);
            // Lowest: within a micrometre of the optimum's mean, and below it
            // only by what the limits' tolerance allows.
            EXPECT_NEAR(out.mean_height, exact, 1e-6);
            EXPECT_GE(out.mean_height, exact - 1e-7) << out.mean_height - exact;
            // The bound claims that no profile lies lower, so one above the exact optimum would be
            // false however good the heights are.
            EXPECT_LE(out.lower_bound, exact + 1e-6);
            // Floors exactly; limits to the solver's tolerance.
            for (const Floor& f : floors) {
                // The same interpolation as in the exact programme, but compared without a
                // tolerance. The next node is read only when t > 0, as the last node has none.
                const double here = f.t > 0.0 ? h[f.node] + f.t * (h[f.node + 1] - h[f.node]) : h[f.node];
                EXPECT_GE(here, f.height) << "node " << f.node << " t " << f.t;
            }
            for (std::size_t j = 0; j + 1 < h.size(); ++j)
                EXPECT_LE(std::fabs(h[j + 1] - h[j]) / (at[j + 1] - at[j]), shape.gradient + 1e-9) << j;
            // With two nodes this loop does not run. Half of at[j + 1] - at[j - 1] is the mean of
            // the two spans, the same bound the exact programme uses, and an infinite curvature
            // lets every finite slope change pass.
            for (std::size_t j = 1; j + 1 < h.size(); ++j) {
                const double g0 = (h[j] - h[j - 1]) / (at[j] - at[j - 1]);
                const double g1 = (h[j + 1] - h[j]) / (at[j + 1] - at[j]);
                EXPECT_LE(std::fabs(g1 - g0), shape.curvature * 0.5 * (at[j + 1] - at[j - 1]) + 1e-9) << j;
            }
        }
    }
}

}  // namespace
}  // namespace vellara::testing
