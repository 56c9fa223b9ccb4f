// The call's worker pool (thread_pool.h): fork-join rounds and tasks beside
// a polling caller. The waiting policy is the first block below: how long a
// thread spins before it sleeps, and how the caller waits between steps.
#include "kernel/thread_pool.h"

#include <algorithm>
#include <chrono>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "kernel/dense_kernels.h"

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

// How long a worker spins before its next sleep, from how long it waited
// last time (from wait_start until it found work): a wait that outlasted
// the spin would have ended in a sleep anyway, and its spin only took a
// core from the calling thread's solve and from other processes, so after
// one the worker sleeps at once; after a shorter wait (rounds that follow
// closely, as while every column shares its bookkeeping) it spins again.
long spin_after_wait(long spin_ns, Clock::time_point wait_start) noexcept {
    if (spin_ns <= 0) return 0;
    return Clock::now() - wait_start <= std::chrono::nanoseconds(spin_ns) ? spin_ns : 0;
}

// Waits for work that threads already running will finish: spins, and
// gives the core away if the system took theirs.
template <typename Ready>
void wait_running(Ready ready) noexcept {
    while (!spin_until(ready, 20000)) std::this_thread::yield();
}

// The calling thread between two steps of run_beside: asleep until ready()
// or kCallerPollMilliseconds pass (its tasks are long; a spin would only
// take a core from them).
template <typename Ready>
void wait_caller(std::mutex &mutex, std::condition_variable &cv, std::atomic<bool> &sleeps,
                 Ready ready) noexcept {
    std::unique_lock<std::mutex> lock(mutex);
    sleeps.store(true);
    cv.wait_for(lock, std::chrono::milliseconds(ThreadPool::kCallerPollMilliseconds), ready);
    sleeps.store(false);
}

}  // namespace

void ThreadPool::set_spin_nanoseconds(long ns) noexcept {
    spin_setting.store(ns > 0 ? ns : 0);
}

ThreadPool::ThreadPool(int threads) noexcept : spin_ns_(spin_setting.load()) {
    stage_done_[0].store(0);
    stage_done_[1].store(0);
    reserve(threads);
}

void ThreadPool::reserve(int threads) noexcept {
    const int wanted = threads - 1 < kMaxWorkers ? threads - 1 : kMaxWorkers;
    const bool own = own_kernels();  // the workers compute as this thread does
    while (workers_ < wanted) {
        const int slot = workers_ + 1;
        try {
            threads_[workers_] = std::thread([this, slot, own] {
                OwnKernels scope(own);
                work(slot);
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
// A job's tasks are found the same way as a round (job_ready in ready()).
void ThreadPool::work(int slot) noexcept {
    unsigned long seen = 0;  // the last round this worker looked at
    long spin = spin_ns_;    // this wait's spin (spin_after_wait)
    for (;;) {
        auto ready = [&] {
            if (quit_.load() || job_ready()) return true;
            const unsigned long r = round_.load();
            return (r & 1) != 0 && r != seen;
        };
        const Clock::time_point wait_start = Clock::now();
        if (!spin_until(ready, spin)) {
            std::unique_lock<std::mutex> lock(mutex_);
            sleepers_.fetch_add(1);
            start_.wait(lock, ready);
            sleepers_.fetch_sub(1);
        }
        spin = spin_after_wait(spin_ns_, wait_start);
        if (quit_.load()) return;
        if (take_job_task(slot)) continue;
        const unsigned long r = round_.load();
        if ((r & 1) == 0 || r == seen) continue;
        seen = r;
        joined_.fetch_add(1);
        if (round_.load() == r && seats_.fetch_sub(1) > 0) take_indices();
        joined_.fetch_sub(1);
    }
}

bool ThreadPool::job_ready() const noexcept {
    for (const Job &j : jobs_)
        if (j.open.load() && j.next.load() < j.count.load()) return true;
    return false;
}

// One task of the newest open job that has one left; false when none.
bool ThreadPool::take_job_task(int slot) noexcept {
    for (int d = kMaxJobs - 1; d >= 0; --d) {
        Job &j = jobs_[d];
        if (!j.open.load()) continue;
        j.users.fetch_add(1);
        bool ran = false;
        if (j.open.load()) {
            const std::ptrdiff_t i = j.next.fetch_add(1);
            if (i < j.count.load()) {
                j.task(j.context, i, slot);
                j.done.fetch_add(1);
                ran = true;
            }
        }
        j.users.fetch_sub(1);
        if (ran) {
            wake_caller();
            return true;
        }
    }
    return false;
}

void ThreadPool::wake_caller() noexcept {
    wakes_.fetch_add(1);
    if (caller_sleeps_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        caller_.notify_one();
    }
}

// Workers the open jobs leave free: each job's tasks may hold as many; a
// job with none to spare runs on the calling thread, so a step never waits
// for tasks that no worker can take.
void ThreadPool::beside(std::ptrdiff_t n, JobTask task, void *context, Step step,
                        void *step_context) noexcept {
    if (depth_ == kMaxJobs || workers_ - busy_ <= 0) {
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            step(step_context);
            task(context, i, 0);
        }
        while (step(step_context)) {
        }
        return;
    }
    Job &j = jobs_[depth_++];
    busy_ += n;
    j.task = task;
    j.context = context;
    j.count.store(n);
    j.next.store(0);
    j.done.store(0);
    j.open.store(true);  // publishes the above
    if (sleepers_.load() > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        start_.notify_all();
    }
    for (;;) {
        // A last step follows the last task.
        const unsigned long seen = wakes_.load();
        const bool all_done = j.done.load() == n;
        if (step(step_context)) continue;
        if (all_done) break;
        wait_caller(mutex_, caller_, caller_sleeps_, [&] { return wakes_.load() != seen; });
    }
    j.open.store(false);
    wait_running([&] { return j.users.load() == 0; });
    busy_ -= n;
    --depth_;
}

void ThreadPool::run(std::ptrdiff_t a, std::ptrdiff_t b, std::ptrdiff_t n, int threads,
                     Task task, void *context) noexcept {
    if (n <= 0) return;
    const int seats = threads - 1 < workers_ ? threads - 1 : workers_;
    if (seats <= 0 || n == 1) {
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
    seats_.store(seats, std::memory_order_relaxed);
    ++rounds_;
    round_.store(2 * rounds_ + 1);  // opens the round, publishing the above
    // Sleepers for the seats the idle awake workers leave (those see the
    // round by themselves; workers held by run_beside's tasks do not come);
    // a woken worker that finds every seat taken sleeps again.
    const int asleep = sleepers_.load();
    const int idle = std::max(0, workers_ - asleep - static_cast<int>(busy_));
    const int wake = std::min(asleep, seats - idle);
    if (wake > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (wake >= asleep) start_.notify_all();
        else
            for (int w = 0; w < wake; ++w) start_.notify_one();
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
