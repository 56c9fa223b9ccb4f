// Rank correlations and normal scores: the O(n log n) tau-b against the
// O(n^2) sums of its definition (with ties of every kind), Spearman's rho
// against the correlation of average ranks, the scores against ranks looked
// up by hand, and the same bits for any thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "kernel/rank_correlation.h"

namespace {

using vorn::RankMethod;
using vorn::RankRun;
using vorn::RankStatus;

const double kPi = 3.141592653589793238462643383279502884;

// A tie gives 0, and so does a NaN difference, because both comparisons are then false.
double sign(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }

// R's cor(method = "kendall") of two columns, literally: sums of sign
// products over all ordered pairs, over the square roots of the diagonal's.
double literal_tau_b(const std::vector<double> &x, const std::vector<double> &y) {
    // The sums hold whole numbers, exact in a double at these sizes, so the order of adding cannot
    // change them; only the roots, their product and the division below can round.
    double s = 0, sx = 0, sy = 0;
    const std::size_t n = x.size();
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t l = 0; l < n; ++l) {
            // Each unordered pair is met twice, which cancels in the ratio. A tie in either
            // column, or k = l, adds 0 here, while sx and sy end as the counts of ordered pairs
            // untied in x and in y.
            s += sign(x[k] - x[l]) * sign(y[k] - y[l]);
            sx += sign(x[k] - x[l]) * sign(x[k] - x[l]);
            sy += sign(y[k] - y[l]) * sign(y[k] - y[l]);
        }
    // Two separate roots, not the root of sx * sy: the result is compared for exact equality and
    // the two forms can round differently. A constant column makes this 0 / 0, and the NaN passes
    // the clamp below because NaN > 1 is false.
    double t = s / (std::sqrt(sx) * std::sqrt(sy));
    return t > 1.0 ? 1.0 : t;
}

// Average ranks (1-based) by counting.
std::vector<double> average_ranks(const std::vector<double> &x) {
    std::vector<double> r(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
        double below = 0, equal = 0;
        for (double v : x) {
            below += v < x[k];
            equal += v == x[k];
        }
        // The element itself is counted in equal. For the value 2 in (1, 2, 2, 5), below = 1 and
        // equal = 2 give 1 + 3 / 2 = 2.5, the mean of places 2 and 3.
        r[k] = below + (equal + 1) / 2;
    }
    return r;
}

double pearson(const std::vector<double> &a, const std::vector<double> &b) {
    const double n = static_cast<double>(a.size());
    double ma = 0, mb = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        ma += a[k] / n;
        mb += b[k] / n;
    }
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        sab += (a[k] - ma) * (b[k] - mb);
        saa += (a[k] - ma) * (a[k] - ma);
        sbb += (b[k] - mb) * (b[k] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

// Column j of an n x p column-major matrix drawn from `levels` distinct
// values (0: continuous), so that ties come in runs of every length.
std::vector<double> data(std::size_t n, std::size_t p, int levels, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> x(n * p);
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t k = 0; k < n; ++k) {
            const double v = normal(rng);
            // Rounds down into cells 3 / levels wide: at levels = 3, -0.4 becomes -1 and 1.7
            // becomes 1. Fewer levels mean wider cells and longer ties.
            x[k + j * n] = levels > 0 ? std::floor(v * levels / 3.0) : v;
        }
    return x;
}

std::vector<double> column(const std::vector<double> &x, std::size_t n, std::size_t j) {
    return std::vector<double>(x.begin() + static_cast<std::ptrdiff_t>(j * n),
                               x.begin() + static_cast<std::ptrdiff_t>((j + 1) * n));
}

