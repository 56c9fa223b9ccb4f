// The split fit: a fit cut into the connected components of a screening,
// each fitted on its own, and put back together.
//
// With every pair of graphs fused, the subset-sum screening at the fit's
// screen_level marks every variable pair whose all-ones entry may be nonzero
// in some graph; across two connected components of the marked pairs every
// entry of the all-ones fit is zero, those entries stay penalised through
// the truncation passes (|0| <= tau), and with a block-diagonal fit their
// optimality conditions do not involve the penalties inside the blocks, so
// the final fit is block-diagonal too. Each component is fitted on its own;
// a single variable has the closed form omega = 1/s, sigma = s.
//
// The phases of split_blocks, each a function below: group the variables by
// component and scan the start for entries between components
// (group_components), order the blocks largest first (fit_order), fit them
// and assemble the rest (run_components: the blocks and the bands of the
// assembly as tasks on the call's workers while the calling thread polls the
// interrupt hook and reports progress), fold the blocks' reports
// (fold_reports). Blocks are disjoint, each fitted with the arithmetic of a
// one-thread fit, so the result does not depend on which thread fitted what.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "estimate/drivers.h"
#include "estimate/host_guard.h"
#include "kernel/blas_lapack.h"
#include "kernel/scratch.h"
#include "kernel/thread_pool.h"
#include "screen/screen_rules.h"

