// Non-finite numbers in a fit: a NaN covariance entry, a zero or infinite
// variance, a negative lasso level, a singular starting pair and a
// non-positive tolerance. Each case states what the outputs hold, and the
// fits equal, bit for bit, the same fits with every sweep run to its
// stopping test or limit, and (NaN entries compared as NaN, everything else
// bit for bit) the literal transcription running every limit in full.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "estimate/drivers.h"
#include "cycling_passes.h"
#include "literal_estimate.h"
#include "vorn.h"

namespace {

using Matrix = std::vector<double>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

bool same_bits(const Matrix &a, const Matrix &b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Bit for bit, except that any two NaNs match: the sign and payload of a NaN
// produced from two NaN operands depend on which operand the compiled code
// puts first, which differs between two transcriptions of one formula.
bool same_bits_any_nan(const Matrix &a, const Matrix &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t e = 0; e < a.size(); ++e) {
        if (std::isnan(a[e]) && std::isnan(b[e])) continue;
        if (std::memcmp(&a[e], &b[e], sizeof(double)) != 0) return false;
    }
    return true;
}

struct Fit {
    Matrix om, om1, si, si1;
};

// A seeded-free, hand-made problem: S_k has diagonal 1 + 0.3 k and
// off-diagonal 0.3 / (1 + a + b + k); one pair (0, 1); start from identities.
struct Problem {
    int p, L = 2, M = 1;
    Matrix S, om1, si1;
    std::vector<GraphPair> pairs{{0, 1}};
    double weights[2] = {0.5, 0.5};
    double lambda1 = 0.1, lambda2 = 0.1, tau = 0.01, tol = 1e-6;

