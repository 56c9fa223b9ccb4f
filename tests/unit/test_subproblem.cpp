// Column subproblem solver: agreement with the plain transcription bit for
// bit, optimality of the results, hand-computed objective values.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernel/scratch.h"
#include "literal_subproblem.h"
#include "subproblem/subproblem.h"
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

// Multipliers, split variables (most of them zero) and rho for one
// solve_lasso call.
struct Multipliers {
    std::vector<double> mult, split;
    double rho;
};
Multipliers random_multipliers(const Problem &p, std::mt19937_64 &rng) {
    std::normal_distribution<double> normal(0.0, 1.0);
    const std::size_t size = static_cast<std::size_t>(p.M()) * (p.nvar() - 1);
    Multipliers out{std::vector<double>(size), std::vector<double>(size), 0.0};
    for (double &x : out.mult) x = 0.3 * normal(rng);
    for (double &x : out.split) x = normal(rng) > 0.5 ? normal(rng) : 0.0;
    out.rho = 0.5 + 4.0 * std::fabs(normal(rng));
    return out;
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

// solve_lasso and the plain transcription from the same start: coefficients
// and split variables bit for bit.
::testing::AssertionResult lasso_matches(const Problem &p, const std::vector<double> &beta,
                                         const std::vector<double> &mult,
                                         const std::vector<double> &split, double rho,
                                         double tol) {
    std::vector<double> fb = beta, sb = beta, fz = split, sz = split;
    solve_lasso(fb.data(), mult.data(), fz.data(), p.quad.data(), p.lin.data(), p.amat.data(),
                p.lasso_w.data(), p.fuse_w.data(), p.pairs.data(), &rho, p.nvar(), p.L, p.M(),
                &tol);
    literal::solve_lasso(sb.data(), mult.data(), sz.data(), p.quad.data(), p.lin.data(),
                         p.amat.data(), p.lasso_w.data(), p.fuse_w.data(), p.pairs.data(), &rho,
                         p.nvar(), p.L, p.M(), &tol);
    if (!same_bits(fb, sb)) return ::testing::AssertionFailure() << "coefficients differ";
    if (!same_bits(fz, sz)) return ::testing::AssertionFailure() << "split variables differ";
    return ::testing::AssertionSuccess();
}

// solve_grouping (on ws when given, else the exported routine) and the plain
// transcription from p.beta: coefficients bit for bit. The library's result
// is left in *result when asked for.
::testing::AssertionResult grouping_matches(const Problem &p,
                                            vorn::SubproblemWorkspace *ws = nullptr,
                                            std::vector<double> *result = nullptr) {
    std::vector<double> fast = p.beta, slow = p.beta;
    if (ws != nullptr) {
        vorn::solve_grouping(*ws, fast.data(), p.quad.data(), p.lin.data(), p.amat.data(),
                             p.pairs.data(), p.lasso_w.data(), p.fuse_w.data(), p.nvar(), p.L,
                             p.M());
    } else {
        solve_grouping(fast.data(), p.quad.data(), p.lin.data(), p.amat.data(),
                       p.pairs.data(), p.lasso_w.data(), p.fuse_w.data(), p.nvar(), p.L,
                       p.M());
    }
    literal::solve_grouping(slow.data(), p.quad.data(), p.lin.data(), p.amat.data(),
                            p.pairs.data(), p.lasso_w.data(), p.fuse_w.data(), p.nvar(), p.L,
                            p.M());
    if (result != nullptr) *result = fast;
    if (!same_bits(fast, slow)) return ::testing::AssertionFailure() << "coefficients differ";
    return ::testing::AssertionSuccess();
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

TEST(SubproblemOracle, ReusedWorkspaceCarriesNothingOver) {
    // One workspace for a run of problems of one size whose pair lists,
    // sparsity and finiteness differ from one to the next, as the column
    // sweep uses it: each result equals the plain transcription's.
    const int n = 10, L = 3;
    vorn::SubproblemWorkspace ws;
    ASSERT_TRUE(ws.allocate(n, L, make_problem(n, L, PairShape::irregular, 1).M()));
    for (unsigned seed = 1; seed <= 6; ++seed) {
        const double level = seed % 2 == 0 ? 0.05 : 0.9;  // dense, then sparse
        Problem p = make_problem(n, L, PairShape::irregular, seed, level, level);
        std::mt19937_64 rng(seed * 31);
        if (seed % 4 == 3) roughen(p, rng, true);
        EXPECT_TRUE(grouping_matches(p, &ws)) << "seed " << seed;
    }
}

// Which of the inputs roughen() makes harder: none, all but the
// infinities, all.
enum class Rough { plain, rough, non_finite };

TEST(SubproblemOracle, SolveGroupingBitIdentical) {
    // Sizes, pair shapes and lasso levels 0.05 + 0.1 step, on plain and
    // roughened data.
    struct Case { unsigned seed; int n, L; PairShape shape; int step; Rough rough; };
    using R = Rough;
    constexpr R plain = R::plain, rough = R::rough, non_finite = R::non_finite;
    const Case cases[] = {
        { 1,  5, 2, PairShape::complete, 1, rough},
        { 2,  8, 3, PairShape::chain, 2, non_finite},
        { 3, 11, 4, PairShape::irregular, 3, plain},
        { 4, 14, 1, PairShape::none, 4, rough},
        { 5, 17, 2, PairShape::complete, 0, rough},
        { 6, 20, 3, PairShape::chain, 1, plain},
        { 7, 23, 4, PairShape::irregular, 2, rough},
        { 8, 26, 1, PairShape::none, 3, non_finite},
        { 9,  2, 2, PairShape::complete, 4, plain},
        {10,  5, 3, PairShape::chain, 0, rough},
        {11,  8, 4, PairShape::irregular, 1, rough},
        {12, 11, 1, PairShape::none, 2, plain},
        {13, 14, 2, PairShape::complete, 3, rough},
        {14, 17, 3, PairShape::chain, 4, non_finite},
        {15, 20, 4, PairShape::irregular, 0, plain},
        {16, 23, 1, PairShape::none, 1, rough},
        {17, 26, 2, PairShape::complete, 2, rough},
        {18,  2, 3, PairShape::chain, 3, plain},
        {19,  5, 4, PairShape::irregular, 4, rough},
        {20,  8, 1, PairShape::none, 0, non_finite},
        {21, 11, 2, PairShape::complete, 1, plain},
        {22, 14, 3, PairShape::chain, 2, rough},
        {23, 17, 4, PairShape::irregular, 3, rough},
        {24, 20, 1, PairShape::none, 4, plain},
    };
    for (const Case &c : cases) {
        Problem p = make_problem(c.n, c.L, c.shape, c.seed, 0.05 + 0.1 * c.step, 0.2);
        std::mt19937_64 rng(c.seed * 77);
        if (c.rough != plain) roughen(p, rng, c.rough == non_finite);
        std::vector<double> fast;
        EXPECT_TRUE(grouping_matches(p, nullptr, &fast))
            << "seed " << c.seed << " n " << c.n << " L " << c.L;
        const double f_fast = objective(p, fast);
        const double f_slow =
            literal::group_fun(fast.data(), p.quad.data(), p.lin.data(), p.amat.data(),
                               p.pairs.data(), p.lasso_w.data(), p.fuse_w.data(), p.nvar(),
                               p.L, p.M());
        EXPECT_TRUE(same_bits(f_fast, f_slow)) << "seed " << c.seed;
    }
}

TEST(SubproblemOracle, SolveLassoBitIdentical) {
    // Random multipliers, split variables and rho, and tolerances including
    // 0 and NaN, which never end the active sweeps early.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { unsigned seed; int n, L; PairShape shape; Rough rough; double tol; };
    using R = Rough;
    constexpr R plain = R::plain, rough = R::rough, non_finite = R::non_finite;
    const Case cases[] = {
        { 1,  7, 3, PairShape::complete, plain, 1e-3},
        { 2, 11, 4, PairShape::irregular, rough, 0.0},
        { 3, 15, 2, PairShape::complete, plain, nan},
        { 4, 19, 3, PairShape::irregular, non_finite, 1e-6},
        { 5,  3, 4, PairShape::complete, plain, 1e-3},
        { 6,  7, 2, PairShape::irregular, rough, 0.0},
        { 7, 11, 3, PairShape::complete, plain, nan},
        { 8, 15, 4, PairShape::irregular, rough, 1e-6},
        { 9, 19, 2, PairShape::complete, plain, 1e-3},
        {10,  3, 3, PairShape::irregular, rough, 0.0},
        {11,  7, 4, PairShape::complete, plain, nan},
        {12, 11, 2, PairShape::irregular, non_finite, 1e-6},
        {13, 15, 3, PairShape::complete, plain, 1e-3},
        {14, 19, 4, PairShape::irregular, rough, 0.0},
        {15,  3, 2, PairShape::complete, plain, nan},
        {16,  7, 3, PairShape::irregular, rough, 1e-6},
    };
    for (const Case &c : cases) {
        Problem p = make_problem(c.n, c.L, c.shape, c.seed + 100, 0.2, 0.3);
        std::mt19937_64 rng(c.seed);
        if (c.rough != plain) roughen(p, rng, c.rough == non_finite);
        const auto [mult, split, rho] = random_multipliers(p, rng);
        EXPECT_TRUE(lasso_matches(p, p.beta, mult, split, rho, c.tol)) << "seed " << c.seed;
    }
}

TEST(SubproblemOracle, ActiveSweepsWithoutRoomForBlocksBitIdentical) {
    // Large active sets leave no room for the copied blocks; the active
    // sweeps then read A_k directly, graph by graph. Room for none, and for
    // some graphs' blocks only.
    const std::ptrdiff_t capacities[] = {0, 40};
    struct Case { unsigned seed; int n, L; PairShape shape; Rough rough; };
    using R = Rough;
    constexpr R plain = R::plain, rough = R::rough, non_finite = R::non_finite;
    const Case cases[] = {
        { 1, 11, 3, PairShape::complete, plain},
        { 2, 16, 2, PairShape::complete, non_finite},
        { 3, 21, 3, PairShape::irregular, plain},
        { 4,  6, 2, PairShape::complete, rough},
        { 5, 11, 3, PairShape::complete, plain},
        { 6, 16, 2, PairShape::irregular, non_finite},
        { 7, 21, 3, PairShape::complete, plain},
        { 8,  6, 2, PairShape::complete, rough},
        { 9, 11, 3, PairShape::irregular, plain},
        {10, 16, 2, PairShape::complete, non_finite},
        {11, 21, 3, PairShape::complete, plain},
        {12,  6, 2, PairShape::irregular, rough},
    };
    for (const Case &c : cases) {
        const unsigned seed = c.seed;
        const int n = c.n;
        Problem p = make_problem(n, c.L, c.shape, seed + 300, 0.05, 0.2);
        std::mt19937_64 rng(seed);
        if (c.rough != plain) roughen(p, rng, c.rough == non_finite);
        const auto [mult, split, rho] = random_multipliers(p, rng);
        const double tol = 1e-7;
        std::vector<double> sb = p.beta, sz = split;
        literal::solve_lasso(sb.data(), mult.data(), sz.data(), p.quad.data(), p.lin.data(),
                             p.amat.data(), p.lasso_w.data(), p.fuse_w.data(), p.pairs.data(),
                             &rho, p.nvar(), p.L, p.M(), &tol);
        for (const std::ptrdiff_t capacity : capacities) {
            vorn::LassoWorkspace ws;
            ASSERT_TRUE(ws.allocate(n, p.L, p.M()));
            ws.compact_capacity = capacity;
            ws.prepare(p.amat.data(), p.pairs.data());
            std::vector<double> fb = p.beta, fz = split;
            vorn::coordinate_descent(ws, fb.data(), mult.data(), fz.data(), p.quad.data(),
                                     p.lin.data(), p.amat.data(), p.lasso_w.data(),
                                     p.fuse_w.data(), p.pairs.data(), &rho, tol);
            EXPECT_TRUE(same_bits(fb, sb)) << "seed " << seed << " capacity " << capacity;
            EXPECT_TRUE(same_bits(fz, sz)) << "seed " << seed << " capacity " << capacity;
        }
    }
}

// The split-variable update computes two of its three daxpy steps itself,
// which must round as the BLAS does whether or not it fuses multiply-adds:
// rho of 0 and -0 (daxpy does nothing), tiny rho whose products with beta
// round to zero of either sign, huge, infinite and NaN rho, against signed
// zeros, denormals, infinities and NaNs in beta, multipliers and weights,
// and non-finite coefficients from a zero or NaN q_k. Run under
// both BLAS libraries; any two NaNs count as equal.
TEST(SubproblemOracle, SplitUpdateEdgesBitIdentical) {
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double rhos[] = {0.0, -0.0, 1e-300, 0x1p-1074, 1e300, inf, nan, 3.0};
    const double specials[] = {0.0, -0.0, tiny, -tiny, 1e-30, -1e-30, nan, -inf};
    const double tol = 1e-6;
    unsigned seed = 0;
    for (double rho : rhos) {
        ++seed;
        const int n = 7, L = 3;
        Problem p = make_problem(n, L, PairShape::irregular, seed + 900);
        std::mt19937_64 rng(seed);
        std::uniform_int_distribution<int> pick(0, 7);
        for (double &x : p.beta) x = specials[pick(rng)];
        std::vector<double> mult(p.M() * n), split(p.M() * n);
        for (double &x : mult) x = pick(rng) < 4 ? specials[pick(rng)] : 0.5;
        for (double &x : split) x = specials[pick(rng)];
        for (double &x : p.fuse_w) x = pick(rng) < 3 ? specials[pick(rng)] : 0.1;
        // A zero or NaN q_k makes graph k's coefficients non-finite after
        // the sweep (a zero or NaN denominator when rho is 0).
        p.quad[seed % L] = seed % 2 != 0 ? nan : 0.0;
        EXPECT_TRUE(lasso_matches(p, p.beta, mult, split, rho, tol)) << "rho " << rho;
    }
}

// Coordinates sitting on the lasso threshold. From a zero start the first
// full sweep sees S = 0, split variables and multipliers 0, so c = -lin
// exactly: weights |lin| times 1, 1 -/+ 2^-52 or 1 - 1e-12 put every
// coordinate on or next to the threshold, and the first ones to become
// nonzero give later ones small nonzero inner sums. Also weights of 0 and
// negative weights, q of 0 or negative, and denormal data.
TEST(SubproblemOracle, ThresholdEdgesBitIdentical) {
    const double factors[] = {1.0, 1.0 - 0x1p-52, 1.0 + 0x1p-52, 1.0 - 1e-12, 0.0, -0.5};
    const double tiny = std::numeric_limits<double>::denorm_min() * 3.0;
    // beyond: factors 0 and -0.5 too; denormal: denormal data; zero_q:
    // q_0 = 0; negative_q: q_{L-1} < 0 (small problems only).
    enum : unsigned { beyond = 1, denormal = 2, zero_q = 4, negative_q = 8 };
    struct Case { unsigned seed; int n, L; unsigned flags; double tol; };
    const Case cases[] = {
        { 1,  8, 2, denormal, 1e-9},
        { 2, 13, 3, zero_q, 0.0},
        { 3, 18, 1, 0, 1e-9},
        { 4,  3, 2, 0, 0.0},
        { 5,  8, 3, beyond | denormal | zero_q | negative_q, 1e-9},
        { 6, 13, 1, 0, 0.0},
        { 7, 18, 2, 0, 1e-9},
        { 8,  3, 3, zero_q, 0.0},
        { 9,  8, 1, denormal, 1e-9},
        {10, 13, 2, beyond, 0.0},
        {11, 18, 3, zero_q, 1e-9},
        {12,  3, 1, 0, 0.0},
        {13,  8, 2, denormal, 1e-9},
        {14, 13, 3, zero_q, 0.0},
        {15, 18, 1, beyond, 1e-9},
        {16,  3, 2, 0, 0.0},
        {17,  8, 3, denormal | zero_q | negative_q, 1e-9},
        {18, 13, 1, 0, 0.0},
        {19, 18, 2, 0, 1e-9},
        {20,  3, 3, beyond | zero_q, 0.0},
    };
    for (const Case &c : cases) {
        const unsigned seed = c.seed;
        const int n = c.n, L = c.L;
        Problem p = make_problem(n, L, L == 1 ? PairShape::none : PairShape::complete,
                                 seed + 500);
        std::mt19937_64 rng(seed * 13);
        std::uniform_int_distribution<int> pick(0, 5);
        std::fill(p.beta.begin(), p.beta.end(), 0.0);
        for (std::size_t i = 0; i < p.lin.size(); ++i) {
            const int f = (c.flags & beyond) ? pick(rng) : pick(rng) % 4;
            p.lasso_w[i] = std::fabs(p.lin[i]) * factors[f];
        }
        if (c.flags & denormal) {
            // Denormal linear terms against denormal weights.
            for (std::size_t i = 0; i < p.lin.size(); i += 2) {
                p.lin[i] = (i % 4 == 0 ? tiny : -tiny) * static_cast<double>(i + 1);
                p.lasso_w[i] = tiny * static_cast<double>(i);
            }
        }
        // A graph with q = 0 (its updates divide by D_k * rho only) and, for
        // small problems, one with q < 0.
        if (c.flags & zero_q) p.quad[0] = 0.0;
        if (c.flags & negative_q) p.quad[L - 1] = -0.25;
        EXPECT_TRUE(grouping_matches(p)) << "seed " << seed << " n " << n << " L " << L;

        // One solve_lasso call from a nonzero start with random multipliers.
        std::normal_distribution<double> normal(0.0, 1.0);
        std::vector<double> mult(p.M() * n), split(p.M() * n);
        for (double &x : mult) x = 0.1 * normal(rng);
        for (double &x : split) x = normal(rng) > 0.8 ? normal(rng) : 0.0;
        std::vector<double> start(p.beta.size());
        for (double &x : start) x = normal(rng) > 0.5 ? normal(rng) : 0.0;
        EXPECT_TRUE(lasso_matches(p, start, mult, split, 1.5, c.tol)) << "seed " << seed;
    }
}

// One graph without pairs, weights placed on the first full sweep's exact
// numerators: the test replays that sweep (S summed in index order, as the
// plain algorithm does) and sets lambda_j = |c_j|, or one unit in the last
// place below it, so that every coordinate is decided by the last bit of its
// inner sum. A dense start makes the sums long.
TEST(SubproblemOracle, FirstSweepOnTheThresholdBitIdentical) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        const int n = 10 + static_cast<int>(seed) * 5;
        Problem p = make_problem(n, 1, PairShape::none, seed + 700);
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> normal(0.0, 1.0);
        for (double &b : p.beta) b = normal(rng);
        std::vector<double> b = p.beta;
        const double q = p.quad[0];
        for (int j = 0; j < n; ++j) {
            double S = 0.0;
            for (int i = 0; i < n; ++i) S += b[i] * p.amat[static_cast<std::size_t>(i) * n + j];
            const double ajj = p.amat[static_cast<std::size_t>(j) * n + j];
            const double c = -((S - ajj * b[j]) * q + p.lin[j]);
            const double lambda = (j + seed) % 3 == 0 ? std::fabs(c)
                                                      : std::nextafter(std::fabs(c), 0.0);
            p.lasso_w[j] = lambda;
            double out;
            const double d = q * ajj;
            soft_thred(1, &out, &c, &d, &lambda);
            b[j] = out;
        }
        std::vector<double> fast = p.beta, slow = p.beta;
        const double rho = 3.0, tol = 1e-6;
        solve_lasso(fast.data(), nullptr, nullptr, p.quad.data(), p.lin.data(), p.amat.data(),
                    p.lasso_w.data(), nullptr, nullptr, &rho, p.nvar(), 1, 0, &tol);
        literal::solve_lasso(slow.data(), nullptr, nullptr, p.quad.data(), p.lin.data(),
                             p.amat.data(), p.lasso_w.data(), nullptr, nullptr, &rho, p.nvar(),
                             1, 0, &tol);
        EXPECT_TRUE(same_bits(fast, slow)) << "seed " << seed;
    }
}

