// The worker threads of one call: every phase of the call (the sample
// covariances, the screening, the bookkeeping of a column, the components
// of a split fit, the grid points of a path) runs its parallel work on the
// one pool the call owns. The workers start with the call (or on the first
// phase that wants more of them, reserve) and are joined before it returns,
// so no thread outlives a call (a forked process never inherits a pool) and
// nothing is shared between calls. Only the thread that owns the pool hands
// it work; workers never call back into a host.
//
// Two ways to use it:
//
// for_each(n, f) runs f(0), ..., f(n - 1) on the workers and the calling
// thread and returns once every one has finished. for_each_after(first, n,
// f) does the same, except that no index from first on starts before every
// index below first has finished (for_each_staged: two such boundaries).
// Each takes at most `threads` threads (the caller included; the default:
// all), and wakes no more sleeping workers than that needs. Which thread
// runs which index varies; callers give every index its own outputs and
// scratch, so the results do not depend on it.
//
// run_beside(n, task, step) runs longer tasks on the workers only while the
// calling thread runs step(), its own share of the work: polling the host's
// interrupt and progress hooks, which only the calling thread may call. A
// step may itself use the pool (rounds, or a nested run_beside on the
// workers the outer tasks leave free). With no worker to spare, the tasks
// run on the calling thread, step() between them.
//
// Rounds are short (the bookkeeping of a column, a few hundred
// microseconds to a few milliseconds): indices are taken by whichever threads are
// awake, and a round ends once its indices are done, without waiting for a
// worker still waking up (it finds the round closed). A worker spins for a
// short while (kSpinNanoseconds) before it sleeps on a condition variable,
// so a round soon after the last finds it awake, but only while rounds have
// been coming that close together: after a longer wait it sleeps at once,
// so workers between rounds that come far apart take no core from the
// caller or from other processes. The waiting policy (spin, then sleep; the
// caller's wait beside run_beside's tasks) is written once, at the top of
// thread_pool.cpp.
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
    static constexpr int kMaxWorkers = 255;

    // Starts threads - 1 workers (fewer if the system refuses some; none
    // for threads <= 1). Never throws.
    explicit ThreadPool(int threads = 1) noexcept;
    // Starts workers until size() >= threads (fewer if refused); by the
    // owning thread, outside a round.
    void reserve(int threads) noexcept;
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    // Threads that take part in a round, the caller included.
    int size() const noexcept { return workers_ + 1; }

    // Workers not asleep (spinning between rounds or working); a snapshot.
    int awake() const noexcept { return workers_ - sleepers_.load(); }
    // Workers that are busy with run_beside's tasks, at most.
    int holding() const noexcept {
        const int a = awake();
        return busy_ < a ? static_cast<int>(busy_) : a;
    }

    static constexpr int kAllThreads = kMaxWorkers + 1;

    template <typename F>
    void for_each(std::ptrdiff_t n, F &f, int threads = kAllThreads) noexcept {
        run(n, n, n, threads,
            [](void *c, std::ptrdiff_t i) noexcept { (*static_cast<F *>(c))(i); }, &f);
    }

    template <typename F>
    void for_each_after(std::ptrdiff_t first, std::ptrdiff_t n, F &f,
                        int threads = kAllThreads) noexcept {
        for_each_staged(first, n, n, f, threads);
    }

    // Three stages: [0, a), then [a, b), then [b, n), each index of a stage
    // starting once the stage before has finished.
    template <typename F>
    void for_each_staged(std::ptrdiff_t a, std::ptrdiff_t b, std::ptrdiff_t n, F &f,
                         int threads = kAllThreads) noexcept {
        b = b < n ? b : n;
        a = a < b ? a : b;
        run(a, b, n, threads,
            [](void *c, std::ptrdiff_t i) noexcept { (*static_cast<F *>(c))(i); }, &f);
    }

    // task(i, slot) for i = 0, ..., n - 1, taken in order by workers the
    // open run_beside calls leave free (slot w + 1 on worker w), while the
    // calling thread calls step() until it returns false and every task has
    // finished; after a false it waits until a task finishes, wake_caller()
    // is called or kCallerPollMilliseconds pass. Without a free worker every
    // task runs on the calling thread (slot 0), step() before each. A task
    // on a worker must not use the pool.
    template <typename T, typename S>
    void run_beside(std::ptrdiff_t n, T &task, S &step) noexcept {
        beside(n,
               [](void *c, std::ptrdiff_t i, int slot) noexcept {
                   (*static_cast<T *>(c))(i, slot);
               },
               &task, [](void *c) noexcept -> bool { return (*static_cast<S *>(c))(); },
               &step);
    }
    // Workers held by the open run_beside calls (at most one per task).
    int busy() const noexcept { return static_cast<int>(busy_); }
    // Ends the calling thread's wait in run_beside early (any thread).
    void wake_caller() noexcept;
    // Longest wait of the calling thread between two steps.
    static constexpr int kCallerPollMilliseconds = 20;

    // How long an idle thread spins before it sleeps (0: sleep at once);
    // for benchmarks, read by pools when they start.
    static void set_spin_nanoseconds(long ns) noexcept;

private:
    using Task = void (*)(void *, std::ptrdiff_t) noexcept;
    using JobTask = void (*)(void *, std::ptrdiff_t, int) noexcept;
    using Step = bool (*)(void *) noexcept;
    // One open run_beside: its tasks and counts. A worker counts itself in
    // users before it looks at one and then checks that it is open; the
    // caller closes it and waits for users to fall to 0 before the slot is
    // used again.
    struct Job {
        std::atomic<bool> open{false};
        std::atomic<std::ptrdiff_t> count{0}, next{0}, done{0};
        std::atomic<int> users{0};
        JobTask task = nullptr;
        void *context = nullptr;
    };
    static constexpr int kMaxJobs = 4;
    void beside(std::ptrdiff_t n, JobTask task, void *context, Step step,
                void *step_context) noexcept;
    bool job_ready() const noexcept;
    bool take_job_task(int slot) noexcept;
    void run(std::ptrdiff_t a, std::ptrdiff_t b, std::ptrdiff_t n, int threads, Task task,
             void *context) noexcept;
    void work(int slot) noexcept;
    void take_indices() noexcept;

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
    std::atomic<int> seats_{0};  // workers the open round still admits
    std::atomic<int> sleepers_{0};           // workers waiting on start_
    std::atomic<bool> caller_waits_{false};  // caller waiting on finished_
    std::atomic<bool> quit_{false};
    Task task_ = nullptr;
    void *context_ = nullptr;
    std::ptrdiff_t count_ = 0, ends_[2] = {0, 0};  // the ends of the first two stages
    std::atomic<std::ptrdiff_t> next_{0}, done_{0}, stage_done_[2];

    Job jobs_[kMaxJobs];
    int depth_ = 0;                           // open jobs (caller only)
    std::ptrdiff_t busy_ = 0;                 // their tasks: workers they may hold
    std::condition_variable caller_;          // the caller's wait in run_beside
    std::atomic<unsigned long> wakes_{0};
    std::atomic<bool> caller_sleeps_{false};
};

}  // namespace vorn

#endif