    explicit Problem(int p_) : p(p_), S(2 * p_ * p_), om1(2 * p_ * p_, 0.0) {
        for (int k = 0; k < L; ++k)
            for (int a = 0; a < p; ++a)
                for (int b = 0; b < p; ++b)
                    S[at(k, a, b)] = a == b ? 1.0 + 0.3 * k : 0.3 / (1 + a + b + k);
        for (int k = 0; k < L; ++k)
            for (int a = 0; a < p; ++a) om1[at(k, a, a)] = 1.0;
        si1 = om1;
    }
    int at(int k, int a, int b) const { return k * p * p + a * p + b; }
    int total() const { return L * p * p; }
};

Fit fit_library(const Problem &pr, bool exits) {
    Fit f{Matrix(pr.total(), 7.0), pr.om1, Matrix(pr.total(), 7.0), pr.si1};
    vorn::single_fit(f.om.data(), f.om1.data(), f.si.data(), f.si1.data(), pr.S.data(),
                     &pr.lambda1, &pr.lambda2, &pr.tau, pr.pairs.data(), pr.weights, pr.p,
                     pr.L, pr.M, &pr.tol, exits);
    return f;
}

Fit fit_literal(const Problem &pr) {
    Fit f{Matrix(pr.total(), 7.0), pr.om1, Matrix(pr.total(), 7.0), pr.si1};
    literal::matrix_grouping(f.om.data(), f.om1.data(), f.si.data(), f.si1.data(),
                             pr.S.data(), &pr.lambda1, &pr.lambda2, &pr.tau,
                             pr.pairs.data(), pr.weights, &pr.p, &pr.L, &pr.M, &pr.tol);
    return f;
}

// 2 x 2 grid (lambda1 0.2, 0.1 outer; lambda2 0.1, 0.05), 3 passes.
struct PathFit {
    Matrix om, si, om1, si1;
};

PathFit path_fit(const Problem &pr, int which /* 0 lib, 1 lib without exits, 2 literal */) {
    const int N = 2, G = 4, max_pass = 3, block = pr.total();
    const double l1[] = {0.2, 0.1}, l2[] = {0.1, 0.05};
    PathFit f{Matrix(G * block, 7.0), Matrix(G * block, 7.0), Matrix(G * block, 7.0),
              Matrix(G * block, 7.0)};
    std::copy(pr.om1.begin(), pr.om1.end(), f.om1.begin());
    std::copy(pr.si1.begin(), pr.si1.end(), f.si1.begin());
    if (which == 2)
        literal::matrix_grouping_path(pr.S.data(), f.om.data(), f.si.data(), f.om1.data(),
                                      f.si1.data(), l1, l2, &pr.tau, &N, &N, pr.pairs.data(),
                                      pr.weights, &pr.p, &pr.L, &pr.M, &max_pass, &pr.tol);
    else
        vorn::tuning_path(pr.S.data(), f.om.data(), f.si.data(), f.om1.data(), f.si1.data(),
                          l1, l2, &pr.tau, N, N, pr.pairs.data(), pr.weights, pr.p, pr.L,
                          pr.M, max_pass, &pr.tol, which == 0);
    return f;
}

bool all_nan(const Matrix &m, const Problem &pr, int k) {
    for (int e = 0; e < pr.p * pr.p; ++e)
        if (!std::isnan(m[k * pr.p * pr.p + e])) return false;
    return true;
}
bool all_finite(const Matrix &m, const Problem &pr, int k) {
    for (int e = 0; e < pr.p * pr.p; ++e)
        if (!std::isfinite(m[k * pr.p * pr.p + e])) return false;
    return true;
}
// Graph k of omega is diagonal with entries 1 / s_k[i][i] and zero elsewhere.
bool diagonal_fit(const Matrix &om, const Problem &pr, int k) {
    for (int a = 0; a < pr.p; ++a)
        for (int b = 0; b < pr.p; ++b) {
            const double v = om[pr.at(k, a, b)];
            if (a == b ? v != 1.0 / pr.S[pr.at(k, a, a)] : v != 0.0) return false;
        }
    return true;
}

struct Case {
    std::string name;
    std::function<void(Problem &)> make;
    std::function<void(const Problem &, const Fit &)> expect;
};

std::vector<Case> cases() {
    return {
        {"NaN covariance entry",
         [](Problem &pr) { pr.S[pr.at(0, 0, 1)] = pr.S[pr.at(0, 1, 0)] = kNaN; },
         // The NaN only enters the linear term of entry (0, 1) of graph 0:
         // the subproblem keeps that coefficient at zero and the rest of the
         // fit stays finite.
         [](const Problem &pr, const Fit &f) {
             EXPECT_EQ(f.om1[pr.at(0, 0, 1)], 0.0);
             for (int k = 0; k < pr.L; ++k) {
                 EXPECT_TRUE(all_finite(f.om1, pr, k) && all_finite(f.si1, pr, k)) << k;
                 EXPECT_TRUE(all_finite(f.om, pr, k) && all_finite(f.si, pr, k)) << k;
             }
         }},
        {"zero variance",
         [](Problem &pr) { pr.S[pr.at(1, 1, 1)] = 0.0; },
         // 1 / 0 puts +Inf on graph 1's diagonal; its Schur complement turns
         // the whole of graph 1 into NaN, and the fusion with it zeroes graph
         // 0's off-diagonal part.
         [](const Problem &pr, const Fit &f) {
             EXPECT_TRUE(all_nan(f.om1, pr, 1) && all_nan(f.si1, pr, 1));
             EXPECT_TRUE(all_nan(f.om, pr, 1) && all_nan(f.si, pr, 1));
             EXPECT_TRUE(diagonal_fit(f.om1, pr, 0) && diagonal_fit(f.om, pr, 0));
         }},
        {"infinite variance",
         [](Problem &pr) { pr.S[pr.at(0, pr.p - 1, pr.p - 1)] = kInf; },
         [](const Problem &pr, const Fit &f) {
             EXPECT_TRUE(all_nan(f.om1, pr, 0) && all_nan(f.om, pr, 0));
             EXPECT_TRUE(diagonal_fit(f.om1, pr, 1) && diagonal_fit(f.om, pr, 1));
         }},
        {"singular starting pair",
         [](Problem &pr) {
             // Graph 0 starts from the singular ((1, 1), (1, 1)) block, its
             // "inverse" the same matrix.
             for (Matrix *m : {&pr.om1, &pr.si1})
                 (*m)[pr.at(0, 0, 1)] = (*m)[pr.at(0, 1, 0)] = 1.0;
         },
         [](const Problem &pr, const Fit &f) {
             EXPECT_TRUE(all_nan(f.om1, pr, 0) && all_nan(f.si1, pr, 0));
             EXPECT_TRUE(all_nan(f.om, pr, 0) && all_nan(f.si, pr, 0));
             EXPECT_TRUE(diagonal_fit(f.om1, pr, 1) && diagonal_fit(f.om, pr, 1));
         }},
        {"negative lasso level",
         [](Problem &pr) { pr.lambda1 = -0.5; },
         // A negative level rewards large entries; the fit stays finite here.
         [](const Problem &pr, const Fit &f) {
             for (int k = 0; k < pr.L; ++k)
                 EXPECT_TRUE(all_finite(f.om, pr, k) && all_finite(f.om1, pr, k)) << k;
         }},
        {"zero tolerance",
         [](Problem &pr) { pr.tol = 0.0; },
         // Never stops on the test: every sweep call runs until its state
         // repeats; omega is an ordinary finite fit.
         [](const Problem &pr, const Fit &f) {
             for (int k = 0; k < pr.L; ++k) EXPECT_TRUE(all_finite(f.om, pr, k)) << k;
         }},
        {"NaN tolerance",
         [](Problem &pr) { pr.tol = kNaN; },
         [](const Problem &pr, const Fit &f) {
             for (int k = 0; k < pr.L; ++k) EXPECT_TRUE(all_finite(f.om, pr, k)) << k;
         }},
    };
}

TEST(NonFinite, SingleFitCases) {
    for (const Case &c : cases())
        for (int p : {2, 3, 6}) {
            SCOPED_TRACE(c.name + ", p = " + std::to_string(p));
            Problem pr(p);
            c.make(pr);
            const Fit fast = fit_library(pr, true);
            c.expect(pr, fast);
            const Fit full = fit_library(pr, false);
            EXPECT_TRUE(same_bits(fast.om, full.om) && same_bits(fast.si, full.si));
            EXPECT_TRUE(same_bits(fast.om1, full.om1) && same_bits(fast.si1, full.si1));
            if (p > 3) continue;  // the literal run is kept to the smallest shapes
            const Fit lit = fit_literal(pr);
            EXPECT_TRUE(same_bits_any_nan(fast.om, lit.om) && same_bits_any_nan(fast.si, lit.si));
            EXPECT_TRUE(same_bits_any_nan(fast.om1, lit.om1) &&
                        same_bits_any_nan(fast.si1, lit.si1));
        }
}

TEST(NonFinite, PathCases) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        Problem pr(3);
        c.make(pr);
        const PathFit fast = path_fit(pr, 0), full = path_fit(pr, 1), lit = path_fit(pr, 2);
        EXPECT_TRUE(same_bits(fast.om, full.om) && same_bits(fast.si, full.si));
        EXPECT_TRUE(same_bits(fast.om1, full.om1) && same_bits(fast.si1, full.si1));
        EXPECT_TRUE(same_bits_any_nan(fast.om, lit.om) && same_bits_any_nan(fast.si, lit.si));
        EXPECT_TRUE(same_bits_any_nan(fast.om1, lit.om1) &&
                    same_bits_any_nan(fast.si1, lit.si1));
    }
}

