// Optimality of a joint fit, measured on the precision matrices alone.
//
// The fit minimises, over positive definite Omega_1 .. Omega_L,
//   sum_k w_k (tr(S_k Omega_k) - log det Omega_k)
//   + lambda1 sum_k w_k sum_{i<j} |omega^k_ij|
//   + lambda2 sum_m sum_{i<j} |omega^f(m)_ij - omega^s(m)_ij|
// (all indicators 1, or the indicators given: a truncation re-fit's problem,
// whose terms with indicator 0 are left out). At the optimum, with Sigma_k = Omega_k^{-1}: every
// diagonal entry has s_ii = sigma_ii, and for every entry i < j some
// subgradients make
//   w_k (s_ij - sigma_ij) + (lambda1 w_k / 2) l_k
//     + (lambda2 / 2) sum_m (+-) t_m = 0   for every graph k,
// l_k = sign(omega^k_ij) where it is nonzero, else in [-1, 1]; t_m the sign
// of pair m's difference where the two entries differ, else in [-1, 1].
// The violation of an entry is the largest |left side| at the subgradients
// in the boxes that make the sum of squares smallest (found by coordinate
// descent, exact for one graph); the fit's violation is the largest over
// the entries and the diagonal. Sigma is taken afresh from Omega (Cholesky),
// so the measure is that of the matrices themselves.
#ifndef VORN_TESTS_KKT_CHECK_H
#define VORN_TESTS_KKT_CHECK_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "vorn.h"

namespace kkt {

// Inverse of the symmetric positive definite row-major p x p matrix a by a
// plain Cholesky factorisation; false when a is not positive definite.
inline bool spd_inverse(const double *a, int p, double *out) {
    std::vector<double> c(a, a + static_cast<std::size_t>(p) * p);
    for (int j = 0; j < p; ++j) {
        double d = c[j * p + j];
        for (int k = 0; k < j; ++k) d -= c[j * p + k] * c[j * p + k];
        if (!(d > 0)) return false;
        d = std::sqrt(d);
        c[j * p + j] = d;
        for (int i = j + 1; i < p; ++i) {
            double v = c[i * p + j];
            for (int k = 0; k < j; ++k) v -= c[i * p + k] * c[j * p + k];
            c[i * p + j] = v / d;
        }
    }
    // inverse of the lower factor, then out = inv(C)^T inv(C)
    std::vector<double> inv(static_cast<std::size_t>(p) * p, 0.0);
    for (int j = 0; j < p; ++j) {
        inv[j * p + j] = 1.0 / c[j * p + j];
        for (int i = j + 1; i < p; ++i) {
            double v = 0.0;
            for (int k = j; k < i; ++k) v -= c[i * p + k] * inv[k * p + j];
            inv[i * p + j] = v / c[i * p + i];
        }
    }
    for (int i = 0; i < p; ++i)
        for (int j = 0; j <= i; ++j) {
            double v = 0.0;
            for (int k = i; k < p; ++k) v += inv[k * p + i] * inv[k * p + j];
            out[i * p + j] = out[j * p + i] = v;
        }
    return true;
}

struct Problem {
    const double *S;  // L p x p
    const double *weights;
    const GraphPair *pairs;
    int p, L, M;
    double lambda1, lambda2;
    // L p x p and M p x p indicators of the lasso and fusion terms (null:
    // every term counts).
    const int *lasso_ind = nullptr, *fuse_ind = nullptr;
};

// Zeros are exact zeros; two entries of a pair whose difference is at most
// tie times the larger (or 1) count as fused: the rounding of the fit's
// arithmetic and its split residual.
inline double violation(const Problem &pr, const double *omega, double tie = 1e-9) {
    const int p = pr.p, L = pr.L, M = pr.M;
    const std::size_t pp = static_cast<std::size_t>(p) * p;
    std::vector<double> sigma(pp * L);
    for (int k = 0; k < L; ++k)
        if (!spd_inverse(omega + k * pp, p, sigma.data() + k * pp)) return INFINITY;
    double worst = 0.0;
    for (int k = 0; k < L; ++k)
        for (int i = 0; i < p; ++i)
            worst = std::max(worst, pr.weights[k] * std::fabs(pr.S[k * pp + i * p + i] -
                                                              sigma[k * pp + i * p + i]));
    std::vector<double> g(L), r(L), l(L), t(M), a(L), value(L);
    std::vector<char> lfree(L), tfree(M);
    std::vector<double> tsign(M), bm(M);
    for (int i = 0; i < p; ++i)
        for (int j = i + 1; j < p; ++j) {
            for (int k = 0; k < L; ++k) {
                const std::size_t at = k * pp + static_cast<std::size_t>(i) * p + j;
                value[k] = omega[at];
                g[k] = pr.weights[k] * (pr.S[at] - sigma[at]);
                a[k] = pr.lambda1 * pr.weights[k] / 2;
                if (pr.lasso_ind != nullptr && pr.lasso_ind[at] == 0) a[k] = 0.0;
                lfree[k] = value[k] == 0.0;
                l[k] = lfree[k] ? 0.0 : (value[k] > 0 ? 1.0 : -1.0);
            }
            for (int m = 0; m < M; ++m) {
                const int f = pr.pairs[m].first, s = pr.pairs[m].second;
                const double d = value[f] - value[s];
                const double scale = std::max(std::fabs(value[f]), std::fabs(value[s]));
                tfree[m] = std::fabs(d) <= tie * std::max(scale, 1.0);
                const std::size_t at = m * pp + static_cast<std::size_t>(i) * p + j;
                bm[m] = pr.fuse_ind != nullptr && pr.fuse_ind[at] == 0 ? 0.0 : pr.lambda2 / 2;
                tsign[m] = d > 0 ? 1.0 : -1.0;
                t[m] = tfree[m] ? 0.0 : tsign[m];
            }
            auto residual = [&] {
                for (int k = 0; k < L; ++k) r[k] = g[k] + a[k] * l[k];
                for (int m = 0; m < M; ++m) {
                    r[pr.pairs[m].first] += bm[m] * t[m];
                    r[pr.pairs[m].second] -= bm[m] * t[m];
                }
            };
            residual();
            // Coordinate descent on the sum of squares over the free boxes.
            for (int sweep = 0; sweep < 4000; ++sweep) {
                double moved = 0.0;
                for (int k = 0; k < L; ++k) {
                    if (!lfree[k] || a[k] == 0.0) continue;
                    const double nl = std::clamp(l[k] - r[k] / a[k], -1.0, 1.0);
                    r[k] += a[k] * (nl - l[k]);
                    moved = std::max(moved, std::fabs(nl - l[k]));
                    l[k] = nl;
                }
                for (int m = 0; m < M; ++m) {
                    const double b = bm[m];
                    if (!tfree[m] || b == 0.0) continue;
                    const int f = pr.pairs[m].first, s = pr.pairs[m].second;
                    const double nt = std::clamp(t[m] - (r[f] - r[s]) / (2 * b), -1.0, 1.0);
                    r[f] += b * (nt - t[m]);
                    r[s] -= b * (nt - t[m]);
                    moved = std::max(moved, std::fabs(nt - t[m]));
                    t[m] = nt;
                }
                if (moved < 1e-15) break;
            }
            for (int k = 0; k < L; ++k) worst = std::max(worst, std::fabs(r[k]));
        }
    return worst;
}

}  // namespace kkt

#endif
