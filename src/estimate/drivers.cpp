// The two drivers: one fit (the fit recipe at one pair of levels on a
// FitState of the call) and one path (the counts checked, then the grid
// driver of path_pipeline.cpp), and the threads each phase of them takes
// from the call's pool.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "estimate/drivers.h"
#include "kernel/scratch.h"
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
    // The workers start with the first column that shares (sweep_columns).
    const int team = bookkeeping_threads(ctx, p, L);
    if (pool != nullptr && team > 1) run.team = team;
    return run;
}

RunStatus worse(RunStatus a, RunStatus b) noexcept {
    auto rank = [](RunStatus s) {
        switch (s) {
            case RunStatus::converged: return 0;
            case RunStatus::limit_reached: return 1;
            case RunStatus::interrupted: return 2;
            case RunStatus::non_finite: return 3;
            case RunStatus::unverified: return 4;
            case RunStatus::out_of_memory: return 5;
            case RunStatus::below_screening: return 6;
        }
        return 6;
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
                     exits, ctx.solve_to_tol))
        return RunStatus::out_of_memory;
    const SweepRun run = sweep_run(ctx, pool, st.p, st.L);
    const SweepProblem problem = st.problem(pr.sample_cov, lambda1, lambda2, pr.tau, pr.pairs,
                                            pr.graph_weights, pr.tol);
    return st.fit_point(omega_l1, sigma_l1, omega, sigma, problem, max_pass, run, report);
}

namespace {

// Rows i0 .. i0 + kTile - 1 of t = the transpose of the p x p matrix m, in
// tiles that stay in cache.
constexpr index_t kTile = 32;
void transpose_band(const double *m, index_t p, double *t, index_t i0) noexcept {
    const index_t i1 = i0 + kTile < p ? i0 + kTile : p;
    for (index_t j0 = 0; j0 < p; j0 += kTile) {
        const index_t j1 = j0 + kTile < p ? j0 + kTile : p;
        for (index_t j = j0; j < j1; ++j)
            for (index_t i = i0; i < i1; ++i) t[i * p + j] = m[j * p + i];
    }
}

// Between the host's matrices and a row-major stack (to_stack true: into
// the stack): a copy for a stack, a transpose of each graph's column-major
// array otherwise, each band of rows of each graph a task on the pool (pure
// copies, so any thread count gives the same).
template <typename T>
void move_stack(const GraphMatrices<T> &g, double *stack, index_t p, index_t L, bool to_stack,
                ThreadPool &pool) noexcept {
    const index_t pp = p * p;
    if (g.stack != nullptr) {
        if (to_stack) std::memcpy(stack, g.stack, static_cast<std::size_t>(L * pp) * sizeof(double));
        else std::memcpy(const_cast<double *>(g.stack), stack,
                         static_cast<std::size_t>(L * pp) * sizeof(double));
        return;
    }
    const index_t bands = (p + kTile - 1) / kTile;
    auto task = [&](index_t q) {
        const index_t k = q / bands, i0 = (q % bands) * kTile;
        if (to_stack) transpose_band(g.graph[k], p, stack + k * pp, i0);
        else transpose_band(stack + k * pp, p, const_cast<double *>(g.graph[k]), i0);
    };
    pool.for_each(L * bands, task);
}

void identity_of(double *to, index_t p, index_t L) noexcept {
    std::memset(to, 0, static_cast<std::size_t>(L * p * p) * sizeof(double));
    for (index_t k = 0; k < L; ++k)
        for (index_t i = 0; i < p; ++i) to[k * p * p + i * p + i] = 1.0;
}

}  // namespace

bool StackedFit::load(const RunContext &ctx, ThreadPool &pool, const FitProblem &pr,
                      const SplitMatrices &m) noexcept {
    problem = pr;
    const index_t p = pr.p > 0 ? pr.p : 0, L = pr.L > 0 ? pr.L : 0, n = L * p * p;
    if (!counts_fit_int(p, L, pr.M) || !work.allocate(5 * n > 0 ? 5 * n : 1)) return false;
    double *cov = work.data();
    omega = cov + n;
    sigma = omega + n;
    omega_l1 = sigma + n;
    sigma_l1 = omega_l1 + n;
    problem.sample_cov = cov;
    if (n == 0) return true;
    pool.reserve(ctx.threads);
    move_stack(m.cov, cov, p, L, true, pool);
    if (!m.start_omega.empty()) {
        move_stack(m.start_omega, omega_l1, p, L, true, pool);
        move_stack(m.start_sigma, sigma_l1, p, L, true, pool);
    } else {
        identity_of(omega_l1, p, L);
        identity_of(sigma_l1, p, L);
    }
    return true;
}

void StackedFit::store(ThreadPool &pool, const SplitMatrices &m) noexcept {
    const index_t p = problem.p, L = problem.L;
    if (p <= 0 || L <= 0) return;
    move_stack(m.omega, omega, p, L, false, pool);
    move_stack(m.sigma, sigma, p, L, false, pool);
    move_stack(m.omega_l1, omega_l1, p, L, false, pool);
    move_stack(m.sigma_l1, sigma_l1, p, L, false, pool);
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

}  // namespace vorn