// Non-finite and degenerate data, where no stopping test ever passes and the
// plain algorithm runs its loops to their limits (n is tiny so that it
// finishes quickly): NaN diagonals or quad (every coefficient NaN whatever the
// rest), a NaN off-diagonal entry or linear term, an infinite start, a zero
// variance without pairs, negative weights, a negative quad that makes the
// iterates diverge, negative denominators. solve_lasso also with tolerances 0 and NaN, whose active
// sweeps never end early and so stop only at a fixed point or the limit.
TEST(SubproblemOracle, NonFiniteDataBitIdentical) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    enum Kind { nan_diagonals, nan_quad, nan_entry, nan_lin, inf_start, zero_variance,
                negative_weights, negative_quad, negative_denominators, tolerance_zero };
    struct Case { const char *what; Kind kind; int n, L; };
    const Case cases[] = {
        {"NaN diagonals", nan_diagonals, 3, 3}, {"NaN quad", nan_quad, 4, 2},
        {"NaN off-diagonal", nan_entry, 3, 3},  {"NaN lin", nan_lin, 4, 2},
        {"infinite start", inf_start, 3, 2},     {"zero variance", zero_variance, 3, 1},
        {"negative weights", negative_weights, 4, 3}, {"negative quad", negative_quad, 3, 2},
        {"negative denominators", negative_denominators, 13, 3},
        {"converged, tolerance 0", tolerance_zero, 4, 3},
    };
    unsigned seed = 40;
    for (const Case &c : cases) {
        Problem p = make_problem(c.n, c.L, c.L == 1 ? PairShape::none : PairShape::complete,
                                 ++seed, 0.1, 0.1);
        const std::size_t nn = static_cast<std::size_t>(c.n) * c.n;
        switch (c.kind) {
        case nan_diagonals:
            for (int k = 0; k < c.L; ++k)
                for (int j = 0; j < c.n; ++j) p.amat[k * nn + j * (c.n + 1)] = nan;
            break;
        case nan_quad: std::fill(p.quad.begin(), p.quad.end(), nan); break;
        case nan_entry: p.amat[1] = p.amat[c.n] = nan; break;
        case nan_lin: p.lin[1] = nan; break;
        case inf_start: p.beta[0] = inf; p.beta[c.n + 1] = -inf; break;
        case zero_variance: p.amat[0] = 0.0; break;
        case negative_weights:
            for (double &w : p.lasso_w) w = -w;
            for (double &w : p.fuse_w) w = -w;
            break;
        case negative_quad: p.quad[0] = -2.0; break;
        case negative_denominators:
            // q A_jj + D rho < 0: coordinates that stay zero take the sign
            // of the division by a negative number. n is not a multiple of
            // four, so both the vector test and the scalar one meet it.
            std::fill(p.quad.begin(), p.quad.end(), -8.0);
            std::fill(p.beta.begin(), p.beta.end(), 0.0);
            for (std::size_t i = 0; i < p.lin.size(); i += 2)
                p.lasso_w[i] = 2.0 * std::fabs(p.lin[i]) + 0.1;
            break;
        case tolerance_zero: break;
        }
        EXPECT_TRUE(grouping_matches(p)) << c.what;

        std::mt19937_64 rng(seed);
        std::normal_distribution<double> normal(0.0, 1.0);
        std::vector<double> mult(p.M() * c.n), split(p.M() * c.n);
        for (double &x : mult) x = 0.2 * normal(rng);
        for (double &x : split) x = normal(rng);
        for (double tol : {0.0, nan, 1e-6}) {
            EXPECT_TRUE(lasso_matches(p, p.beta, mult, split, 2.0, tol))
                << c.what << " tol " << tol;
        }
    }
}

