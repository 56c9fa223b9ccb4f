// The state of one fit driver call (counts, indicator stacks, sweep scratch,
// truncation-pass history) and the one recipe by which both drivers fit a
// point: all-ones fit, copy, truncation passes.
//
// The indicator stacks and the sweep scratch are obtained before anything is
// written, so a failed allocation leaves every output untouched; only the
// histories of the early exits come later, and without them the passes and
// sweeps just run on to the same result.
#include "estimate/estimate.h"
#include "kernel/host_counts.h"

namespace vorn {

bool FitState::allocate(int nvar, int ngraph, int npair, bool exits) noexcept {
    p = host_count(nvar);
    L = host_count(ngraph);
    M = host_count(npair);
    if (p == 0 || L == 0 || !counts_fit_int(p, L, M)) return false;
    if (!lasso_ind.allocate(L * p * p) || !fuse_ind.allocate(M * p * p) ||
        !scratch.allocate(p, L, M))
        return false;
    scratch.exits = exits;
    return true;
}

void FitState::reset_indicators() noexcept {
    dmat_iset(static_cast<int>(L * p * p), 1, lasso_ind.data());
    dmat_iset(static_cast<int>(M * p * p), 1, fuse_ind.data());
}

SweepProblem FitState::problem(const double *sample_cov, const double *lambda1,
                               const double *lambda2, const double *tau,
                               const GraphPair *pairs, const double *graph_weights,
                               const double *tol) const noexcept {
    return SweepProblem{sample_cov, lambda1, lambda2, tau, pairs, graph_weights, p, L, M,
                        lasso_ind.data(), fuse_ind.data(), tol};
}

void FitState::fit_point(double *omega_l1, double *sigma_l1, double *omega, double *sigma,
                         const SweepProblem &problem, int max_pass) noexcept {
    const int total = static_cast<int>(L * p * p);
    reset_indicators();
    sweep_columns(omega_l1, sigma_l1, problem, scratch);
    dmat_vcopy(total, omega_l1, omega);
    dmat_vcopy(total, sigma_l1, sigma);
    truncation_passes(omega, sigma, problem, lasso_ind.data(), fuse_ind.data(), max_pass,
                      scratch, scratch.exits ? &history : nullptr);
}

}  // namespace vorn
