// Screening rules: worked cases, what is and is not written, the subset list,
// and agreement with enumeration of every non-empty set of graphs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel/scratch.h"
#include "kernel/thread_pool.h"
#include "screen/screen_rules.h"
#include "vorn.h"

namespace {

using Rule = void (*)(int *, const double *, const double *, const double *, const double *,
                      const int *, const int *);

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One entry (p = 1): graph k holds the single value values[k].
bool marks_single(Rule rule, const std::vector<double> &values,
                  const std::vector<double> &weights, double lambda1, double lambda2) {
    int mark = 0;
    const int p = 1;
    const int L = static_cast<int>(values.size());
    rule(&mark, values.data(), &lambda1, &lambda2, weights.data(), &p, &L);
    EXPECT_TRUE(mark == 0 || mark == 1);
    return mark == 1;
}

struct WorkedCase {
    std::vector<double> values;
    std::vector<double> weights;
    double lambda1, lambda2;
    bool marked;
};

void run_table(Rule rule, const std::vector<WorkedCase> &cases) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const WorkedCase &w = cases[c];
        EXPECT_EQ(marks_single(rule, w.values, w.weights, w.lambda1, w.lambda2), w.marked)
            << "case " << c;
    }
}

TEST(SortedMeanScreen, WorkedCases) {
    const std::vector<double> one{1.0};
    const std::vector<double> ones3{1.0, 1.0, 1.0};
    run_table(screen_complete,
              {
                  {{1.0}, one, 1.0, 0.0, false},  // equal to lambda1: strict test
                  {{1.0}, one, 0.9, 0.0, true},
                  {{-1.0}, one, 0.9, 5.0, true},  // L = 1: no fusion term
                  {{1.0}, {2.0}, 1.5, 0.0, true},  // weights scale the value only
                  {{2.0, -3.0, 1.0}, ones3, 1.0, 0.5, true},   // l = 1: 3 > 2
                  {{2.0, -3.0, 1.0}, ones3, 1.0, 1.0, false},  // l = 1: 3 = 3
                  {{1.5, 1.5, 1.5}, ones3, 1.0, 1.0, true},    // only l = 3: 1.5 > 1
                  {{1.5, 1.5, 1.5}, ones3, 1.5, 1.0, false},   // l = 3: 1.5 = 1.5
                  {{1.5, -1.5, 0.0}, ones3, 1.0, 1.0, false},
                  {{0, 0, 0, 0, 10}, {1, 1, 1, 1, 1}, 1.0, 0.1, true},  // 10 > 1.4
                  {{3.0, kNaN, 0.0}, ones3, 1.0, 0.5, true},  // {0} is free of NaN
                  {{kNaN}, one, -1.0, 0.0, false},
              });
}

