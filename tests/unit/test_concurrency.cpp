// Fits and screenings on disjoint arrays from several threads at once give
// the single-threaded results bit for bit. Run under ThreadSanitizer
// (VORN_TSAN) to catch any shared writable state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "vorn.h"

namespace {

constexpr int kP = 5, kL = 3, kM = 3;
constexpr int kN1 = 2, kN2 = 2, kMaxPass = 3;

// One problem per thread: sample covariances of random data.
struct Problem {
    std::vector<double> S, weights{0.3, 0.3, 0.4}, grid1{0.3, 0.15}, grid2{0.1, 0.05};
    std::vector<GraphPair> pairs{{0, 1}, {1, 2}, {0, 2}};
    double lambda1 = 0.1, lambda2 = 0.05, tau = 0.05, tol = 1e-4;

    explicit Problem(unsigned seed) : S(kL * kP * kP, 0.0) {
        std::mt19937 gen(seed);
        std::normal_distribution<double> normal;
        const int rows = 20;
        for (int k = 0; k < kL; ++k) {
            std::vector<double> X(rows * kP);
            for (double &x : X) x = normal(gen);
            for (int r = 0; r < rows; ++r) X[r * kP + 1] += 0.6 * X[r * kP];
            for (int i = 0; i < kP; ++i)
                for (int j = 0; j < kP; ++j) {
                    double acc = 0.0;
                    for (int r = 0; r < rows; ++r) acc += X[r * kP + i] * X[r * kP + j];
                    S[k * kP * kP + i * kP + j] = acc / rows;
                }
        }
    }
};

std::vector<double> identity_stacks(int blocks) {
    std::vector<double> I(static_cast<std::size_t>(blocks) * kL * kP * kP, 0.0);
    for (int k = 0; k < kL; ++k)
        for (int i = 0; i < kP; ++i) I[k * kP * kP + i * kP + i] = 1.0;
    return I;
}

// Everything one thread computes for its problem.
struct Results {
    std::vector<double> fit[4], path[4];
    std::vector<int> screen_sorted, screen_subset;

    bool operator==(const Results &o) const {
        auto same = [](const std::vector<double> &a, const std::vector<double> &b) {
            return a.size() == b.size() &&
                   std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
        };
        for (int a = 0; a < 4; ++a)
            if (!same(fit[a], o.fit[a]) || !same(path[a], o.path[a])) return false;
        return screen_sorted == o.screen_sorted && screen_subset == o.screen_subset;
    }
};

Results compute(const Problem &pr) {
    Results r;
    const int p = kP, L = kL, M = kM, n1 = kN1, n2 = kN2, max_pass = kMaxPass;
    r.fit[0] = identity_stacks(1);  // omega (ignored on entry)
    r.fit[1] = identity_stacks(1);  // omega_l1
    r.fit[2] = identity_stacks(1);  // sigma (ignored on entry)
    r.fit[3] = identity_stacks(1);  // sigma_l1
    matrix_grouping(r.fit[0].data(), r.fit[1].data(), r.fit[2].data(), r.fit[3].data(),
                    pr.S.data(), &pr.lambda1, &pr.lambda2, &pr.tau, pr.pairs.data(),
                    pr.weights.data(), &p, &L, &M, &pr.tol);
    for (auto &a : r.path) a = identity_stacks(n1 * n2);
    matrix_grouping_path(pr.S.data(), r.path[0].data(), r.path[1].data(), r.path[2].data(),
                         r.path[3].data(), pr.grid1.data(), pr.grid2.data(), &pr.tau, &n1,
                         &n2, pr.pairs.data(), pr.weights.data(), &p, &L, &M, &max_pass,
                         &pr.tol);
    const double l1 = pr.lambda1 / 4, l2 = pr.lambda2 / 4;
    r.screen_sorted.assign(p * p, 0);
    screen_complete(r.screen_sorted.data(), pr.S.data(), &l1, &l2, pr.weights.data(), &p, &L);
    r.screen_subset.assign(p * p, 0);
    screen_complete_new(r.screen_subset.data(), pr.S.data(), &l1, &l2, pr.weights.data(), &p,
                        &L);
    return r;
}

TEST(Concurrency, ThreadsOnDisjointArraysMatchSingleThreaded) {
    constexpr int kThreads = 4;
    std::vector<Problem> problems;
    for (int t = 0; t < kThreads; ++t) problems.emplace_back(100 + t);
    std::vector<Results> reference;
    for (const Problem &pr : problems) reference.push_back(compute(pr));

    // Each problem is fitted by two threads at once (its own arrays each),
    // next to the other problems' threads.
    std::vector<Results> concurrent(2 * kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2 * kThreads; ++t)
        threads.emplace_back([&, t] { concurrent[t] = compute(problems[t % kThreads]); });
    for (std::thread &th : threads) th.join();

    for (int t = 0; t < 2 * kThreads; ++t)
        EXPECT_TRUE(concurrent[t] == reference[t % kThreads]) << "thread " << t;
    // The problems differ, so equality is not vacuous.
    EXPECT_FALSE(reference[0] == reference[1]);
    for (double x : reference[0].fit[0]) ASSERT_TRUE(std::isfinite(x));
}

}  // namespace
