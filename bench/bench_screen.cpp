// Time of one screening call over all p(p + 1)/2 entries. Prints seconds per
// call (best of a few runs); not a pass/fail check.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "vorn.h"

namespace {

using Rule = void (*)(int *, const double *, const double *, const double *, const double *,
                      const int *, const int *);

// The generator's seed is fixed, so two rules called with the same p and L get the same matrices
// and their times can be compared. The smallest of three times is kept, since other work on the
// machine can only add to a run.
double best_seconds(Rule rule, int p, int L, double lambda1, double lambda2, long *marks) {
    std::mt19937 rng(7);
    std::normal_distribution<double> normal(0.0, 0.3);
    std::vector<double> cov(static_cast<std::size_t>(L) * p * p);
    for (double &x : cov) x = normal(rng);
    const std::vector<double> weights(L, 1.0);
    std::vector<int> ind(static_cast<std::size_t>(p) * p);
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        // Clearing comes before the clock starts: each run begins from zeros, and the cost of the
        // fill stays out of the time.
        std::fill(ind.begin(), ind.end(), 0);
        const auto start = std::chrono::steady_clock::now();
        rule(ind.data(), cov.data(), &lambda1, &lambda2, weights.data(), &p, &L);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
    }
    *marks = 0;
    // This sums what the last run left in ind; the earlier runs had the same input.
    for (int x : ind) *marks += x;
    return best;
}

}  // namespace

int main() {
    const int p = 2000;
    const struct {
        const char *name;
        Rule rule;
        int L;
    } runs[] = {
        {"screen_complete", screen_complete, 4},
        {"screen_complete_new", screen_complete_new, 4},
        {"screen_complete", screen_complete, 10},
        {"screen_complete_new", screen_complete_new, 10},
    };
    for (const auto &r : runs) {
        long marks = 0;
        const double seconds = best_seconds(r.rule, p, r.L, 0.5, 0.05, &marks);
        // For p = 2000 the last figure is 2000 * 2001 / 2 = 2001000, the upper triangle with its
        // diagonal.
        std::printf("%-20s p=%d L=%-3d %.3f s per call (%ld of %ld entries marked)\n", r.name,
                    p, r.L, seconds, marks, static_cast<long>(p) * (p + 1) / 2);
    }
    return 0;
}
