// Joint estimation: inverse bookkeeping against exact inverses, the
// indicator update's rules, and the sweep and both drivers against the
// literal transcription (bit for bit).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "estimate/estimate.h"
#include "literal_estimate.h"
#include "vorn.h"
#ifdef VORN_FAULT_INJECTION
#include "kernel/scratch.h"
#endif

namespace {

using Matrix = std::vector<double>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gauss-Jordan inverse with partial pivoting of a row-major n x n matrix.
Matrix inverse(Matrix a, int n) {
    Matrix inv(n * n, 0.0);
    for (int i = 0; i < n; ++i) inv[i * n + i] = 1.0;
    for (int c = 0; c < n; ++c) {
        int piv = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(a[r * n + c]) > std::fabs(a[piv * n + c])) piv = r;
        for (int j = 0; j < n; ++j) {
            std::swap(a[c * n + j], a[piv * n + j]);
            std::swap(inv[c * n + j], inv[piv * n + j]);
        }
        const double d = a[c * n + c];
        for (int j = 0; j < n; ++j) {
            a[c * n + j] /= d;
            inv[c * n + j] /= d;
        }
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = a[r * n + c];
            for (int j = 0; j < n; ++j) {
                a[r * n + j] -= f * a[c * n + j];
                inv[r * n + j] -= f * inv[c * n + j];
            }
        }
    }
    return inv;
}

// Random symmetric positive definite p x p matrix: B'B / p + I.
Matrix random_spd(int p, std::mt19937 &rng) {
    std::normal_distribution<double> z(0.0, 1.0);
    Matrix b(p * p), s(p * p, 0.0);
    for (double &x : b) x = z(rng);
    for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j) {
            double t = 0.0;
            for (int r = 0; r < p; ++r) t += b[r * p + i] * b[r * p + j];
            s[i * p + j] = t / p + (i == j ? 1.0 : 0.0);
        }
    return s;
}

Matrix without(const Matrix &m, int p, int i) {
    Matrix out;
    for (int r = 0; r < p; ++r)
        for (int c = 0; c < p; ++c)
            if (r != i && c != i) out.push_back(m[r * p + c]);
    return out;
}

