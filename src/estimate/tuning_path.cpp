// Tuning path over lambda1_grid x lambda2_grid (lambda1 outer). Each grid
// point is fitted as a single fit is (FitState::fit_point: all-ones fit,
// then at most max_pass truncation passes), warm-started from the previous
// grid point's all-ones fit; the indicators start from all ones at every
// grid point. The grid loop is run_path (drivers.cpp), here with the
// default run context, no pool and no split.
//
// Block offsets g * L * p^2 are 64-bit: only L * p^2 itself is handed to the
// 32-bit kernels. All scratch is obtained before any block is written, except
// the histories of the early exits, taken on first need (their absence only
// costs time).
#include "estimate/drivers.h"

namespace vorn {

void tuning_path(const double *sample_cov, double *omega, double *sigma, double *omega_l1,
                 double *sigma_l1, const double *lambda1_grid, const double *lambda2_grid,
                 const double *tau, int nlambda1, int nlambda2, const GraphPair *pairs,
                 const double *graph_weights, int nvar, int ngraph, int npair,
                 int max_pass, const double *tol, bool exits) noexcept {
    const FitProblem problem{sample_cov,          graph_weights,         pairs,
                             nvar > 0 ? nvar : 0, ngraph > 0 ? ngraph : 0,
                             npair > 0 ? npair : 0, *tau, *tol};
    PathOptions options;
    options.max_pass = max_pass;
    run_path(RunContext{}, nullptr, problem, lambda1_grid, nlambda1, lambda2_grid, nlambda2, options,
             omega, sigma, omega_l1, sigma_l1, nullptr, nullptr, exits);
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
