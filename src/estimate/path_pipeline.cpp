// The path on several threads, pipelined over its grid points.
//
// Grid point g is an all-ones fit warm-started from the all-ones fit of
// g - 1, then, at each tau level, the truncation passes on a copy of it from
// indicators reset to all ones. Nothing of the passes reaches a later grid
// point: the chain of all-ones fits is the path's only serial dependency,
// and the passes of each point and level (reading omega_l1/sigma_l1 block g,
// writing omega/sigma block t*G + g) are independent leaves. The calling
// thread runs the chain in grid order and queues each point's leaves;
// worker threads, each with its own FitState, take them in queue order. A
// FitState carries nothing from one point to the next (see
// FitState::truncate_point), so every block has the bits of the one-thread
// path whichever thread computed it.
//
// The calling thread commits the finished points in grid order, as the
// one-thread loop of run_path does: reports, statuses, done, grid-point
// progress and the max_edges test. A max_edges stop lowers the cutoffs (the
// last point that counts at the first level, the end of the last whole row
// at the others); the chain and the leaves beyond them are abandoned, their
// blocks unspecified as the path's contract allows. Once the chain is done
// the calling thread takes leaves too.
//
// Only the calling thread calls the host's hooks: between the columns of
// its own sweeps (chain and leaves) and inside their column solves, every
// 20 ms while it waits, and, inside a split point, from split_point's own
// polling. Workers see an interrupt hook that reads the stop flag and the
// cutoffs.
//
// A split grid point (more than one component) is fitted whole on the
// calling thread by split_point with ctx.threads threads, while the queued
// leaves keep running beside it: split points are the cheap, sparse start of
// a grid, the leaves pending then are few, and draining them first would
// leave cores idle. Its blocks are disjoint from every leaf's, so only the
// load, never the bits, is affected.
//
// Threads: the caller and ctx.threads - 1 workers, one FitState each; the
// leaves keep their bookkeeping on their own thread, the chain shares its
// out from p = 300 on (bookkeeping_threads), oversubscribing the workers a
// little. A path of 2 x 2 points at p = 800, L = 3 on 4 cores: 114 s
// without the chain's bookkeeping threads, 110 s with them (the unthreaded
// pipeline at p = 400: 32.6 s, with them 31.4 s).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "estimate/estimate.h"
#include "kernel/blas_lapack.h"
#include "kernel/scratch.h"
#include "kernel/thread_pool.h"

namespace vorn {

namespace {

class Pipeline;

// The interrupt hook's argument of one thread: which grid point and level
// it works on.
struct Hook {
    Pipeline *pl;
    index_t g, t;
};

class Pipeline {
public:
    Pipeline(const RunContext &ctx, const FitProblem &pr, const double *grid1, index_t N1,
             const double *grid2, index_t N2, const PathOptions &options, double *omega,
             double *sigma, double *omega_l1, double *sigma_l1, FitReport *reports,
             index_t *done)
        : ctx_(ctx), pr_(pr), grid1_(grid1), grid2_(grid2), N2_(N2), G_(N1 * N2),
          T_(path_levels(options)), options_(options), omega_(omega), sigma_(sigma),
          omega_l1_(omega_l1), sigma_l1_(sigma_l1), reports_(reports), done_(done),
          block_(pr.L * pr.p * pr.p), chain_report_(static_cast<std::size_t>(G_)),
          leaf_report_(static_cast<std::size_t>(G_ * T_)),
          leaf_status_(static_cast<std::size_t>(G_ * T_), RunStatus::converged),
          finished_(static_cast<std::size_t>(G_ * T_), 0),
          queue_(static_cast<std::size_t>(G_ * T_)), cutoff_(G_ - 1), levels_cutoff_(G_ - 1),
          commit_reports_(static_cast<std::size_t>(T_)),
          commit_statuses_(static_cast<std::size_t>(T_)),
          split_statuses_(static_cast<std::size_t>(T_)),
          split_reports_(static_cast<std::size_t>(G_ * T_)) {}
    bool ready() noexcept { return !options_.split || T_ == 1 || spare_.allocate(2 * block_); }

    RunStatus run(FitState &chain_state, std::vector<std::unique_ptr<FitState>> &states);

private:
    static bool caller_hook(void *user);
    static bool worker_hook(void *user);
    static bool begin_level(void *user, index_t t);

