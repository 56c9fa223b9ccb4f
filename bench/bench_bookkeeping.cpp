// The threaded bookkeeping of a column (the inverse without the column and
// the new Sigma, shared out in bands of rows across the graphs): seconds of
// one sweep of a p x p, L = 3 problem on 1, 2, 4, ... threads, from the same
// state (two one-thread sweeps from the identity), the same bits required,
// and the same with the pool's spin before sleeping switched off. Prints a
// table (the least of three runs each); asserts nothing about time.
//
//   bench_bookkeeping [-lLEVEL] [p ...]   (default 200 300 400 800; LEVEL the
//                                           lasso level, default 0.3: a large
//                                           one leaves the bookkeeping alone)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_data.h"
#include "estimate/estimate.h"
#include "kernel/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Problem {
    int p, L = 3, M = 3;
    std::vector<double> S, weights{1.0, 1.0, 1.0};
    std::vector<GraphPair> pairs{{0, 1}, {0, 2}, {1, 2}};
    std::vector<int> lasso, fuse;
    double lambda1 = 0.3, lambda2 = 0.05, tau = 0.05, tol = 1e300;  // one sweep per call
    explicit Problem(int side)
        : p(side), S(bench::ar_covariances(side, 3, 5u)),
          lasso(static_cast<size_t>(3) * side * side, 1),
          fuse(static_cast<size_t>(3) * side * side, 1) {}
    vorn::SweepProblem sweep() const {
        return vorn::SweepProblem{S.data(), lambda1, lambda2, tau, pairs.data(),
                                  weights.data(), p, L, M, lasso.data(), fuse.data(), tol};
    }
};

struct State {
    std::vector<double> omega, sigma;
};

// Seconds of `sweeps` sweeps from st on a pool of `threads` (st advances).
double sweeps_on(const Problem &pr, State &st, int threads, int sweeps) {
    vorn::SweepScratch sc;
    if (!sc.allocate(pr.p, pr.L, pr.M)) return -1.0;
    vorn::ThreadPool pool(threads);
    vorn::SweepRun run;
    run.pool = &pool;
    run.team = pool.size();
    const vorn::SweepProblem sp = pr.sweep();
    const auto t0 = Clock::now();
    for (int s = 0; s < sweeps; ++s)
        vorn::sweep_columns(st.omega.data(), st.sigma.data(), sp, sc, run);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int> sides;
    double level = 0.3;
    for (int a = 1; a < argc; ++a) {
        if (std::strncmp(argv[a], "-l", 2) == 0) level = std::atof(argv[a] + 2);
        else sides.push_back(std::atoi(argv[a]));
    }
    if (sides.empty()) sides = {200, 300, 400, 800};
    std::printf("%6s %7s %8s %12s %12s %8s\n", "p", "threads", "spin", "s/sweep", "speed-up",
                "bits");
    for (int p : sides) {
        Problem pr(p);
        pr.lambda1 = level;
        State start{std::vector<double>(static_cast<size_t>(3) * p * p, 0.0), {}};
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < p; ++i) start.omega[static_cast<size_t>(k) * p * p + i * p + i] = 1.0;
        start.sigma = start.omega;
        sweeps_on(pr, start, 1, 2);
        const int sweeps = p <= 300 ? 4 : p <= 400 ? 2 : 1;
        State ref;
        double one = 1e300;
        for (int rep = 0; rep < 3; ++rep) {
            ref = start;
            one = std::min(one, sweeps_on(pr, ref, 1, sweeps) / sweeps);
        }
        std::printf("%6d %7d %8s %12.4f %12.2f %8s\n", p, 1, "-", one, 1.0, "ref");
        for (long spin : {100000L, 0L}) {
            vorn::ThreadPool::set_spin_nanoseconds(spin);
            for (int threads : {2, 4, 7}) {
                State st;
                double t = 1e300;
                for (int rep = 0; rep < 3; ++rep) {
                    st = start;
                    t = std::min(t, sweeps_on(pr, st, threads, sweeps) / sweeps);
                }
                const bool same =
                    std::memcmp(st.omega.data(), ref.omega.data(), st.omega.size() * 8) == 0 &&
                    std::memcmp(st.sigma.data(), ref.sigma.data(), st.sigma.size() * 8) == 0;
                std::printf("%6d %7d %8ld %12.4f %12.2f %8s\n", p, threads, spin, t, one / t,
                            same ? "same" : "DIFFER");
            }
        }
        vorn::ThreadPool::set_spin_nanoseconds(100000);
    }
    return 0;
}
