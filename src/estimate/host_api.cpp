// The host interface (host_api.h): catch-all shells over the drivers
// (drivers.h). Each owns the call's thread pool, hands it down, and turns
// anything thrown below (std::bad_alloc from a list) into out_of_memory.
// Each fits the problem in its unit and checks the results before they are
// returned (host_guard.h), and computes its quadratic forms by the
// library's own loop (OwnKernels, set before the pool starts its workers).
#include "estimate/host_api.h"

#include <algorithm>

#include "estimate/drivers.h"
#include "estimate/host_guard.h"
#include "kernel/dense_kernels.h"
#include "kernel/scratch.h"
#include "kernel/thread_pool.h"
#include "screen/screen_rules.h"

namespace vorn {

namespace {

// fit() on the call's pool (OwnKernels set by the caller).
RunStatus guarded_fit(const RunContext &ctx, ThreadPool &pool, const FitProblem &problem,
                      double lambda1, double lambda2, int max_pass, double *omega,
                      double *sigma, double *omega_l1, double *sigma_l1, FitReport *report) {
    UnitProblem unit;
    // The single penalties go in as grids of length one and the tau list is empty, so a one-point
    // fit takes the same preparation as path().
    if (!unit.prepare(problem, &lambda1, 1, &lambda2, 1, nullptr, 0, omega_l1, sigma_l1))
        return RunStatus::out_of_memory;
    // From here on the problem and both penalties must come from unit: mixing in the raw lambda1
    // or lambda2 would pair penalties and covariances of different units.
    const RunStatus s = run_fit(ctx, &pool, unit.problem(), unit.lambda1()[0],
                                unit.lambda2()[0], max_pass, omega, sigma, omega_l1, sigma_l1,
                                report, true);
    // The null labels with a count of 1 stand for an unsplit problem; split_fit() passes its
    // labels and their number here instead.
    return unit.finish(s, omega, sigma, omega_l1, sigma_l1, nullptr, 1, report);
}

// split_fit_in_place() on the call's pool (OwnKernels set by the caller).
RunStatus guarded_split_in_place(const RunContext &ctx, ThreadPool &pool,
                                 const FitProblem &problem, double lambda1, double lambda2,
                                 int max_pass, const SplitMatrices &m, int *comp,
                                 FitReport *report, bool *whole) {
    // Declared at function scope because comp may point into it until the last check_fit below.
    Buffer<int> own_comp;
    // The labels are needed here even when the caller wants none, since the checks after the fit
    // go block by block.
    if (comp == nullptr && problem.p > 0) {
        if (!own_comp.allocate(problem.p)) return RunStatus::out_of_memory;
        comp = own_comp.data();
    }
    // The blocks are fitted in the problem's unit, then every block checked.
    SplitMatrices unit = m;
    // Unlike guarded_fit, the problem and penalties go down as given; the exponent in this copy
    // alone tells the run which unit to fit in.
    unit.unit_exponent = unit_scale(m.cov, problem.L).exponent;
    const RunStatus s = run_split_in_place(ctx, &pool, problem, lambda1, lambda2, max_pass,
                                           unit, comp, report, whole);
    // With *whole still true there are no fitted blocks to check, so a successful status then
    // means only that the caller has to fit the problem whole.
    if (*whole || (s != RunStatus::converged && s != RunStatus::limit_reached)) return s;
    // Labels count from 1, so the largest is the number of blocks: labels 1, 2, 1, 3 give 3.
    const index_t count = *std::max_element(comp, comp + problem.p);
    FitCheck c = check_fit(read_only(m.omega), read_only(m.sigma), problem.p, problem.L, comp,
                           count);
    // The second pair is checked only if the first passed, so c keeps the place of the first
    // failure for the report.
    if (c.status == RunStatus::converged)
        c = check_fit(read_only(m.omega_l1), read_only(m.sigma_l1), problem.p, problem.L, comp,
                      count);
    // Returns s rather than c.status, so that limit_reached is not turned into converged by a
    // passed check.
    if (c.status == RunStatus::converged) return s;
    if (report != nullptr) {
        report->check_graph = c.graph;
        report->check_variable = c.variable;
    }
    return c.status;
}

}  // namespace

// Fits all variables together, without looking for blocks. The work is in guarded_fit, which
// fit_matrices() shares on a pool of its own.
RunStatus fit(const RunContext &ctx, const FitProblem &problem, double lambda1,
              double lambda2, int max_pass, double *omega, double *sigma,
              double *omega_l1, double *sigma_l1, FitReport *report) noexcept {
    try {
        // The order of these two locals matters at the end too: the pool is destroyed first, so
        // the kernel setting outlasts it.
        OwnKernels own;
        ThreadPool pool;
        return guarded_fit(ctx, pool, problem, lambda1, lambda2, max_pass, omega, sigma,
                           omega_l1, sigma_l1, report);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

// Fits block by block on row-major stacks. comp receives the block labels and may be null; the
// labels are then kept in a local buffer, as finish() needs them either way.
RunStatus split_fit(const RunContext &ctx, const FitProblem &problem, double lambda1,
                    double lambda2, int max_pass, double *omega, double *sigma,
                    double *omega_l1, double *sigma_l1, int *comp,
                    FitReport *report) noexcept {
    try {
        OwnKernels own;
        Buffer<int> own_comp;
        if (comp == nullptr && problem.p > 0) {
            if (!own_comp.allocate(problem.p)) return RunStatus::out_of_memory;
            comp = own_comp.data();
        }
        UnitProblem unit;
        if (!unit.prepare(problem, &lambda1, 1, &lambda2, 1, nullptr, 0, omega_l1, sigma_l1))
            return RunStatus::out_of_memory;
        ThreadPool pool;
        const RunStatus s =
            run_split_fit(ctx, &pool, unit.problem(), unit.lambda1()[0], unit.lambda2()[0],
                          max_pass, omega, sigma, omega_l1, sigma_l1, comp, report);
        // With p = 0 there is no largest label to read, hence the separate count of 0.
        const index_t count = problem.p > 0 ? *std::max_element(comp, comp + problem.p) : 0;
        return unit.finish(s, omega, sigma, omega_l1, sigma_l1, comp, count, report);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

// Fits the blocks directly in the caller's matrices. *whole is set to true before anything can
// fail, so it is still true after an exception; read it only together with a converged or
// limit_reached status.
RunStatus split_fit_in_place(const RunContext &ctx, const FitProblem &problem,
                             double lambda1, double lambda2, int max_pass,
                             const SplitMatrices &m, int *comp, FitReport *report,
                             bool *whole) noexcept {
    *whole = true;
    try {
        OwnKernels own;
        ThreadPool pool;
        return guarded_split_in_place(ctx, pool, problem, lambda1, lambda2, max_pass, m, comp,
                                      report, whole);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

// Tries the split fit in place first if asked to, and goes on to a whole fit only when that run
// succeeded and left whole true. A failure of the split run is returned at once, not retried as a
// whole fit.
RunStatus fit_matrices(const RunContext &ctx, const FitProblem &problem, double lambda1,
                       double lambda2, int max_pass, bool split, const SplitMatrices &m,
                       int *comp, FitReport *report) noexcept {
    try {
        OwnKernels own;
        ThreadPool pool;
        if (split) {
            bool whole = true;
            const RunStatus s = guarded_split_in_place(ctx, pool, problem, lambda1, lambda2,
                                                       max_pass, m, comp, report, &whole);
            if (!whole || (s != RunStatus::converged && s != RunStatus::limit_reached))
                return s;
        }
        // The whole fit: on row-major stacks made from m, as fit().
        StackedFit st;
        if (!st.load(ctx, pool, problem, m)) return RunStatus::out_of_memory;
        const RunStatus s = guarded_fit(ctx, pool, st.problem, lambda1, lambda2, max_pass,
                                        st.omega, st.sigma, st.omega_l1, st.sigma_l1, report);
        // The whole fit works on st's stacks, so m gets results only here, and a failed or
        // interrupted fit stores nothing in it.
        if (s == RunStatus::converged || s == RunStatus::limit_reached) st.store(pool, m);
        return s;
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

// Fits the N1 by N2 grid and then works in a fixed order: check the fitted blocks, scale them
// back, set exact zeros. A failed check returns before the last two steps.
RunStatus path(const RunContext &ctx, const FitProblem &problem,
               const double *lambda1_grid, index_t N1, const double *lambda2_grid,
               index_t N2, const PathOptions &options, double *omega, double *sigma,
               double *omega_l1, double *sigma_l1, FitReport *reports,
               index_t *done) noexcept {
    try {
        OwnKernels own;
        UnitProblem unit;
        if (!unit.prepare(problem, lambda1_grid, N1, lambda2_grid, N2, options.taus,
                          options.ntau, omega_l1, sigma_l1))
            return RunStatus::out_of_memory;
        PathOptions o = options;
        // The taus must be in the same unit as the penalties; a null list stays null, so that the
        // run still sees that none was given.
        if (o.taus != nullptr) o.taus = unit.taus();
        index_t fitted = 0;
        ThreadPool pool;
        const RunStatus s = run_path(ctx, &pool, unit.problem(), unit.lambda1(), N1,
                                     unit.lambda2(), N2, o, omega, sigma, omega_l1, sigma_l1,
                                     reports, &fitted, true);
        // Written before the status is looked at, so the caller learns how many points were fitted
        // even when the run stopped early.
        if (done != nullptr) *done = fitted;
        if (s != RunStatus::converged && s != RunStatus::limit_reached) return s;
        // Level 0 has the points fitted, the other levels their whole rows.
        const index_t G = N1 * N2, T = path_levels(o), rows = N2 > 0 ? fitted / N2 * N2 : 0;
        // With N1 = 3, N2 = 4 and 10 points fitted, G is 12 and rows is 10 / 4 * 4 = 8: level 0
        // checks blocks 0 to 9, level 1 blocks 12 to 19.
        for (index_t t = 0; t < T; ++t) {
            const RunStatus c = unit.check(omega, sigma, t * G, t * G + (t == 0 ? fitted : rows),
                                           nullptr, 1, reports);
            if (c != RunStatus::converged) return c;
        }
        // The all-ones fits do not depend on tau, so their stacks hold one level of G blocks.
        const RunStatus c = unit.check(omega_l1, sigma_l1, 0, fitted, nullptr, 1, reports);
        if (c != RunStatus::converged) return c;
        unit.scale_back(omega, sigma, T * G, omega_l1, sigma_l1, G);
        // Comes last because it overwrites entries of omega and may replace sigma by a new
        // inverse, which should be formed from the matrices as returned. A graph that exact_zeros
        // leaves unchanged is no failure here.
        if (o.exact_zeros) {
            const index_t p = problem.p, L = problem.L;
            for (index_t t = 0; t < T; ++t)
                if (!exact_zeros_of_blocks(omega, sigma, t * G, t * G + (t == 0 ? fitted : rows),
                                           p, L, o.edge_tol))
                    return RunStatus::out_of_memory;
            if (!exact_zeros_of_blocks(omega_l1, sigma_l1, 0, fitted, p, L, o.edge_tol))
                return RunStatus::out_of_memory;
        }
        return s;
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

// Fills screen_ind by the chosen rule. ctx has no influence, and a rule other than subset_sum
// takes the sorted-mean branch.
RunStatus screen(const RunContext &ctx, ScreenRule rule, int *screen_ind,
                 const double *sample_cov, double lambda1, double lambda2,
                 const double *graph_weights, index_t p, index_t L) noexcept {
    (void)ctx;
    // Both penalties pass through screen_level before either rule sees them, so the two rules work
    // from the same levels.
    const double l1 = screen_level(lambda1), l2 = screen_level(lambda2);
    const bool ok = rule == ScreenRule::subset_sum
                        ? screen_subset_sum(screen_ind, sample_cov, l1, l2, graph_weights, p, L)
                        : screen_sorted_mean(screen_ind, sample_cov, l1, l2, graph_weights, p, L);
    return ok ? RunStatus::converged : RunStatus::out_of_memory;
}

// Needs neither pool nor OwnKernels; the result goes into the caller's out, and exceptions become
// a BlockOutcome instead of a RunStatus.
BlockOutcome sparse_blocks(index_t p, const int *colptr, const int *rows, const double *x,
                           bool inverse, index_t max_entries, SparseBlocks &out) noexcept {
    try {
        return out.factor(p, colptr, rows, x, inverse, max_entries);
    } catch (...) {
        return BlockOutcome::out_of_memory;
    }
}

}  // namespace vorn
