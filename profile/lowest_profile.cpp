#include "profile/lowest_profile.hpp"

#include <algorithm>
#include <cmath>

namespace vellara::profile {

namespace {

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

}  // namespace

void ProfileWorkspace::prepare(std::size_t nodes, std::size_t floors) {
    const std::size_t legs = nodes > 0 ? nodes - 1 : 0;
    const std::size_t inner = nodes > 1 ? nodes - 2 : 0;
    const std::size_t rows = floors + 2 * legs + 2 * inner;
    rows_.resize(rows);
    for (std::vector<double>* v : {&s_, &y_, &ds_, &dy_, &rp_, &rc_, &d_}) v->resize(rows);
    for (std::vector<double>* v : {&z_, &dz_, &rd_, &c_, &rhs_, &m0_, &m1_, &m2_, &e1_, &e2_, &piv_}) v->resize(nodes);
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

    // The rows: floors, then both signs of every leg's gradient and of every
    // change of gradient, each scaled so its coefficients are about 1.
    std::size_t m = 0;
    auto& rows = ws.rows_;
    for (const Floor& f : problem.floors) {
        ProfileWorkspace::Row r;
        r.first = f.node;
        r.c[0] = f.t > 0.0 ? 1.0 - f.t : 1.0;
        r.c[1] = f.t > 0.0 ? f.t : 0.0;
        r.rhs = f.height - base;
        rows[m++] = r;
    }
    const double gradient = problem.limits.gradient, curvature = problem.limits.curvature;
    if (std::isfinite(gradient)) {
        for (std::size_t j = 0; j + 1 < n; ++j) {
            const double run = at[j + 1] - at[j];
            for (double sign : {1.0, -1.0}) {
                ProfileWorkspace::Row r;
                r.first = j;
                r.c[0] = -sign;
                r.c[1] = sign;
                r.rhs = -gradient * run;
                rows[m++] = r;
            }
        }
    }
    if (std::isfinite(curvature)) {
        for (std::size_t j = 1; j + 1 < n; ++j) {
            const double before = at[j] - at[j - 1], after = at[j + 1] - at[j];
            const double mid = 0.5 * (before + after);
            for (double sign : {1.0, -1.0}) {
                ProfileWorkspace::Row r;
                r.first = j - 1;
                r.c[0] = sign * mid / before;
                r.c[1] = -sign * (mid / before + mid / after);
                r.c[2] = sign * mid / after;
                r.rhs = -curvature * mid * mid;
                rows[m++] = r;
            }
        }
    }
    const std::span<ProfileWorkspace::Row> A(rows.data(), m);
    const std::span<double> s(ws.s_.data(), m), y(ws.y_.data(), m), ds(ws.ds_.data(), m), dy(ws.dy_.data(), m),
        rp(ws.rp_.data(), m), rc(ws.rc_.data(), m), d(ws.d_.data(), m);
    const std::span<double> z(ws.z_.data(), n), dz(ws.dz_.data(), n), rd(ws.rd_.data(), n), c(ws.c_.data(), n),
        rhs(ws.rhs_.data(), n), m0(ws.m0_.data(), n), m1(ws.m1_.data(), n), m2(ws.m2_.data(), n), e1(ws.e1_.data(), n),
        e2(ws.e2_.data(), n), piv(ws.piv_.data(), n);

    // The objective: the mean height, each node weighted by half its legs.
    for (std::size_t j = 0; j < n; ++j) {
        const double before = j > 0 ? at[j] - at[j - 1] : 0.0;
        const double after = j + 1 < n ? at[j + 1] - at[j] : 0.0;
        c[j] = 0.5 * (before + after) / length;
    }
    auto row_value = [&](const ProfileWorkspace::Row& r, std::span<const double> v) {
        double sum = 0.0;
        for (std::size_t k = 0; k < 3 && r.first + k < n; ++k) sum += r.c[k] * v[r.first + k];
        return sum;
    };
    double scale_b = 1.0, scale_c = 1.0;
    for (const auto& r : A) scale_b = std::max(scale_b, 1.0 + std::fabs(r.rhs));
    for (double v : c) scale_c = std::max(scale_c, 1.0 + std::fabs(v));

    // A level start a metre above the highest floor: strictly inside.
    for (double& v : z) v = 1.0;
    for (std::size_t i = 0; i < m; ++i) {
        s[i] = std::max(row_value(A[i], z) - A[i].rhs, 1e-3);
        y[i] = 1.0 / s[i];
    }

    // Solves (A' D A) dz = rhs in place, by a banded LDL' factorisation done
    // once per iteration (`factor`) and used for both of Mehrotra's steps.
    auto factor = [&]() {
        std::fill(m0.begin(), m0.end(), 0.0);
        std::fill(m1.begin(), m1.end(), 0.0);
        std::fill(m2.begin(), m2.end(), 0.0);
        for (std::size_t i = 0; i < m; ++i) {
            const auto& r = A[i];
            const double w = d[i];
            for (std::size_t a = 0; a < 3 && r.first + a < n; ++a) {
                m0[r.first + a] += w * r.c[a] * r.c[a];
                if (a + 1 < 3 && r.first + a + 1 < n) m1[r.first + a] += w * r.c[a] * r.c[a + 1];
                if (a == 0 && r.first + 2 < n) m2[r.first] += w * r.c[0] * r.c[2];
            }
        }
        for (std::size_t j = 0; j < n; ++j) {
            double p = m0[j];
            if (j >= 1) p -= e1[j - 1] * e1[j - 1] * piv[j - 1];
            if (j >= 2) p -= e2[j - 2] * e2[j - 2] * piv[j - 2];
            // The matrix is positive definite (every node has a floor); a
            // pivot lost to cancellation is restored to a tiny positive one.
            p = std::max(p, 1e-30 * std::max(1.0, m0[j]));
            piv[j] = p;
            double off = m1[j];
            if (j >= 1) off -= e2[j - 1] * e1[j - 1] * piv[j - 1];
            e1[j] = j + 1 < n ? off / p : 0.0;
            e2[j] = j + 2 < n ? m2[j] / p : 0.0;
        }
    };
    auto solve = [&](std::span<double> v) {
        for (std::size_t j = 0; j < n; ++j) {
            if (j >= 1) v[j] -= e1[j - 1] * v[j - 1];
            if (j >= 2) v[j] -= e2[j - 2] * v[j - 2];
        }
        for (std::size_t j = 0; j < n; ++j) v[j] /= piv[j];
        for (std::size_t j = n; j-- > 0;) {
            if (j + 1 < n) v[j] -= e1[j] * v[j + 1];
            if (j + 2 < n) v[j] -= e2[j] * v[j + 2];
        }
    };
    // The Newton direction for complementarity target `rc`.
    auto direction = [&]() {
        std::copy(rd.begin(), rd.end(), rhs.begin());
        for (std::size_t i = 0; i < m; ++i) {
            const double g = (rc[i] - y[i] * rp[i]) / s[i];
            const auto& r = A[i];
            for (std::size_t k = 0; k < 3 && r.first + k < n; ++k) rhs[r.first + k] += r.c[k] * g;
        }
        solve(rhs);
        std::copy(rhs.begin(), rhs.end(), dz.begin());
        for (std::size_t i = 0; i < m; ++i) {
            ds[i] = row_value(A[i], dz) + rp[i];
            dy[i] = (rc[i] - y[i] * ds[i]) / s[i];
        }
    };

    double primal = 0.0, dual = 0.0;
    for (int iteration = 0; iteration < kMostIterations; ++iteration) {
        double pinf = 0.0, dinf = 0.0, sy = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            rp[i] = row_value(A[i], z) - s[i] - A[i].rhs;
            pinf = std::max(pinf, std::fabs(rp[i]));
            sy += s[i] * y[i];
        }
        for (std::size_t j = 0; j < n; ++j) rd[j] = -c[j];
        for (std::size_t i = 0; i < m; ++i) {
            const auto& r = A[i];
            for (std::size_t k = 0; k < 3 && r.first + k < n; ++k) rd[r.first + k] += r.c[k] * y[i];
        }
        for (double v : rd) dinf = std::max(dinf, std::fabs(v));
        primal = 0.0;
        dual = 0.0;
        for (std::size_t j = 0; j < n; ++j) primal += c[j] * z[j];
        for (std::size_t i = 0; i < m; ++i) dual += A[i].rhs * y[i];
        const double gap = std::fabs(primal - dual) / (1.0 + std::fabs(primal));
        outcome.iterations = iteration;
        const double worst = std::max({pinf / scale_b, dinf / scale_c, gap});
        if (worst < kTolerance) {
            outcome.converged = true;
            break;
        }
        // Should rounding stop the iteration, this close counts as done.
        outcome.converged = worst < kNearEnough;
        const double mu = sy / double(m);
        for (std::size_t i = 0; i < m; ++i) d[i] = y[i] / s[i];
        factor();
        // The affine step, towards complementarity zero.
        for (std::size_t i = 0; i < m; ++i) rc[i] = -s[i] * y[i];
        direction();
        const double ap = step_to_boundary(s, ds), ad = step_to_boundary(y, dy);
        double mu_aff = 0.0;
        for (std::size_t i = 0; i < m; ++i) mu_aff += (s[i] + ap * ds[i]) * (y[i] + ad * dy[i]);
        mu_aff /= double(m);
        const double ratio = mu > 0.0 ? mu_aff / mu : 0.0;
        const double sigma = ratio * ratio * ratio;
        // The corrector, with the affine step's second-order term.
        for (std::size_t i = 0; i < m; ++i) rc[i] = sigma * mu - s[i] * y[i] - ds[i] * dy[i];
        direction();
        const double step_p = std::min(1.0, kStepFraction * step_to_boundary(s, ds));
        const double step_d = std::min(1.0, kStepFraction * step_to_boundary(y, dy));
        // Past what double precision can resolve the directions turn to
        // noise; the iterate so far is kept.
        bool finite = std::isfinite(step_p) && std::isfinite(step_d);
        for (std::size_t j = 0; j < n && finite; ++j) finite = std::isfinite(dz[j]);
        for (std::size_t i = 0; i < m && finite; ++i) finite = std::isfinite(ds[i]) && std::isfinite(dy[i]);
        if (!finite) break;
        for (std::size_t j = 0; j < n; ++j) z[j] += step_p * dz[j];
        for (std::size_t i = 0; i < m; ++i) {
            s[i] = std::max(s[i] + step_p * ds[i], 1e-300);
            y[i] = std::max(y[i] + step_d * dy[i], 1e-300);
        }
        outcome.iterations = iteration + 1;
    }

    for (std::size_t j = 0; j < n; ++j) heights[j] = base + z[j];
    // The exact finish: the floors as a caller evaluates them, raised onto
    // where rounding (or an unfinished iteration) left the profile short.
    // A uniform raise changes no gradient and no change of gradient.
    for (int round = 0; round < 4; ++round) {
        double shortfall = 0.0;
        for (const Floor& f : problem.floors) {
            const double here =
                f.t > 0.0 ? heights[f.node] + f.t * (heights[f.node + 1] - heights[f.node]) : heights[f.node];
            shortfall = std::max(shortfall, f.height - here);
        }
        if (!(shortfall > 0.0)) break;
        const double raise = shortfall * (1.0 + 1e-12) + 1e-12 * std::fabs(base);
        for (double& h : heights) h += raise;
    }
    double mean = 0.0;
    for (std::size_t j = 0; j < n; ++j) mean += c[j] * heights[j];
    outcome.mean_height = mean;
    outcome.lower_bound = base + dual;
    return outcome;
}

}  // namespace vellara::profile
