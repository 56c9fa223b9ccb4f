// The host interface: the same bits for any thread count (fit, split fit,
// path), the exported routines equal to the default context, the split fit
// and split path against the unsplit ones to the fit's tolerance, the
// interrupt hook, reports of limits, and the early stop of a dense grid.
// The Concurrency.* cases here also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cycling_passes.h"
#include "estimate/drivers.h"
#include "estimate/host_api.h"
#include "kernel/cpu_load.h"
#include "kernel/dense_kernels.h"
#include "kernel/thread_pool.h"
#include "vorn.h"
#ifdef VORN_FAULT_INJECTION
#include "kernel/scratch.h"
#endif

namespace {

using vorn::FitReport;
using vorn::index_t;
using vorn::RunContext;
using vorn::RunStatus;

// Sample covariances of L groups whose variables form blocks of `block`
// correlated variables (a chain inside each block), so that the screening
// at moderate levels splits the problem into those blocks.
struct Data {
    index_t p, L, M;
    std::vector<double> S, weights;
    std::vector<GraphPair> pairs;

    Data(index_t p_, index_t L_, index_t block, unsigned seed, int rows = 200)
        : p(p_), L(L_), M(L_ * (L_ - 1) / 2), S(L_ * p_ * p_, 0.0), weights(L_, 1.0 / L_) {
        for (int a = 0; a < L; ++a)
            for (int b = a + 1; b < L; ++b) pairs.push_back({a, b});
        std::mt19937 gen(seed);
        std::normal_distribution<double> normal;
        std::vector<double> X(rows * p);
        for (index_t k = 0; k < L; ++k) {
            for (double &x : X) x = normal(gen);
            for (int r = 0; r < rows; ++r)
                for (index_t j = 1; j < p; ++j)
                    if (j % block != 0) X[r * p + j] += 0.7 * X[r * p + j - 1];
            for (index_t i = 0; i < p; ++i)
                for (index_t j = 0; j <= i; ++j) {
                    double acc = 0.0;
                    for (int r = 0; r < rows; ++r) acc += X[r * p + i] * X[r * p + j];
                    S[k * p * p + i * p + j] = S[k * p * p + j * p + i] = acc / rows;
                }
        }
    }
    vorn::FitProblem problem(double tau, double tol = 1e-5) const {
        return {S.data(), weights.data(), pairs.data(), p, L, M, tau, tol};
    }
    std::vector<double> identity(index_t blocks = 1) const {
        std::vector<double> I(blocks * L * p * p, 0.0);
        for (index_t k = 0; k < L; ++k)
            for (index_t i = 0; i < p; ++i) I[k * p * p + i * p + i] = 1.0;
        return I;
    }
};

struct Outputs {
    std::vector<double> om, si, om1, si1;
    FitReport report;
    RunStatus status = RunStatus::converged;
};

// Outputs for G grid points: zero final fits and the identity as the start
// (and its own inverse) of the all-ones fit.
Outputs start_outputs(const Data &d, index_t G = 1) {
    Outputs o;
    o.om.assign(G * d.L * d.p * d.p, 0.0);
    o.si = o.om;
    o.om1 = d.identity(G);
    o.si1 = d.identity(G);
    return o;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    // memcmp must not see the null data of an empty vector.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}
bool same_bits(const Outputs &a, const Outputs &b) {
    return same_bits(a.om, b.om) && same_bits(a.si, b.si) && same_bits(a.om1, b.om1) &&
           same_bits(a.si1, b.si1);
}

double max_abs_diff(const std::vector<double> &a, const std::vector<double> &b) {
    double m = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

// to_tol: the column solves run to tolerances that follow tol, as R's and
// Python's fits run them (kept multipliers and graded tolerances).
// settle: truncation re-fits end once their update has settled, as the
// hosts' do.
Outputs run_fit(const Data &d, int threads, bool split, double l1, double l2, double tau,
                std::vector<int> *comp = nullptr, bool to_tol = false, bool settle = false) {
    Outputs o = start_outputs(d);
    RunContext ctx;
    ctx.threads = threads;
    ctx.solve_to_tol = to_tol;
    ctx.settle_passes = settle;
    if (comp != nullptr) comp->assign(d.p, 0);
    o.status = split ? vorn::split_fit(ctx, d.problem(tau), l1, l2, 20, o.om.data(),
                                       o.si.data(), o.om1.data(), o.si1.data(),
                                       comp ? comp->data() : nullptr, &o.report)
                     : vorn::fit(ctx, d.problem(tau), l1, l2, 20, o.om.data(), o.si.data(),
                                 o.om1.data(), o.si1.data(), &o.report);
    return o;
}

// to_tol on a path: also exact zeros in the results and warm starts, as
// R's and Python's paths run it.
Outputs run_path(const Data &d, int threads, bool split, const std::vector<double> &g1,
                 const std::vector<double> &g2, double tau, bool to_tol = false) {
    const index_t G = static_cast<index_t>(g1.size() * g2.size());
    Outputs o = start_outputs(d, G);
    RunContext ctx;
    ctx.threads = threads;
    ctx.solve_to_tol = to_tol;
    vorn::PathOptions options;
    options.split = split;
    options.exact_zeros = to_tol;
    options.edge_tol = to_tol ? 1e-5 : 0.0;
    o.status = vorn::path(ctx, d.problem(tau), g1.data(), static_cast<index_t>(g1.size()),
                          g2.data(), static_cast<index_t>(g2.size()), options, o.om.data(),
                          o.si.data(), o.om1.data(), o.si1.data(), nullptr, nullptr);
    return o;
}

// The bookkeeping is shared out from p = 40 (or `from`) on in these tests,
// on every column whatever it costs, with every core free as far as the
// sweeps can tell (or `runnable` threads ready to run on the machine).
struct ThreadedSide {
    explicit ThreadedSide(index_t from = 40, int runnable = 1) {
        vorn::set_min_threaded_side(from);
        vorn::SharingGate::set_always(true);
        vorn::set_runnable_threads(runnable);
    }
    ~ThreadedSide() {
        vorn::set_min_threaded_side(0);
        vorn::SharingGate::set_always(false);
        vorn::set_runnable_threads(-1);
    }
};

const Data &threaded_data() {
    static const Data d(60, 3, 10, 7u);
    return d;
}

TEST(Concurrency, FitSameBitsForAnyThreadCount) {
    const ThreadedSide side;
    const Data &d = threaded_data();
    for (int host = 0; host < 3; ++host) {
        const bool to_tol = host > 0, settle = host == 2;
        const Outputs one = run_fit(d, 1, false, 0.7, 0.05, 0.1, nullptr, to_tol, settle);
        ASSERT_TRUE(one.status == RunStatus::converged ||
                    one.status == RunStatus::limit_reached);
        for (int threads : {2, 3, 8})
            EXPECT_TRUE(same_bits(one, run_fit(d, threads, false, 0.7, 0.05, 0.1, nullptr,
                                               to_tol, settle)))
                << threads << " threads, to_tol " << to_tol << ", settle " << settle;
    }
}

// However busy the machine looks, only the number of threads that share
// the bookkeeping changes, never the bits; with no core free the fit starts
// no worker at all, with every core free it does. runnable: threads ready
// to run, relative to the cores this process may use.
TEST(Concurrency, FitSameBitsWhateverTheLoad) {
    const Data &d = threaded_data();
    const int cores = vorn::allowed_cores();
    Outputs one;
    {
        const ThreadedSide side;
        one = run_fit(d, 1, false, 0.7, 0.05, 0.1, nullptr, true);
    }
    ASSERT_TRUE(one.status == RunStatus::converged || one.status == RunStatus::limit_reached);
    struct Case {
        int runnable;
        bool workers;
    } cases[] = {{1, cores > 1},  // only this thread: every core free
                 {cores / 2 + 1, cores > 2},
                 {cores, false},  // every core but this thread's busy
                 {cores + 1, false},
                 {4 * cores + 8, false}};
    for (const Case &c : cases) {
        const ThreadedSide side(40, c.runnable);
        EXPECT_TRUE(same_bits(one, run_fit(d, 8, false, 0.7, 0.05, 0.1, nullptr, true)))
            << c.runnable << " runnable on " << cores << " cores";
        // The same fit on a pool of this test's, to see which workers started.
        vorn::ThreadPool pool;
        RunContext ctx;
        ctx.threads = 8;
        ctx.solve_to_tol = true;
        Outputs o = start_outputs(d, 1);
        const RunStatus status =
            vorn::run_fit(ctx, &pool, d.problem(0.1), 0.7, 0.05, 20, o.om.data(), o.si.data(),
                          o.om1.data(), o.si1.data(), nullptr, true);
        EXPECT_TRUE(status == RunStatus::converged || status == RunStatus::limit_reached);
        EXPECT_EQ(pool.size() > 1, c.workers) << c.runnable << " runnable on " << cores;
    }
}

// Bands of rows cut graphs anywhere: rows (p - 1) not a multiple of the
// eight-entry blocks of u, a single graph, more threads than rows (empty
// bands), and non-finite bookkeeping (a zero variance), whose finiteness
// flags the bands combine.
TEST(Concurrency, FitSameBitsForAnyRowBands) {
    struct Case {
        index_t p, L;
        bool zero_variance;
        std::vector<int> threads;
    };
    const Case cases[] = {{45, 2, false, {2, 3, 5, 7, 8}},
                          {17, 1, false, {3, 4}},
                          {3, 3, false, {5, 8}},
                          {23, 3, true, {2, 5}}};
    const ThreadedSide side(2);
    for (const Case &c : cases) {
        Data d(c.p, c.L, 6, 23u);
        if (c.zero_variance) d.S[c.p * c.p + 5 * c.p + 5] = 0.0;  // graph 1
        const Outputs one = run_fit(d, 1, false, 0.3, 0.05, 0.1);
        if (c.zero_variance) {
            EXPECT_EQ(one.status, RunStatus::non_finite);
        }
        for (int threads : c.threads)
            EXPECT_TRUE(same_bits(one, run_fit(d, threads, false, 0.3, 0.05, 0.1)))
                << "p " << c.p << ", L " << c.L << ", " << threads << " threads";
    }
}

// The first one or two columns of a sweep (the interrupt hook stops it
// there) from a state whose Sigma holds one NaN or infinity: only the band
// holding that row of A_k sees it, and the combined flags must still say
// A_k is not finite (or the refresh would skip rows the one-thread step
// adds); the second column's A_k comes from the first column's fused step.
TEST(Concurrency, ColumnWithOneNonFiniteEntrySameBitsOnBands) {
    const ThreadedSide side;
    const index_t p = 29, L = 2, M = 1;
    const Data d(p, L, 29, 31u);
    const std::vector<int> lasso(L * p * p, 1), fuse(M * p * p, 1);
    const double l1 = 0.2, l2 = 0.05, tau = 0.1, tol = 1e300;
    const vorn::SweepProblem problem{d.S.data(), l1, l2, tau, d.pairs.data(),
                                     d.weights.data(), p, L, M, lasso.data(), fuse.data(),
                                     tol};
    auto sweep = [&](std::vector<double> omega, std::vector<double> sigma, int threads,
                     int columns) {
        vorn::SweepScratch sc;
        EXPECT_TRUE(sc.allocate(p, L, M));
        vorn::ThreadPool pool(threads);
        RunContext ctx;
        ctx.interrupt = [](void *left) { return --*static_cast<int *>(left) == 0; };
        ctx.user = &columns;
        vorn::SweepRun run;
        run.ctx = &ctx;
        run.pool = &pool;
        run.team = pool.size();
        EXPECT_TRUE(
            vorn::sweep_columns(omega.data(), sigma.data(), problem, sc, run).interrupted);
        omega.insert(omega.end(), sigma.begin(), sigma.end());
        return omega;
    };
    struct Case {
        index_t graph, row, col;
        double value;
    };
    // 1e200 at (1, 25) and (25, 1): the first column's A_k is finite, and
    // the fused step overflows only the next A_k's row 24, in a late band.
    const Case cases[] = {{0, 3, 7, std::nan("")},
                          {0, 26, 2, INFINITY},
                          {1, 5, 20, -INFINITY},
                          {1, 27, 27, std::nan("")},
                          {0, 1, 25, 1e200},
                          {1, 1, 25, 1e200}};
    for (const Case &c : cases) {
        std::vector<double> sigma = d.identity();
        sigma[c.graph * p * p + c.row * p + c.col] = c.value;
        if (std::isfinite(c.value)) sigma[c.graph * p * p + c.col * p + c.row] = c.value;
        for (int columns : {1, 2}) {
            const std::vector<double> one = sweep(d.identity(), sigma, 1, columns);
            for (int threads : {2, 3, 7})
                EXPECT_TRUE(same_bits(one, sweep(d.identity(), sigma, threads, columns)))
                    << "graph " << c.graph << ", row " << c.row << ", " << columns
                    << " columns, " << threads << " threads";
        }
    }
}

TEST(Concurrency, SplitFitSameBitsForAnyThreadCount) {
    const ThreadedSide side;
    const Data &d = threaded_data();
    for (bool to_tol : {false, true}) {
        std::vector<int> comp;
        const Outputs one = run_fit(d, 1, true, 0.9, 0.05, 0.1, &comp, to_tol);
        ASSERT_GT(one.report.components, 1);
        for (int threads : {2, 4, 16}) {
            std::vector<int> c;
            EXPECT_TRUE(same_bits(one, run_fit(d, threads, true, 0.9, 0.05, 0.1, &c, to_tol)))
                << threads << " threads, to_tol " << to_tol;
            EXPECT_EQ(c, comp);
        }
    }
}

// The R routine's split fit reads and writes one column-major array per
// graph in place: the same bits as split_fit on the row-major stacks, for
// the identity start and for a start that leaves the blocks (re-inverted),
// on any thread count; with a single component nothing is written.
TEST(Concurrency, SplitFitInPlaceOnColumnMajorArraysEqualsStacks) {
    const ThreadedSide side;
    const Data &d = threaded_data();
    const index_t p = d.p, L = d.L, pp = p * p;
    auto column_major = [&](const std::vector<double> &stack) {
        std::vector<double> t(stack.size());
        for (index_t k = 0; k < L; ++k)
            for (index_t i = 0; i < p; ++i)
                for (index_t j = 0; j < p; ++j) t[k * pp + i + j * p] = stack[k * pp + i * p + j];
        return t;
    };
    auto graphs = [&](std::vector<double> &a) {
        std::vector<double *> g;
        for (index_t k = 0; k < L; ++k) g.push_back(a.data() + k * pp);
        return g;
    };
    vorn::FitProblem problem = d.problem(0.1);
    const Outputs dense = run_fit(d, 1, false, 0.5, 0.05, 0.1);
    std::vector<double> cov = column_major(d.S);
    std::vector<double *> cov_g = graphs(cov);
    for (bool identity : {true, false}) {
        Outputs want = start_outputs(d);
        if (!identity) {
            want.om1 = dense.om1;
            want.si1 = dense.si1;
        }
        std::vector<double> start[2] = {column_major(want.om1), column_major(want.si1)};
        std::vector<double *> start_g[2] = {graphs(start[0]), graphs(start[1])};
        RunContext one;
        std::vector<int> comp(p, 0);
        want.status = vorn::split_fit(one, problem, 0.9, 0.05, 20, want.om.data(),
                                      want.si.data(), want.om1.data(), want.si1.data(),
                                      comp.data(), &want.report);
        ASSERT_GT(want.report.components, 1);
        for (int threads : {1, 4}) {
            std::vector<double> out[4];
            std::vector<double *> out_g[4];
            for (int q = 0; q < 4; ++q) {
                out[q].assign(L * pp, std::nan(""));
                out_g[q] = graphs(out[q]);
            }
            vorn::SplitMatrices m;
            m.cov.graph = cov_g.data();
            if (!identity) {
                m.start_omega.graph = start_g[0].data();
                m.start_sigma.graph = start_g[1].data();
            }
            m.omega.graph = out_g[0].data();
            m.sigma.graph = out_g[1].data();
            m.omega_l1.graph = out_g[2].data();
            m.sigma_l1.graph = out_g[3].data();
            m.cov.p = m.start_omega.p = m.start_sigma.p = m.omega.p = m.sigma.p =
                m.omega_l1.p = m.sigma_l1.p = p;
            RunContext ctx;
            ctx.threads = threads;
            vorn::FitProblem no_stack = problem;
            no_stack.sample_cov = nullptr;
            std::vector<int> c(p, 0);
            FitReport report;
            bool whole = true;
            const RunStatus status = vorn::split_fit_in_place(ctx, no_stack, 0.9, 0.05, 20, m,
                                                              c.data(), &report, &whole);
            EXPECT_FALSE(whole);
            EXPECT_EQ(status, want.status);
            EXPECT_EQ(c, comp);
            EXPECT_EQ(report.components, want.report.components);
            EXPECT_TRUE(same_bits(out[0], column_major(want.om)) &&
                        same_bits(out[1], column_major(want.si)) &&
                        same_bits(out[2], column_major(want.om1)) &&
                        same_bits(out[3], column_major(want.si1)))
                << (identity ? "identity start, " : "start leaving the blocks, ") << threads
                << " threads";
            if (identity && threads == 4) {
                // One component at a small level: only comp is written.
                const std::vector<double> before = out[0];
                const RunStatus s = vorn::split_fit_in_place(ctx, no_stack, 0.05, 0.01, 20, m,
                                                             c.data(), &report, &whole);
                EXPECT_EQ(s, RunStatus::converged);
                EXPECT_TRUE(whole);
                EXPECT_EQ(c, std::vector<int>(p, 1));
                EXPECT_TRUE(same_bits(out[0], before));
                // fit_matrices: split, the split fit; one component or no
                // split, the whole fit on stacks (fit()). 0.4 is about the
                // largest level with one component (0.5 gives three): a
                // denser one takes the same branches at many times the cost
                // of its inner solves (30x under ThreadSanitizer at 0.05).
                for (const double l1 : {0.9, 0.4})
                    for (const bool split : {true, false}) {
                        const Outputs stacked = run_fit(d, 1, split, l1, 0.05, 0.1);
                        const RunStatus f = vorn::fit_matrices(ctx, no_stack, l1, 0.05, 20,
                                                               split, m, c.data(), &report);
                        EXPECT_EQ(f, stacked.status);
                        EXPECT_EQ(report.components, stacked.report.components);
                        EXPECT_TRUE(same_bits(out[0], column_major(stacked.om)) &&
                                    same_bits(out[1], column_major(stacked.si)) &&
                                    same_bits(out[2], column_major(stacked.om1)) &&
                                    same_bits(out[3], column_major(stacked.si1)))
                            << "fit_matrices at " << l1 << (split ? ", split" : "");
                    }
            }
        }
    }
}

TEST(Concurrency, PathSameBitsForAnyThreadCount) {
    const ThreadedSide side;
    const Data &d = threaded_data();
    const std::vector<double> g1{1.2, 0.9}, g2{0.1, 0.02};
    // With to_tol every point's passes run on a worker's state, after other
    // points: what a state keeps between solves must not carry over.
    for (bool to_tol : {false, true})
        for (bool split : {false, true}) {
            const Outputs one = run_path(d, 1, split, g1, g2, 0.1, to_tol);
            EXPECT_TRUE(same_bits(one, run_path(d, 4, split, g1, g2, 0.1, to_tol)))
                << "split " << split << " to_tol " << to_tol;
        }
}

// A path with its options, status, done, reports and grid-point progress.
struct PathRun {
    Outputs out;
    index_t done = -1;
    std::vector<FitReport> reports;
    std::vector<long> progress;  // indices of the grid-point events, in order
};

void record_progress(void *user, const vorn::ProgressEvent &e) {
    if (e.kind == vorn::ProgressKind::grid_point)
        static_cast<PathRun *>(user)->progress.push_back(e.index);
}

PathRun run_path_with(const Data &d, int threads, const std::vector<double> &g1,
                      const std::vector<double> &g2, double tau,
                      const vorn::PathOptions &options, bool (*interrupt)(void *) = nullptr,
                      void *interrupt_user = nullptr, bool row_warm_starts = false) {
    const index_t G = static_cast<index_t>(g1.size() * g2.size());
    const index_t T = vorn::path_levels(options);
    PathRun run;
    run.out = start_outputs(d, G);
    run.out.om.assign(T * G * d.L * d.p * d.p, 0.0);
    run.out.si = run.out.om;
    run.reports.assign(T * G, FitReport{});
    RunContext ctx;
    ctx.threads = threads;
    ctx.progress = record_progress;
    ctx.user = &run;
    ctx.row_warm_starts = row_warm_starts;
    // One user pointer serves both hooks: the interrupt hook gets its own.
    struct Both {
        PathRun *run;
        bool (*interrupt)(void *);
        void *user;
    } both{&run, interrupt, interrupt_user};
    if (interrupt != nullptr) {
        ctx.user = &both;
        ctx.interrupt = [](void *u) {
            const Both *b = static_cast<const Both *>(u);
            return b->interrupt(b->user);
        };
        ctx.progress = [](void *u, const vorn::ProgressEvent &e) {
            record_progress(static_cast<Both *>(u)->run, e);
        };
    }
    run.out.status = vorn::path(ctx, d.problem(tau), g1.data(), static_cast<index_t>(g1.size()),
                                g2.data(), static_cast<index_t>(g2.size()), options,
                                run.out.om.data(), run.out.si.data(), run.out.om1.data(),
                                run.out.si1.data(), run.reports.data(), &run.done);
    return run;
}

bool same_report(const FitReport &a, const FitReport &b) {
    return a.sweeps_l1 == b.sweeps_l1 && a.passes == b.passes &&
           a.sweeps_passes == b.sweeps_passes && a.limit == b.limit &&
           a.components == b.components && a.pass_end == b.pass_end &&
           a.settled_refits == b.settled_refits;
}

// The first `points` blocks of every output, the reports, done, the status
// and the progress events of two paths agree.
void expect_same_path(const Data &d, const PathRun &want, const PathRun &got,
                      const std::string &what) {
    EXPECT_EQ(got.out.status, want.out.status) << what;
    ASSERT_EQ(got.done, want.done) << what;
    EXPECT_EQ(got.progress, want.progress) << what;
    const std::size_t n = static_cast<std::size_t>(want.done * d.L * d.p * d.p);
    auto prefix = [n](const std::vector<double> &v) {
        return std::vector<double>(v.begin(), v.begin() + n);
    };
    EXPECT_TRUE(same_bits(prefix(want.out.om), prefix(got.out.om)) &&
                same_bits(prefix(want.out.si), prefix(got.out.si)) &&
                same_bits(prefix(want.out.om1), prefix(got.out.om1)) &&
                same_bits(prefix(want.out.si1), prefix(got.out.si1)))
        << what;
    for (index_t g = 0; g < want.done; ++g)
        EXPECT_TRUE(same_report(want.reports[g], got.reports[g])) << what << ", point " << g;
}

// The threaded path overlaps its grid points (the all-ones chain on the
// caller, the truncation passes on workers): the same bits, reports, done
// and progress as the one-thread path, unsplit, split, and stopped early by
// max_edges in the first row (which is completed) and in a later row.
TEST(Concurrency, PipelinedPathSameAsOneThread) {
    const Data d(16, 3, 4, 23u);
    const std::vector<double> g1{1.0, 0.5, 0.25, 0.12}, g2{0.1, 0.02},
                              g_back{0.25, 1.0, 0.5};
    vorn::PathOptions plain;
    const PathRun whole = run_path_with(d, 1, g1, g2, 0.1, plain);
    ASSERT_EQ(whole.done, 8);
    ASSERT_EQ(whole.out.status, RunStatus::converged);
    int passes = 0;
    for (const FitReport &r : whole.reports) passes = std::max(passes, r.passes);
    ASSERT_GE(passes, 3);  // the leaves do real work

    // The exported path is the one-thread path (with the host's kernels).
    {
        vorn::OwnKernels own;
        Outputs ex = start_outputs(d, 8);
        const int n1 = 4, n2 = 2, max_pass = 20, p = 16, L = 3, M = 3;
        const double tau = 0.1, tol = 1e-5;
        matrix_grouping_path(d.S.data(), ex.om.data(), ex.si.data(), ex.om1.data(),
                             ex.si1.data(), g1.data(), g2.data(), &tau, &n1, &n2,
                             d.pairs.data(), d.weights.data(), &p, &L, &M, &max_pass, &tol);
        EXPECT_TRUE(same_bits(whole.out, ex));
    }

    // max_edges just below the edges of the first point (row 0 is completed)
    // and of the first point of row 2.
    std::vector<double> edges;
    for (index_t g = 0; g < 8; ++g)
        edges.push_back(vorn::count_edges(whole.out.om.data() + g * d.L * d.p * d.p, d.p,
                                          d.L, 1e-5));
    ASSERT_GT(edges[0], 0.0);
    ASSERT_LT(edges[3], edges[4]);
    struct Case {
        const char *name;
        vorn::PathOptions options;
        std::vector<double> grid1;
        index_t done;  // whole rows plus the point that stopped the grid
    };
    std::vector<Case> cases{{"unsplit", plain, g1, 8}};
    vorn::PathOptions split = plain;
    split.split = true;
    cases.push_back({"split", split, g1, 8});
    // Split points after unsplit ones, whose leaves are still pending.
    cases.push_back({"split, lambda1 up again", split, g_back, 6});
    for (index_t stop_at : {0, 4}) {
        vorn::PathOptions o = plain;
        o.edge_tol = 1e-5;
        o.max_edges = edges[stop_at] - 0.5;
        cases.push_back({stop_at == 0 ? "max_edges, row 0" : "max_edges, row 2", o, g1,
                         stop_at == 0 ? 2 : 5});
    }
    // Split points with the stop in row 2: items queued ahead of the split
    // points are abandoned with them.
    {
        vorn::PathOptions o = cases.back().options;
        o.split = true;
        cases.push_back({"split, max_edges, row 2", o, g1, 5});
    }
    // A call continuing a grid: its first row stops after that point too.
    vorn::PathOptions continuing = cases.back().options;
    continuing.max_edges = edges[0] - 0.5;
    continuing.whole_first_row = false;
    cases.push_back({"max_edges, row 0 not completed", continuing, g1, 1});
    // Both warm starts: the grid order, and rows (each row's first point from
    // the row before's, the rows' chains side by side).
    for (bool rows : {false, true}) {
        for (const Case &c : cases) {
            const std::string name = std::string(c.name) + (rows ? ", row warm starts" : "");
            const PathRun one =
                run_path_with(d, 1, c.grid1, g2, 0.1, c.options, nullptr, nullptr, rows);
            ASSERT_EQ(one.done, c.done) << name;
            for (int threads : {2, 3, 8})
                expect_same_path(
                    d, one,
                    run_path_with(d, threads, c.grid1, g2, 0.1, c.options, nullptr, nullptr, rows),
                    name + ", " + std::to_string(threads) + " threads");
        }
    }
}

// Row warm starts change where the all-ones fits of a later row start, not
// the problems they solve: the first row keeps its bits, every later fit
// agrees with the grid-order path to about its tol, and so do the final fits.
TEST(HostApi, RowWarmStartsSolveTheSameProblems) {
    const Data d(16, 3, 4, 23u);
    const std::vector<double> g1{1.0, 0.5, 0.25}, g2{0.1, 0.05, 0.02};
    vorn::PathOptions plain;
    const PathRun order = run_path_with(d, 1, g1, g2, 0.1, plain);
    const PathRun rows = run_path_with(d, 1, g1, g2, 0.1, plain, nullptr, nullptr, true);
    ASSERT_EQ(order.out.status, RunStatus::converged);
    ASSERT_EQ(rows.out.status, RunStatus::converged);
    const index_t block = d.L * d.p * d.p;
    auto relative = [&](const std::vector<double> &a, const std::vector<double> &b, index_t g) {
        double diff = 0.0, size = 0.0;
        for (index_t e = g * block; e < (g + 1) * block; ++e) {
            diff += std::fabs(a[e] - b[e]);
            size += std::fabs(a[e]);
        }
        return diff / size;
    };
    bool later_differ = false;
    for (index_t g = 0; g < 9; ++g) {
        const double all_ones = relative(order.out.om1, rows.out.om1, g);
        if (g < 3) EXPECT_EQ(all_ones, 0.0) << "point " << g;
        else later_differ = later_differ || all_ones > 0.0;
        EXPECT_LT(all_ones, 1e-4) << "point " << g;
        EXPECT_LT(relative(order.out.om, rows.out.om, g), 1e-4) << "point " << g;
    }
    EXPECT_TRUE(later_differ);  // the warm starts did change
}

// The host computes its quadratic forms by the library's own loop (the
// reference BLAS's order), the exported routines by the BLAS: on a thread
// set to the same kernels they give the same bits, under any BLAS.
TEST(HostApi, ExportedRoutinesEqualTheDefaultContext) {
    const Data d(12, 3, 4, 3u);
    const Outputs internal = run_fit(d, 1, false, 0.2, 0.05, 0.1);
    vorn::OwnKernels own;
    Outputs exported = start_outputs(d);
    const double l1 = 0.2, l2 = 0.05, tau = 0.1, tol = 1e-5;
    const int p = 12, L = 3, M = 3;
    matrix_grouping(exported.om.data(), exported.om1.data(), exported.si.data(),
                    exported.si1.data(), d.S.data(), &l1, &l2, &tau, d.pairs.data(),
                    d.weights.data(), &p, &L, &M, &tol);
    EXPECT_TRUE(same_bits(internal, exported));

    const std::vector<double> g1{0.3, 0.2}, g2{0.05};
    const Outputs path = run_path(d, 1, false, g1, g2, tau);
    Outputs ex = start_outputs(d, 2);
    const int n1 = 2, n2 = 1, max_pass = 20;
    matrix_grouping_path(d.S.data(), ex.om.data(), ex.si.data(), ex.om1.data(),
                         ex.si1.data(), g1.data(), g2.data(), &tau, &n1, &n2,
                         d.pairs.data(), d.weights.data(), &p, &L, &M, &max_pass, &tol);
    EXPECT_TRUE(same_bits(path, ex));
}

// The split fit solves the same problem: it agrees with the unsplit fit to
// the fit's tolerance, and is exactly block-diagonal across components.
TEST(HostApi, SplitFitAndPathAgreeWithUnsplit) {
    const Data d(40, 3, 8, 11u);
    std::vector<int> comp;
    const Outputs whole = run_fit(d, 1, false, 0.9, 0.05, 0.1);
    const Outputs split = run_fit(d, 1, true, 0.9, 0.05, 0.1, &comp);
    ASSERT_GT(split.report.components, 1);
    EXPECT_LT(max_abs_diff(whole.om, split.om), 1e-3);
    EXPECT_LT(max_abs_diff(whole.om1, split.om1), 1e-3);
    for (index_t k = 0; k < d.L; ++k)
        for (index_t i = 0; i < d.p; ++i)
            for (index_t j = 0; j < d.p; ++j)
                if (comp[i] != comp[j]) {
                    EXPECT_EQ(split.om[k * d.p * d.p + i * d.p + j], 0.0);
                    EXPECT_EQ(split.si[k * d.p * d.p + i * d.p + j], 0.0);
                }
    const std::vector<double> g1{1.5, 1.0, 0.8}, g2{0.1, 0.03};
    const Outputs pw = run_path(d, 1, false, g1, g2, 0.1);
    const Outputs ps = run_path(d, 1, true, g1, g2, 0.1);
    EXPECT_LT(max_abs_diff(pw.om, ps.om), 1e-3);
    EXPECT_LT(max_abs_diff(pw.om1, ps.om1), 1e-3);
}

struct Poll {
    std::atomic<long> calls{0};
    long stop_after = 0;
};
bool poll_hook(void *user) {
    Poll *poll = static_cast<Poll *>(user);
    return ++poll->calls >= poll->stop_after;
}

// The hook is polled between columns and inside a column's solve; a stop
// at any poll ends the fit there, and the next fit is unchanged.
TEST(HostApi, InterruptStopsAtAnyPollAndNextCallIsUnchanged) {
    const Data d(30, 2, 30, 5u);
    const Outputs reference = run_fit(d, 1, false, 0.05, 0.02, 0.1);
    for (long stop_after : {1L, 2L, 45L, 300L}) {
        Poll poll;
        poll.stop_after = stop_after;
        RunContext ctx;
        ctx.interrupt = poll_hook;
        ctx.user = &poll;
        Outputs o = start_outputs(d);
        EXPECT_EQ(vorn::fit(ctx, d.problem(0.1), 0.05, 0.02, 20, o.om.data(), o.si.data(),
                            o.om1.data(), o.si1.data(), nullptr),
                  RunStatus::interrupted)
            << stop_after;
        EXPECT_EQ(poll.calls.load(), stop_after);  // never polled again once stopped
    }
    EXPECT_TRUE(same_bits(reference, run_fit(d, 1, false, 0.05, 0.02, 0.1)));
}

// A split fit on several threads is stopped by the calling thread's poll
// while the workers fit components.
TEST(Concurrency, InterruptOfSplitFitOnThreads) {
    Poll poll2;
    poll2.stop_after = 1;
    RunContext ctx;
    ctx.interrupt = poll_hook;
    ctx.user = &poll2;
    ctx.threads = 4;
    const Data blocks(60, 2, 6, 9u);
    Outputs b = start_outputs(blocks);
    EXPECT_EQ(vorn::split_fit(ctx, blocks.problem(0.1), 0.9, 0.05, 20, b.om.data(),
                              b.si.data(), b.om1.data(), b.si1.data(), nullptr, nullptr),
              RunStatus::interrupted);
    const Outputs after = run_fit(blocks, 4, true, 0.9, 0.05, 0.1);
    EXPECT_TRUE(same_bits(after, run_fit(blocks, 1, true, 0.9, 0.05, 0.1)));
}

// A path over several tau levels is, level by level, the one-level path at
// that tau (the other levels over the whole rows that the first level's
// max_edges stop keeps), with one all-ones fit per grid point; unsplit,
// split and stopped, on one thread and on several.
TEST(Concurrency, PathLevelsEqualOneLevelPaths) {
    const Data d(16, 3, 4, 23u);
    const std::vector<double> g1{1.0, 0.5, 0.25}, g2{0.1, 0.03, 0.02}, taus{0.05, 0.2, 0.1};
    const index_t N2 = 3, G = 9, block = d.L * d.p * d.p;
    auto part = [&](const std::vector<double> &v, index_t from, index_t n) {
        return std::vector<double>(v.begin() + from * block, v.begin() + (from + n) * block);
    };
    for (bool split : {false, true}) {
        for (double max_edges : {0.0, 45.5}) {
            vorn::PathOptions options;
            options.split = split;
            options.max_edges = max_edges;
            options.edge_tol = 1e-5;
            options.taus = taus.data();
            options.ntau = 3;
            for (int threads : {1, 3}) {
                const std::string what = std::string(split ? "split" : "unsplit") +
                                         ", max_edges " + std::to_string(max_edges) + ", " +
                                         std::to_string(threads) + " threads";
                const PathRun all = run_path_with(d, threads, g1, g2, taus[0], options);
                vorn::PathOptions one_level = options;
                one_level.taus = nullptr;
                one_level.ntau = 1;
                const PathRun first = run_path_with(d, 1, g1, g2, taus[0], one_level);
                ASSERT_EQ(all.done, first.done) << what;
                // The stop falls inside the third row: the other levels keep two.
                ASSERT_EQ(all.done, max_edges > 0 ? 7 : 9) << what;
                const index_t rows = all.done < G ? all.done / N2 : 3;
                one_level.max_edges = 0;
                const std::vector<double> kept(g1.begin(), g1.begin() + rows);
                for (index_t t = 0; t < 3; ++t) {
                    const PathRun one =
                        t == 0 ? first : run_path_with(d, 1, kept, g2, taus[t], one_level);
                    const index_t n = t == 0 ? all.done : rows * N2;
                    EXPECT_TRUE(same_bits(part(all.out.om, t * G, n), part(one.out.om, 0, n)) &&
                                same_bits(part(all.out.si, t * G, n), part(one.out.si, 0, n)) &&
                                same_bits(part(all.out.om1, 0, n), part(one.out.om1, 0, n)) &&
                                same_bits(part(all.out.si1, 0, n), part(one.out.si1, 0, n)))
                        << what << ", level " << t;
                    for (index_t g = 0; g < n; ++g)
                        EXPECT_TRUE(same_report(all.reports[t * G + g], one.reports[g]))
                            << what << ", level " << t << ", point " << g;
                }
            }
        }
    }
}

// The calling thread's poll stops a threaded path at any moment: the status
// is interrupted, the points reported done are complete and exact, and the
// next path is unchanged.
TEST(Concurrency, InterruptOfPipelinedPath) {
    const Data d(16, 3, 4, 23u);
    const std::vector<double> g1{1.0, 0.5, 0.25, 0.12}, g2{0.1, 0.02};
    const vorn::PathOptions options;
    for (bool rows : {false, true}) {
        const PathRun reference =
            run_path_with(d, 1, g1, g2, 0.1, options, nullptr, nullptr, rows);
        const std::string how = rows ? ", row warm starts" : "";
        for (long stop_after : {1L, 30L, 100L}) {
            Poll poll;
            poll.stop_after = stop_after;
            PathRun stopped = run_path_with(d, 4, g1, g2, 0.1, options, poll_hook, &poll, rows);
            EXPECT_EQ(stopped.out.status, RunStatus::interrupted) << stop_after << how;
            EXPECT_EQ(poll.calls.load(), stop_after) << how;  // never polled once stopped
            ASSERT_GE(stopped.done, 0);
            ASSERT_LT(stopped.done, 8);
            PathRun prefix = reference;
            prefix.done = stopped.done;
            prefix.out.status = RunStatus::interrupted;
            prefix.progress.resize(static_cast<std::size_t>(stopped.done));
            expect_same_path(d, prefix, stopped,
                             "stopped after " + std::to_string(stop_after) + how);
        }
        expect_same_path(d, reference,
                         run_path_with(d, 4, g1, g2, 0.1, options, nullptr, nullptr, rows),
                         "after" + how);
    }
}

TEST(HostApi, ReportsSweepsPassesAndLimits) {
    const Data d(20, 2, 20, 13u);
    Outputs ok = run_fit(d, 1, false, 0.1, 0.02, 0.05);
    EXPECT_GE(ok.report.sweeps_l1, 1);
    EXPECT_GE(ok.report.passes, 1);
    // A tolerance of 0 cannot be met: the all-ones fit ends at its limit.
    Outputs o = start_outputs(d);
    EXPECT_EQ(vorn::fit(RunContext{}, d.problem(0.05, 0.0), 0.1, 0.02, 20, o.om.data(),
                        o.si.data(), o.om1.data(), o.si1.data(), &o.report),
              RunStatus::limit_reached);
    EXPECT_TRUE(o.report.limit & vorn::kSweepLimitL1);
}

// A host's passes spend no re-fit on an update that changes no weight: at
// a level where every off-diagonal entry stays within tau (edges there are)
// only the diagonal
// indicators change, so the final fit is the all-ones fit itself after one
// update; the exported recipe re-fits once more (a sweep or so, moving the
// fit by less than its tolerance) and confirms with a second update. Where
// off-diagonal terms are released both end on the same bits.
TEST(HostApi, HostPassesSkipRefitsThatChangeNoWeight) {
    const Data d(20, 2, 5, 29u);
    struct Case {
        double lambda1, tau;
        bool idle;  // only the diagonal indicators change
    } cases[] = {{0.6, 0.6, true}, {0.1, 0.05, false}, {0.1, std::numeric_limits<double>::infinity(), false}};
    for (const Case &c : cases) {
        Outputs run[2];
        for (int skip = 0; skip < 2; ++skip) {
            run[skip] = start_outputs(d);
            RunContext ctx;
            ctx.skip_idle_refits = skip == 1;
            run[skip].status =
                vorn::fit(ctx, d.problem(c.tau), c.lambda1, 0.02, 20, run[skip].om.data(),
                          run[skip].si.data(), run[skip].om1.data(), run[skip].si1.data(),
                          &run[skip].report);
            EXPECT_EQ(run[skip].status, RunStatus::converged) << c.lambda1;
        }
        const Outputs &plain = run[0], &host = run[1];
        EXPECT_TRUE(same_bits(plain.om1, host.om1) && same_bits(plain.si1, host.si1));
        if (c.idle) {
            // Edges there are, all within tau.
            int edges = 0;
            for (index_t e = 0; e < d.L * d.p * d.p; ++e)
                if (e % (d.p * d.p) % (d.p + 1) != 0 && host.om1[e] != 0.0) ++edges;
            EXPECT_GT(edges, 0);
            EXPECT_TRUE(same_bits(host.om, host.om1) && same_bits(host.si, host.si1));
            EXPECT_EQ(host.report.passes, 1);
            EXPECT_EQ(host.report.sweeps_passes, 0);
            EXPECT_EQ(plain.report.passes, 2);
            EXPECT_GE(plain.report.sweeps_passes, 1);
            double change = 0.0, size = 0.0;
            for (std::size_t e = 0; e < plain.om.size(); ++e) {
                change += std::fabs(plain.om[e] - host.om[e]);
                size += std::fabs(plain.om[e]);
            }
            EXPECT_LT(change / size, 1e-5);
        } else {
            EXPECT_TRUE(same_bits(plain, host)) << c.lambda1 << " " << c.tau;
            EXPECT_TRUE(same_report(plain.report, host.report)) << c.lambda1 << " " << c.tau;
        }
    }
}

// Re-fits that end once their indicator update has settled reach the same
// truncated fit: the same passes, released terms and edges, agreement to
// the tolerance, and the last re-fit run to tol (the update on it changes
// nothing, or the status would say so). They spend fewer sweeps where the
// passes re-fit more than once.
TEST(HostApi, SettledRefitsReachTheSameTruncatedFit) {
    struct Case {
        index_t p, L, block;
        unsigned seed;
        int rows;
        double lambda1, lambda2, tau;
    } cases[] = {{30, 2, 6, 3u, 40, 0.25, 0.05, 0.08},
                 {30, 3, 8, 5u, 30, 0.3, 0.03, 0.1},
                 {28, 2, 28, 11u, 25, 0.25, 0.08, 0.08},
                 {24, 1, 4, 2u, 20, 0.15, 0.0, 0.12}};
    int fewer = 0;
    for (const Case &c : cases) {
        const Data d(c.p, c.L, c.block, c.seed, c.rows);
        Outputs run[2];
        for (int settle = 0; settle < 2; ++settle) {
            run[settle] = start_outputs(d);
            RunContext ctx;
            ctx.skip_idle_refits = true;
            ctx.solve_to_tol = true;
            ctx.settle_passes = settle == 1;
            run[settle].status =
                vorn::fit(ctx, d.problem(c.tau), c.lambda1, c.lambda2, 20, run[settle].om.data(),
                          run[settle].si.data(), run[settle].om1.data(), run[settle].si1.data(),
                          &run[settle].report);
        }
        const Outputs &plain = run[0], &settled = run[1];
        const std::string what = std::to_string(c.p) + " x " + std::to_string(c.L);
        ASSERT_EQ(plain.status, RunStatus::converged) << what;
        ASSERT_EQ(settled.status, RunStatus::converged) << what;
        EXPECT_TRUE(same_bits(plain.om1, settled.om1)) << what;
        EXPECT_EQ(settled.report.passes, plain.report.passes) << what;
        EXPECT_LE(settled.report.sweeps_passes, plain.report.sweeps_passes) << what;
        if (settled.report.sweeps_passes < plain.report.sweeps_passes) ++fewer;
        // Both end the same way, at an update that changes no weight; only
        // the re-fits before the last may settle, and sweeps are saved only
        // by those.
        EXPECT_TRUE(plain.report.pass_end == vorn::PassStop::fixed_point ||
                    plain.report.pass_end == vorn::PassStop::no_weight)
            << what;
        EXPECT_EQ(settled.report.pass_end, plain.report.pass_end) << what;
        EXPECT_EQ(plain.report.settled_refits, 0) << what;
        EXPECT_LE(settled.report.settled_refits, settled.report.passes - 2) << what;
        EXPECT_EQ(settled.report.settled_refits > 0,
                  settled.report.sweeps_passes < plain.report.sweeps_passes)
            << what;
        const index_t pp = d.p * d.p;
        auto released = [&](const std::vector<double> &om, index_t e) {
            return std::fabs(om[e]) > c.tau;
        };
        double change = 0.0, size = 0.0;
        for (index_t e = 0; e < d.L * pp; ++e) {
            EXPECT_EQ(released(plain.om, e), released(settled.om, e)) << what << " entry " << e;
            // Edges as R lists them by default (edge_tol 1e-5): two fits to
            // tol from other starts may differ in entries of order 1e-11.
            EXPECT_EQ(std::fabs(plain.om[e]) > 1e-5, std::fabs(settled.om[e]) > 1e-5)
                << what << " entry " << e;
            change += std::fabs(plain.om[e] - settled.om[e]);
            size += std::fabs(plain.om[e]);
        }
        for (index_t m = 0; m < d.M; ++m)
            for (index_t e = 0; e < pp; ++e) {
                const index_t f = d.pairs[m].first * pp + e, g = d.pairs[m].second * pp + e;
                EXPECT_EQ(std::fabs(plain.om[f] - plain.om[g]) > c.tau,
                          std::fabs(settled.om[f] - settled.om[g]) > c.tau)
                    << what << " pair " << m << " entry " << e;
            }
        EXPECT_LT(change / size, 1e-4) << what;
    }
    EXPECT_GE(fewer, 1);
}

// How the passes end, case by case: no pass allowed; tau = Inf, where the
// first update finds every indicator as the all-ones fit left it; an update
// that changes only the diagonal indicators, re-fitted by the exported
// recipe and skipped by the hosts'; released terms re-fitted until an
// update changes nothing; one pass allowed where the first update releases
// terms; two indicator sets that alternate (a negative lasso level, whose
// every re-fit returns to the same bits), found as a cycle; and an
// interrupt in the first re-fit. A cycle and the limit both set the pass
// limit bit; the ends by a fixed point never do.
TEST(HostApi, ReportsHowThePassesEnded) {
    using vorn::PassStop;
    const Data chain(20, 2, 5, 29u), wide(20, 2, 20, 13u);
    Data cyc(cycling_passes::p, cycling_passes::L, cycling_passes::p, 1u);
    cyc.S = cycling_passes::covariances();
    cyc.weights = cycling_passes::weights();
    cyc.pairs = cycling_passes::pairs();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *name;
        const Data &d;
        double lambda1, lambda2, tau, tol;
        int max_pass;
        bool skip_idle, interrupt;
        PassStop end;
        int passes;  // -1: any
        bool limit;
    } cases[] = {
        {"no pass allowed", wide, 0.1, 0.02, 0.05, 1e-5, 0, false, false, PassStop::none, 0,
         false},
        {"tau = Inf", wide, 0.1, 0.02, inf, 1e-5, 20, true, false, PassStop::fixed_point, 1,
         false},
        {"diagonal only, exported recipe", chain, 0.6, 0.02, 0.6, 1e-5, 20, false, false,
         PassStop::fixed_point, 2, false},
        {"diagonal only, hosts", chain, 0.6, 0.02, 0.6, 1e-5, 20, true, false,
         PassStop::no_weight, 1, false},
        {"released terms", wide, 0.1, 0.02, 0.05, 1e-5, 20, true, false,
         PassStop::fixed_point, -1, false},
        {"one pass allowed", wide, 0.1, 0.02, 0.05, 1e-5, 1, true, false,
         PassStop::pass_limit, 1, true},
        {"alternating sets", cyc, cycling_passes::lambda1, cycling_passes::lambda2,
         cycling_passes::tau, cycling_passes::tol, 20, false, false, PassStop::cycle, -1, true},
        {"interrupted re-fit", wide, 0.1, 0.02, 0.05, 1e-5, 20, true, true,
         PassStop::interrupted, 1, false},
    };
    struct Hooks {
        bool pass_seen = false;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outputs o = start_outputs(c.d);
        Hooks hooks;
        RunContext ctx;
        ctx.skip_idle_refits = c.skip_idle;
        if (c.interrupt) {
            // Stops at the first poll after the first indicator update.
            ctx.user = &hooks;
            ctx.progress = [](void *u, const vorn::ProgressEvent &e) {
                if (e.kind == vorn::ProgressKind::pass) static_cast<Hooks *>(u)->pass_seen = true;
            };
            ctx.interrupt = [](void *u) { return static_cast<Hooks *>(u)->pass_seen; };
        }
        o.status = vorn::fit(ctx, c.d.problem(c.tau, c.tol), c.lambda1, c.lambda2, c.max_pass,
                             o.om.data(), o.si.data(), o.om1.data(), o.si1.data(), &o.report);
        EXPECT_EQ(o.report.pass_end, c.end);
        if (c.passes >= 0) {
            EXPECT_EQ(o.report.passes, c.passes);
        }
        EXPECT_EQ((o.report.limit & vorn::kPassLimit) != 0, c.limit);
        EXPECT_EQ(o.report.settled_refits, 0);
        const RunStatus want = c.interrupt ? RunStatus::interrupted
                               : c.limit   ? RunStatus::limit_reached
                                           : RunStatus::converged;
        EXPECT_EQ(o.status, want);
        if (c.end == PassStop::cycle) {
            EXPECT_LT(o.report.passes, c.max_pass);
        }
        // No re-fit ran: the final fit is the all-ones fit.
        if (c.end == PassStop::none || c.end == PassStop::no_weight ||
            (c.end == PassStop::fixed_point && c.passes == 1)) {
            EXPECT_EQ(o.report.sweeps_passes, 0);
            EXPECT_TRUE(same_bits(o.om, o.om1) && same_bits(o.si, o.si1));
        }
    }
}

TEST(HostApi, NonFiniteAndMemoryStatuses) {
    Data d(6, 2, 6, 17u);
    d.S[0] = 0.0;  // zero variance in graph 0
    Outputs o = run_fit(d, 1, false, 0.1, 0.02, 0.1);
    EXPECT_EQ(o.status, RunStatus::non_finite);
#ifdef VORN_FAULT_INJECTION
    const Data ok(6, 2, 6, 17u);
    vorn::fail_allocation_after(1);
    const Outputs failed = run_fit(ok, 1, true, 0.1, 0.02, 0.1);
    vorn::fail_allocation_after(0);
    EXPECT_EQ(failed.status, RunStatus::out_of_memory);
#endif
}

// The edges a host lists for a stack (edge_count, as R's and Python's edge
// lists), summed over its graphs.
double listed_edges(const double *stack, index_t p, index_t L, double edge_tol) {
    std::vector<double> d(p);
    std::vector<index_t> slot(p);
    double total = 0;
    for (index_t k = 0; k < L; ++k)
        total += static_cast<double>(
            vorn::edge_count(stack + k * p * p, p, edge_tol, d.data(), slot.data()));
    return total;
}

// The grid stops at the first point whose listed edges pass max_edges:
// the max_edges stop counts the edges the fit reports.
TEST(HostApi, PathStopsOnceEdgesExceedTheLimit) {
    const Data d(20, 2, 20, 19u);
    const std::vector<double> g1{1.0, 0.3, 0.1, 0.03}, g2{0.01};
    const index_t G = 4, block = d.L * d.p * d.p, n = G * block;
    std::vector<double> om(n), si(n), om1 = d.identity(G), si1 = d.identity(G);
    vorn::PathOptions options;
    options.max_edges = 1;
    options.edge_tol = 1e-5;
    index_t done = -1;
    vorn::path(RunContext{}, d.problem(0.1), g1.data(), 4, g2.data(), 1, options, om.data(),
               si.data(), om1.data(), si1.data(), nullptr, &done);
    ASSERT_GE(done, 1);
    ASSERT_LT(done, G);
    EXPECT_GT(listed_edges(om.data() + (done - 1) * block, d.p, d.L, 1e-5), 1);
    for (index_t g = 0; g + 1 < done; ++g)
        EXPECT_LE(listed_edges(om.data() + g * block, d.p, d.L, 1e-5), 1) << g;
}

// One edge rule: count_edges (the max_edges stop) counts exactly the edges
// the hosts list, at the rounding boundary where tol * sqrt(|a b|) and
// tol * (sqrt(|a|) sqrt(|b|)) differ (1.6801764699109618e-05 lies above the
// first and not above the second, the rule), with NaN and a negative
// diagonal, and on a fit.
TEST(HostApi, EdgeCountsAreTheEdgesListed) {
    const double a = 1.7385877177298523, b = 1.6237276619718453, x = 1.6801764699109618e-05;
    const double nan = std::nan("");
    struct Case {
        const char *name;
        std::vector<double> m;  // p x p, symmetric
        double edges;
    };
    const std::vector<Case> cases{
        {"boundary", {a, x, x, b}, 0},
        {"just above", {a, std::nextafter(std::nextafter(x, 1.0), 1.0), 0, b}, 1},
        {"NaN entry", {1, nan, nan, 1}, 0},
        {"NaN diagonal", {nan, 0.5, 0.5, 1}, 0},
        {"negative diagonal", {-4, 0.1, 0.1, 1}, 1},
    };
    for (const Case &c : cases) {
        std::vector<double> m = c.m;
        m[2] = m[1];  // symmetric
        EXPECT_EQ(vorn::count_edges(m.data(), 2, 1, 1e-5), c.edges) << c.name;
        EXPECT_EQ(listed_edges(m.data(), 2, 1, 1e-5), c.edges) << c.name;
    }
    const Data d(14, 2, 7, 5u);
    const Outputs fit = run_fit(d, 1, false, 0.1, 0.02, 0.05);
    for (double tol : {0.0, 1e-5, 0.05})
        EXPECT_EQ(vorn::count_edges(fit.om.data(), d.p, d.L, tol),
                  listed_edges(fit.om.data(), d.p, d.L, tol))
            << tol;
}

// The edge lists of a sparse matrix read from its compressed columns are
// those of its dense form, edge for edge and in order: on the rounding
// boundary of the rule, with NaN, a negative, a zero and an absent
// diagonal, stored zeros, and entries below the diagonal that differ from
// their mirror (the upper triangle is read), on two threads.
TEST(HostApi, CompressedColumnEdgesAreTheDenseEdges) {
    const double a = 1.7385877177298523, b = 1.6237276619718453, x = 1.6801764699109618e-05;
    const index_t p = 7;
    std::mt19937 rng(23u);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> dense(p * p, 0.0);
    for (index_t j = 0; j < p; ++j)
        for (index_t i = 0; i < p; ++i)
            if (u(rng) > 0.1) dense[i + j * p] = u(rng) * 1e-4;
    for (index_t i = 0; i < p; ++i) dense[i + i * p] = 1.0 + u(rng);
    dense[0] = a, dense[1 + p] = b, dense[0 + p] = x, dense[1] = 0.5;  // boundary (0, 1)
    dense[2 + 2 * p] = -2.0;                                            // negative diagonal
    dense[3 + 3 * p] = 0.0;                                             // zero, stored
    dense[4 + 4 * p] = 0.0;                                             // zero, absent
    dense[2 + 5 * p] = std::nan("");
    dense[0 + 6 * p] = 0.0;  // stored zero
    std::vector<int> colptr(p + 1, 0), rows;
    std::vector<double> values;
    for (index_t j = 0; j < p; ++j) {
        for (index_t i = 0; i < p; ++i)
            if (dense[i + j * p] != 0.0 || (i == 3 && j == 3) || (i == 0 && j == 6)) {
                rows.push_back(static_cast<int>(i));
                values.push_back(dense[i + j * p]);
            }
        colptr[j + 1] = static_cast<int>(rows.size());
    }
    vorn::EdgeMatrix m[2];
    m[0].p = m[1].p = p;
    m[0].dense = dense.data();
    m[1].colptr = colptr.data();
    m[1].rows = rows.data();
    m[1].x = values.data();
    for (double tol : {0.0, 1e-5, 1e-4}) {
        std::vector<double> d(2 * p);
        std::vector<index_t> slot(2 * p), count(2);
        double *dk[2] = {d.data(), d.data() + p};
        index_t *sk[2] = {slot.data(), slot.data() + p};
        vorn::edge_counts(m, 2, tol, 2, dk, sk, count.data());
        ASSERT_EQ(count[0], count[1]) << tol;
        ASSERT_GT(count[0], 0) << tol;
        std::vector<int> first(2 * count[0]), second(2 * count[0]);
        int *fk[2] = {first.data(), first.data() + count[0]};
        int *sc[2] = {second.data(), second.data() + count[0]};
        vorn::edge_fills(m, 2, tol, 2, dk, sk, fk, sc, 1);
        const auto half = [&](const std::vector<int> &v, int k) {
            return std::vector<int>(v.begin() + k * count[0], v.begin() + (k + 1) * count[0]);
        };
        EXPECT_EQ(half(first, 1), half(first, 0)) << tol;
        EXPECT_EQ(half(second, 1), half(second, 0)) << tol;
    }
}

// Components of a pattern, dense and as compressed columns, against labels
// worked by hand: a join that makes a later variable's set reach back to
// an earlier one (numbering by first variable), singletons, a self loop
// (no edge), and edges held in one triangle only (either counts).
TEST(HostApi, ComponentsByFirstVariableDenseAndCompressed) {
    struct Case {
        const char *name;
        index_t p;
        std::vector<std::pair<int, int>> entries;  // (row, column), stored as given
        std::vector<int> comp;
    };
    const std::vector<Case> cases{
        {"none", 3, {}, {1, 2, 3}},
        {"self loop", 2, {{1, 1}}, {1, 2}},
        {"reach back", 6, {{3, 4}, {4, 3}, {5, 1}, {1, 5}, {0, 4}, {4, 0}}, {1, 2, 3, 1, 1, 2}},
        {"upper only", 5, {{1, 3}, {0, 2}, {2, 4}}, {1, 2, 1, 2, 1}},
        {"lower only", 5, {{3, 1}, {2, 0}, {4, 2}}, {1, 2, 1, 2, 1}},
        {"chain", 4, {{2, 3}, {1, 2}, {0, 1}}, {1, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        // Dense pattern (read below the diagonal), made symmetric.
        std::vector<int> pattern(c.p * c.p, 0), dense(c.p);
        for (const auto &e : c.entries)
            pattern[e.first * c.p + e.second] = pattern[e.second * c.p + e.first] = 1;
        const index_t want = *std::max_element(c.comp.begin(), c.comp.end());
        EXPECT_EQ(vorn::label_components(pattern.data(), c.p, dense.data(), 1), want) << c.name;
        EXPECT_EQ(dense, c.comp) << c.name;
        // Compressed columns of the entries exactly as listed.
        std::vector<int> colptr(c.p + 1, 0), rows, sparse(c.p);
        for (index_t j = 0; j < c.p; ++j) {
            for (const auto &e : c.entries)
                if (e.second == j) rows.push_back(e.first);
            colptr[j + 1] = static_cast<int>(rows.size());
        }
        EXPECT_EQ(vorn::csc_components(c.p, colptr.data(), rows.data(), sparse.data(), 1), want)
            << c.name;
        EXPECT_EQ(sparse, c.comp) << c.name;
    }
}

// Log-determinants and inverses block by block, by hand: each case's
// matrix as symmetric compressed columns, its blocks' determinants and
// inverses worked out on paper.
TEST(HostApi, SparseBlocksLogdetAndInverseByHand) {
    struct Entry {
        int row, col;
        double value;
    };
    struct Case {
        const char *name;
        index_t p;
        std::vector<Entry> entries;  // both triangles, column by column
        vorn::BlockOutcome outcome;
        double logdet;
        std::vector<int> colptr, rows;  // the inverse's columns
        std::vector<double> inverse;
    };
    const double third = 1.0 / 3.0;
    const std::vector<Case> cases{
        // Variables 0 and 2 in one block [2 1; 1 2] (det 3, inverse
        // [2 -1; -1 2] / 3) around two single variables.
        {"interleaved", 4,
         {{0, 0, 2}, {2, 0, 1}, {1, 1, 5}, {0, 2, 1}, {2, 2, 2}, {3, 3, 4}},
         vorn::BlockOutcome::factored, std::log(60.0),
         {0, 2, 3, 5, 6}, {0, 2, 1, 0, 2, 3},
         {2 * third, -third, 0.2, -third, 2 * third, 0.25}},
        // A stored zero joins its row and column: one block, diagonal.
        {"stored zero", 2, {{0, 0, 2}, {1, 0, 0}, {0, 1, 0}, {1, 1, 4}},
         vorn::BlockOutcome::factored, std::log(8.0), {0, 2, 4}, {0, 1, 0, 1},
         {0.5, 0, 0, 0.25}},
        {"indefinite block", 3, {{0, 0, 1}, {1, 0, 2}, {0, 1, 2}, {1, 1, 1}, {2, 2, 1}},
         vorn::BlockOutcome::not_positive_definite, 0, {}, {}, {}},
        {"negative variable", 2, {{0, 0, 1}, {1, 1, -1}},
         vorn::BlockOutcome::not_positive_definite, 0, {}, {}, {}},
        {"none", 0, {}, vorn::BlockOutcome::factored, 0, {0}, {}, {}},
    };
    for (const Case &c : cases) {
        std::vector<int> colptr(c.p + 1, 0), rows;
        std::vector<double> x;
        for (const Entry &e : c.entries) {
            rows.push_back(e.row);
            x.push_back(e.value);
            ++colptr[e.col + 1];
        }
        for (index_t j = 0; j < c.p; ++j) colptr[j + 1] += colptr[j];
        for (const bool inverse : {false, true}) {
            vorn::SparseBlocks b;
            ASSERT_EQ(vorn::sparse_blocks(c.p, colptr.data(), rows.data(), x.data(), inverse,
                                          100, b),
                      c.outcome)
                << c.name;
            if (c.outcome != vorn::BlockOutcome::factored) continue;
            EXPECT_NEAR(b.logdet(), c.logdet, 1e-14) << c.name;
            ASSERT_EQ(b.has_inverse(), inverse) << c.name;
            if (!inverse) continue;
            ASSERT_EQ(b.inverse_nonzeros(), static_cast<index_t>(c.rows.size())) << c.name;
            std::vector<int> ip(c.p + 1), ir(c.rows.size());
            std::vector<double> ix(c.rows.size());
            b.inverse_csc(ip.data(), ir.data(), ix.data());
            EXPECT_EQ(ip, c.colptr) << c.name;
            EXPECT_EQ(ir, c.rows) << c.name;
            for (std::size_t e = 0; e < ix.size(); ++e)
                EXPECT_NEAR(ix[e], c.inverse[e], 1e-15) << c.name << " entry " << e;
        }
    }
    // The inverse's size limit: 6 entries in the interleaved case.
    const std::vector<int> colptr{0, 2, 3, 5, 6}, rows{0, 2, 1, 0, 2, 3};
    const std::vector<double> x{2, 1, 5, 1, 2, 4};
    vorn::SparseBlocks b;
    EXPECT_EQ(vorn::sparse_blocks(4, colptr.data(), rows.data(), x.data(), true, 5, b),
              vorn::BlockOutcome::too_large);
    EXPECT_EQ(vorn::sparse_blocks(4, colptr.data(), rows.data(), x.data(), false, 5, b),
              vorn::BlockOutcome::factored);
    EXPECT_EQ(vorn::sparse_blocks(4, colptr.data(), rows.data(), x.data(), true, 6, b),
              vorn::BlockOutcome::factored);
}

// A dense pair as compressed columns, by hand: omega's entry (2, 0) alone
// (lower triangle only) joins variables 0 and 2; sigma is read on that
// block and the two single variables. Row-major input reads the transpose
// of the same memory.
TEST(HostApi, DensePairAsCompressedColumnsByHand) {
    const index_t p = 4;
    // Column-major: omega(i, j) at i + 4 j.
    std::vector<double> omega(p * p, 0.0), sigma(p * p);
    for (index_t v = 0; v < p; ++v) omega[v + p * v] = 1.0 + v;
    omega[2 + p * 0] = -0.5;
    for (index_t e = 0; e < p * p; ++e) sigma[e] = 10.0 * e;
    std::vector<double> omega_t(p * p), sigma_t(p * p);  // the row-major copies
    for (index_t i = 0; i < p; ++i)
        for (index_t j = 0; j < p; ++j) {
            omega_t[i * p + j] = omega[i + p * j];
            sigma_t[i * p + j] = sigma[i + p * j];
        }
    for (const bool row_major : {false, true}) {
        const double *om = row_major ? omega_t.data() : omega.data();
        const double *si = row_major ? sigma_t.data() : sigma.data();
        vorn::DensePair pair;
        ASSERT_TRUE(pair.prepare(p, om, row_major));
        EXPECT_EQ(pair.component_count(), 3);
        EXPECT_EQ(std::vector<int>(pair.components(), pair.components() + p),
                  (std::vector<int>{1, 2, 1, 3}));
        ASSERT_EQ(pair.omega_nonzeros(), 5);
        std::vector<int> cp(p + 1), rows(5);
        std::vector<double> x(5);
        pair.omega_csc(cp.data(), rows.data(), x.data());
        EXPECT_EQ(cp, (std::vector<int>{0, 2, 3, 4, 5}));
        EXPECT_EQ(rows, (std::vector<int>{0, 2, 1, 2, 3}));
        EXPECT_EQ(x, (std::vector<double>{1, -0.5, 2, 3, 4}));
        ASSERT_EQ(pair.sigma_entries(), 6);
        std::vector<int> sp(p + 1), sr(6);
        std::vector<double> sx(6);
        pair.sigma_csc(si, sp.data(), sr.data(), sx.data());
        EXPECT_EQ(sp, (std::vector<int>{0, 2, 3, 5, 6}));
        EXPECT_EQ(sr, (std::vector<int>{0, 2, 1, 0, 2, 3}));
        // sigma(i, j) = 10 (i + 4 j).
        EXPECT_EQ(sx, (std::vector<double>{0, 20, 50, 80, 100, 150}));
    }
}

}  // namespace