// Every array sprinkled with zeros of both signs, NaN, infinities and a
// denormal, on tiny problems, with tolerances 1e-6 and 0. Such data often
// make a pass or an active sweep come back to exactly the state it started
// from, which the library detects and the plain algorithm repeats to its
// limits; the outputs must agree either way.
TEST(SubproblemOracle, SpecialValuesBitIdentical) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double special[] = {0.0, -0.0, nan, inf, -inf, 1.0, -1.0, 0.5, 2.0, 1e-310};
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::mt19937_64 rng(seed);
        std::uniform_int_distribution<int> pick(0, 9), coin(0, 3);
        std::normal_distribution<double> normal(0.0, 1.0);
        const int n = 2 + static_cast<int>(seed % 3), L = 1 + static_cast<int>(seed % 3);
        std::vector<GraphPair> pairs;
        for (int a = 0; a < L; ++a)
            for (int b = a + 1; b < L; ++b) pairs.push_back({a, b});
        const int M = static_cast<int>(pairs.size());
        auto value = [&](double base) { return coin(rng) == 0 ? special[pick(rng)] : base; };
        std::vector<double> amat(static_cast<std::size_t>(L) * n * n), quad(L), lin(L * n),
            lasso_w(L * n), fuse_w(M * n), beta(L * n), mult(M * n), split(M * n);
        for (int k = 0; k < L; ++k)
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    amat[(static_cast<std::size_t>(k) * n + i) * n + j] =
                        i == j ? 1.0 : 0.2 * normal(rng);
        for (double &x : amat)
            if (coin(rng) == 0 && coin(rng) == 0) x = special[pick(rng)];
        for (double &x : quad) x = value(1.0);
        for (double &x : lin) x = value(normal(rng));
        for (double &x : lasso_w) x = value(0.1);
        for (double &x : fuse_w) x = value(0.1);
        for (double &x : beta) x = value(normal(rng));
        for (double &x : mult) x = value(0.1 * normal(rng));
        for (double &x : split) x = value(normal(rng));
        const double rho = 2.0, tol = coin(rng) == 0 ? 0.0 : 1e-6;
        std::vector<double> fb = beta, sb = beta, fz = split, sz = split;
        solve_lasso(fb.data(), mult.data(), fz.data(), quad.data(), lin.data(), amat.data(),
                    lasso_w.data(), fuse_w.data(), pairs.data(), &rho, n + 1, L, M, &tol);
        literal::solve_lasso(sb.data(), mult.data(), sz.data(), quad.data(), lin.data(),
                             amat.data(), lasso_w.data(), fuse_w.data(), pairs.data(), &rho,
                             n + 1, L, M, &tol);
        EXPECT_TRUE(same_bits(fb, sb)) << "seed " << seed;
        EXPECT_TRUE(same_bits(fz, sz)) << "seed " << seed;
        if (seed % 4 == 0) {
            fb = sb = beta;
            solve_grouping(fb.data(), quad.data(), lin.data(), amat.data(), pairs.data(),
                           lasso_w.data(), fuse_w.data(), n + 1, L, M);
            literal::solve_grouping(sb.data(), quad.data(), lin.data(), amat.data(),
                                    pairs.data(), lasso_w.data(), fuse_w.data(), n + 1, L, M);
            EXPECT_TRUE(same_bits(fb, sb)) << "grouping seed " << seed;
        }
    }
}

