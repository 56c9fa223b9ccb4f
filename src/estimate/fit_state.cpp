// The state of one fit driver call (counts, indicator stacks, sweep scratch,
// truncation-pass history) and the one recipe by which both drivers fit a
// point: all-ones fit, copy, truncation passes, with the status and report
// of run_context.h.
//
// The indicator stacks and the sweep scratch are obtained before anything is
// written, so a failed allocation leaves every output untouched; only the
// histories of the early exits come later, and without them the passes and
// sweeps just run on to the same result.
#include <algorithm>
#include <cmath>

#include "estimate/estimate.h"
#include "kernel/host_counts.h"

namespace vorn {

namespace {
bool all_finite(const double *x, index_t n) noexcept {
    bool ok = true;
    for (index_t i = 0; i < n; ++i) ok = ok && std::isfinite(x[i]);
    return ok;
}
}  // namespace

bool FitState::allocate(int nvar, int ngraph, int npair, bool exits, bool keep) noexcept {
    p = host_count(nvar);
    L = host_count(ngraph);
    M = host_count(npair);
    if (p == 0 || L == 0 || !counts_fit_int(p, L, M)) return false;
    if (!lasso_ind.allocate(L * p * p) || !fuse_ind.allocate(M * p * p) ||
        !scratch.allocate(p, L, M) || (keep && !scratch.allocate_kept(p, M)))
        return false;
    scratch.exits = exits;
    return true;
}

void FitState::reset_indicators() noexcept {
    dmat_iset(static_cast<int>(L * p * p), 1, lasso_ind.data());
    dmat_iset(static_cast<int>(M * p * p), 1, fuse_ind.data());
}

SweepProblem FitState::problem(const double *sample_cov, double lambda1, double lambda2,
                               double tau, const GraphPair *pairs, const double *graph_weights,
                               double tol) const noexcept {
    return SweepProblem{sample_cov, lambda1, lambda2, tau, pairs, graph_weights, p, L, M,
                        lasso_ind.data(), fuse_ind.data(), tol};
}

namespace {

// The column solves' tolerances for a fit at problem.tol under the run's
// context (none: the exported routines'). A fit whose solves run to its tol
// also grades them from sweep to sweep and starts every column's solve from
// that column's last multipliers (SweepScratch), none kept and the grading
// started afresh at the start of each half of a point, so that a point's
// result does not depend on which state fitted what before it.
void solve_tolerances(SweepScratch &sc, const SweepRun &run,
                      const SweepProblem &problem) noexcept {
    SubproblemWorkspace &ws = sc.subproblem;
    ws.inner_tol = kInnerTol;
    ws.convergence_tol = kConvergenceTol;
    const double tol = problem.tol;
    const bool to_tol = run.ctx != nullptr && run.ctx->solve_to_tol && tol > 0.0;
    sc.keep_multipliers(to_tol, problem.p, problem.M);
    sc.graded = to_tol;
    if (!to_tol) return;
    ws.convergence_tol = std::min(kConvergenceTol, std::max(kSplitFloor, tol * kSplitPerTol));
    ws.inner_tol = std::min(kInnerTol, std::max(kDescentFloor, tol * kDescentPerTol));
    sc.final_split = ws.convergence_tol;
    sc.final_inner = ws.inner_tol;
    sc.last_change = HUGE_VAL;
}

}  // namespace

bool FitState::fit_all_ones(double *omega_l1, double *sigma_l1, const SweepProblem &problem,
                            const SweepRun &run, FitReport *report) noexcept {
    solve_tolerances(scratch, run, problem);
    reset_indicators();
    const SweepOutcome all_ones = fit_sweeps(omega_l1, sigma_l1, problem, scratch, run);
    *report = FitReport{};
    report->solver = all_ones.solver;
    report->sweeps_l1 = all_ones.sweeps;
    report->multiplier_limits = all_ones.inner.multiplier;
    report->descent_limits = all_ones.inner.descent;
    if (all_ones.limit) report->limit |= kSweepLimitL1;
    return !all_ones.interrupted;
}

RunStatus FitState::truncate_point(const double *omega_l1, const double *sigma_l1,
                                   double *omega, double *sigma, const SweepProblem &problem,
                                   int max_pass, const SweepRun &run,
                                   FitReport *report) noexcept {
    const index_t total = L * p * p;
    FitReport &r = *report;
    solve_tolerances(scratch, run, problem);
    RunStatus status = RunStatus::converged;
    dmat_vcopy(static_cast<int>(total), omega_l1, omega);
    dmat_vcopy(static_cast<int>(total), sigma_l1, sigma);
    const PassOutcome passes =
        truncation_passes(omega, sigma, problem, lasso_ind.data(), fuse_ind.data(), max_pass,
                          scratch, run, scratch.exits ? &history : nullptr,
                          (r.limit & kSweepLimitL1) != 0);
    r.passes = passes.passes;
    r.sweeps_passes = passes.sweeps;
    r.pass_end = passes.stop;
    r.settled_refits = passes.settled;
    InnerLimits inner{r.multiplier_limits, r.descent_limits};
    inner.add(passes.inner);
    r.multiplier_limits = inner.multiplier;
    r.descent_limits = inner.descent;
    r.solver |= passes.solver;
    if (passes.sweep_limit) r.limit |= kSweepLimitPass;
    if (passes.pass_limit()) r.limit |= kPassLimit;
    if (passes.interrupted()) status = RunStatus::interrupted;
    if (status == RunStatus::converged &&
        !(all_finite(omega, total) && all_finite(sigma, total) &&
          all_finite(omega_l1, total) && all_finite(sigma_l1, total)))
        status = RunStatus::non_finite;
    if (status == RunStatus::converged && r.limit != kNoLimit) status = RunStatus::limit_reached;
    return status;
}

RunStatus FitState::fit_point(double *omega_l1, double *sigma_l1, double *omega,
                              double *sigma, const SweepProblem &problem, int max_pass,
                              const SweepRun &run, FitReport *report) noexcept {
    FitReport r;
    RunStatus status = RunStatus::interrupted;
    // The indicators stay all ones through the all-ones fit.
    if (fit_all_ones(omega_l1, sigma_l1, problem, run, &r))
        status = truncate_point(omega_l1, sigma_l1, omega, sigma, problem, max_pass, run, &r);
    if (report != nullptr) *report = r;
    return status;
}

}  // namespace vorn
