// The split fit from data (fit_data) against the split fit of the groups'
// sample covariances (split_fit on stacks, the dense route): the same
// components and the same results bit for bit, read back from the CSC form,
// standardised or not, with one component or many, on 1 and 3 threads.
//
// The data are small integers with every column's rows in +- pairs, so
// that the columns are centred exactly and every cross-product is an exact
// integer in any order of summation: the two routes form the same
// covariance entries under any BLAS, and the fits must then agree exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "estimate/host_api.h"
#include "kernel/blas_lapack.h"
#include "kernel/thread_pool.h"
#include "screen/data_screen.h"

namespace {

using vorn::DataResult;
using vorn::index_t;

struct IntegerGroups {
    index_t p = 0, L = 0;
    std::vector<std::vector<double>> x;
    std::vector<int> n;
    std::vector<double> divisor;
    std::vector<const double *> ptr;
};

// Variables linked in chains of `link` within each group (a variable plus
// the one before it), the second half of the rows the negatives of the
// first.
IntegerGroups integer_groups(index_t p, index_t L, index_t link, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> draw(-4, 4);
    IntegerGroups g;
    g.p = p;
    g.L = L;
    for (index_t k = 0; k < L; ++k) {
        const int half = 30 + 3 * static_cast<int>(k), n = 2 * half;
        std::vector<double> x(static_cast<std::size_t>(n) * p);
        for (index_t j = 0; j < p; ++j)
            for (int r = 0; r < half; ++r) {
                double v = draw(rng);
                if (j % link != 0) v += x[r + (j - 1) * n];
                x[r + j * n] = v;
                x[r + half + j * n] = -v;
            }
        g.x.push_back(std::move(x));
        g.n.push_back(n);
        g.divisor.push_back(n);
    }
    for (const auto &x : g.x) g.ptr.push_back(x.data());
    return g;
}

// The dense route's covariances (the hosts' sample_covariances), or their
// correlations as R's correlation() forms them.
std::vector<double> dense_covariances(const IntegerGroups &g, bool standardise,
                                      std::vector<std::vector<double>> &scale) {
    const index_t p = g.p, pp = p * p;
    std::vector<double> cols(static_cast<std::size_t>(g.L * pp)), stack(cols.size());
    std::vector<double *> cov;
    std::vector<int> finite(static_cast<std::size_t>(g.L));
    for (index_t k = 0; k < g.L; ++k) cov.push_back(cols.data() + k * pp);
    EXPECT_EQ(vorn::sample_covariances(g.ptr.data(), g.n.data(), g.divisor.data(),
                                       static_cast<int>(p), g.L, 1, cov.data(), finite.data()),
              vorn::RunStatus::converged);
    scale.assign(static_cast<std::size_t>(g.L), std::vector<double>(static_cast<std::size_t>(p)));
    for (index_t k = 0; k < g.L; ++k) {
        const double *s = cov[k];
        for (index_t i = 0; i < p; ++i) scale[k][i] = 1 / std::sqrt(s[i + i * p]);
        for (index_t i = 0; i < p; ++i)
            for (index_t j = 0; j < p; ++j) {
                double v = s[i + j * p];
                if (standardise) v = i == j ? 1.0 : v * (scale[k][i] * scale[k][j]);
                stack[k * pp + i * p + j] = v;
            }
    }
    return stack;
}

// Group k's result `which` from its CSC form, as a row-major p x p matrix;
// the rows of every column ascending.
std::vector<double> from_csc(const vorn::DataFit &fit, DataResult which, index_t k) {
    const index_t p = fit.p(), nz = fit.nonzeros(which, k);
    std::vector<int> colptr(static_cast<std::size_t>(p + 1)), rows(static_cast<std::size_t>(nz));
    std::vector<double> x(static_cast<std::size_t>(nz)), dense(static_cast<std::size_t>(p * p));
    fit.csc(which, k, colptr.data(), rows.data(), x.data());
    EXPECT_EQ(colptr[p], nz);
    for (index_t j = 0; j < p; ++j)
        for (int e = colptr[j]; e < colptr[j + 1]; ++e) {
            if (e > colptr[j]) {
                EXPECT_LT(rows[e - 1], rows[e]);
            }
            dense[rows[e] * p + j] = x[e];
        }
    return dense;
}

TEST(Concurrency, DataFitMatchesTheSplitFitOfTheCovariances) {
    struct Case {
        index_t p, L, link;
        double lambda1, lambda2, tau;
        bool standardise;
    };
    // Many components with single variables among them; one component (the
    // whole fit); standardised; two graphs.
    const Case cases[] = {{30, 3, 4, 24.0, 0.5, 0.05, false},
                          {12, 3, 12, 8.0, 0.5, 0.1, false},
                          {26, 3, 5, 1.2, 0.05, 0.02, true},
                          {21, 2, 3, 12.0, 1.0, 1e9, false}};
    unsigned seed = 5;
    for (const Case &c : cases) {
        const IntegerGroups g = integer_groups(c.p, c.L, c.link, seed++);
        std::vector<std::vector<double>> scale;
        const std::vector<double> cov = dense_covariances(g, c.standardise, scale);
        std::vector<const double *> scale_ptr;
        for (const auto &f : scale) scale_ptr.push_back(f.data());
        std::vector<double> weights;
        std::vector<GraphPair> pairs;
        for (index_t k = 0; k < c.L; ++k) {
            weights.push_back(1.0 + 0.5 * k);
            for (index_t l = k + 1; l < c.L; ++l)
                pairs.push_back(GraphPair{static_cast<int>(k), static_cast<int>(l)});
        }
        const index_t M = static_cast<index_t>(pairs.size()), block = c.L * c.p * c.p;
        const vorn::FitProblem problem{cov.data(), weights.data(), pairs.data(), c.p, c.L, M,
                                       c.tau, 1e-5};
        // The dense route from the identity start, its exact zeros after.
        std::vector<double> omega(block), sigma(block), omega_l1(block, 0.0), sigma_l1(block, 0.0);
        for (index_t k = 0; k < c.L; ++k)
            for (index_t i = 0; i < c.p; ++i)
                omega_l1[k * c.p * c.p + i * c.p + i] = sigma_l1[k * c.p * c.p + i * c.p + i] = 1;
        std::vector<int> comp(static_cast<std::size_t>(c.p));
        vorn::RunContext one;
        vorn::FitReport report;
        const vorn::RunStatus want =
            vorn::split_fit(one, problem, c.lambda1, c.lambda2, 20, omega.data(), sigma.data(),
                            omega_l1.data(), sigma_l1.data(), comp.data(), &report);
        ASSERT_TRUE(want == vorn::RunStatus::converged || want == vorn::RunStatus::limit_reached);
        EXPECT_EQ(*std::max_element(comp.begin(), comp.end()) > 1, c.p != 12);
        const std::vector<double> *dense[4] = {&omega, &sigma, &omega_l1, &sigma_l1};
        std::vector<double> zeroed[4] = {omega, sigma, omega_l1, sigma_l1};
        vorn::GraphMatrices<double> z[4];
        for (int r = 0; r < 4; ++r) {
            z[r].stack = zeroed[r].data();
            z[r].p = c.p;
        }
        vorn::exact_zeros(z[0], z[1], c.L, 1e-5);
        vorn::exact_zeros(z[2], z[3], c.L, 1e-5);

        const vorn::DataProblem data{g.ptr.data(),   g.n.data(),  g.divisor.data(),
                                     c.standardise ? scale_ptr.data() : nullptr,
                                     weights.data(), pairs.data(), c.p, c.L, M, c.tau, 1e-5};
        for (int threads : {1, 3}) {
            vorn::RunContext ctx;
            ctx.threads = threads;
            for (double edge_tol : {-1.0, 1e-5}) {
                vorn::DataFit fit;
                ASSERT_EQ(vorn::fit_data(ctx, data, c.lambda1, c.lambda2, 20, edge_tol, fit),
                          want);
                ASSERT_EQ(std::vector<int>(fit.components(), fit.components() + c.p), comp);
                EXPECT_EQ(fit.report.sweeps_l1, report.sweeps_l1);
                EXPECT_EQ(fit.report.passes, report.passes);
                for (int r = 0; r < 4; ++r)
                    for (index_t k = 0; k < c.L; ++k) {
                        const std::vector<double> got = from_csc(fit, DataResult(r), k);
                        for (index_t e = 0; e < c.p * c.p; ++e) {
                            const double d = (*dense[r])[k * c.p * c.p + e];
                            const double dz = zeroed[r][k * c.p * c.p + e];
                            if (edge_tol < 0) {
                                // The fit itself: the same bits.
                                ASSERT_EQ(got[e], d) << "case p " << c.p << " result " << r;
                            } else {
                                // Exact zeros per block: the same zeros, the
                                // inverses to LAPACK's rounding.
                                ASSERT_EQ(got[e] == 0.0, dz == 0.0) << r << " " << e;
                                ASSERT_NEAR(got[e], dz, 1e-12 * (1 + std::fabs(dz)));
                            }
                        }
                    }
            }
        }
    }
}

// The weights and every pair of graphs of L groups, as the cases above.
void all_pairs(index_t L, std::vector<double> &weights, std::vector<GraphPair> &pairs) {
    for (index_t k = 0; k < L; ++k) {
        weights.push_back(1.0 + 0.5 * k);
        for (index_t l = k + 1; l < L; ++l)
            pairs.push_back(GraphPair{static_cast<int>(k), static_cast<int>(l)});
    }
}

// Integer chains of 23 variables in 3 groups, every pair of graphs fused:
// the inputs of a screening (data) and of a path from data (problem).
struct FusedChains {
    static constexpr index_t p = 23, L = 3;
    const IntegerGroups g = integer_groups(p, L, 4, 11);
    std::vector<double> weights;
    std::vector<GraphPair> pairs;
    vorn::GroupData data{};
    vorn::DataProblem problem{};
    FusedChains() {
        all_pairs(L, weights, pairs);
        data = vorn::GroupData{g.ptr.data(), g.n.data(), g.divisor.data(), p, L};
        const index_t M = static_cast<index_t>(pairs.size());
        problem = vorn::DataProblem{g.ptr.data(),   g.n.data(),   g.divisor.data(), nullptr,
                                    weights.data(), pairs.data(), p, L, M, 0.0, 1e-5};
    }
    FusedChains(const FusedChains &) = delete;
    FusedChains &operator=(const FusedChains &) = delete;
    // The largest |s_ij| and |w_a s^a_ij - w_b s^b_ij| (a default grid's
    // tops), from the screening that finds them.
    std::vector<double> largest_levels() const {
        std::vector<double> levels(2, 0.0);
        vorn::DataPath tops;
        EXPECT_EQ(tops.screen(vorn::RunContext{}, problem, INFINITY, INFINITY, levels.data()),
                  vorn::RunStatus::converged);
        return levels;
    }
};

// A path's screening list: the same entries for any tile size and thread
// count, each larger level's components from it those of the tiled
// screening at that level, and the largest entries those of the dense
// covariances.
TEST(Concurrency, DataPathEntriesGiveEveryLevelsComponents) {
    const index_t p = 23, L = 3;
    const IntegerGroups g = integer_groups(p, L, 4, 11);
    std::vector<std::vector<double>> scale;
    const std::vector<double> cov = dense_covariances(g, false, scale);
    std::vector<double> weights;
    std::vector<GraphPair> pairs;
    all_pairs(L, weights, pairs);
    const vorn::GroupData data{g.ptr.data(), g.n.data(), g.divisor.data(), p, L};
    // The largest |s_ij| and |w_a s^a_ij - w_b s^b_ij| by hand.
    double top1 = 0, top2 = 0;
    for (index_t i = 0; i < p; ++i)
        for (index_t j = 0; j < i; ++j) {
            for (index_t k = 0; k < L; ++k) top1 = std::max(top1, std::fabs(cov[(k * p + i) * p + j]));
            for (const GraphPair &q : pairs)
                top2 = std::max(top2, std::fabs(weights[q.first] * cov[(q.first * p + i) * p + j] -
                                                weights[q.second] * cov[(q.second * p + i) * p + j]));
        }
    const double lambda1 = 0.4 * top1, lambda2 = 0.1 * top2;
    std::vector<std::vector<int>> sorted;
    for (index_t tile : {1, 3, 7, 23, 256})
        for (int threads : {1, 3}) {
            vorn::ThreadPool pool;
            pool.reserve(threads);
            vorn::ScreenEntries entries;
            double levels[2];
            const index_t count =
                vorn::screen_entries_from_data(data, weights.data(), lambda1, lambda2,
                                               pairs.data(), static_cast<index_t>(pairs.size()),
                                               entries, levels, pool, nullptr, nullptr, tile);
            ASSERT_GT(count, 0);
            EXPECT_EQ(levels[0], top1);
            EXPECT_EQ(levels[1], top2);
            // Each entry's values are the weighted covariances.
            std::vector<int> keys;
            for (index_t e = 0; e < count; ++e) {
                const int i = entries.pairs[2 * e], j = entries.pairs[2 * e + 1];
                ASSERT_GT(i, j);
                for (index_t k = 0; k < L; ++k)
                    ASSERT_EQ(entries.values[e * L + k], cov[(k * p + i) * p + j] * weights[k]);
                keys.push_back(i * static_cast<int>(p) + j);
            }
            std::sort(keys.begin(), keys.end());
            sorted.push_back(keys);
            EXPECT_EQ(keys, sorted.front()) << "tile " << tile;
            for (double f1 : {1.0, 1.3, 2.0, 3.0})
                for (double f2 : {1.0, 4.0, 9.0}) {
                    std::vector<int> want(p), got(p);
                    const index_t nw = vorn::screen_components_from_data(
                        data, weights.data(), f1 * lambda1, f2 * lambda2, want.data(), pool,
                        nullptr, nullptr, 5);
                    const index_t ng = vorn::components_of_entries(
                        entries, weights.data(), p, f1 * lambda1, f2 * lambda2, got.data());
                    ASSERT_EQ(ng, nw);
                    ASSERT_EQ(got, want) << f1 << " " << f2;
                }
        }
}

// Where a default grid ends (DataPath::lowest_ratio): its own end when the
// screening there keeps every component within the cap, otherwise a ratio
// at which the tiled screening's largest component is within the cap while
// a level a factor 1 - 2^-9 below it is not.
TEST(Concurrency, DataPathLowestRatioKeepsComponentsWithinTheCap) {
    const FusedChains c;
    const index_t p = c.p;
    const std::vector<double> &weights = c.weights;
    const vorn::GroupData &data = c.data;
    const vorn::DataProblem &problem = c.problem;
    for (int threads : {1, 3}) {
        vorn::RunContext ctx;
        ctx.threads = threads;
        vorn::ThreadPool pool;
        pool.reserve(threads);
        // The tiled screening's largest component at (lambda1, lambda2).
        const auto largest = [&](double lambda1, double lambda2) {
            std::vector<int> comp(p);
            const index_t count = vorn::screen_components_from_data(
                data, weights.data(), lambda1, lambda2, comp.data(), pool, nullptr, nullptr, 5);
            std::vector<index_t> size(static_cast<std::size_t>(count) + 1, 0);
            for (const int c : comp) ++size[static_cast<std::size_t>(c)];
            return *std::max_element(size.begin(), size.end());
        };
        double levels[2];
        vorn::DataPath tops;
        ASSERT_EQ(tops.screen(ctx, problem, INFINITY, INFINITY, levels),
                  vorn::RunStatus::converged);
        const double top = 2 * levels[0];
        for (double f2 : {0.0, 0.1, 0.5}) {
            const double lambda2 = f2 * levels[1], ratio = 0.05;
            vorn::DataPath path;
            ASSERT_EQ(path.screen(ctx, problem, top * ratio, lambda2, nullptr),
                      vorn::RunStatus::converged);
            const index_t at_end = largest(top * ratio, lambda2);
            ASSERT_GT(at_end, 4);
            for (index_t cap : {index_t{1}, index_t{2}, index_t{4}, at_end, p}) {
                const double r = path.lowest_ratio(top, lambda2, cap, ratio);
                if (at_end <= cap) {
                    EXPECT_EQ(r, ratio) << cap;
                    continue;
                }
                ASSERT_GT(r, ratio);
                ASSERT_LE(r, 1.0);
                EXPECT_EQ(path.largest_component(top * r, lambda2), largest(top * r, lambda2));
                EXPECT_LE(largest(top * r, lambda2), cap) << f2 << " " << cap;
                EXPECT_GT(largest(top * r * (1 - 0x1p-9), lambda2), cap) << f2 << " " << cap;
            }
        }
        vorn::DataPath unscreened;
        EXPECT_EQ(unscreened.lowest_ratio(top, 0.0, 2, 0.05), -1.0);
    }
}

// The screened entries kept from a higher end (DataPath::keep_entries, as
// a default grid placed above the screening does): fewer of them, and at
// every level from that end up the components of the tiled screening.
TEST(DataFit, KeptEntriesGiveTheScreeningFromTheirEndUp) {
    const FusedChains c;
    const index_t p = c.p, L = c.L;
    const std::vector<double> &weights = c.weights;
    const vorn::GroupData &data = c.data;
    const vorn::DataProblem &problem = c.problem;
    vorn::RunContext ctx;
    vorn::ThreadPool pool;
    double levels[2];
    vorn::DataPath tops;
    ASSERT_EQ(tops.screen(ctx, problem, INFINITY, INFINITY, levels), vorn::RunStatus::converged);
    const double top = 2 * levels[0], low1 = 0.05 * top, low2 = 0.1 * levels[1];
    // Ends from the screening's own level to one where few pairs pass.
    for (double end : {1.0, 2.0, 5.0, 12.0}) {
        vorn::DataPath path;
        ASSERT_EQ(path.screen(ctx, problem, low1, low2, nullptr), vorn::RunStatus::converged);
        const std::size_t before = path.entries().pairs.size();
        path.keep_entries(end * low1, low2);
        const std::size_t after = path.entries().pairs.size();
        EXPECT_EQ(path.entries().values.size(), after / 2 * L);
        if (end == 1.0) {
            EXPECT_EQ(after, before);
        }
        if (end == 12.0) {
            EXPECT_LT(after, before);
        }
        for (double f1 : {1.0, 1.3, 2.0})
            for (double f2 : {1.0, 3.0}) {
                std::vector<int> want(p), got(p);
                const index_t nw = vorn::screen_components_from_data(
                    data, weights.data(), f1 * end * low1, f2 * low2, want.data(), pool, nullptr,
                    nullptr, 5);
                const index_t ng = vorn::components_of_entries(
                    path.entries(), weights.data(), p, f1 * end * low1, f2 * low2, got.data());
                ASSERT_EQ(ng, nw) << end << " " << f1 << " " << f2;
                EXPECT_EQ(got, want) << end << " " << f1 << " " << f2;
            }
        // At the end itself every kept pair passes: none is left to drop.
        path.keep_entries(end * low1, low2);
        EXPECT_EQ(path.entries().pairs.size(), after);
    }
}

// A bounded screening (EntryBound) cut to a level as it grows keeps exactly
// the entries of the whole list that pass there, in its order, and counts
// the largest component at its own levels from every pair.
TEST(DataFit, BoundedScreeningKeepsTheEntriesPassingAtItsCut) {
    const FusedChains c;
    const index_t p = c.p, L = c.L;
    double levels[2];
    vorn::ThreadPool one;
    vorn::ScreenEntries none;
    vorn::screen_entries_from_data(c.data, c.weights.data(), INFINITY, INFINITY, c.pairs.data(),
                                   c.pairs.size(), none, levels, one, nullptr, nullptr, 5);
    const double low1 = 0.1 * levels[0], low2 = 0.1 * levels[1];
    struct Cut {
        double level;
        int calls = 0;
    };
    for (int threads : {1, 3})
        for (double f : {1.5, 3.0}) {
            vorn::ThreadPool pool;
            pool.reserve(threads);
            vorn::ScreenEntries whole, bounded;
            vorn::screen_entries_from_data(c.data, c.weights.data(), low1, low2, c.pairs.data(),
                                           c.pairs.size(), whole, nullptr, pool, nullptr,
                                           nullptr, 5);
            Cut cut{f * low1};
            vorn::EntryBound bound;
            bound.size = 3;
            bound.user = &cut;
            bound.cut = [](void *user, const vorn::ScreenEntries &) {
                Cut &k = *static_cast<Cut *>(user);
                return ++k.calls == 1 ? k.level : 0.0;  // later calls cannot lower it
            };
            vorn::screen_entries_from_data(c.data, c.weights.data(), low1, low2, c.pairs.data(),
                                           c.pairs.size(), bounded, nullptr, pool, nullptr,
                                           nullptr, 5, &bound);
            EXPECT_EQ(bound.floor, f * low1);
            vorn::keep_passing_entries(whole, c.weights.data(), f * low1, low2);
            EXPECT_EQ(bounded.pairs, whole.pairs) << threads << " " << f;
            EXPECT_EQ(bounded.values, whole.values);
            EXPECT_GT(cut.calls, 1);  // cut more than once: the walk went on after it
            std::vector<int> comp(p);
            const index_t count = vorn::screen_components_from_data(
                c.data, c.weights.data(), low1, low2, comp.data(), pool, nullptr, nullptr, 5);
            std::vector<index_t> size(static_cast<std::size_t>(count) + 1, 0);
            for (const int k : comp) ++size[static_cast<std::size_t>(k)];
            EXPECT_EQ(bound.largest, *std::max_element(size.begin(), size.end()));
            (void)L;
        }
}

// A path screened for a default grid's end (GridEnd) with a small budget:
// the same end and the same components from it up as the whole screening,
// from fewer entries, cut below the end.
TEST(DataFit, DataPathScreenedForAGridEndPlacesTheSameEnd) {
    const FusedChains c;
    vorn::RunContext ctx;
    const std::vector<double> levels = c.largest_levels();
    const double top = 2 * levels[0], ratio = 0.05;
    bool cut_somewhere = false;
    for (double f2 : {0.0, 0.1, 0.5})
        for (index_t cap : {index_t{1}, index_t{2}, index_t{4}, c.p}) {
            const double lambda2 = f2 * levels[1];
            vorn::DataPath whole, bounded;
            ASSERT_EQ(whole.screen(ctx, c.problem, top * ratio, lambda2, nullptr),
                      vorn::RunStatus::converged);
            vorn::GridEnd end;
            end.top = top;
            end.ratio = ratio;
            end.cap = cap;
            end.budget = 2;
            ASSERT_EQ(bounded.screen(ctx, c.problem, top * ratio, lambda2, nullptr, &end),
                      vorn::RunStatus::converged);
            const double r = whole.lowest_ratio(top, lambda2, cap, ratio);
            EXPECT_EQ(bounded.lowest_ratio(top, lambda2, cap, ratio), r) << f2 << " " << cap;
            EXPECT_EQ(bounded.largest_component(top * ratio, lambda2),
                      whole.largest_component(top * ratio, lambda2));
            EXPECT_LE(bounded.entries().pairs.size(), whole.entries().pairs.size());
            EXPECT_TRUE(bounded.floor() < top * r || r == ratio) << f2 << " " << cap;
            cut_somewhere = cut_somewhere || bounded.floor() > top * ratio;
            for (double f1 : {1.0, 1.7}) {
                std::vector<int> want(c.p), got(c.p);
                vorn::components_of_entries(whole.entries(), c.weights.data(), c.p,
                                            f1 * top * r, lambda2, want.data());
                vorn::components_of_entries(bounded.entries(), c.weights.data(), c.p,
                                            f1 * top * r, lambda2, got.data());
                EXPECT_EQ(got, want) << f2 << " " << cap << " " << f1;
            }
            // A larger cap than the screening's, or another lambda2, cannot
            // be answered below its cut.
            if (bounded.floor() > top * ratio) {
                EXPECT_EQ(bounded.lowest_ratio(top, lambda2, cap + 1, ratio), -1.0);
            }
        }
    EXPECT_TRUE(cut_somewhere);
}

// A path fits only levels whose passing pairs its list holds: from the
// screening's levels up, from a bounded screening's cut up, from the levels
// keep_entries kept up. Below them it fits nothing and says so (not out of
// memory), point by point and in a batch, and the probes give -1 (but for
// the largest component at a bounded screening's own levels, which the
// screening counted from every pair); at those levels themselves it fits.
TEST(DataFit, DataPathRefusesLevelsItsListDoesNotHold) {
    const FusedChains c;
    vorn::RunContext ctx;
    const std::vector<double> levels = c.largest_levels();
    const double top = 2 * levels[0], ratio = 0.05;
    const double low1 = top * ratio, low2 = 0.1 * levels[1];
    ASSERT_GT(low2, 0.0);
    vorn::DataPath whole, bounded, kept;
    ASSERT_EQ(whole.screen(ctx, c.problem, low1, low2, nullptr), vorn::RunStatus::converged);
    // The first cap whose bounded screening cuts above its own level.
    for (index_t cap : {index_t{1}, index_t{2}, index_t{4}}) {
        vorn::GridEnd end;
        end.top = top;
        end.ratio = ratio;
        end.cap = cap;
        end.budget = 2;
        ASSERT_EQ(bounded.screen(ctx, c.problem, low1, low2, nullptr, &end),
                  vorn::RunStatus::converged);
        if (bounded.floor() > low1) break;
    }
    const double cut = bounded.floor();
    ASSERT_GT(cut, low1);
    ASSERT_EQ(kept.screen(ctx, c.problem, low1, low2, nullptr), vorn::RunStatus::converged);
    const double keep1 = 3 * low1, keep2 = 2 * low2;
    kept.keep_entries(keep1, keep2);
    using vorn::RunStatus;
    const struct {
        const char *name;
        vorn::DataPath &path;
        double lambda1, lambda2;
        RunStatus want;
        bool largest;  // largest_component answers
    } cases[] = {
        {"at the screening", whole, low1, low2, RunStatus::converged, true},
        {"lambda1 below the screening", whole, low1 * 0.999, low2, RunStatus::below_screening,
         false},
        {"lambda2 below the screening", whole, low1, low2 * 0.5, RunStatus::below_screening,
         false},
        {"at the cut", bounded, cut, low2, RunStatus::converged, true},
        {"below the cut", bounded, cut * 0.999, low2, RunStatus::below_screening, false},
        {"at the screening, below the cut", bounded, low1, low2, RunStatus::below_screening,
         true},
        {"at the kept levels", kept, keep1, keep2, RunStatus::converged, true},
        {"lambda1 below the kept", kept, keep1 * 0.999, keep2, RunStatus::below_screening,
         false},
        {"lambda2 below the kept", kept, keep1, keep2 * 0.999, RunStatus::below_screening,
         false},
        {"at the screening, below the kept", kept, low1, low2, RunStatus::below_screening,
         false},
    };
    const double taus[] = {0.05, INFINITY}, edge_tol = 1e-5;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const bool fits = k.want == RunStatus::converged;
        RunStatus statuses[2] = {RunStatus::converged, RunStatus::converged};
        const RunStatus s = k.path.fit_point(ctx, k.lambda1, k.lambda2, taus, 2, 1e-5, 20,
                                             edge_tol, vorn::DataStart::identity, false,
                                             statuses);
        if (fits) {
            EXPECT_TRUE(s == RunStatus::converged || s == RunStatus::limit_reached)
                << static_cast<int>(s);
        } else {
            EXPECT_EQ(s, k.want);
            EXPECT_EQ(statuses[0], k.want);
            EXPECT_EQ(statuses[1], k.want);
        }
        vorn::DataItem item;
        item.lambda1 = k.lambda1;
        item.lambda2 = k.lambda2;
        vorn::DataItemResult out;
        ASSERT_EQ(k.path.fit_batch(ctx, &item, 1, taus, 2, 1e-5, 20, edge_tol, edge_tol, 0, &out),
                  RunStatus::converged);
        EXPECT_EQ(out.state,
                  fits ? vorn::DataItemResult::fitted : vorn::DataItemResult::failed);
        if (!fits) {
            ASSERT_EQ(out.status.size(), 2u);
            EXPECT_EQ(out.status[0], k.want);
            EXPECT_EQ(out.status[1], k.want);
        }
        EXPECT_EQ(k.path.largest_component(k.lambda1, k.lambda2) >= 0, k.largest);
    }
}

