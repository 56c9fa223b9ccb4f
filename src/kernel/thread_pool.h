// A small fork-join pool owned by one call: the workers start with the call
// and are joined before it returns, so no thread outlives a call (a forked
// process never inherits a pool) and nothing is shared between calls.
//
// for_each(n, f) runs f(0), ..., f(n - 1) on the workers and the calling
// thread and returns once every one has finished. Which thread runs which
// index varies; callers give every index its own outputs and scratch, so the
// results do not depend on it. Workers never call back into a host.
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

    // Threads that take part in for_each, the caller included.
    int size() const noexcept { return workers_ + 1; }

    template <typename F>
    void for_each(std::ptrdiff_t n, F &f) noexcept {
        run(n, [](void *c, std::ptrdiff_t i) noexcept { (*static_cast<F *>(c))(i); }, &f);
    }

private:
    using Task = void (*)(void *, std::ptrdiff_t) noexcept;
    void run(std::ptrdiff_t n, Task task, void *context) noexcept;
    void work() noexcept;
    void take_indices() noexcept;

    static constexpr int kMaxWorkers = 255;
    std::thread threads_[kMaxWorkers];
    int workers_ = 0;

    std::mutex mutex_;
    std::condition_variable start_, finished_;
    unsigned long generation_ = 0;  // under mutex_
    int busy_ = 0;                  // workers still in the current round
    bool quit_ = false;
    Task task_ = nullptr;
    void *context_ = nullptr;
    std::ptrdiff_t count_ = 0;
    std::atomic<std::ptrdiff_t> next_{0};
};

}  // namespace vorn

#endif