namespace vorn {

namespace {

// Symmetric inverse of the b x b matrix a (row-major, overwritten) by
// Cholesky, a = R'R, then a^-1 = R^-1 R^-T, in the library's own loops: it
// runs on the worker that fits the block, where a BLAS or LAPACK that takes
// buffer memory could wait forever for it. false when a is not positive
// definite (or the scratch of b^2 doubles cannot be had).
bool invert_spd(double *a, index_t b) noexcept {
    Buffer<double> inv(b * b);
    if (!inv.ok()) return false;
    // R (upper, row i from a's upper triangle): r_ii = sqrt(a_ii - sum_k<i
    // r_ki^2), r_ij = (a_ij - sum_k<i r_ki r_kj) / r_ii; kept in a's upper
    // triangle by rows, each row i subtracting the rows above it.
    for (index_t i = 0; i < b; ++i) {
        double *ri = a + i * b;
        const double d = ri[i];
        if (!(d > 0.0) || !std::isfinite(d)) return false;
        const double r = std::sqrt(d);
        for (index_t j = i; j < b; ++j) ri[j] /= r;
        for (index_t k = i + 1; k < b; ++k) {
            double *rk = a + k * b;
            const double f = ri[k];
            for (index_t j = k; j < b; ++j) rk[j] -= f * ri[j];
        }
    }
    // inv = R^-1 (upper), column by column of the identity by back
    // substitution, then a^-1 = inv inv' into a (both triangles).
    for (index_t e = 0; e < b * b; ++e) inv[e] = 0.0;
    for (index_t j = 0; j < b; ++j) {
        inv[j * b + j] = 1.0 / a[j * b + j];
        for (index_t i = j - 1; i >= 0; --i) {
            double s = 0.0;
            for (index_t k = i + 1; k <= j; ++k) s += a[i * b + k] * inv[k * b + j];
            inv[i * b + j] = -s / a[i * b + i];
        }
    }
    for (index_t i = 0; i < b; ++i)
        for (index_t j = 0; j <= i; ++j) {
            double s = 0.0;
            for (index_t k = i; k < b; ++k) s += inv[i * b + k] * inv[j * b + k];
            a[i * b + j] = a[j * b + i] = s;
        }
    return true;
}

struct Component {
    std::vector<index_t> vars;  // ascending
    bool block_diagonal = true;  // the start has no entry leaving the block
};

// The start of a component's fit: its blocks of the identity, of the start,
// or, when the start has entries leaving the block, the start's block
// re-inverted (the diagonal start where that block is not positive
// definite). cov, om1 and si1 are the component's L b x b stacks.
void cut_start(const SplitMatrices &m, const Component &c, index_t L, const double *cov,
               double *om1, double *si1) noexcept {
    const index_t b = static_cast<index_t>(c.vars.size()), bb = b * b;
    const index_t *v = c.vars.data();
    auto cut = [&](const GraphMatrices<const double> &from, double *to) {
        for (index_t k = 0; k < L; ++k)
            for (index_t i = 0; i < b; ++i)
                for (index_t j = 0; j < b; ++j) to[k * bb + i * b + j] = from(k, v[i], v[j]);
    };
    if (m.start_omega.empty()) {
        // The identity start: its blocks are identities, their own inverses.
        for (index_t i = 0; i < L * bb; ++i) om1[i] = si1[i] = 0.0;
        for (index_t k = 0; k < L; ++k)
            for (index_t i = 0; i < b; ++i) om1[k * bb + i * b + i] = si1[k * bb + i * b + i] = 1.0;
        return;
    }
    cut(m.start_omega, om1);
    if (c.block_diagonal) {
        cut(m.start_sigma, si1);
        return;
    }
    reinvert_start(om1, si1, cov, b, L);
}

}  // namespace

void reinvert_start(double *om1, double *si1, const double *cov, index_t b, index_t L) noexcept {
    const index_t bb = b * b;
    std::memcpy(si1, om1, static_cast<std::size_t>(L * bb) * sizeof(double));
    for (index_t k = 0; k < L; ++k) {
        if (invert_spd(si1 + k * bb, b)) continue;
        // Not a usable start for this block: start from the diagonal.
        for (index_t i = 0; i < bb; ++i) om1[k * bb + i] = si1[k * bb + i] = 0.0;
        for (index_t i = 0; i < b; ++i) {
            const double s = cov[k * bb + i * b + i];
            om1[k * bb + i * b + i] = 1.0 / s;
            si1[k * bb + i * b + i] = s;
        }
    }
}

RunStatus fit_block(const RunContext &ctx, ThreadPool *pool, const FitProblem &pr, double lambda1,
                    double lambda2, int max_pass, index_t b, int unit_exponent,
                    bool identity_start, double *cov, double *om, double *si, double *om1,
                    double *si1, FitReport *report) noexcept {
    const index_t L = pr.L, bb = b * b;
    // The block in the problem's unit (host_guard.h), its results back after.
    const UnitScale unit = unit_scale_of_exponent(unit_exponent);
    block_to_unit(unit, cov, om1, si1, L * bb, identity_start);
    const FitProblem sub{cov, pr.graph_weights, pr.pairs, b, L, pr.M, pr.tau * unit.up, pr.tol};
    const RunStatus status = run_fit(ctx, pool, sub, lambda1 * unit.down, lambda2 * unit.down,
                                     max_pass, om, si, om1, si1, report, true);
    if (status != RunStatus::converged && status != RunStatus::limit_reached) return status;
    block_from_unit(unit, om, si, om1, si1, L * bb);
    return status;
}

namespace {

// One component's fit: cut its blocks out of the start, fit (on this
// thread alone), write the blocks of the four outputs. Touches only entries
// (i, j) with both i and j in the component.
RunStatus fit_component(const RunContext &ctx, const FitProblem &pr, double lambda1,
                        double lambda2, int max_pass, const Component &c,
                        const SplitMatrices &m, FitReport *report) noexcept {
    const index_t L = pr.L, b = static_cast<index_t>(c.vars.size()), bb = b * b;
    Buffer<double> work(5 * L * bb);
    if (!work.ok()) return RunStatus::out_of_memory;
    double *cov = work.data(), *om = cov + L * bb, *si = om + L * bb, *om1 = si + L * bb,
           *si1 = om1 + L * bb;
    const index_t *v = c.vars.data();
    for (index_t k = 0; k < L; ++k)
        for (index_t i = 0; i < b; ++i)
            for (index_t j = 0; j < b; ++j) cov[k * bb + i * b + j] = m.cov(k, v[i], v[j]);
    cut_start(m, c, L, cov, om1, si1);
    const bool identity =
        m.start_omega.empty() || (identity_stack(om1, b, L) && identity_stack(si1, b, L));
    const RunStatus status = fit_block(ctx, nullptr, pr, lambda1, lambda2, max_pass, b, m.unit_exponent,
                                       identity, cov, om, si, om1, si1, report);
    if (status != RunStatus::converged && status != RunStatus::limit_reached) return status;
    auto paste = [&](const double *from, const GraphMatrices<double> &to) {
        for (index_t k = 0; k < L; ++k)
            for (index_t i = 0; i < b; ++i)
                for (index_t j = 0; j < b; ++j) to(k, v[i], v[j]) = from[k * bb + i * b + j];
    };
    paste(om, m.omega);
    paste(si, m.sigma);
    paste(om1, m.omega_l1);
    paste(si1, m.sigma_l1);
    return status;
}

// The variables of each component, and whether the start has entries
// leaving it: leaves[i] is set when some graph of the start has an entry
// (i, j) != 0 with j in another component than i (bands of rows, each a
// task of its own on the pool). False when out of memory.
bool group_components(const SplitMatrices &m, const int *comp, index_t p, index_t L,
                      ThreadPool *pool, std::vector<Component> &parts) {
    for (index_t v = 0; v < p; ++v) parts[comp[v] - 1].vars.push_back(v);
    if (m.start_omega.empty()) return true;
    Buffer<unsigned char> leaves(p);
    if (!leaves.ok()) return false;
    constexpr index_t band = 64;
    const index_t pp = p * p;
    const GraphMatrices<const double> &start = m.start_omega;
    auto scan = [&](index_t q) {
        const index_t i0 = q * band, i1 = std::min(p, i0 + band);
        for (index_t i = i0; i < i1; ++i) leaves[i] = 0;
        for (index_t k = 0; k < L; ++k) {
            if (start.stack != nullptr) {
                for (index_t i = i0; i < i1; ++i) {
                    const double *row = start.stack + k * pp + i * p;
                    for (index_t j = 0; j < p; ++j)
                        if (row[j] != 0.0 && comp[i] != comp[j]) leaves[i] = 1;
                }
            } else {
                for (index_t j = 0; j < p; ++j) {
                    const double *col = start.graph[k] + j * p;
                    for (index_t i = i0; i < i1; ++i)
                        if (col[i] != 0.0 && comp[i] != comp[j]) leaves[i] = 1;
                }
            }
        }
    };
    const index_t bands = (p + band - 1) / band;
    if (pool != nullptr) pool->for_each(bands, scan);
    else for (index_t q = 0; q < bands; ++q) scan(q);
    for (index_t v = 0; v < p; ++v)
        if (leaves[v] != 0) parts[comp[v] - 1].block_diagonal = false;
    return true;
}

// Blocks of two or more variables, largest first (ties in component order).
std::vector<index_t> fit_order(const std::vector<Component> &parts) {
    std::vector<index_t> order;
    for (index_t c = 0; c < static_cast<index_t>(parts.size()); ++c)
        if (parts[c].vars.size() > 1) order.push_back(c);
    std::stable_sort(order.begin(), order.end(), [&](index_t a, index_t b) {
        return parts[a].vars.size() > parts[b].vars.size();
    });
    return order;
}

// The assembly: entries between components are zero, single variables in
// closed form. A line is a row of a stack or a column of R's arrays,
// contiguous either way; the zeros of line a (the rule is symmetric in i
// and j) are the runs between the variables of a's component. These entries
// are disjoint from every component's block, so the bands of lines are
// tasks beside the components' fits.
struct Assembly {
    static constexpr index_t kBandLines = 16;
    const SplitMatrices &m;
    const std::vector<Component> &parts;
    const int *comp;
    index_t p, L;