// A path of data point by point (fit_data_point, each from the one before,
// a row's first from the row before's first) against the split path on the
// groups' sample covariances, without exact zeros: the same blocks bit for
// bit at every point, with many components, one component, and levels
// rising along the grid (starts with entries leaving their blocks).
TEST(Concurrency, DataPathPointsAreTheSplitPath) {
    struct Case {
        index_t p, L, link;
        std::vector<double> lambda1, lambda2;
        double tau;
    };
    const Case cases[] = {{30, 3, 4, {30.0, 22.0, 14.0, 4.0}, {2.0, 0.5}, 0.05},
                          {21, 2, 3, {8.0, 20.0, 12.0}, {0.5, 3.0}, 0.1}};
    unsigned seed = 21;
    for (const Case &c : cases) {
        const IntegerGroups g = integer_groups(c.p, c.L, c.link, seed++);
        std::vector<std::vector<double>> scale;
        const std::vector<double> cov = dense_covariances(g, false, scale);
        std::vector<double> weights;
        std::vector<GraphPair> pairs;
        all_pairs(c.L, weights, pairs);
        const index_t M = static_cast<index_t>(pairs.size()), block = c.L * c.p * c.p;
        const index_t N1 = static_cast<index_t>(c.lambda1.size());
        const index_t N2 = static_cast<index_t>(c.lambda2.size()), G = N1 * N2;
        const vorn::FitProblem problem{cov.data(), weights.data(), pairs.data(), c.p, c.L, M,
                                       c.tau, 1e-5};
        std::vector<double> omega(G * block), sigma(G * block), omega_l1(G * block, 0.0),
            sigma_l1(G * block, 0.0);
        for (index_t k = 0; k < c.L; ++k)
            for (index_t i = 0; i < c.p; ++i)
                omega_l1[k * c.p * c.p + i * c.p + i] = sigma_l1[k * c.p * c.p + i * c.p + i] = 1;
        vorn::RunContext one;
        one.row_warm_starts = true;
        one.solve_to_tol = true;
        vorn::PathOptions options;
        options.split = true;
        std::vector<vorn::FitReport> reports(G);
        index_t done = 0;
        ASSERT_EQ(vorn::path(one, problem, c.lambda1.data(), N1, c.lambda2.data(), N2, options,
                             omega.data(), sigma.data(), omega_l1.data(), sigma_l1.data(),
                             reports.data(), &done),
                  vorn::RunStatus::converged);
        ASSERT_EQ(done, G);
        const vorn::DataProblem data{g.ptr.data(),   g.n.data(),   g.divisor.data(), nullptr,
                                     weights.data(), pairs.data(), c.p, c.L, M, c.tau, 1e-5};
        for (int threads : {1, 3}) {
            vorn::RunContext ctx;
            ctx.threads = threads;
            ctx.solve_to_tol = true;
            vorn::ScreenEntries entries;
            ASSERT_EQ(vorn::screen_data_path(
                          ctx, data, *std::min_element(c.lambda1.begin(), c.lambda1.end()),
                          *std::min_element(c.lambda2.begin(), c.lambda2.end()), entries, nullptr),
                      vorn::RunStatus::converged);
            vorn::DataFit row, last;
            const vorn::DataFit *prev = nullptr;
            std::vector<index_t> counts;
            for (index_t a = 0; a < N1; ++a)
                for (index_t b = 0; b < N2; ++b) {
                    const index_t gp = a * N2 + b;
                    vorn::DataFit fit;
                    const vorn::DataFit *start = b > 0 ? prev : a > 0 ? &row : nullptr;
                    ASSERT_EQ(vorn::fit_data_point(ctx, data, entries, c.lambda1[a],
                                                   c.lambda2[b], 20, -1.0, start, fit),
                              vorn::RunStatus::converged);
                    EXPECT_EQ(fit.report.sweeps_l1, reports[gp].sweeps_l1);
                    EXPECT_EQ(fit.report.passes, reports[gp].passes);
                    counts.push_back(fit.component_count());
                    const DataResult parts[2] = {DataResult::omega, DataResult::omega_l1};
                    const double *dense[2] = {omega.data() + gp * block,
                                              omega_l1.data() + gp * block};
                    for (int r = 0; r < 2; ++r)
                        for (index_t k = 0; k < c.L; ++k) {
                            const std::vector<double> got = from_csc(fit, parts[r], k);
                            for (index_t e = 0; e < c.p * c.p; ++e)
                                ASSERT_EQ(got[e], dense[r][k * c.p * c.p + e])
                                    << "point " << gp << " part " << r;
                        }
                    if (b == 0) {
                        row = std::move(fit);
                        prev = &row;
                    } else {
                        last = std::move(fit);
                        prev = &last;
                    }
                }
            // Several components and one, along the grid.
            EXPECT_GT(*std::max_element(counts.begin(), counts.end()), 1);
            EXPECT_EQ(*std::min_element(counts.begin(), counts.end()), 1);
        }
    }
}

}  // namespace