// ---- Optimality ---------------------------------------------------------------

// Without pairs the result solves the weighted lasso of every graph: the
// gradient q_k A_k beta_k + lin_k lies within the weights on zeros and equals
// minus the weight times the sign on nonzeros.
TEST(SubproblemOptimality, LassoConditionsWithoutPairs) {
    struct Case { unsigned seed; int n, L; };
    const Case cases[] = {
        {1, 6, 2}, {2, 9, 3}, {3, 12, 1}, {4, 3, 2},
        {5, 6, 3}, {6, 9, 1}, {7, 12, 2}, {8, 3, 3},
        {9, 6, 1}, {10, 9, 2}, {11, 12, 3}, {12, 3, 1},
    };
    for (const Case &c : cases) {
        const unsigned seed = c.seed;
        const int n = c.n, L = c.L;
        Problem p = make_problem(n, L, PairShape::none, seed + 500, 0.8);
        const double rho = 3.0, tol = 1e-12;
        solve_lasso(p.beta.data(), nullptr, nullptr, p.quad.data(), p.lin.data(),
                    p.amat.data(), p.lasso_w.data(), nullptr, nullptr, &rho, p.nvar(), L, 0,
                    &tol);
        int nonzero = 0;
        for (int k = 0; k < L; ++k) {
            const double *A = p.amat.data() + static_cast<std::size_t>(k) * n * n;
            for (int j = 0; j < n; ++j) {
                double g = p.lin[k * n + j];
                for (int i = 0; i < n; ++i) g += p.quad[k] * A[j * n + i] * p.beta[k * n + i];
                const double b = p.beta[k * n + j], w = p.lasso_w[k * n + j];
                if (b == 0.0) {
                    EXPECT_LE(std::fabs(g), w + 1e-6) << "seed " << seed;
                } else {
                    ++nonzero;
                    EXPECT_NEAR(g, -w * (b > 0 ? 1.0 : -1.0), 1e-6) << "seed " << seed;
                }
            }
        }
        EXPECT_GT(nonzero, 0);
    }
}

// Optimum of F by ADMM on gamma = D beta (D stacks the identity and the pair
// differences), a splitting different from the solver's.
std::vector<double> admm_optimum(const Problem &p) {
    const int n = p.n, L = p.L, M = p.M(), N = L * n, R = (L + M) * n;
    std::vector<double> D(static_cast<std::size_t>(R) * N, 0.0), weight(R);
    for (int r = 0; r < N; ++r) {
        D[static_cast<std::size_t>(r) * N + r] = 1.0;
        weight[r] = p.lasso_w[r];
    }
    for (int m = 0; m < M; ++m)
        for (int j = 0; j < n; ++j) {
            const int r = N + m * n + j;
            D[static_cast<std::size_t>(r) * N + p.pairs[m].first * n + j] += 1.0;
            D[static_cast<std::size_t>(r) * N + p.pairs[m].second * n + j] -= 1.0;
            weight[r] = p.fuse_w[m * n + j];
        }
    const double rho = 1.0;
    // Cholesky factor of H + rho D'D, H = blockdiag(q_k A_k).
    std::vector<double> K(static_cast<std::size_t>(N) * N, 0.0);
    for (int k = 0; k < L; ++k)
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                K[(k * n + i) * N + k * n + j] =
                    p.quad[k] * p.amat[static_cast<std::size_t>(k) * n * n + i * n + j];
    for (int r = 0; r < R; ++r)
        for (int a = 0; a < N; ++a)
            for (int b = 0; b < N; ++b) K[a * N + b] += rho * D[r * N + a] * D[r * N + b];
    for (int j = 0; j < N; ++j) {
        for (int k = 0; k < j; ++k) K[j * N + j] -= K[j * N + k] * K[j * N + k];
        K[j * N + j] = std::sqrt(K[j * N + j]);
        for (int i = j + 1; i < N; ++i) {
            for (int k = 0; k < j; ++k) K[i * N + j] -= K[i * N + k] * K[j * N + k];
            K[i * N + j] /= K[j * N + j];
        }
    }
    std::vector<double> beta(N, 0.0), gamma(R, 0.0), u(R, 0.0), rhs(N);
    for (int it = 0; it < 20000; ++it) {
        for (int a = 0; a < N; ++a) {
            double v = -p.lin[a];
            for (int r = 0; r < R; ++r) v += rho * D[r * N + a] * (gamma[r] - u[r]);
            rhs[a] = v;
        }
        for (int i = 0; i < N; ++i) {
            for (int k = 0; k < i; ++k) rhs[i] -= K[i * N + k] * rhs[k];
            rhs[i] /= K[i * N + i];
        }
        for (int i = N - 1; i >= 0; --i) {
            for (int k = i + 1; k < N; ++k) rhs[i] -= K[k * N + i] * rhs[k];
            rhs[i] /= K[i * N + i];
        }
        beta = rhs;
        for (int r = 0; r < R; ++r) {
            double db = 0.0;
            for (int a = 0; a < N; ++a) db += D[r * N + a] * beta[a];
            const double v = db + u[r], t = weight[r] / rho;
            gamma[r] = v > t ? v - t : (v < -t ? v + t : 0.0);
            u[r] += db - gamma[r];
        }
    }
    return beta;
}

