// The grid driver of a path: every grid point of every path, on one thread
// or several, goes through the Pipeline below.
//
// Grid point g is an all-ones fit warm-started from the all-ones fit of
// g - 1 (with row warm starts, RunContext::row_warm_starts, the first point
// of a later row from the first point of the row before), then, at each tau
// level, the truncation passes on a copy of it from
// indicators reset to all ones. Nothing of the passes reaches a later grid
// point: the chain of all-ones fits is the path's only serial dependency,
// and the passes of each point and level (reading omega_l1/sigma_l1 block g,
// writing omega/sigma block t*G + g) are independent leaves. The calling
// thread runs the chain in grid order and queues each point's leaves. With
// workers (tasks on the call's pool, each with its own FitState) the leaves
// are taken by them in queue order; without, the calling thread runs each
// point's leaves right after its all-ones fit, which is the one-thread path.
// With row warm starts the unsplit points after the first are items that
// any thread takes, in grid order, once the fit of their warm start is
// done (a split point waits for its warm start on the calling thread), so
// the rows' chains run side by side, the second row's beside the first;
// with workers they are all queued before the first split point is fitted,
// so a row of split points does not hold up the unsplit rows after it. The
// one-thread path runs the items in grid order.
// A FitState carries nothing from one point to the next (see
// FitState::truncate_point), so every block has the bits of the one-thread
// path whichever thread computed it.
//
// The calling thread commits the finished points in grid order
// (commit_ready, the one place for this): reports, statuses, done,
// grid-point progress and the max_edges test. A max_edges stop lowers the
// cutoffs (the last point that counts at the first level, the end of the
// last whole row at the others); the chain and the leaves beyond them are
// abandoned, their blocks unspecified as the path's contract allows. Once
// the chain is done the calling thread takes leaves too.
//
// Only the calling thread calls the host's hooks: between the columns of
// its own sweeps (chain and leaves) and inside their column solves, at
// least every ThreadPool::kCallerPollMilliseconds while it waits, and,
// inside a split point, from split_blocks' own polling. Workers see an
// interrupt hook that reads the stop flag and the cutoffs. Without workers
// the sweeps and passes also report their progress.
//
// A split grid point (more than one component) is fitted whole on the
// calling thread by split_point on the pool's free workers, while the queued
// leaves keep running beside it: split points are the cheap, sparse start of
// a grid, the leaves pending then are few, and draining them first would
// leave cores idle. Its blocks are disjoint from every leaf's, so only the
// load, never the bits, is affected.
//
// Threads: the caller and ctx.threads - 1 workers, one FitState each; the
// leaves keep their bookkeeping on their own thread, the chain shares its
// out from p = 300 on (bookkeeping_threads) on further workers of the pool,
// oversubscribing the workers a little. A path of 2 x 2 points at p = 800,
// L = 3 on 4 cores: 114 s without the chain's bookkeeping threads, 110 s
// with them (the unthreaded pipeline at p = 400: 32.6 s, with them 31.4 s).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "estimate/drivers.h"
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
    Pipeline(const RunContext &ctx, ThreadPool &pool, const FitProblem &pr,
             const double *grid1, index_t N1, const double *grid2, index_t N2,
             const PathOptions &options, double *omega, double *sigma, double *omega_l1,
             double *sigma_l1, FitReport *reports, index_t *done)
        : ctx_(ctx), pool_(pool), pr_(pr), grid1_(grid1), grid2_(grid2), N2_(N2),
          G_(N1 * N2), T_(path_levels(options)), options_(options), omega_(omega),
          sigma_(sigma), omega_l1_(omega_l1), sigma_l1_(sigma_l1), reports_(reports),
          done_(done), block_(pr.L * pr.p * pr.p),
          chain_report_(static_cast<std::size_t>(G_)),
          leaf_report_(static_cast<std::size_t>(G_ * T_)),
          leaf_status_(static_cast<std::size_t>(G_ * T_), RunStatus::converged),
          finished_(static_cast<std::size_t>(G_ * T_), 0),
          queue_(static_cast<std::size_t>(G_ * T_)), cutoff_(G_ - 1), levels_cutoff_(G_ - 1),
          commit_reports_(static_cast<std::size_t>(T_)),
          commit_statuses_(static_cast<std::size_t>(T_)),
          split_statuses_(static_cast<std::size_t>(T_)),
          split_reports_(static_cast<std::size_t>(G_ * T_)),
          rows_(ctx.row_warm_starts && N2 > 1), items_(static_cast<std::size_t>(G_)),
          item_taken_(static_cast<std::size_t>(G_), 0), fitted_(static_cast<std::size_t>(G_), 0),
          ahead_(static_cast<std::size_t>(G_), Ahead::in_loop) {}
    bool ready() noexcept { return !options_.split || T_ == 1 || spare_.allocate(2 * block_); }

    // The whole grid: the chain and, when states is empty, every leaf on
    // caller; otherwise a worker per state.
    RunStatus run(FitState &caller, std::vector<std::unique_ptr<FitState>> &states) noexcept;

