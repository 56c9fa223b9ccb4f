// The path on several threads, pipelined over its grid points.
//
// Grid point g is an all-ones fit warm-started from the all-ones fit of
// g - 1, then the truncation passes on a copy of it from indicators reset to
// all ones. Nothing of the passes reaches a later grid point: the chain of
// all-ones fits is the path's only serial dependency, and the passes of each
// point (reading omega_l1/sigma_l1 block g, writing omega/sigma block g) are
// independent leaves. The calling thread runs the chain in grid order and
// queues each point's passes; worker threads, each with its own FitState,
// take them in queue order. A FitState carries nothing from one point to
// the next (see FitState::truncate_point), so every block has the bits of
// the one-thread path whichever thread computed it.
//
// The calling thread commits the finished points in grid order, as the
// one-thread loop of run_path does: report, status, done, grid-point
// progress and the max_edges test. A max_edges stop lowers the cutoff, the
// last point that counts; the chain and the leaves beyond it are abandoned
// (their blocks hold partial work, which the path's contract leaves
// unspecified). Once the chain is done the calling thread takes leaves too.
//
// Only the calling thread calls the host's hooks: between the columns of
// its own sweeps (chain and leaves), every 20 ms while it waits, and, inside
// a split point, from split_point's own polling. Workers see an interrupt
// hook that reads the stop flag and the cutoff.
//
// A split grid point (more than one component) is fitted whole on the
// calling thread by split_point with ctx.threads threads while queued leaves
// keep running beside it: split points are the cheap, sparse start of each
// lambda1 row, the leaves pending then are the previous row's dense end, and
// waiting for them would leave the cores idle. Its blocks are disjoint from
// every leaf's, so only the thread count, never the bits, is affected.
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

// The interrupt hook's argument of one thread: which grid point it works on.
struct Hook {
    Pipeline *pl;
    index_t g;
};

class Pipeline {
public:
    Pipeline(const RunContext &ctx, const FitProblem &pr, const double *grid1, index_t N1,
             const double *grid2, index_t N2, const PathOptions &options, double *omega,
             double *sigma, double *omega_l1, double *sigma_l1, FitReport *reports,
             index_t *done)
        : ctx_(ctx), pr_(pr), grid1_(grid1), grid2_(grid2), N2_(N2), G_(N1 * N2),
          options_(options), omega_(omega), sigma_(sigma), omega_l1_(omega_l1),
          sigma_l1_(sigma_l1), reports_(reports), done_(done), block_(pr.L * pr.p * pr.p),
          point_report_(static_cast<std::size_t>(G_)),
          point_status_(static_cast<std::size_t>(G_), RunStatus::converged),
          finished_(static_cast<std::size_t>(G_), 0), queue_(static_cast<std::size_t>(G_)),
          cutoff_(G_ - 1) {}

    RunStatus run(FitState &chain_state, std::vector<std::unique_ptr<FitState>> &states);

private:
    static bool caller_hook(void *user);
    static bool worker_hook(void *user);

    SweepProblem problem(const FitState &st, index_t g) const noexcept {
        return st.problem(pr_.sample_cov, grid1_ + g / N2_, grid2_ + g % N2_, &pr_.tau,
                          pr_.pairs, pr_.graph_weights, &pr_.tol);
    }
    void chain(FitState &st, Hook &hook) noexcept;
    void leaf(FitState &st, index_t g, const RunContext &lctx) noexcept;
    void work(FitState &st) noexcept;
    void finish(index_t g, RunStatus s, const FitReport &r) noexcept;
    bool poll_host() noexcept;
    void commit_ready() noexcept;
    void halt() noexcept;
    bool beyond(index_t g) const noexcept {
        return stop_.load(std::memory_order_relaxed) ||
               g > cutoff_.load(std::memory_order_relaxed);
    }

    const RunContext &ctx_;
    const FitProblem &pr_;
    const double *grid1_, *grid2_;
    const index_t N2_, G_;
    const PathOptions &options_;
    double *omega_, *sigma_, *omega_l1_, *sigma_l1_;
    FitReport *reports_;
    index_t *done_;
    const index_t block_;

    // Per grid point: the chain's report (written before the point is
    // queued), then the whole point's report and status (under mutex_).
    std::vector<FitReport> point_report_;
    std::vector<RunStatus> point_status_;
    std::vector<unsigned char> finished_;  // under mutex_
    std::vector<index_t> queue_;           // grid points whose passes are due
    index_t queued_ = 0, taken_ = 0;       // under mutex_
    bool closed_ = false;                  // the chain has ended (under mutex_)

    std::atomic<bool> stop_{false};    // abandon everything: interrupt or error
    std::atomic<index_t> cutoff_;      // last grid point that counts
    std::mutex mutex_;
    std::condition_variable work_cv_, done_cv_;

    // Calling thread only.
    index_t committed_ = 0;
    RunStatus status_ = RunStatus::converged;
    RunStatus failure_ = RunStatus::converged;  // interrupted or out of memory: the result
    bool ended_ = false;
};

bool Pipeline::caller_hook(void *user) {
    Hook *h = static_cast<Hook *>(user);
    Pipeline *pl = h->pl;
    if (!pl->poll_host()) return true;
    pl->commit_ready();
    return pl->ended_ || pl->beyond(h->g);
}

bool Pipeline::worker_hook(void *user) {
    const Hook *h = static_cast<const Hook *>(user);
    return h->pl->beyond(h->g);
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

void Pipeline::finish(index_t g, RunStatus s, const FitReport &r) noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        point_report_[g] = r;
        point_status_[g] = s;
        finished_[g] = 1;
    }
    done_cv_.notify_one();
}