TEST(SubsetSumScreen, WorkedCases) {
    const std::vector<double> one{1.0};
    const std::vector<double> ones4{1.0, 1.0, 1.0, 1.0};
    const std::vector<double> ones5{1.0, 1.0, 1.0, 1.0, 1.0};
    const std::vector<double> ones6{1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    run_table(screen_complete_new,
              {
                  {{1.0}, one, 1.0, 0.0, false},  // 1 = 1: strict test
                  {{1.0}, one, 0.9, 0.0, true},
                  {{1.0}, {2.0}, 1.5, 0.0, false},  // lasso term weighted: 2 < 3
                  {{0.6, 0.6}, {1.0, 1.0}, 0.5, 1.0, true},  // {0, 1}: 1.2 > 1
                  {{1, 1, 1, 1}, ones4, 0.0, 1.0, true},     // only {0, 1, 2, 3}
                  {{1, 1, 1, 1}, ones4, 1.0, 1.0, false},    // {0, 1, 2, 3}: 4 = 4
                  {{1, 0, 0, -1}, ones4, 0.0, 0.25, true},   // {0}: 1 > 0.75
                  // Five graphs and more: every subset, graph 4 and beyond included.
                  {{0, 0, 0, 0, 10}, ones5, 1.0, 0.1, true},  // {4}: 10 > 1.4
                  {{0, 0, 0, 0, 1.5}, ones5, 1.0, 0.125, false},   // {4}: 1.5 = 1.5
                  {{0, 0, 0, 0, 1.5}, ones5, 1.0, 0.0625, true},   // 1.5 > 1.25
                  {{0, 0, 0, 0, 1}, {1, 1, 1, 1, 2}, 1.0, 0.0, false},  // 2 = 2
                  {{0, 0, 0, 0, 1}, {1, 1, 1, 1, 2}, 0.75, 0.0, true},  // 2 > 1.5
                  {{-3, -3, 0, 0, 0, 0}, ones6, 1.0, 0.5, false},  // {0, 1}: 6 = 6; all six: 6 = 6
                  {{-3, -3, 0, 0, 0, 0}, ones6, 1.0, 0.4, true},   // {0, 1}: 6 > 5.2
                  // Opposite signs cancel: magnitudes 5 and 5 must not be added.
                  {{5, -5, 0, 0, 0}, ones5, 1.0, 1.0, false},
                  {{0, 0, 0, 0, 0, 2.5}, ones6, 0.5, 0.25, true},  // {5}: 2.5 > 1.75
                  {{kNaN, 0, 0, 0, 3}, ones5, 1.0, 0.25, true},  // {4} is free of NaN
              });
}

// Screen a 3 x 3 stack of two graphs with a marker pattern in screen_ind: the
// element of (i, j) is read at offset j*p + i (here the upper triangle holds
// the data, the lower triangle zeros), entries above the diagonal and prior
// 1s are kept, the diagonal is tested.
TEST(Screen, WritesOnlyMarksOnAndBelowDiagonal) {
    const int p = 3;
    const int L = 2;
    // Graph k, row r, column c at k*9 + r*3 + c.
    const std::vector<double> cov{
        2.0, 5.0, 0.0,  //
        0.0, 0.5, 0.0,  //
        0.0, 0.0, 2.0,  //
        2.0, 5.0, 0.0,  //
        0.0, 0.5, 0.0,  //
        0.0, 0.0, 2.0,  //
    };
    const std::vector<double> weights{1.0, 1.0};
    const double lambda1 = 1.0;
    const double lambda2 = 0.5;
    // 7 above the diagonal; a prior 1 at (2, 1), which the rule does not mark.
    const std::vector<int> before{0, 7, 7,  //
                                  0, 0, 7,  //
                                  0, 1, 0};
    // Marked: (0, 0) and (2, 2) by the variances 2, (1, 0) by the element 5
    // at offset 1; (1, 1) holds 0.5 and stays 0.
    const std::vector<int> expected{1, 7, 7,  //
                                    1, 0, 7,  //
                                    0, 1, 1};
    for (Rule rule : {screen_complete, screen_complete_new}) {
        std::vector<int> ind = before;
        rule(ind.data(), cov.data(), &lambda1, &lambda2, weights.data(), &p, &L);
        EXPECT_EQ(ind, expected);
    }
}

TEST(Screen, EmptyCountsWriteNothing) {
    const std::vector<double> cov(16, 100.0);
    const std::vector<double> weights(4, 1.0);
    const double lambda1 = 0.0;
    const double lambda2 = 0.0;
    const struct {
        int p, L;
    } counts[] = {{0, 1}, {-2, 1}, {2, 0}, {2, -1}};
    for (Rule rule : {screen_complete, screen_complete_new}) {
        for (const auto &c : counts) {
            std::vector<int> ind(4, 5);
            rule(ind.data(), cov.data(), &lambda1, &lambda2, weights.data(), &c.p, &c.L);
            EXPECT_EQ(ind, std::vector<int>(4, 5)) << "p=" << c.p << " L=" << c.L;
        }
    }
}

#ifdef VORN_FAULT_INJECTION
TEST(Screen, NoScratchWritesNothing) {
    const int p = 2;
    const int L = 5;
    const std::vector<double> cov(L * p * p, 100.0);
    const std::vector<double> weights(L, 1.0);
    const double lambda = 0.0;
    for (Rule rule : {screen_complete, screen_complete_new}) {
        std::vector<int> ind(4, 0);
        vorn::fail_allocation_after(1);
        rule(ind.data(), cov.data(), &lambda, &lambda, weights.data(), &p, &L);
        vorn::fail_allocation_after(0);
        EXPECT_EQ(ind, std::vector<int>(4, 0));
    }
}
#endif

// Members of each listed subset as a string of digits, in list order.
std::vector<std::string> subset_strings(std::ptrdiff_t ngraph) {
    const vorn::GraphSubsets list = vorn::build_graph_subsets(ngraph);
    std::vector<std::string> out;
    for (int c = 0; c < vorn::kSubsetCount; ++c) {
        std::string s;
        for (int m = 0; m < list.size[c]; ++m) s += static_cast<char>('0' + list.member[c][m]);
        out.push_back(s);
    }
    return out;
}

TEST(SubsetSumScreen, SubsetListInCounterOrder) {
    using S = std::vector<std::string>;
    const S four{"0", "1",  "01",  "2",  "02",  "12",  "012", "3",
                 "03", "13", "013", "23", "023", "123", "0123"};
    EXPECT_EQ(subset_strings(1),
              (S{"0", "", "0", "", "0", "", "0", "", "0", "", "0", "", "0", "", "0"}));
    EXPECT_EQ(subset_strings(2), (S{"0", "1", "01", "", "0", "1", "01", "", "0", "1", "01",
                                    "", "0", "1", "01"}));
    EXPECT_EQ(subset_strings(3), (S{"0", "1", "01", "2", "02", "12", "012", "", "0", "1",
                                    "01", "2", "02", "12", "012"}));
    EXPECT_EQ(subset_strings(4), four);
    EXPECT_EQ(subset_strings(5), four);
}

// Enumeration of every non-empty set G of graphs for entry (i, j).
bool brute_force(bool mean_form, const std::vector<double> &cov,
                 const std::vector<double> &weights, double lambda1, double lambda2, int p,
                 int L, int i, int j) {
    for (std::uint32_t mask = 1; mask < (1u << L); ++mask) {
        double s = 0.0;
        double w = 0.0;
        int n = 0;
        for (int k = 0; k < L; ++k) {
            if (!((mask >> k) & 1u)) continue;
            s += cov[static_cast<std::size_t>(k) * p * p + j * p + i] * weights[k];
            w += weights[k];
            ++n;
        }
        const double pairs = static_cast<double>(n * (L - n));
        // The mean form multiplied by n, so that no division rounds.
        const double t = mean_form ? n * (lambda1 + (L - n) * lambda2)
                                   : pairs * lambda2 + w * lambda1;
        if (std::fabs(s) > t) return true;
    }
    return false;
}

// Small integers, weights 1/2, 1 and 2 and levels in steps of 1/8: every sum
// and threshold is exact, and equality occurs often. NaN now and then.
TEST(Screen, AgreesWithEnumerationOfAllSubsets) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> value(-6, 6);
    std::uniform_int_distribution<int> weight_pick(0, 2);
    std::uniform_int_distribution<int> level(-2, 24);
    std::uniform_int_distribution<int> percent(0, 99);
    const double weight_of[] = {0.5, 1.0, 2.0};
    const int p = 5;
    for (const bool mean_form : {true, false}) {
        const Rule rule = mean_form ? screen_complete : screen_complete_new;
        long marks = 0;
        long entries = 0;
        for (int trial = 0; trial < 400; ++trial) {
            const int L = 1 + trial % 10;
            std::vector<double> cov(static_cast<std::size_t>(L) * p * p);
            for (double &x : cov) x = percent(rng) < 2 ? kNaN : value(rng);
            std::vector<double> weights(L);
            for (double &w : weights) w = mean_form && trial % 2 ? 1.0 : weight_of[weight_pick(rng)];
            const double lambda1 = level(rng) / 8.0;
            const double lambda2 = level(rng) / 16.0;
            std::vector<int> ind(p * p, 0);
            rule(ind.data(), cov.data(), &lambda1, &lambda2, weights.data(), &p, &L);
            for (int i = 0; i < p; ++i) {
                for (int j = 0; j < p; ++j) {
                    const int expected =
                        j <= i &&
                        brute_force(mean_form, cov, weights, lambda1, lambda2, p, L, i, j);
                    ASSERT_EQ(ind[i * p + j], expected)
                        << (mean_form ? "mean" : "sum") << " trial " << trial << " L=" << L
                        << " (" << i << ", " << j << ")";
                    marks += expected;
                    entries += j <= i;
                }
            }
        }
        // Both outcomes occur often enough for the comparison to mean something.
        EXPECT_GT(marks, entries / 5);
        EXPECT_LT(marks, entries * 4 / 5);
    }
}

}  // namespace

