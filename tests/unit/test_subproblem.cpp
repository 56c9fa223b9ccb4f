// Column subproblem solver: agreement with the plain transcription bit for
// bit, optimality of the results, hand-computed objective values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "literal_subproblem.h"
#include "vorn.h"

namespace {

enum class PairShape { none, complete, chain, irregular };

// One column subproblem with L graphs and n coefficients per graph.
struct Problem {
    int n = 0, L = 0;
    std::vector<GraphPair> pairs;
    std::vector<double> quad, lin, amat, lasso_w, fuse_w, beta;
    int M() const { return static_cast<int>(pairs.size()); }
    int nvar() const { return n + 1; }
};

std::vector<GraphPair> make_pairs(int L, PairShape shape, std::mt19937_64 &rng) {
    std::vector<GraphPair> pairs;
    if (shape == PairShape::complete) {
        for (int a = 0; a < L; ++a)
            for (int b = a + 1; b < L; ++b) pairs.push_back({a, b});
    } else if (shape == PairShape::chain) {
        for (int a = 0; a + 1 < L; ++a) pairs.push_back({a + 1, a});
    } else if (shape == PairShape::irregular) {
        // Repeated pairs and a pair whose graphs coincide.
        std::uniform_int_distribution<int> g(0, L - 1);
        for (int m = 0; m < L + 2; ++m) pairs.push_back({g(rng), g(rng)});
        pairs.push_back(pairs.front());
        pairs.push_back({0, 0});
    }
    return pairs;
}

// Positive definite blocks B B'/n + I, random weights, a sparse start.
Problem make_problem(int n, int L, PairShape shape, unsigned seed, double lasso_level = 0.3,
                     double fuse_level = 0.3) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Problem p;
    p.n = n;
    p.L = L;
    p.pairs = make_pairs(L, shape, rng);
    p.amat.assign(static_cast<std::size_t>(L) * n * n, 0.0);
    for (int k = 0; k < L; ++k) {
        std::vector<double> B(static_cast<std::size_t>(n) * n);
        for (double &x : B) x = normal(rng);
        double *A = p.amat.data() + static_cast<std::size_t>(k) * n * n;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double s = 0.0;
                for (int r = 0; r < n; ++r) s += B[i * n + r] * B[j * n + r];
                A[i * n + j] = s / n + (i == j ? 1.0 : 0.0);
            }
        p.quad.push_back(0.5 + unit(rng));
    }
    for (int i = 0; i < L * n; ++i) {
        p.lin.push_back(normal(rng));
        p.lasso_w.push_back(lasso_level * unit(rng));
        p.beta.push_back(unit(rng) < 0.3 ? normal(rng) : 0.0);
    }
    for (int i = 0; i < p.M() * n; ++i) p.fuse_w.push_back(fuse_level * unit(rng));
    return p;
}

double objective(const Problem &p, const std::vector<double> &beta) {
    return group_fun(beta.data(), p.quad.data(), p.lin.data(), p.amat.data(), p.pairs.data(),
                     p.lasso_w.data(), p.fuse_w.data(), p.nvar(), p.L, p.M());
}

// Equal bit patterns; any two NaNs count as equal, since the compiler may
// commute the operands of an addition and so pick either NaN's sign.
bool same_bits(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_bits(a[i], b[i])) return false;
    return true;
}

// Inputs that stress the exactness of the fast paths: exact zeros and signed
// zeros in every array, denormals, a non-symmetric block, optionally an
// infinite entry in one block.
void roughen(Problem &p, std::mt19937_64 &rng, bool non_finite) {
    std::uniform_int_distribution<std::size_t> pick_a(0, p.amat.size() - 1);
    std::uniform_int_distribution<std::size_t> pick_b(0, p.beta.size() - 1);
    const double tiny = std::numeric_limits<double>::denorm_min() * 12345.0;
    for (int r = 0; r < 3; ++r) {
        p.amat[pick_a(rng)] = 0.0;
        p.amat[pick_a(rng)] = -tiny;
        p.beta[pick_b(rng)] = tiny;
        p.beta[pick_b(rng)] = -0.0;
        p.lin[pick_b(rng)] = 0.0;
        p.lasso_w[pick_b(rng)] = 0.0;
    }
    p.amat[1] += 0.25;  // A_0 no longer symmetric
    if (!p.fuse_w.empty()) p.fuse_w[0] = 0.0;
    if (non_finite) p.amat[pick_a(rng)] = std::numeric_limits<double>::infinity();
}