// The exported solve, and a host fit's solve (tolerances of a fit at tol
// 1e-7, multiplier passes with unconfirmed descents until the last), against
// ADMM's optimum.
TEST(SubproblemOptimality, CoupledProblemsReachTheOptimum) {
    struct Case { int n, L; PairShape shape; };
    const Case cases[] = {{3, 2, PairShape::complete}, {5, 2, PairShape::complete},
                          {4, 3, PairShape::complete}, {6, 3, PairShape::complete},
                          {4, 3, PairShape::chain},    {6, 3, PairShape::chain},
                          {12, 3, PairShape::chain},   {12, 3, PairShape::irregular}};
    unsigned seed = 900;
    for (const Case &c : cases) {
        Problem p = make_problem(c.n, c.L, c.shape, ++seed, 0.6, 0.4);
        const double f_best = objective(p, admm_optimum(p));
        std::vector<double> beta = p.beta;
        solve_grouping(beta.data(), p.quad.data(), p.lin.data(), p.amat.data(),
                       p.pairs.data(), p.lasso_w.data(), p.fuse_w.data(), p.nvar(), p.L,
                       p.M());
        const double f_exported = objective(p, beta);

        vorn::SubproblemWorkspace ws;
        ASSERT_TRUE(ws.allocate(c.n, c.L, p.M()));
        ws.convergence_tol = 1e-12;
        ws.inner_tol = 1e-10;
        ws.quick_passes = true;
        beta = p.beta;
        vorn::solve_grouping(ws, beta.data(), p.quad.data(), p.lin.data(), p.amat.data(),
                             p.pairs.data(), p.lasso_w.data(), p.fuse_w.data(), p.nvar(), p.L,
                             p.M());
        EXPECT_FALSE(ws.multiplier_limit);
        EXPECT_EQ(ws.lasso.descent_limits, 0);
        const double f_quick = objective(p, beta);
        for (const double f : {f_exported, f_quick}) {
            EXPECT_LE(f, f_best + 1e-5 * (1.0 + std::fabs(f_best)))
                << "n " << c.n << " L " << c.L << (f == f_quick ? " quick" : "");
            EXPECT_GE(f, f_best - 1e-5 * (1.0 + std::fabs(f_best)));
        }
    }
}

// Penalties above every |lin| keep a zero start at zero, split variables too.
TEST(SubproblemOptimality, ZeroStartStaysZero) {
    Problem p = make_problem(6, 3, PairShape::complete, 77);
    for (double &w : p.lasso_w) w = 10.0;
    std::fill(p.beta.begin(), p.beta.end(), 0.0);
    std::vector<double> beta = p.beta;
    solve_grouping(beta.data(), p.quad.data(), p.lin.data(), p.amat.data(), p.pairs.data(),
                   p.lasso_w.data(), p.fuse_w.data(), p.nvar(), p.L, p.M());
    for (double b : beta) EXPECT_EQ(b, 0.0);

    std::vector<double> mult(p.M() * p.n, 0.0), split(p.M() * p.n, 0.0);
    const double rho = 3.0, tol = 1e-6;
    beta = p.beta;
    solve_lasso(beta.data(), mult.data(), split.data(), p.quad.data(), p.lin.data(),
                p.amat.data(), p.lasso_w.data(), p.fuse_w.data(), p.pairs.data(), &rho,
                p.nvar(), p.L, p.M(), &tol);
    for (double b : beta) EXPECT_EQ(b, 0.0);
    for (double z : split) EXPECT_EQ(z, 0.0);
}

// ---- Objective ------------------------------------------------------------------

// Block of one coordinate: the one-sided derivative of its objective at x
// along v, exactly. Values within eps count as tied (a zero, two equal
// graphs), where the term's derivative is |v|: a relaxation of rounding size.
double block_slope(const vorn::FusedBlock &b, const double *x, const double *v, double eps) {
    double s = 0.0;
    for (int k = 0; k < b.L; ++k) {
        s += (b.d[k] * x[k] - b.c[k]) * v[k];
        s += std::fabs(x[k]) <= eps ? b.w[k] * std::fabs(v[k])
                                    : b.w[k] * (x[k] > 0 ? v[k] : -v[k]);
        for (int o = k + 1; o < b.L; ++o) {
            const double gap = x[k] - x[o], dv = v[k] - v[o];
            s += std::fabs(gap) <= eps ? b.f[k][o] * std::fabs(dv)
                                       : b.f[k][o] * (gap > 0 ? dv : -dv);
        }
    }
    return s;
}

// The largest violation of the block's optimality conditions: the most
// negative slope along +-1_S over every set S of graphs. At x the slope is a
// linear term plus cut penalties (lasso terms at zero: cuts to a node held
// at 0), so by the coarea formula it is nonnegative in every direction when
// it is along every +-1_S: zero exactly at the optimum.
double block_violation(const vorn::FusedBlock &b, const double *x, double eps) {
    double worst = 0.0;
    for (unsigned S = 1; S < (1u << b.L); ++S)
        for (const double sign : {1.0, -1.0}) {
            double v[vorn::kBlockMaxGraphs];
            for (int k = 0; k < b.L; ++k) v[k] = (S >> k & 1u) ? sign : 0.0;
            worst = std::max(worst, -block_slope(b, x, v, eps));
        }
    return worst;
}

vorn::FusedBlock make_block(std::vector<double> d, std::vector<double> c, std::vector<double> w,
                            std::vector<std::array<double, 3>> pairs) {
    vorn::FusedBlock b;
    b.L = static_cast<int>(d.size());
    for (int k = 0; k < b.L; ++k) {
        b.d[k] = d[k];
        b.c[k] = c[k];
        b.w[k] = w[k];
        for (int o = 0; o < b.L; ++o) b.f[k][o] = 0.0;
    }
    for (const auto &e : pairs) {
        const int a = static_cast<int>(e[0]), s = static_cast<int>(e[1]);
        b.f[a][s] += e[2];
        b.f[s][a] += e[2];
    }
    return b;
}

// Hand-worked blocks: the solution and its optimality conditions.
TEST(FusedBlock, HandWorkedSolutions) {
    struct Case {
        const char *what;
        vorn::FusedBlock block;
        std::vector<double> want;
    };
    const Case cases[] = {
        // x1 > x2: x1 = c1 - f, x2 = c2 + f.
        {"apart", make_block({1, 1}, {3, 1}, {0, 0}, {{0, 1, 0.5}}), {2.5, 1.5}},
        // f = (c1 - c2) / 2: the pair just fuses at the mean.
        {"just fused", make_block({1, 1}, {3, 1}, {0, 0}, {{0, 1, 1.0}}), {2, 2}},
        {"fused, unequal d", make_block({2, 1}, {2, 2}, {0, 0}, {{0, 1, 10.0}}), {4.0 / 3, 4.0 / 3}},
        {"no pair weight", make_block({2, 1}, {2, 2}, {0, 0}, {{0, 1, 0.0}}), {1, 2}},
        // lasso and fusion both active: x1 = c1 - w1 - f, x2 = c2 - w2 + f.
        {"lasso and pair", make_block({1, 1}, {3, 1}, {1, 1}, {{0, 1, 0.5}}), {1.5, 0.5}},
        // x2 at the kink: c2 + f = -0.5 within w2.
        {"one at zero", make_block({1, 1}, {3, -1}, {1, 1}, {{0, 1, 0.5}}), {1.5, 0}},
        // |c1| > w1, yet both zero: the pair's subgradient 0.5 covers it.
        {"zero through the pair", make_block({1, 1}, {1.5, -0.2}, {1, 1}, {{0, 1, 0.6}}), {0, 0}},
        // Chain 0-1-2: graphs 0 and 1 fuse at (3 + 3 - 1) / 2, graph 2 at 0 + 1.
        {"chain, two fused",
         make_block({1, 1, 1}, {3, 3, 0}, {0, 0, 0}, {{1, 0, 1.0}, {2, 1, 1.0}}),
         {2.5, 2.5, 1}},
        // A repeated pair counts twice: 0-1 fused by 0.6 + 0.6 > (4 - 2) / 2.
        {"repeated pair",
         make_block({1, 1, 1}, {4, 2, 0}, {0, 0, 0}, {{0, 1, 0.6}, {0, 1, 0.6}}),
         {3, 3, 0}},
        // All pairs, weights large enough: one common value, at the kink here.
        {"all fused at zero",
         make_block({1, 2, 3}, {1, -2, 0.5}, {0.2, 0.2, 0.2},
                    {{0, 1, 5}, {0, 2, 5}, {1, 2, 5}}),
         {0, 0, 0}},
        {"all fused", make_block({1, 2, 3}, {4, 1, 1}, {0.5, 0, 0}, {{0, 1, 5}, {0, 2, 5}, {1, 2, 5}}),
         {5.5 / 6, 5.5 / 6, 5.5 / 6}},
        {"one graph", make_block({2}, {-3}, {1}, {}), {-1}},
    };
    for (const Case &c : cases) {
        double x[vorn::kBlockMaxGraphs];
        vorn::solve_fused_block(c.block, x);
        for (int k = 0; k < c.block.L; ++k) EXPECT_NEAR(x[k], c.want[k], 1e-14) << c.what << " " << k;
        EXPECT_LT(block_violation(c.block, x, 1e-13), 1e-13) << c.what;
    }
}

