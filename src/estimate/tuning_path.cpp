// Tuning path over lambda1_grid x lambda2_grid (lambda1 outer). Each grid
// point is fitted as a single fit is (FitState::fit_point: all-ones fit,
// then at most max_pass truncation passes), warm-started from the previous
// grid point's all-ones fit; the indicators start from all ones at every
// grid point.
//
// Block offsets g * L * p^2 are 64-bit: only L * p^2 itself is handed to the
// 32-bit kernels. All scratch is obtained before any block is written, except
// the histories of the early exits, taken on first need (their absence only
// costs time).
#include "estimate/estimate.h"

namespace vorn {

void tuning_path(const double *sample_cov, double *omega, double *sigma, double *omega_l1,
                 double *sigma_l1, const double *lambda1_grid, const double *lambda2_grid,
                 const double *tau, int nlambda1, int nlambda2, const GraphPair *pairs,
                 const double *graph_weights, int nvar, int ngraph, int npair,
                 int max_pass, const double *tol, bool exits) noexcept {
    FitState st;
    if (!st.allocate(nvar, ngraph, npair, exits)) return;
    const index_t block = st.L * st.p * st.p;
    const int total = static_cast<int>(block);
    const index_t N1 = nlambda1, N2 = nlambda2;
    for (index_t a = 0; a < N1; ++a) {
        for (index_t b = 0; b < N2; ++b) {
            const index_t g = a * N2 + b;
            double *om1 = omega_l1 + g * block;
            double *si1 = sigma_l1 + g * block;
            if (g > 0) {
                dmat_vcopy(total, om1 - block, om1);
                dmat_vcopy(total, si1 - block, si1);
            }
            st.fit_point(om1, si1, omega + g * block, sigma + g * block,
                         st.problem(sample_cov, lambda1_grid + a, lambda2_grid + b, tau,
                                    pairs, graph_weights, tol),
                         max_pass);
        }
    }
}

}  // namespace vorn

extern "C" VORN_EXPORT void matrix_grouping_path(
    const double *sample_cov, double *omega, double *sigma, double *omega_l1,
    double *sigma_l1, const double *lambda1_grid, const double *lambda2_grid,
    const double *tau, const int *nlambda1, const int *nlambda2, const GraphPair *pairs,
    const double *graph_weights, const int *nvar, const int *ngraph, const int *npair,
    const int *max_pass, const double *tol) {
    vorn::tuning_path(sample_cov, omega, sigma, omega_l1, sigma_l1, lambda1_grid,
                      lambda2_grid, tau, *nlambda1, *nlambda2, pairs, graph_weights, *nvar,
                      *ngraph, *npair, *max_pass, tol, true);
}
