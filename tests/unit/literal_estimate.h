// Plain element-by-element transcription of the joint estimation routines:
// per-column and per-graph scratch, index mapping at every element, the
// column subproblem from the literal oracle. The library's routines must
// agree with it bit for bit.
#ifndef VORN_TESTS_LITERAL_ESTIMATE_H
#define VORN_TESTS_LITERAL_ESTIMATE_H

#include <vector>

#include "literal_subproblem.h"
#include "vorn.h"

namespace literal {

// Fits several precision matrices jointly by block coordinate descent: a step re-solves one
// off-diagonal column for the L graphs together, then updates sigma so that it stays the inverse
// of omega. The first fit applies the full penalties; truncation passes then switch single penalty
// terms off or on by the size of the estimate and re-fit from the last result. The path driver
// repeats this over a grid of penalty levels, with warm starts. Column vectors skip the diagonal,
// so for column 1 the positions 0, 1, 2 stand for variables 0, 2, 3.
inline int full_index(int l, int i) { return l < i ? l : l + 1; }

// Takes variable col out of each covariance by a Schur complement, S_rest - s s^T / S_ii. While
// sigma is the inverse of omega, the result is the inverse of omega without row and column col,
// obtained without a factorisation.
inline void update_A(const double *sigma, double *amat, int col, int nvar, int ngraph) {
    const int p = nvar, n = p - 1, i = col;
    for (int k = 0; k < ngraph; ++k) {
        const double *S = sigma + k * p * p;
        double *A = amat + k * n * n;
        const double r = 1.0 / S[i * p + i];
        for (int j = 0; j < n; ++j) {
            const int jh = full_index(j, i);
            for (int l = 0; l < n; ++l) {
                const int lh = full_index(l, i);
                // The grouping of the products is part of the bit-for-bit agreement: dividing last
                // could round differently.
                A[j * n + l] = S[jh * p + lh] - (S[i * p + lh] * r) * S[i * p + jh];
            }
        }
    }
}

// Rebuilds sigma by the block inverse formula after column col of omega changed. It needs the new
// column and diagonal already in omega, and amat as update_A left it for the same col. With p = 2,
// col = 0, omega = (2, 1; 1, 1) and A = 1: u = 1, c = 2 - 1 = 1, d = 1, so sigma = (1, -1; -1, 2).
inline void update_cov(double *sigma, const double *omega, const double *amat, int col,
                       int nvar, int ngraph) {
    const int p = nvar, n = p - 1, i = col;
    for (int k = 0; k < ngraph; ++k) {
        double *S = sigma + k * p * p;
        const double *O = omega + k * p * p;
        const double *A = amat + k * n * n;
        double c = O[i * p + i];
        std::vector<double> u(n);
        for (int j = 0; j < n; ++j) {
            u[j] = 0.0;
            for (int l = 0; l < n; ++l) u[j] += A[l * n + j] * O[i * p + full_index(l, i)];
        }
        for (int l = 0; l < n; ++l) c -= O[i * p + full_index(l, i)] * u[l];
        const double d = 1.0 / c;
        S[i * p + i] = d;
        // The new entries come from u, d and A alone, so overwriting sigma in place loses nothing
        // that is still needed.
        for (int m = 0; m < n; ++m) {
            const int mh = full_index(m, i);
            S[i * p + mh] = S[mh * p + i] = (-u[m]) * d;
            for (int h = 0; h < n; ++h)
                S[mh * p + full_index(h, i)] = (u[h] * u[m]) * d + A[m * n + h];
        }
    }
}

// Sweeps over the columns until omega settles. On entry omega and sigma must be inverses of each
// other, since the column problems are built from sigma and start from omega; both are updated in
// place. The diagonal of sample_cov must be positive.
inline void matrix_grouping_sub(double *omega, double *sigma, const double *sample_cov,
                                const double *lambda1, const double *lambda2,
                                const double * /*tau*/, const GraphPair *pairs,
                                const double *graph_weights, int nvar, int ngraph,
                                int npair, const int *lasso_ind, const int *fuse_ind,
                                const double *tol) {
    const int p = nvar, L = ngraph, M = npair, n = p - 1, total = L * p * p;
    std::vector<double> amat(L * (n > 0 ? n * n : 0) + 1), omega_prev(total + 1);
    int budget = 100;
    for (;;) {
        dmat_vcopy(total, omega, omega_prev.data());
        for (int i = 0; i < p; ++i) {
            std::vector<double> quad(L), lin(L * n + 1), beta(L * n + 1),
                lasso_w(L * n + 1), fuse_w(M * n + 1);
            // With the diagonal of omega eliminated, the column's loss is w * (s_ii b^T A b + 2
            // s^T b). The solver halves its quadratic term, hence the factor 2 in both quad and
            // lin.
            for (int k = 0; k < L; ++k) quad[k] = 2 * graph_weights[k] * sample_cov[k * p * p + i * p + i];
            for (int k = 0; k < L; ++k)
                for (int l = 0; l < n; ++l)
                    lin[k * n + l] = 2 * graph_weights[k] *
                                     sample_cov[k * p * p + i * p + full_index(l, i)];
            literal::update_A(sigma, amat.data(), i, p, L);
            for (int k = 0; k < L; ++k)
                for (int l = 0; l < n; ++l)
                    beta[k * n + l] = omega[k * p * p + i * p + full_index(l, i)];
            for (int k = 0; k < L; ++k)
                for (int l = 0; l < n; ++l)
                    lasso_w[k * n + l] = (*lambda1 * graph_weights[k]) *
                                         (double)lasso_ind[k * p * p + i * p + full_index(l, i)];
            // Only row i of the indicators is read, and never its diagonal entry.
            for (int m = 0; m < M; ++m)
                for (int l = 0; l < n; ++l)
                    fuse_w[m * n + l] =
                        (double)fuse_ind[m * p * p + i * p + full_index(l, i)] * *lambda2;
            if (p > 1)
                literal::solve_grouping(beta.data(), quad.data(), lin.data(), amat.data(),
                                            pairs, lasso_w.data(), fuse_w.data(), p, L, M);
            // This diagonal makes omega_ii - b^T A b equal 1 / s_ii, so update_cov then gives
            // sigma_ii = s_ii up to rounding, the optimality condition for the diagonal. With p =
            // 1 there is no column and 1 / s_ii is the whole answer.
            for (int k = 0; k < L; ++k) {
                const double s = sample_cov[k * p * p + i * p + i];
                omega[k * p * p + i * p + i] =
                    p > 1 ? dmat_xAx(n, amat.data() + k * n * n, beta.data() + k * n) + (1.0 / s)
                          : 1.0 / s;
            }
            // Row and column are written together to keep omega symmetric; this must precede
            // update_cov, which reads the new row.
            for (int k = 0; k < L; ++k)
                for (int l = 0; l < n; ++l)
                    omega[k * p * p + i * p + full_index(l, i)] =
                        omega[k * p * p + full_index(l, i) * p + i] = beta[k * n + l];
            literal::update_cov(sigma, omega, amat.data(), i, p, L);
        }
        dmat_waxpby(total, 1.0, omega, -1.0, omega_prev.data(), omega_prev.data());
        // The change is relative and pooled over the graphs. The comparison is strict, so a
        // tolerance of 0 never stops the loop and the budget ends it after 100 sweeps.
        const double change = dmat_norm1(total, omega_prev.data()) / dmat_norm1(total, omega);
        if (*tol > change) break;
        if (--budget == 0) break;
    }
}

// Sets an indicator to 0 where the entry or pair difference exceeds tau in size, which drops that
// penalty from the next re-fit, and back to 1 otherwise. With tau = 0.02, a value of 0.03 is no
// longer penalised, while exactly 0.02 still is.
inline void update_lambda(const double *omega, const double *tau, const GraphPair *pairs,
                          int nvar, int ngraph, int npair, int *lasso_ind, int *fuse_ind,
                          int *unchanged) {
    const int p = nvar;
    // The count starts from the incoming flag, so callers must pass 0 for a pass without flips to
    // return 1. Diagonal flips count too, although no fit reads those indicators.
    int count = *unchanged;
    auto rule = [&](double d, int *ind) {
        const double x = d > 0 ? d : -d;
        if (x > *tau) {
            if (*ind == 1) { *ind = 0; ++count; }
        } else if (*ind == 0) {
            *ind = 1; ++count;
        }
    };
    for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) {
            for (int k = 0; k < ngraph; ++k)
                rule(omega[k * p * p + a * p + b], lasso_ind + k * p * p + a * p + b);
            for (int m = 0; m < npair; ++m)
                rule(omega[pairs[m].first * p * p + a * p + b] -
                         omega[pairs[m].second * p * p + a * p + b],
                     fuse_ind + m * p * p + a * p + b);
        }
    *unchanged = count <= 0 ? 1 : 0;
}