namespace {

// Edges of a fit's omega parts by the edge rule, from their dense form.
index_t dense_edges(const vorn::DataFit &fit, double tol) {
    const index_t p = fit.p(), L = fit.L();
    std::vector<std::vector<double>> dense(static_cast<std::size_t>(L));
    std::vector<vorn::EdgeMatrix> m(static_cast<std::size_t>(L));
    std::vector<std::vector<double>> d(static_cast<std::size_t>(L), std::vector<double>(p));
    std::vector<std::vector<index_t>> slot(static_cast<std::size_t>(L), std::vector<index_t>(p));
    std::vector<double *> dp;
    std::vector<index_t *> sp;
    std::vector<index_t> count(static_cast<std::size_t>(L));
    for (index_t k = 0; k < L; ++k) {
        dense[k] = from_csc(fit, DataResult::omega, k);
        m[k].p = p;
        m[k].dense = dense[k].data();
        dp.push_back(d[k].data());
        sp.push_back(slot[k].data());
    }
    vorn::edge_counts(m.data(), L, tol, 1, dp.data(), sp.data(), count.data());
    index_t total = 0;
    for (const index_t c : count) total += c;
    return total;
}

// Polls once, then asks to stop.
bool stop_at_second_poll(void *user) noexcept { return ++*static_cast<int *>(user) > 1; }

// The progress a batch reports: each event, whether it came on the calling
// thread, and whether the point it counts (the index-th item that is not a
// probe) was already fitted then.
struct BatchProgress {
    std::thread::id caller = std::this_thread::get_id();
    const std::vector<vorn::DataItem> *items = nullptr;
    const std::vector<vorn::DataItemResult> *out = nullptr;
    std::vector<vorn::ProgressEvent> events;
    bool off_caller = false, unfinished = false;
};

void record_batch_progress(void *user, const vorn::ProgressEvent &event) {
    BatchProgress &rec = *static_cast<BatchProgress *>(user);
    rec.events.push_back(event);
    if (std::this_thread::get_id() != rec.caller) rec.off_caller = true;
    long seen = 0;
    for (std::size_t i = 0; i < rec.items->size(); ++i) {
        const vorn::DataItem &it = (*rec.items)[i];
        if (it.cond_begin < it.cond_end || ++seen < event.index) continue;
        if ((*rec.out)[i].state != vorn::DataItemResult::fitted) rec.unfinished = true;
        return;
    }
    rec.unfinished = true;
}

// The events are one grid_point event per point in [0, kept) of `total`,
// counted 1, 2, ... in grid order, each reported on the calling thread
// after its point was fitted.
void expect_points_reported(const BatchProgress &rec, long kept, long total) {
    EXPECT_FALSE(rec.off_caller);
    EXPECT_FALSE(rec.unfinished);
    ASSERT_EQ(static_cast<long>(rec.events.size()), kept);
    for (long k = 0; k < kept; ++k) {
        EXPECT_EQ(rec.events[k].kind, vorn::ProgressKind::grid_point);
        EXPECT_EQ(rec.events[k].index, k + 1);
        EXPECT_EQ(rec.events[k].total, total);
    }
}

}  // namespace