    SweepProblem problem(const FitState &st, index_t g, index_t t) const noexcept {
        return st.problem(pr_.sample_cov, grid1_ + g / N2_, grid2_ + g % N2_,
                          options_.taus != nullptr ? options_.taus + t : &pr_.tau, pr_.pairs,
                          pr_.graph_weights, &pr_.tol);
    }
    void chain(FitState &st, Hook &hook) noexcept;
    void leaf(FitState &st, index_t q, const RunContext &lctx) noexcept;
    void work(FitState &st) noexcept;
    void finish(index_t q, RunStatus s, const FitReport &r) noexcept;
    bool poll_host() noexcept;
    void commit_ready() noexcept;
    void halt() noexcept;
    // Whether level t of grid point g no longer counts.
    bool beyond(index_t g, index_t t) const noexcept {
        return stop_.load(std::memory_order_relaxed) ||
               g > (t == 0 ? cutoff_ : levels_cutoff_).load(std::memory_order_relaxed);
    }

    const RunContext &ctx_;
    const FitProblem &pr_;
    const double *grid1_, *grid2_;
    const index_t N2_, G_, T_;
    const PathOptions &options_;
    double *omega_, *sigma_, *omega_l1_, *sigma_l1_;
    FitReport *reports_;
    index_t *done_;
    const index_t block_;

    // Under mutex_: per grid point the chain's report (set before its leaves
    // are queued); per leaf q = g * T + t (level t of point g) its report,
    // status and whether it is finished.
    std::vector<FitReport> chain_report_;
    std::vector<FitReport> leaf_report_;
    std::vector<RunStatus> leaf_status_;
    std::vector<unsigned char> finished_;
    std::vector<index_t> queue_;           // leaves whose passes are due
    long finished_count_ = 0;
    index_t queued_ = 0, taken_ = 0;       // under mutex_
    bool closed_ = false;                  // the chain has ended (under mutex_)

    std::atomic<bool> stop_{false};    // abandon everything: interrupt or error
    std::atomic<index_t> cutoff_;         // last grid point that counts at level 0
    std::atomic<index_t> levels_cutoff_;  // and at the other levels: whole rows
    std::mutex mutex_;
    std::condition_variable work_cv_, done_cv_;

    // Calling thread only.
    index_t committed_ = 0;
    RunStatus status_ = RunStatus::converged;
    RunStatus failure_ = RunStatus::converged;  // interrupted or out of memory: the result
    RunStatus row_levels_ = RunStatus::converged;  // the other levels of this row
    std::vector<FitReport> commit_reports_;         // T entries
    std::vector<RunStatus> commit_statuses_;        // T entries
    std::vector<RunStatus> split_statuses_;         // T entries
    std::vector<FitReport> split_reports_;          // T G entries, as reports_
    Buffer<double> spare_;  // a split point's discarded all-ones fits (2 blocks)
    bool ended_ = false;
};

bool Pipeline::caller_hook(void *user) {
    Hook *h = static_cast<Hook *>(user);
    Pipeline *pl = h->pl;
    if (!pl->poll_host()) return true;
    pl->commit_ready();
    return pl->ended_ || pl->beyond(h->g, h->t);
}

bool Pipeline::worker_hook(void *user) {
    const Hook *h = static_cast<const Hook *>(user);
    return h->pl->beyond(h->g, h->t);
}

// Before the calling thread fits level t of a split point.
bool Pipeline::begin_level(void *user, index_t t) {
    Hook *h = static_cast<Hook *>(user);
    h->t = t;
    return !h->pl->ended_ && !h->pl->beyond(h->g, t);
}

// The host's interrupt hook, on the calling thread; false once it asked to
// stop (the stop is then passed on to every thread).
bool Pipeline::poll_host() noexcept {
    if (failure_ == RunStatus::interrupted) return false;
    if (ctx_.interrupt != nullptr && ctx_.interrupt(ctx_.user)) {
        failure_ = RunStatus::interrupted;
        ended_ = true;
        halt();
        return false;
    }
    return true;
}

void Pipeline::halt() noexcept {
    stop_.store(true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
    }
    work_cv_.notify_all();
}

void Pipeline::finish(index_t q, RunStatus s, const FitReport &r) noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        leaf_report_[q] = r;
        leaf_status_[q] = s;
        finished_[q] = 1;
        ++finished_count_;
    }
    done_cv_.notify_one();
}