// On entry omega_l1 and sigma_l1 hold the starting pair, on return the fully penalised fit. The
// entry contents of omega and sigma are overwritten.
inline void matrix_grouping(double *omega, double *omega_l1, double *sigma, double *sigma_l1,
                            const double *sample_cov, const double *lambda1,
                            const double *lambda2, const double *tau, const GraphPair *pairs,
                            const double *graph_weights, const int *nvar, const int *ngraph,
                            const int *npair, const double *tol) {
    const int p = *nvar, L = *ngraph, M = *npair;
    std::vector<int> lasso_ind(L * p * p + 1), fuse_ind(M * p * p + 1);
    dmat_iset(L * p * p, 1, lasso_ind.data());
    dmat_iset(M * p * p, 1, fuse_ind.data());
    literal::matrix_grouping_sub(omega_l1, sigma_l1, sample_cov, lambda1, lambda2, tau, pairs,
                        graph_weights, p, L, M, lasso_ind.data(), fuse_ind.data(), tol);
    dmat_vcopy(L * p * p, omega_l1, omega);
    dmat_vcopy(L * p * p, sigma_l1, sigma);
    int flag = 0;
    // Indicators can alternate between sets without ever settling, so the number of re-fits is
    // capped at 20.
    for (int pass = 0; pass < 20; ++pass) {
        literal::update_lambda(omega, tau, pairs, p, L, M, lasso_ind.data(), fuse_ind.data(), &flag);
        if (flag == 1) break;
        literal::matrix_grouping_sub(omega, sigma, sample_cov, lambda1, lambda2, tau, pairs,
                            graph_weights, p, L, M, lasso_ind.data(), fuse_ind.data(), tol);
    }
}

