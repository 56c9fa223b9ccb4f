// solve_grouping against the plain transcription, side by side: L = 3 graphs,
// complete pairs, blocks from sample covariances of simulated data, lasso
// level chosen for about 5% nonzero coefficients. Prints time per call, the
// ratio, and whether both give the same bits. Run with OPENBLAS_NUM_THREADS=1.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_data.h"
#include "literal_subproblem.h"
#include "vorn.h"

namespace {

using bench::Problem;
using bench::nonzero_fraction;
using bench::run;

template <typename Solver>
double seconds_per_call(const Problem &pb, Solver solver, double budget) {
    using clock = std::chrono::steady_clock;
    int calls = 0;
    const auto begin = clock::now();
    double elapsed = 0.0;
    do {
        volatile double sink = run(pb, solver)[0];
        (void)sink;
        ++calls;
        elapsed = std::chrono::duration<double>(clock::now() - begin).count();
    } while (elapsed < budget || calls < 3);
    return elapsed / calls;
}

}  // namespace

int main(int argc, char **argv) {
    const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
    std::printf("%6s %9s %9s %12s %12s %8s %s\n", "n", "lambda1", "nonzero", "fast_ms",
                "literal_ms", "ratio", "bits");
    bool all_same = true;
    for (int n : {100, 400, 1000}) {
        Problem pb = bench::subproblem_problem(n);
        const double hi = bench::level_for_five_percent(pb, solve_grouping);
        const std::vector<double> fast = run(pb, solve_grouping);
        const std::vector<double> slow = run(pb, literal::solve_grouping);
        const bool same = std::memcmp(fast.data(), slow.data(), fast.size() * sizeof(double)) == 0;
        all_same = all_same && same;
        const double t_fast = seconds_per_call(pb, solve_grouping, budget);
        const double t_slow = seconds_per_call(pb, literal::solve_grouping, budget);
        std::printf("%6d %9.5f %9.4f %12.4f %12.4f %8.2f %s\n", n, hi, nonzero_fraction(fast),
                    1e3 * t_fast, 1e3 * t_slow, t_slow / t_fast,
                    same ? "identical" : "DIFFERENT");
    }
    return all_same ? 0 : 1;
}