private:
    static bool caller_hook(void *user);
    static void caller_progress(void *user, const ProgressEvent &event);
    static bool worker_hook(void *user);
    static bool begin_level(void *user, index_t t);

    SweepProblem problem(const FitState &st, index_t g, index_t t) const noexcept {
        return st.problem(pr_.sample_cov, grid1_[g / N2_], grid2_[g % N2_],
                          path_tau(pr_, options_, t), pr_.pairs, pr_.graph_weights, pr_.tol);
    }
    bool step(FitState &st, Hook &hook) noexcept;
    void chain(FitState &st, Hook &hook) noexcept;
    // The grid point whose all-ones fit warm-starts point g > 0.
    index_t warm_from(index_t g) const noexcept {
        return rows_ && g >= N2_ && g % N2_ == 0 ? g - N2_ : g - 1;
    }
    bool warm_start(index_t from, double *om1, double *si1) const noexcept;
    bool all_ones(FitState &st, index_t g, const SweepRun &run) noexcept;
    void queue_item(index_t g) noexcept;
    index_t take_item(bool take) noexcept;
    void run_items(FitState &st, Hook &hook, const SweepRun &run, index_t until) noexcept;
    void item_done(index_t g, bool item) noexcept;
    bool split_grid_point(index_t g, const int *comp, index_t count, Hook &hook) noexcept;
    void run_queued(FitState &st, Hook &hook, const SweepRun &run) noexcept;
    void leaf(FitState &st, index_t q, const SweepRun &run) noexcept;
    void work(FitState &st) noexcept;
    void finish(index_t q, RunStatus s, const FitReport &r) noexcept;
    bool poll_host() noexcept;
    void commit_ready() noexcept;
    void commit_point(index_t g) noexcept;
    void halt() noexcept;
    // Whether level t of grid point g no longer counts.
    bool beyond(index_t g, index_t t) const noexcept {
        return stop_.load(std::memory_order_relaxed) ||
               g > (t == 0 ? cutoff_ : levels_cutoff_).load(std::memory_order_relaxed);
    }

    const RunContext &ctx_;
    ThreadPool &pool_;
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
    index_t queued_ = 0, taken_ = 0;       // under mutex_
    bool closed_ = false;                  // the chain has ended (under mutex_)

    std::atomic<bool> stop_{false};    // abandon everything: interrupt or error
    std::atomic<index_t> cutoff_;         // last grid point that counts at level 0
    std::atomic<index_t> levels_cutoff_;  // and at the other levels: whole rows
    std::mutex mutex_;
    std::condition_variable work_cv_;

    // Calling thread only.
    bool solo_ = true;      // no workers: the caller runs every leaf
    bool chained_ = false;  // the chain has run
    RunContext cctx_;       // the caller's context: its hook, and progress when solo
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

    // Row warm starts (RunContext::row_warm_starts): the all-ones fits of
    // unsplit points after the first, as items in grid order
    // that any thread takes once the fit of its warm start is done (under
    // mutex_); fitted_: the all-ones fit of a point is done or abandoned.
    const bool rows_;
    std::vector<index_t> items_;  // G entries
    std::vector<unsigned char> item_taken_, fitted_;
    index_t items_queued_ = 0, items_first_ = 0, items_done_ = 0;
    // Calling thread only: how the chain loop meets each point once the
    // points are screened ahead of it (chain()).
    enum class Ahead : unsigned char {
        in_loop,        // screened and fitted by the loop itself
        queued,         // unsplit, queued as an item before the loop
        split_pending,  // split, its components kept, still to be fitted by the loop
    };
    std::vector<Ahead> ahead_;
    std::condition_variable row_cv_;  // an item finished (the caller waits)
};

