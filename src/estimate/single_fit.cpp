// Single fit: the all-ones fit (every penalty active), then at most 20
// truncation passes, each an indicator update and, if anything changed, a
// re-fit warm-started from the previous one.
//
// The indicator stacks and the sweep scratch are obtained before anything is
// written, so a failed allocation leaves every output untouched.
#include "estimate/estimate.h"

namespace vorn {

namespace {
constexpr int kMaxTruncationPasses = 20;
}

void single_fit(double *omega, double *omega_l1, double *sigma, double *sigma_l1,
                const double *sample_cov, const double *lambda1, const double *lambda2,
                const double *tau, const GraphPair *pairs, const double *graph_weights,
                int nvar, int ngraph, int npair, const double *tol, bool exits) noexcept {
    const index_t p = nvar > 0 ? nvar : 0;
    const index_t L = ngraph > 0 ? ngraph : 0;
    const index_t M = npair > 0 ? npair : 0;
    if (!counts_fit_int(p, L, M)) return;
    Buffer<int> lasso_ind(L * p * p), fuse_ind(M * p * p);
    SweepScratch scratch;
    if (!lasso_ind.ok() || !fuse_ind.ok() || !scratch.allocate(p, L, M)) return;
    scratch.exits = exits;

    const int total = static_cast<int>(L * p * p);
    dmat_iset(total, 1, lasso_ind.data());
    dmat_iset(static_cast<int>(M * p * p), 1, fuse_ind.data());
    const SweepProblem problem{sample_cov, lambda1, lambda2, tau, pairs, graph_weights,
                               p, L, M, lasso_ind.data(), fuse_ind.data(), tol};

    sweep_columns(omega_l1, sigma_l1, problem, scratch);
    dmat_vcopy(total, omega_l1, omega);
    dmat_vcopy(total, sigma_l1, sigma);

    int unchanged = 0;
    for (int pass = 0; pass < kMaxTruncationPasses; ++pass) {
        unchanged = update_indicators(omega, *tau, pairs, p, L, M, lasso_ind.data(),
                                      fuse_ind.data(), unchanged);
        if (unchanged == 1) break;
        sweep_columns(omega, sigma, problem, scratch);
    }
}

}  // namespace vorn

extern "C" VORN_EXPORT void matrix_grouping(double *omega, double *omega_l1, double *sigma,
                                            double *sigma_l1, const double *sample_cov,
                                            const double *lambda1, const double *lambda2,
                                            const double *tau, const GraphPair *pairs,
                                            const double *graph_weights, const int *nvar,
                                            const int *ngraph, const int *npair,
                                            const double *tol) {
    try {
        vorn::single_fit(omega, omega_l1, sigma, sigma_l1, sample_cov, lambda1, lambda2,
                         tau, pairs, graph_weights, *nvar, *ngraph, *npair, tol, true);
    } catch (...) {
    }
}
