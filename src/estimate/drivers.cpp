// The two drivers: one fit (the fit recipe at one pair of levels on a
// FitState of the call) and one path (the counts checked, then the grid
// driver of path_pipeline.cpp), and the threads each phase of them takes
// from the call's pool.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "estimate/drivers.h"
#include "kernel/thread_pool.h"

namespace vorn {

namespace {

std::atomic<index_t> min_threaded_side{kMinThreadedSide};

}  // namespace

void set_min_threaded_side(index_t p) noexcept {
    min_threaded_side.store(p > 0 ? p : kMinThreadedSide);
}

int bookkeeping_threads(const RunContext &ctx, index_t p, index_t L) noexcept {
    (void)L;
    if (ctx.threads <= 1 || p < min_threaded_side.load()) return 1;
    return static_cast<int>(std::min<index_t>(ctx.threads, kMaxBookkeepingThreads));
}

SweepRun sweep_run(const RunContext &ctx, ThreadPool *pool, index_t p, index_t L) noexcept {
    SweepRun run;
    run.ctx = &ctx;
    run.pool = pool;
    const int team = bookkeeping_threads(ctx, p, L);
    if (pool != nullptr && team > 1) {
        pool->reserve(pool->busy() + team);
        run.team = std::min(team, pool->size() - pool->busy());
    }
    return run;
}

RunStatus worse(RunStatus a, RunStatus b) noexcept {
    auto rank = [](RunStatus s) {
        switch (s) {
            case RunStatus::converged: return 0;
            case RunStatus::limit_reached: return 1;
            case RunStatus::interrupted: return 2;
            case RunStatus::non_finite: return 3;
            case RunStatus::out_of_memory: return 4;
        }
        return 4;
    };
    return rank(a) >= rank(b) ? a : b;
}

RunStatus run_fit(const RunContext &ctx, ThreadPool *pool, const FitProblem &pr,
                  double lambda1, double lambda2, int max_pass, double *omega, double *sigma,
                  double *omega_l1, double *sigma_l1, FitReport *report,
                  bool exits) noexcept {
    if (report != nullptr) *report = FitReport{};
    if (pr.p <= 0 || pr.L <= 0) return RunStatus::converged;  // nothing to fit
    if (!counts_fit_int(pr.p, pr.L, pr.M)) return RunStatus::out_of_memory;
    FitState st;
    if (!st.allocate(static_cast<int>(pr.p), static_cast<int>(pr.L), static_cast<int>(pr.M),
                     exits))
        return RunStatus::out_of_memory;
    const SweepRun run = sweep_run(ctx, pool, st.p, st.L);
    const SweepProblem problem = st.problem(pr.sample_cov, lambda1, lambda2, pr.tau, pr.pairs,
                                            pr.graph_weights, pr.tol);
    return st.fit_point(omega_l1, sigma_l1, omega, sigma, problem, max_pass, run, report);
}

RunStatus run_path(const RunContext &ctx, ThreadPool *pool, const FitProblem &pr,
                   const double *lambda1_grid, index_t N1, const double *lambda2_grid,
                   index_t N2, const PathOptions &options, double *omega, double *sigma,
                   double *omega_l1, double *sigma_l1, FitReport *reports, index_t *done,
                   bool exits) noexcept {
    if (done != nullptr) *done = 0;
    if (pr.p <= 0 || pr.L <= 0) {  // nothing to fit
        if (done != nullptr) *done = N1 * N2;
        return RunStatus::converged;
    }
    if (!counts_fit_int(pr.p, pr.L, pr.M)) return RunStatus::out_of_memory;
    // A single grid point has nothing to overlap: it is fitted on the
    // calling thread, sharing out its bookkeeping as a fit does.
    const index_t G = N1 * N2;
    const index_t workers = ctx.threads > 1 && G > 1 ? std::min<index_t>(ctx.threads - 1, G) : 0;
    return grid_path(ctx, pool, pr, lambda1_grid, N1, lambda2_grid, N2, options, omega, sigma,
                     omega_l1, sigma_l1, reports, done, exits, workers);
}

double count_edges(const double *omega, index_t p, index_t L, double edge_tol) noexcept {
    double edges = 0;
    for (index_t k = 0; k < L; ++k) {
        const double *O = omega + k * p * p;
        for (index_t i = 0; i < p; ++i)
            for (index_t j = i + 1; j < p; ++j) {
                const double scale = edge_tol * std::sqrt(std::fabs(O[i * p + i] * O[j * p + j]));
                if (std::fabs(O[i * p + j]) > scale) edges += 1;
            }
    }
    return edges;
}

}  // namespace vorn