bool Pipeline::caller_hook(void *user) {
    Hook *h = static_cast<Hook *>(user);
    Pipeline *pl = h->pl;
    if (!pl->poll_host()) return true;
    pl->commit_ready();
    return pl->ended_ || pl->beyond(h->g, h->t);
}

void Pipeline::caller_progress(void *user, const ProgressEvent &event) {
    static_cast<Hook *>(user)->pl->ctx_.report(event);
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
    if (ctx_.stop_requested()) {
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
    }
    pool_.wake_caller();
}

// The finished prefix of the grid, in grid order.
void Pipeline::commit_ready() noexcept {
    std::vector<FitReport> &r = commit_reports_;
    std::vector<RunStatus> &s = commit_statuses_;
    while (!ended_) {
        const index_t g = committed_;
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
        commit_point(g);
    }
}

// Grid point g, fitted at every level that counts (reports and statuses in
// commit_reports_ and commit_statuses_): its reports, the statuses folded
// (an interruption or a failed allocation ends the grid; a non-finite point
// does not, as the exported path fits every point whatever the data; the
// other levels count once their row is whole), done, progress, and the
// max_edges stop: after the point that passes it, or, in the first row,
// after the row (the first row is completed unless
// options_.whole_first_row is false); the other levels keep whole rows.
void Pipeline::commit_point(index_t g) noexcept {
    const index_t a = g / N2_, b = g % N2_;
    for (index_t t = 0; t < T_; ++t) {
        const RunStatus s = commit_statuses_[t];
        if (reports_ != nullptr) reports_[t * G_ + g] = commit_reports_[t];
        if (t == 0) status_ = worse(status_, s);
        else row_levels_ = worse(row_levels_, s);
        if (s == RunStatus::interrupted || s == RunStatus::out_of_memory) {
            failure_ = s;
            ended_ = true;
            halt();
            return;
        }
    }
    ++committed_;
    if (done_ != nullptr) *done_ = committed_;
    ctx_.report({ProgressKind::grid_point, static_cast<long>(committed_),
                 static_cast<long>(G_), 0.0});
    if (options_.max_edges > 0 &&
        count_edges(omega_ + g * block_, pr_.p, pr_.L, options_.edge_tol) > options_.max_edges) {
        const index_t last = a > 0 || !options_.whole_first_row ? g : N2_ - 1;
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

// Split grid point g at every level, on the calling thread (its components
// on the pool's free workers); false when the chain ends there.
bool Pipeline::split_grid_point(index_t g, const int *comp, index_t count,
                                Hook &hook) noexcept {
    const index_t a = g / N2_, b = g % N2_;
    double *om1 = omega_l1_ + g * block_, *si1 = sigma_l1_ + g * block_;
    RunStatus *statuses = split_statuses_.data();
    FitReport *level_reports = split_reports_.data();
    // With exact zeros the warm start is made in the point's own blocks
    // (split_levels reads its start before it writes them, as at g = 0).
    const bool own = g == 0 || options_.exact_zeros;
    if (g > 0 && own && !warm_start(warm_from(g), om1, si1)) {
        for (index_t t = 0; t < T_; ++t)
            finish(g * T_ + t, RunStatus::out_of_memory, FitReport{});
        return false;
    }
    const RunStatus s0 = split_levels(
        cctx_, &pool_, pr_, options_, grid1_[a], grid2_[b], comp, count, g, G_,
        own ? om1 : omega_l1_ + warm_from(g) * block_,
        own ? si1 : sigma_l1_ + warm_from(g) * block_, omega_, sigma_, omega_l1_,
        sigma_l1_, spare_.data(), level_reports, statuses, begin_level, &hook);
    if (s0 == RunStatus::interrupted) return false;  // by the hook: stop or cutoff
    for (index_t t = 0; t < T_; ++t)
        if (statuses[t] != RunStatus::interrupted || s0 == RunStatus::out_of_memory)
            finish(g * T_ + t, statuses[t], level_reports[t * G_ + g]);
    return s0 != RunStatus::out_of_memory;
}

// The chain of all-ones fits in grid order, queueing each point's passes at
// every level (solo: running them at once); a split point is fitted whole
// here.
void Pipeline::chain(FitState &st, Hook &hook) noexcept {
    Buffer<int> comp;
    const bool split = options_.split && comp.allocate(pr_.p);  // spare_: ready()
    auto fail = [&](index_t g) {
        for (index_t t = 0; t < T_; ++t)
            finish(g * T_ + t, RunStatus::out_of_memory, FitReport{});
    };
    // The chain is the critical path while few leaves are queued (the start
    // of the grid, short grids): from p = 300 on it shares its bookkeeping
    // out as a one-thread fit would, beside the workers.
    const SweepRun run = sweep_run(cctx_, &pool_, st.p, st.L);
    // With workers and row warm starts, every unsplit point after the first
    // is queued as an item before any split point is fitted: a split point
    // holds the calling thread, and the unsplit rows behind it (whose first
    // point waits only for the row before's first point) would otherwise
    // start only once the chain loop reached them. The split points'
    // components from that screening are kept for the loop: p labels per
    // point, beside the L p x p blocks of four stacks the path holds per
    // point. Without the memory for them nothing is queued ahead (the same
    // fits, later).
    Buffer<int> kept;
    Buffer<index_t> kept_count;
    const bool ahead =
        rows_ && split && !solo_ && kept.allocate(G_ * pr_.p) && kept_count.allocate(G_);
    if (ahead) {
        for (index_t g = 1; g < G_; ++g) {
            int *labels = kept.data() + g * pr_.p;
            const index_t count =
                screen_components(pr_, grid1_[g / N2_], grid2_[g % N2_], labels);
            if (count < 0) break;  // the chain loop meets the failure again
            kept_count[g] = count;
            ahead_[static_cast<std::size_t>(g)] = count == 1 ? Ahead::queued : Ahead::split_pending;
            if (count == 1) queue_item(g);
        }
    }
    for (index_t g = 0; g < G_; ++g) {
        const Ahead seen = ahead_[static_cast<std::size_t>(g)];
        if (seen == Ahead::queued) continue;
        if (ended_ || beyond(g, 0)) break;
        hook.g = g;
        hook.t = 0;
        if (options_.split && !split) {  // no memory for the components
            fail(g);
            break;
        }
        const index_t a = g / N2_, b = g % N2_;
        index_t count = 1;
        const int *labels = comp.data();
        if (seen == Ahead::split_pending) {
            labels = kept.data() + g * pr_.p;
            count = kept_count[g];
        } else if (split) {
            count = screen_components(pr_, grid1_[a], grid2_[b], comp.data());
            if (count < 0) {
                fail(g);
                break;
            }
        }
        if (count > 1) {
            // Its warm start may be an item still running.
            if (rows_ && g > 0) run_items(st, hook, run, warm_from(g));
            if (ended_) break;
            const bool fitted = split_grid_point(g, labels, count, hook);
            ahead_[static_cast<std::size_t>(g)] = Ahead::in_loop;
            item_done(g, false);
            if (!fitted) break;
            if (solo_) commit_ready();
        } else if (rows_ && g > 0) {
            queue_item(g);
        } else {
            const bool fitted = all_ones(st, g, run);
            item_done(g, false);
            if (!fitted) break;
            if (solo_) run_queued(st, hook, run);
        }
    }
    // Split points the loop did not reach are abandoned, so that items
    // queued ahead that start from them are taken (and see the stop).
    if (ahead)
        for (index_t g = 1; g < G_; ++g)
            if (ahead_[static_cast<std::size_t>(g)] == Ahead::split_pending) item_done(g, false);
    if (rows_) run_items(st, hook, run, -1);  // every item queued
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    work_cv_.notify_all();
}

// The warm start of a grid point in its all-ones blocks (om1, si1): the
// all-ones fit of grid point `from`, with exact zeros when the path returns
// them (options.exact_zeros), i.e. the matrices the host gets for that
// point (the zeros do not depend on the unit: it is a power of 4). The
// leaves of `from` read its own blocks, which stay as fitted. False when
// scratch could not be obtained.
bool Pipeline::warm_start(index_t from, double *om1, double *si1) const noexcept {
    dmat_vcopy(static_cast<int>(block_), omega_l1_ + from * block_, om1);
    dmat_vcopy(static_cast<int>(block_), sigma_l1_ + from * block_, si1);
    if (!options_.exact_zeros) return true;
    const index_t b = (om1 - omega_l1_) / block_;
    return exact_zeros_of_blocks(omega_l1_, sigma_l1_, b, b + 1, pr_.p, pr_.L, options_.edge_tol);
}

// The all-ones fit of grid point g (not split) from its warm start, on any
// thread, and its leaves queued; false when the hook stopped it or (its
// levels then finished as out of memory) the warm start found no scratch.
bool Pipeline::all_ones(FitState &st, index_t g, const SweepRun &run) noexcept {
    double *om1 = omega_l1_ + g * block_, *si1 = sigma_l1_ + g * block_;
    if (g > 0 && !warm_start(warm_from(g), om1, si1)) {
        for (index_t t = 0; t < T_; ++t) finish(g * T_ + t, RunStatus::out_of_memory, FitReport{});
        return false;
    }
    FitReport r;
    if (!st.fit_all_ones(om1, si1, problem(st, g, 0), run, &r)) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        chain_report_[g] = r;
        for (index_t t = 0; t < T_; ++t) queue_[queued_++] = g * T_ + t;
    }
    if (T_ > 1 || rows_) work_cv_.notify_all();
    else work_cv_.notify_one();
    return true;
}

// Row warm starts: point g's all-ones fit offered to every thread.
void Pipeline::queue_item(index_t g) noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_[static_cast<std::size_t>(items_queued_++)] = g;
    }
    work_cv_.notify_all();
}

