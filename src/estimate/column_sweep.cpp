// Column-wise block coordinate sweep: for each column i, every graph's row
// and column i are re-fitted at once by the column subproblem, then the
// inverses are refreshed. Sweeps repeat until the relative change of the
// whole stack falls below tol, at most kMaxSweeps times (estimate/limits.h).
//
// All scratch is obtained once per call, the column subproblem's workspace
// included (the per-column vectors are fully rewritten before each use, and
// the subproblem sets every part of its workspace it reads), so a failed
// allocation leaves omega and sigma untouched and the column loop allocates
// nothing.
//
// Early return without changing any result: a sweep is a deterministic
// function of (omega, sigma) at its start (everything else it reads is fixed
// for the call, and its scratch is rewritten before it is read), and so is
// its stopping test, a function of the sweep's start and end. Once the state
// after a sweep equals, bit for bit, the state one sweep back (period 1) or
// two sweeps back (period 2), while the stopping test failed for every sweep
// of that cycle, every remaining sweep repeats the cycle and every remaining
// test fails: the state after the last allowed sweep is known and is written
// at once. Non-finite data reach such cycles: NaN entries whose sign bits
// alternate from sweep to sweep give period 2. The history of states is kept
// only from the first sweep whose change is not a finite number, or when the
// tolerance is not positive, so ordinary fits neither copy nor allocate
// anything more; if its allocation fails the sweeps simply run on.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "estimate/estimate.h"
#include "kernel/cpu_load.h"
#include "kernel/dense_kernels.h"
#include "kernel/host_counts.h"
#include "kernel/thread_pool.h"

