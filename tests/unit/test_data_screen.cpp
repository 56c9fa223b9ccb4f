// The screening from data in tiles against the dense route (the groups'
// covariance matrices formed whole, then screened): the same components at
// and around tile boundaries, for any thread count, and the components'
// covariance blocks equal to the blocks cut from the dense matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "estimate/host_api.h"
#include "kernel/blas_lapack.h"
#include "kernel/thread_pool.h"
#include "screen/data_screen.h"

namespace {

using vorn::index_t;

// L groups of centred data in which the variables are linked in chains of
// `link` (each variable plus a multiple of the one before within a chain),
// so that the components straddle tile boundaries.
struct Groups {
    std::vector<std::vector<double>> x;
    std::vector<int> n;
    std::vector<double> divisor;
    std::vector<const double *> ptr;
    vorn::GroupData data() const {
        return vorn::GroupData{ptr.data(), n.data(), divisor.data(),
                               static_cast<index_t>(x[0].size() / n[0]),
                               static_cast<index_t>(x.size())};
    }
};

Groups make_groups(index_t p, index_t L, index_t link, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> z;
    Groups g;
    for (index_t k = 0; k < L; ++k) {
        const int n = 30 + 7 * static_cast<int>(k);
        std::vector<double> x(static_cast<std::size_t>(n) * p);
        for (double &v : x) v = z(rng);
        for (index_t j = 1; j < p; ++j)
            if (j % link != 0)
                for (int r = 0; r < n; ++r) x[r + j * n] += 0.9 * x[r + (j - 1) * n];
        for (index_t j = 0; j < p; ++j) {
            double m = 0;
            for (int r = 0; r < n; ++r) m += x[r + j * n] / n;
            for (int r = 0; r < n; ++r) x[r + j * n] -= m;
        }
        g.x.push_back(std::move(x));
        g.n.push_back(n);
        g.divisor.push_back(static_cast<double>(n));
    }
    for (const auto &x : g.x) g.ptr.push_back(x.data());
    return g;
}

// The dense route: each group's covariance from one dsyrk of all columns.
std::vector<double> dense_stack(const Groups &g) {
    const index_t p = g.data().p, L = g.data().L;
    std::vector<double> stack(static_cast<std::size_t>(L * p * p));
    for (index_t k = 0; k < L; ++k) {
        double *s = stack.data() + k * p * p;
        const int ip = static_cast<int>(p), n = g.n[k];
        const double one = 1.0, zero = 0.0, d = g.divisor[k];
        dsyrk_("U", "T", &ip, &n, &one, g.x[k].data(), &n, &zero, s, &ip, 1, 1);
        for (index_t j = 0; j < p; ++j)
            for (index_t i = 0; i <= j; ++i) {
                const double u = s[i + j * p];
                s[i + j * p] = s[j + i * p] = (u / d + u / d) / 2;
            }
    }
    return stack;
}

TEST(Concurrency, DataScreenMatchesTheDenseRoute) {
    struct Case {
        index_t p, L, link, tile;
    };
    // p below, at and past multiples of the tile; chains that cross tiles;
    // more than four graphs take the sorted form of the rule.
    const Case cases[] = {{7, 3, 3, 8},  {8, 3, 3, 8},  {9, 3, 4, 8},   {16, 2, 5, 8},
                          {17, 3, 6, 8}, {23, 5, 4, 8}, {40, 3, 7, 16}, {33, 1, 4, 1}};
    unsigned seed = 3;
    for (const Case &c : cases) {
        const Groups g = make_groups(c.p, c.L, c.link, seed++);
        const std::vector<double> stack = dense_stack(g);
        std::vector<double> weights(static_cast<std::size_t>(c.L));
        for (index_t k = 0; k < c.L; ++k) weights[k] = 1.0 + 0.25 * k;
        for (double lambda1 : {0.15, 0.4, 1.2}) {
            const double lambda2 = 0.05;
            const vorn::FitProblem problem{stack.data(), weights.data(), nullptr, c.p, c.L, 0,
                                           0.0, 1e-5};
            std::vector<int> dense(c.p), tiled(c.p, -1), threaded(c.p, -1);
            const index_t count = vorn::screen_components(problem, lambda1, lambda2, dense.data());
            vorn::ThreadPool one(1), three(3);
            EXPECT_EQ(vorn::screen_components_from_data(g.data(), weights.data(), lambda1, lambda2,
                                                        tiled.data(), one, nullptr, nullptr,
                                                        c.tile),
                      count);
            EXPECT_EQ(tiled, dense) << "p " << c.p << " tile " << c.tile << " lambda1 " << lambda1;
            vorn::screen_components_from_data(g.data(), weights.data(), lambda1, lambda2,
                                              threaded.data(), three, nullptr, nullptr, c.tile);
            EXPECT_EQ(threaded, dense);
            // Each component's blocks against the dense matrices' (the
            // reference BLAS gives the same bits; another may round apart).
            for (int label = 1; label <= count; ++label) {
                std::vector<index_t> vars;
                for (index_t v = 0; v < c.p; ++v)
                    if (dense[v] == label) vars.push_back(v);
                const index_t b = static_cast<index_t>(vars.size());
                std::vector<double> block(static_cast<std::size_t>(b * b));
                for (index_t k = 0; k < c.L; ++k) {
                    ASSERT_TRUE(vorn::covariance_block(g.data(), k, vars.data(), b, block.data()));
                    for (index_t i = 0; i < b; ++i)
                        for (index_t j = 0; j < b; ++j) {
                            const double want = stack[k * c.p * c.p + vars[i] * c.p + vars[j]];
                            EXPECT_NEAR(block[i * b + j], want, 1e-14 * (1 + std::fabs(want)));
                            EXPECT_EQ(block[i * b + j], block[j * b + i]);
                        }
                }
            }
        }
    }
}

// The tiles' cross-products against the literal sum (in order from +0, the
// reference BLAS's order), bit for bit, at sizes around the 4 x 8, 4 x 16
// and 8 x 16 steps of the vector forms.
TEST(DataScreen, CrossProductsSumInOrder) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> z;
    for (int n : {1, 7, 30})
        for (int m : {1, 3, 4, 5, 8, 9, 12, 13, 17})
            for (int w : {1, 7, 8, 9, 15, 16, 17, 24, 25, 33}) {
                std::vector<double> xi(static_cast<std::size_t>(n) * m),
                    xj(static_cast<std::size_t>(n) * w), panel(static_cast<std::size_t>(n) * w),
                    u(static_cast<std::size_t>(m) * w);
                for (double &v : xi) v = z(rng);
                for (double &v : xj) v = z(rng);
                vorn::cross_products(xi.data(), m, xj.data(), w, n, panel.data(), u.data());
                for (int b = 0; b < w; ++b)
                    for (int a = 0; a < m; ++a) {
                        double s = 0.0;
                        for (int l = 0; l < n; ++l) s = s + xi[l + a * n] * xj[l + b * n];
                        EXPECT_EQ(u[a + b * m], s) << n << " " << m << " " << w;
                    }
            }
}