// The first item in grid order whose warm start is fitted, marked taken
// when take; -1 when none is (under mutex_).
index_t Pipeline::take_item(bool take) noexcept {
    while (items_first_ < items_queued_ && item_taken_[static_cast<std::size_t>(items_first_)])
        ++items_first_;
    for (index_t i = items_first_; i < items_queued_; ++i) {
        const index_t g = items_[static_cast<std::size_t>(i)];
        if (item_taken_[static_cast<std::size_t>(i)] ||
            !fitted_[static_cast<std::size_t>(warm_from(g))])
            continue;
        if (take) item_taken_[static_cast<std::size_t>(i)] = 1;
        return g;
    }
    return -1;
}

// The all-ones fit of point g (an item or not) is done or abandoned (every
// point after an abandoned one is abandoned too: the same stop or a lower
// cutoff).
void Pipeline::item_done(index_t g, bool item) noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fitted_[static_cast<std::size_t>(g)] = 1;
        if (item) ++items_done_;
    }
    row_cv_.notify_all();
    work_cv_.notify_all();
}

// The calling thread takes items (running their leaves at once when solo)
// and otherwise waits, polling the host and committing meanwhile, until
// point `until` is fitted (-1: every item queued is done) or the grid has
// ended.
void Pipeline::run_items(FitState &st, Hook &hook, const SweepRun &run,
                         index_t until) noexcept {
    auto finished = [&] {
        return until >= 0 ? fitted_[static_cast<std::size_t>(until)] != 0
                          : items_done_ == items_queued_;
    };
    for (;;) {
        index_t g = -1;
        bool all = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            all = finished();
            if (!all) g = take_item(true);
        }
        if (all || ended_) return;
        if (g >= 0) {
            hook.g = g;
            hook.t = 0;
            if (!beyond(g, 0) && all_ones(st, g, run) && solo_) run_queued(st, hook, run);
            item_done(g, true);
            continue;
        }
        {
            std::unique_lock<std::mutex> lock(mutex_);
            row_cv_.wait_for(lock, std::chrono::milliseconds(ThreadPool::kCallerPollMilliseconds),
                             [&] { return finished() || take_item(false) >= 0; });
        }
        poll_host();
        commit_ready();
    }
}

