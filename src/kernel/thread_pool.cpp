#include "kernel/thread_pool.h"

#include <chrono>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vorn {

namespace {

// Long enough to bridge the gap between the two rounds of a column (the
// column subproblem in between), short enough not to matter once idle.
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

}  // namespace

void ThreadPool::set_spin_nanoseconds(long ns) noexcept {
    spin_setting.store(ns > 0 ? ns : 0);
}

ThreadPool::ThreadPool(int threads) noexcept : spin_ns_(spin_setting.load()) {
    const int wanted = threads - 1 < kMaxWorkers ? threads - 1 : kMaxWorkers;
    for (int t = 0; t < wanted; ++t) {
        try {
            const int member = workers_ + 1;
            threads_[workers_] = std::thread([this, member] { work(member); });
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

void ThreadPool::take_indices() noexcept {
    for (;;) {
        const std::ptrdiff_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_) return;
        task_(context_, i);
    }
}

// Sleeping: the worker counts itself in sleepers_ and then tests the
// generation, run() raises the generation and then tests sleepers_ (all
// sequentially consistent), so at least one of them sees the other; the
// notification is sent under the mutex, after the worker is waiting.
unsigned long ThreadPool::wait_for_round(unsigned long seen) noexcept {
    auto ready = [&] { return quit_.load() || generation_.load() != seen; };
    if (!spin_until(ready, spin_ns_)) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1);
        start_.wait(lock, ready);
        sleepers_.fetch_sub(1);
    }
    return generation_.load();
}

void ThreadPool::work(int member) noexcept {
    unsigned long seen = 0;
    for (;;) {
        seen = wait_for_round(seen);
        if (quit_.load()) return;
        if (team_) task_(context_, member);
        else take_indices();
        if (busy_.fetch_sub(1) == 1 && caller_waits_.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_.notify_one();
        }
    }
}

void ThreadPool::barrier() noexcept {
    const unsigned phase = phase_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) == workers_) {
        arrived_.store(0, std::memory_order_relaxed);
        phase_.store(phase + 1, std::memory_order_release);
        return;
    }
    auto passed = [&] { return phase_.load(std::memory_order_acquire) != phase; };
    // The team arrives within microseconds of each other unless the system
    // took a member's core: then give the core away while waiting.
    while (!spin_until(passed, 20000)) std::this_thread::yield();
}

void ThreadPool::run(std::ptrdiff_t n, Task task, void *context, bool team) noexcept {
    if (n <= 0) return;
    if (workers_ == 0 || (!team && n == 1)) {
        for (std::ptrdiff_t i = 0; i < n; ++i) task(context, i);
        return;
    }
    task_ = task;
    context_ = context;
    count_ = n;
    team_ = team;
    next_.store(0, std::memory_order_relaxed);
    busy_.store(workers_, std::memory_order_relaxed);
    generation_.fetch_add(1);  // publishes the round to the workers
    if (sleepers_.load() > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        start_.notify_all();
    }
    if (team) task(context, 0);
    else take_indices();
    auto done = [&] { return busy_.load() == 0; };
    if (!spin_until(done, spin_ns_)) {
        std::unique_lock<std::mutex> lock(mutex_);
        caller_waits_.store(true);
        finished_.wait(lock, done);
        caller_waits_.store(false);
    }
}

}  // namespace vorn
