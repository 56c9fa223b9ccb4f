// The drivers: what turns a host call into fit recipes (FitState::fit_point
// and its halves, estimate.h). One fit and one path (drivers.cpp), the grid
// of a path on the call's threads (path_pipeline.cpp), the block split of a
// fit (split_fit.cpp). host_api.cpp wraps them in catch-all shells; the
// exported matrix_grouping and matrix_grouping_path run the same drivers
// with the default run context (single_fit.cpp, tuning_path.cpp).
//
// Every driver takes the call's thread pool (may be null: everything on the
// calling thread) and reserves in it the workers its phases use; workers
// never get the pool or the host's hooks.
#ifndef VORN_ESTIMATE_DRIVERS_H
#define VORN_ESTIMATE_DRIVERS_H

#include <vector>

#include "estimate/estimate.h"
#include "estimate/host_api.h"

namespace vorn {

class ThreadPool;

// The two exported fits with 32-bit counts as read from the host;
// exits = false makes every sweep run to its stopping test or limit (tests).
void single_fit(double *omega, double *omega_l1, double *sigma, double *sigma_l1,
                const double *sample_cov, const double *lambda1, const double *lambda2,
                const double *tau, const GraphPair *pairs, const double *graph_weights,
                int nvar, int ngraph, int npair, const double *tol, bool exits) noexcept;
void tuning_path(const double *sample_cov, double *omega, double *sigma, double *omega_l1,
                 double *sigma_l1, const double *lambda1_grid, const double *lambda2_grid,
                 const double *tau, int nlambda1, int nlambda2, const GraphPair *pairs,
                 const double *graph_weights, int nvar, int ngraph, int npair,
                 int max_pass, const double *tol, bool exits) noexcept;

// Smallest p at which a fit shares its bookkeeping out to threads (below it
// starting the workers costs about what they save: p = 200 fits are slower
// on 2 and 4 threads, p = 300 about even, p = 400 faster); tests lower it to
// reach the threaded code on small problems, 0 restores the default.
constexpr index_t kMinThreadedSide = 300;
// At most kMaxBands bands of rows, a few per thread: so at most this many
// threads share a column's bookkeeping.
constexpr index_t kMaxBookkeepingThreads = kMaxBands / kBandsPerThread;
void set_min_threaded_side(index_t p) noexcept;
// Threads worth using for the bookkeeping of one column (bands of rows
// across the graphs): the work per column (about L p^2) must outweigh
// starting the workers once.
int bookkeeping_threads(const RunContext &ctx, index_t p, index_t L) noexcept;
// The sweeps' resources on pool for a problem of side p: the bookkeeping
// team (its workers started by the first column that shares) and ctx's
// hooks.
SweepRun sweep_run(const RunContext &ctx, ThreadPool *pool, index_t p, index_t L) noexcept;

// One fit (drivers.cpp), as host_api.h's fit; exits as above.
RunStatus run_fit(const RunContext &ctx, ThreadPool *pool, const FitProblem &problem,
                  double lambda1, double lambda2, int max_pass, double *omega, double *sigma,
                  double *omega_l1, double *sigma_l1, FitReport *report,
                  bool exits) noexcept;
// The whole fit of fit_matrices (host_api.h) on row-major stacks: load
// copies (a stack) or transposes (R's arrays) the covariances and the start
// (or the identity) into them on the pool; store the four outputs back.
struct StackedFit {
    FitProblem problem{};  // sample_cov: the stacked covariances
    double *omega = nullptr, *sigma = nullptr, *omega_l1 = nullptr, *sigma_l1 = nullptr;
    Buffer<double> work;