    index_t bands() const noexcept { return (L * p + kBandLines - 1) / kBandLines; }
    double *line(const GraphMatrices<double> &g, index_t k, index_t a) const noexcept {
        return g.stack != nullptr ? g.stack + (k * p + a) * p : g.graph[k] + a * p;
    }
    void band(index_t band) const noexcept {
        const index_t end = std::min(L * p, (band + 1) * kBandLines);
        for (index_t task = band * kBandLines; task < end; ++task) {
            const index_t k = task / p, a = task % p;
            double *out[4] = {line(m.omega, k, a), line(m.sigma, k, a), line(m.omega_l1, k, a),
                              line(m.sigma_l1, k, a)};
            const std::vector<index_t> &vars = parts[comp[a] - 1].vars;
            for (double *o : out) {
                index_t from = 0;
                for (const index_t v : vars) {
                    std::fill(o + from, o + v, 0.0);
                    from = v + 1;
                }
                std::fill(o + from, o + p, 0.0);
            }
            if (vars.size() == 1) {
                const double v = m.cov(k, a, a);
                out[0][a] = out[2][a] = 1.0 / v;
                out[1][a] = out[3][a] = v;
            }
        }
    }
};

bool stop_flag(void *flag) { return static_cast<std::atomic<bool> *>(flag)->load(); }

bool failed(RunStatus s) noexcept {
    return s != RunStatus::converged && s != RunStatus::limit_reached;
}

// The split fit's tasks: the components in fit order, then the bands of
// the assembly.
struct SplitTasks final : BlockTasks {
    const FitProblem &pr;
    double lambda1, lambda2;
    int max_pass;
    const std::vector<Component> &parts;
    const std::vector<index_t> &order;
    const Assembly &assembly;
    SplitTasks(const FitProblem &pr, double lambda1, double lambda2, int max_pass,
               const std::vector<Component> &parts, const std::vector<index_t> &order,
               const Assembly &assembly) noexcept
        : BlockTasks{static_cast<index_t>(order.size()), assembly.bands()}, pr(pr),
          lambda1(lambda1), lambda2(lambda2), max_pass(max_pass), parts(parts), order(order),
          assembly(assembly) {}
    RunStatus fit(index_t q, const RunContext &ctx, FitReport *report) const noexcept override {
        return fit_component(ctx, pr, lambda1, lambda2, max_pass, parts[order[q]], assembly.m,
                             report);
    }
    void band(index_t q) const noexcept override { assembly.band(q); }
};

}  // namespace

bool run_blocks(const RunContext &ctx, ThreadPool *pool, const BlockTasks &tasks,
                std::vector<FitReport> &reports, std::vector<RunStatus> &statuses) noexcept {
    const index_t nblocks = tasks.blocks, ntasks = nblocks + tasks.bands;
    std::atomic<bool> stop{false};
    std::atomic<index_t> finished{0};
    RunContext inner = solver_settings(ctx);  // a worker's: one thread, the stop flag
    inner.interrupt = stop_flag;
    inner.user = &stop;
    RunContext quiet = ctx;  // the calling thread's: progress is per component
    quiet.threads = 1;
    quiet.progress = nullptr;
    auto task = [&](index_t q, int slot) noexcept {
        if (stop.load()) return;
        if (q >= nblocks) {
            tasks.band(q - nblocks);
            return;
        }
        statuses[q] = tasks.fit(q, slot == 0 ? quiet : inner, &reports[q]);
        if (failed(statuses[q])) stop.store(true);
        finished.fetch_add(1);
    };
    bool interrupted = false;
    index_t reported = 0;
    auto step = [&]() noexcept {
        if (!stop.load() && ctx.stop_requested()) {
            stop.store(true);
            interrupted = true;
        }
        const index_t now = finished.load();
        if (ctx.progress != nullptr && now > reported && !stop.load()) {
            reported = now;
            ctx.report({ProgressKind::component, static_cast<long>(now),
                        static_cast<long>(nblocks), 0.0});
        }
        return false;
    };
    if (pool == nullptr) {
        ThreadPool none;
        none.run_beside(ntasks, task, step);
        return interrupted;
    }
    // ctx.threads workers beside the calling thread, besides those that
    // outer tasks hold.
    if (ctx.threads > 1)
        pool->reserve(pool->busy() + static_cast<int>(std::min<index_t>(ctx.threads, ntasks)) +
                      1);
    pool->run_beside(ntasks, task, step);
    return interrupted;
}

// The split fit's report: the largest counts of any block, every limit hit,
// the inner limits and settled re-fits summed, the largest pass end (the
// order of PassStop), the worst status.
RunStatus fold_reports(index_t count, bool interrupted, const std::vector<FitReport> &reports,
                       const std::vector<RunStatus> &statuses, FitReport *report) noexcept {
    FitReport r;
    r.components = static_cast<int>(count);
    RunStatus status = interrupted ? RunStatus::interrupted : RunStatus::converged;
    InnerLimits inner;
    for (std::size_t q = 0; q < reports.size(); ++q) {
        status = worse(status, statuses[q]);
        r.sweeps_l1 = std::max(r.sweeps_l1, reports[q].sweeps_l1);
        r.passes = std::max(r.passes, reports[q].passes);
        r.sweeps_passes = std::max(r.sweeps_passes, reports[q].sweeps_passes);
        r.limit |= reports[q].limit;
        inner.add({reports[q].multiplier_limits, reports[q].descent_limits});
        r.solver |= reports[q].solver;
        r.settled_refits += reports[q].settled_refits;
        if (static_cast<int>(reports[q].pass_end) > static_cast<int>(r.pass_end))
            r.pass_end = reports[q].pass_end;
    }
    r.multiplier_limits = inner.multiplier;
    r.descent_limits = inner.descent;
    if (report != nullptr) *report = r;
    if (failed(status)) return status;
    return with_limit(status, r.limit);
}

namespace {

// split_blocks; its lists may throw std::bad_alloc.
RunStatus split_blocks_or_throw(const RunContext &ctx, ThreadPool *pool, const FitProblem &pr,
                                double lambda1, double lambda2, int max_pass, const int *comp,
                                index_t count, const SplitMatrices &m, FitReport *report) {
    std::vector<Component> parts(static_cast<std::size_t>(count));
    if (!group_components(m, comp, pr.p, pr.L, pool, parts)) return RunStatus::out_of_memory;
    const std::vector<index_t> order = fit_order(parts);
    std::vector<FitReport> reports(order.size());
    std::vector<RunStatus> statuses(order.size(), RunStatus::converged);
    const Assembly assembly{m, parts, comp, pr.p, pr.L};
    const SplitTasks tasks(pr, lambda1, lambda2, max_pass, parts, order, assembly);
    const bool interrupted = run_blocks(ctx, pool, tasks, reports, statuses);
    return fold_reports(count, interrupted, reports, statuses, report);
}

}  // namespace

index_t screen_matrices(const GraphMatrices<const double> &cov, const double *graph_weights,
                        index_t p, index_t L, double lambda1, double lambda2, int *comp,
                        ThreadPool *pool) noexcept {
    if (p <= 0) return 0;
    Buffer<int> marks(p * p);
    if (!marks.ok()) return -1;
    // Only the lower triangle is marked and read.
    auto clear = [&](index_t i) {
        std::memset(marks.data() + i * p, 0, static_cast<std::size_t>(i + 1) * sizeof(int));
    };
    if (pool != nullptr) pool->for_each(p, clear);
    else for (index_t i = 0; i < p; ++i) clear(i);
    // The rule reads element (i, j) of graph k at stack[k*p*p + j*p + i],
    // which in R's arrays is graph[k][i*p + j].
    const bool ok =
        cov.stack != nullptr
            ? screen_subset_sum(marks.data(), cov.stack, screen_level(lambda1),
                                screen_level(lambda2), graph_weights, p, L, pool)
            : screen_subset_sum_rows(marks.data(), cov.graph, screen_level(lambda1),
                                     screen_level(lambda2), graph_weights, p, L, pool);
    if (!ok) return -1;
    return label_components(marks.data(), p, comp, 1);
}

index_t screen_components(const FitProblem &pr, double lambda1, double lambda2, int *comp,
                          ThreadPool *pool) noexcept {
    return screen_matrices(stack_matrices(pr.sample_cov, pr.p), pr.graph_weights, pr.p, pr.L,
                           lambda1, lambda2, comp, pool);
}

RunStatus split_blocks(const RunContext &ctx, ThreadPool *pool, const FitProblem &pr,
                       double lambda1, double lambda2, int max_pass, const int *comp,
                       index_t count, const SplitMatrices &m, FitReport *report) noexcept {
    try {
        return split_blocks_or_throw(ctx, pool, pr, lambda1, lambda2, max_pass, comp, count, m,
                                     report);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

RunStatus split_point(const RunContext &ctx, ThreadPool *pool, const FitProblem &pr,
                      double lambda1, double lambda2, int max_pass, const int *comp,
                      index_t count, const double *start_omega, const double *start_sigma,
                      double *omega, double *sigma, double *omega_l1, double *sigma_l1,
                      FitReport *report) noexcept {
    SplitMatrices m;
    m.cov = stack_matrices(pr.sample_cov, pr.p);
    m.start_omega = stack_matrices(start_omega, pr.p);
    m.start_sigma = stack_matrices(start_sigma, pr.p);
    m.omega = stack_matrices(omega, pr.p);
    m.sigma = stack_matrices(sigma, pr.p);
    m.omega_l1 = stack_matrices(omega_l1, pr.p);
    m.sigma_l1 = stack_matrices(sigma_l1, pr.p);
    return split_blocks(ctx, pool, pr, lambda1, lambda2, max_pass, comp, count, m, report);
}

RunStatus split_levels(const RunContext &ctx, ThreadPool *pool, const FitProblem &pr,
                       const PathOptions &options, double lambda1, double lambda2,
                       const int *comp, index_t count, index_t g, index_t G,
                       const double *start_omega, const double *start_sigma, double *omega,
                       double *sigma, double *omega_l1, double *sigma_l1, double *spare,
                       FitReport *reports, RunStatus *statuses,
                       bool (*begin_level)(void *, index_t), void *user) noexcept {
    const index_t block = pr.L * pr.p * pr.p, T = path_levels(options);
    // Level 0 last: at g = 0 its all-ones output overwrites the start.
    for (index_t t = T - 1; t >= 0; --t) {
        if (begin_level != nullptr && !begin_level(user, t)) {
            statuses[t] = RunStatus::interrupted;
            continue;
        }
        FitProblem level = pr;
        level.tau = path_tau(pr, options, t);
        FitReport r;
        const RunStatus s = split_point(
            ctx, pool, level, lambda1, lambda2, options.max_pass, comp, count, start_omega,
            start_sigma, omega + (t * G + g) * block, sigma + (t * G + g) * block,
            t == 0 ? omega_l1 + g * block : spare, t == 0 ? sigma_l1 + g * block : spare + block,
            &r);
        if (reports != nullptr) reports[t * G + g] = r;
        statuses[t] = s;
        if (s == RunStatus::out_of_memory ||
            (s == RunStatus::interrupted && begin_level == nullptr)) {
            for (index_t u = t - 1; u >= 0; --u) statuses[u] = s;
            return s;
        }
    }
    return statuses[0];
}

RunStatus run_split_fit(const RunContext &ctx, ThreadPool *pool, const FitProblem &pr,
                        double lambda1, double lambda2, int max_pass, double *omega,
                        double *sigma, double *omega_l1, double *sigma_l1, int *comp_out,
                        FitReport *report) {
    if (!counts_fit_int(pr.p, pr.L, pr.M)) return RunStatus::out_of_memory;
    Buffer<int> comp(pr.p > 0 ? pr.p : 1);
    if (!comp.ok()) return RunStatus::out_of_memory;
    // The screening and the assembly run their rows on the call's threads.
    if (pool != nullptr) pool->reserve(ctx.threads);
    const index_t count = screen_components(pr, lambda1, lambda2, comp.data(), pool);
    if (count < 0) return RunStatus::out_of_memory;
    if (comp_out != nullptr && pr.p > 0)
        std::memcpy(comp_out, comp.data(), static_cast<std::size_t>(pr.p) * sizeof(int));
    if (count <= 1)
        return run_fit(ctx, pool, pr, lambda1, lambda2, max_pass, omega, sigma, omega_l1,
                       sigma_l1, report, true);
    return split_point(ctx, pool, pr, lambda1, lambda2, max_pass, comp.data(), count, omega_l1,
                       sigma_l1, omega, sigma, omega_l1, sigma_l1, report);
}

RunStatus run_split_in_place(const RunContext &ctx, ThreadPool *pool, const FitProblem &pr,
                             double lambda1, double lambda2, int max_pass,
                             const SplitMatrices &m, int *comp_out, FitReport *report,
                             bool *whole) {
    *whole = true;
    if (report != nullptr) *report = FitReport{};
    if (pr.p <= 0 || pr.L <= 0) return RunStatus::converged;  // fit() has nothing to do
    if (!counts_fit_int(pr.p, pr.L, pr.M)) return RunStatus::out_of_memory;
    Buffer<int> comp(pr.p);
    if (!comp.ok()) return RunStatus::out_of_memory;
    if (pool != nullptr) pool->reserve(ctx.threads);
    const index_t count = screen_matrices(m.cov, pr.graph_weights, pr.p, pr.L, lambda1,
                                          lambda2, comp.data(), pool);
    if (count < 0) return RunStatus::out_of_memory;
    if (comp_out != nullptr)
        std::memcpy(comp_out, comp.data(), static_cast<std::size_t>(pr.p) * sizeof(int));
    if (count <= 1) return RunStatus::converged;
    *whole = false;
    return split_blocks(ctx, pool, pr, lambda1, lambda2, max_pass, comp.data(), count, m,
                        report);
}

}  // namespace vorn
