// The host interface (host_api.h): catch-all shells over the drivers
// (drivers.h). Each owns the call's thread pool, hands it down, and turns
// anything thrown below (std::bad_alloc from a list) into out_of_memory.
#include "estimate/host_api.h"

#include "estimate/drivers.h"
#include "kernel/thread_pool.h"
#include "screen/screen_rules.h"

namespace vorn {

RunStatus fit(const RunContext &ctx, const FitProblem &problem, double lambda1,
              double lambda2, int max_pass, double *omega, double *sigma,
              double *omega_l1, double *sigma_l1, FitReport *report) noexcept {
    try {
        ThreadPool pool;
        return run_fit(ctx, &pool, problem, lambda1, lambda2, max_pass, omega, sigma, omega_l1,
                       sigma_l1, report, true);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

RunStatus split_fit(const RunContext &ctx, const FitProblem &problem, double lambda1,
                    double lambda2, int max_pass, double *omega, double *sigma,
                    double *omega_l1, double *sigma_l1, int *comp,
                    FitReport *report) noexcept {
    try {
        ThreadPool pool;
        return run_split_fit(ctx, &pool, problem, lambda1, lambda2, max_pass, omega, sigma,
                             omega_l1, sigma_l1, comp, report);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

RunStatus split_fit_in_place(const RunContext &ctx, const FitProblem &problem,
                             double lambda1, double lambda2, int max_pass,
                             const SplitMatrices &m, int *comp, FitReport *report,
                             bool *whole) noexcept {
    *whole = true;
    try {
        ThreadPool pool;
        return run_split_in_place(ctx, &pool, problem, lambda1, lambda2, max_pass, m, comp,
                                  report, whole);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

RunStatus fit_matrices(const RunContext &ctx, const FitProblem &problem, double lambda1,
                       double lambda2, int max_pass, bool split, const SplitMatrices &m,
                       int *comp, FitReport *report) noexcept {
    try {
        ThreadPool pool;
        return run_fit_matrices(ctx, pool, problem, lambda1, lambda2, max_pass, split, m, comp,
                                report);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

RunStatus path(const RunContext &ctx, const FitProblem &problem,
               const double *lambda1_grid, index_t N1, const double *lambda2_grid,
               index_t N2, const PathOptions &options, double *omega, double *sigma,
               double *omega_l1, double *sigma_l1, FitReport *reports,
               index_t *done) noexcept {
    try {
        ThreadPool pool;
        return run_path(ctx, &pool, problem, lambda1_grid, N1, lambda2_grid, N2, options,
                        omega, sigma, omega_l1, sigma_l1, reports, done, true);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

RunStatus screen(const RunContext &ctx, ScreenRule rule, int *screen_ind,
                 const double *sample_cov, double lambda1, double lambda2,
                 const double *graph_weights, index_t p, index_t L) noexcept {
    (void)ctx;
    const double l1 = screen_level(lambda1), l2 = screen_level(lambda2);
    const bool ok = rule == ScreenRule::subset_sum
                        ? screen_subset_sum(screen_ind, sample_cov, l1, l2, graph_weights, p, L)
                        : screen_sorted_mean(screen_ind, sample_cov, l1, l2, graph_weights, p, L);
    return ok ? RunStatus::converged : RunStatus::out_of_memory;
}

}  // namespace vorn