// A negative lasso level on three graphs at p = 3 whose truncation passes
// alternate between two indicator sets, each re-fit returning to the same
// bits, until the pass limit: the single fit and a one-point path with the
// same limit equal the runs that do every pass.
TEST(NonFinite, TruncationPassesThatCycle) {
    using namespace cycling_passes;
    const int total = L * p * p;
    const Matrix &S = covariances();
    const double *w = weights().data();
    Matrix I(total, 0.0);
    for (int k = 0; k < L; ++k)
        for (int a = 0; a < p; ++a) I[k * p * p + a * p + a] = 1.0;

    Fit fits[3];
    for (int run = 0; run < 3; ++run) {
        Fit &f = fits[run];
        f = Fit{Matrix(total, 7.0), I, Matrix(total, 7.0), I};
        if (run < 2)
            vorn::single_fit(f.om.data(), f.om1.data(), f.si.data(), f.si1.data(), S.data(),
                             &lambda1, &lambda2, &tau, pairs().data(), w, p, L, M, &tol,
                             run == 0);
        else
            literal::matrix_grouping(f.om.data(), f.om1.data(), f.si.data(), f.si1.data(),
                                     S.data(), &lambda1, &lambda2, &tau, pairs().data(), w, &p,
                                     &L, &M, &tol);
    }
    for (double v : fits[0].om) EXPECT_TRUE(std::isfinite(v));
    for (int run = 1; run < 3; ++run) {
        EXPECT_TRUE(same_bits(fits[0].om, fits[run].om) && same_bits(fits[0].si, fits[run].si))
            << run;
        EXPECT_TRUE(same_bits(fits[0].om1, fits[run].om1) &&
                    same_bits(fits[0].si1, fits[run].si1))
            << run;
    }
    // The path with one grid point and the same pass limit gives the same fit.
    const int one = 1, passes = 20;
    Fit path{Matrix(total, 7.0), I, Matrix(total, 7.0), I};
    vorn::tuning_path(S.data(), path.om.data(), path.si.data(), path.om1.data(),
                      path.si1.data(), &lambda1, &lambda2, &tau, one, one, pairs().data(), w, p,
                      L, M, passes, &tol, true);
    EXPECT_TRUE(same_bits(path.om, fits[0].om) && same_bits(path.si, fits[0].si));
}

}  // namespace
