#include "profile/lowest_profile.hpp"

#include <algorithm>
#include <cmath>

namespace vellara::profile {

// The programme, with heights z taken relative to the highest floor:
//   minimise c'z  subject to  A z - s = b,  s >= 0,
// whose dual is  maximise b'y  subject to  A'y = c,  y >= 0.
// Each iteration takes Mehrotra's predictor and corrector steps; both solve
// the normal equations (A' D A) dz = r with D = Y / S, a matrix of bandwidth
// two because every row of A touches at most three consecutive nodes.

namespace {

using Row = ProfileWorkspace::Row;

constexpr double kTolerance = 1e-10;  // relative residuals and gap at which the iteration stops
constexpr double kNearEnough = 1e-8;  // ... and what still counts when rounding stops it first
constexpr int kMostIterations = 200;
constexpr double kStepFraction = 0.995;  // of the way to the boundary of the positive orthant

// The largest step in [0, 1] that keeps v + step * dv >= 0.
double step_to_boundary(std::span<const double> v, std::span<const double> dv) {
    double step = 1.0;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (dv[i] < 0.0) step = std::min(step, -v[i] / dv[i]);
    return step;
}

// The solver's state over one problem: spans into the workspace.
struct State {
    std::size_t n = 0, m = 0;
    std::span<Row> rows;
    std::span<double> s, y, ds, dy, rp, rc, d;
    std::span<double> z, dz, rd, c, rhs, m0, m1, m2, e1, e2, piv;