    bool load(const RunContext &ctx, ThreadPool &pool, const FitProblem &pr,
              const SplitMatrices &m) noexcept;
    void store(ThreadPool &pool, const SplitMatrices &m) noexcept;
};
// One path (drivers.cpp), as host_api.h's path: the grid driver of
// path_pipeline.cpp with ctx.threads - 1 workers (none on one thread).
RunStatus run_path(const RunContext &ctx, ThreadPool *pool, const FitProblem &problem,
                   const double *lambda1_grid, index_t N1, const double *lambda2_grid,
                   index_t N2, const PathOptions &options, double *omega, double *sigma,
                   double *omega_l1, double *sigma_l1, FitReport *reports, index_t *done,
                   bool exits) noexcept;

// Tau levels of a path and level t's tau.
inline index_t path_levels(const PathOptions &o) noexcept {
    return o.taus != nullptr && o.ntau > 0 ? o.ntau : 1;
}
inline double path_tau(const FitProblem &pr, const PathOptions &o, index_t t) noexcept {
    return o.taus != nullptr ? o.taus[t] : pr.tau;
}

// The grid driver (path_pipeline.cpp): run_path's loop over the grid once
// the counts are checked, with `workers` worker FitStates beside the
// caller's (0: every grid point on the calling thread, in grid order).
RunStatus grid_path(const RunContext &ctx, ThreadPool *pool, const FitProblem &problem,
                    const double *lambda1_grid, index_t N1, const double *lambda2_grid,
                    index_t N2, const PathOptions &options, double *omega, double *sigma,
                    double *omega_l1, double *sigma_l1, FitReport *reports, index_t *done,
                    bool exits, index_t workers) noexcept;

// The split fit (split_fit.cpp). screen_matrices: screen_components on the
// host's matrices (a stack or R's arrays); -1 when out of memory.
index_t screen_matrices(const GraphMatrices<const double> &cov, const double *graph_weights,
                        index_t p, index_t L, double lambda1, double lambda2, int *comp,
                        ThreadPool *pool) noexcept;
// The fit of m split into the count components of comp (count > 1): the
// start scanned for entries between components, each component fitted on
// its own (on the pool's workers, largest first, while the calling thread
// polls the hooks), the rest assembled. The start may be the outputs
// omega_l1 and sigma_l1 themselves.
RunStatus split_blocks(const RunContext &ctx, ThreadPool *pool, const FitProblem &pr,
                       double lambda1, double lambda2, int max_pass, const int *comp,
                       index_t count, const SplitMatrices &m, FitReport *report) noexcept;
// split_blocks on stacks.
RunStatus split_point(const RunContext &ctx, ThreadPool *pool, const FitProblem &pr,
                      double lambda1, double lambda2, int max_pass, const int *comp,
                      index_t count, const double *start_omega, const double *start_sigma,
                      double *omega, double *sigma, double *omega_l1, double *sigma_l1,
                      FitReport *report) noexcept;
// Split grid point g (count components in comp) at every level of a path
// of G points: level t's final fit into block t*G + g of omega/sigma, the
// all-ones fit into block g of omega_l1/sigma_l1 (the other levels write
// theirs to spare, two blocks). statuses and reports (may be null; T*G)
// receive each level's. begin_level (may be null) is called before level t
// is fitted; false skips it (status interrupted). Without it an
// interruption ends the point. Returns level 0's status, or the status
// that ended the point (every level not fitted then has it).
RunStatus split_levels(const RunContext &ctx, ThreadPool *pool, const FitProblem &pr,
                       const PathOptions &options, double lambda1, double lambda2,
                       const int *comp, index_t count, index_t g, index_t G,
                       const double *start_omega, const double *start_sigma, double *omega,
                       double *sigma, double *omega_l1, double *sigma_l1, double *spare,
                       FitReport *reports, RunStatus *statuses,
                       bool (*begin_level)(void *, index_t), void *user) noexcept;
// The start of a block whose start omega (om1, L b x b) was cut from a
// matrix with entries leaving the block: sigma (si1) re-inverted from it
// per graph, or, where that block is not positive definite, the diagonal
// start 1 / s_ii from the block's covariances cov.
void reinvert_start(double *om1, double *si1, const double *cov, index_t b, index_t L) noexcept;
// One block of a split fit (pool: the bookkeeping's workers, or null): cov, the L b x b
// row-major covariance blocks in the problem's own scale, and the start in
// (om1, si1) are moved to the unit 2^-unit_exponent in place
// (identity_start: the start is the identity and stays so), fitted into
// (om, si, om1, si1) and the results moved back.
RunStatus fit_block(const RunContext &ctx, ThreadPool *pool, const FitProblem &pr, double lambda1,
                    double lambda2, int max_pass, index_t b, int unit_exponent,
                    bool identity_start, double *cov, double *om, double *si, double *om1,
                    double *si1, FitReport *report) noexcept;
// The work of a split fit: blocks fits (0 .. blocks - 1, in fit order) and
// bands of assembly beside them.
struct BlockTasks {
    index_t blocks = 0, bands = 0;
    virtual RunStatus fit(index_t q, const RunContext &ctx, FitReport *report) const noexcept = 0;
    virtual void band(index_t q) const noexcept = 0;

protected:
    BlockTasks(index_t blocks, index_t bands) noexcept : blocks(blocks), bands(bands) {}
    ~BlockTasks() = default;
};
// The blocks and then the bands as tasks on the pool's workers (reports
// and statuses: one per block); a block fitted on a worker polls only the
// call's stop flag, one fitted on the calling thread (no worker free) the
// host's hook. The calling thread's step polls the interrupt hook and
// reports each finished block. The first failure stops the rest; true when
// the interrupt hook stopped the fit.
bool run_blocks(const RunContext &ctx, ThreadPool *pool, const BlockTasks &tasks,
                std::vector<FitReport> &reports, std::vector<RunStatus> &statuses) noexcept;
// The split fit's report: the largest counts of any block, every limit hit,
// the worst status.
RunStatus fold_reports(index_t count, bool interrupted, const std::vector<FitReport> &reports,
                       const std::vector<RunStatus> &statuses, FitReport *report) noexcept;
// split_fit and split_fit_in_place of host_api.h below their shells.
RunStatus run_split_fit(const RunContext &ctx, ThreadPool *pool, const FitProblem &pr,
                        double lambda1, double lambda2, int max_pass, double *omega,
                        double *sigma, double *omega_l1, double *sigma_l1, int *comp,
                        FitReport *report);
RunStatus run_split_in_place(const RunContext &ctx, ThreadPool *pool, const FitProblem &pr,
                             double lambda1, double lambda2, int max_pass,
                             const SplitMatrices &m, int *comp, FitReport *report,
                             bool *whole);

}  // namespace vorn

#endif