// Entries on the rule's threshold and one step either side of it, where
// only the rule's own test can decide: two observations per group, column j
// (a_j, -a_j) of dyadic values, so every covariance entry is a_i a_j
// exactly. With the same columns in every graph, unit weights and lambda2 =
// 0, a pair is marked exactly when |a_i a_j| > lambda1 / 2 (every subset's
// sum and threshold are then exact multiples of the single graph's).
TEST(DataScreen, EntriesAtTheThresholdAreTestedExactly) {
    const std::vector<double> a{1.0, 0.5, -0.75, 0.25, 0.625, -0.375};
    const index_t p = static_cast<index_t>(a.size());
    for (index_t L : {1, 3}) {
        Groups g;
        for (index_t k = 0; k < L; ++k) {
            std::vector<double> x(static_cast<std::size_t>(2 * p));
            for (index_t j = 0; j < p; ++j) {
                x[2 * j] = a[j];
                x[2 * j + 1] = -a[j];
            }
            g.x.push_back(x);
            g.n.push_back(2);
            g.divisor.push_back(2.0);
        }
        for (const auto &x : g.x) g.ptr.push_back(x.data());
        const std::vector<double> stack = dense_stack(g), weights(L, 1.0);
        // The largest entries: 0.75 (0, 2), 0.625 (0, 4), 0.5 (0, 1).
        for (double edge : {1.5, 1.25, 1.0})
            for (double lambda1 : {std::nextafter(edge, 0.0), edge, std::nextafter(edge, 2.0)}) {
                std::vector<int> want(p), tiled(p), dense(p);
                // Components by hand: union of the marked pairs, labelled in
                // the order of their first variable.
                std::vector<index_t> root(p);
                for (index_t v = 0; v < p; ++v) root[v] = v;
                for (index_t i = 0; i < p; ++i)
                    for (index_t j = 0; j < i; ++j)
                        if (std::fabs(a[i] * a[j]) > lambda1 / 2) {
                            const index_t ri = root[i], rj = root[j];
                            for (index_t &r : root)
                                if (r == ri) r = rj;
                        }
                int labels = 0;
                for (index_t v = 0; v < p; ++v)
                    want[v] = root[v] == v ? ++labels : want[root[v]];
                const vorn::FitProblem problem{stack.data(), weights.data(), nullptr, p, L, 0,
                                               0.0, 1e-5};
                vorn::ThreadPool two(2);
                EXPECT_EQ(vorn::screen_components_from_data(g.data(), weights.data(), lambda1,
                                                            0.0, tiled.data(), two, nullptr,
                                                            nullptr, 4),
                          labels);
                vorn::screen_components(problem, lambda1, 0.0, dense.data());
                EXPECT_EQ(tiled, want) << "L " << L << " lambda1 " << lambda1;
                EXPECT_EQ(dense, want) << "L " << L << " lambda1 " << lambda1;
            }
    }
}

TEST(DataScreen, StopsWhenAsked) {
    const Groups g = make_groups(20, 2, 3, 9);
    const std::vector<double> weights{1.0, 1.0};
    std::vector<int> comp(20);
    vorn::ThreadPool pool(2);
    EXPECT_EQ(vorn::screen_components_from_data(g.data(), weights.data(), 0.3, 0.05, comp.data(),
                                                pool, [](void *) { return true; }, nullptr, 4),
              -2);
}

}  // namespace
