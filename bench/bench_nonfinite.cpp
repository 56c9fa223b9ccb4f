// Fits with non-finite data at small p: seconds per matrix_grouping call with
// the sweep exits (as shipped) and with every sweep run to its limit, on
// seeded data with L = 3 graphs and every pair fused. Each fit's results are
// checked to be the same bits both ways.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "estimate/drivers.h"
#include "vorn.h"

namespace {

using Matrix = std::vector<double>;

struct Problem {
    int p, L = 3, M = 3;
    Matrix S, start;
    std::vector<GraphPair> pairs{{0, 1}, {0, 2}, {1, 2}};
    double weights[3] = {1.0 / 3, 1.0 / 3, 1.0 / 3};
};

// Draws all covariances before switching on the case, so equal generator states give the same base
// data in each case. Case 1 writes entry (3, 3), so p must be at least 4.
Problem make(int p, int which, std::mt19937 &rng) {
    Problem pr;
    pr.p = p;
    const int pp = p * p;
    pr.S.assign(pr.L * pp, 0.0);
    pr.start.assign(pr.L * pp, 0.0);
    std::normal_distribution<double> z(0.0, 1.0);
    const int n = 2 * p;
    for (int k = 0; k < pr.L; ++k) {
        Matrix x(n * p);
        for (double &v : x) v = z(rng);
        for (int a = 0; a < p; ++a)
            for (int b = 0; b < p; ++b) {
                double t = 0.0;
                // The sum runs over the 2p rows without centring, as the draws have mean zero.
                // Entries (a, b) and (b, a) add the same products in the same order, so S is
                // exactly symmetric.
                for (int r = 0; r < n; ++r) t += x[r * p + a] * x[r * p + b];
                pr.S[k * pp + a * p + b] = t / n;
            }
        for (int a = 0; a < p; ++a) pr.start[k * pp + a * p + a] = 1.0;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With p = 5 a graph takes 25 entries, so case 0 writes 26 and 30, the mirrored pair (0, 1)
    // and (1, 0) of graph 1.
    switch (which) {
        case 0: pr.S[1 * pp + 0 * p + 1] = pr.S[1 * pp + 1 * p + 0] = nan; break;
        case 1: pr.S[2 * pp + 3 * p + 3] = 0.0; break;
        case 2: pr.S[0 * pp + 2 * p + 2] = nan; break;
        case 3:
            // Sets entries (0, 1) and (1, 0) of graph 0 to 1 beside its unit diagonal: the leading
            // 2 x 2 block is all ones, with determinant 0. The covariances stay finite in this
            // case.
            for (Matrix *m : {&pr.start}) (*m)[1] = (*m)[p] = 1.0;
            break;
    }
    return pr;
}

// Returns the seconds and leaves two stacks in each output, omega then sigma: for p = 5, 75
// entries grow to 150. Both starting matrices are copies of pr.start, so a second call begins from
// the same state.
double fit_seconds(const Problem &pr, bool exits, Matrix &om, Matrix &om1) {
    const double lambda1 = 0.1, lambda2 = 0.05, tau = 0.01, tol = 1e-6;
    const int total = pr.L * pr.p * pr.p;
    om.assign(total, 0.0);
    om1 = pr.start;
    Matrix si(total, 0.0), si1 = pr.start;
    const auto t0 = std::chrono::steady_clock::now();
    vorn::single_fit(om.data(), om1.data(), si.data(), si1.data(), pr.S.data(), &lambda1,
                     &lambda2, &tau, pr.pairs.data(), pr.weights, pr.p, pr.L, pr.M, &tol,
                     exits);
    const auto t1 = std::chrono::steady_clock::now();
    // Appended after the clock has stopped, so that main can check all four results with two
    // comparisons.
    om.insert(om.end(), si.begin(), si.end());
    om1.insert(om1.end(), si1.begin(), si1.end());
    return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    const char *names[] = {"NaN covariance entry", "zero variance", "NaN variance",
                           "singular start"};
    std::printf("%-22s %4s %12s %12s %8s\n", "case", "p", "exits (s)",
                full ? "full (s)" : "full", "same");
    for (int which = 0; which < 4; ++which)
        for (int p : {5, 10}) {
            // Reseeded for each case and size, so a row does not depend on the rows before it.
            std::mt19937 rng(11 + p);
            const Problem pr = make(p, which, rng);
            Matrix om, om1, om_full, om1_full;
            const double fast = fit_seconds(pr, true, om, om1);
            // Without --full the run to the sweep limits is left out, and no bits are compared.
            if (!full) {
                std::printf("%-22s %4d %12.4f %12s %8s\n", names[which], p, fast, "-", "-");
                continue;
            }
            const double slow = fit_seconds(pr, false, om_full, om1_full);
            // Bytes are compared because results may hold NaN, which is unequal to itself under
            // ==.
            const bool same = om.size() == om_full.size() &&
                              std::memcmp(om.data(), om_full.data(), om.size() * 8) == 0 &&
                              std::memcmp(om1.data(), om1_full.data(), om1.size() * 8) == 0;
            std::printf("%-22s %4d %12.4f %12.4f %8s\n", names[which], p, fast, slow,
                        same ? "yes" : "NO");
        }
    return 0;
}
