// Objective F of the column subproblem: lasso, fusion, quadratic and linear
// terms, each accumulated on its own and combined at the end. The scratch
// vector serves every term in turn, the quadratic forms included, so the
// objective allocates nothing.
#include <cmath>
#include <limits>

#include "kernel/blas_lapack.h"
#include "kernel/dense_kernels.h"
#include "kernel/host_counts.h"
#include "subproblem/subproblem.h"

namespace vorn {

namespace {
constexpr double kLargest = std::numeric_limits<double>::max();
}

double subproblem_objective(double *t, const double *beta, const double *quad,
                            const double *lin, const double *amat, const GraphPair *pairs,
                            const double *lasso_w, const double *fuse_w, int n, int ngraph,
                            int npair, const unsigned char *finite) noexcept {
    const std::ptrdiff_t nn = static_cast<std::ptrdiff_t>(n) * n;
    double p_lasso = 0.0;
    for (int k = 0; k < ngraph; ++k) {
        const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(k) * n;
        dmat_elemprod(n, beta + off, lasso_w + off, t);
        p_lasso += dmat_norm1(n, t);
    }
    double p_fuse = 0.0;
    for (int m = 0; m < npair; ++m) {
        dmat_waxpby(n, 1.0, beta + static_cast<std::ptrdiff_t>(pairs[m].first) * n, -1.0,
                    beta + static_cast<std::ptrdiff_t>(pairs[m].second) * n, t);
        dmat_elemprod(n, fuse_w + static_cast<std::ptrdiff_t>(m) * n, t, t);
        p_fuse += dmat_norm1(n, t);
    }
    // A graph whose coefficients are all zero (of either sign), with A_k and
    // q_k finite, has a quadratic form of +0 or -0 times a finite number: a
    // zero, and adding a zero to q, which starts at +0 and so is never -0,
    // leaves q's bits unchanged. Such graphs are skipped.
    double q = 0.0;
    for (int k = 0; k < ngraph; ++k) {
        const double *const bk = beta + static_cast<std::ptrdiff_t>(k) * n;
        if (finite != nullptr && finite[k] && std::fabs(quad[k]) <= kLargest) {
            bool zero = true;
            for (int i = 0; i < n; ++i) zero &= bk[i] == 0.0;
            if (zero) continue;
        }
        q += quadratic_form(n, amat + k * nn, bk, t) * (quad[k] * 0.5);
    }
    const double r = dmat_dot(ngraph * n, beta, lin);
    return (p_fuse + p_lasso) + (q + r);
}

bool objective_bounds(int *nz, const double *beta, const double *quad, const double *lin,
                      const double *amat, const GraphPair *pairs, const double *lasso_w,
                      const double *fuse_w, int n, int ngraph, int npair,
                      const unsigned char *finite, const double *abs_max, double *lo,
                      double *hi) noexcept {
    const std::ptrdiff_t nn = static_cast<std::ptrdiff_t>(n) * n;
    // Every term with its magnitude. The lasso and fusion terms are sums of
    // magnitudes already; the quadratic forms run over the nonzero
    // coefficients only (a zero coefficient contributes exact zeros when
    // A_k is finite).
    double p_lasso = 0.0, p_fuse = 0.0, q = 0.0, q_mag = 0.0, r = 0.0, r_mag = 0.0;
    for (int k = 0; k < ngraph; ++k) {
        const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(k) * n;
        for (int i = 0; i < n; ++i) p_lasso += std::fabs(beta[off + i] * lasso_w[off + i]);
    }
    for (int m = 0; m < npair; ++m) {
        const double *bf = beta + static_cast<std::ptrdiff_t>(pairs[m].first) * n;
        const double *bs = beta + static_cast<std::ptrdiff_t>(pairs[m].second) * n;
        const double *fw = fuse_w + static_cast<std::ptrdiff_t>(m) * n;
        for (int i = 0; i < n; ++i) p_fuse += std::fabs(fw[i] * (bf[i] - bs[i]));
    }
    for (int k = 0; k < ngraph; ++k) {
        if (finite == nullptr || !finite[k]) return false;
        const double *bk = beta + static_cast<std::ptrdiff_t>(k) * n;
        const double *A = amat + k * nn;
        int count = 0;
        double mass = 0.0;
        for (int i = 0; i < n; ++i)
            if (bk[i] != 0.0) {
                nz[count++] = i;
                mass += std::fabs(bk[i]);
            }
        // Every entry of A_k' beta_k, which the BLAS form computes in full,
        // stays far from overflow.
        if (!(mass * abs_max[k] <= 0x1p1000)) return false;
        double form = 0.0, form_mag = 0.0;
        for (int a = 0; a < count; ++a) {
            const double *Ai = A + static_cast<std::ptrdiff_t>(nz[a]) * n;
            double t = 0.0, t_mag = 0.0;
            for (int c = 0; c < count; ++c) {
                const double x = Ai[nz[c]] * bk[nz[c]];
                t += x;
                t_mag += std::fabs(x);
            }
            form += bk[nz[a]] * t;
            form_mag += std::fabs(bk[nz[a]]) * t_mag;
        }
        const double half = quad[k] * 0.5;
        q += form * half;
        q_mag += form_mag * std::fabs(half);
    }
    for (std::ptrdiff_t i = 0, total = static_cast<std::ptrdiff_t>(ngraph) * n; i < total; ++i) {
        const double x = beta[i] * lin[i];
        r += x;
        r_mag += std::fabs(x);
    }
    const double value = (p_fuse + p_lasso) + (q + r);
    const double magnitude = (p_fuse + p_lasso) + (q_mag + r_mag);
    if (!(magnitude <= 0x1p1000) || !std::isfinite(value)) return false;
    // Both this value and the one of the BLAS-based objective lie within
    // (number of rounded operations along any term's path) * u * magnitude,
    // plus the underflow of every product, of the exact objective; the
    // margin below is four times their sum.
    const double steps = static_cast<double>(ngraph) * n + 2.0 * n + ngraph + npair + 16.0;
    const double products = static_cast<double>(ngraph) * (static_cast<double>(n) * n + 4.0 * n) +
                            static_cast<double>(npair) * n + 64.0;
    const double margin =
        magnitude * (8.0 * steps * 0x1p-53) * (1.0 + 0x1p-20) + products * 0x1p-1070;
    *lo = value - margin;
    *hi = value + margin;
    return *lo <= *hi && std::isfinite(*lo) && std::isfinite(*hi);
}

}  // namespace vorn

extern "C" {

VORN_EXPORT double group_fun(const double *beta, const double *quad, const double *lin,
                             const double *amat, const GraphPair *pairs,
                             const double *lasso_w, const double *fuse_w, int nvar,
                             int ngraph, int npair) {
    const std::ptrdiff_t p = vorn::host_count(nvar), L = vorn::host_count(ngraph),
                         M = vorn::host_count(npair);
    // No coefficient or no graph: each term is a sum over nothing.
    if (p <= 1 || L == 0) return 0.0;
    vorn::Buffer<double> t(p - 1);
    if (!t.ok()) return std::numeric_limits<double>::quiet_NaN();
    return vorn::subproblem_objective(t.data(), beta, quad, lin, amat, pairs, lasso_w, fuse_w,
                                      static_cast<int>(p - 1), static_cast<int>(L),
                                      static_cast<int>(M), nullptr);
}

}  // extern "C"
