// The covariance lasso (covariance_lasso.h) and the choice between it and
// the general column sweep for the sweeps of one fit.
//
// For graph k with weight w > 0, column i's part of the criterion, once
// the best diagonal entry is put in, is w (2 s12'beta + s_ii beta' A beta)
// plus lambda1 w sum_l ind_il |beta_l|; in the coefficients b = W11^{-1}
// w12 of the covariance estimate W = Sigma its optimality conditions are
// those of the lasso
//   min_b  1/2 b' W11 b - s12' b + sum_l rho_l |b_l|,  rho_l = lambda1 ind_il / 2,
// with W_ii = s_ii (the diagonal is not penalised), after which
// w12 = W11 b, omega_ii = 1 / (s_ii - w12' b) and omega_12 = -b omega_ii.
// Both solvers are block coordinate descents on the same convex criterion,
// so they meet at its optimum; the sweeps stop on the same test (the
// relative change of Omega over a sweep below tol, at most kMaxSweeps).
//
// Omega is kept in its rows while the sweeps run: row i holds column i's
// latest coefficients (so Omega is only nearly symmetric then) and is the
// warm start of column i's next lasso. At the end each pair of entries
// takes their mean and Sigma becomes the inverse of that Omega.
//
// Any failure (a diagonal entry that is not positive and finite, an Omega
// that is not positive definite, scratch not obtained) restores the graph's
// start, and the whole fit is left to the general sweep.
#include <climits>
#include <cmath>
#include <cstring>

#include "estimate/estimate.h"
#include "kernel/blas_lapack.h"