inline void matrix_grouping_path(const double *sample_cov, double *omega, double *sigma,
                                 double *omega_l1, double *sigma_l1,
                                 const double *lambda1_grid, const double *lambda2_grid,
                                 const double *tau, const int *nlambda1, const int *nlambda2,
                                 const GraphPair *pairs, const double *graph_weights,
                                 const int *nvar, const int *ngraph, const int *npair,
                                 const int *max_pass, const double *tol) {
    const int p = *nvar, L = *ngraph, M = *npair, N1 = *nlambda1, N2 = *nlambda2;
    const int block = L * p * p;
    std::vector<int> lasso_ind(block + 1), fuse_ind(M * p * p + 1);
    for (int a = 0; a < N1; ++a)
        for (int b = 0; b < N2; ++b) {
            // The second penalty level varies fastest: with N2 = 3, point (1, 0) is block 3 and
            // starts from block 2, which is point (0, 2).
            const int g = a * N2 + b;
            dmat_iset(block, 1, lasso_ind.data());
            dmat_iset(M * p * p, 1, fuse_ind.data());
            // Warm starts use the previous fully penalised fit, not the truncated one. Block 0 has
            // no predecessor, so the caller must fill it with a starting pair.
            if (g > 0) {
                dmat_vcopy(block, omega_l1 + (g - 1) * block, omega_l1 + g * block);
                dmat_vcopy(block, sigma_l1 + (g - 1) * block, sigma_l1 + g * block);
            }
            literal::matrix_grouping_sub(omega_l1 + g * block, sigma_l1 + g * block, sample_cov,
                                lambda1_grid + a, lambda2_grid + b, tau, pairs, graph_weights,
                                p, L, M, lasso_ind.data(), fuse_ind.data(), tol);
            dmat_vcopy(block, omega_l1 + g * block, omega + g * block);
            dmat_vcopy(block, sigma_l1 + g * block, sigma + g * block);
            // The flag starts at 0 for each grid point; a 1 left from the previous point would end
            // its passes wrongly.
            int flag = 0;
            for (int pass = 0; pass < *max_pass; ++pass) {
                literal::update_lambda(omega + g * block, tau, pairs, p, L, M, lasso_ind.data(),
                              fuse_ind.data(), &flag);
                if (flag == 1) break;
                literal::matrix_grouping_sub(omega + g * block, sigma + g * block, sample_cov,
                                    lambda1_grid + a, lambda2_grid + b, tau, pairs,
                                    graph_weights, p, L, M, lasso_ind.data(), fuse_ind.data(),
                                    tol);
            }
        }
}

}  // namespace literal

#endif