// Random blocks of every size the solver takes, with zero weights, ties by
// construction (equal c) and large fusion levels among them: the optimality
// conditions hold at rounding level.
TEST(FusedBlock, RandomBlocksMeetTheConditions) {
    std::mt19937_64 rng(4242);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    int ties = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        const int L = 1 + trial % vorn::kBlockMaxGraphs;
        vorn::FusedBlock b;
        b.L = L;
        const double fuse = trial % 3 == 0 ? 5.0 : 0.5;
        for (int k = 0; k < L; ++k) {
            b.d[k] = 0.1 + 2.0 * unit(rng);
            b.c[k] = unit(rng) < 0.2 && k > 0 ? b.c[k - 1] : 2.0 * normal(rng);
            b.w[k] = unit(rng) < 0.2 ? 0.0 : unit(rng);
            for (int o = 0; o < L; ++o) b.f[k][o] = 0.0;
        }
        const int shape = trial % 4;  // chain, complete, random with repeats, none
        for (int a = 0; a < L; ++a)
            for (int o = a + 1; o < L; ++o) {
                const bool listed = shape == 1 || (shape == 0 && o == a + 1) ||
                                    (shape == 2 && unit(rng) < 0.5);
                if (!listed) continue;
                const double f = unit(rng) < 0.15 ? 0.0 : fuse * unit(rng);
                b.f[a][o] += f;
                b.f[o][a] += f;
            }
        double x[vorn::kBlockMaxGraphs];
        vorn::solve_fused_block(b, x);
        double scale = 1.0;
        for (int k = 0; k < L; ++k) scale = std::max(scale, std::fabs(x[k]) + std::fabs(b.c[k]));
        for (int k = 0; k < L; ++k)
            for (int o = k + 1; o < L; ++o) ties += x[k] == x[o];
        EXPECT_LT(block_violation(b, x, 1e-12 * scale), 1e-11 * scale) << "trial " << trial;
    }
    EXPECT_GT(ties, 100);  // fused pairs were exercised
}

// The column subproblem by block coordinate descent: F's optimum (the ADMM
// reference), and every coordinate's block optimal at the others' values
// (F's optimality conditions: its smooth part is differentiable).
TEST(BlockDescent, ReachesTheOptimumOfTheColumnSubproblem) {
    struct Case { int n, L; PairShape shape; };
    const Case cases[] = {{3, 2, PairShape::complete}, {6, 3, PairShape::complete},
                          {6, 3, PairShape::chain},    {12, 3, PairShape::chain},
                          {12, 3, PairShape::irregular}, {8, 1, PairShape::none},
                          {10, 5, PairShape::complete}};
    unsigned seed = 900;
    for (const Case &c : cases) {
        Problem p = make_problem(c.n, c.L, c.shape, ++seed, 0.6, 0.4);
        const double f_best = objective(p, admm_optimum(p));
        vorn::SubproblemWorkspace ws;
        ASSERT_TRUE(ws.allocate(c.n, c.L, p.M()));
        ws.inner_tol = 1e-12;
        ws.block_descent = true;
        std::vector<double> beta = p.beta;
        vorn::solve_grouping(ws, beta.data(), p.quad.data(), p.lin.data(), p.amat.data(),
                             p.pairs.data(), p.lasso_w.data(), p.fuse_w.data(), p.nvar(), p.L,
                             p.M());
        EXPECT_EQ(ws.lasso.descent_limits, 0);
        const double f = objective(p, beta);
        EXPECT_LE(f, f_best + 1e-8 * (1.0 + std::fabs(f_best))) << c.n << " " << c.L;
        EXPECT_GE(f, f_best - 1e-6 * (1.0 + std::fabs(f_best))) << c.n << " " << c.L;
        const int n = c.n;
        for (int j = 0; j < n; ++j) {
            vorn::FusedBlock b;
            b.L = c.L;
            double x[vorn::kBlockMaxGraphs];
            for (int k = 0; k < c.L; ++k) {
                const double *A = p.amat.data() + static_cast<std::size_t>(k) * n * n;
                double S = 0.0;
                for (int i = 0; i < n; ++i)
                    if (i != j) S += A[i * n + j] * beta[k * n + i];
                b.d[k] = p.quad[k] * A[j * n + j];
                b.c[k] = -(p.quad[k] * S + p.lin[k * n + j]);
                b.w[k] = p.lasso_w[k * n + j];
                x[k] = beta[k * n + j];
                for (int o = 0; o < c.L; ++o) b.f[k][o] = 0.0;
            }
            for (int m = 0; m < p.M(); ++m) {
                const int a = p.pairs[m].first, s = p.pairs[m].second;
                if (a == s) continue;
                b.f[a][s] += p.fuse_w[m * n + j];
                b.f[s][a] += p.fuse_w[m * n + j];
            }
            EXPECT_LT(block_violation(b, x, 1e-10), 1e-9) << c.n << " " << c.L << " j " << j;
        }
    }
}

// What block descent does not take falls back to the method of multipliers,
// bit for bit: a non-finite A_k, a non-positive diagonal, more graphs than
// the block solver enumerates, a NaN weight.
TEST(BlockDescent, FallsBackToTheMultipliersOutsideItsDomain) {
    struct Case { const char *what; int L; int spoil; };
    const Case cases[] = {{"infinite A entry", 3, 0},
                          {"zero diagonal", 3, 1},
                          {"many graphs", vorn::kBlockMaxGraphs + 1, -1},
                          {"NaN lasso weight", 3, 2},
                          {"negative fusion weight", 3, 3}};
    for (const Case &c : cases) {
        Problem p = make_problem(5, c.L, PairShape::chain, 55);
        if (c.spoil == 0) p.amat[7] = HUGE_VAL;
        if (c.spoil == 1) p.amat[p.n * p.n + 2 * p.n + 2] = 0.0;
        if (c.spoil == 2) p.lasso_w[3] = std::numeric_limits<double>::quiet_NaN();
        if (c.spoil == 3) p.fuse_w[1] = -0.1;
        std::vector<double> plain = p.beta, block = p.beta;
        for (const bool flag : {false, true}) {
            vorn::SubproblemWorkspace ws;
            ASSERT_TRUE(ws.allocate(p.n, c.L, p.M()));
            ws.block_descent = flag;
            ws.quick_passes = true;
            std::vector<double> &beta = flag ? block : plain;
            vorn::solve_grouping(ws, beta.data(), p.quad.data(), p.lin.data(), p.amat.data(),
                                 p.pairs.data(), p.lasso_w.data(), p.fuse_w.data(), p.nvar(),
                                 c.L, p.M());
        }
        EXPECT_TRUE(same_bits(plain, block)) << c.what;
    }
}