double max_abs_diff(const double *a, const double *b, int n) {
    double worst = 0.0;
    for (int e = 0; e < n; ++e) worst = std::max(worst, std::fabs(a[e] - b[e]));
    return worst;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(InverseBookkeeping, WorkedCaseTwoByTwo) {
    Matrix omega{2, 1, 1, 2};
    Matrix sigma{2.0 / 3, -1.0 / 3, -1.0 / 3, 2.0 / 3};
    Matrix amat{kNaN};
    update_A(sigma.data(), amat.data(), 0, 2, 1);
    EXPECT_NEAR(amat[0], 0.5, 1e-15);
    omega = {3, 0.5, 0.5, 2};
    update_cov(sigma.data(), omega.data(), amat.data(), 0, 2, 1);
    const Matrix expect{8.0 / 23, -2.0 / 23, -2.0 / 23, 12.0 / 23};
    EXPECT_LT(max_abs_diff(sigma.data(), expect.data(), 4), 1e-15);
    EXPECT_EQ(sigma[1], sigma[2]);
}

// For i = 0, interior and p - 1: amat is the inverse of Omega without row
// and column i; after row/column i change, sigma is the new inverse; both
// equal the literal transcription bit for bit.
TEST(InverseBookkeeping, RandomPositiveDefinite) {
    std::mt19937 rng(11);
    const int p = 9, L = 2, n = p - 1;
    for (int i : {0, 4, p - 1}) {
        Matrix omega, sigma;
        for (int k = 0; k < L; ++k) {
            Matrix o = random_spd(p, rng);
            Matrix s = inverse(o, p);
            omega.insert(omega.end(), o.begin(), o.end());
            sigma.insert(sigma.end(), s.begin(), s.end());
        }
        // Column i (not row i) of sigma is never read.
        Matrix sigma_spoilt = sigma;
        for (int k = 0; k < L; ++k)
            for (int r = 0; r < p; ++r)
                if (r != i) sigma_spoilt[k * p * p + r * p + i] = kNaN;

        Matrix amat(L * n * n, kNaN), amat_lit(L * n * n, kNaN), amat_spoilt(L * n * n);
        update_A(sigma.data(), amat.data(), i, p, L);
        literal::update_A(sigma.data(), amat_lit.data(), i, p, L);
        update_A(sigma_spoilt.data(), amat_spoilt.data(), i, p, L);
        EXPECT_TRUE(same_bits(amat, amat_lit)) << "i = " << i;
        EXPECT_TRUE(same_bits(amat, amat_spoilt)) << "i = " << i;
        for (int k = 0; k < L; ++k) {
            const Matrix o(omega.begin() + k * p * p, omega.begin() + (k + 1) * p * p);
            const Matrix expect = inverse(without(o, p, i), n);
            EXPECT_LT(max_abs_diff(amat.data() + k * n * n, expect.data(), n * n), 1e-12);
        }

        // New row/column i that keeps Omega_k positive definite.
        for (int k = 0; k < L; ++k) {
            double *o = omega.data() + k * p * p;
            for (int l = 0; l < p; ++l)
                if (l != i) o[i * p + l] = o[l * p + i] = 0.5 * o[i * p + l] + 0.1 * (l % 3);
            o[i * p + i] += 2.0;
        }
        Matrix sigma_lit = sigma;
        update_cov(sigma.data(), omega.data(), amat.data(), i, p, L);
        literal::update_cov(sigma_lit.data(), omega.data(), amat.data(), i, p, L);
        EXPECT_TRUE(same_bits(sigma, sigma_lit)) << "i = " << i;
        for (int k = 0; k < L; ++k) {
            const Matrix o(omega.begin() + k * p * p, omega.begin() + (k + 1) * p * p);
            const Matrix expect = inverse(o, p);
            EXPECT_LT(max_abs_diff(sigma.data() + k * p * p, expect.data(), p * p), 1e-12);
            for (int l = 0; l < p; ++l)
                EXPECT_EQ(sigma[k * p * p + i * p + l], sigma[k * p * p + l * p + i]);
        }
    }
}

// The finiteness flag and largest magnitude of every A_k, which the column
// subproblem takes instead of scanning A_k: against a scan of the matrix
// update_A writes, for finite data and for one infinite or NaN entry placed
// in each position of a row (vector body and scalar tail alike).
TEST(InverseBookkeeping, FiniteFlagsAndLargestMagnitude) {
    std::mt19937 rng(5);
    const int p = 11, L = 2, n = p - 1;
    Matrix sigma;
    for (int k = 0; k < L; ++k) {
        const Matrix s = inverse(random_spd(p, rng), p);
        sigma.insert(sigma.end(), s.begin(), s.end());
    }
    struct Case { int row, col; double value; };
    std::vector<Case> cases{{-1, -1, 0.0}};
    for (int c = 0; c < p; ++c) cases.push_back({7, c, c % 2 ? kNaN : -HUGE_VAL});
    for (int i : {0, 3, p - 1}) {
        for (const Case &c : cases) {
            Matrix s = sigma;
            if (c.row >= 0 && c.row != i && c.col != i) s[p * p + c.row * p + c.col] = c.value;
            Matrix amat(L * n * n), literal_amat(L * n * n), scaled(n), largest(L, -1.0);
            std::vector<unsigned char> finite(L, 7);
            vorn::inverse_without_column(s.data(), amat.data(), i, p, L, scaled.data(),
                                         finite.data(), largest.data());
            literal::update_A(s.data(), literal_amat.data(), i, p, L);
            EXPECT_TRUE(same_bits(amat, literal_amat));
            for (int k = 0; k < L; ++k) {
                bool all_finite = true;
                double m = 0.0;
                for (int e = 0; e < n * n; ++e) {
                    all_finite = all_finite && std::isfinite(amat[k * n * n + e]);
                    m = std::max(m, std::fabs(amat[k * n * n + e]));
                }
                EXPECT_EQ(finite[k], all_finite ? 1 : 0) << "i " << i << " col " << c.col;
                if (all_finite) {
                    EXPECT_EQ(largest[k], m) << "i " << i << " col " << c.col;
                }
            }
        }
    }
}

TEST(InverseBookkeeping, DegenerateSizes) {
    // p = 1: update_A writes nothing, update_cov inverts the single entry.
    Matrix sigma{0.25, 0.5}, omega{4.0, 8.0}, amat{kNaN};
    update_A(sigma.data(), amat.data(), 0, 1, 2);
    EXPECT_TRUE(std::isnan(amat[0]));
    sigma = {kNaN, kNaN};
    update_cov(sigma.data(), omega.data(), amat.data(), 0, 1, 2);
    EXPECT_EQ(sigma, (Matrix{0.25, 0.125}));
    // No graph: no memory is touched at all.
    update_A(nullptr, nullptr, 0, 5, 0);
    update_cov(nullptr, nullptr, nullptr, 0, 5, 0);
}

TEST(IndicatorUpdate, WorkedCase) {
    const Matrix omega{1, 0.6, 0.6, 1, 1, 0.2, 0.2, 1};
    const GraphPair pairs[] = {{0, 1}};
    const double tau = 0.5;
    std::vector<int> lasso(8, 1), fuse(4, 1);
    int unchanged = 0;
    update_lambda(omega.data(), &tau, pairs, 2, 2, 1, lasso.data(), fuse.data(), &unchanged);
    EXPECT_EQ(lasso, (std::vector<int>{0, 0, 0, 0, 0, 1, 1, 0}));
    EXPECT_EQ(fuse, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(unchanged, 0);
    // Six changes: a starting count of -6 still reports "unchanged", -5 not.
    for (int start : {-6, -5}) {
        std::vector<int> l2(8, 1), f2(4, 1);
        int flag = start;
        update_lambda(omega.data(), &tau, pairs, 2, 2, 1, l2.data(), f2.data(), &flag);
        EXPECT_EQ(flag, start == -6 ? 1 : 0) << start;
    }
    // Same omega again: nothing changes.
    unchanged = 0;
    update_lambda(omega.data(), &tau, pairs, 2, 2, 1, lasso.data(), fuse.data(), &unchanged);
    EXPECT_EQ(unchanged, 1);
    // A positive start always reports a change.
    unchanged = 1;
    update_lambda(omega.data(), &tau, pairs, 2, 2, 1, lasso.data(), fuse.data(), &unchanged);
    EXPECT_EQ(unchanged, 0);
}

TEST(IndicatorUpdate, CountingRules) {
    // One graph, p = 2, no pairs (pairs never read); tau = 0.5.
    struct Case {
        double value;
        int before, after;
        int changed;
    } cases[] = {
        {0.5, 0, 1, 1},    // magnitude equal to tau is penalised
        {-0.5, 1, 1, 0},   //
        {-0.7, 1, 0, 1},   // negative entries use their magnitude
        {0.7, 0, 0, 0},    // already released
        {kNaN, 0, 1, 1},   // NaN counts as within tau
        {0.7, 2, 2, 0},    // other values never change nor count
        {0.1, -1, -1, 0},  //
    };
    const double tau = 0.5;
    for (const Case &c : cases) {
        const Matrix omega{0.1, c.value, c.value, 0.1};
        std::vector<int> lasso{1, c.before, c.before, 1};
        int unchanged = -1;  // at most one change still reads as unchanged
        update_lambda(omega.data(), &tau, nullptr, 2, 1, 0, lasso.data(), nullptr, &unchanged);
        EXPECT_EQ(lasso, (std::vector<int>{1, c.after, c.after, 1})) << c.value;
        EXPECT_EQ(unchanged, c.changed ? 0 : 1) << c.value << " " << c.before;
    }
}

// The worked case again, counting the changes that alter a weight the sweep
// reads: off-diagonal ones, of a lasso term at a nonzero level lambda1 w_k
// or of a fusion term at a nonzero lambda2. At tau = 0.3 the pair's
// off-diagonal difference 0.4 is released as well.
TEST(IndicatorUpdate, ChangesThatAlterAWeight) {
    const Matrix omega{1, 0.6, 0.6, 1, 1, 0.2, 0.2, 1};
    const GraphPair pairs[] = {{0, 1}};
    struct Case {
        double tau, lambda1, w0, lambda2;
        long all, weighted;
    } cases[] = {
        {0.5, 0.4, 1.0, 0.1, 6, 2},  // graph 0's two off-diagonal entries
        {0.5, 0.0, 1.0, 0.1, 6, 0},  // no lasso level: only the diagonals
        {0.5, 0.4, 0.0, 0.1, 6, 0},  // graph 0 weighs nothing
        {0.3, 0.4, 1.0, 0.1, 8, 4},  // and the fused difference
        {0.3, 0.4, 1.0, 0.0, 8, 2},  // fusion at level 0
        {2.0, 0.4, 1.0, 0.1, 0, 0},  // nothing released
    };
    for (const Case &c : cases) {
        std::vector<int> lasso(8, 1), fuse(4, 1);
        const double w[] = {c.w0, 1.0};
        const vorn::IndicatorChanges got = vorn::indicator_changes(
            omega.data(), c.tau, pairs, 2, 2, 1, lasso.data(), fuse.data(), c.lambda1, w,
            c.lambda2);
        EXPECT_EQ(got.all, c.all) << c.tau << " " << c.lambda1 << " " << c.lambda2;
        EXPECT_EQ(got.weighted, c.weighted) << c.tau << " " << c.lambda1 << " " << c.lambda2;
        // The indicators themselves as update_lambda leaves them.
        std::vector<int> l2(8, 1), f2(4, 1);
        int unchanged = 0;
        update_lambda(omega.data(), &c.tau, pairs, 2, 2, 1, l2.data(), f2.data(), &unchanged);
        EXPECT_EQ(lasso, l2);
        EXPECT_EQ(fuse, f2);
    }
}

// Random joint problem: L graphs from a shared sparse precision matrix.
struct Problem {
    int p, L, M;
    std::vector<double> S, weights;
    std::vector<GraphPair> pairs;
};

Problem random_problem(int p, int L, bool all_pairs, std::mt19937 &rng) {
    Problem pr{p, L, 0, {}, {}, {}};
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.5, 1.5);
    for (int k = 0; k < L; ++k) {
        const int nobs = 3 * p;
        Matrix x(nobs * p);
        for (double &v : x) v = z(rng);
        for (int r = 0; r < nobs; ++r)
            for (int j = 1; j < p; ++j) x[r * p + j] += 0.6 * x[r * p + j - 1];
        for (int i = 0; i < p; ++i)
            for (int j = 0; j < p; ++j) {
                double t = 0.0;
                for (int r = 0; r < nobs; ++r) t += x[r * p + i] * x[r * p + j];
                pr.S.push_back(t / nobs);
            }
        pr.weights.push_back(unif(rng));
    }
    for (int a = 0; a < L; ++a)
        for (int b = a + 1; b < L; ++b)
            if (all_pairs || b == a + 1) pr.pairs.push_back({a, b});
    pr.M = static_cast<int>(pr.pairs.size());
    return pr;
}

Matrix identity_stack(int p, int L) {
    Matrix m(L * p * p, 0.0);
    for (int k = 0; k < L; ++k)
        for (int i = 0; i < p; ++i) m[k * p * p + i * p + i] = 1.0;
    return m;
}

// The sweep with random indicators (diagonals included) equals the literal
// transcription bit for bit, and keeps omega exactly symmetric.
TEST(ColumnSweep, MatchesLiteralTranscription) {
    std::mt19937 rng(3);
    struct Sizes {
        int p, L;
        bool all_pairs;
    } sizes[] = {{1, 2, true}, {2, 1, true}, {7, 3, true}, {12, 3, false}, {10, 2, true}};
    for (const Sizes &sz : sizes) {
        Problem pr = random_problem(sz.p, sz.L, sz.all_pairs, rng);
        const int p = pr.p, L = pr.L, M = pr.M;
        std::bernoulli_distribution coin(0.7);
        std::vector<int> lasso(L * p * p), fuse(M * p * p + 1);
        for (int &v : lasso) v = coin(rng);
        for (int &v : fuse) v = coin(rng);
        const double lambda1 = 0.2, lambda2 = 0.1, tau = kNaN, tol = 1e-7;
        Matrix omega = identity_stack(p, L), sigma = identity_stack(p, L);
        Matrix omega_lit = omega, sigma_lit = sigma;
        matrix_grouping_sub(omega.data(), sigma.data(), pr.S.data(), &lambda1, &lambda2, &tau,
                            pr.pairs.data(), pr.weights.data(), p, L, M, lasso.data(),
                            fuse.data(), &tol);
        literal::matrix_grouping_sub(omega_lit.data(), sigma_lit.data(), pr.S.data(), &lambda1,
                                     &lambda2, &tau, pr.pairs.data(), pr.weights.data(), p, L,
                                     M, lasso.data(), fuse.data(), &tol);
        EXPECT_TRUE(same_bits(omega, omega_lit)) << "p = " << p;
        EXPECT_TRUE(same_bits(sigma, sigma_lit)) << "p = " << p;
        for (int k = 0; k < L; ++k)
            for (int a = 0; a < p; ++a)
                for (int b = 0; b < p; ++b)
                    ASSERT_EQ(omega[k * p * p + a * p + b], omega[k * p * p + b * p + a]);
        if (p == 1)
            for (int k = 0; k < L; ++k) {
                EXPECT_EQ(omega[k], 1.0 / pr.S[k]);
                EXPECT_EQ(sigma[k], 1.0 / omega[k]);
            }
    }
}

TEST(Drivers, MatchLiteralTranscription) {
    std::mt19937 rng(5);
    for (double tau : {0.05, -1.0}) {
        Problem pr = random_problem(8, 3, true, rng);
        const int p = pr.p, L = pr.L, M = pr.M, total = L * p * p;
        const double lambda1 = 0.15, lambda2 = 0.1, tol = 1e-7;
        Matrix om(total, kNaN), si(total, kNaN), om1 = identity_stack(p, L), si1 = om1;
        Matrix om_l(total, 0.0), si_l(total, 0.0), om1_l = om1, si1_l = om1;
        matrix_grouping(om.data(), om1.data(), si.data(), si1.data(), pr.S.data(), &lambda1,
                        &lambda2, &tau, pr.pairs.data(), pr.weights.data(), &p, &L, &M, &tol);
        literal::matrix_grouping(om_l.data(), om1_l.data(), si_l.data(), si1_l.data(),
                                 pr.S.data(), &lambda1, &lambda2, &tau, pr.pairs.data(),
                                 pr.weights.data(), &p, &L, &M, &tol);
        EXPECT_TRUE(same_bits(om, om_l) && same_bits(si, si_l)) << tau;
        EXPECT_TRUE(same_bits(om1, om1_l) && same_bits(si1, si1_l)) << tau;

        const int N1 = 2, N2 = 2, max_pass = 3, G = N1 * N2;
        const double l1grid[] = {0.3, 0.1}, l2grid[] = {0.2, 0.05};
        Matrix pom(G * total, kNaN), psi(G * total, kNaN), pom1(G * total, kNaN),
            psi1(G * total, kNaN);
        std::copy(om1_l.begin(), om1_l.end(), pom1.begin());  // warm start from a fit
        std::copy(si1_l.begin(), si1_l.end(), psi1.begin());
        Matrix lom(G * total, 0.0), lsi(G * total, 0.0), lom1 = pom1, lsi1 = psi1;
        matrix_grouping_path(pr.S.data(), pom.data(), psi.data(), pom1.data(), psi1.data(),
                             l1grid, l2grid, &tau, &N1, &N2, pr.pairs.data(),
                             pr.weights.data(), &p, &L, &M, &max_pass, &tol);
        literal::matrix_grouping_path(pr.S.data(), lom.data(), lsi.data(), lom1.data(),
                                      lsi1.data(), l1grid, l2grid, &tau, &N1, &N2,
                                      pr.pairs.data(), pr.weights.data(), &p, &L, &M,
                                      &max_pass, &tol);
        EXPECT_TRUE(same_bits(pom, lom) && same_bits(psi, lsi)) << tau;
        EXPECT_TRUE(same_bits(pom1, lom1) && same_bits(psi1, lsi1)) << tau;
    }
}

#ifdef VORN_FAULT_INJECTION
// Any allocation the drivers and the sweep make up front may fail: the
// outputs are then exactly as the caller left them.
TEST(Drivers, FailedScratchLeavesOutputsUntouched) {
    std::mt19937 rng(9);
    Problem pr = random_problem(5, 2, true, rng);
    const int p = pr.p, L = pr.L, M = pr.M, total = L * p * p, one = 1, pass = 2;
    const double lambda1 = 0.1, lambda2 = 0.1, tau = 0.01, tol = 1e-6;
    std::vector<int> ones(total, 1);
    for (long countdown = 1; countdown <= 10; ++countdown) {
        Matrix om(total, 7.0), si(total, 7.0), om1 = identity_stack(p, L), si1 = om1;
        const Matrix om1_in = om1;
        vorn::fail_allocation_after(countdown);
        matrix_grouping(om.data(), om1.data(), si.data(), si1.data(), pr.S.data(), &lambda1,
                        &lambda2, &tau, pr.pairs.data(), pr.weights.data(), &p, &L, &M, &tol);
        vorn::fail_allocation_after(countdown);
        matrix_grouping_path(pr.S.data(), om.data(), si.data(), om1.data(), si1.data(),
                             &lambda1, &lambda2, &tau, &one, &one, pr.pairs.data(),
                             pr.weights.data(), &p, &L, &M, &pass, &tol);
        vorn::fail_allocation_after(0);
        EXPECT_EQ(om, Matrix(total, 7.0)) << countdown;
        EXPECT_EQ(om1, om1_in) << countdown;
        EXPECT_EQ(si1, om1_in) << countdown;
        if (countdown <= 8) {
            vorn::fail_allocation_after(countdown);
            matrix_grouping_sub(om1.data(), si1.data(), pr.S.data(), &lambda1, &lambda2, &tau,
                                pr.pairs.data(), pr.weights.data(), p, L, M, ones.data(),
                                ones.data(), &tol);
            vorn::fail_allocation_after(0);
            EXPECT_EQ(om1, om1_in) << countdown;
        }
    }
}
#endif

}  // namespace

