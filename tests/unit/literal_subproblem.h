// Plain transcription of the column subproblem solver, kept as an oracle for
// the optimised library routines: every step computes through the exported
// kernel routines in the documented order, and scratch is allocated per call,
// per pass and per pair exactly where the algorithm describes it. The library
// versions must give the same bits.
#ifndef VORN_TESTS_LITERAL_SUBPROBLEM_H
#define VORN_TESTS_LITERAL_SUBPROBLEM_H

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "vorn.h"

namespace literal {

namespace detail {

// z_m = soft_thred(rho * beta_f - rho * beta_s + u_m; fuse_w_m; rho) per pair.
inline void split_update(const double *beta, const double *mult, double *split,
                         const double *fuse_w, const GraphPair *pairs, const double *rho,
                         int n, int npair) {
    for (int m = 0; m < npair; ++m) {
        std::vector<double> w(static_cast<std::size_t>(n));
        const double *bf = beta + static_cast<std::ptrdiff_t>(pairs[m].first) * n;
        const double *bs = beta + static_cast<std::ptrdiff_t>(pairs[m].second) * n;
        const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(m) * n;
        // For rho = 3, beta_f = 0.5, beta_s = 0.2, u = 0 and weight 0.6, the argument is 1.5 - 0.6
        // = 0.9 and the split becomes (0.9 - 0.6) / 3 = 0.1.
        dmat_waxpby(n, *rho, bf, -*rho, bs, w.data());
        dmat_waxpby(n, 1.0, w.data(), 1.0, mult + off, w.data());
        soft_thred(n, split + off, w.data(), rho, fuse_w + off);
    }
}

}  // namespace detail

// Minimises over beta and split at fixed mult and rho, by coordinate descent that alternates a
// full sweep with sweeps over the nonzero coordinates. Both arrays are updated in place, so their
// entry values are the warm start.
inline void solve_lasso(double *beta, const double *mult, double *split, const double *quad,
                        const double *lin, const double *amat, const double *lasso_w,
                        const double *fuse_w, const GraphPair *pairs, const double *rho,
                        int nvar, int ngraph, int npair, const double *cd_tol) {
    // Ruling out nvar = 0 keeps n from becoming -1; nvar = 1 passes with empty columns.
    if (nvar < 1 || ngraph < 0 || npair < 0) return;
    const double tol = *cd_tol;
    const int n = nvar - 1;
    const int L = ngraph;
    const std::ptrdiff_t nn = static_cast<std::ptrdiff_t>(n) * n;

    // Membership lists (other graph, pair index), in pair order.
    std::vector<std::vector<std::pair<int, int>>> as_first(L), as_second(L);
    // A graph's role in a pair decides the signs in its update. Pair order is kept because the
    // terms are subtracted one by one and another order could round differently.
    for (int m = 0; m < npair; ++m) {
        as_first[pairs[m].first].push_back({pairs[m].second, m});
        as_second[pairs[m].second].push_back({pairs[m].first, m});
    }
    std::vector<std::vector<int>> active(L);

    // New value of coordinate j of graph k; the inner sum runs over all
    // coordinates (full sweep) or over the active list (active sweep).
    auto update = [&](int k, int j, bool full) {
        // Solves for one coordinate with the rest held fixed: g collects the gradient terms that
        // do not involve b_j, and d is the curvature that multiplies b_j.
        const double *A = amat + k * nn;
        const double *b = beta + static_cast<std::ptrdiff_t>(k) * n;
        double S = 0.0;
        if (full) {
            for (int i = 0; i < n; ++i) S += b[i] * A[static_cast<std::ptrdiff_t>(i) * n + j];
        } else {
            // Coordinates off the list are zero and would add nothing to the sum. Since active
            // sweeps update listed coordinates only, b_j's own term is in S and can be subtracted
            // below.
            for (int i : active[k]) S += b[i] * A[static_cast<std::ptrdiff_t>(i) * n + j];
        }
        const double ajj = A[static_cast<std::ptrdiff_t>(j) * n + j];
        double g = (S - ajj * b[j]) * quad[k];
        // For the first graph of a pair, the gradient of u * (b - b_o - z) + rho / 2 * (b - b_o -
        // z)^2 leaves u - rho * (b_o + z) beside the rho * b that goes into d.
        for (const auto &e : as_first[k]) {
            const std::ptrdiff_t o = static_cast<std::ptrdiff_t>(e.first) * n + j;
            const std::ptrdiff_t p = static_cast<std::ptrdiff_t>(e.second) * n + j;
            g = (g - (beta[o] + split[p]) * *rho) + mult[p];
        }
        // As the second graph, b enters the difference with a minus sign, which flips the signs of
        // both split and multiplier.
        for (const auto &e : as_second[k]) {
            const std::ptrdiff_t o = static_cast<std::ptrdiff_t>(e.first) * n + j;
            const std::ptrdiff_t p = static_cast<std::ptrdiff_t>(e.second) * n + j;
            g = (g - (beta[o] - split[p]) * *rho) - mult[p];
        }
        const double c = -(g + lin[static_cast<std::ptrdiff_t>(k) * n + j]);
        const double degree = static_cast<double>(as_first[k].size() + as_second[k].size());
        // A pair listed twice counts twice: with pairs (0, 1) and (1, 0), graph 0 has degree 2, so
        // quad = 2, ajj = 1 and rho = 3 give d = 2 + 6 = 8.
        const double d = quad[k] * ajj + degree * *rho;
        double out;
        soft_thred(1, &out, &c, &d, lasso_w + static_cast<std::ptrdiff_t>(k) * n + j);
        return out;
    };

    const int total = L * n;
    for (int t = 0; t < 200; ++t) {
        std::vector<double> saved_beta(static_cast<std::size_t>(total));
        dmat_vcopy(total, beta, saved_beta.data());

        // Values are stored at once, so later coordinates and graphs already see them. The sweep
        // also rebuilds the active lists from the coordinates that come out nonzero.
        for (int k = 0; k < L; ++k) {
            for (int j = 0; j < n; ++j) {
                const double v = update(k, j, true);
                beta[static_cast<std::ptrdiff_t>(k) * n + j] = v;
                if (v != 0.0) active[k].push_back(j);
            }
        }
        // The split is refreshed before the exit test, so on return it belongs to the returned
        // beta.
        detail::split_update(beta, mult, split, fuse_w, pairs, rho, n, npair);

        const int agree = zero_agree(total, saved_beta.data(), beta);
        saved_beta.clear();
        saved_beta.shrink_to_fit();
        // The first round cannot end the solve, so at least one run of active sweeps comes before
        // the exit.
        if (agree == 1 && t >= 1) return;

        for (int sweep = 0; sweep < 200; ++sweep) {
            double max_change = 0;
            // A coordinate that becomes zero here stays on the list and may turn nonzero again;
            // one off the list has to wait for the next full sweep.
            for (int k = 0; k < L; ++k) {
                for (int j : active[k]) {
                    const double v = update(k, j, false);
                    double &slot = beta[static_cast<std::ptrdiff_t>(k) * n + j];
                    if (std::fabs(v - slot) > max_change) max_change = std::fabs(v - slot);
                    slot = v;
                }
            }
            detail::split_update(beta, mult, split, fuse_w, pairs, rho, n, npair);
            // Only changes of beta are measured, not those of the split. Empty lists give a change
            // of 0, which ends the loop at once for a positive tolerance.
            if (tol > max_change) break;
        }
        // The full sweep appends, so without clearing, a coordinate would be listed twice and its
        // term added twice to the inner sum.
        for (auto &list : active) list.clear();
    }
}

// Objective of the column problem, with the fusion term taken on the actual differences of beta
// instead of the split. For one graph with one coordinate, beta = 2, quad = 2, A = 3, lin = -1 and
// lasso weight 0.5 it is 1 + 12 * 1 - 2 = 11.
inline double group_fun(const double *beta, const double *quad, const double *lin,
                        const double *amat, const GraphPair *pairs, const double *lasso_w,
                        const double *fuse_w, int nvar, int ngraph, int npair) {
    if (nvar <= 1) return 0.0;
    const int n = nvar - 1;
    const std::ptrdiff_t nn = static_cast<std::ptrdiff_t>(n) * n;
    std::vector<double> t(static_cast<std::size_t>(n));

    double p_lasso = 0.0;
    for (int k = 0; k < ngraph; ++k) {
        const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(k) * n;
        dmat_elemprod(n, beta + off, lasso_w + off, t.data());
        p_lasso += dmat_norm1(n, t.data());
    }
    double p_fuse = 0.0;
    for (int m = 0; m < npair; ++m) {
        dmat_waxpby(n, 1.0, beta + static_cast<std::ptrdiff_t>(pairs[m].first) * n, -1.0,
                    beta + static_cast<std::ptrdiff_t>(pairs[m].second) * n, t.data());
        dmat_elemprod(n, fuse_w + static_cast<std::ptrdiff_t>(m) * n, t.data(), t.data());
        p_fuse += dmat_norm1(n, t.data());
    }
    double q = 0.0;
    for (int k = 0; k < ngraph; ++k) {
        q += dmat_xAx(n, amat + k * nn, beta + static_cast<std::ptrdiff_t>(k) * n) *
             (quad[k] * 0.5);
    }
    const double r = dmat_dot(ngraph * n, beta, lin);
    // Penalties and smooth part are summed separately first; the grouping matters for equal bits.
    return (p_fuse + p_lasso) + (q + r);
}

// Augmented Lagrangian loop: a split variable stands for each pair's difference, solve_lasso
// minimises for fixed multipliers, and the multipliers and a growing rho then push split and
// difference together. Only beta is returned.
inline void solve_grouping(double *beta, const double *quad, const double *lin,
                           const double *amat, const GraphPair *pairs, const double *lasso_w,
                           const double *fuse_w, int nvar, int ngraph, int npair) {
    if (nvar < 1 || ngraph < 0 || npair < 0) return;
    const int n = nvar - 1;
    double rho = 3.0;
    const double inner_tol = 1e-6;

    std::vector<double> mult(static_cast<std::size_t>(npair) * n);
    dmat_vset(npair * n, 0.0, mult.data());
    std::vector<double> split(static_cast<std::size_t>(npair) * n);
    // Starting the split at the actual differences makes the constraint hold exactly at the
    // outset.
    for (int m = 0; m < npair; ++m) {
        dmat_waxpby(n, 1.0, beta + static_cast<std::ptrdiff_t>(pairs[m].first) * n, -1.0,
                    beta + static_cast<std::ptrdiff_t>(pairs[m].second) * n,
                    split.data() + static_cast<std::ptrdiff_t>(m) * n);
    }
    double f_prev =
        literal::group_fun(beta, quad, lin, amat, pairs, lasso_w, fuse_w, nvar, ngraph, npair);
    std::vector<double> t(static_cast<std::size_t>(n));

    for (int pass = 0; pass < 40; ++pass) {
        literal::solve_lasso(beta, mult.data(), split.data(), quad, lin, amat, lasso_w, fuse_w,
                             pairs, &rho, nvar, ngraph, npair, &inner_tol);

        double r = 0.0;
        for (int m = 0; m < npair; ++m) {
            const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(m) * n;
            dmat_waxpby(n, 1.0, beta + static_cast<std::ptrdiff_t>(pairs[m].first) * n, -1.0,
                        beta + static_cast<std::ptrdiff_t>(pairs[m].second) * n, t.data());
            dmat_waxpby(n, 1.0, split.data() + off, -1.0, t.data(), t.data());
            r += dmat_norm1(n, t.data());
        }
        const double s = dmat_norm1(ngraph * n, beta);
        // The summed mismatch between split and differences is taken relative to the size of beta,
        // but never divided by less than 1, so a beta near zero does not inflate it.
        const double primal = s > 1.0 ? r / s : r / 1.0;
        const double f_new =
            literal::group_fun(beta, quad, lin, amat, pairs, lasso_w, fuse_w, nvar, ngraph, npair);
        // This is 1 + |f_prev|, for example 4 when f_prev = -3, so it cannot be zero.
        const double denom = f_prev > 0 ? f_prev + 1 : 1 - f_prev;
        const double rel = std::fabs((f_prev - f_new) / denom);
        // Both the objective change and the mismatch must fall below 1e-6, as a steady objective
        // alone does not show that the split matches beta.
        const double measure = rel > primal ? rel : primal;
        if (1e-6 > measure) break;

        // Adds rho * (beta_f - beta_s - z) to u in three rounded steps, with the rho that
        // solve_lasso just used: rho = 3, differences 0.5 - 0.2 and z = 0.1 take u from 0 through
        // 1.5 and 0.9 to 0.6.
        for (int m = 0; m < npair; ++m) {
            double *u = mult.data() + static_cast<std::ptrdiff_t>(m) * n;
            dmat_waxpby(n, 1.0, u, rho, beta + static_cast<std::ptrdiff_t>(pairs[m].first) * n,
                        u);
            dmat_waxpby(n, 1.0, u, -rho,
                        beta + static_cast<std::ptrdiff_t>(pairs[m].second) * n, u);
            dmat_waxpby(n, 1.0, u, -rho, split.data() + static_cast<std::ptrdiff_t>(m) * n, u);
        }
        // The multipliers are not scaled by rho, so they stay valid when it doubles; the third
        // pass runs with rho = 12.
        rho = 2 * rho;
        if (pass == 39) break;
        f_prev = f_new;
    }
}

}  // namespace literal

#endif
