#include "kernel/thread_pool.h"

#include "kernel/dense_kernels.h"

#include <chrono>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vorn {

namespace {

// Long enough for the caller's wait at the end of a round (and a worker
// between rounds that follow closely) to end without a sleep and a wake-up,
// short enough not to matter once the pool is idle (a column subproblem
// between two rounds takes about a millisecond at p = 300).
constexpr long kSpinNanoseconds = 100000;
std::atomic<long> spin_setting{kSpinNanoseconds};

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

using Clock = std::chrono::steady_clock;

// Spins until ready() or spin_ns have passed (the clock is read every 64
// rounds); returns ready().
template <typename Ready>
bool spin_until(Ready ready, long spin_ns) noexcept {
    if (ready()) return true;
    if (spin_ns <= 0) return false;
    const Clock::time_point end = Clock::now() + std::chrono::nanoseconds(spin_ns);
    for (;;) {
        for (int r = 0; r < 64; ++r) {
            cpu_relax();
            if (ready()) return true;
        }
        if (Clock::now() >= end) return ready();
    }
}

// Waits for work that threads already running will finish: spins, and
// gives the core away if the system took theirs.
template <typename Ready>
void wait_running(Ready ready) noexcept {
    while (!spin_until(ready, 20000)) std::this_thread::yield();
}

}  // namespace

void ThreadPool::set_spin_nanoseconds(long ns) noexcept {
    spin_setting.store(ns > 0 ? ns : 0);
}

ThreadPool::ThreadPool(int threads) noexcept : spin_ns_(spin_setting.load()) {
    stage_done_[0].store(0);
    stage_done_[1].store(0);
    const int wanted = threads - 1 < kMaxWorkers ? threads - 1 : kMaxWorkers;
    const bool own = own_kernels();  // the workers compute as this thread does
    for (int t = 0; t < wanted; ++t) {
        try {
            threads_[workers_] = std::thread([this, own] {
                OwnKernels scope(own);
                work();
            });
        } catch (...) {
            break;  // run with the workers that did start
        }
        ++workers_;
    }
}

ThreadPool::~ThreadPool() {
    quit_.store(true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
    }
    start_.notify_all();
    for (int t = 0; t < workers_; ++t) threads_[t].join();
}

// Indices in order, so every index of a stage is taken (by a running
// thread) before any of the next: waiting for them cannot wait on a
// sleeper. A stage waits for the one before, which waited for its own.
void ThreadPool::take_indices() noexcept {
    for (;;) {
        const std::ptrdiff_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_) return;
        const int stage = i < ends_[0] ? 0 : i < ends_[1] ? 1 : 2;
        if (stage > 0) {
            const std::ptrdiff_t size = ends_[stage - 1] - (stage == 2 ? ends_[0] : 0);
            std::atomic<std::ptrdiff_t> &before = stage_done_[stage - 1];
            wait_running([&] { return before.load(std::memory_order_acquire) >= size; });
        }
        task_(context_, i);
        if (stage < 2) stage_done_[stage].fetch_add(1, std::memory_order_acq_rel);
        if (done_.fetch_add(1) == count_ - 1 && caller_waits_.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_.notify_one();
        }
    }
}

// Sleeping: the worker counts itself in sleepers_ and then tests round_,
// run() opens the round and then tests sleepers_ (all sequentially
// consistent), so at least one of them sees the other; the notification is
// sent under the mutex, after the worker is waiting. Joining: the worker
// counts itself in joined_ and then checks that its round is still open,
// the caller closes the round and then waits for joined_ to fall to 0.
// Finishing: the last index done raises done_ and then tests caller_waits_,
// the caller sets caller_waits_ and then tests done_.
void ThreadPool::work() noexcept {
    unsigned long seen = 0;  // the last round this worker looked at
    for (;;) {
        unsigned long r = 0;
        auto ready = [&] {
            if (quit_.load()) return true;
            r = round_.load();
            return (r & 1) != 0 && r != seen;
        };
        if (!spin_until(ready, spin_ns_)) {
            std::unique_lock<std::mutex> lock(mutex_);
            sleepers_.fetch_add(1);
            start_.wait(lock, ready);
            sleepers_.fetch_sub(1);
        }
        if (quit_.load()) return;
        seen = r;
        joined_.fetch_add(1);
        if (round_.load() == r) take_indices();
        joined_.fetch_sub(1);
    }
}

void ThreadPool::run(std::ptrdiff_t a, std::ptrdiff_t b, std::ptrdiff_t n, Task task,
                     void *context) noexcept {
    if (n <= 0) return;
    if (workers_ == 0 || n == 1) {
        for (std::ptrdiff_t i = 0; i < n; ++i) task(context, i);
        return;
    }
    task_ = task;
    context_ = context;
    count_ = n;
    ends_[0] = a;
    ends_[1] = b;
    next_.store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    stage_done_[0].store(0, std::memory_order_relaxed);
    stage_done_[1].store(0, std::memory_order_relaxed);
    ++rounds_;
    round_.store(2 * rounds_ + 1);  // opens the round, publishing the above
    if (sleepers_.load() > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        start_.notify_all();
    }
    take_indices();
    // Every index is taken; the ones left run on awake workers.
    auto done = [&] { return done_.load() == n; };
    if (!spin_until(done, spin_ns_)) {
        std::unique_lock<std::mutex> lock(mutex_);
        caller_waits_.store(true);
        finished_.wait(lock, done);
        caller_waits_.store(false);
    }
    round_.store(2 * rounds_);  // closes it: a worker waking now leaves it
    wait_running([&] { return joined_.load() == 0; });
}

}  // namespace vorn
