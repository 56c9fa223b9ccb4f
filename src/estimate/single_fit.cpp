// The exported single fit (matrix_grouping): the all-ones fit (every
// penalty active), then at most kMaxTruncationPasses truncation passes, each
// an indicator update and, if anything changed, a re-fit warm-started from
// the previous one; the recipe is FitState::fit_point, reached through
// run_fit (drivers.cpp) with the default run context (one thread, no hooks)
// and no pool, as the host interface's fit.
#include "estimate/drivers.h"

namespace vorn {

void single_fit(double *omega, double *omega_l1, double *sigma, double *sigma_l1,
                const double *sample_cov, const double *lambda1, const double *lambda2,
                const double *tau, const GraphPair *pairs, const double *graph_weights,
                int nvar, int ngraph, int npair, const double *tol, bool exits) noexcept {
    const FitProblem problem{sample_cov,          graph_weights,         pairs,
                             nvar > 0 ? nvar : 0, ngraph > 0 ? ngraph : 0,
                             npair > 0 ? npair : 0, *tau, *tol};
    run_fit(RunContext{}, nullptr, problem, *lambda1, *lambda2, kMaxTruncationPasses, omega, sigma,
            omega_l1, sigma_l1, nullptr, exits);
}

}  // namespace vorn

extern "C" VORN_EXPORT void matrix_grouping(double *omega, double *omega_l1, double *sigma,
                                            double *sigma_l1, const double *sample_cov,
                                            const double *lambda1, const double *lambda2,
                                            const double *tau, const GraphPair *pairs,
                                            const double *graph_weights, const int *nvar,
                                            const int *ngraph, const int *npair,
                                            const double *tol) {
    vorn::single_fit(omega, omega_l1, sigma, sigma_l1, sample_cov, lambda1, lambda2, tau,
                     pairs, graph_weights, *nvar, *ngraph, *npair, tol, true);
}
