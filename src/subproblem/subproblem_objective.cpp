// Objective F of the column subproblem: lasso, fusion, quadratic and linear
// terms, each accumulated on its own and combined at the end. The scratch
// vector serves every term in turn, the quadratic forms included, so the
// objective allocates nothing.
#include <cmath>
#include <limits>

#include "kernel/blas_lapack.h"
#include "subproblem/subproblem.h"

namespace vorn {

namespace {
constexpr double kLargest = std::numeric_limits<double>::max();
}

double quadratic_form(int n, const double *A, const double *x, double *t) noexcept {
    const double one = 1.0, zero = 0.0;
    const int inc = 1;
    dgemv_("T", &n, &n, &one, A, &n, x, &inc, &zero, t, &inc, 1);
    return dmat_dot(n, x, t);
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

}  // namespace vorn

extern "C" {

VORN_EXPORT double group_fun(const double *beta, const double *quad, const double *lin,
                             const double *amat, const GraphPair *pairs,
                             const double *lasso_w, const double *fuse_w, int nvar,
                             int ngraph, int npair) {
    // Every vector is empty: each term is a sum over nothing.
    if (nvar <= 1) return 0.0;
    vorn::Buffer<double> t(nvar - 1);
    if (!t.ok()) return std::numeric_limits<double>::quiet_NaN();
    return vorn::subproblem_objective(t.data(), beta, quad, lin, amat, pairs, lasso_w, fuse_w,
                                      nvar - 1, ngraph, npair, nullptr);
}

}  // extern "C"