// A pass limit is reported as a descent limit; the stop hook stops at once.
TEST(BlockDescent, LimitAndStopAreReported) {
    Problem p = make_problem(12, 3, PairShape::chain, 77, 0.2, 0.3);
    vorn::SubproblemWorkspace ws;
    ASSERT_TRUE(ws.allocate(p.n, p.L, p.M()));
    ws.block_descent = true;
    ws.inner_tol = 1e-14;
    ws.block_passes = 1;
    std::vector<double> beta = p.beta;
    vorn::solve_grouping(ws, beta.data(), p.quad.data(), p.lin.data(), p.amat.data(),
                         p.pairs.data(), p.lasso_w.data(), p.fuse_w.data(), p.nvar(), p.L, p.M());
    EXPECT_EQ(ws.lasso.descent_limits, 1);
    ws.block_passes = vorn::kMaxBlockPasses;
    ws.lasso.stop = [](void *) { return true; };
    beta = p.beta;
    vorn::solve_grouping(ws, beta.data(), p.quad.data(), p.lin.data(), p.amat.data(),
                         p.pairs.data(), p.lasso_w.data(), p.fuse_w.data(), p.nvar(), p.L, p.M());
    EXPECT_TRUE(ws.lasso.stopped);
    EXPECT_TRUE(same_bits(beta, p.beta));
}

// Block coordinate descent transcribed plainly: each full sweep solves every
// coordinate's block in turn (its zero test scalar), then active sweeps over
// the nonzero coordinates; the same operations as the library in the same
// order, without its batched zero tests.
void plain_block_descent(const Problem &p, std::vector<double> &beta, double tol) {
    const int n = p.n, L = p.L;
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    std::vector<double> g(static_cast<std::size_t>(L) * n);
    std::vector<int> act;
    auto step = [&](int j, bool all) {
        vorn::FusedBlock b;
        b.L = L;
        bool zero = true;
        for (int k = 0; k < L; ++k) {
            const double ajj = p.amat[k * nn + j * n + j];
            b.d[k] = p.quad[k] * ajj;
            b.c[k] = -((g[k * n + j] - ajj * beta[k * n + j]) * p.quad[k] + p.lin[k * n + j]);
            b.w[k] = p.lasso_w[k * n + j];
            zero = zero && std::fabs(b.c[k]) <= b.w[k];
            for (int o = 0; o < L; ++o) b.f[k][o] = 0.0;
        }
        double x[vorn::kBlockMaxGraphs] = {};
        if (!zero) {
            for (int m = 0; m < p.M(); ++m) {
                const int a = p.pairs[m].first, s = p.pairs[m].second;
                if (a == s) continue;
                b.f[a][s] += p.fuse_w[m * n + j];
                b.f[s][a] += p.fuse_w[m * n + j];
            }
            vorn::solve_fused_block(b, x);
        }
        double largest = 0.0;
        for (int k = 0; k < L; ++k) {
            const double delta = x[k] - beta[k * n + j];
            if (delta == 0.0) continue;
            beta[k * n + j] = x[k];
            largest = std::max(largest, std::fabs(delta));
            const double *row = p.amat.data() + k * nn + static_cast<std::size_t>(j) * n;
            if (all) {
                for (int i = 0; i < n; ++i) g[k * n + i] += delta * row[i];
            } else {
                for (int i : act) g[k * n + i] += delta * row[i];
            }
        }
        return largest;
    };
    for (int pass = 0; pass < vorn::kMaxBlockPasses; ++pass) {
        for (int k = 0; k < L; ++k) {
            for (int j = 0; j < n; ++j) g[k * n + j] = 0.0;
            for (int i = 0; i < n; ++i) {
                const double v = beta[k * n + i];
                if (v == 0.0) continue;
                for (int j = 0; j < n; ++j) g[k * n + j] += v * p.amat[k * nn + i * n + j];
            }
        }
        double largest = 0.0;
        for (int j = 0; j < n; ++j) largest = std::max(largest, step(j, true));
        if (!(largest >= tol)) return;
        act.clear();
        for (int j = 0; j < n; ++j) {
            bool any = false;
            for (int k = 0; k < L; ++k) any = any || beta[k * n + j] != 0.0;
            if (any) act.push_back(j);
        }
        for (int sweep = 0; sweep < vorn::kMaxBlockSweeps && !act.empty(); ++sweep) {
            double moved = 0.0;
            for (int j : act) moved = std::max(moved, step(j, false));
            if (!(moved >= tol)) break;
        }
    }
}

// A chain of three coordinates in one run of the full sweep: from zero,
// coordinates 0 and 8 leave the zero test, 5 does not (c_5 = 0.5 against
// w = 1). Coordinate 0's step moves g, and then 5 must leave it (c_5 = 3.7),
// and 8's step must see 5's new value. At the optimum x_0 = 4 + 0.8 x_5,
// x_5 = 0.8 x_0 + 0.3 x_8 - 0.5, x_8 = 2 + 0.3 x_5: (124, 110, 51) / 9 in
// both graphs. Coordinates 33, 36 and 39 repeat it with the signs flipped in
// the second run.
Problem three_chains() {
    Problem p;
    p.n = 40;
    p.L = 2;
    p.pairs = {{1, 0}};
    const std::size_t nn = static_cast<std::size_t>(p.n) * p.n;
    p.amat.assign(2 * nn, 0.0);
    p.lin.assign(2 * p.n, 0.1);
    for (int k = 0; k < 2; ++k) {
        double *A = p.amat.data() + k * nn;
        for (int j = 0; j < p.n; ++j) A[j * p.n + j] = 1.0;
        for (const int s : {0, 33}) {
            const int a = s, b = s + (s == 0 ? 5 : 3), c = s + (s == 0 ? 8 : 6);
            A[a * p.n + b] = A[b * p.n + a] = -0.8;
            A[b * p.n + c] = A[c * p.n + b] = -0.3;
            const double sign = s == 0 ? 1.0 : -1.0;
            p.lin[k * p.n + a] = -5.0 * sign;
            p.lin[k * p.n + b] = -0.5 * sign;
            p.lin[k * p.n + c] = -3.0 * sign;
        }
        p.quad.push_back(1.0);
    }
    p.lasso_w.assign(2 * p.n, 1.0);
    p.beta.assign(2 * p.n, 0.0);
    p.fuse_w.assign(p.n, 0.1);
    return p;
}

// Block descent (solve_grouping with the flag) from p.beta to tol: its result,
// whether the plain transcription gives the same bits, and its descent limits.
struct BlockRun { std::vector<double> beta; bool same; int limits; };
BlockRun block_against_plain(const Problem &p, double tol) {
    vorn::SubproblemWorkspace ws;
    BlockRun out{p.beta, false, -1};
    if (!ws.allocate(p.n, p.L, p.M())) return out;
    ws.block_descent = true;
    ws.inner_tol = tol;
    vorn::solve_grouping(ws, out.beta.data(), p.quad.data(), p.lin.data(), p.amat.data(),
                         p.pairs.data(), p.lasso_w.data(), p.fuse_w.data(), p.nvar(), p.L, p.M());
    std::vector<double> plain = p.beta;
    plain_block_descent(p, plain, tol);
    out.same = same_bits(out.beta, plain);
    out.limits = ws.lasso.descent_limits;
    return out;
}