// The finished prefix of the grid, in grid order, exactly as run_path's loop
// treats each point after fitting it at every level.
void Pipeline::commit_ready() noexcept {
    std::vector<FitReport> &r = commit_reports_;
    std::vector<RunStatus> &s = commit_statuses_;
    while (!ended_) {
        const index_t g = committed_, a = g / N2_, b = g % N2_;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (g >= G_ || finished_[g * T_] == 0) return;
            const bool levels = g <= levels_cutoff_.load();
            for (index_t t = 1; t < T_ && levels; ++t)
                if (finished_[g * T_ + t] == 0) return;
            for (index_t t = 0; t < T_; ++t) {
                r[t] = leaf_report_[g * T_ + t];
                s[t] = t == 0 || levels ? leaf_status_[g * T_ + t] : RunStatus::converged;
            }
        }
        for (index_t t = 0; t < T_; ++t) {
            if (reports_ != nullptr) reports_[t * G_ + g] = r[t];
            if (t == 0) status_ = worse(status_, s[t]);
            else row_levels_ = worse(row_levels_, s[t]);
            if (s[t] == RunStatus::interrupted || s[t] == RunStatus::out_of_memory) {
                failure_ = s[t];
                ended_ = true;
                halt();
                return;
            }
        }
        ++committed_;
        if (done_ != nullptr) *done_ = committed_;
        if (ctx_.progress != nullptr)
            ctx_.progress(ctx_.user, {ProgressKind::grid_point, static_cast<long>(committed_),
                                      static_cast<long>(G_), 0.0});
        if (options_.max_edges > 0 &&
            count_edges(omega_ + g * block_, pr_.p, pr_.L, options_.edge_tol) >
                options_.max_edges) {
            // The first row is always completed; the other levels keep
            // whole rows.
            const index_t last = a > 0 ? g : N2_ - 1;
            const index_t rows_end = a > 0 && b < N2_ - 1 ? a * N2_ - 1 : last;
            if (last < cutoff_.load()) cutoff_.store(last);
            if (rows_end < levels_cutoff_.load()) levels_cutoff_.store(rows_end);
        }
        if (b == N2_ - 1) {
            status_ = worse(status_, row_levels_);
            row_levels_ = RunStatus::converged;
        }
        if (committed_ > cutoff_.load()) ended_ = true;
    }
}

// The chain of all-ones fits in grid order, queueing each point's passes at
// every level; a split point is fitted whole here.
void Pipeline::chain(FitState &st, Hook &hook) noexcept {
    RunContext cctx;
    cctx.threads = ctx_.threads;
    cctx.solve_to_tol = ctx_.solve_to_tol;
    cctx.interrupt = caller_hook;
    cctx.user = &hook;
    Buffer<int> comp;
    const bool split = options_.split && comp.allocate(pr_.p) && ready();
    auto fail = [&](index_t g) {
        for (index_t t = 0; t < T_; ++t)
            finish(g * T_ + t, RunStatus::out_of_memory, FitReport{});
    };
    // The chain is the critical path while few leaves are queued (the start
    // of the grid, short grids): from p = 300 on it shares its bookkeeping
    // out as a one-thread fit would, beside the workers.
    ThreadPool pool(bookkeeping_threads(ctx_, st.p, st.L));
    for (index_t g = 0; g < G_; ++g) {
        if (ended_ || beyond(g, 0)) break;
        hook.g = g;
        hook.t = 0;
        if (options_.split && !split) {  // no memory for the components
            fail(g);
            break;
        }
        const index_t a = g / N2_, b = g % N2_;
        double *om1 = omega_l1_ + g * block_, *si1 = sigma_l1_ + g * block_;
        index_t count = 1;
        if (split) {
            count = screen_components(pr_, grid1_[a], grid2_[b], comp.data());
            if (count < 0) {
                fail(g);
                break;
            }
        }
        if (count > 1) {
            RunStatus *statuses = split_statuses_.data();
            FitReport *level_reports = split_reports_.data();
            const RunStatus s0 = split_levels(
                cctx, pr_, options_, grid1_[a], grid2_[b], comp.data(), count, g, G_,
                g > 0 ? om1 - block_ : om1, g > 0 ? si1 - block_ : si1, omega_, sigma_,
                omega_l1_, sigma_l1_, spare_.data(), level_reports, statuses,
                begin_level, &hook);
            if (s0 == RunStatus::interrupted) break;  // by the hook: stop or cutoff
            for (index_t t = 0; t < T_; ++t)
                if (statuses[t] != RunStatus::interrupted || s0 == RunStatus::out_of_memory)
                    finish(g * T_ + t, statuses[t], level_reports[t * G_ + g]);
            if (s0 == RunStatus::out_of_memory) break;
            continue;
        }
        if (g > 0) {
            dmat_vcopy(static_cast<int>(block_), om1 - block_, om1);
            dmat_vcopy(static_cast<int>(block_), si1 - block_, si1);
        }
        FitReport r;
        if (!st.fit_all_ones(om1, si1, problem(st, g, 0), cctx, &pool, &r)) break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            chain_report_[g] = r;
            for (index_t t = 0; t < T_; ++t) queue_[queued_++] = g * T_ + t;
        }
        if (T_ > 1) work_cv_.notify_all();
        else work_cv_.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    work_cv_.notify_all();
}