// Solo: the leaves just queued, in order, on the calling thread, then the
// commit of their point.
void Pipeline::run_queued(FitState &st, Hook &hook, const SweepRun &run) noexcept {
    for (;;) {
        index_t q;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (taken_ >= queued_) break;
            q = queue_[taken_++];
        }
        hook.g = q / T_;
        hook.t = q % T_;
        if (!beyond(hook.g, hook.t)) leaf(st, q, run);
    }
    commit_ready();
}

// The truncation passes of leaf q (level t of grid point g) on the state st.
void Pipeline::leaf(FitState &st, index_t q, const SweepRun &run) noexcept {
    const index_t g = q / T_, t = q % T_;
    FitReport r;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        r = chain_report_[g];
    }
    st.reset_indicators();
    const RunStatus s = st.truncate_point(
        omega_l1_ + g * block_, sigma_l1_ + g * block_, omega_ + (t * G_ + g) * block_,
        sigma_ + (t * G_ + g) * block_, problem(st, g, t), options_.max_pass, run, &r);
    if (s == RunStatus::interrupted) return;  // stopped or beyond the cutoff
    finish(q, s, r);
}

// A worker: leaves in queue order until the chain has ended and the queue
// is empty, or the grid is abandoned.
void Pipeline::work(FitState &st) noexcept {
    Hook hook{this, 0, 0};
    RunContext wctx = solver_settings(ctx_);
    wctx.interrupt = worker_hook;
    wctx.user = &hook;
    SweepRun run;
    run.ctx = &wctx;
    for (;;) {
        index_t q;
        bool item = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_cv_.wait(lock, [&] {
                return stop_.load() || taken_ < queued_ || take_item(false) >= 0 || closed_;
            });
            if (stop_.load()) return;
            q = take_item(true);  // the critical path first
            if (q >= 0) {
                item = true;
            } else if (taken_ >= queued_) {
                return;
            } else {
                q = queue_[taken_++];
            }
        }
        if (item) {
            hook.g = q;
            hook.t = 0;
            if (!beyond(q, 0)) all_ones(st, q, run);
            item_done(q, true);
            continue;
        }
        hook.g = q / T_;
        hook.t = q % T_;
        if (beyond(hook.g, hook.t)) continue;
        leaf(st, q, run);
    }
}

