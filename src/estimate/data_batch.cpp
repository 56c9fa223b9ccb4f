// Grid points of a path from data fitted side by side (DataPath::fit_batch
// of host_api.h): an item starts as soon as the fit it starts from and the
// items its condition reads are done, on the threads free then, so that a
// row's chain runs beside the row before's once that row's first point is
// fitted. Each item's fit is the one point-by-point fitting gives (the same
// start, the same levels), whatever the threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "estimate/host_api.h"

namespace vorn {

namespace {

enum class Phase : unsigned char { waiting, running, done };

struct Batch;

// An item's fit is interrupted when the batch stops or the grid ends before
// it; run on the calling thread (no worker started) it also polls the host.
struct ItemHook {
    Batch *batch;
    index_t key;
};

struct Batch {
    const RunContext &ctx;
    const DataItem *items;
    index_t count;
    double max_edges;
    std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<index_t> end;        // the items after end are not needed
    std::atomic<bool> stop{false};   // interrupted
    std::vector<Phase> phase;
    std::vector<index_t> users;      // items still to start from an item's fit
    std::vector<DataFit> fits;       // an item's first level, while it has users
    std::vector<ItemHook> hooks;
    std::unique_ptr<std::atomic<bool>[]> dropped;  // a probe whose condition failed
    std::vector<char> decided;                     // a probe's condition read
    index_t finished = 0;
    int free_threads = 0, running = 0;
    // Progress (calling thread only): the first item not yet read for it,
    // and the grid points reported of all the batch's points.
    index_t next_report = 0;
    long reported = 0, points = 0;

    Batch(const RunContext &c, const DataItem *it, index_t n, double cap)
        : ctx(c), items(it), count(n), max_edges(cap), end(n) {}

