// Proximal Newton iterations for one fused fit (newton_fit.h).
//
// The model. At Omega with W_k = Omega_k^{-1}, a symmetric step D changes
// the smooth part by sum_k w_k [tr((S_k - W_k) D_k) + tr(W_k D_k W_k D_k) / 2]
// to second order. Restricted to entry (i, j), i < j, of every graph (D_k
// moves by mu_k at (i, j) and (j, i)) this is, per graph,
//   w_k [2 mu_k (s_ij - w_ij + (W D W)_ij) + mu_k^2 (w_ij^2 + w_ii w_jj)],
// diagonal across graphs, and the penalty of the entry is the column
// sweeps' lasso and fusion terms of the new value x_k = omega_ij + D_ij +
// mu_k: one fused block (solve_fused_block) with d_k = 2 w_k (w_ij^2 +
// w_ii w_jj), c_k = d_k x0_k - 2 w_k b_k. A diagonal entry is unpenalised
// and each graph's own: mu = -(s_ii - w_ii + (W D W)_ii) / w_ii^2; the
// diagonal entries are coupled through w_ij^2, so after every sweep of the
// free set they take the model's exact joint step as well (one solve with
// the factor of W_k o W_k, taken once per iteration).
// U_k = D_k W_k is kept, so that (W D W)_ij = sum_a W_ia U_aj and a step of
// (i, j) adds mu W's row j to U's row i and W's row i to U's row j: O(L p).
//
// The free set of an iteration: every diagonal entry and every entry i < j
// with a nonzero value in some graph or whose block at zero is not optimal
// (its solve from the model at D = 0 is nonzero); the others keep D = 0.
//
// The step: alpha = 1, 1/2, ... until Omega + alpha D is positive definite
// in every graph (Cholesky) and the criterion falls by at least kArmijo
// alpha times the model's decrease delta; the criterion's change is formed
// from its parts (alpha tr(S D), the change of log det, the change of the
// penalty on the free set), so that it does not cancel two large values.
// W then comes from the accepted factor. The iterations stop, as the
// sweeps do, once the relative change of the stack, sum |alpha D| over
// sum |Omega|, falls below tol on a step whose model was solved to
// kNewtonInnerRatio; at most kMaxSweeps of them.
//
// Factor and inverse are plain loops of this file in a fixed order (no
// BLAS), each graph by one thread: the bits depend on neither the thread
// count nor the BLAS loaded.
//
// Anything the method cannot handle (L above kBlockMaxGraphs, a side above
// kNewtonMaxSide, weights or data it cannot use, indicators that are not
// symmetric, a start that is not positive definite, a failed line search,
// non-finite values, scratch not obtained) restores the start and leaves
// the fit to the column sweeps.
#include <cmath>
#include <cstring>

#include "estimate/estimate.h"
#include "estimate/newton_fit.h"
#include "kernel/thread_pool.h"