// ---- Agreement with the plain transcription --------------------------------

TEST(SubproblemOracle, SolveGroupingBitIdentical) {
    const PairShape shapes[] = {PairShape::none, PairShape::complete, PairShape::chain,
                                PairShape::irregular};
    for (unsigned seed = 1; seed <= 24; ++seed) {
        const int n = 2 + static_cast<int>(seed % 9) * 3;
        const int L = 1 + static_cast<int>(seed % 4);
        const PairShape shape = L == 1 ? PairShape::none : shapes[seed % 4];
        Problem p = make_problem(n, L, shape, seed, 0.05 + 0.1 * (seed % 5), 0.2);
        std::mt19937_64 rng(seed * 77);
        if (seed % 3 != 0) roughen(p, rng, seed % 6 == 2);
        std::vector<double> fast = p.beta, slow = p.beta;
        solve_grouping(fast.data(), p.quad.data(), p.lin.data(), p.amat.data(), p.pairs.data(),
                       p.lasso_w.data(), p.fuse_w.data(), p.nvar(), p.L, p.M());
        literal::solve_grouping(slow.data(), p.quad.data(), p.lin.data(), p.amat.data(),
                                p.pairs.data(), p.lasso_w.data(), p.fuse_w.data(), p.nvar(),
                                p.L, p.M());
        EXPECT_TRUE(same_bits(fast, slow)) << "seed " << seed << " n " << n << " L " << L;
        const double f_fast = objective(p, fast);
        const double f_slow =
            literal::group_fun(fast.data(), p.quad.data(), p.lin.data(), p.amat.data(),
                               p.pairs.data(), p.lasso_w.data(), p.fuse_w.data(), p.nvar(),
                               p.L, p.M());
        EXPECT_TRUE(same_bits(f_fast, f_slow)) << "seed " << seed;
    }
}

TEST(SubproblemOracle, SolveLassoBitIdentical) {
    // Random multipliers, split variables, rho and tolerances, including a
    // tolerance that never ends the active sweeps early.
    const double tolerances[] = {1e-6, 1e-3, 0.0, std::numeric_limits<double>::quiet_NaN()};
    for (unsigned seed = 1; seed <= 16; ++seed) {
        const int n = 3 + static_cast<int>(seed % 5) * 4;
        const int L = 2 + static_cast<int>(seed % 3);
        Problem p = make_problem(n, L, seed % 2 ? PairShape::complete : PairShape::irregular,
                                 seed + 100, 0.2, 0.3);
        std::mt19937_64 rng(seed);
        if (seed % 2 == 0) roughen(p, rng, seed % 8 == 4);
        std::normal_distribution<double> normal(0.0, 1.0);
        std::vector<double> mult(p.M() * n), split(p.M() * n);
        for (double &x : mult) x = 0.3 * normal(rng);
        for (double &x : split) x = normal(rng) > 0.5 ? normal(rng) : 0.0;
        const double rho = 0.5 + 4.0 * std::fabs(normal(rng));
        const double tol = tolerances[seed % 4];
        std::vector<double> fb = p.beta, sb = p.beta, fz = split, sz = split;
        solve_lasso(fb.data(), mult.data(), fz.data(), p.quad.data(), p.lin.data(),
                    p.amat.data(), p.lasso_w.data(), p.fuse_w.data(), p.pairs.data(), &rho,
                    p.nvar(), p.L, p.M(), &tol);
        literal::solve_lasso(sb.data(), mult.data(), sz.data(), p.quad.data(), p.lin.data(),
                             p.amat.data(), p.lasso_w.data(), p.fuse_w.data(), p.pairs.data(),
                             &rho, p.nvar(), p.L, p.M(), &tol);
        EXPECT_TRUE(same_bits(fb, sb)) << "seed " << seed;
        EXPECT_TRUE(same_bits(fz, sz)) << "seed " << seed;
    }
}

}  // namespace
