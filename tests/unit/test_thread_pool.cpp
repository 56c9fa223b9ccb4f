// The call's pool: a round given a number of threads runs every index once
// on at most that many threads (the caller among them), its stages still in
// order, round after round on the same pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "kernel/thread_pool.h"

namespace {

// Each round runs 48 indices in three stages, [0,16), [16,32) and [32,48), and every task records
// who ran it, how often, and whether the stage before had finished. The checks run after
// for_each_staged returns, and the counters are declared inside the round loop so that each round
// on the reused pool starts from zero.
TEST(Concurrency, RoundsTakeAtMostTheThreadsAsked) {
    struct Case {
        int pool, threads;
    } cases[] = {{1, 4}, {4, 1}, {4, 2}, {8, 3}, {8, 8}, {3, 20}};
    const std::ptrdiff_t n = 48, a = 16, b = 32;
    for (const Case &c : cases) {
        vorn::ThreadPool pool(c.pool);
        // The smaller number wins: asking for 4 threads from a pool whose size() is 1 allows only
        // 1.
        const int most = std::min(c.threads, pool.size());
        for (int round = 0; round < 20; ++round) {
            std::vector<std::thread::id> who(n);
            std::vector<int> runs(n, 0);
            std::atomic<int> inside{0}, peak{0};
            std::atomic<std::ptrdiff_t> done_before[2] = {{0}, {0}};
            // An int per index, not vector<bool>, whose packed bits would make tasks for
            // neighbouring indices race.
            std::vector<int> stage_ok(n, 1);
            auto task = [&](std::ptrdiff_t i) {
                const int now = inside.fetch_add(1) + 1;
                int seen = peak.load();
                // Raises peak to now; a failed exchange reloads seen, so the loop ends once
                // another thread has recorded a value at least as high.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                if (i >= a) stage_ok[i] = done_before[0].load() == a;
                if (i >= b) stage_ok[i] = stage_ok[i] && done_before[1].load() == b - a;
                volatile double x = 1.0;
                for (int k = 0; k < 20000; ++k) x = x * 1.0000001;  // long enough to join
                who[i] = std::this_thread::get_id();
                ++runs[i];
                // Counted only after the work is done, so a later-stage task that starts too early
                // sees fewer than 16.
                if (i < a) done_before[0].fetch_add(1);
                else if (i < b) done_before[1].fetch_add(1);
                inside.fetch_sub(1);
            };
            pool.for_each_staged(a, b, n, task, c.threads);
            const std::set<std::thread::id> threads(who.begin(), who.end());
            // Counts distinct threads over the whole round, while peak catches only those inside
            // at the same moment.
            EXPECT_LE(static_cast<int>(threads.size()), most) << c.pool << " " << c.threads;
            EXPECT_LE(peak.load(), most);
            EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), n);
            EXPECT_EQ(std::count(stage_ok.begin(), stage_ok.end(), 1), n);
            if (most == 1) {
                EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
            }
        }
    }
}

}  // namespace