namespace vorn {

bool NewtonScratch::ensure(index_t p, index_t L) noexcept {
    if (side == p && graphs == L && step.ok()) return true;
    side = graphs = 0;
    const index_t pp = p * p, half = p * (p + 1) / 2;
    if (!(start_sigma.allocate(L * pp) && u.allocate(L * pp) && trial.allocate(L * pp) &&
          column.allocate(L * p) && free_set.allocate(2 * half) && step.allocate(L * half) &&
          diagonal_at.allocate(p)))
        return false;
    side = p;
    graphs = L;
    return true;
}

namespace {

inline double magnitude(double x) noexcept { return x < 0.0 ? -x : x; }

// The lower Cholesky factor of the row-major p x p matrix a, in place in its
// lower triangle (the upper is left as it was), column after column with
// the trailing rows updated by a multiple of the column (col: p doubles).
// False when a is not positive definite (or holds a non-finite value);
// *logdet = log det a otherwise.
bool cholesky(double *a, index_t p, double *col, double *logdet) noexcept {
    double ld = 0.0;
    for (index_t k = 0; k < p; ++k) {
        double d = a[k * p + k];
        if (!(d > 0.0) || !std::isfinite(d)) return false;
        d = std::sqrt(d);
        a[k * p + k] = d;
        ld = ld + std::log(d);
        for (index_t i = k + 1; i < p; ++i) {
            const double v = a[i * p + k] / d;
            a[i * p + k] = v;
            col[i] = v;
        }
        for (index_t i = k + 1; i < p; ++i) {
            const double l = col[i];
            double *row = a + i * p;
            for (index_t j = k + 1; j <= i; ++j) row[j] = row[j] - l * col[j];
        }
    }
    *logdet = 2.0 * ld;
    return std::isfinite(ld);
}

// out = (L L')^{-1} from the factor in f's lower triangle: X = L^{-1} row by
// row into out's lower triangle, then X'X by rank-one updates into f, then
// both triangles of out. f is overwritten.
void inverse_from_factor(double *f, double *out, index_t p) noexcept {
    for (index_t i = 0; i < p; ++i) {
        double *x = out + i * p;
        for (index_t j = 0; j < i; ++j) x[j] = 0.0;
        const double *li = f + i * p;
        for (index_t k = 0; k < i; ++k) {
            const double l = li[k];
            const double *xk = out + k * p;
            for (index_t j = 0; j <= k; ++j) x[j] = x[j] + l * xk[j];
        }
        const double d = li[i];
        for (index_t j = 0; j < i; ++j) x[j] = -x[j] / d;
        x[i] = 1.0 / d;
    }
    for (index_t a = 0; a < p; ++a)
        for (index_t b = 0; b <= a; ++b) f[a * p + b] = 0.0;
    for (index_t i = 0; i < p; ++i) {
        const double *x = out + i * p;
        for (index_t a = 0; a <= i; ++a) {
            const double xa = x[a];
            double *w = f + a * p;
            for (index_t b = 0; b <= a; ++b) w[b] = w[b] + xa * x[b];
        }
    }
    for (index_t a = 0; a < p; ++a)
        for (index_t b = 0; b <= a; ++b) out[a * p + b] = out[b * p + a] = f[a * p + b];
}

// Runs f(k) for every graph, on the pool's threads when the run has them.
template <typename F>
void per_graph(const SweepRun &run, index_t L, F &f) noexcept {
    if (run.threaded() && L > 1) {
        const int team = run.team < L ? run.team : static_cast<int>(L);
        run.pool->reserve(run.pool->busy() + team);
        run.pool->for_each(L, f, team);
    } else {
        for (index_t k = 0; k < L; ++k) f(k);
    }
}

struct Newton {
    const SweepProblem &pr;
    NewtonScratch &ns;
    const SweepRun &run;
    index_t p, L, M, pp;
    double *omega, *sigma;
    double logdet[kBlockMaxGraphs];
    bool factored[kBlockMaxGraphs];
    index_t nfree = 0;

    Newton(double *omega_, double *sigma_, const SweepProblem &pr_, NewtonScratch &ns_,
           const SweepRun &run_) noexcept
        : pr(pr_), ns(ns_), run(run_), p(pr_.p), L(pr_.L), M(pr_.M), pp(pr_.p * pr_.p),
          omega(omega_), sigma(sigma_) {}

    // The block of entry (i, j), i < j, at the model's current step: d, c
    // from W and U (at_zero: U is zero, D = 0), the lasso weights and the
    // pair weights; x0 the values the step starts from.
    void block(index_t i, index_t j, const double *x0, FusedBlock &b,
               bool at_zero = false) const noexcept {
        b.L = static_cast<int>(L);
        const double *S = pr.sample_cov;
        const double *U = ns.u.data();
        for (index_t k = 0; k < L; ++k) {
            const double *W = sigma + k * pp;
            const double *Uk = U + k * pp;
            const double *wi = W + i * p;
            double wdw = 0.0;
            if (!at_zero)
                for (index_t a = 0; a < p; ++a) wdw = wdw + wi[a] * Uk[a * p + j];
            const double wk = pr.graph_weights[k];
            const double grad = S[k * pp + i * p + j] - wi[j] + wdw;
            const double d = 2.0 * wk * (wi[j] * wi[j] + wi[i] * W[j * p + j]);
            b.d[k] = d;
            b.c[k] = d * x0[k] - 2.0 * wk * grad;
            b.w[k] = pr.lambda1 * wk * static_cast<double>(pr.lasso_ind[k * pp + i * p + j]);
            for (index_t l = 0; l < L; ++l) b.f[k][l] = 0.0;
        }
        for (index_t m = 0; m < M; ++m) {
            const int a = pr.pairs[m].first, c = pr.pairs[m].second;
            if (a == c) continue;
            const double f = pr.lambda2 * static_cast<double>(pr.fuse_ind[m * pp + i * p + j]);
            b.f[a][c] += f;
            b.f[c][a] += f;
        }
    }