namespace vorn {

bool CovarianceLassoScratch::ensure(index_t p) noexcept {
    if (side == p && start.ok()) return true;
    side = 0;
    if (!(beta.allocate(p) && gradient.allocate(p) && rho.allocate(p) && active.allocate(p) &&
          start.allocate(2 * p * p)))
        return false;
    side = p;
    return true;
}

namespace {

inline double soft_threshold(double c, double rho) noexcept {
    if (c > rho) return c - rho;
    if (c < -rho) return c + rho;
    return 0.0;
}

inline double magnitude(double x) noexcept { return x < 0.0 ? -x : x; }

bool is_identity(const double *a, index_t p) noexcept {
    for (index_t i = 0; i < p; ++i)
        for (index_t j = 0; j < p; ++j)
            if (a[i * p + j] != (i == j ? 1.0 : 0.0)) return false;
    return true;
}

// One column's lasso. W row-major p x p (rows are columns: W is
// symmetric), s row i of S, b the warm start with b[i] = 0, g = W11 b on
// entry and on exit (entry i unused). Coordinate l moves the gradient by
// W_ll |delta|; the solve ends when a full pass moves no coordinate by more
// than thr. False when it used all kMaxLassoPasses instead.
bool column_lasso(const double *W, const double *s, const double *rho, index_t i, index_t p,
                  double thr, double *b, double *g, index_t *active) noexcept {
    // Returns W_ll |delta| of coordinate l's update.
    auto update = [&](index_t l) noexcept -> double {
        const double *wl = W + l * p;
        const double wll = wl[l];
        const double old = b[l];
        const double nb = soft_threshold(s[l] - (g[l] - wll * old), rho[l]) / wll;
        if (nb == old) return 0.0;
        const double delta = nb - old;
        b[l] = nb;
        for (index_t m = 0; m < p; ++m) g[m] += delta * wl[m];
        return wll * magnitude(delta);
    };
    for (int pass = 0; pass < kMaxLassoPasses; ++pass) {
        double moved = 0.0;
        index_t nactive = 0;
        for (index_t l = 0; l < p; ++l) {
            if (l == i) continue;
            const double m = update(l);
            if (m > moved) moved = m;
            if (b[l] != 0.0) active[nactive++] = l;
        }
        if (!(moved > thr)) return true;
        for (; pass < kMaxLassoPasses; ++pass) {
            double inner = 0.0;
            for (index_t a = 0; a < nactive; ++a) {
                const double m = update(active[a]);
                if (m > inner) inner = m;
            }
            if (!(inner > thr)) break;
        }
    }
    return false;
}

// Sigma = Omega^{-1} for a symmetric p x p Omega (either storage order, as
// it is symmetric), by LAPACK's Cholesky factorisation; false when Omega is
// not positive definite.
bool symmetric_inverse(const double *omega, double *sigma, index_t p) noexcept {
    std::memcpy(sigma, omega, static_cast<std::size_t>(p * p) * sizeof(double));
    const int n = static_cast<int>(p);
    int info = 0;
    dpotrf_("L", &n, sigma, &n, &info, 1);
    if (info != 0 || !invert_lower_factor(sigma, p)) return false;
    mirror_lower(sigma, sigma, p);
    return true;
}

struct GraphOutcome {
    int sweeps = 0;
    bool limit = false;
    bool interrupted = false;
    bool failed = false;
    int pass_limits = 0;  // column lassos stopped at kMaxLassoPasses
};

// The covariance lasso of one graph: omega, sigma its p x p blocks (the
// start on entry), S its covariance, ind its lasso indicators, level
// lambda1 / 2 on every off-diagonal entry whose indicator is 1.
GraphOutcome graph_lasso(double *omega, double *sigma, const double *S, const int *ind,
                         double level, index_t p, double tol, double thr,
                         CovarianceLassoScratch &sc, const SweepRun &run) noexcept {
    GraphOutcome out;
    const index_t pp = p * p;
    double *b = sc.beta.data(), *g = sc.gradient.data(), *rho = sc.rho.data();
    index_t *active = sc.active.data();
    double *W = sigma;
    std::memcpy(sc.start.data(), omega, static_cast<std::size_t>(pp) * sizeof(double));
    std::memcpy(sc.start.data() + pp, sigma, static_cast<std::size_t>(pp) * sizeof(double));
    auto restore = [&]() noexcept {
        std::memcpy(omega, sc.start.data(), static_cast<std::size_t>(pp) * sizeof(double));
        std::memcpy(sigma, sc.start.data() + pp, static_cast<std::size_t>(pp) * sizeof(double));
        out.failed = true;
        return out;
    };
    // From the identity, W starts at S (every coefficient zero); from any
    // other start at its Sigma. Either way W_ii = s_ii from the start on.
    if (is_identity(omega, p) && is_identity(sigma, p))
        std::memcpy(W, S, static_cast<std::size_t>(pp) * sizeof(double));
    else
        for (index_t i = 0; i < p; ++i) W[i * p + i] = S[i * p + i];
    bool converged = false;
    while (out.sweeps < kMaxSweeps) {
        ++out.sweeps;
        double changed = 0.0, total = 0.0;
        for (index_t i = 0; i < p; ++i) {
            double *wi = W + i * p, *oi = omega + i * p;
            const double *si = S + i * p;
            const int *indi = ind + i * p;
            const double oii = oi[i];
            if (!(oii > 0.0) || !std::isfinite(oii)) return restore();
            for (index_t l = 0; l < p; ++l) {
                b[l] = l == i || oi[l] == 0.0 ? 0.0 : -oi[l] / oii;
                rho[l] = level * magnitude(static_cast<double>(indi[l]));
                g[l] = 0.0;
            }
            for (index_t m = 0; m < p; ++m) {
                if (b[m] == 0.0) continue;
                const double bm = b[m], *wm = W + m * p;
                for (index_t l = 0; l < p; ++l) g[l] += bm * wm[l];
            }
            if (!column_lasso(W, si, rho, i, p, thr, b, g, active) && out.pass_limits < INT_MAX)
                ++out.pass_limits;
            double gb = 0.0;
            for (index_t l = 0; l < p; ++l)
                if (l != i) gb += g[l] * b[l];
            const double d = si[i] - gb;
            if (!(d > 0.0) || !std::isfinite(d)) return restore();
            const double nii = 1.0 / d;
            for (index_t l = 0; l < p; ++l) {
                if (l == i) continue;
                wi[l] = g[l];
                W[l * p + i] = g[l];
            }
            for (index_t l = 0; l < p; ++l) {
                const double v = l == i ? nii : (b[l] == 0.0 ? 0.0 : -b[l] * nii);
                changed += magnitude(v - oi[l]);
                total += magnitude(v);
                oi[l] = v;
            }
            if (run.ctx != nullptr && run.ctx->stop_requested()) {
                out.interrupted = true;
                return out;
            }
        }
        const double change = changed / total;
        if (run.ctx != nullptr)
            run.ctx->report({ProgressKind::sweep, out.sweeps, kMaxSweeps, change});
        if (tol > change) {
            converged = true;
            break;
        }
    }
    out.limit = !converged;
    for (index_t i = 0; i < p; ++i)
        for (index_t j = i + 1; j < p; ++j) {
            const double v = 0.5 * (omega[i * p + j] + omega[j * p + i]);
            omega[i * p + j] = omega[j * p + i] = v;
        }
    if (!symmetric_inverse(omega, sigma, p)) return restore();
    return out;
}

}  // namespace

bool graphs_independent(const SweepProblem &pr) noexcept {
    if (pr.M <= 0 || pr.lambda2 == 0.0) return true;
    if (!std::isfinite(pr.lambda2)) return false;
    const index_t pp = pr.p * pr.p;
    for (index_t e = 0; e < pr.M * pp; ++e)
        if (pr.fuse_ind[e] != 0 && e % pp % (pr.p + 1) != 0) return false;
    return true;
}

namespace {

// Whether the covariance lasso solves the problem: asked for, p >= 2, no
// fusion term active, and what it divides by (graph weights, the
// covariances' diagonal) positive and finite.
bool lasso_applies(const SweepProblem &pr, const SweepRun &run) noexcept {
    if (run.ctx == nullptr || !run.ctx->covariance_lasso) return false;
    if (pr.p < 2 || !(pr.lambda1 >= 0.0) || !std::isfinite(pr.lambda1)) return false;
    if (!graphs_independent(pr)) return false;
    const index_t pp = pr.p * pr.p;
    for (index_t k = 0; k < pr.L; ++k) {
        const double w = pr.graph_weights[k];
        if (!(w > 0.0) || !std::isfinite(w)) return false;
        for (index_t i = 0; i < pr.p; ++i) {
            const double sii = pr.sample_cov[k * pp + i * pr.p + i];
            if (!(sii > 0.0) || !std::isfinite(sii)) return false;
        }
    }
    return true;
}

}  // namespace

bool invert_lower_factor(double *factor, index_t p) noexcept {
    const int n = static_cast<int>(p);
    int info = 0;
    dpotri_("L", &n, factor, &n, &info, 1);
    return info == 0;
}

void mirror_lower(const double *lower, double *out, index_t p) noexcept {
    // Entry (a, b), a >= b, of the column-major lower triangle is at b p + a.
    for (index_t b = 0; b < p; ++b)
        for (index_t a = b; a < p; ++a) out[a * p + b] = out[b * p + a] = lower[b * p + a];
}

SweepOutcome fit_sweeps(double *omega, double *sigma, const SweepProblem &pr,
                        SweepScratch &scratch, const SweepRun &run) noexcept {
    if (lasso_applies(pr, run) && scratch.lasso.ensure(pr.p)) {
        const double thr =
            pr.tol * kLassoPerTol > kLassoFloor ? pr.tol * kLassoPerTol : kLassoFloor;
        const double level = 0.5 * pr.lambda1;
        const index_t pp = pr.p * pr.p;
        SweepOutcome out;
        out.solver = kSolverLasso;
        bool failed = false;
        for (index_t k = 0; k < pr.L; ++k) {
            const GraphOutcome g =
                graph_lasso(omega + k * pp, sigma + k * pp, pr.sample_cov + k * pp,
                            pr.lasso_ind + k * pp, level, pr.p, pr.tol, thr, scratch.lasso, run);
            if (g.sweeps > out.sweeps) out.sweeps = g.sweeps;
            out.limit = out.limit || g.limit;
            failed = failed || g.failed;
            out.inner.add({0, g.pass_limits});
            if (g.interrupted) {
                out.interrupted = true;
                return out;
            }
        }
        if (!failed) return out;
    }
    return sweep_columns(omega, sigma, pr, scratch, run);
}

}  // namespace vorn
