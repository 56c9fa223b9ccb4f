// The precision matrices a host returns: exact zeros where the fit has no
// edge, and the inverses of the matrices so returned.
//
// The column solves of a fused fit reach a zero of the optimum only up to
// the split residual of their method of multipliers, so entries the
// optimum holds at zero come back as residues of the order of that
// residual. Every off-diagonal entry that is no edge (|omega_ij| >
// edge_tol (d_i d_j), d = sqrt|diag|, the hosts' edge rule with its
// rounding) is set to zero here (both triangles), and where one was, sigma is formed
// afresh as the inverse of the new omega (Cholesky: LAPACK dpotrf and
// dpotri), so the pair stays consistent. A graph whose new omega is not
// positive definite is left as the fit returned it.
#include <cmath>
#include <cstring>

#include "estimate/host_api.h"
#include "estimate/limits.h"
#include "kernel/blas_lapack.h"
#include "kernel/scratch.h"

namespace vorn {

namespace {

// The hosts' edge rule (is_edge) from the two diagonal entries.
bool edge_of(double value, double diag_i, double diag_j, double edge_tol) noexcept {
    return is_edge(value, std::sqrt(std::fabs(diag_i)), std::sqrt(std::fabs(diag_j)), edge_tol);
}

}  // namespace

ZeroOutcome exact_zeros(const GraphMatrices<double> &omega, const GraphMatrices<double> &sigma,
                        index_t L, double edge_tol) noexcept {
    const index_t p = omega.p;
    ZeroOutcome out;
    if (p <= 1 || L <= 0) return out;
    if (p > kMaxIntSide) {
        out.ok = false;
        return out;
    }
    Buffer<double> a(p * p);
    if (!a.ok()) {
        out.ok = false;
        return out;
    }
    const int n = static_cast<int>(p);
    for (index_t k = 0; k < L; ++k) {
        index_t zeroed = 0;
        for (index_t j = 0; j < p; ++j)
            for (index_t i = 0; i < p; ++i) a[i + j * p] = omega(k, i, j);
        for (index_t j = 0; j < p; ++j)
            for (index_t i = j + 1; i < p; ++i) {
                const double v = a[i + j * p];
                if (v == 0.0 || edge_of(v, a[i + i * p], a[j + j * p], edge_tol)) continue;
                a[i + j * p] = a[j + i * p] = 0.0;
                ++zeroed;
            }
        if (zeroed == 0) continue;
        int info = 0;
        dpotrf_("L", &n, a.data(), &n, &info, 1);
        if (info == 0) dpotri_("L", &n, a.data(), &n, &info, 1);
        if (info != 0) {
            ++out.kept;
            continue;
        }
        // a holds the inverse's lower triangle; omega's zeros are written
        // from the edge test again (omega itself is unchanged so far).
        for (index_t j = 0; j < p; ++j)
            for (index_t i = j; i < p; ++i) {
                sigma(k, i, j) = sigma(k, j, i) = a[i + j * p];
                if (i == j) continue;
                const double v = omega(k, i, j);
                if (v != 0.0 && !edge_of(v, omega(k, i, i), omega(k, j, j), edge_tol))
                    omega(k, i, j) = omega(k, j, i) = 0.0;
            }
        out.zeroed += zeroed;
    }
    return out;
}

bool exact_zeros_of_blocks(double *omega, double *sigma, index_t first, index_t end, index_t p,
                           index_t L, double edge_tol) noexcept {
    const index_t block = L * p * p;
    for (index_t b = first; b < end; ++b) {
        GraphMatrices<double> om, si;
        om.stack = omega + b * block;
        si.stack = sigma + b * block;
        om.p = si.p = p;
        if (!exact_zeros(om, si, L, edge_tol).ok) return false;
    }
    return true;
}

}  // namespace vorn