    // The penalty of entry (i, j), i < j, at values x (one per graph).
    double entry_penalty(index_t i, index_t j, const double *x) const noexcept {
        double s = 0.0;
        for (index_t k = 0; k < L; ++k)
            s = s + pr.lambda1 * pr.graph_weights[k] *
                        static_cast<double>(pr.lasso_ind[k * pp + i * p + j]) * magnitude(x[k]);
        for (index_t m = 0; m < M; ++m) {
            const int a = pr.pairs[m].first, c = pr.pairs[m].second;
            s = s + pr.lambda2 * static_cast<double>(pr.fuse_ind[m * pp + i * p + j]) *
                        magnitude(x[a] - x[c]);
        }
        return s;
    }

    // The free set of the iteration at D = 0 (U zero).
    void free_entries() noexcept {
        int *fs = ns.free_set.data();
        nfree = 0;
        FusedBlock b;
        double x0[kBlockMaxGraphs], x[kBlockMaxGraphs];
        for (index_t i = 0; i < p; ++i) {
            fs[2 * nfree] = static_cast<int>(i);
            fs[2 * nfree + 1] = static_cast<int>(i);
            ns.diagonal_at[i] = nfree;
            ++nfree;
            for (index_t j = i + 1; j < p; ++j) {
                bool in = false;
                for (index_t k = 0; k < L && !in; ++k) in = omega[k * pp + i * p + j] != 0.0;
                if (!in) {
                    for (index_t k = 0; k < L; ++k) x0[k] = 0.0;
                    block(i, j, x0, b, true);
                    bool lasso_zero = true;
                    for (index_t k = 0; k < L && lasso_zero; ++k)
                        lasso_zero = !(magnitude(b.c[k]) > b.w[k]);
                    if (!lasso_zero) {
                        solve_fused_block(b, x);
                        for (index_t k = 0; k < L && !in; ++k) in = x[k] != 0.0;
                    }
                }
                if (in) {
                    fs[2 * nfree] = static_cast<int>(i);
                    fs[2 * nfree + 1] = static_cast<int>(j);
                    ++nfree;
                }
            }
        }
    }