namespace vorn {

bool SweepScratch::allocate(index_t p, index_t L, index_t M) noexcept {
    const index_t n = p > 0 ? p - 1 : 0;
    graph_stride = (n + 7) / 8 * 8;
    return amat.allocate(L * n * n) && omega_prev.allocate(L * p * p) &&
           quad.allocate(L) && lin.allocate(L * n) && beta.allocate(L * n) &&
           lasso_w.allocate(L * n) && fuse_w.allocate(M * n) && u.allocate(n) &&
           finite.allocate(L) && abs_max.allocate(L) &&
           graph_u.allocate(L * graph_stride + 8) && band_finite.allocate(kMaxBands * L) &&
           band_max.allocate(kMaxBands * L) && u_cost.allocate(L) &&
           next_rows.allocate(L * p) && next_scaled.allocate(L * n) && pivots.allocate(L) &&
           graph_t.allocate(L * n) && support.allocate(L * n) &&
           subproblem.allocate(n, L, M);
}

bool SweepScratch::allocate_kept(index_t p, index_t M) noexcept {
    if (M == 0 || p < 2) return true;
    return warm_mult.allocate(p * M * (p - 1)) && warm_ready.allocate(p);
}

void SweepScratch::keep_multipliers(bool on, index_t p, index_t M) noexcept {
    warm = on && M > 0 && p >= 2 && warm_mult.ok() && warm_ready.ok();
    if (warm)
        for (index_t i = 0; i < p; ++i) warm_ready[i] = 0;
}

double *SweepScratch::graph_row(index_t k) noexcept {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(graph_u.data());
    return reinterpret_cast<double *>((at + 63) & ~static_cast<std::uintptr_t>(63)) +
           k * graph_stride;
}

namespace {

using Clock = std::chrono::steady_clock;

double nanoseconds_since(Clock::time_point start) noexcept {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// The bookkeeping of column i on the pool's threads. Bands are contiguous
// ranges of the L (p - 1) rows of all graphs taken together (rows of equal
// length), a few per thread so that threads that start late still find
// some; u is shared out in blocks of eight entries, weighted by the rows of
// A_k each entry sums. Every row and every entry of u is formed by exactly
// the operations of the one-thread calls, and the finiteness and largest
// magnitude of each A_k are combined from the bands by "and" and "max",
// whose results do not depend on the order, so every bit equals the
// one-thread result whatever the thread count.
index_t team_size(const SweepRun &run) noexcept { return run.threaded() ? run.team : 1; }

// Runs f(0), ..., f(n - 1) in three stages ([0, a), [a, b), [b, n)), on the
// pool or in order on this thread.
template <typename F>
void run_staged(ThreadPool *pool, int team, index_t a, index_t b, index_t n, F &f) noexcept {
    if (pool != nullptr && pool->size() > 1) pool->for_each_staged(a, b, n, f, team);
    else
        for (index_t t = 0; t < n; ++t) f(t);
}

struct Bands {
    index_t n, L, count;
    Bands(index_t n_, index_t L_, index_t team) noexcept
        : n(n_), L(L_),
          count(team <= 1 ? 1 : std::min<index_t>(kBandsPerThread * team, kMaxBands)) {}
    // Graph k's rows of band t: [*from, *to), empty when it holds none.
    void rows(index_t t, index_t k, index_t *from, index_t *to) const noexcept {
        const index_t total = L * n, b0 = total * t / count, b1 = total * (t + 1) / count;
        const index_t lo = b0 > k * n ? b0 : k * n, hi = b1 < (k + 1) * n ? b1 : (k + 1) * n;
        *from = lo - k * n;
        *to = hi > lo ? hi - k * n : *from;
    }
    index_t first_graph(index_t t) const noexcept {
        return n == 0 ? L : (L * n * t / count) / n;
    }
    // Band t's rows through rows(from, to, k, ok, largest), with its partial
    // finiteness and largest magnitude per graph.
    template <typename Rows>
    void run(index_t t, SweepScratch &sc, Rows rows_of) const noexcept {
        unsigned char *bf = sc.band_finite.data() + t * L;
        double *bm = sc.band_max.data() + t * L;
        for (index_t k = 0; k < L; ++k) {
            bf[k] = 1;
            bm[k] = 0.0;
        }
        for (index_t k = first_graph(t); k < L; ++k) {
            index_t from, to;
            rows(t, k, &from, &to);
            if (from == to) break;
            bool ok = true;
            double largest = 0.0;
            rows_of(k, from, to, &ok, &largest);
            bf[k] = ok ? 1 : 0;
            bm[k] = largest;
        }
    }
    void combine(SweepScratch &sc) const noexcept {
        for (index_t k = 0; k < L; ++k) {
            bool ok = true;
            double largest = 0.0;
            for (index_t t = 0; t < count; ++t) {
                ok = ok && sc.band_finite[t * L + k] != 0;
                const double m = sc.band_max[t * L + k];
                if (m > largest) largest = m;
            }
            sc.finite[k] = ok ? 1 : 0;
            sc.abs_max[k] = ok ? largest : 0.0;
        }
    }
};

// u_k = A_k w_k for every graph in `parts` parts of blocks of eight entries
// (whole cache lines of graph_row), each part about the same cost.
struct UParts {
    index_t parts, blocks, total = 0, n, L, p, i;
    index_t *cost;
    const double *omega, *amat;
    const unsigned char *finite;
    UParts(SweepScratch &sc, const double *omega_, index_t i_, index_t p_, index_t L_,
           index_t team) noexcept
        : parts(team), blocks(sc.graph_stride / 8), n(p_ - 1), L(L_), p(p_), i(i_),
          cost(sc.u_cost.data()), omega(omega_), amat(sc.amat.data()),
          finite(sc.finite.data()) {
        for (index_t k = 0; k < L; ++k) {
            index_t c = n;
            if (finite[k] != 0) {
                const double *orow = omega + k * p * p + i * p;
                c = 0;
                for (index_t l = 0; l < n; ++l) c += orow[l < i ? l : l + 1] != 0.0;
            }
            cost[k] = c + 1;  // + 1: zeroing the entries
            total += blocks * cost[k];
        }
    }
    // The first block of part t: the first whose preceding blocks cost at
    // least total t / parts.
    index_t first_block(index_t t) const noexcept {
        if (t >= parts) return L * blocks;
        const index_t target = total * t / parts;
        index_t before = 0;
        for (index_t k = 0; k < L; ++k) {
            const index_t graph = blocks * cost[k];
            if (before + graph > target)
                return k * blocks + (target - before + cost[k] - 1) / cost[k];
            before += graph;
        }
        return L * blocks;
    }
    void run(index_t t, SweepScratch &sc) const noexcept {
        const index_t end = first_block(t + 1);
        for (index_t b = first_block(t); b < end;) {
            const index_t k = b / blocks, stop = std::min(end, (k + 1) * blocks);
            const index_t from = (b - k * blocks) * 8, to = std::min(n, (stop - k * blocks) * 8);
            if (from < to)
                refresh_u(omega + k * p * p, amat + k * n * n, i, p, sc.graph_row(k), from, to,
                          finite[k] != 0);
            b = stop;
        }
    }
};

void threaded_without_column(const double *sigma, SweepScratch &sc, const SweepRun &run,
                             index_t i, index_t p, index_t L) noexcept {
    const index_t n = p - 1, pp = p * p;
    const Bands bands(n, L, team_size(run));
    double *amat = sc.amat.data();
    for (index_t k = 0; k < L; ++k) without_column_scaled(sigma + k * pp, i, p, sc.graph_row(k));
    auto band = [&](std::ptrdiff_t t) {
        bands.run(t, sc, [&](index_t k, index_t from, index_t to, bool *ok, double *largest) {
            without_column_rows(sigma + k * pp, amat + k * n * n, sc.graph_row(k), i, p, from,
                                to, ok, largest);
        });
    };
    run.pool->for_each(bands.count, band, run.team);
    bands.combine(sc);
}

// One round: the parts of u first, then (once all are done) the bands of
// rows of the new Sigma.
void threaded_refresh(double *sigma, const double *omega, SweepScratch &sc,
                      const SweepRun &run, index_t i, index_t p, index_t L) noexcept {
    const index_t n = p - 1, pp = p * p;
    const index_t team = team_size(run);
    const Bands bands(n, L, team);
    const UParts parts(sc, omega, i, p, L, team);
    const double *amat = sc.amat.data();
    auto task = [&](std::ptrdiff_t t) {
        if (t < parts.parts) {
            parts.run(t, sc);
            return;
        }
        t -= parts.parts;
        for (index_t k = bands.first_graph(t); k < L; ++k) {
            index_t from, to;
            bands.rows(t, k, &from, &to);
            if (from == to) break;
            const double *u = sc.graph_row(k);
            refresh_rows(sigma + k * pp, amat + k * n * n, u,
                         refresh_pivot(omega + k * pp, u, i, p), i, p, from, to);
        }
    };
    run.pool->for_each_after(parts.parts, parts.parts + bands.count, task, run.team);
}

// beta' A beta over the nonzero entries of beta only (support: n ints of
// scratch): with A finite the entries at zero add nothing to the value, so
// the work is the support's square instead of n^2. Sums run in index
// order, so the value depends on nothing but A and beta.
double sparse_quadratic_form(index_t n, const double *A, const double *beta,
                             int *support) noexcept {
    index_t count = 0;
    for (index_t j = 0; j < n; ++j)
        if (beta[j] != 0.0) support[count++] = static_cast<int>(j);
    double q = 0.0;
    for (index_t a = 0; a < count; ++a) {
        const double *row = A + static_cast<index_t>(support[a]) * n;
        double t = 0.0;
        for (index_t b = 0; b < count; ++b) t = t + row[support[b]] * beta[support[b]];
        q = q + beta[support[a]] * t;
    }
    return q;
}

// Graph k's new diagonal entry of Omega: the quadratic form of dmat_xAx
// (one BLAS call, t its scratch) plus 1 / s_ii; in graded host fits, whose
// bits no exported routine shares, the form over beta's support.
void diagonal_entry(double *omega, const double *S, SweepScratch &sc, index_t i, index_t p,
                    index_t k, double *t) noexcept {
    const index_t n = p - 1, pp = p * p;
    const double *A = sc.amat.data() + k * n * n, *beta = sc.beta.data() + k * n;
    const double form =
        sc.graded && sc.finite[k] != 0
            ? sparse_quadratic_form(n, A, beta, sc.support.data() + k * n)
            : quadratic_form(static_cast<int>(n), A, beta, t);
    omega[k * pp + i * p + i] = form + (1.0 / S[k * pp + i * p + i]);
}

// Column i's refresh and column i + 1's inverse without the column in one
// pass over A (fused_rows), Sigma left as it is: the graphs' diagonal
// entries of Omega and u (which reads only the entries off the diagonal),
// then every graph's next row and pivot, then the bands of rows. A is read
// once and written once per column, instead of A and Sigma each read and
// written once; the diagonal entries (a BLAS pass over each A_k) run on
// the threads one graph each.
void fused_step(double *omega, const double *S, SweepScratch &sc, const SweepRun &run,
                index_t i, index_t p, index_t L) noexcept {
    const index_t n = p - 1, pp = p * p;
    const index_t team = team_size(run);
    const Bands bands(n, L, team);
    const UParts parts(sc, omega, i, p, L, team);
    double *amat = sc.amat.data();
    double *next = sc.next_rows.data();
    double *scaled = sc.next_scaled.data();
    double *pivot = sc.pivots.data();
    auto task = [&](std::ptrdiff_t t) {
        if (t < L) {
            diagonal_entry(omega, S, sc, i, p, t, sc.graph_t.data() + t * n);
            return;
        }
        t -= L;
        if (t < parts.parts) {
            parts.run(t, sc);
            return;
        }
        t -= parts.parts;
        if (t < L) {
            const double *u = sc.graph_row(t);
            pivot[t] = refresh_pivot(omega + t * pp, u, i, p);
            fused_next_row(amat + t * n * n, u, pivot[t], i, p, next + t * p, scaled + t * n);
            return;
        }
        bands.run(t - L, sc, [&](index_t k, index_t from, index_t to, bool *ok, double *largest) {
            fused_rows(amat + k * n * n, sc.graph_row(k), pivot[k], next + k * p, scaled + k * n,
                       i, p, from, to, ok, largest);
        });
    };
    const index_t first = L + parts.parts;
    run_staged(run.threaded() ? run.pool : nullptr, run.team, first, first + L,
               first + L + bands.count, task);
    bands.combine(sc);
    sc.prepared = i + 1;
}

// One column step on column i (row i and column i of every graph); polls
// the interrupt hook once the column is solved and returns true to stop.
// Sigma is written at the last column of a sweep and before a stop; in
// between, the bookkeeping of each column also gives the next column's A_k
// (fused_step).
bool column_step(double *omega, double *sigma, const SweepProblem &pr, SweepScratch &sc,
                 const SweepRun &run, index_t i, bool timed) noexcept {
    const index_t p = pr.p, L = pr.L, M = pr.M, n = p - 1, pp = p * p;
    const double *S = pr.sample_cov;
    const double *w = pr.graph_weights;
    double *quad = sc.quad.data();
    double *lin = sc.lin.data();
    double *beta = sc.beta.data();
    double *lasso_w = sc.lasso_w.data();
    double *fuse_w = sc.fuse_w.data();
    double *amat = sc.amat.data();

    if (p == 1) {
        // No off-diagonal part: the subproblem is empty and the best diagonal
        // entry is 1 / s_00.
        for (index_t k = 0; k < L; ++k) omega[k] = 1.0 / S[k];
        refresh_inverse(sigma, omega, amat, 0, 1, L, sc.u.data());
        return run.ctx != nullptr && run.ctx->stop_requested();
    }

    for (index_t k = 0; k < L; ++k) quad[k] = 2 * w[k] * S[k * pp + i * p + i];
    for (index_t k = 0; k < L; ++k) {
        const double *srow = S + k * pp + i * p;
        double *lk = lin + k * n;
        for (index_t l = 0; l < i; ++l) lk[l] = 2 * w[k] * srow[l];
        for (index_t l = i; l < n; ++l) lk[l] = 2 * w[k] * srow[l + 1];
    }
    const bool threaded = run.threaded();
    if (sc.prepared == i) {
        // A_k, finite and abs_max came with the last column's bookkeeping.
    } else if (threaded) {
        threaded_without_column(sigma, sc, run, i, p, L);
    } else {
        // u is free until the diagonal update: it holds the scaled row here.
        inverse_without_column(sigma, amat, i, p, L, sc.u.data(), sc.finite.data(),
                               sc.abs_max.data());
    }
    for (index_t k = 0; k < L; ++k) {
        const double *orow = omega + k * pp + i * p;
        double *bk = beta + k * n;
        for (index_t l = 0; l < i; ++l) bk[l] = orow[l];
        for (index_t l = i; l < n; ++l) bk[l] = orow[l + 1];
    }
    for (index_t k = 0; k < L; ++k) {
        const double level = pr.lambda1 * w[k];
        const int *irow = pr.lasso_ind + k * pp + i * p;
        double *wk = lasso_w + k * n;
        for (index_t l = 0; l < i; ++l) wk[l] = level * static_cast<double>(irow[l]);
        for (index_t l = i; l < n; ++l) wk[l] = level * static_cast<double>(irow[l + 1]);
    }
    for (index_t m = 0; m < M; ++m) {
        const double level = pr.lambda2;
        const int *irow = pr.fuse_ind + m * pp + i * p;
        double *wm = fuse_w + m * n;
        for (index_t l = 0; l < i; ++l) wm[l] = static_cast<double>(irow[l]) * level;
        for (index_t l = i; l < n; ++l) wm[l] = static_cast<double>(irow[l + 1]) * level;
    }

    // A long column polls the interrupt hook inside its solve as well; a
    // solve stopped there leaves row i of Omega as it was.
    LassoWorkspace &solver = sc.subproblem.lasso;
    const bool polled = run.ctx != nullptr && run.ctx->interrupt != nullptr;
    solver.stop = polled ? run.ctx->interrupt : nullptr;
    solver.stop_user = polled ? run.ctx->user : nullptr;
    SubproblemWorkspace &sw = sc.subproblem;
    sw.warm_mult = sc.warm ? sc.warm_mult.data() + i * M * n : nullptr;
    sw.warm_ready = sc.warm && sc.warm_ready[i] != 0;
    sw.quick_passes = sc.graded;
    sw.block_descent = sc.graded && run.ctx != nullptr && run.ctx->block_descent;
    const auto solve_start = timed ? Clock::now() : Clock::time_point();
    solve_grouping(sc.subproblem, beta, quad, lin, amat, pr.pairs, lasso_w, fuse_w,
                   static_cast<int>(p), static_cast<int>(L), static_cast<int>(M),
                   sc.finite.data(), sc.abs_max.data());
    if (timed) sc.solve_ns = nanoseconds_since(solve_start);
    sc.inner.add({sc.subproblem.multiplier_limit ? 1 : 0,
                  sc.subproblem.lasso.descent_limits > 0 ? 1 : 0});
    solver.stop = nullptr;
    const bool stopped = solver.stopped;
    if (sc.warm && !stopped) sc.warm_ready[i] = 1;
    sw.warm_mult = nullptr;

    for (index_t k = 0; k < L && !stopped; ++k) {
        double *Ok = omega + k * pp;
        double *orow = Ok + i * p;
        const double *bk = beta + k * n;
        for (index_t l = 0; l < n; ++l) {
            const index_t lf = l < i ? l : l + 1;
            orow[lf] = bk[l];
            Ok[lf * p + i] = bk[l];
        }
    }
    sc.prepared = -1;
    const bool stop = stopped || (polled && run.ctx->stop_requested());
    if (i + 1 < p && !stop) {
        fused_step(omega, S, sc, run, i, p, L);  // the diagonal entries included
        return false;
    }
    for (index_t k = 0; k < L; ++k) diagonal_entry(omega, S, sc, i, p, k, sc.u.data());
    if (threaded) threaded_refresh(sigma, omega, sc, run, i, p, L);
    else refresh_inverse(sigma, omega, amat, i, p, L, sc.u.data(), sc.finite.data());
    return stop;
}

// Threads that can share a column's bookkeeping now: the run's team, at
// most the cores other work leaves free (the caller's own included), at
// least 1. Other work: the threads the system has ready to run, less the
// caller and this pool's awake workers (spinning ones would take part),
// and the workers run_beside's tasks hold. Read at the gate's trials and
// checks; it sets how many threads take part, never what they compute.
int free_team(const SweepRun &run) noexcept {
    const int runnable = runnable_threads();
    if (runnable < 0) return run.team;  // the system does not say
    const ThreadPool &pool = *run.pool;
    const int others = std::max(0, runnable - 1 - pool.awake());
    const int free = allowed_cores() - others - pool.holding();
    return std::max(1, std::min(run.team, free));
}

}  // namespace

SweepOutcome sweep_columns(double *omega, double *sigma, const SweepProblem &pr,
                           SweepScratch &sc, const SweepRun &run) noexcept {
    SweepOutcome out;
    sc.prepared = -1;
    sc.inner = InnerLimits{};
    const index_t p = pr.p, L = pr.L, pp = L * p * p;
    const int total = static_cast<int>(pp);
    const std::size_t bytes = static_cast<std::size_t>(pp) * sizeof(double);
    double *prev = sc.omega_prev.data();
    // (omega, sigma) at the start of the current sweep and of the one before;
    // the two slots swap roles every sweep. saved counts the recorded starts.
    double *start = nullptr, *before = nullptr;
    int saved = 0;
    auto same_state = [&](const double *state) {
        return std::memcmp(state, omega, bytes) == 0 &&
               std::memcmp(state + pp, sigma, bytes) == 0;
    };
    // A column that does not share its bookkeeping runs with `alone`, one
    // that does with `shared`, whose team is set at the gate's trials and
    // checks from the free cores; the workers start with the first column
    // that shares, and more start when a later trial finds more cores free.
    const bool gated = run.threaded();
    SweepRun alone = run, shared = run;
    alone.pool = nullptr;
    alone.team = 1;
    int budget = kMaxSweeps;
    SubproblemWorkspace &sw = sc.subproblem;
    // Host fits that solve to their tol may extrapolate between sweeps.
    const bool extrapolating = sc.graded && run.ctx != nullptr && run.ctx->extrapolate_sweeps;
    SweepExtrapolation extrapolation;
    for (;;) {
        // Graded solves (host fits): this sweep's tolerances from the last
        // change; final says whether they are the fit's own.
        bool final = true;
        if (sc.graded) {
            const double level = kGradeRoom * sc.last_change;
            sw.convergence_tol =
                std::min(kConvergenceTol, std::max(sc.final_split, level * kSplitPerTol));
            sw.inner_tol = std::min(kInnerTol, std::max(sc.final_inner, level * kDescentPerTol));
            final = !(sw.convergence_tol > sc.final_split) && !(sw.inner_tol > sc.final_inner);
        }
        dmat_vcopy(total, omega, prev);
        if (start != nullptr) {
            std::swap(start, before);
            std::memcpy(start, omega, bytes);
            std::memcpy(start + pp, sigma, bytes);
            ++saved;
        }
        for (index_t i = 0; i < p && L > 0; ++i) {
            // The pool takes a column's bookkeeping only when the gate says
            // it pays (sharing_gate.h); the bits are the same either way.
            bool share = gated && sc.gate.share();
            if (gated && sc.gate.deciding()) {  // before the clock: the gate times the column
                const int team = free_team(run);
                if (team <= 1) {
                    sc.gate.declined();
                    share = false;
                } else if (share || run.pool->size() > 1) {
                    run.pool->reserve(run.pool->busy() + team);
                    shared.team = std::min(team, run.pool->size() - run.pool->busy());
                }
            }
            const auto column_start = gated ? Clock::now() : Clock::time_point();
            const bool stop =
                column_step(omega, sigma, pr, sc, share ? shared : alone, i, gated);
            if (gated) sc.gate.record(share, nanoseconds_since(column_start) - sc.solve_ns);
            if (stop) {
                out.interrupted = true;
                out.inner = sc.inner;
                return out;
            }
        }
        ++out.sweeps;
        dmat_waxpby(total, 1.0, omega, -1.0, prev, prev);
        const double change = dmat_norm1(total, prev) / dmat_norm1(total, omega);
        if (run.ctx != nullptr)
            run.ctx->report({ProgressKind::sweep, out.sweeps, kMaxSweeps, change});
        if (sc.graded) sc.last_change = change;
        // A sweep of looser solves that meets the test is followed by one
        // of the fit's own, so that the result has the fit's accuracy.
        if (pr.tol > change && final) break;
        // After a candidate the ratio of changes understates the sweeps'
        // rate; the extrapolation measures it.
        if (sc.pass_end != nullptr &&
            pass_settled(*sc.pass_end, omega, prev, pr, change,
                         extrapolating ? extrapolation.rate(omega, prev, pr, sc) : 0.0)) {
            out.settled = true;
            break;
        }
        if (--budget == 0) {
            out.limit = true;
            break;
        }
        // Not once the history of states is kept: the early exits need
        // every sweep a function of its start alone.
        if (extrapolating && start == nullptr &&
            extrapolation.after_sweep(omega, sigma, prev, pr, sc))
            continue;
        if (!sc.exits) continue;
        if (start == nullptr) {
            if (std::isfinite(change) && pr.tol > 0.0) continue;
            if (!sc.history.ok() && !sc.history.allocate(4 * pp)) continue;
            start = sc.history.data();
            before = start + 2 * pp;
            continue;
        }
        // budget sweeps remain, each failing its test.
        if (same_state(start)) {  // fixed point
            out.limit = true;
            break;
        }
        if (saved >= 2 && same_state(before)) {
            // Cycle start -> now -> start: after an odd number of further
            // sweeps the state is the one at this sweep's start.
            if (budget % 2 != 0) {
                std::memcpy(omega, start, bytes);
                std::memcpy(sigma, start + pp, bytes);
            }
            out.limit = true;
            break;
        }
    }
    out.inner = sc.inner;
    return out;
}

}  // namespace vorn

extern "C" VORN_EXPORT void matrix_grouping_sub(
    double *omega, double *sigma, const double *sample_cov, const double *lambda1,
    const double *lambda2, const double *tau, const GraphPair *pairs,
    const double *graph_weights, int nvar, int ngraph, int npair, const int *lasso_ind,
    const int *fuse_ind, const double *tol) {
    const vorn::index_t p = vorn::host_count(nvar), L = vorn::host_count(ngraph),
                        M = vorn::host_count(npair);
    if (p == 0 || L == 0 || !vorn::counts_fit_int(p, L, M)) return;
    vorn::SweepScratch scratch;
    if (!scratch.allocate(p, L, M)) return;
    const vorn::SweepProblem problem{sample_cov, *lambda1, *lambda2, *tau,      pairs,
                                     graph_weights, p, L, M, lasso_ind, fuse_ind, *tol};
    vorn::sweep_columns(omega, sigma, problem, scratch, vorn::SweepRun{});
}