TEST(RankCorrelation, TauBEqualsTheQuadraticSumsWithTies) {
    struct Case {
        std::size_t n;
        int levels;
    };
    // Sizes around the merge sort's runs of 16 and its merges; few levels
    // give long runs of ties within one column and joint ties.
    const Case cases[] = {{2, 0}, {3, 2}, {15, 0}, {16, 0}, {17, 3}, {33, 0}, {64, 1},
                          {100, 2}, {129, 6}, {257, 0}, {300, 20}};
    unsigned seed = 1;
    for (const Case &c : cases) {
        const std::vector<double> x = data(c.n, 2, c.levels, seed++);
        const std::vector<double> a = column(x, c.n, 0), b = column(x, c.n, 1);
        // Tau is NaN for a constant column, and EXPECT_EQ fails even on two NaNs, so such a draw
        // is skipped. The seed has already moved on, so later cases keep their data.
        if (*std::min_element(a.begin(), a.end()) == *std::max_element(a.begin(), a.end()) ||
            *std::min_element(b.begin(), b.end()) == *std::max_element(b.begin(), b.end()))
            continue;
        const double expected = literal_tau_b(a, b);
        EXPECT_EQ(vorn::kendall_tau_b(a.data(), b.data(), static_cast<std::ptrdiff_t>(c.n)),
                  expected)
            << "n = " << c.n << ", levels " << c.levels;
        // Against itself and its reverse: +1 (held at 1) and -1.
        std::vector<double> reversed(a);
        // Negation reverses the order but keeps the ties, so only the numerator changes sign.
        for (double &v : reversed) v = -v;
        // Compared with the literal sums, not with 1.0, since rounding can leave the ratio just
        // short: at n = 2 it is 2 / (sqrt(2) * sqrt(2)), slightly below 1.
        EXPECT_EQ(vorn::kendall_tau_b(a.data(), a.data(), static_cast<std::ptrdiff_t>(c.n)),
                  literal_tau_b(a, a));
        EXPECT_EQ(vorn::kendall_tau_b(a.data(), reversed.data(),
                                      static_cast<std::ptrdiff_t>(c.n)),
                  literal_tau_b(a, reversed));
    }
    // Hand-worked: 1:4 against (1, 3, 2, 4), one discordant pair of six.
    const double u[] = {1, 2, 3, 4}, v[] = {1, 3, 2, 4};
    // Five concordant pairs less one discordant leave 4 of 6; in ordered pairs, s = 8 and sx = sy
    // = 12.
    EXPECT_DOUBLE_EQ(vorn::kendall_tau_b(u, v, 4), 2.0 / 3.0);
    // A constant column has no tau.
    const double c[] = {5, 5, 5, 5};
    EXPECT_TRUE(std::isnan(vorn::kendall_tau_b(u, c, 4)));
}

// The first run of each setting is the reference: threaded runs must match it byte for byte, so
// checking it alone against the pairwise formulas covers them too.
TEST(Concurrency, RankMatricesMatchThePairsOnAnyThreadCount) {
    const std::ptrdiff_t n = 70, p = 23;
    for (int levels : {0, 4}) {
        const std::vector<double> x = data(n, p, levels, 40 + levels);
        for (RankMethod method : {RankMethod::kendall, RankMethod::spearman}) {
            for (bool skeptic : {false, true}) {
                // The fills differ, -7 here and -9 below, so an entry left unwritten shows up as a
                // mismatch.
                std::vector<double> one(p * p, -7.0);
                RankRun run;
                ASSERT_EQ(vorn::rank_correlation(x.data(), n, p, method, skeptic, run, one.data()),
                          RankStatus::done);
                for (int threads : {2, 5}) {
                    std::vector<double> many(p * p, -9.0);
                    run.threads = threads;
                    ASSERT_EQ(vorn::rank_correlation(x.data(), n, p, method, skeptic, run,
                                                     many.data()),
                              RankStatus::done);
                    EXPECT_EQ(0, std::memcmp(one.data(), many.data(), one.size() * sizeof(double)))
                        << "threads " << threads;
                }
                for (std::ptrdiff_t i = 0; i < p; ++i) {
                    EXPECT_EQ(one[i + i * p], 1.0);
                    const std::vector<double> a = column(x, n, i);
                    for (std::ptrdiff_t j = 0; j < p; ++j) {
                        if (i == j) continue;
                        EXPECT_EQ(one[i + j * p], one[j + i * p]);
                        const std::vector<double> b = column(x, n, j);
                        double r;
                        if (method == RankMethod::kendall) {
                            r = literal_tau_b(a, b);
                            // A tau of 1/3 becomes sin(pi / 6) = 0.5. The check below is exact, so
                            // even the grouping (kPi / 2) * r matters.
                            if (skeptic) r = std::sin(kPi / 2 * r);
                            EXPECT_EQ(one[i + j * p], r) << i << ", " << j;
                        } else {
                            r = pearson(average_ranks(a), average_ranks(b));
                            if (skeptic) r = 2 * std::sin(kPi / 6 * r);
                            // Unlike tau's whole-number sums, the means and products in pearson
                            // round along the way, hence a tolerance.
                            EXPECT_NEAR(one[i + j * p], r, 1e-14) << i << ", " << j;
                        }
                    }
                }
            }
        }
    }
}