    // The model's exact step on diagonal entry (i, i) of every graph (De: its
    // values of D); returns sum |mu|.
    double diagonal_step(index_t i, double *De) noexcept {
        const double *S = pr.sample_cov;
        double *U = ns.u.data();
        double moved = 0.0;
        for (index_t k = 0; k < L; ++k) {
            const double *W = sigma + k * pp;
            const double *Uk = U + k * pp;
            const double *wi = W + i * p;
            double wdw = 0.0;
            for (index_t a = 0; a < p; ++a) wdw = wdw + wi[a] * Uk[a * p + i];
            const double mu = -(S[k * pp + i * p + i] - wi[i] + wdw) / (wi[i] * wi[i]);
            if (mu == 0.0) continue;
            De[k] = De[k] + mu;
            double *ui = U + k * pp + i * p;
            for (index_t a = 0; a < p; ++a) ui[a] = ui[a] + mu * wi[a];
            moved = moved + magnitude(mu);
        }
        return moved;
    }
    // The diagonal block's Hessian per graph, w_k (W_k o W_k) (elementwise
    // square; w_k left out, it cancels), factored into trial for the
    // iteration's exact diagonal steps; false when a factor fails.
    bool factor_diagonal_block() noexcept {
        auto task = [&](std::ptrdiff_t k) {
            double *H = ns.trial.data() + k * pp;
            const double *W = sigma + k * pp;
            for (index_t e = 0; e < pp; ++e) H[e] = W[e] * W[e];
            double unused;
            factored[k] = cholesky(H, p, ns.column.data() + k * p, &unused);
        };
        per_graph(run, L, task);
        for (index_t k = 0; k < L; ++k)
            if (!factored[k]) return false;
        return true;
    }
    // The model's exact minimum over every diagonal entry at once, the
    // off-diagonal step fixed: (W o W) delta = -(s_ii - w_ii + (W D W)_ii)
    // per graph (the diagonal entries are coupled through w_ij^2, strongly
    // when the variables are correlated, and one coordinate step at a time
    // converges slowly there). Returns sum |delta|.
    double diagonal_block() noexcept {
        const double *S = pr.sample_cov;
        double *U = ns.u.data();
        double *D = ns.step.data();
        const index_t *at = ns.diagonal_at.data();
        double moved = 0.0;
        for (index_t k = 0; k < L; ++k) {
            const double *W = sigma + k * pp;
            const double *Uk = U + k * pp;
            const double *F = ns.trial.data() + k * pp;
            double *r = ns.column.data() + k * p;
            for (index_t i = 0; i < p; ++i) {
                const double *wi = W + i * p;
                double wdw = 0.0;
                for (index_t a = 0; a < p; ++a) wdw = wdw + wi[a] * Uk[a * p + i];
                r[i] = -(S[k * pp + i * p + i] - wi[i] + wdw);
            }
            // F F' delta = r: forward, then back substitution.
            for (index_t i = 0; i < p; ++i) {
                const double *fi = F + i * p;
                double v = r[i];
                for (index_t a = 0; a < i; ++a) v = v - fi[a] * r[a];
                r[i] = v / fi[i];
            }
            for (index_t i = p - 1; i >= 0; --i) {
                double v = r[i];
                for (index_t a = i + 1; a < p; ++a) v = v - F[a * p + i] * r[a];
                r[i] = v / F[i * p + i];
            }
            for (index_t i = 0; i < p; ++i) {
                const double mu = r[i];
                if (mu == 0.0) continue;
                D[at[i] * L + k] = D[at[i] * L + k] + mu;
                double *ui = U + k * pp + i * p;
                const double *wi = W + i * p;
                for (index_t a = 0; a < p; ++a) ui[a] = ui[a] + mu * wi[a];
                moved = moved + magnitude(mu);
            }
        }
        return moved;
    }

    // One coordinate descent sweep of the model over the free set; returns
    // sum |mu| over the entries and graphs (off-diagonal entries twice).
    double model_sweep() noexcept {
        const int *fs = ns.free_set.data();
        double *D = ns.step.data();
        double *U = ns.u.data();
        double moved = 0.0;
        FusedBlock b;
        double x0[kBlockMaxGraphs], x[kBlockMaxGraphs];
        for (index_t e = 0; e < nfree; ++e) {
            const index_t i = fs[2 * e], j = fs[2 * e + 1];
            double *De = D + e * L;
            if (i == j) {
                moved = moved + diagonal_step(i, De);
                continue;
            }
            for (index_t k = 0; k < L; ++k) x0[k] = omega[k * pp + i * p + j] + De[k];
            block(i, j, x0, b);
            solve_fused_block(b, x);
            for (index_t k = 0; k < L; ++k) {
                const double mu = x[k] - x0[k];
                if (mu == 0.0) continue;
                De[k] = De[k] + mu;
                const double *W = sigma + k * pp;
                const double *wi = W + i * p, *wj = W + j * p;
                double *ui = U + k * pp + i * p, *uj = U + k * pp + j * p;
                for (index_t a = 0; a < p; ++a) ui[a] = ui[a] + mu * wj[a];
                for (index_t a = 0; a < p; ++a) uj[a] = uj[a] + mu * wi[a];
                moved = moved + 2.0 * magnitude(mu);
            }
        }
        return moved;
    }

