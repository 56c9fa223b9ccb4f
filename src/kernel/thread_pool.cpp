#include "kernel/thread_pool.h"

#include <system_error>

namespace vorn {

ThreadPool::ThreadPool(int threads) noexcept {
    const int wanted = threads - 1 < kMaxWorkers ? threads - 1 : kMaxWorkers;
    for (int t = 0; t < wanted; ++t) {
        try {
            threads_[workers_] = std::thread([this] { work(); });
        } catch (...) {
            break;  // run with the workers that did start
        }
        ++workers_;
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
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

void ThreadPool::work() noexcept {
    unsigned long seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, [&] { return quit_ || generation_ != seen; });
            if (quit_) return;
            seen = generation_;
        }
        take_indices();
        bool last;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last = --busy_ == 0;
        }
        if (last) finished_.notify_one();
    }
}

void ThreadPool::run(std::ptrdiff_t n, Task task, void *context) noexcept {
    if (n <= 0) return;
    if (workers_ == 0 || n == 1) {
        for (std::ptrdiff_t i = 0; i < n; ++i) task(context, i);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task_ = task;
        context_ = context;
        count_ = n;
        next_.store(0, std::memory_order_relaxed);
        busy_ = workers_;
        ++generation_;
    }
    start_.notify_all();
    take_indices();
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return busy_ == 0; });
}

}  // namespace vorn
