// A small fork-join pool owned by one call: the workers start with the call
// and are joined before it returns, so no thread outlives a call (a forked
// process never inherits a pool) and nothing is shared between calls.
//
// for_each(n, f) runs f(0), ..., f(n - 1) on the workers and the calling
// thread and returns once every one has finished. for_each_after(first, n,
// f) does the same, except that no index from first on starts before every
// index below first has finished (for_each_staged: two such boundaries). Which thread runs which index varies;
// callers give every index its own outputs and scratch, so the results do
// not depend on it. Workers never call back into a host.
//
// Rounds are short (the bookkeeping of a column, a few hundred
// microseconds to a few milliseconds): indices are taken by whichever threads are
// awake, and a round ends once its indices are done, without waiting for a
// worker still waking up (it finds the round closed). A worker spins for a
// short while (kSpinNanoseconds) before it sleeps on a condition variable,
// so a round soon after the last finds it awake, and an idle pool costs no
// CPU after the spin.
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

    // Threads that take part in a round, the caller included.
    int size() const noexcept { return workers_ + 1; }

    template <typename F>
    void for_each(std::ptrdiff_t n, F &f) noexcept {
        run(n, n, n, [](void *c, std::ptrdiff_t i) noexcept { (*static_cast<F *>(c))(i); }, &f);
    }

    template <typename F>
    void for_each_after(std::ptrdiff_t first, std::ptrdiff_t n, F &f) noexcept {
        for_each_staged(first, n, n, f);
    }

    // Three stages: [0, a), then [a, b), then [b, n), each index of a stage
    // starting once the stage before has finished.
    template <typename F>
    void for_each_staged(std::ptrdiff_t a, std::ptrdiff_t b, std::ptrdiff_t n, F &f) noexcept {
        b = b < n ? b : n;
        a = a < b ? a : b;
        run(a, b, n, [](void *c, std::ptrdiff_t i) noexcept { (*static_cast<F *>(c))(i); }, &f);
    }

    // How long an idle thread spins before it sleeps (0: sleep at once);
    // for benchmarks, read by pools when they start.
    static void set_spin_nanoseconds(long ns) noexcept;

private:
    using Task = void (*)(void *, std::ptrdiff_t) noexcept;
    void run(std::ptrdiff_t a, std::ptrdiff_t b, std::ptrdiff_t n, Task task,
             void *context) noexcept;
    void work() noexcept;
    void take_indices() noexcept;

    static constexpr int kMaxWorkers = 255;
    std::thread threads_[kMaxWorkers];
    int workers_ = 0;
    long spin_ns_ = 0;
    unsigned long rounds_ = 0;  // caller only

    std::mutex mutex_;
    std::condition_variable start_, finished_;
    // round_ = 2 g + 1 while round g is open, 2 g once it closed. A round's
    // task and counts are written before it opens and read only by workers
    // that joined it while open; the caller waits for them to leave before
    // the next round writes them again.
    std::atomic<unsigned long> round_{0};
    std::atomic<int> joined_{0};
    std::atomic<int> sleepers_{0};           // workers waiting on start_
    std::atomic<bool> caller_waits_{false};  // caller waiting on finished_
    std::atomic<bool> quit_{false};
    Task task_ = nullptr;
    void *context_ = nullptr;
    std::ptrdiff_t count_ = 0, ends_[2] = {0, 0};  // the ends of the first two stages
    std::atomic<std::ptrdiff_t> next_{0}, done_{0}, stage_done_[2];
};

}  // namespace vorn

#endif