// Grid points fitted side by side (DataPath::fit_batch) against the same
// items fitted one at a time from the same starts, the grid's end applied
// in grid order: the same bits for every item before the end on 1, 2 and 4
// threads, nothing after it, the end where the one-at-a-time loop puts it
// (no cap; a point above the cap; a probe above it), probes dropped when
// their condition fails, and a host stop releasing every item. Its progress
// counts the kept points once each, in grid order, and no point after the
// end.
TEST(Concurrency, DataPathBatchIsThePointByPointPath) {
    const index_t p = 30, L = 3;
    const IntegerGroups g = integer_groups(p, L, 4, 31);
    std::vector<double> weights;
    std::vector<GraphPair> pairs;
    all_pairs(L, weights, pairs);
    const index_t M = static_cast<index_t>(pairs.size());
    const vorn::DataProblem problem{g.ptr.data(),   g.n.data(),   g.divisor.data(), nullptr,
                                    weights.data(), pairs.data(), p, L, M, 0.0, 1e-5};
    const std::vector<double> lambda1{30.0, 24.0, 12.0, 9.0, 5.0}, lambda2{2.0, 0.5, 0.1};
    const index_t N1 = 5, N2 = 3;
    const double taus[] = {0.05, INFINITY}, edge_tol = 1e-5;
    // The items as the hosts lay them out: per row after the first its
    // probe (from the row before's first point, read against the row
    // before, started early on the two rows before it), then its points.
    std::vector<vorn::DataItem> items;
    std::vector<index_t> first(N1);
    for (index_t a = 0; a < N1; ++a) {
        if (a > 0) {
            vorn::DataItem probe;
            probe.lambda1 = lambda1[a];
            probe.lambda2 = lambda2[N2 - 1];
            probe.start = first[a - 1];
            probe.cond_begin = first[a - 1];
            probe.cond_end = first[a - 1] + N2;
            probe.hint_begin = first[a > 1 ? a - 2 : 0];
            probe.hint_end = first[a - 1] + N2;
            items.push_back(probe);
        }
        first[a] = static_cast<index_t>(items.size());
        for (index_t b = 0; b < N2; ++b) {
            vorn::DataItem it;
            it.lambda1 = lambda1[a];
            it.lambda2 = lambda2[b];
            it.start = b > 0 ? first[a] + b - 1 : a > 0 ? first[a - 1] : vorn::DataItem::kStartIdentity;
            it.cap = true;
            items.push_back(it);
        }
    }
    const index_t count = static_cast<index_t>(items.size());
    const auto is_probe = [&](index_t i) { return items[i].cond_begin < items[i].cond_end; };
    // The points (items that are no probe) before item `end`.
    const auto points_before = [&](index_t end) {
        long n = 0;
        for (index_t i = 0; i < end && i < count; ++i) n += is_probe(i) ? 0 : 1;
        return n;
    };
    const long points = points_before(count);
    const auto at = [&](double tau) {
        vorn::DataProblem q = problem;
        q.tau = tau;
        return q;
    };
    vorn::RunContext one;
    one.solve_to_tol = true;
    vorn::ScreenEntries entries;
    ASSERT_EQ(vorn::screen_data_path(one, problem, lambda1.back(), lambda2.back(), entries,
                                     nullptr),
              vorn::RunStatus::converged);
    // Every item one at a time, at both levels (a probe at the first).
    std::vector<std::vector<vorn::DataFit>> ref(static_cast<std::size_t>(count));
    std::vector<index_t> edges(static_cast<std::size_t>(count));
    for (index_t i = 0; i < count; ++i) {
        const index_t levels = is_probe(i) ? 1 : 2;
        ref[i].resize(static_cast<std::size_t>(levels));
        for (index_t t = 0; t < levels; ++t)
            ASSERT_EQ(vorn::fit_data_point(one, at(taus[t]), entries, items[i].lambda1, items[i].lambda2, 20,
                                           edge_tol,
                                           items[i].start >= 0 ? &ref[items[i].start][0] : nullptr,
                                           ref[i][t]),
                      vorn::RunStatus::converged);
        edges[i] = dense_edges(ref[i][0], edge_tol);
    }
    // The end in grid order for a cap: the first point above it, or probe
    // above it whose row before has a fit above half of it; count without.
    const auto end_for = [&](double cap, bool &by_probe) {
        by_probe = false;
        for (index_t i = 0; cap > 0 && i < count; ++i) {
            if (!is_probe(i)) {
                if (edges[i] > cap) return i;
                continue;
            }
            index_t most = 0;
            for (index_t j = items[i].cond_begin; j < items[i].cond_end; ++j)
                most = std::max(most, edges[j]);
            if (most > cap / 2 && edges[i] > cap) {
                by_probe = true;
                return i;
            }
        }
        return count;
    };
    const double densest = static_cast<double>(*std::max_element(edges.begin(), edges.end()));
    // Caps that end the grid after its first row at a point and at a
    // probe (found among the fits' edge counts), and none.
    std::vector<double> caps{0, densest + 1};
    for (const bool want_probe : {false, true}) {
        for (index_t i = 0; i < count; ++i) {
            bool by_probe = false;
            const double cap = edges[i] - 0.5;
            if (end_for(cap, by_probe) > first[1] && by_probe == want_probe) {
                caps.push_back(cap);
                break;
            }
        }
    }
    ASSERT_EQ(caps.size(), 4u);
    vorn::DataPath path;
    double levels[2];
    ASSERT_EQ(path.screen(one, problem, lambda1.back(), lambda2.back(), levels),
              vorn::RunStatus::converged);
    for (const double cap : caps) {
        bool by_probe = false;
        const index_t end = end_for(cap, by_probe);
        for (int threads : {1, 2, 4}) {
            vorn::RunContext ctx;
            ctx.threads = threads;
            ctx.solve_to_tol = true;
            std::vector<vorn::DataItemResult> out(static_cast<std::size_t>(count));
            BatchProgress rec;
            rec.items = &items;
            rec.out = &out;
            ctx.progress = record_batch_progress;
            ctx.user = &rec;
            ASSERT_EQ(path.fit_batch(ctx, items.data(), count, taus, 2, 1e-5, 20, edge_tol,
                                     edge_tol, cap, out.data()),
                      vorn::RunStatus::converged);
            // The kept points: those up to the end, the point ending it
            // included (a probe ending it is no grid point).
            expect_points_reported(rec, points_before(end == count ? count : end + 1), points);
            for (index_t i = 0; i < count; ++i) {
                const vorn::DataItemResult &r = out[i];
                if (i > end) {
                    EXPECT_EQ(r.state, vorn::DataItemResult::not_fitted) << i;
                    continue;
                }
                if (is_probe(i) && r.state == vorn::DataItemResult::not_needed) {
                    index_t most = 0;
                    for (index_t j = items[i].cond_begin; j < items[i].cond_end; ++j)
                        most = std::max(most, edges[j]);
                    EXPECT_FALSE(cap > 0 && most > cap / 2) << i;
                    continue;
                }
                ASSERT_EQ(r.state, vorn::DataItemResult::fitted) << cap << " item " << i;
                EXPECT_EQ(r.edges, edges[i]) << i;
                for (index_t t = 0; t < static_cast<index_t>(ref[i].size()); ++t) {
                    EXPECT_EQ(r.report[t].sweeps_l1, ref[i][t].report.sweeps_l1);
                    for (index_t k = 0; k < L; ++k) {
                        const vorn::DataCsc &got = r.omega[t * L + k];
                        std::vector<double> dense(static_cast<std::size_t>(p * p), 0.0);
                        for (index_t j = 0; j < p; ++j)
                            for (int e = got.colptr[j]; e < got.colptr[j + 1]; ++e)
                                dense[got.rows[e] * p + j] = got.x[e];
                        ASSERT_EQ(dense, from_csc(ref[i][t], DataResult::omega, k))
                            << "item " << i << " level " << t << " threads " << threads;
                    }
                }
            }
        }
    }
    // A host stop: the batch is interrupted and no item is a result.
    vorn::RunContext ctx;
    ctx.threads = 3;
    ctx.solve_to_tol = true;
    int polls = 0;
    ctx.interrupt = stop_at_second_poll;
    ctx.user = &polls;
    std::vector<vorn::DataItemResult> out(static_cast<std::size_t>(count));
    EXPECT_EQ(path.fit_batch(ctx, items.data(), count, taus, 2, 1e-5, 20, edge_tol, edge_tol, 0,
                             out.data()),
              vorn::RunStatus::interrupted);
    for (const vorn::DataItemResult &r : out) EXPECT_EQ(r.state, vorn::DataItemResult::not_fitted);
    // A point that fails ends the grid at it: the items before it are
    // fitted, those after it are not. It fails in its fit (lambda1 = -1e300
    // on a path screened there: a non-finite fit), or before it, at a level
    // below the path's screening, which the list cannot give components for.
    // Its progress counts the points before it only.
    vorn::DataPath broad;
    ASSERT_EQ(broad.screen(one, problem, -1e300, lambda2.back(), levels),
              vorn::RunStatus::converged);
    const struct {
        vorn::DataPath &path;
        double lambda1;
        vorn::RunStatus status;
    } failures[] = {{broad, -1e300, vorn::RunStatus::non_finite},
                    {path, lambda1.back() / 2, vorn::RunStatus::below_screening}};
    ctx.interrupt = nullptr;
    for (const auto &f : failures) {
        std::vector<vorn::DataItem> failing = items;
        const index_t broken = first[2] + 1;
        failing[broken].lambda1 = f.lambda1;
        BatchProgress rec;
        rec.items = &failing;
        rec.out = &out;
        ctx.progress = record_batch_progress;
        ctx.user = &rec;
        ASSERT_EQ(f.path.fit_batch(ctx, failing.data(), count, taus, 2, 1e-5, 20, edge_tol,
                                   edge_tol, 0, out.data()),
                  vorn::RunStatus::converged);
        for (index_t i = 0; i < count; ++i) {
            const auto want = i < broken ? (is_probe(i) ? vorn::DataItemResult::not_needed
                                                        : vorn::DataItemResult::fitted)
                              : i == broken ? vorn::DataItemResult::failed
                                            : vorn::DataItemResult::not_fitted;
            EXPECT_EQ(out[i].state, want) << i;
        }
        EXPECT_EQ(out[broken].status[0], f.status);
        expect_points_reported(rec, points_before(broken), points);
    }
    // Items out of order are refused.
    std::vector<vorn::DataItem> bad(items.begin(), items.begin() + 2);
    bad[0].start = 1;
    EXPECT_EQ(path.fit_batch(one, bad.data(), 2, taus, 2, 1e-5, 20, edge_tol, edge_tol, 0,
                             out.data()),
              vorn::RunStatus::out_of_memory);
}