// The calling thread's share beside the workers: first the chain, then
// leaves still queued, committing as points finish; false when it has
// nothing to do until a worker finishes a leaf, and once the grid has ended
// (the workers are then told to leave).
bool Pipeline::step(FitState &st, Hook &hook) noexcept {
    if (!chained_) {
        chained_ = true;
        chain(st, hook);
        return true;
    }
    commit_ready();
    if (ended_) {
        halt();
        return false;
    }
    index_t q = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (taken_ < queued_) q = queue_[taken_++];
    }
    if (q >= 0) {
        hook.g = q / T_;
        hook.t = q % T_;
        SweepRun run;
        run.ctx = &cctx_;
        if (!beyond(hook.g, hook.t)) leaf(st, q, run);
        return true;
    }
    // Every leaf that counts is finished or running on a worker.
    poll_host();
    return false;
}

RunStatus Pipeline::run(FitState &caller, std::vector<std::unique_ptr<FitState>> &states) noexcept {
    Hook hook{this, 0, 0};
    solo_ = states.empty();
    cctx_ = solver_settings(ctx_);
    cctx_.threads = ctx_.threads;
    cctx_.interrupt = caller_hook;
    cctx_.progress = solo_ && ctx_.progress != nullptr ? caller_progress : nullptr;
    cctx_.user = &hook;
    auto task = [&](index_t w, int) noexcept { work(*states[w]); };
    auto own = [&]() noexcept { return step(caller, hook); };
    pool_.run_beside(static_cast<index_t>(states.size()), task, own);
    return failure_ != RunStatus::converged ? failure_ : status_;
}

}  // namespace

RunStatus grid_path(const RunContext &ctx, ThreadPool *pool, const FitProblem &pr,
                    const double *lambda1_grid, index_t N1, const double *lambda2_grid,
                    index_t N2, const PathOptions &options, double *omega, double *sigma,
                    double *omega_l1, double *sigma_l1, FitReport *reports, index_t *done,
                    bool exits, index_t workers) noexcept {
    try {
        if (done != nullptr) *done = 0;
        const int p = static_cast<int>(pr.p), L = static_cast<int>(pr.L),
                  M = static_cast<int>(pr.M);
        FitState caller;
        if (!caller.allocate(p, L, M, exits, ctx.solve_to_tol)) return RunStatus::out_of_memory;
        ThreadPool none;
        ThreadPool &threads = pool != nullptr ? *pool : none;
        if (workers > 0) threads.reserve(threads.busy() + static_cast<int>(workers) + 1);
        // One state per worker the pool could start; a worker costs a
        // state's memory (about four stacks with its pass history), small
        // beside the path's 4 G stacks. Fewer workers when memory runs short.
        const index_t wanted = std::min<index_t>(workers, threads.size() - 1 - threads.busy());
        std::vector<std::unique_ptr<FitState>> states;
        for (index_t w = 0; w < wanted; ++w) {
            std::unique_ptr<FitState> st(new FitState);
            if (!st->allocate(p, L, M, exits, ctx.solve_to_tol)) break;
            states.push_back(std::move(st));
        }
        Pipeline pl(ctx, threads, pr, lambda1_grid, N1, lambda2_grid, N2, options, omega,
                    sigma, omega_l1, sigma_l1, reports, done);
        if (!pl.ready()) return RunStatus::out_of_memory;
        return pl.run(caller, states);
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

}  // namespace vorn