// The finished prefix of the grid, in grid order, exactly as run_path's loop
// treats each point after fitting it.
void Pipeline::commit_ready() noexcept {
    while (!ended_) {
        FitReport r;
        RunStatus s;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (committed_ >= G_ || finished_[committed_] == 0) return;
            r = point_report_[committed_];
            s = point_status_[committed_];
        }
        const index_t g = committed_;
        if (reports_ != nullptr) reports_[g] = r;
        status_ = worse(status_, s);
        if (s == RunStatus::interrupted || s == RunStatus::out_of_memory) {
            failure_ = s;
            ended_ = true;
            halt();
            return;
        }
        ++committed_;
        if (done_ != nullptr) *done_ = committed_;
        if (ctx_.progress != nullptr)
            ctx_.progress(ctx_.user, {ProgressKind::grid_point, static_cast<long>(committed_),
                                      static_cast<long>(G_), 0.0});
        if (options_.max_edges > 0 &&
            count_edges(omega_ + g * block_, pr_.p, pr_.L, options_.edge_tol) >
                options_.max_edges) {
            // The first row is always completed.
            const index_t last = g / N2_ > 0 ? g : N2_ - 1;
            if (last < cutoff_.load()) cutoff_.store(last);
        }
        if (committed_ > cutoff_.load()) ended_ = true;
    }
}

// The chain of all-ones fits in grid order, queueing each point's passes; a
// split point is fitted whole here.
void Pipeline::chain(FitState &st, Hook &hook) noexcept {
    RunContext cctx;
    cctx.threads = ctx_.threads;
    cctx.interrupt = caller_hook;
    cctx.user = &hook;
    Buffer<int> comp;
    const bool split = options_.split && comp.allocate(pr_.p);
    ThreadPool pool(1);
    for (index_t g = 0; g < G_; ++g) {
        if (ended_ || beyond(g)) break;
        hook.g = g;
        if (options_.split && !split) {  // no memory for the components
            finish(g, RunStatus::out_of_memory, FitReport{});
            break;
        }
        const index_t a = g / N2_, b = g % N2_;
        double *om1 = omega_l1_ + g * block_, *si1 = sigma_l1_ + g * block_;
        index_t count = 1;
        if (split) {
            count = screen_components(pr_, grid1_[a], grid2_[b], comp.data());
            if (count < 0) {
                finish(g, RunStatus::out_of_memory, FitReport{});
                break;
            }
        }
        FitReport r;
        if (count > 1) {
            const double *so = g > 0 ? om1 - block_ : om1;
            const double *ss = g > 0 ? si1 - block_ : si1;
            RunStatus s;
            try {
                s = split_point(cctx, pr_, grid1_[a], grid2_[b], options_.max_pass,
                                comp.data(), count, so, ss, omega_ + g * block_,
                                sigma_ + g * block_, om1, si1, &r, nullptr);
            } catch (...) {
                s = RunStatus::out_of_memory;
            }
            if (s == RunStatus::interrupted) break;  // by the hook: stop or cutoff
            finish(g, s, r);
            if (s == RunStatus::out_of_memory) break;
            continue;
        }
        if (g > 0) {
            dmat_vcopy(static_cast<int>(block_), om1 - block_, om1);
            dmat_vcopy(static_cast<int>(block_), si1 - block_, si1);
        }
        if (!st.fit_all_ones(om1, si1, problem(st, g), cctx, &pool, &r)) break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            point_report_[g] = r;
            queue_[queued_++] = g;
        }
        work_cv_.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    work_cv_.notify_all();
}

// The truncation passes of grid point g on the state st.
void Pipeline::leaf(FitState &st, index_t g, const RunContext &lctx) noexcept {
    FitReport r;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        r = point_report_[g];
    }
    st.reset_indicators();
    const RunStatus s =
        st.truncate_point(omega_l1_ + g * block_, sigma_l1_ + g * block_, omega_ + g * block_,
                          sigma_ + g * block_, problem(st, g), options_.max_pass, lctx,
                          nullptr, &r);
    if (s == RunStatus::interrupted) return;  // stopped or beyond the cutoff
    finish(g, s, r);
}

void Pipeline::work(FitState &st) noexcept {
    Hook hook{this, 0};
    RunContext wctx;
    wctx.interrupt = worker_hook;
    wctx.user = &hook;
    for (;;) {
        index_t g;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_cv_.wait(lock, [&] { return stop_.load() || taken_ < queued_ || closed_; });
            if (stop_.load() || taken_ >= queued_) return;
            g = queue_[taken_++];
        }
        if (beyond(g)) continue;
        hook.g = g;
        leaf(st, g, wctx);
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
    Hook hook{this, 0};
    chain(chain_state, hook);
    // The chain is done: take leaves here as well, and commit.
    RunContext lctx;
    lctx.interrupt = caller_hook;
    lctx.user = &hook;
    for (;;) {
        commit_ready();
        if (ended_) break;
        index_t g = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (taken_ < queued_) g = queue_[taken_++];
        }
        if (g >= 0) {
            if (beyond(g)) continue;
            hook.g = g;
            leaf(chain_state, g, lctx);
            continue;
        }
        // Every point up to the cutoff is finished or running on a worker.
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (finished_[committed_] == 0)
                done_cv_.wait_for(lock, std::chrono::milliseconds(20));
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