    // The model's decrease bound delta = tr(G D) + P(Omega + D) - P(Omega),
    // and, for the line search, sum_k w_k tr(S_k D_k) (per graph, in sd).
    double model_decrease(double *sd) const noexcept {
        const int *fs = ns.free_set.data();
        const double *D = ns.step.data();
        const double *S = pr.sample_cov;
        double grad = 0.0, pen = 0.0;
        for (index_t k = 0; k < L; ++k) sd[k] = 0.0;
        double x[kBlockMaxGraphs], y[kBlockMaxGraphs];
        for (index_t e = 0; e < nfree; ++e) {
            const index_t i = fs[2 * e], j = fs[2 * e + 1];
            const double *De = D + e * L;
            const double twice = i == j ? 1.0 : 2.0;
            for (index_t k = 0; k < L; ++k) {
                const double wk = pr.graph_weights[k];
                const double s = S[k * pp + i * p + j], w = sigma[k * pp + i * p + j];
                grad = grad + twice * wk * (s - w) * De[k];
                sd[k] = sd[k] + twice * s * De[k];
            }
            if (i == j) continue;
            for (index_t k = 0; k < L; ++k) {
                x[k] = omega[k * pp + i * p + j];
                y[k] = x[k] + De[k];
            }
            pen = pen + (entry_penalty(i, j, y) - entry_penalty(i, j, x));
        }
        return grad + pen;
    }

    // The penalty change on the free set at step alpha.
    double penalty_change(double alpha) const noexcept {
        const int *fs = ns.free_set.data();
        const double *D = ns.step.data();
        double pen = 0.0;
        double x[kBlockMaxGraphs], y[kBlockMaxGraphs];
        for (index_t e = 0; e < nfree; ++e) {
            const index_t i = fs[2 * e], j = fs[2 * e + 1];
            if (i == j) continue;
            const double *De = D + e * L;
            for (index_t k = 0; k < L; ++k) {
                x[k] = omega[k * pp + i * p + j];
                y[k] = x[k] + alpha * De[k];
            }
            pen = pen + (entry_penalty(i, j, y) - entry_penalty(i, j, x));
        }
        return pen;
    }

    // trial = Omega + alpha D, graph k.
    void form_trial(index_t k, double alpha) noexcept {
        double *T = ns.trial.data() + k * pp;
        std::memcpy(T, omega + k * pp, static_cast<std::size_t>(pp) * sizeof(double));
        const int *fs = ns.free_set.data();
        const double *D = ns.step.data();
        for (index_t e = 0; e < nfree; ++e) {
            const index_t i = fs[2 * e], j = fs[2 * e + 1];
            const double v = T[i * p + j] + alpha * D[e * L + k];
            T[i * p + j] = v;
            T[j * p + i] = v;
        }
    }

    // Factors every graph's trial at alpha; false when one is not positive
    // definite.
    bool factor_trials(double alpha, double *trial_logdet) noexcept {
        auto task = [&](std::ptrdiff_t k) {
            form_trial(k, alpha);
            factored[k] = cholesky(ns.trial.data() + k * pp, p, ns.column.data() + k * p,
                                   trial_logdet + k);
        };
        per_graph(run, L, task);
        for (index_t k = 0; k < L; ++k)
            if (!factored[k]) return false;
        return true;
    }

    // W of every graph from its factor in trial (into sigma).
    void invert_trials() noexcept {
        auto task = [&](std::ptrdiff_t k) {
            inverse_from_factor(ns.trial.data() + k * pp, sigma + k * pp, p);
        };
        per_graph(run, L, task);
    }