// The full sweep's batched zero tests and the active sweeps on copies give
// the plain sweeps' bits: the chain above, and random problems with several
// runs per sweep, sparse and dense (active sets beyond the copies' room),
// warm starts with signed zeros and tiny values, zero weights.
TEST(BlockDescent, BatchedZeroTestsKeepThePlainSweep) {
    {
        // A loose tolerance, so that the end point depends on the path.
        const BlockRun run = block_against_plain(three_chains(), 1e-3);
        EXPECT_TRUE(run.same);
        const std::vector<double> &beta = run.beta;
        const int n = 40;
        const double want[] = {124.0 / 9, 110.0 / 9, 51.0 / 9};
        const int first[] = {0, 5, 8}, second[] = {33, 36, 39};
        for (int k = 0; k < 2; ++k)
            for (int r = 0; r < 3; ++r) {
                EXPECT_NEAR(beta[k * n + first[r]], want[r], 0.05) << k << " " << first[r];
                EXPECT_NEAR(beta[k * n + second[r]], -want[r], 0.05) << k << " " << second[r];
            }
    }
    struct Case { int n, L; PairShape shape; double lasso, fuse; };
    const Case cases[] = {{70, 1, PairShape::none, 0.6, 0.0},    {70, 2, PairShape::chain, 0.8, 0.3},
                          {100, 3, PairShape::chain, 1.2, 0.4},  {100, 3, PairShape::complete, 0.3, 0.2},
                          {65, 4, PairShape::irregular, 0.9, 0.5}, {31, 3, PairShape::chain, 0.5, 0.3},
                          // dense: too many active coordinates for the active sweeps' copies
                          {200, 1, PairShape::none, 0.01, 0.0},  {150, 2, PairShape::chain, 0.02, 0.1}};
    unsigned seed = 3100;
    for (const Case &c : cases) {
        Problem p = make_problem(c.n, c.L, c.shape, ++seed, c.lasso, c.fuse);
        std::mt19937_64 rng(seed);
        std::uniform_int_distribution<std::size_t> pick(0, p.beta.size() - 1);
        for (int r = 0; r < 4; ++r) {
            p.beta[pick(rng)] = -0.0;
            p.beta[pick(rng)] = std::numeric_limits<double>::denorm_min() * 77.0;
            p.lasso_w[pick(rng)] = 0.0;
            p.lin[pick(rng)] = 0.0;
        }
        const BlockRun run = block_against_plain(p, 1e-10);
        EXPECT_EQ(run.limits, 0) << c.n << " " << c.L;
        EXPECT_TRUE(run.same) << c.n << " " << c.L;
    }
}

TEST(SubproblemObjective, HandComputedValues) {
    // Two graphs, two coefficients each. Lasso |1*0.5| + |-2*-1| + |0.5*2| + 0
    // = 3.5; fusion |1*0.5| + |-0.5*-2| = 1.5; quadratic 10*(2*0.5) +
    // 0.25*(1*0.5) = 10.125; linear 1 - 0.5 = 0.5.
    const std::vector<double> beta{1, -2, 0.5, 0}, quad{2, 1}, lin{1, 0, -1, 3};
    const std::vector<double> amat{2, 1, 1, 3, 1, 0, 0, 1};
    const std::vector<double> lasso_w{0.5, -1, 2, 0}, fuse_w{1, -0.5};
    const std::vector<double> zeros(4, 0.0);
    const GraphPair forward{0, 1}, swapped{1, 0};
    struct Case { const char *what; const double *beta; const GraphPair *pair; int nvar, npair;
                  double expected; };
    const Case cases[] = {
        {"pair 0-1", beta.data(), &forward, 3, 1, 15.625},
        {"pair 1-0", beta.data(), &swapped, 3, 1, 15.625},
        {"no pairs", beta.data(), &forward, 3, 0, 14.125},
        {"zero coefficients", zeros.data(), &forward, 3, 1, 0.0},
        {"empty vectors", beta.data(), &forward, 1, 1, 0.0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(group_fun(c.beta, quad.data(), lin.data(), amat.data(), c.pair,
                            lasso_w.data(), fuse_w.data(), c.nvar, 2, c.npair),
                  c.expected)
            << c.what;
    }
}

TEST(SubproblemObjective, BoundsHoldTheObjective) {
    // The convergence test is decided from these bounds, so they must hold
    // the BLAS-based value on every input they accept: random problems,
    // roughened ones (signed zeros, denormals, a non-symmetric block), a
    // start near cancellation (linear term against quadratic term) and large
    // magnitudes. They must also be tight enough to decide the test.
    int accepted = 0;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        const int L = 1 + static_cast<int>(seed % 3);
        const PairShape shape = seed % 4 == 0 ? PairShape::irregular : PairShape::complete;
        Problem p = make_problem(5 + static_cast<int>(seed % 40), L, shape, seed);
        std::mt19937_64 rng(seed);
        if (seed % 3 == 1) roughen(p, rng, false);
        if (seed % 5 == 2)
            for (double &x : p.lin) x *= 1e6;
        if (seed % 7 == 3)
            for (double &x : p.beta) x *= 1e-300;
        vorn::LassoWorkspace ws;
        ASSERT_TRUE(ws.allocate(p.n, p.L, p.M()));
        ws.prepare(p.amat.data(), p.pairs.data());
        std::vector<int> nz(p.n);
        double lo = 0.0, hi = 0.0;
        if (!vorn::objective_bounds(nz.data(), p.beta.data(), p.quad.data(), p.lin.data(),
                                    p.amat.data(), p.pairs.data(), p.lasso_w.data(),
                                    p.fuse_w.data(), p.n, p.L, p.M(), ws.finite.data(),
                                    ws.abs_max.data(), &lo, &hi))
            continue;
        ++accepted;
        const double f = objective(p, p.beta);
        EXPECT_LE(lo, f) << "seed " << seed;
        EXPECT_GE(hi, f) << "seed " << seed;
        EXPECT_LE(hi - lo, 1e-9 * (1.0 + std::fabs(f))) << "seed " << seed;
    }
    EXPECT_GT(accepted, 50);

    // An infinite entry of A is never bounded.
    Problem p = make_problem(6, 2, PairShape::complete, 99);
    p.amat[3] = std::numeric_limits<double>::infinity();
    vorn::LassoWorkspace ws;
    ASSERT_TRUE(ws.allocate(p.n, p.L, p.M()));
    ws.prepare(p.amat.data(), p.pairs.data());
    std::vector<int> nz(p.n);
    double lo = 0.0, hi = 0.0;
    EXPECT_FALSE(vorn::objective_bounds(nz.data(), p.beta.data(), p.quad.data(), p.lin.data(),
                                        p.amat.data(), p.pairs.data(), p.lasso_w.data(),
                                        p.fuse_w.data(), p.n, p.L, p.M(), ws.finite.data(),
                                        ws.abs_max.data(), &lo, &hi));
}

TEST(SubproblemEdges, EmptyVectorsWriteNothing) {
    double beta[2] = {7.0, 8.0}, split[1] = {9.0};
    const double quad[2] = {1, 1}, rho = 3.0, tol = 1e-6;
    const GraphPair pair{0, 1};
    solve_grouping(beta, quad, beta, beta, &pair, beta, beta, 1, 2, 1);
    solve_lasso(beta, split, split, quad, beta, beta, beta, beta, &pair, &rho, 1, 2, 1, &tol);
    EXPECT_EQ(beta[0], 7.0);
    EXPECT_EQ(beta[1], 8.0);
    EXPECT_EQ(split[0], 9.0);
}

#ifdef VORN_FAULT_INJECTION
TEST(SubproblemEdges, ScratchFailureLeavesOutputsUntouched) {
    Problem p = make_problem(5, 3, PairShape::complete, 31);
    std::vector<double> mult(p.M() * p.n, 0.1), split(p.M() * p.n, 0.2);
    const double rho = 3.0, tol = 1e-6;
    for (long failing = 1; failing <= 3; ++failing) {
        std::vector<double> beta = p.beta, z = split;
        vorn::fail_allocation_after(failing);
        solve_grouping(beta.data(), p.quad.data(), p.lin.data(), p.amat.data(),
                       p.pairs.data(), p.lasso_w.data(), p.fuse_w.data(), p.nvar(), p.L,
                       p.M());
        vorn::fail_allocation_after(0);
        EXPECT_TRUE(same_bits(beta, p.beta)) << failing;
        vorn::fail_allocation_after(failing);
        solve_lasso(beta.data(), mult.data(), z.data(), p.quad.data(), p.lin.data(),
                    p.amat.data(), p.lasso_w.data(), p.fuse_w.data(), p.pairs.data(), &rho,
                    p.nvar(), p.L, p.M(), &tol);
        vorn::fail_allocation_after(0);
        EXPECT_TRUE(same_bits(beta, p.beta)) << failing;
        EXPECT_TRUE(same_bits(z, split)) << failing;
    }
    vorn::fail_allocation_after(1);
    EXPECT_TRUE(std::isnan(objective(p, p.beta)));
    vorn::fail_allocation_after(0);
}
#endif

}  // namespace