namespace {

// The subset-sum rule with its columns on a pool of `threads` threads.
std::vector<int> subset_sum_on_pool(const std::vector<double> &S, const std::vector<double> &w,
                                    double lambda1, double lambda2, std::ptrdiff_t p,
                                    std::ptrdiff_t L, int threads) {
    std::vector<int> marks(static_cast<std::size_t>(p * p), 0);
    vorn::ThreadPool pool(threads);
    EXPECT_TRUE(vorn::screen_subset_sum(marks.data(), S.data(), lambda1, lambda2, w.data(), p,
                                        L, &pool));
    return marks;
}

}  // namespace

// The threaded screening (split fits) marks what the exported one-thread
// routine marks, for any thread count, with the listed subsets (L <= 4) and
// the sorted test (L > 4); p is not a multiple of the column chunks.
TEST(Concurrency, SubsetSumScreenSameMarksForAnyThreadCount) {
    std::mt19937 gen(11u);
    std::normal_distribution<double> z(0.0, 0.3);
    for (std::ptrdiff_t L : {3, 6}) {
        const std::ptrdiff_t p = 53;
        std::vector<double> S(static_cast<std::size_t>(L * p * p)), w(L, 1.0 / L);
        for (double &s : S) s = z(gen);
        const int np = static_cast<int>(p), nl = static_cast<int>(L);
        const double l1 = 0.2, l2 = 0.05;
        std::vector<int> ref(static_cast<std::size_t>(p * p), 0);
        screen_complete_new(ref.data(), S.data(), &l1, &l2, w.data(), &np, &nl);
        int marked = 0;
        for (int m : ref) marked += m;
        ASSERT_GT(marked, 0);
        ASSERT_LT(marked, p * (p + 1) / 2);
        for (int threads : {1, 2, 3, 8})
            EXPECT_EQ(subset_sum_on_pool(S, w, l1, l2, p, L, threads), ref)
                << "L = " << L << ", " << threads << " threads";
    }
}
