// Method of multipliers for the column subproblem: every pair difference is
// split into its own variable, and rho doubles after every pass.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernel/host_counts.h"
#include "subproblem/limits.h"
#include "subproblem/subproblem.h"

namespace vorn {

namespace {

// A place in block (8 doubles longer than needed) at the same address as
// like modulo 64 bytes, so that a copy of like meets exactly the BLAS code
// paths that like itself meets, whatever they do with alignment.
double *aligned_like(double *block, const double *like) noexcept {
    const std::uintptr_t want = reinterpret_cast<std::uintptr_t>(like) % 64;
    const std::uintptr_t have = reinterpret_cast<std::uintptr_t>(block) % 64;
    const std::uintptr_t shift = (want + 64 - have) % 64;
    if (shift % sizeof(double) != 0) return block;
    return block + shift / sizeof(double);
}

// The test tol > |(f_prev - f_new) / (1 + |f_prev|)| (rounded as
// the test rounds it) for every pair of values in the bounds [plo, phi] and
// [nlo, nhi]: 1 when it holds for all, 0 when for none, -1 when the bounds
// leave it open.
int decide_from_bounds(double plo, double phi, double nlo, double nhi, double tol) noexcept {
    const double most = std::max(std::fabs(phi - nlo), std::fabs(plo - nhi));
    double least = std::max(plo - nhi, nlo - phi);
    if (!(least > 0.0)) least = 0.0;
    const double small = plo > 0.0 ? plo : (phi < 0.0 ? -phi : 0.0);
    const double large = std::max(std::fabs(plo), std::fabs(phi));
    const double rel_hi = most / (1.0 + small) * (1.0 + 0x1p-40);
    const double rel_lo = least / (1.0 + large) * (1.0 - 0x1p-40);
    if (rel_hi < tol * (1.0 - 0x1p-40)) return 1;
    if (rel_lo > tol * (1.0 + 0x1p-40)) return 0;
    return -1;
}

// True when q_k * A_k[j][j] is NaN for every coordinate of every graph. Then
// every denominator of the coefficient update is that NaN plus the finite
// D_k * rho, and every new coefficient is (a non-NaN numerator) / (that NaN):
// the NaN of q_k * A_k[j][j] whatever beta, split, mult and rho are (an
// operation with one NaN operand returns that NaN). Every call of the
// coordinate descent begins with a full sweep over all coordinates, so the
// first call already leaves beta as every later one would: the passes after
// it cannot change the result.
bool fixed_after_first_pass(const double *quad, const double *amat, int n,
                            int ngraph) noexcept {
    for (int k = 0; k < ngraph; ++k) {
        const double *const A = amat + static_cast<std::ptrdiff_t>(k) * n * n;
        for (int j = 0; j < n; ++j)
            if (!std::isnan(quad[k] * A[static_cast<std::ptrdiff_t>(j) * n + j])) return false;
    }
    return ngraph > 0;
}

// sum over pairs of |z_m - (beta_f - beta_s)|_1, with scratch t of n doubles.
double split_residual(const double *beta, const double *split, const GraphPair *pairs,
                      int n, int npair, double *t) noexcept {
    double r = 0.0;
    for (int m = 0; m < npair; ++m) {
        const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(m) * n;
        dmat_waxpby(n, 1.0, beta + static_cast<std::ptrdiff_t>(pairs[m].first) * n, -1.0,
                    beta + static_cast<std::ptrdiff_t>(pairs[m].second) * n, t);
        dmat_waxpby(n, 1.0, split + off, -1.0, t, t);
        r += dmat_norm1(n, t);
    }
    return r;
}

// u_m += rho beta_f, u_m -= rho beta_s, u_m -= rho z_m, in that order.
void move_multipliers(double *mult, const double *beta, const double *split,
                      const GraphPair *pairs, int n, int npair, double rho) noexcept {
    for (int m = 0; m < npair; ++m) {
        double *u = mult + static_cast<std::ptrdiff_t>(m) * n;
        dmat_waxpby(n, 1.0, u, rho, beta + static_cast<std::ptrdiff_t>(pairs[m].first) * n, u);
        dmat_waxpby(n, 1.0, u, -rho, beta + static_cast<std::ptrdiff_t>(pairs[m].second) * n,
                    u);
        dmat_waxpby(n, 1.0, u, -rho, split + static_cast<std::ptrdiff_t>(m) * n, u);
    }
}

}  // namespace

void solve_grouping(SubproblemWorkspace &sw, double *beta, const double *quad,
                    const double *lin, const double *amat, const GraphPair *pairs,
                    const double *lasso_w, const double *fuse_w, int nvar, int ngraph,
                    int npair, const unsigned char *known_finite,
                    const double *known_abs_max) noexcept {
    const int n = nvar - 1;
    Buffer<double> &mult = sw.mult, &split = sw.split, &t = sw.t;
    LassoWorkspace &ws = sw.lasso;
    // mult and split are set below before any read; t is written before
    // every read; the coordinate-descent workspace is set by prepare() and
    // by each of its passes.
    ws.prepare(amat, pairs, known_finite, known_abs_max);
    ws.stopped = false;
    ws.descent_limits = 0;
    sw.multiplier_limit = false;
    if (sw.block_descent &&
        block_descent_applies(beta, quad, lin, amat, pairs, lasso_w, fuse_w, n, ngraph, npair,
                              ws.finite.data())) {
        block_descent(sw, beta, quad, lin, amat, pairs, lasso_w, fuse_w, n, ngraph, npair);
        return;
    }

    double rho = kRhoStart;
    const std::ptrdiff_t nmult = static_cast<std::ptrdiff_t>(npair) * n;
    if (sw.warm_mult != nullptr && sw.warm_ready) {
        // A start near the column's last multipliers: the method then needs
        // few passes when the column changed little since its last solve.
        for (std::ptrdiff_t e = 0; e < nmult; ++e)
            mult[e] = std::min(fuse_w[e], std::max(-fuse_w[e], sw.warm_mult[e]));
    } else {
        dmat_vset(static_cast<int>(nmult), 0.0, mult.data());
    }
    for (int m = 0; m < npair; ++m) {
        dmat_waxpby(n, 1.0, beta + static_cast<std::ptrdiff_t>(pairs[m].first) * n, -1.0,
                    beta + static_cast<std::ptrdiff_t>(pairs[m].second) * n,
                    split.data() + static_cast<std::ptrdiff_t>(m) * n);
    }
    // The objective enters only the convergence test, and only on a pass
    // whose split residual is below convergence_tol: otherwise the measure
    // is at least the residual, or NaN, and the test fails whatever the
    // objective is. On such a pass the test is first decided from bounds on both objectives
    // (see objective_bounds); only when the bounds leave it open are the
    // objectives evaluated, the previous pass's from a copy of its beta (the
    // same values give the same bits).
    const std::ptrdiff_t total = static_cast<std::ptrdiff_t>(ngraph) * n;
    double *const owed = aligned_like(sw.owed.data(), beta);
    std::copy(beta, beta + total, owed);
    // What is known of one pass's objective: its value, or bounds on it.
    struct Objective {
        bool known = false, bounded = false;
        double value = 0.0, lo = 0.0, hi = 0.0;
    };
    Objective prev;
    auto bounds = [&](const double *x, double *lo, double *hi) {
        return objective_bounds(sw.nz.data(), x, quad, lin, amat, pairs, lasso_w, fuse_w, n,
                                ngraph, npair, ws.finite.data(), ws.abs_max.data(), lo, hi);
    };
    auto objective = [&](const double *x) {
        return subproblem_objective(t.data(), x, quad, lin, amat, pairs, lasso_w, fuse_w, n,
                                    ngraph, npair, ws.finite.data());
    };
    const bool fixed_after_first = fixed_after_first_pass(quad, amat, n, ngraph);

    auto descend = [&](bool confirm, bool resume) {
        ws.confirm = confirm;
        ws.resume = resume;
        coordinate_descent(ws, beta, mult.data(), split.data(), quad, lin, amat, lasso_w,
                           fuse_w, pairs, &rho, sw.inner_tol);
        ws.confirm = true;
        ws.resume = false;
    };
    const bool quick = sw.quick_passes && !fixed_after_first;
    // A quick pass that meets the test goes on with the passes that confirm
    // its descent (at the same multipliers and rho), which give the result;
    // at the pass limit the multipliers have moved, and a whole confirmed
    // descent follows.
    auto finish = [&](bool moved) {
        if (quick && !ws.stopped) descend(true, !moved);
    };
    for (int pass = 0; pass < sw.multiplier_passes; ++pass) {
        descend(!quick, false);
        if (ws.stopped || fixed_after_first) break;

        const double r = split_residual(beta, split.data(), pairs, n, npair, t.data());
        const double s = dmat_norm1(ngraph * n, beta);
        const double primal = s > 1.0 ? r / s : r / 1.0;
        Objective next;
        if (sw.convergence_tol > primal) {
            // The measure is the larger of rel and primal (primal when rel
            // is NaN), so with primal below convergence_tol the test is
            // convergence_tol > rel.
            int verdict = -1;
            next.bounded = bounds(beta, &next.lo, &next.hi);
            if (next.bounded) {
                if (prev.known) {
                    prev.lo = prev.hi = prev.value;
                    prev.bounded = true;
                } else if (!prev.bounded) {
                    prev.bounded = bounds(owed, &prev.lo, &prev.hi);
                }
                if (prev.bounded)
                    verdict = decide_from_bounds(prev.lo, prev.hi, next.lo, next.hi,
                                                 sw.convergence_tol);
            }
            if (verdict == 1) {
                finish(false);
                break;
            }
            if (verdict == -1) {
                if (!prev.known) prev.value = objective(owed);
                next.value = objective(beta);
                next.known = true;
                const double f_prev = prev.value, f_new = next.value;
                const double denom = f_prev > 0 ? f_prev + 1 : 1 - f_prev;
                const double rel = std::fabs((f_prev - f_new) / denom);
                const double measure = rel > primal ? rel : primal;
                if (sw.convergence_tol > measure) {
                    finish(false);
                    break;
                }
            }
        }

        move_multipliers(mult.data(), beta, split.data(), pairs, n, npair, rho);
        rho = 2 * rho;
        if (pass == sw.multiplier_passes - 1) {
            sw.multiplier_limit = true;
            finish(true);
            break;
        }
        prev = next;
        if (!prev.known) std::copy(beta, beta + total, owed);
    }
    if (sw.warm_mult != nullptr && !ws.stopped)
        std::copy(mult.data(), mult.data() + nmult, sw.warm_mult);
}

}  // namespace vorn

extern "C" {

VORN_EXPORT void solve_grouping(double *beta, const double *quad, const double *lin,
                                const double *amat, const GraphPair *pairs,
                                const double *lasso_w, const double *fuse_w, int nvar,
                                int ngraph, int npair) {
    const std::ptrdiff_t p = vorn::host_count(nvar), L = vorn::host_count(ngraph),
                         M = vorn::host_count(npair);
    if (p <= 1 || L == 0) return;  // no coefficient or no graph
    // All scratch first, so that a failure leaves beta untouched.
    vorn::SubproblemWorkspace ws;
    if (!ws.allocate(p - 1, L, M)) return;
    vorn::solve_grouping(ws, beta, quad, lin, amat, pairs, lasso_w, fuse_w, nvar, ngraph,
                         static_cast<int>(M));
}

}  // extern "C"
