// solve_grouping against the plain transcription, side by side: L = 3 graphs,
// complete pairs, blocks from sample covariances of simulated data, lasso
// level chosen for about 5% nonzero coefficients. Prints time per call, the
// ratio, and whether both give the same bits. Run with OPENBLAS_NUM_THREADS=1.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "literal_subproblem.h"
#include "vorn.h"

namespace {

struct Problem {
    int n = 0, L = 3;
    std::vector<GraphPair> pairs;
    std::vector<double> quad, lin, amat, lasso_w, fuse_w, start;
};

// Sample covariance of nobs draws from a Gaussian whose precision is the
// chain with off-diagonal entries -c (diagonal 1): x solves R x = z, where
// R'R is the chain's Cholesky factorisation (upper bidiagonal).
std::vector<double> sample_covariance(int p, int nobs, double c, unsigned seed) {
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

// Column i = p/2 of the joint problem: A_k = S_k without row and column i,
// lin_k = the rest of column i of S_k.
Problem make_problem(int n) {
    Problem pb;
    pb.n = n;
    const int p = n + 1, col = p / 2;
    const double chain[3] = {0.40, 0.35, 0.45};
    for (int k = 0; k < pb.L; ++k) {
        const std::vector<double> S = sample_covariance(p, 2 * p, chain[k], 11u + k);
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

void set_levels(Problem &pb, double lambda1, double lambda2) {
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

double nonzero_fraction(const std::vector<double> &beta) {
    const auto nz = std::count_if(beta.begin(), beta.end(), [](double x) { return x != 0.0; });
    return static_cast<double>(nz) / static_cast<double>(beta.size());
}

template <typename Solver>
double seconds_per_call(const Problem &pb, Solver solver, double budget) {
    using clock = std::chrono::steady_clock;
    int calls = 0;
    const auto begin = clock::now();
    double elapsed = 0.0;
    do {
        volatile double sink = run(pb, solver)[0];
        (void)sink;
        ++calls;
        elapsed = std::chrono::duration<double>(clock::now() - begin).count();
    } while (elapsed < budget || calls < 3);
    return elapsed / calls;
}

}  // namespace

int main(int argc, char **argv) {
    const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
    std::printf("%6s %9s %9s %12s %12s %8s %s\n", "n", "lambda1", "nonzero", "fast_ms",
                "literal_ms", "ratio", "bits");
    bool all_same = true;
    for (int n : {100, 400, 1000}) {
        Problem pb = make_problem(n);
        // Lasso level for about 5% nonzeros: bisection on the log scale.
        double lo = 1e-4, hi = 1.0, lambda1 = 0.1;
        for (int it = 0; it < 30; ++it) {
            lambda1 = std::sqrt(lo * hi);
            set_levels(pb, lambda1, 0.5 * lambda1);
            const double frac = nonzero_fraction(run(pb, solve_grouping));
            if (frac > 0.05) lo = lambda1; else hi = lambda1;
        }
        set_levels(pb, hi, 0.5 * hi);
        const std::vector<double> fast = run(pb, solve_grouping);
        const std::vector<double> slow = run(pb, literal::solve_grouping);
        const bool same = std::memcmp(fast.data(), slow.data(), fast.size() * sizeof(double)) == 0;
        all_same = all_same && same;
        const double t_fast = seconds_per_call(pb, solve_grouping, budget);
        const double t_slow = seconds_per_call(pb, literal::solve_grouping, budget);
        std::printf("%6d %9.5f %9.4f %12.4f %12.4f %8.2f %s\n", n, hi, nonzero_fraction(fast),
                    1e3 * t_fast, 1e3 * t_slow, t_slow / t_fast,
                    same ? "identical" : "DIFFERENT");
    }
    return all_same ? 0 : 1;
}
