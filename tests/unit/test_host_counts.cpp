// The count rule of include/vorn.h, the same for every routine: a negative
// count is read as 0, and a routine left with nothing to compute (no
// coefficient or no graph) returns without writing anything.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vorn.h"

namespace {

constexpr double kMark = 7.25;  // what the caller left in every output

bool untouched(const std::vector<double> &x) {
    for (double v : x)
        if (std::memcmp(&v, &kMark, sizeof v) != 0) return false;
    return true;
}

// Sizes well beyond what any call below may touch.
constexpr std::size_t kRoom = 64;

struct Counts {
    int nvar, ngraph, npair;
};

// Counts that leave nothing to compute for the column subproblem routines
// and the sweep.
const Counts kNothingToDo[] = {
    {1, 2, 1},  {0, 2, 1},  {-3, 2, 1},  // no coefficient
    {3, 0, 1},  {3, -2, 1},              // no graph
    {-1, -1, -1},
};

TEST(HostCounts, NothingToComputeWritesNothing) {
    const GraphPair pairs[1] = {{0, 1}};
    const std::vector<double> in(kRoom, 0.5);
    const double rho = 3.0, tol = 1e-6, level = 0.1;
    const std::vector<int> ones(kRoom, 1);
    for (const Counts &c : kNothingToDo) {
        std::vector<double> beta(kRoom, kMark), split(kRoom, kMark);
        solve_lasso(beta.data(), in.data(), split.data(), in.data(), in.data(), in.data(),
                    in.data(), in.data(), pairs, &rho, c.nvar, c.ngraph, c.npair, &tol);
        EXPECT_TRUE(untouched(beta) && untouched(split)) << "solve_lasso " << c.nvar;
        solve_grouping(beta.data(), in.data(), in.data(), in.data(), pairs, in.data(),
                       in.data(), c.nvar, c.ngraph, c.npair);
        EXPECT_TRUE(untouched(beta)) << "solve_grouping " << c.nvar;
        EXPECT_EQ(group_fun(in.data(), in.data(), in.data(), in.data(), pairs, in.data(),
                            in.data(), c.nvar, c.ngraph, c.npair),
                  0.0)
            << "group_fun " << c.nvar;
        if (c.nvar <= 0 || c.ngraph <= 0) {
            std::vector<double> omega(kRoom, kMark), sigma(kRoom, kMark);
            matrix_grouping_sub(omega.data(), sigma.data(), in.data(), &level, &level, &level,
                                pairs, in.data(), c.nvar, c.ngraph, c.npair, ones.data(),
                                ones.data(), &tol);
            EXPECT_TRUE(untouched(omega) && untouched(sigma)) << "sweep " << c.nvar;
            update_cov(sigma.data(), in.data(), in.data(), 0, c.nvar, c.ngraph);
            EXPECT_TRUE(untouched(sigma)) << "update_cov " << c.nvar;
        }
        std::vector<double> amat(kRoom, kMark);
        update_A(in.data(), amat.data(), 0, c.nvar, c.ngraph);
        EXPECT_TRUE(untouched(amat)) << "update_A " << c.nvar;
    }
}

// A negative npair is a problem without pairs: the same bits as npair = 0.
TEST(HostCounts, NegativePairCountIsNoPairs) {
    const int n = 3, L = 2;
    // Two diagonally dominant 3 x 3 blocks, and a joint covariance stack.
    const std::vector<double> amat{2.0, 0.3, 0.1, 0.3, 1.5, 0.2, 0.1, 0.2, 1.0,
                                   1.0, 0.1, 0.0, 0.1, 2.0, 0.4, 0.0, 0.4, 1.5};
    const std::vector<double> quad{1.0, 1.5}, lin{0.5, -0.8, 0.3, -0.2, 0.9, -0.6},
        lasso_w(L * n, 0.1);
    const double rho = 3.0, tol = 1e-6;
    for (int negative : {-1, -5}) {
        std::vector<double> b0(L * n, 0.0), b1 = b0;
        solve_lasso(b0.data(), nullptr, nullptr, quad.data(), lin.data(), amat.data(),
                    lasso_w.data(), nullptr, nullptr, &rho, n + 1, L, 0, &tol);
        solve_lasso(b1.data(), nullptr, nullptr, quad.data(), lin.data(), amat.data(),
                    lasso_w.data(), nullptr, nullptr, &rho, n + 1, L, negative, &tol);
        EXPECT_EQ(0, std::memcmp(b0.data(), b1.data(), b0.size() * sizeof(double)));
        EXPECT_NE(b0, std::vector<double>(L * n, 0.0));  // something was solved

        std::vector<double> g0(L * n, 0.0), g1 = g0;
        solve_grouping(g0.data(), quad.data(), lin.data(), amat.data(), nullptr,
                       lasso_w.data(), nullptr, n + 1, L, 0);
        solve_grouping(g1.data(), quad.data(), lin.data(), amat.data(), nullptr,
                       lasso_w.data(), nullptr, n + 1, L, negative);
        EXPECT_EQ(0, std::memcmp(g0.data(), g1.data(), g0.size() * sizeof(double)));
        EXPECT_EQ(group_fun(g0.data(), quad.data(), lin.data(), amat.data(), nullptr,
                            lasso_w.data(), nullptr, n + 1, L, 0),
                  group_fun(g0.data(), quad.data(), lin.data(), amat.data(), nullptr,
                            lasso_w.data(), nullptr, n + 1, L, negative));

        // The sweep on the same blocks as covariances, from the identity.
        const int p = n;
        std::vector<double> S = amat, weights{1.0, 1.0};
        std::vector<double> om0(L * p * p, 0.0);
        for (int k = 0; k < L; ++k)
            for (int i = 0; i < p; ++i) om0[k * p * p + i * p + i] = 1.0;
        std::vector<double> si0 = om0, om1 = om0, si1 = om0;
        const std::vector<int> ones(L * p * p, 1);
        const double level = 0.1;
        matrix_grouping_sub(om0.data(), si0.data(), S.data(), &level, &level, &level, nullptr,
                            weights.data(), p, L, 0, ones.data(), nullptr, &tol);
        matrix_grouping_sub(om1.data(), si1.data(), S.data(), &level, &level, &level, nullptr,
                            weights.data(), p, L, negative, ones.data(), nullptr, &tol);
        EXPECT_EQ(0, std::memcmp(om0.data(), om1.data(), om0.size() * sizeof(double)));
        EXPECT_EQ(0, std::memcmp(si0.data(), si1.data(), si0.size() * sizeof(double)));
    }
}

}  // namespace