TEST(RankCorrelation, NormalScoresLookUpTheAverageRanks) {
    const std::ptrdiff_t n = 9, p = 3;
    std::vector<double> x = data(n, p, 0, 7);
    for (std::ptrdiff_t k = 0; k < 4; ++k) x[k + 1 * n] = 2.0;  // a run of ties
    // Five zeros and four ones get the average ranks 3 and 7.5, which select table entries 4 and
    // 13 of 17.
    for (std::ptrdiff_t k = 0; k < n; ++k) x[k + 2 * n] = k % 2;  // two values
    // Distinct, irregular scores, so that a wrong look-up shows.
    std::vector<double> table(2 * n - 1);
    for (std::size_t h = 0; h < table.size(); ++h) table[h] = std::pow(1.3, h) - 3.0;
    std::vector<double> z(n * p), z4(n * p);
    RankRun run;
    ASSERT_EQ(vorn::normal_scores(x.data(), n, p, table.data(), run, z.data()), RankStatus::done);
    run.threads = 4;
    ASSERT_EQ(vorn::normal_scores(x.data(), n, p, table.data(), run, z4.data()),
              RankStatus::done);
    EXPECT_EQ(0, std::memcmp(z.data(), z4.data(), z.size() * sizeof(double)));
    for (std::ptrdiff_t j = 0; j < p; ++j) {
        const std::vector<double> r = average_ranks(column(x, n, j));
        std::vector<double> s(n);
        // Average ranks move in half steps from 1 to n, so 2r - 2 is a whole index from 0 to 2n -
        // 2 and the cast loses nothing.
        for (std::ptrdiff_t k = 0; k < n; ++k) s[k] = table[static_cast<std::size_t>(2 * r[k] - 2)];
        double m = 0, ss = 0;
        for (double v : s) m += v / n;
        for (double v : s) ss += (v - m) * (v - m);
        // The mean serves only this deviation, with divisor n - 1; the expected score s / sd is
        // scaled but not centred.
        const double sd = std::sqrt(ss / (n - 1));
        for (std::ptrdiff_t k = 0; k < n; ++k)
            EXPECT_NEAR(z[k + j * n], s[k] / sd, 1e-14) << k << ", " << j;
    }
}

TEST(RankCorrelation, StopsWhenAsked) {
    const std::ptrdiff_t n = 20, p = 6;
    const std::vector<double> x = data(n, p, 0, 3);
    std::vector<double> out(p * p), z(n * p), table(2 * n - 1, 1.0);
    RankRun run;
    // Answers yes whenever it is asked, so both calls must report interrupted; what they leave in
    // the outputs is not checked.
    run.stop = [](void *) { return true; };
    EXPECT_EQ(vorn::rank_correlation(x.data(), n, p, RankMethod::kendall, true, run, out.data()),
              RankStatus::interrupted);
    EXPECT_EQ(vorn::normal_scores(x.data(), n, p, table.data(), run, z.data()),
              RankStatus::interrupted);
}

}  // namespace