    bool needed(index_t i) const noexcept { return !stop.load() && i <= end.load(); }
    void end_at(index_t i) noexcept {
        index_t e = end.load();
        while (i < e && !end.compare_exchange_weak(e, i)) {
        }
    }
};

bool item_interrupt(void *user) noexcept {
    ItemHook &h = *static_cast<ItemHook *>(user);
    Batch &b = *h.batch;
    if (std::this_thread::get_id() == b.caller && b.ctx.interrupt != nullptr &&
        b.ctx.interrupt(b.ctx.user))
        b.stop.store(true);
    return !b.needed(h.key) || b.dropped[static_cast<std::size_t>(h.key)].load();
}

// Group k's part of result `which` of fit as compressed columns.
void compact(const DataFit &fit, DataResult which, index_t k, DataCsc &out) {
    const index_t p = fit.p(), nz = fit.nonzeros(which, k);
    if (nz > static_cast<index_t>(std::numeric_limits<int>::max())) {
        out.ok = false;
        return;
    }
    out.colptr.resize(static_cast<std::size_t>(p) + 1);
    out.rows.resize(static_cast<std::size_t>(nz));
    out.x.resize(static_cast<std::size_t>(nz));
    fit.csc(which, k, out.colptr.data(), out.rows.data(), out.x.data());
}

// The edges of the groups' omega parts (level 0) by the edge rule at tol.
index_t count_edges(const DataItemResult &r, index_t L, index_t p, double tol) {
    std::vector<EdgeMatrix> m(static_cast<std::size_t>(L));
    std::vector<std::vector<double>> d(static_cast<std::size_t>(L));
    std::vector<std::vector<index_t>> slot(static_cast<std::size_t>(L));
    std::vector<double *> dp(static_cast<std::size_t>(L));
    std::vector<index_t *> sp(static_cast<std::size_t>(L));
    std::vector<index_t> cnt(static_cast<std::size_t>(L), 0);
    for (index_t k = 0; k < L; ++k) {
        const DataCsc &c = r.omega[static_cast<std::size_t>(k)];
        if (!c.ok) return -1;
        m[k].p = p;
        m[k].colptr = c.colptr.data();
        m[k].rows = c.rows.data();
        m[k].x = c.x.data();
        d[k].resize(static_cast<std::size_t>(p));
        slot[k].resize(static_cast<std::size_t>(p));
        dp[k] = d[k].data();
        sp[k] = slot[k].data();
    }
    edge_counts(m.data(), L, tol, 1, dp.data(), sp.data(), cnt.data());
    index_t total = 0;
    for (const index_t c : cnt) total += c;
    return total;
}

}  // namespace

RunStatus DataPath::fit_batch(const RunContext &ctx, const DataItem *items, index_t count,
                              const double *taus, index_t T, double tol, int max_pass,
                              double edge_tol, double count_tol, double max_edges,
                              DataItemResult *out) noexcept {
    for (index_t i = 0; i < count; ++i) out[i] = DataItemResult{};
    if (!screened_) return RunStatus::out_of_memory;
    for (index_t i = 0; i < count; ++i) {
        const DataItem &it = items[i];
        if (it.start >= i || it.start < DataItem::kStartRow || it.cond_begin < 0 ||
            it.cond_end > i || it.hint_begin < 0 || it.hint_end > i)
            return RunStatus::out_of_memory;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto since = [&]() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    if (pending_) {
        (pending_row_ ? row_ : last_) = std::move(levels_[0]);
        last_is_row_ = pending_row_;
        pending_ = false;
    }
    try {
        Batch b(ctx, items, count, max_edges);
        // Joined before b goes, however the call leaves.
        struct Workers {
            std::vector<std::thread> threads;
            ~Workers() {
                for (std::thread &w : threads) w.join();
            }
        } pool;
        std::vector<std::thread> &workers = pool.threads;
        b.phase.assign(static_cast<std::size_t>(count), Phase::waiting);
        b.users.assign(static_cast<std::size_t>(count), 0);
        b.fits.resize(static_cast<std::size_t>(count));
        b.hooks.resize(static_cast<std::size_t>(count));
        b.dropped.reset(new std::atomic<bool>[static_cast<std::size_t>(count)]);
        b.decided.assign(static_cast<std::size_t>(count), 0);
        for (index_t i = 0; i < count; ++i) {
            b.dropped[static_cast<std::size_t>(i)].store(false);
            b.hooks[i] = ItemHook{&b, i};
            if (items[i].start >= 0) ++b.users[static_cast<std::size_t>(items[i].start)];
            if (items[i].cond_begin >= items[i].cond_end) ++b.points;
        }
        const int threads = std::max(1, ctx.threads);
        b.free_threads = threads;
        const auto probe = [&](index_t i) { return items[i].cond_begin < items[i].cond_end; };
        // Item i's fit at its levels into out[i], on `share` threads.
        const auto fit_item = [&](index_t i, int share) {
            const DataItem &it = items[i];
            DataItemResult &r = out[i];
            RunContext c = ctx;
            c.threads = share;
            c.interrupt = item_interrupt;
            c.progress = nullptr;
            c.user = &b.hooks[static_cast<std::size_t>(i)];
            const DataFit *from = it.start >= 0 ? &b.fits[static_cast<std::size_t>(it.start)]
                                  : it.start == DataItem::kStartRow ? &row_
                                                                     : nullptr;
            const index_t levels = probe(i) ? 1 : T;
            r.status.assign(static_cast<std::size_t>(levels), RunStatus::out_of_memory);
            r.report.assign(static_cast<std::size_t>(levels), FitReport{});
            r.omega.resize(static_cast<std::size_t>(levels * L_));
            r.state = DataItemResult::fitted;
            // The point's components, found once for its levels (end_ is
            // only read while the batch runs).
            Components found;
            const Components *known = &end_;
            if (!end_.at(it.lambda1, it.lambda2)) {
                const RunStatus s = find_components(it.lambda1, it.lambda2, found);
                if (s != RunStatus::converged) {
                    r.status.assign(static_cast<std::size_t>(levels), s);
                    r.state = DataItemResult::failed;
                    return;
                }
                known = &found;
            }
            DataFit first, fit;
            for (index_t t = 0; t < levels; ++t) {
                DataFit &f = t == 0 ? first : fit;
                const RunStatus s =
                    fit_data_point(c, problem(taus[t], tol), entries_, it.lambda1, it.lambda2,
                                   max_pass, edge_tol, from, f, known->labels.data(), known->count,
                                   variances());
                r.status[t] = s;
                r.report[t] = f.report;
                if (s != RunStatus::converged && s != RunStatus::limit_reached) {
                    r.state = DataItemResult::failed;
                    return;
                }
                for (index_t k = 0; k < L_; ++k)
                    compact(f, DataResult::omega, k, r.omega[static_cast<std::size_t>(t * L_ + k)]);
                if (t > 0) continue;
                r.omega_l1.resize(static_cast<std::size_t>(L_));
                for (index_t k = 0; k < L_; ++k)
                    compact(f, DataResult::omega_l1, k, r.omega_l1[static_cast<std::size_t>(k)]);
                if (f.p() == p_)
                    r.components.assign(f.components(), f.components() + p_);
                r.edges = count_edges(r, L_, p_, count_tol);
            }
            if (b.users[static_cast<std::size_t>(i)] > 0)
                b.fits[static_cast<std::size_t>(i)] = std::move(first);
        };
        // Whether the items [from, to) are done, and the most edges of one.
        const auto read = [&](index_t from, index_t to, index_t &most) {
            most = 0;
            for (index_t j = from; j < to; ++j) {
                if (b.phase[j] != Phase::done) return false;
                most = std::max(most, out[j].edges);
            }
            return true;
        };
        // Whether a finished item among a probe's hint items has more than
        // an eighth of the cap (under the lock).
        const auto hinted = [&](const DataItem &it) {
            for (index_t j = it.hint_begin; j < it.hint_end; ++j)
                if (b.phase[j] == Phase::done && static_cast<double>(out[j].edges) > max_edges / 8)
                    return true;
            return false;
        };
        // Whether a probe before item i is being fitted: it is likely to end
        // the grid before i, whose fit then waits (under the lock).
        const auto probe_running = [&](index_t i) {
            for (index_t j = 0; j < i; ++j)
                if (probe(j) && b.phase[j] == Phase::running) return true;
            return false;
        };
        // A probe's condition once its items are done (under the lock): a
        // fitted probe then ends the grid or is not needed; a running one
        // whose condition fails is dropped.
        const auto decide = [&]() {
            for (index_t i = 0; i < count; ++i) {
                index_t most = 0;
                if (!probe(i) || b.phase[i] == Phase::waiting || b.decided[i] ||
                    !read(items[i].cond_begin, items[i].cond_end, most))
                    continue;
                const bool holds = max_edges > 0 && static_cast<double>(most) > max_edges / 2;
                if (b.phase[i] == Phase::running) {
                    if (!holds) b.dropped[static_cast<std::size_t>(i)].store(true);
                    continue;
                }
                b.decided[i] = 1;
                DataItemResult &r = out[i];
                if (!holds) {
                    r = DataItemResult{};
                    r.state = DataItemResult::not_needed;
                } else if (r.state == DataItemResult::failed ||
                           (r.state == DataItemResult::fitted &&
                            static_cast<double>(r.edges) > max_edges)) {
                    b.end_at(i);
                }
            }
        };
        // Finishes item i unfitted or not needed (under the lock).
        const auto skip = [&](index_t i, DataItemResult::State state) {
            b.phase[i] = Phase::done;
            out[i].state = state;
            b.decided[i] = 1;
            ++b.finished;
            const index_t s = items[i].start;
            if (s >= 0 && --b.users[static_cast<std::size_t>(s)] == 0)
                b.fits[static_cast<std::size_t>(s)] = DataFit{};
        };
        // Reports the grid points kept so far on the calling thread, in grid
        // order (the lock held on entry and exit, released around the host's
        // calls). An item is read once it and every item before it are done
        // and every probe among them decided: the grid's end can then only
        // fall after it, so a point reported is never one discarded later.
        // A probe is no grid point, nor is a failed item (the grid ends at
        // it and the host raises its status).
        const auto report_kept = [&](std::unique_lock<std::mutex> &lock) {
            if (ctx.progress == nullptr) return;
            long fresh = 0;
            while (b.next_report < count && !b.stop.load()) {
                const index_t i = b.next_report;
                if (b.phase[i] != Phase::done || (probe(i) && !b.decided[i])) break;
                if (i > b.end.load()) {
                    b.next_report = count;
                    break;
                }
                if (!probe(i) && out[i].state == DataItemResult::fitted) ++fresh;
                ++b.next_report;
            }
            if (fresh == 0) return;
            lock.unlock();
            for (; fresh > 0; --fresh)
                ctx.report(ProgressEvent{ProgressKind::grid_point, ++b.reported, b.points, 0.0});
            lock.lock();
        };
        // Takes items until every one is finished: the first waiting one (in
        // grid order) whose start and condition are done, when a thread is
        // free; items the grid no longer needs are finished unfitted.
        const auto work = [&]() noexcept {
            std::unique_lock<std::mutex> lock(b.mutex);
            while (b.finished < count) {
                index_t take = -1, ready = 0;
                for (index_t i = 0; i < count; ++i) {
                    if (b.phase[i] != Phase::waiting) continue;
                    const DataItem &it = items[i];
                    const index_t s = it.start;
                    if (!b.needed(i)) {
                        skip(i, DataItemResult::not_fitted);
                        continue;
                    }
                    if (s >= 0 && b.phase[s] != Phase::done) continue;
                    if (probe(i)) {
                        index_t most = 0;
                        if (max_edges <= 0 || read(it.cond_begin, it.cond_end, most)) {
                            if (!(max_edges > 0 && static_cast<double>(most) > max_edges / 2)) {
                                skip(i, DataItemResult::not_needed);
                                continue;
                            }
                        } else if (!hinted(it)) {
                            continue;
                        }
                    } else if (probe_running(i)) {
                        continue;
                    }
                    if (take < 0) take = i; else ++ready;
                }
                if (b.finished == count) break;
                if (take < 0 || b.free_threads == 0) {
                    b.changed.wait(lock);
                    continue;
                }
                const int parts = std::min<index_t>(threads, b.running + 1 + ready);
                const int share = std::min(b.free_threads, std::max(1, threads / parts));
                b.phase[take] = Phase::running;
                b.free_threads -= share;
                ++b.running;
                lock.unlock();
                bool ends = false;
                const double began = since();
                try {
                    fit_item(take, share);
                    out[take].began = began;
                    out[take].ended = since();
                    out[take].threads = share;
                    const DataItemResult &r = out[take];
                    // A probe ends the grid once its condition is read.
                    ends = !probe(take) &&
                           (r.state == DataItemResult::failed ||
                            (r.state == DataItemResult::fitted && items[take].cap &&
                             max_edges > 0 && static_cast<double>(r.edges) > max_edges));
                    if (r.state == DataItemResult::failed && !r.status.empty() &&
                        std::find(r.status.begin(), r.status.end(), RunStatus::interrupted) !=
                            r.status.end() &&
                        !b.needed(take))
                        ends = false;  // stopped because it was no longer needed
                } catch (...) {
                    out[take].state = DataItemResult::failed;
                    out[take].status.assign(1, RunStatus::out_of_memory);
                    ends = !probe(take);
                }
                if (ends) b.end_at(take);
                lock.lock();
                b.phase[take] = Phase::done;
                ++b.finished;
                b.free_threads += share;
                --b.running;
                const index_t s = items[take].start;
                if (s >= 0 && --b.users[static_cast<std::size_t>(s)] == 0)
                    b.fits[static_cast<std::size_t>(s)] = DataFit{};
                decide();
                b.changed.notify_all();
                if (std::this_thread::get_id() == b.caller) report_kept(lock);
            }
            b.changed.notify_all();
        };
        const int wanted = static_cast<int>(std::min<index_t>(threads, count));
        for (int w = 0; w < wanted; ++w) {
            try {
                workers.emplace_back(work);
            } catch (...) {
                break;
            }
        }
        if (workers.empty()) {
            work();
            std::unique_lock<std::mutex> lock(b.mutex);
            report_kept(lock);
        } else {
            // The calling thread polls the host while the workers fit.
            std::unique_lock<std::mutex> lock(b.mutex);
            while (b.finished < count) {
                b.changed.wait_for(lock, std::chrono::milliseconds(20));
                report_kept(lock);
                if (ctx.interrupt != nullptr) {
                    lock.unlock();
                    const bool stop = ctx.interrupt(ctx.user);
                    lock.lock();
                    if (stop) {
                        b.stop.store(true);
                        b.changed.notify_all();
                    }
                }
            }
            report_kept(lock);
        }
        for (std::thread &w : workers) w.join();
        workers.clear();
        // Items after the grid's end (or all of them after a stop) are not
        // results, whenever they were fitted.
        const index_t e = b.stop.load() ? -1 : b.end.load();
        for (index_t i = e + 1; i < count; ++i) out[i] = DataItemResult{};
        return b.stop.load() ? RunStatus::interrupted : RunStatus::converged;
    } catch (...) {
        return RunStatus::out_of_memory;
    }
}

}  // namespace vorn