// The truncation passes of leaf q (level t of grid point g) on the state st.
void Pipeline::leaf(FitState &st, index_t q, const RunContext &lctx) noexcept {
    const index_t g = q / T_, t = q % T_;
    FitReport r;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        r = chain_report_[g];
    }
    st.reset_indicators();
    const RunStatus s = st.truncate_point(
        omega_l1_ + g * block_, sigma_l1_ + g * block_, omega_ + (t * G_ + g) * block_,
        sigma_ + (t * G_ + g) * block_, problem(st, g, t), options_.max_pass, lctx, nullptr,
        &r);
    if (s == RunStatus::interrupted) return;  // stopped or beyond the cutoff
    finish(q, s, r);
}

void Pipeline::work(FitState &st) noexcept {
    Hook hook{this, 0, 0};
    RunContext wctx;
    wctx.solve_to_tol = ctx_.solve_to_tol;
    wctx.interrupt = worker_hook;
    wctx.user = &hook;
    for (;;) {
        index_t q;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_cv_.wait(lock, [&] { return stop_.load() || taken_ < queued_ || closed_; });
            if (stop_.load() || taken_ >= queued_) return;
            q = queue_[taken_++];
        }
        hook.g = q / T_;
        hook.t = q % T_;
        if (beyond(hook.g, hook.t)) continue;
        leaf(st, q, wctx);
    }
}

RunStatus Pipeline::run(FitState &chain_state,
                        std::vector<std::unique_ptr<FitState>> &states) {
    std::vector<std::thread> threads;
    threads.reserve(states.size());  // may throw: before any thread starts
    for (auto &s : states) {
        try {
            FitState *st = s.get();
            threads.emplace_back([this, st] { work(*st); });
        } catch (...) {
            break;  // run with the workers that did start
        }
    }
    Hook hook{this, 0, 0};
    chain(chain_state, hook);
    // The chain is done: take leaves here as well, and commit.
    RunContext lctx;
    lctx.solve_to_tol = ctx_.solve_to_tol;
    lctx.interrupt = caller_hook;
    lctx.user = &hook;
    for (;;) {
        long seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen = finished_count_;
        }
        commit_ready();
        if (ended_) break;
        index_t q = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (taken_ < queued_) q = queue_[taken_++];
        }
        if (q >= 0) {
            hook.g = q / T_;
            hook.t = q % T_;
            if (beyond(hook.g, hook.t)) continue;
            leaf(chain_state, q, lctx);
            continue;
        }
        // Every leaf that counts is finished or running on a worker.
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (finished_count_ == seen) done_cv_.wait_for(lock, std::chrono::milliseconds(20));
        }
        if (!poll_host()) break;
    }
    halt();
    for (std::thread &t : threads) t.join();
    return failure_ != RunStatus::converged ? failure_ : status_;
}

}  // namespace

RunStatus pipelined_path(const RunContext &ctx, const FitProblem &pr,
                         const double *lambda1_grid, index_t N1, const double *lambda2_grid,
                         index_t N2, const PathOptions &options, double *omega,
                         double *sigma, double *omega_l1, double *sigma_l1,
                         FitReport *reports, index_t *done, bool exits) noexcept {
    try {
        if (done != nullptr) *done = 0;
        const index_t G = N1 * N2;
        const int p = static_cast<int>(pr.p), L = static_cast<int>(pr.L),
                  M = static_cast<int>(pr.M);
        FitState chain_state;
        if (!chain_state.allocate(p, L, M, exits)) return RunStatus::out_of_memory;
        // One state per worker; a worker costs a state's memory (about
        // four stacks with its pass history), small beside the path's 4 G
        // stacks. Fewer workers when memory runs short.
        const index_t wanted = std::min<index_t>(ctx.threads - 1, G);
        std::vector<std::unique_ptr<FitState>> states;
        for (index_t w = 0; w < wanted; ++w) {
            std::unique_ptr<FitState> st(new FitState);
            if (!st->allocate(p, L, M, exits)) break;
            states.push_back(std::move(st));
        }
        Pipeline pl(ctx, pr, lambda1_grid, N1, lambda2_grid, N2, options, omega, sigma,
                    omega_l1, sigma_l1, reports, done);
        return pl.run(chain_state, states);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

}  // namespace vorn