    // Omega += alpha D on the free set, both triangles, as form_trial did.
    // Returns sum |Omega_new - Omega| over the stack.
    double take_step(double alpha) noexcept {
        const int *fs = ns.free_set.data();
        const double *D = ns.step.data();
        double moved = 0.0;
        for (index_t e = 0; e < nfree; ++e) {
            const index_t i = fs[2 * e], j = fs[2 * e + 1];
            for (index_t k = 0; k < L; ++k) {
                double *O = omega + k * pp;
                const double old = O[i * p + j];
                const double v = old + alpha * D[e * L + k];
                O[i * p + j] = v;
                O[j * p + i] = v;
                moved = moved + (i == j ? 1.0 : 2.0) * magnitude(v - old);
            }
        }
        return moved;
    }
};

// Whether the Newton route can take this problem (see the file's head).
bool newton_applies(const SweepProblem &pr, const SweepRun &run) noexcept {
    if (run.ctx == nullptr || !run.ctx->newton) return false;
    const index_t p = pr.p, L = pr.L, M = pr.M, pp = p * p;
    if (p < 2 || p > kNewtonMaxSide || L < 1 || L > kBlockMaxGraphs) return false;
    if (!(pr.tol > 0.0) || !std::isfinite(pr.tol)) return false;
    if (!(pr.lambda1 >= 0.0) || !std::isfinite(pr.lambda1)) return false;
    if (M > 0 && (!(pr.lambda2 >= 0.0) || !std::isfinite(pr.lambda2))) return false;
    for (index_t m = 0; m < M; ++m) {
        const int a = pr.pairs[m].first, c = pr.pairs[m].second;
        if (a < 0 || c < 0 || a >= L || c >= L) return false;
    }
    for (index_t k = 0; k < L; ++k) {
        const double w = pr.graph_weights[k];
        if (!(w > 0.0) || !std::isfinite(w)) return false;
        const double *S = pr.sample_cov + k * pp;
        for (index_t e = 0; e < pp; ++e)
            if (!std::isfinite(S[e])) return false;
        for (index_t i = 0; i < p; ++i)
            if (!(S[i * p + i] > 0.0)) return false;
    }
    // The column sweeps read entry (i, j)'s indicator in column i's step and
    // (j, i)'s in column j's: one criterion only when they agree.
    for (index_t k = 0; k < L; ++k) {
        const int *ind = pr.lasso_ind + k * pp;
        for (index_t i = 0; i < p; ++i)
            for (index_t j = i + 1; j < p; ++j)
                if (ind[i * p + j] != ind[j * p + i]) return false;
    }
    for (index_t m = 0; m < M; ++m) {
        const int *ind = pr.fuse_ind + m * pp;
        for (index_t i = 0; i < p; ++i)
            for (index_t j = i + 1; j < p; ++j)
                if (ind[i * p + j] != ind[j * p + i]) return false;
    }
    return true;
}

}  // namespace

bool newton_fit(double *omega, double *sigma, const SweepProblem &pr, SweepScratch &sc,
                const SweepRun &run, SweepOutcome *outcome) noexcept {
    if (!newton_applies(pr, run)) return false;
    NewtonScratch &ns = sc.newton;
    if (!ns.ensure(pr.p, pr.L)) return false;
    const index_t p = pr.p, L = pr.L, pp = p * p, total = L * pp;
    const std::size_t bytes = static_cast<std::size_t>(total) * sizeof(double);
    double *start_omega = sc.omega_prev.data();
    std::memcpy(start_omega, omega, bytes);
    std::memcpy(ns.start_sigma.data(), sigma, bytes);
    auto restore = [&]() noexcept {
        std::memcpy(omega, start_omega, bytes);
        std::memcpy(sigma, ns.start_sigma.data(), bytes);
        return false;
    };
    // Omega's off-diagonal entries as one value per pair (the column sweeps
    // write both with one value; a start may not have).
    for (index_t k = 0; k < L; ++k)
        for (index_t i = 0; i < p; ++i)
            for (index_t j = i + 1; j < p; ++j) {
                double *O = omega + k * pp;
                if (O[i * p + j] != O[j * p + i]) {
                    const double v = 0.5 * (O[i * p + j] + O[j * p + i]);
                    O[i * p + j] = O[j * p + i] = v;
                }
            }
    Newton nt(omega, sigma, pr, ns, run);
    double ld[kBlockMaxGraphs], trial_ld[kBlockMaxGraphs], sd[kBlockMaxGraphs];
    if (!nt.factor_trials(0.0, ld)) return restore();
    nt.invert_trials();
    const RunContext *ctx = run.ctx;
    SweepOutcome out;
    out.solver = kSolverNewton;
    double last_change = HUGE_VAL;
    for (;;) {
        if (ctx->stop_requested()) {
            out.interrupted = true;
            break;
        }
        std::memset(ns.u.data(), 0, bytes);
        nt.free_entries();
        if (!nt.factor_diagonal_block()) return restore();
        double *D = ns.step.data();
        for (index_t e = 0; e < nt.nfree * L; ++e) D[e] = 0.0;
        bool stopped = false, solved = false;
        const int inner =
            last_change < kNewtonFinalRoom * pr.tol ? kNewtonFinalInner : kNewtonMaxInner;
        for (int s = 0; s < inner; ++s) {
            const double moved = nt.model_sweep() + nt.diagonal_block();
            double size = 0.0;
            for (index_t e = 0; e < nt.nfree * L; ++e) size = size + magnitude(D[e]);
            if (!std::isfinite(moved) || !std::isfinite(size)) return restore();
            if (!(moved > kNewtonInnerRatio * size)) {
                solved = true;
                break;
            }
            if (ctx->stop_requested()) {
                stopped = true;
                break;
            }
        }
        if (stopped) {
            out.interrupted = true;
            break;
        }
        const double delta = nt.model_decrease(sd);
        double norm = 0.0;
        for (index_t e = 0; e < total; ++e) norm = norm + magnitude(omega[e]);
        double full = 0.0;
        {
            const int *fs = ns.free_set.data();
            for (index_t e = 0; e < nt.nfree; ++e)
                for (index_t k = 0; k < L; ++k)
                    full = full + (fs[2 * e] == fs[2 * e + 1] ? 1.0 : 2.0) *
                                      magnitude(D[e * L + k]);
        }
        if (!std::isfinite(delta) || !std::isfinite(norm)) return restore();
        // A step too small to move the stack by tol needs no line search:
        // the iterate is where the sweeps would stop.
        const bool tiny = !(full > pr.tol * norm);
        if (tiny && !solved && inner < kNewtonFinalInner) {
            // Too small to tell: the model again, solved with the final count.
            last_change = 0.0;
            continue;
        }
        if (tiny) {
            ++out.sweeps;
            if (ctx != nullptr)
                ctx->report({ProgressKind::sweep, out.sweeps, kMaxSweeps, full / norm});
            break;
        }
        if (!(delta < 0.0)) return restore();
        double alpha = 1.0;
        bool accepted = false;
        for (int h = 0; h <= kNewtonHalvings; ++h, alpha *= 0.5) {
            if (!nt.factor_trials(alpha, trial_ld)) continue;
            double change = nt.penalty_change(alpha);
            for (index_t k = 0; k < L; ++k)
                change = change + pr.graph_weights[k] * (alpha * sd[k] - (trial_ld[k] - ld[k]));
            if (change <= kArmijo * alpha * delta) {
                accepted = true;
                break;
            }
        }
        if (!accepted) return restore();
        for (index_t k = 0; k < L; ++k) ld[k] = trial_ld[k];
        nt.invert_trials();
        const double moved = nt.take_step(alpha);
        norm = 0.0;
        for (index_t e = 0; e < total; ++e) norm = norm + magnitude(omega[e]);
        const double change = moved / norm;
        if (!std::isfinite(change)) return restore();
        ++out.sweeps;
        if (ctx != nullptr) ctx->report({ProgressKind::sweep, out.sweeps, kMaxSweeps, change});
        last_change = change;
        if (pr.tol > change && solved) break;
        if (out.sweeps >= kMaxSweeps) {
            out.limit = true;
            break;
        }
    }
    *outcome = out;
    return true;
}

}  // namespace vorn