    double row_value(const Row& r, std::span<const double> v) const {
        double sum = 0.0;
        for (std::size_t k = 0; k < 3 && r.first + k < n; ++k) sum += r.c[k] * v[r.first + k];
        return sum;
    }
    // v += factor * row, over the nodes the row touches.
    void add_row(const Row& r, double factor, std::span<double> v) const {
        for (std::size_t k = 0; k < 3 && r.first + k < n; ++k) v[r.first + k] += r.c[k] * factor;
    }
};

// The rows: floors, then both signs of every leg's gradient and of every
// change of gradient, each scaled so its coefficients are about 1.
std::size_t build_rows(const ProfileProblem& problem, double base, std::vector<Row>& rows) {
    std::size_t m = 0;
    const std::span<const double> at = problem.at;
    const std::size_t n = at.size();
    for (const Floor& f : problem.floors) {
        Row r;
        r.first = f.node;
        r.c[0] = f.t > 0.0 ? 1.0 - f.t : 1.0;
        r.c[1] = f.t > 0.0 ? f.t : 0.0;
        r.rhs = f.height - base;
        rows[m++] = r;
    }
    if (std::isfinite(problem.limits.gradient)) {
        for (std::size_t j = 0; j + 1 < n; ++j) {
            for (double sign : {1.0, -1.0}) {
                Row r;
                r.first = j;
                r.c[0] = -sign;
                r.c[1] = sign;
                r.rhs = -problem.limits.gradient * (at[j + 1] - at[j]);
                rows[m++] = r;
            }
        }
    }
    if (std::isfinite(problem.limits.curvature)) {
        for (std::size_t j = 1; j + 1 < n; ++j) {
            const double before = at[j] - at[j - 1], after = at[j + 1] - at[j];
            const double mid = 0.5 * (before + after);
            for (double sign : {1.0, -1.0}) {
                Row r;
                r.first = j - 1;
                r.c[0] = sign * mid / before;
                r.c[1] = -sign * (mid / before + mid / after);
                r.c[2] = sign * mid / after;
                r.rhs = -problem.limits.curvature * mid * mid;
                rows[m++] = r;
            }
        }
    }
    return m;
}

State state_over(ProfileWorkspace& ws, std::size_t n, std::size_t m) {
    State st;
    st.n = n;
    st.m = m;
    st.rows = std::span<Row>(ws.rows.data(), m);
    auto per_row = [m](std::vector<double>& v) { return std::span<double>(v.data(), m); };
    auto per_node = [n](std::vector<double>& v) { return std::span<double>(v.data(), n); };
    st.s = per_row(ws.s), st.y = per_row(ws.y), st.ds = per_row(ws.ds), st.dy = per_row(ws.dy);
    st.rp = per_row(ws.rp), st.rc = per_row(ws.rc), st.d = per_row(ws.d);
    st.z = per_node(ws.z), st.dz = per_node(ws.dz), st.rd = per_node(ws.rd), st.c = per_node(ws.c);
    st.rhs = per_node(ws.rhs), st.m0 = per_node(ws.m0), st.m1 = per_node(ws.m1), st.m2 = per_node(ws.m2);
    st.e1 = per_node(ws.e1), st.e2 = per_node(ws.e2), st.piv = per_node(ws.piv);
    return st;
}

// A' D A, and its banded LDL' factors (e1, e2 below the diagonal, piv on it).
void factor(State& st) {
    const std::size_t n = st.n;
    std::fill(st.m0.begin(), st.m0.end(), 0.0);
    std::fill(st.m1.begin(), st.m1.end(), 0.0);
    std::fill(st.m2.begin(), st.m2.end(), 0.0);
    for (std::size_t i = 0; i < st.m; ++i) {
        const Row& r = st.rows[i];
        const double w = st.d[i];
        for (std::size_t a = 0; a < 3 && r.first + a < n; ++a) {
            st.m0[r.first + a] += w * r.c[a] * r.c[a];
            if (a + 1 < 3 && r.first + a + 1 < n) st.m1[r.first + a] += w * r.c[a] * r.c[a + 1];
        }
        if (r.first + 2 < n) st.m2[r.first] += w * r.c[0] * r.c[2];
    }
    for (std::size_t j = 0; j < n; ++j) {
        double p = st.m0[j];
        if (j >= 1) p -= st.e1[j - 1] * st.e1[j - 1] * st.piv[j - 1];
        if (j >= 2) p -= st.e2[j - 2] * st.e2[j - 2] * st.piv[j - 2];
        // The matrix is positive definite (every node has a floor); a pivot
        // lost to cancellation is restored to a tiny positive one.
        p = std::max(p, 1e-30 * std::max(1.0, st.m0[j]));
        st.piv[j] = p;
        double off = st.m1[j];
        if (j >= 1) off -= st.e2[j - 1] * st.e1[j - 1] * st.piv[j - 1];
        st.e1[j] = j + 1 < n ? off / p : 0.0;
        st.e2[j] = j + 2 < n ? st.m2[j] / p : 0.0;
    }
}

// v := (A' D A)^-1 v, by the factors.
void solve(const State& st, std::span<double> v) {
    const std::size_t n = st.n;
    for (std::size_t j = 0; j < n; ++j) {
        if (j >= 1) v[j] -= st.e1[j - 1] * v[j - 1];
        if (j >= 2) v[j] -= st.e2[j - 2] * v[j - 2];
    }
    for (std::size_t j = 0; j < n; ++j) v[j] /= st.piv[j];
    for (std::size_t j = n; j-- > 0;) {
        if (j + 1 < n) v[j] -= st.e1[j] * v[j + 1];
        if (j + 2 < n) v[j] -= st.e2[j] * v[j + 2];
    }
}

// The Newton direction (dz, ds, dy) towards complementarity target rc:
// (A' D A) dz = rd + A' S^-1 (rc - Y rp), ds = A dz + rp,
// dy = S^-1 (rc - Y ds).
void direction(State& st) {
    std::copy(st.rd.begin(), st.rd.end(), st.rhs.begin());
    for (std::size_t i = 0; i < st.m; ++i) st.add_row(st.rows[i], (st.rc[i] - st.y[i] * st.rp[i]) / st.s[i], st.rhs);
    solve(st, st.rhs);
    std::copy(st.rhs.begin(), st.rhs.end(), st.dz.begin());
    for (std::size_t i = 0; i < st.m; ++i) {
        st.ds[i] = st.row_value(st.rows[i], st.dz) + st.rp[i];
        st.dy[i] = (st.rc[i] - st.y[i] * st.ds[i]) / st.s[i];
    }
}

struct Residuals {
    double worst = 0.0;  // the largest of the relative residuals and gap
    double mu = 0.0;     // the mean complementarity
    double dual = 0.0;   // the dual objective
};

Residuals residuals(State& st, double scale_b, double scale_c) {
    Residuals out;
    double pinf = 0.0, dinf = 0.0, sy = 0.0, primal = 0.0;
    for (std::size_t i = 0; i < st.m; ++i) {
        st.rp[i] = st.row_value(st.rows[i], st.z) - st.s[i] - st.rows[i].rhs;
        pinf = std::max(pinf, std::fabs(st.rp[i]));
        sy += st.s[i] * st.y[i];
        out.dual += st.rows[i].rhs * st.y[i];
    }
    for (std::size_t j = 0; j < st.n; ++j) {
        st.rd[j] = -st.c[j];
        primal += st.c[j] * st.z[j];
    }
    for (std::size_t i = 0; i < st.m; ++i) st.add_row(st.rows[i], st.y[i], st.rd);
    for (double v : st.rd) dinf = std::max(dinf, std::fabs(v));
    const double gap = std::fabs(primal - out.dual) / (1.0 + std::fabs(primal));
    out.worst = std::max({pinf / scale_b, dinf / scale_c, gap});
    out.mu = sy / double(st.m);
    return out;
}

// One predictor-corrector step; false when the directions are no longer
// finite (past what double precision resolves), leaving the iterate as it is.
bool step(State& st, double mu) {
    for (std::size_t i = 0; i < st.m; ++i) st.d[i] = st.y[i] / st.s[i];
    factor(st);
    for (std::size_t i = 0; i < st.m; ++i) st.rc[i] = -st.s[i] * st.y[i];
    direction(st);
    const double ap = step_to_boundary(st.s, st.ds), ad = step_to_boundary(st.y, st.dy);
    double mu_aff = 0.0;
    for (std::size_t i = 0; i < st.m; ++i) mu_aff += (st.s[i] + ap * st.ds[i]) * (st.y[i] + ad * st.dy[i]);
    mu_aff /= double(st.m);
    const double ratio = mu > 0.0 ? mu_aff / mu : 0.0;
    const double sigma = ratio * ratio * ratio;
    for (std::size_t i = 0; i < st.m; ++i) st.rc[i] = sigma * mu - st.s[i] * st.y[i] - st.ds[i] * st.dy[i];
    direction(st);
    const double step_p = std::min(1.0, kStepFraction * step_to_boundary(st.s, st.ds));
    const double step_d = std::min(1.0, kStepFraction * step_to_boundary(st.y, st.dy));
    bool finite = std::isfinite(step_p) && std::isfinite(step_d);
    for (std::size_t j = 0; j < st.n && finite; ++j) finite = std::isfinite(st.dz[j]);
    for (std::size_t i = 0; i < st.m && finite; ++i) finite = std::isfinite(st.ds[i]) && std::isfinite(st.dy[i]);
    if (!finite) return false;
    for (std::size_t j = 0; j < st.n; ++j) st.z[j] += step_p * st.dz[j];
    for (std::size_t i = 0; i < st.m; ++i) {
        st.s[i] = std::max(st.s[i] + step_p * st.ds[i], 1e-300);
        st.y[i] = std::max(st.y[i] + step_d * st.dy[i], 1e-300);
    }
    return true;
}

// The exact finish: the floors as a caller evaluates them, with the profile
// raised as a whole onto where rounding (or an unfinished iteration) left it
// short. A uniform raise changes no gradient and no change of gradient.
void raise_onto_floors(std::span<const Floor> floors, double base, std::span<double> heights) {
    for (int round = 0; round < 4; ++round) {
        double shortfall = 0.0;
        for (const Floor& f : floors) {
            const double here =
                f.t > 0.0 ? heights[f.node] + f.t * (heights[f.node + 1] - heights[f.node]) : heights[f.node];
            shortfall = std::max(shortfall, f.height - here);
        }
        if (!(shortfall > 0.0)) return;
        const double raise = shortfall * (1.0 + 1e-12) + 1e-12 * std::fabs(base);
        for (double& h : heights) h += raise;
    }
}

}  // namespace

void ProfileWorkspace::prepare(std::size_t nodes, std::size_t floors) {
    const std::size_t legs = nodes > 0 ? nodes - 1 : 0;
    const std::size_t inner = nodes > 1 ? nodes - 2 : 0;
    const std::size_t count = floors + 2 * legs + 2 * inner;
    rows.resize(count);
    for (std::vector<double>* v : {&s, &y, &ds, &dy, &rp, &rc, &d}) v->resize(count);
    for (std::vector<double>* v : {&z, &dz, &rd, &c, &rhs, &m0, &m1, &m2, &e1, &e2, &piv}) v->resize(nodes);
}

ProfileOutcome lowest_profile(const ProfileProblem& problem, ProfileWorkspace& ws, std::span<double> heights) {
    ProfileOutcome outcome;
    const std::span<const double> at = problem.at;
    const std::size_t n = at.size();
    if (n == 0) return outcome;
    // Heights are solved relative to the highest floor, where a level
    // profile keeps every constraint: the iteration then starts inside.
    double base = -std::numeric_limits<double>::infinity();
    for (const Floor& f : problem.floors) base = std::max(base, f.height);
    const double length = at[n - 1] - at[0];
    if (n == 1 || !(length > 0.0)) {
        for (double& h : heights) h = base;
        outcome.converged = true;
        outcome.mean_height = outcome.lower_bound = base;
        return outcome;
    }
    State st = state_over(ws, n, build_rows(problem, base, ws.rows));

    // The objective: the mean height, each node weighted by half its legs.
    for (std::size_t j = 0; j < n; ++j) {
        const double before = j > 0 ? at[j] - at[j - 1] : 0.0;
        const double after = j + 1 < n ? at[j + 1] - at[j] : 0.0;
        st.c[j] = 0.5 * (before + after) / length;
    }
    double scale_b = 1.0, scale_c = 1.0;
    for (const Row& r : st.rows) scale_b = std::max(scale_b, 1.0 + std::fabs(r.rhs));
    for (double v : st.c) scale_c = std::max(scale_c, 1.0 + std::fabs(v));
    // A level start a metre above the highest floor: strictly inside.
    std::fill(st.z.begin(), st.z.end(), 1.0);
    for (std::size_t i = 0; i < st.m; ++i) {
        st.s[i] = std::max(st.row_value(st.rows[i], st.z) - st.rows[i].rhs, 1e-3);
        st.y[i] = 1.0 / st.s[i];
    }

    double dual = 0.0;
    for (int iteration = 0; iteration < kMostIterations; ++iteration) {
        const Residuals r = residuals(st, scale_b, scale_c);
        outcome.iterations = iteration;
        dual = r.dual;
        // Should rounding stop the iteration first, this close counts too.
        outcome.converged = r.worst < kNearEnough;
        if (r.worst < kTolerance || !step(st, r.mu)) break;
        outcome.iterations = iteration + 1;
    }

    for (std::size_t j = 0; j < n; ++j) heights[j] = base + st.z[j];
    raise_onto_floors(problem.floors, base, heights);
    double mean = 0.0;
    for (std::size_t j = 0; j < n; ++j) mean += st.c[j] * heights[j];
    outcome.mean_height = mean;
    outcome.lower_bound = base + dual;
    return outcome;
}

}  // namespace vellara::profile
