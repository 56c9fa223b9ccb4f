// The host interface (host_api.h) over the fit drivers: run contexts,
// statuses and reports, the native block split and the split path.
//
// A split fit: with every pair of graphs fused, the subset-sum screening at
// half the fit's levels marks every variable pair whose all-ones entry may be
// nonzero in some graph; across two connected components of the marked pairs
// every entry of the all-ones fit is zero, those entries stay penalised
// through the truncation passes (|0| <= tau), and with a block-diagonal fit
// their optimality conditions do not involve the penalties inside the
// blocks, so the final fit is block-diagonal too. Each component is fitted
// on its own; a single variable has the closed form omega = 1/s, sigma = s.
//
// Components run concurrently, largest first, each on one thread with the
// arithmetic of a one-thread fit; their blocks are disjoint, so the
// assembled result does not depend on which thread fitted what. While the
// workers run, the calling thread only polls the interrupt hook and reports
// progress.
#include "estimate/host_api.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "estimate/estimate.h"
#include "kernel/blas_lapack.h"
#include "kernel/scratch.h"
#include "kernel/thread_pool.h"
#include "screen/screen_rules.h"

namespace vorn {

namespace {

std::atomic<index_t> min_threaded_side{kMinThreadedSide};

}  // namespace

// Threads worth using for the bookkeeping of one column, shared out in
// bands of rows across the graphs: the work per column (about L p^2) must
// outweigh starting the workers once (one round per column).
int bookkeeping_threads(const RunContext &ctx, index_t p, index_t L) noexcept {
    (void)L;
    if (ctx.threads <= 1 || p < min_threaded_side.load()) return 1;
    return static_cast<int>(std::min<index_t>(ctx.threads, kMaxBookkeepingThreads));
}

namespace {

RunStatus with_limit(RunStatus status, unsigned limit) noexcept {
    if (status != RunStatus::converged) return status;
    return limit != kNoLimit ? RunStatus::limit_reached : RunStatus::converged;
}

}  // namespace

void set_min_threaded_side(index_t p) noexcept {
    min_threaded_side.store(p > 0 ? p : kMinThreadedSide);
}

RunStatus run_fit(const RunContext &ctx, const FitProblem &pr, double lambda1,
                  double lambda2, int max_pass, double *omega, double *sigma,
                  double *omega_l1, double *sigma_l1, FitReport *report,
                  bool exits) noexcept {
    if (report != nullptr) *report = FitReport{};
    if (pr.p <= 0 || pr.L <= 0) return RunStatus::converged;  // nothing to fit
    if (!counts_fit_int(pr.p, pr.L, pr.M)) return RunStatus::out_of_memory;
    FitState st;
    if (!st.allocate(static_cast<int>(pr.p), static_cast<int>(pr.L), static_cast<int>(pr.M),
                     exits))
        return RunStatus::out_of_memory;
    ThreadPool pool(bookkeeping_threads(ctx, st.p, st.L));
    const SweepProblem problem{pr.sample_cov, &lambda1, &lambda2, &pr.tau,
                               pr.pairs,      pr.graph_weights,   st.p,
                               st.L,          st.M,               st.lasso_ind.data(),
                               st.fuse_ind.data(), &pr.tol};
    return st.fit_point(omega_l1, sigma_l1, omega, sigma, problem, max_pass, ctx, &pool,
                        report);
}

RunStatus fit(const RunContext &ctx, const FitProblem &problem, double lambda1,
              double lambda2, int max_pass, double *omega, double *sigma,
              double *omega_l1, double *sigma_l1, FitReport *report) noexcept {
    try {
        return run_fit(ctx, problem, lambda1, lambda2, max_pass, omega, sigma, omega_l1,
                       sigma_l1, report, true);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

namespace {

// screen_components on the host's matrices (a stack or R's arrays).
index_t screen_matrices(const GraphMatrices<const double> &cov, const double *graph_weights,
                        index_t p, index_t L, double lambda1, double lambda2, int *comp,
                        ThreadPool *pool) noexcept {
    if (p <= 0) return 0;
    Buffer<int> marks(p * p), parent(p);
    if (!marks.ok() || !parent.ok()) return -1;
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
            ? screen_subset_sum(marks.data(), cov.stack, lambda1 / 2, lambda2 / 2,
                                graph_weights, p, L, pool)
            : screen_subset_sum_rows(marks.data(), cov.graph, lambda1 / 2, lambda2 / 2,
                                     graph_weights, p, L, pool);
    if (!ok) return -1;
    // Union-find over the marked pairs (j < i), each root the smallest
    // variable of its set.
    for (index_t v = 0; v < p; ++v) parent[v] = static_cast<int>(v);
    auto root = [&](index_t v) {
        while (parent[v] != v) {
            parent[v] = parent[parent[v]];
            v = parent[v];
        }
        return v;
    };
    for (index_t i = 0; i < p; ++i)
        for (index_t j = 0; j < i; ++j) {
            if (marks[i * p + j] == 0) continue;
            index_t a = root(i), b = root(j);
            if (a == b) continue;
            if (a < b) std::swap(a, b);
            parent[a] = static_cast<int>(b);
        }
    index_t count = 0;
    for (index_t v = 0; v < p; ++v) {
        const index_t r = root(v);
        if (r == v) comp[v] = static_cast<int>(++count);
        else comp[v] = comp[r];  // r < v is numbered already
    }
    return count;
}

template <typename T>
GraphMatrices<T> stack_matrices(T *stack, index_t p) noexcept {
    GraphMatrices<T> m;
    m.stack = stack;
    m.p = p;
    return m;
}

}  // namespace

index_t screen_components(const FitProblem &pr, double lambda1, double lambda2,
                          int *comp, ThreadPool *pool) noexcept {
    return screen_matrices(stack_matrices(pr.sample_cov, pr.p), pr.graph_weights, pr.p, pr.L,
                           lambda1, lambda2, comp, pool);
}

namespace {

// Symmetric inverse of the b x b matrix a (row-major, overwritten) by
// Cholesky; false when it is not positive definite.
bool invert_spd(double *a, index_t b) noexcept {
    const int n = static_cast<int>(b);
    int info = 0;
    dpotrf_("U", &n, a, &n, &info, 1);
    if (info != 0) return false;
    dpotri_("U", &n, a, &n, &info, 1);
    if (info != 0) return false;
    // The column-major upper triangle is the row-major lower one.
    for (index_t i = 0; i < b; ++i)
        for (index_t j = i + 1; j < b; ++j) a[i * b + j] = a[j * b + i];
    return true;
}

struct Component {
    std::vector<index_t> vars;  // ascending
    bool block_diagonal = true;  // the start has no entry leaving the block
};

// One component's fit: cut its blocks out of the start, fit, write the
// blocks of the four outputs. Touches only entries (i, j) with both i and j
// in the component.
RunStatus fit_component(const RunContext &ctx, const FitProblem &pr, double lambda1,
                        double lambda2, int max_pass, const Component &c,
                        const SplitMatrices &m, FitReport *report) noexcept {
    const index_t L = pr.L, b = static_cast<index_t>(c.vars.size()), bb = b * b;
    Buffer<double> work(5 * L * bb);
    if (!work.ok()) return RunStatus::out_of_memory;
    double *cov = work.data(), *om = cov + L * bb, *si = om + L * bb, *om1 = si + L * bb,
           *si1 = om1 + L * bb;
    const index_t *v = c.vars.data();
    auto cut = [&](const GraphMatrices<const double> &from, double *to) {
        for (index_t k = 0; k < L; ++k)
            for (index_t i = 0; i < b; ++i)
                for (index_t j = 0; j < b; ++j) to[k * bb + i * b + j] = from(k, v[i], v[j]);
    };
    cut(m.cov, cov);
    if (m.start_omega.empty()) {
        // The identity start: its blocks are identities, their own inverses.
        for (index_t i = 0; i < L * bb; ++i) om1[i] = si1[i] = 0.0;
        for (index_t k = 0; k < L; ++k)
            for (index_t i = 0; i < b; ++i) om1[k * bb + i * b + i] = si1[k * bb + i * b + i] = 1.0;
    } else if (c.block_diagonal) {
        cut(m.start_omega, om1);
        cut(m.start_sigma, si1);
    } else {
        cut(m.start_omega, om1);
        std::memcpy(si1, om1, static_cast<std::size_t>(L * bb) * sizeof(double));
        for (index_t k = 0; k < L; ++k) {
            if (!invert_spd(si1 + k * bb, b)) {
                // Not a usable start for this block: start from the diagonal.
                for (index_t i = 0; i < bb; ++i) om1[k * bb + i] = si1[k * bb + i] = 0.0;
                for (index_t i = 0; i < b; ++i) {
                    const double s = cov[k * bb + i * b + i];
                    om1[k * bb + i * b + i] = 1.0 / s;
                    si1[k * bb + i * b + i] = s;
                }
            }
        }
    }
    const FitProblem sub{cov, pr.graph_weights, pr.pairs, b, L, pr.M, pr.tau, pr.tol};
    const RunStatus status =
        run_fit(ctx, sub, lambda1, lambda2, max_pass, om, si, om1, si1, report, true);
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

}  // namespace

bool stop_requested(void *flag) { return static_cast<std::atomic<bool> *>(flag)->load(); }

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

namespace {

// The split fit on m (the start may be the outputs omega_l1 and sigma_l1
// themselves). comp holds the components (count of them). Not noexcept:
// its lists may throw std::bad_alloc, which the callers catch.
RunStatus split_blocks(const RunContext &ctx, const FitProblem &pr, double lambda1,
                       double lambda2, int max_pass, const int *comp, index_t count,
                       const SplitMatrices &m, FitReport *report, ThreadPool *pool) {
    const index_t p = pr.p, L = pr.L, pp = p * p;
    std::vector<Component> parts(static_cast<std::size_t>(count));
    for (index_t v = 0; v < p; ++v) parts[comp[v] - 1].vars.push_back(v);
    if (!m.start_omega.empty()) {
        // leaves[i]: some graph of the start has an entry (i, j) != 0 with j
        // in another component than i. Bands of rows, each a task of its own.
        Buffer<unsigned char> leaves(p);
        if (!leaves.ok()) return RunStatus::out_of_memory;
        constexpr index_t band = 64;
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
    }
    // Blocks of two or more variables, largest first (ties in component order).
    std::vector<index_t> order;
    for (index_t c = 0; c < count; ++c)
        if (parts[c].vars.size() > 1) order.push_back(c);
    std::stable_sort(order.begin(), order.end(), [&](index_t a, index_t b) {
        return parts[a].vars.size() > parts[b].vars.size();
    });
    const index_t nblocks = static_cast<index_t>(order.size());
    std::vector<FitReport> reports(order.size());
    std::vector<RunStatus> statuses(order.size(), RunStatus::converged);

    // The assembly: entries between components are zero, single variables
    // in closed form. A line is a row of a stack or a column of R's arrays,
    // contiguous either way; the zeros of line a (the rule is symmetric in i
    // and j) are the runs between the variables of a's component. These
    // entries are disjoint from every component's block, so the bands of
    // lines are tasks beside the components' fits, after them in the queue.
    constexpr index_t kBandLines = 16;
    const index_t nbands = (L * p + kBandLines - 1) / kBandLines;
    auto line = [&](const GraphMatrices<double> &g, index_t k, index_t a) {
        return g.stack != nullptr ? g.stack + (k * p + a) * p : g.graph[k] + a * p;
    };
    auto assemble = [&](index_t band) {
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
    };

    const int workers = static_cast<int>(std::min<index_t>(ctx.threads, nblocks + nbands));
    bool interrupted = false;
    if (workers <= 1) {
        // Progress of the split fit is per component, not per sweep.
        RunContext quiet = ctx;
        quiet.progress = nullptr;
        bool failed = false;
        for (index_t q = 0; q < nblocks; ++q) {
            statuses[q] = fit_component(quiet, pr, lambda1, lambda2, max_pass, parts[order[q]],
                                        m, &reports[q]);
            if (statuses[q] != RunStatus::converged && statuses[q] != RunStatus::limit_reached) {
                failed = true;
                break;
            }
            if (ctx.progress != nullptr)
                ctx.progress(ctx.user, {ProgressKind::component, static_cast<long>(q + 1),
                                        static_cast<long>(nblocks), 0.0});
        }
        if (!failed)
            for (index_t band = 0; band < nbands; ++band) assemble(band);
    } else {
        std::atomic<bool> stop{false};
        std::atomic<index_t> next{0};
        std::mutex mutex;
        std::condition_variable changed;
        index_t finished = 0;
        int running = 0;
        RunContext inner;
        inner.threads = 1;
        inner.solve_to_tol = ctx.solve_to_tol;
        inner.interrupt = stop_requested;
        inner.user = &stop;
        auto work = [&] {
            for (;;) {
                const index_t q = next.fetch_add(1);
                if (q >= nblocks + nbands || stop.load()) break;
                if (q >= nblocks) {
                    assemble(q - nblocks);
                    continue;
                }
                statuses[q] = fit_component(inner, pr, lambda1, lambda2, max_pass,
                                            parts[order[q]], m, &reports[q]);
                if (statuses[q] != RunStatus::converged &&
                    statuses[q] != RunStatus::limit_reached)
                    stop.store(true);
                std::lock_guard<std::mutex> lock(mutex);
                ++finished;
                changed.notify_one();
            }
            std::lock_guard<std::mutex> lock(mutex);
            --running;
            changed.notify_one();
        };
        std::vector<std::thread> threads;
        try {
            threads.reserve(static_cast<std::size_t>(workers));
            for (int t = 0; t < workers; ++t) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++running;
                }
                try {
                    threads.emplace_back(work);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(mutex);
                    --running;
                    break;
                }
            }
        } catch (...) {
        }
        if (threads.empty()) {
            work();  // no thread could be started: fit on this one
        } else {
            // The calling thread polls the interrupt hook and reports
            // progress until every worker has left.
            index_t reported = 0;
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                changed.wait_for(lock, std::chrono::milliseconds(20));
                const index_t now = finished;
                const bool done = running == 0;
                lock.unlock();
                if (ctx.interrupt != nullptr && !stop.load() && ctx.interrupt(ctx.user)) {
                    stop.store(true);
                    interrupted = true;
                }
                if (ctx.progress != nullptr && now > reported) {
                    reported = now;
                    ctx.progress(ctx.user, {ProgressKind::component, static_cast<long>(now),
                                            static_cast<long>(nblocks), 0.0});
                }
                lock.lock();
                if (done) break;
            }
            lock.unlock();
            for (std::thread &t : threads) t.join();
        }
    }

    FitReport r;
    r.components = static_cast<int>(count);
    RunStatus status = interrupted ? RunStatus::interrupted : RunStatus::converged;
    for (index_t q = 0; q < nblocks; ++q) {
        status = worse(status, statuses[q]);
        r.sweeps_l1 = std::max(r.sweeps_l1, reports[q].sweeps_l1);
        r.passes = std::max(r.passes, reports[q].passes);
        r.sweeps_passes = std::max(r.sweeps_passes, reports[q].sweeps_passes);
        r.limit |= reports[q].limit;
    }
    if (report != nullptr) *report = r;
    if (status != RunStatus::converged && status != RunStatus::limit_reached) return status;
    return with_limit(status, r.limit);
}

}  // namespace

// split_blocks on stacks.
RunStatus split_point(const RunContext &ctx, const FitProblem &pr, double lambda1,
                      double lambda2, int max_pass, const int *comp, index_t count,
                      const double *start_omega, const double *start_sigma, double *omega,
                      double *sigma, double *omega_l1, double *sigma_l1,
                      FitReport *report, ThreadPool *pool) noexcept {
    SplitMatrices m;
    m.cov = stack_matrices(pr.sample_cov, pr.p);
    m.start_omega = stack_matrices(start_omega, pr.p);
    m.start_sigma = stack_matrices(start_sigma, pr.p);
    m.omega = stack_matrices(omega, pr.p);
    m.sigma = stack_matrices(sigma, pr.p);
    m.omega_l1 = stack_matrices(omega_l1, pr.p);
    m.sigma_l1 = stack_matrices(sigma_l1, pr.p);
    try {
        return split_blocks(ctx, pr, lambda1, lambda2, max_pass, comp, count, m, report, pool);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

namespace {

RunStatus run_split_fit(const RunContext &ctx, const FitProblem &pr, double lambda1,
                        double lambda2, int max_pass, double *omega, double *sigma,
                        double *omega_l1, double *sigma_l1, int *comp_out,
                        FitReport *report, const double *start_omega,
                        const double *start_sigma) {
    if (!counts_fit_int(pr.p, pr.L, pr.M)) return RunStatus::out_of_memory;
    Buffer<int> comp(pr.p > 0 ? pr.p : 1);
    if (!comp.ok()) return RunStatus::out_of_memory;
    // The screening and the assembly run their rows on the call's threads.
    ThreadPool pool(ctx.threads > 1 ? ctx.threads : 1);
    const index_t count = screen_components(pr, lambda1, lambda2, comp.data(), &pool);
    if (count < 0) return RunStatus::out_of_memory;
    if (comp_out != nullptr && pr.p > 0)
        std::memcpy(comp_out, comp.data(), static_cast<std::size_t>(pr.p) * sizeof(int));
    if (count <= 1) {
        const index_t total = pr.L * pr.p * pr.p;
        if (start_omega != omega_l1) {
            std::memcpy(omega_l1, start_omega, static_cast<std::size_t>(total) * sizeof(double));
            std::memcpy(sigma_l1, start_sigma, static_cast<std::size_t>(total) * sizeof(double));
        }
        return run_fit(ctx, pr, lambda1, lambda2, max_pass, omega, sigma, omega_l1,
                       sigma_l1, report, true);
    }
    return split_point(ctx, pr, lambda1, lambda2, max_pass, comp.data(), count, start_omega,
                       start_sigma, omega, sigma, omega_l1, sigma_l1, report, &pool);
}

}  // namespace

RunStatus split_fit(const RunContext &ctx, const FitProblem &problem, double lambda1,
                    double lambda2, int max_pass, double *omega, double *sigma,
                    double *omega_l1, double *sigma_l1, int *comp,
                    FitReport *report) noexcept {
    try {
        return run_split_fit(ctx, problem, lambda1, lambda2, max_pass, omega, sigma,
                             omega_l1, sigma_l1, comp, report, omega_l1, sigma_l1);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

RunStatus split_fit_in_place(const RunContext &ctx, const FitProblem &pr, double lambda1,
                             double lambda2, int max_pass, const SplitMatrices &m,
                             int *comp_out, FitReport *report, bool *whole) noexcept {
    *whole = true;
    if (report != nullptr) *report = FitReport{};
    if (pr.p <= 0 || pr.L <= 0) return RunStatus::converged;  // fit() has nothing to do
    try {
        if (!counts_fit_int(pr.p, pr.L, pr.M)) return RunStatus::out_of_memory;
        Buffer<int> comp(pr.p);
        if (!comp.ok()) return RunStatus::out_of_memory;
        ThreadPool pool(ctx.threads > 1 ? ctx.threads : 1);
        const index_t count = screen_matrices(m.cov, pr.graph_weights, pr.p, pr.L, lambda1,
                                              lambda2, comp.data(), &pool);
        if (count < 0) return RunStatus::out_of_memory;
        if (comp_out != nullptr)
            std::memcpy(comp_out, comp.data(), static_cast<std::size_t>(pr.p) * sizeof(int));
        if (count <= 1) return RunStatus::converged;
        *whole = false;
        return split_blocks(ctx, pr, lambda1, lambda2, max_pass, comp.data(), count, m, report,
                            &pool);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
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

RunStatus split_levels(const RunContext &ctx, const FitProblem &pr, const PathOptions &options,
                       double lambda1, double lambda2, const int *comp, index_t count,
                       index_t g, index_t G, const double *start_omega,
                       const double *start_sigma, double *omega, double *sigma,
                       double *omega_l1, double *sigma_l1, double *spare,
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
        RunStatus s;
        try {
            s = split_point(ctx, level, lambda1, lambda2, options.max_pass, comp, count,
                            start_omega, start_sigma, omega + (t * G + g) * block,
                            sigma + (t * G + g) * block,
                            t == 0 ? omega_l1 + g * block : spare,
                            t == 0 ? sigma_l1 + g * block : spare + block, &r, nullptr);
        } catch (...) {
            s = RunStatus::out_of_memory;
        }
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

RunStatus run_path(const RunContext &ctx, const FitProblem &pr, const double *lambda1_grid,
                   index_t N1, const double *lambda2_grid, index_t N2,
                   const PathOptions &options, double *omega, double *sigma,
                   double *omega_l1, double *sigma_l1, FitReport *reports, index_t *done,
                   bool exits) noexcept {
    if (done != nullptr) *done = 0;
    if (pr.p <= 0 || pr.L <= 0) {  // nothing to fit
        if (done != nullptr) *done = N1 * N2;
        return RunStatus::converged;
    }
    if (!counts_fit_int(pr.p, pr.L, pr.M)) return RunStatus::out_of_memory;
    if (ctx.threads > 1 && N1 * N2 > 1)
        return pipelined_path(ctx, pr, lambda1_grid, N1, lambda2_grid, N2, options, omega,
                              sigma, omega_l1, sigma_l1, reports, done, exits);
    FitState st;
    if (!st.allocate(static_cast<int>(pr.p), static_cast<int>(pr.L), static_cast<int>(pr.M),
                     exits))
        return RunStatus::out_of_memory;
    const index_t block = st.L * st.p * st.p, G = N1 * N2, T = path_levels(options);
    Buffer<int> comp;
    Buffer<double> spare;  // the discarded all-ones fits of a split point's other levels
    Buffer<RunStatus> level_status(T);
    if (!level_status.ok()) return RunStatus::out_of_memory;
    if (options.split && (!comp.allocate(pr.p) || (T > 1 && !spare.allocate(2 * block))))
        return RunStatus::out_of_memory;
    ThreadPool pool(bookkeeping_threads(ctx, st.p, st.L));
    const int total = static_cast<int>(block);
    RunStatus status = RunStatus::converged;
    // Statuses of the other levels in this row: they count once the row is
    // kept whole.
    RunStatus row_levels = RunStatus::converged;
    bool dense_row = false;
    for (index_t a = 0; a < N1; ++a) {
        for (index_t b = 0; b < N2; ++b) {
            const index_t g = a * N2 + b;
            double *om1 = omega_l1 + g * block;
            double *si1 = sigma_l1 + g * block;
            index_t count = 1;
            if (options.split) {
                count = screen_components(pr, lambda1_grid[a], lambda2_grid[b], comp.data());
                if (count < 0) return RunStatus::out_of_memory;
            }
            if (count > 1) {
                split_levels(ctx, pr, options, lambda1_grid[a], lambda2_grid[b], comp.data(),
                             count, g, G, g > 0 ? om1 - block : om1,
                             g > 0 ? si1 - block : si1, omega, sigma, omega_l1, sigma_l1,
                             spare.data(), reports, level_status.data(), nullptr, nullptr);
            } else {
                if (g > 0) {
                    dmat_vcopy(total, om1 - block, om1);
                    dmat_vcopy(total, si1 - block, si1);
                }
                auto problem = [&](index_t t) {
                    return st.problem(pr.sample_cov, lambda1_grid + a, lambda2_grid + b,
                                      options.taus != nullptr ? options.taus + t : &pr.tau,
                                      pr.pairs, pr.graph_weights, &pr.tol);
                };
                FitReport r1;
                if (!st.fit_all_ones(om1, si1, problem(0), ctx, &pool, &r1)) {
                    if (reports != nullptr) reports[g] = r1;
                    return RunStatus::interrupted;
                }
                for (index_t t = 0; t < T; ++t) {
                    if (t > 0) st.reset_indicators();
                    FitReport r = r1;
                    level_status[t] = st.truncate_point(
                        om1, si1, omega + (t * G + g) * block, sigma + (t * G + g) * block,
                        problem(t), options.max_pass, ctx, &pool, &r);
                    if (reports != nullptr) reports[t * G + g] = r;
                    if (level_status[t] == RunStatus::interrupted) return RunStatus::interrupted;
                }
            }
            for (index_t t = 0; t < T; ++t) {
                const RunStatus s = level_status[t];
                if (t == 0) status = worse(status, s);
                else row_levels = worse(row_levels, s);
                // A non-finite grid point does not stop the grid (the
                // exported path fits every point whatever the data).
                if (s == RunStatus::interrupted || s == RunStatus::out_of_memory) return s;
            }
            if (done != nullptr) *done = g + 1;
            if (ctx.progress != nullptr)
                ctx.progress(ctx.user, {ProgressKind::grid_point, static_cast<long>(g + 1),
                                        static_cast<long>(G), 0.0});
            if (options.max_edges > 0 &&
                count_edges(omega + g * block, st.p, st.L, options.edge_tol) >
                    options.max_edges) {
                if (a > 0) return b == N2 - 1 ? worse(status, row_levels) : status;
                dense_row = true;  // the first row is always completed
            }
        }
        status = worse(status, row_levels);
        row_levels = RunStatus::converged;
        if (dense_row) return status;
    }
    return status;
}

RunStatus path(const RunContext &ctx, const FitProblem &problem,
               const double *lambda1_grid, index_t N1, const double *lambda2_grid,
               index_t N2, const PathOptions &options, double *omega, double *sigma,
               double *omega_l1, double *sigma_l1, FitReport *reports,
               index_t *done) noexcept {
    try {
        return run_path(ctx, problem, lambda1_grid, N1, lambda2_grid, N2, options, omega,
                        sigma, omega_l1, sigma_l1, reports, done, true);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

RunStatus screen(const RunContext &ctx, ScreenRule rule, int *screen_ind,
                 const double *sample_cov, double lambda1, double lambda2,
                 const double *graph_weights, index_t p, index_t L) noexcept {
    (void)ctx;
    const bool ok =
        rule == ScreenRule::subset_sum
            ? screen_subset_sum(screen_ind, sample_cov, lambda1, lambda2, graph_weights, p, L)
            : screen_sorted_mean(screen_ind, sample_cov, lambda1, lambda2, graph_weights, p,
                                 L);
    return ok ? RunStatus::converged : RunStatus::out_of_memory;
}

}  // namespace vorn
