// A small fork-join pool owned by one call: the workers start with the call
// and are joined before it returns, so no thread outlives a call (a forked
// process never inherits a pool) and nothing is shared between calls.
//
// for_each(n, f) runs f(0), ..., f(n - 1) on the workers and the calling
// thread and returns once every one has finished. Which thread runs which
// index varies; callers give every index its own outputs and scratch, so the
// results do not depend on it. for_team(f) runs f(t) once on every thread of
// the pool at the same time (t = 0 on the calling thread), so f may wait in
// barrier() for the whole team. Workers never call back into a host.
//
// Rounds can follow each other within microseconds (the bookkeeping of a
// column is a few hundred): a worker that finished a round, and the caller
// waiting for the workers, first spin for a short while (kSpinNanoseconds)
// before sleeping on a condition variable, so a round that starts soon after
// the last wakes nobody, and an idle pool costs no CPU after the spin.
#ifndef VORN_KERNEL_THREAD_POOL_H
#define VORN_KERNEL_THREAD_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace vorn {

class ThreadPool {
public:
    // Starts threads - 1 workers (fewer if the system refuses some; none
    // for threads <= 1). Never throws.
    explicit ThreadPool(int threads) noexcept;
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    // Threads that take part in for_each and for_team, the caller included.
    int size() const noexcept { return workers_ + 1; }

    template <typename F>
    void for_each(std::ptrdiff_t n, F &f) noexcept {
        run(n, [](void *c, std::ptrdiff_t i) noexcept { (*static_cast<F *>(c))(i); }, &f,
            false);
    }

    template <typename F>
    void for_team(F &f) noexcept {
        run(size(), [](void *c, std::ptrdiff_t i) noexcept { (*static_cast<F *>(c))(i); },
            &f, true);
    }

    // Inside for_team only: returns once every member of the team called it.
    void barrier() noexcept;

    // How long an idle thread spins before it sleeps (0: sleep at once);
    // for benchmarks, read by pools when they start.
    static void set_spin_nanoseconds(long ns) noexcept;

private:
    using Task = void (*)(void *, std::ptrdiff_t) noexcept;
    void run(std::ptrdiff_t n, Task task, void *context, bool team) noexcept;
    void work(int member) noexcept;
    void take_indices() noexcept;
    unsigned long wait_for_round(unsigned long seen) noexcept;

    static constexpr int kMaxWorkers = 255;
    std::thread threads_[kMaxWorkers];
    int workers_ = 0;
    long spin_ns_ = 0;

    std::mutex mutex_;
    std::condition_variable start_, finished_;
    // A round's task and count are written before generation_ is raised and
    // read after it is seen; busy_ counts the workers still in the round.
    std::atomic<unsigned long> generation_{0};
    std::atomic<int> busy_{0};
    std::atomic<int> sleepers_{0};         // workers waiting on start_
    std::atomic<bool> caller_waits_{false};  // caller waiting on finished_
    std::atomic<bool> quit_{false};
    Task task_ = nullptr;
    void *context_ = nullptr;
    std::ptrdiff_t count_ = 0;
    bool team_ = false;
    std::atomic<std::ptrdiff_t> next_{0};
    std::atomic<int> arrived_{0};
    std::atomic<unsigned> phase_{0};
};

}  // namespace vorn

#endif