// When a truncation re-fit may stop: hand-worked on one off-diagonal entry
// (or pair difference) x with its last change d. Relative changes 1, 0.5,
// 0.25, 0.125 give r = 0.5, so the reach is 4 r / (1 - r) = 4 last changes:
// x = 0.12, d = -0.004 ends at 0.104, above tau = 0.1 (settled); d = -0.006
// ends at 0.096 (not). The first two sweeps have no ratio yet, the third
// settles once, the fourth again: only then may the re-fit stop.
TEST(TruncationPasses, RefitSettlesOnlyWhenItsUpdateCannotMove) {
    const double nan = kNaN;
    struct Case {
        const char *what;
        int L;
        double x0, x1;       // the entry in graph 0 (and graph 1)
        double d3_0, d3_1;   // its change at the third sweep
        double d4_0, d4_1;   // and at the fourth
        int ind, fuse;       // its lasso (both graphs) and fusion indicators
        double weight;       // graph weight of graph 0
        double ratio;        // ratio of successive relative changes
        bool settled;        // at the fourth sweep
    } cases[] = {
        {"release, clear of tau", 1, 0.12, 0, -0.004, 0, -0.004, 0, 1, 1, 1.0, 0.5, true},
        {"release, may cross back", 1, 0.12, 0, -0.006, 0, -0.006, 0, 1, 1, 1.0, 0.5, false},
        {"release, moving away", 1, 0.12, 0, 0.05, 0, 0.05, 0, 1, 1, 1.0, 0.5, true},
        {"penalise again, clear", 1, 0.05, 0, 0.01, 0, 0.01, 0, 0, 1, 1.0, 0.5, true},
        {"nothing changes", 1, 0.12, 0, -0.001, 0, -0.001, 0, 0, 1, 1.0, 0.5, false},
        {"settled once only", 1, 0.12, 0, -0.006, 0, -0.004, 0, 1, 1, 1.0, 0.5, false},
        {"slow contraction", 1, 0.12, 0, -0.0001, 0, -0.0001, 0, 1, 1, 1.0, 0.95, false},
        {"unweighted graph", 1, 0.12, 0, -0.001, 0, -0.001, 0, 1, 1, 0.0, 0.5, false},
        {"NaN entry", 1, nan, 0, 0.0, 0, 0.0, 0, 1, 1, 1.0, 0.5, false},
        {"pair difference clear", 2, 0.5, 0.38, -0.002, 0.002, -0.002, 0.002, 0, 1, 1.0, 0.5, true},
        {"pair difference may cross", 2, 0.5, 0.38, -0.003, 0.003, -0.003, 0.003, 0, 1, 1.0, 0.5,
         false},
    };
    const GraphPair pair{0, 1};
    for (const Case &c : cases) {
        const int p = 2, L = c.L, M = L - 1;
        // Diagonal 1 (released already), the entry at (0, 1) and (1, 0).
        Matrix omega(L * 4, 0.0), d3(L * 4, 0.0), d4(L * 4, 0.0);
        std::vector<int> lasso(L * 4, c.ind), fuse(M * 4, c.fuse);
        const double x[2] = {c.x0, c.x1}, e3[2] = {c.d3_0, c.d3_1}, e4[2] = {c.d4_0, c.d4_1};
        for (int k = 0; k < L; ++k) {
            omega[k * 4] = omega[k * 4 + 3] = 1.0;
            lasso[k * 4] = lasso[k * 4 + 3] = 0;
            omega[k * 4 + 1] = omega[k * 4 + 2] = x[k];
            d3[k * 4 + 1] = d3[k * 4 + 2] = e3[k];
            d4[k * 4 + 1] = d4[k * 4 + 2] = e4[k];
        }
        const double weights[2] = {c.weight, 1.0};
        const vorn::SweepProblem pr{nullptr, 0.3, 0.2, 0.1, &pair, weights, p, L, M,
                                    lasso.data(), fuse.data(), 1e-5};
        vorn::PassEnd state;
        double change = 1.0;
        EXPECT_FALSE(vorn::pass_settled(state, omega.data(), d3.data(), pr, change)) << c.what;
        change *= c.ratio;
        EXPECT_FALSE(vorn::pass_settled(state, omega.data(), d3.data(), pr, change)) << c.what;
        change *= c.ratio;
        EXPECT_FALSE(vorn::pass_settled(state, omega.data(), d3.data(), pr, change)) << c.what;
        change *= c.ratio;
        EXPECT_EQ(vorn::pass_settled(state, omega.data(), d4.data(), pr, change), c.settled)
            << c.what;
    }
}
