// Seeded data shared by the benchmarks, so that every timing of a fit or a
// column subproblem, here or in compare_builds, is taken on the same input.
//   ar_covariances    sample covariances of bench_fit (L AR(1)-like models)
//   subproblem_problem  the column subproblem of bench_subproblem (three
//                     chain models, complete pairs), with lasso level setting
#ifndef VORN_BENCH_BENCH_DATA_H
#define VORN_BENCH_BENCH_DATA_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "vorn.h"

namespace bench {

// Sample covariances of 2p observations from L related AR(1)-like models,
// one p x p block per model.
inline std::vector<double> ar_covariances(int p, int L, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    const int n = 2 * p;
    std::vector<double> out;
    for (int k = 0; k < L; ++k) {
        std::vector<double> x(static_cast<size_t>(n) * p);
        for (double &v : x) v = z(rng);
        const double phi = 0.4 + 0.1 * k;
        for (int r = 0; r < n; ++r)
            for (int j = 1; j < p; ++j) x[r * p + j] += phi * x[r * p + j - 1];
        std::vector<double> s(static_cast<size_t>(p) * p, 0.0);
        for (int r = 0; r < n; ++r)
            for (int i = 0; i < p; ++i) {
                const double xi = x[r * p + i] / n;
                for (int j = 0; j < p; ++j) s[i * p + j] += xi * x[r * p + j];
            }
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

// Sample covariance of nobs draws from a Gaussian whose precision is the
// chain with off-diagonal entries -c (diagonal 1): x solves R x = z, where
// R'R is the chain's Cholesky factorisation (upper bidiagonal).
inline std::vector<double> chain_covariance(int p, int nobs, double c, unsigned seed) {
    std::vector<double> diag(p), off(p, 0.0);
    double prev = 0.0;
    for (int i = 0; i < p; ++i) {
        const double d = std::sqrt(1.0 - prev * prev);
        diag[i] = d;
        if (i + 1 < p) off[i] = -c / d;
        prev = off[i];
    }
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> X(static_cast<std::size_t>(nobs) * p);
    for (int r = 0; r < nobs; ++r) {
        double *x = X.data() + static_cast<std::size_t>(r) * p;
        for (int i = p - 1; i >= 0; --i) {
            const double z = normal(rng);
            x[i] = (z - (i + 1 < p ? off[i] * x[i + 1] : 0.0)) / diag[i];
        }
    }
    std::vector<double> S(static_cast<std::size_t>(p) * p);
    dmat_B_ATA(nobs, p, X.data(), S.data());
    for (int i = 0; i < p; ++i)
        for (int j = i; j < p; ++j) {
            const double v = S[static_cast<std::size_t>(i) * p + j] / nobs;
            S[static_cast<std::size_t>(i) * p + j] = v;
            S[static_cast<std::size_t>(j) * p + i] = v;
        }
    return S;
}

struct Problem {
    int n = 0, L = 3;
    std::vector<GraphPair> pairs;
    std::vector<double> quad, lin, amat, lasso_w, fuse_w, start;
};

// Column i = p/2 of the joint problem: A_k = S_k without row and column i,
// lin_k = the rest of column i of S_k.
inline Problem subproblem_problem(int n) {
    Problem pb;
    pb.n = n;
    const int p = n + 1, col = p / 2;
    const double chain[3] = {0.40, 0.35, 0.45};
    for (int k = 0; k < pb.L; ++k) {
        const std::vector<double> S = chain_covariance(p, 2 * p, chain[k], 11u + k);
        for (int i = 0; i < p; ++i) {
            if (i == col) continue;
            for (int j = 0; j < p; ++j)
                if (j != col) pb.amat.push_back(S[static_cast<std::size_t>(i) * p + j]);
            pb.lin.push_back(S[static_cast<std::size_t>(i) * p + col]);
        }
        pb.quad.push_back(1.0 + 0.1 * k);
    }
    for (int a = 0; a < pb.L; ++a)
        for (int b = a + 1; b < pb.L; ++b) pb.pairs.push_back({a, b});
    pb.start.assign(static_cast<std::size_t>(pb.L) * n, 0.0);
    pb.fuse_w.assign(pb.pairs.size() * n, 0.0);
    return pb;
}

inline void set_levels(Problem &pb, double lambda1, double lambda2) {
    pb.lasso_w.assign(static_cast<std::size_t>(pb.L) * pb.n, lambda1);
    std::fill(pb.fuse_w.begin(), pb.fuse_w.end(), lambda2);
}

template <typename Solver>
std::vector<double> run(const Problem &pb, Solver solver) {
    std::vector<double> beta = pb.start;
    solver(beta.data(), pb.quad.data(), pb.lin.data(), pb.amat.data(), pb.pairs.data(),
           pb.lasso_w.data(), pb.fuse_w.data(), pb.n + 1, pb.L,
           static_cast<int>(pb.pairs.size()));
    return beta;
}

inline double nonzero_fraction(const std::vector<double> &beta) {
    const auto nz = std::count_if(beta.begin(), beta.end(), [](double x) { return x != 0.0; });
    return static_cast<double>(nz) / static_cast<double>(beta.size());
}

// Sets the levels (lambda1, lambda1 / 2) for about 5% nonzero coefficients
// (bisection on the log scale, 30 solves) and returns lambda1.
template <typename Solver>
double level_for_five_percent(Problem &pb, Solver solver) {
    double lo = 1e-4, hi = 1.0;
    for (int it = 0; it < 30; ++it) {
        const double lambda1 = std::sqrt(lo * hi);
        set_levels(pb, lambda1, 0.5 * lambda1);
        if (nonzero_fraction(run(pb, solver)) > 0.05) lo = lambda1; else hi = lambda1;
    }
    set_levels(pb, hi, 0.5 * hi);
    return hi;
}

}  // namespace bench

#endif
