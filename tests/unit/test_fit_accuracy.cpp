// What a host fit returns: optimality that follows tol (measured on the
// returned matrices by the KKT conditions of the convex problem, with the
// all-ones fit of fused groups), exact zeros exactly where the edge rule
// finds no edge, inverses that match, and the same bits for any thread
// count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "estimate/drivers.h"
#include "estimate/estimate.h"
#include "estimate/host_api.h"
#include "kkt_check.h"

namespace {

using vorn::index_t;

// Sample covariances of 2p draws from L related AR(1) models.
std::vector<double> ar_covariances(int p, int L, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    const int n = 2 * p;
    std::vector<double> out(static_cast<std::size_t>(L) * p * p, 0.0);
    std::vector<double> x(static_cast<std::size_t>(n) * p);
    for (int k = 0; k < L; ++k) {
        for (double &v : x) v = z(rng);
        for (int r = 0; r < n; ++r)
            for (int j = 1; j < p; ++j) x[r * p + j] += (0.4 + 0.1 * k) * x[r * p + j - 1];
        double *s = out.data() + static_cast<std::size_t>(k) * p * p;
        for (int r = 0; r < n; ++r)
            for (int i = 0; i < p; ++i)
                for (int j = 0; j < p; ++j) s[i * p + j] += x[r * p + i] * x[r * p + j] / n;
    }
    return out;
}

struct Fit {
    std::vector<double> omega, sigma, omega_l1, sigma_l1;
    vorn::RunStatus status;
};

struct Problem {
    int p, L;
    std::vector<double> S, weights;
    std::vector<GraphPair> pairs;
    double lambda1 = 0.3, lambda2 = 0.05;
    Problem(int p_, int L_, unsigned seed)
        : p(p_), L(L_), S(ar_covariances(p_, L_, seed)), weights(L_, 1.0) {
        for (int a = 0; a < L; ++a)
            for (int b = a + 1; b < L; ++b) pairs.push_back({a, b});
    }
    // How a test fits: the solver choice, tau (huge: no truncation), a
    // start (null: the identity), the thread count and a split.
    struct Options {
        bool covariance_lasso = false;
        double tau = 1e10;
        const Fit *start = nullptr;
        bool split = false;
        bool block_descent = false;
        bool host_passes = false;  // the truncation passes as R and Python run them
        bool extrapolate = false;
    };
    // The fit as a host gets it: the all-ones fit in omega_l1, the final
    // fit in omega, zeros made exact in both.
    Fit fit(double tol, int threads, double edge_tol) const {
        return fit(tol, threads, edge_tol, Options{});
    }
    Fit fit(double tol, int threads, double edge_tol, const Options &o,
            vorn::FitReport *report = nullptr) const {
        const std::size_t total = static_cast<std::size_t>(L) * p * p;
        Fit f{std::vector<double>(total), std::vector<double>(total),
              std::vector<double>(total, 0.0), std::vector<double>(total, 0.0),
              vorn::RunStatus::converged};
        if (o.start != nullptr) {
            f.omega_l1 = o.start->omega;
            f.sigma_l1 = o.start->sigma;
        } else {
            for (int k = 0; k < L; ++k)
                for (int i = 0; i < p; ++i)
                    f.omega_l1[(k * p + i) * p + i] = f.sigma_l1[(k * p + i) * p + i] = 1.0;
        }
        vorn::RunContext ctx;
        ctx.threads = threads;
        ctx.solve_to_tol = true;
        ctx.covariance_lasso = o.covariance_lasso;
        ctx.block_descent = o.block_descent;
        ctx.extrapolate_sweeps = o.extrapolate;
        ctx.settle_passes = ctx.skip_idle_refits = o.host_passes;
        const vorn::FitProblem pr{S.data(), weights.data(), pairs.data(), p, L,
                                  static_cast<index_t>(pairs.size()), o.tau, tol};
        vorn::FitReport own;
        if (report == nullptr) report = &own;
        std::vector<int> comp(static_cast<std::size_t>(p));
        f.status = o.split ? vorn::split_fit(ctx, pr, lambda1, lambda2, 20, f.omega.data(),
                                             f.sigma.data(), f.omega_l1.data(),
                                             f.sigma_l1.data(), comp.data(), report)
                           : vorn::fit(ctx, pr, lambda1, lambda2, 20, f.omega.data(),
                                       f.sigma.data(), f.omega_l1.data(), f.sigma_l1.data(),
                                       report);
        for (int q = 0; q < 2; ++q) {
            vorn::GraphMatrices<double> om, sg;
            om.stack = q == 0 ? f.omega_l1.data() : f.omega.data();
            sg.stack = q == 0 ? f.sigma_l1.data() : f.sigma.data();
            om.p = sg.p = p;
            EXPECT_TRUE(vorn::exact_zeros(om, sg, L, edge_tol).ok);
        }
        return f;
    }
    double kkt(const std::vector<double> &omega) const {
        const kkt::Problem kp{S.data(), weights.data(), pairs.data(), p, L,
                              static_cast<int>(pairs.size()), lambda1, lambda2};
        return kkt::violation(kp, omega.data());
    }
    // The violation for the weights the truncation passes end with: the
    // indicator rule on omega itself (an entry or pair difference beyond tau
    // is left out), which the passes' last update left unchanged.
    double truncated_kkt(const std::vector<double> &omega, double tau) const {
        const std::size_t pp = static_cast<std::size_t>(p) * p;
        std::vector<int> lasso(L * pp), fuse(pairs.size() * pp);
        for (std::size_t e = 0; e < lasso.size(); ++e) lasso[e] = std::fabs(omega[e]) > tau ? 0 : 1;
        for (std::size_t m = 0; m < pairs.size(); ++m)
            for (std::size_t e = 0; e < pp; ++e)
                fuse[m * pp + e] = std::fabs(omega[pairs[m].first * pp + e] -
                                             omega[pairs[m].second * pp + e]) > tau
                                       ? 0
                                       : 1;
        kkt::Problem kp{S.data(), weights.data(), pairs.data(), p, L,
                        static_cast<int>(pairs.size()), lambda1, lambda2};
        kp.lasso_ind = lasso.data();
        kp.fuse_ind = fuse.data();
        return kkt::violation(kp, omega.data());
    }
};

// The edge rule of the hosts: |omega_ij| > edge_tol (d_i d_j), d = sqrt|diag|.
bool edge(const double *O, int p, int i, int j, double edge_tol) {
    return std::fabs(O[i * p + j]) >
           edge_tol * (std::sqrt(std::fabs(O[i * p + i])) * std::sqrt(std::fabs(O[j * p + j])));
}

TEST(FitAccuracy, OptimalityFollowsTolOnTheReturnedMatrices) {
    struct Case {
        int p, L;
        double tol;
    } cases[] = {{60, 2, 1e-5}, {60, 2, 1e-7}, {50, 3, 1e-5}, {50, 3, 1e-7}};
    for (const Case &c : cases) {
        const Problem pr(c.p, c.L, 11u + c.L);
        // A tight tol wants an edge rule below the smallest entries the
        // optimum holds away from zero. The sweeps stop on the relative
        // change of the iterate, so the violation is tol's order, not below
        // it (measured: 0.3 to 6 times tol here).
        const Fit f = pr.fit(c.tol, 1, c.tol / 10);
        ASSERT_EQ(f.status, vorn::RunStatus::converged);
        EXPECT_LT(pr.kkt(f.omega_l1), 10 * c.tol) << c.p << " " << c.L << " " << c.tol;
    }
}

TEST(FitAccuracy, ExactZerosAreTheEdgePatternAndSigmaTheInverse) {
    const Problem pr(60, 3, 5u);
    const double edge_tol = 1e-5;
    const Fit f = pr.fit(1e-5, 1, edge_tol);
    const int p = pr.p;
    std::vector<double> inverse(static_cast<std::size_t>(p) * p);
    long zeros = 0;
    for (int k = 0; k < pr.L; ++k) {
        const double *O = f.omega_l1.data() + static_cast<std::size_t>(k) * p * p;
        const double *Sg = f.sigma_l1.data() + static_cast<std::size_t>(k) * p * p;
        for (int i = 0; i < p; ++i)
            for (int j = 0; j < p; ++j) {
                if (i == j) continue;
                EXPECT_EQ(O[i * p + j] != 0.0, edge(O, p, i, j, edge_tol)) << i << " " << j;
                EXPECT_EQ(O[i * p + j], O[j * p + i]);
                zeros += O[i * p + j] == 0.0;
            }
        ASSERT_TRUE(kkt::spd_inverse(O, p, inverse.data()));
        double worst = 0.0, scale = 0.0;
        for (std::size_t e = 0; e < inverse.size(); ++e) {
            worst = std::max(worst, std::fabs(inverse[e] - Sg[e]));
            scale = std::max(scale, std::fabs(inverse[e]));
        }
        EXPECT_LT(worst, 1e-10 * scale);
    }
    EXPECT_GT(zeros, 0);  // the fixture has entries held at zero
}

TEST(FitAccuracy, SameBitsOnOneAndFourThreads) {
    vorn::set_min_threaded_side(20);
    vorn::SharingGate::set_always(true);
    const Problem pr(60, 2, 3u);
    const Fit one = pr.fit(1e-7, 1, 1e-8), four = pr.fit(1e-7, 4, 1e-8);
    vorn::SharingGate::set_always(false);
    vorn::set_min_threaded_side(0);
    EXPECT_EQ(std::memcmp(one.omega_l1.data(), four.omega_l1.data(),
                          one.omega_l1.size() * sizeof(double)),
              0);
    EXPECT_EQ(std::memcmp(one.sigma_l1.data(), four.sigma_l1.data(),
                          one.sigma_l1.size() * sizeof(double)),
              0);
    EXPECT_EQ(std::memcmp(one.omega.data(), four.omega.data(), one.omega.size() * sizeof(double)),
              0);
}

// A column solve that an inner limit stops is counted in the fit's report,
// through the all-ones fit and the truncation passes. With one descent
// pass allowed every descent call ends at that limit, so every column solve
// of every sweep counts; with one multiplier pass, those whose first pass
// misses the test (the first solves from the identity start do).
TEST(FitAccuracy, ReportCountsColumnSolvesStoppedAtAnInnerLimit) {
    const Problem pr(30, 2, 7u);
    const int p = pr.p, L = pr.L, M = static_cast<int>(pr.pairs.size());
    struct Case {
        int multiplier_passes, descent_passes;
    } cases[] = {{vorn::kMaxMultiplierPasses, vorn::kMaxDescentPasses},
                 {vorn::kMaxMultiplierPasses, 1},
                 {1, vorn::kMaxDescentPasses}};
    for (const Case &c : cases) {
        vorn::FitState st;
        ASSERT_TRUE(st.allocate(p, L, M, true));
        st.scratch.subproblem.multiplier_passes = c.multiplier_passes;
        st.scratch.subproblem.lasso.descent_passes = c.descent_passes;
        const std::size_t total = static_cast<std::size_t>(L) * p * p;
        std::vector<double> o1(total, 0.0), s1(total, 0.0), o(total), s(total);
        for (int k = 0; k < L; ++k)
            for (int i = 0; i < p; ++i) o1[(k * p + i) * p + i] = s1[(k * p + i) * p + i] = 1.0;
        const vorn::SweepProblem sp = st.problem(pr.S.data(), pr.lambda1, pr.lambda2, 0.05,
                                                 pr.pairs.data(), pr.weights.data(), 1e-5);
        vorn::FitReport r;
        st.fit_point(o1.data(), s1.data(), o.data(), s.data(), sp, 20, vorn::SweepRun{}, &r);
        ASSERT_GT(r.passes, 0);  // the truncation passes ran sweeps too
        const int solves = p * (r.sweeps_l1 + r.sweeps_passes);
        if (c.descent_passes == 1) {
            EXPECT_EQ(r.descent_limits, solves);
        } else {
            EXPECT_EQ(r.descent_limits, 0);
        }
        if (c.multiplier_passes == 1) {
            EXPECT_GT(r.multiplier_limits, 0);
            EXPECT_LE(r.multiplier_limits, solves);
        } else {
            EXPECT_EQ(r.multiplier_limits, 0);
        }
    }
}

// The largest |a - b| over two stacks, relative to the largest |b|.
double relative_gap(const std::vector<double> &a, const std::vector<double> &b) {
    double gap = 0.0, scale = 0.0;
    for (std::size_t e = 0; e < a.size(); ++e) {
        gap = std::max(gap, std::fabs(a[e] - b[e]));
        scale = std::max(scale, std::fabs(b[e]));
    }
    return gap / scale;
}

// Sigma the inverse of Omega and Omega exactly symmetric, graph by graph.
void expect_consistent(const Fit &f, int p, int L) {
    std::vector<double> inverse(static_cast<std::size_t>(p) * p);
    for (int k = 0; k < L; ++k) {
        const double *O = f.omega.data() + static_cast<std::size_t>(k) * p * p;
        const double *Sg = f.sigma.data() + static_cast<std::size_t>(k) * p * p;
        for (int i = 0; i < p; ++i)
            for (int j = 0; j < i; ++j) ASSERT_EQ(O[i * p + j], O[j * p + i]);
        ASSERT_TRUE(kkt::spd_inverse(O, p, inverse.data()));
        double worst = 0.0, scale = 0.0;
        for (std::size_t e = 0; e < inverse.size(); ++e) {
            worst = std::max(worst, std::fabs(inverse[e] - Sg[e]));
            scale = std::max(scale, std::fabs(inverse[e]));
        }
        EXPECT_LT(worst, 1e-10 * scale) << "graph " << k;
    }
}

// A truncated fit at tol 1e-7 with options o on 1 and 4 threads (every
// column's bookkeeping shared): the same bits in both fits and both inverses.
void expect_same_bits_on_one_and_four_threads(const Problem &pr, const Problem::Options &o) {
    vorn::set_min_threaded_side(20);
    vorn::SharingGate::set_always(true);
    const Fit one = pr.fit(1e-7, 1, 1e-8, o), four = pr.fit(1e-7, 4, 1e-8, o);
    vorn::SharingGate::set_always(false);
    vorn::set_min_threaded_side(0);
    const std::size_t bytes = one.omega.size() * sizeof(double);
    EXPECT_EQ(std::memcmp(one.omega.data(), four.omega.data(), bytes), 0);
    EXPECT_EQ(std::memcmp(one.sigma.data(), four.sigma.data(), bytes), 0);
    EXPECT_EQ(std::memcmp(one.omega_l1.data(), four.omega_l1.data(), bytes), 0);
    EXPECT_EQ(std::memcmp(one.sigma_l1.data(), four.sigma_l1.data(), bytes), 0);
}

// Entries i > j that are an edge of one fit's final matrices and not of the
// other's, over every graph.
int edge_differences(const Fit &f, const Fit &g, int p, int L, double edge_tol) {
    int differ = 0;
    for (int k = 0; k < L; ++k)
        for (int i = 0; i < p; ++i)
            for (int j = 0; j < i; ++j) {
                const std::size_t off = static_cast<std::size_t>(k) * p * p;
                differ += edge(f.omega.data() + off, p, i, j, edge_tol) !=
                          edge(g.omega.data() + off, p, i, j, edge_tol);
            }
    return differ;
}

// Column solves by block coordinate descent: optimal to tol on the returned
// matrices, the same edges and matrices to tolerance as the method of
// multipliers (all-ones fits and truncated ones), and the same bits for any
// thread count.
TEST(FitAccuracy, BlockDescentReachesTheSameFits) {
    struct Case {
        int p, L;
        double tol, tau;
    } cases[] = {{60, 2, 1e-5, 1e10}, {40, 3, 1e-7, 1e10}, {40, 3, 1e-7, 0.08}};
    for (const Case &c : cases) {
        const Problem pr(c.p, c.L, 31u + c.L);
        Problem::Options plain, block;
        plain.tau = block.tau = c.tau;
        block.block_descent = true;
        const double edge_tol = c.tol / 10;
        const Fit f = pr.fit(c.tol, 1, edge_tol, block);
        const Fit g = pr.fit(c.tol, 1, edge_tol, plain);
        ASSERT_EQ(f.status, vorn::RunStatus::converged);
        EXPECT_LT(pr.kkt(f.omega_l1), 10 * c.tol) << c.p << " " << c.L << " " << c.tol;
        EXPECT_LT(relative_gap(f.omega, g.omega), 100 * c.tol) << c.p << " " << c.L;
        EXPECT_EQ(edge_differences(f, g, c.p, c.L, edge_tol), 0) << c.p << " " << c.L << " " << c.tau;
        expect_consistent(f, c.p, c.L);
    }
    Problem::Options block;
    block.block_descent = true;
    block.tau = 0.08;
    expect_same_bits_on_one_and_four_threads(Problem(40, 3, 3u), block);
}

// Sweeps that move on to the mix of their last ends (the hosts' setting,
// with block descent and the hosts' passes) reach the fits of the plain
// sweeps: optimal to the order of tol (the all-ones fit and the truncated fit for its
// last weights), the same edges and the same ties between graphs, the
// matrices within 100 tol, sigma their inverse; in fewer sweeps in all;
// and the same bits on 1 and 4 threads. (Mixing lowered to 64 variables.)
TEST(FitAccuracy, ExtrapolatedSweepsReachTheSameFits) {
    vorn::set_min_mix_side(64);
    struct Case {
        int p, L;
        double tol, tau, lambda1, lambda2;
    } cases[] = {{80, 2, 1e-5, 1e10, 0.3, 0.05},  {64, 3, 1e-7, 1e10, 0.3, 0.05},
                 {64, 3, 1e-7, 0.08, 0.3, 0.05},  {72, 3, 1e-5, 0.08, 0.25, 0.03},
                 {64, 2, 1e-6, 1e10, 0.15, 0.2},  {70, 3, 1e-6, 0.15, 0.15, 0.1}};
    long plain_sweeps = 0, mixed_sweeps = 0;
    for (const Case &c : cases) {
        Problem pr(c.p, c.L, 41u + c.L);
        pr.lambda1 = c.lambda1;
        pr.lambda2 = c.lambda2;
        Problem::Options plain, mixed;
        plain.tau = mixed.tau = c.tau;
        plain.block_descent = mixed.block_descent = true;
        plain.host_passes = mixed.host_passes = true;
        mixed.extrapolate = true;
        const double edge_tol = c.tol / 10;
        vorn::FitReport fr, gr;
        const Fit f = pr.fit(c.tol, 1, edge_tol, mixed, &fr);
        const Fit g = pr.fit(c.tol, 1, edge_tol, plain, &gr);
        const std::string what = std::to_string(c.p) + " x " + std::to_string(c.L) + " tol " +
                                 std::to_string(c.tol) + " tau " + std::to_string(c.tau);
        ASSERT_EQ(f.status, vorn::RunStatus::converged) << what;
        // Optimal to tol's order: within 10 tol, or at most twice the plain
        // sweeps' violation where that is near 10 tol already.
        auto bound = [&](double plain) { return std::max(10 * c.tol, 2 * plain); };
        EXPECT_LT(pr.kkt(f.omega_l1), bound(pr.kkt(g.omega_l1))) << what;
        if (c.tau < 1e10) {
            EXPECT_LT(pr.truncated_kkt(f.omega, c.tau), bound(pr.truncated_kkt(g.omega, c.tau)))
                << what;
        }
        EXPECT_LT(relative_gap(f.omega_l1, g.omega_l1), 100 * c.tol) << what;
        EXPECT_LT(relative_gap(f.omega, g.omega), 100 * c.tol) << what;
        const std::size_t pp = static_cast<std::size_t>(c.p) * c.p;
        int edges_differ = 0, ties_differ = 0, ties = 0;
        for (int q = 0; q < 2; ++q) {
            const double *F = q == 0 ? f.omega_l1.data() : f.omega.data();
            const double *G = q == 0 ? g.omega_l1.data() : g.omega.data();
            for (int k = 0; k < c.L; ++k)
                for (int i = 0; i < c.p; ++i)
                    for (int j = 0; j < i; ++j)
                        edges_differ += edge(F + k * pp, c.p, i, j, edge_tol) !=
                                        edge(G + k * pp, c.p, i, j, edge_tol);
            for (const GraphPair &m : pr.pairs)
                for (std::size_t e = 0; e < pp; ++e) {
                    const bool tf = F[m.first * pp + e] == F[m.second * pp + e];
                    const bool tg = G[m.first * pp + e] == G[m.second * pp + e];
                    ties += tf && F[m.first * pp + e] != 0.0;
                    ties_differ += tf != tg;
                }
        }
        EXPECT_EQ(edges_differ, 0) << what;
        EXPECT_EQ(ties_differ, 0) << what << " (" << ties << " nonzero ties)";
        expect_consistent(f, c.p, c.L);
        plain_sweeps += gr.sweeps_l1 + gr.sweeps_passes;
        mixed_sweeps += fr.sweeps_l1 + fr.sweeps_passes;
    }
    EXPECT_LT(mixed_sweeps, plain_sweeps);
    Problem::Options mixed;
    mixed.block_descent = mixed.extrapolate = mixed.host_passes = true;
    mixed.tau = 0.08;
    expect_same_bits_on_one_and_four_threads(Problem(64, 3, 3u), mixed);
    vorn::set_min_mix_side(0);
}

// Graphs solved on their own (one graph; two with no fusion level) by the
// covariance lasso: optimal to tol on the returned matrices, the report
// naming the solver, the same optimum as the general sweep, unequal graph
// weights included (they scale a graph's whole criterion).
TEST(CovarianceLasso, OptimalToTolAndAgreesWithTheGeneralSweep) {
    struct Case {
        int p, L;
        double tol;
        double weight;  // of the last graph
    } cases[] = {{60, 1, 1e-5, 1.0}, {60, 1, 1e-7, 1.0}, {50, 2, 1e-5, 1.0}, {50, 2, 1e-7, 2.5}};
    for (const Case &c : cases) {
        Problem pr(c.p, c.L, 21u + c.L);
        pr.lambda2 = 0.0;
        pr.weights.back() = c.weight;
        Problem::Options lasso;
        lasso.covariance_lasso = true;
        vorn::FitReport report;
        const Fit f = pr.fit(c.tol, 1, c.tol / 10, lasso, &report);
        ASSERT_EQ(f.status, vorn::RunStatus::converged);
        EXPECT_EQ(report.solver, vorn::kSolverLasso);
        EXPECT_LT(pr.kkt(f.omega_l1), 10 * c.tol) << c.p << " " << c.L << " " << c.tol;
        expect_consistent(f, c.p, c.L);
        vorn::FitReport general_report;
        const Fit g = pr.fit(c.tol, 1, c.tol / 10, Problem::Options{}, &general_report);
        EXPECT_EQ(general_report.solver, vorn::kSolverSweep);
        EXPECT_LT(relative_gap(f.omega, g.omega), 100 * c.tol) << c.p << " " << c.L;
    }
}

// A truncated host fit is the optimum of the problem its last weights
// define, to the accuracy tol gives, however many re-fits it took (each
// re-fit grades its solves afresh from loose ones) and whichever re-fits
// the passes settled early.
TEST(FitAccuracy, TruncatedFitIsOptimalForItsLastWeights) {
    struct Case {
        int p, L;
        double lambda1, lambda2, tau;
    } cases[] = {{40, 2, 0.2, 0.05, 0.1}, {36, 3, 0.25, 0.03, 0.08}, {40, 3, 0.15, 0.1, 0.15}};
    for (const Case &c : cases) {
        Problem pr(c.p, c.L, 21u + c.L);
        pr.lambda1 = c.lambda1;
        pr.lambda2 = c.lambda2;
        for (double tol : {1e-5, 1e-7}) {
            Problem::Options o;
            o.tau = c.tau;
            o.host_passes = true;
            vorn::FitReport report;
            const Fit f = pr.fit(tol, 1, tol / 10, o, &report);
            const std::string what = std::to_string(c.p) + " x " + std::to_string(c.L) +
                                     " tol " + std::to_string(tol);
            ASSERT_EQ(f.status, vorn::RunStatus::converged) << what;
            EXPECT_GE(report.passes, 3) << what;  // at least two re-fits
            EXPECT_LT(pr.truncated_kkt(f.omega, c.tau), 10 * tol) << what;
        }
    }
}

// The truncation passes' re-fits use the indicators as weights: the
// truncated fit agrees with the general sweep's, and passes ran.
TEST(CovarianceLasso, TruncationRefitsAgreeWithTheGeneralSweep) {
    for (int L : {1, 2}) {
        Problem pr(40, L, 7u);
        pr.lambda2 = 0.0;
        Problem::Options lasso, general;
        lasso.covariance_lasso = true;
        lasso.tau = general.tau = 0.08;
        vorn::FitReport report;
        const Fit f = pr.fit(1e-9, 1, 1e-10, lasso, &report);
        const Fit g = pr.fit(1e-9, 1, 1e-10, general);
        ASSERT_EQ(f.status, vorn::RunStatus::converged);
        EXPECT_GE(report.passes, 2);  // at least one re-fit
        EXPECT_EQ(report.solver, vorn::kSolverLasso);
        EXPECT_LT(relative_gap(f.omega, g.omega), 1e-6) << L;
        expect_consistent(f, pr.p, L);
    }
}

// Warm starts: from a fit at another level (the lasso's own and the
// general sweep's), the same optimum as from the identity.
TEST(CovarianceLasso, WarmStartsReachTheSameOptimum) {
    Problem pr(50, 2, 9u);
    pr.lambda2 = 0.0;
    Problem::Options lasso;
    lasso.covariance_lasso = true;
    const Fit cold = pr.fit(1e-8, 1, 1e-9, lasso);
    Problem other = pr;
    other.lambda1 = 0.45;
    for (bool start_lasso : {true, false}) {
        Problem::Options o;
        o.covariance_lasso = start_lasso;
        const Fit from = other.fit(1e-8, 1, 1e-9, o);
        Problem::Options warm = lasso;
        warm.start = &from;
        const Fit f = pr.fit(1e-8, 1, 1e-9, warm);
        ASSERT_EQ(f.status, vorn::RunStatus::converged);
        EXPECT_LT(relative_gap(f.omega, cold.omega), 1e-6) << start_lasso;
        EXPECT_LT(pr.kkt(f.omega), 1e-7);
    }
}

// A fusion level keeps the general sweep; without the switch it always
// runs; the lasso's fits have the same bits on 1 and 4 threads, split or not.
TEST(CovarianceLasso, DispatchAndSameBitsForAnyThreadCount) {
    const Problem fused(40, 2, 5u);
    Problem::Options lasso;
    lasso.covariance_lasso = true;
    vorn::FitReport report;
    fused.fit(1e-6, 1, 1e-7, lasso, &report);
    EXPECT_EQ(report.solver, vorn::kSolverSweep);
    Problem pr(60, 2, 3u);
    pr.lambda2 = 0.0;
    for (bool split : {false, true}) {
        lasso.split = split;
        const Fit one = pr.fit(1e-7, 1, 1e-8, lasso), four = pr.fit(1e-7, 4, 1e-8, lasso);
        EXPECT_EQ(std::memcmp(one.omega.data(), four.omega.data(),
                              one.omega.size() * sizeof(double)),
                  0);
        EXPECT_EQ(std::memcmp(one.sigma_l1.data(), four.sigma_l1.data(),
                              one.sigma_l1.size() * sizeof(double)),
                  0);
    }
}

}  // namespace
