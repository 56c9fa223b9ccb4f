// What the truncation passes of one fit do, pass by pass: the indicators
// each update releases and re-penalises (off the diagonal), how far those
// entries lie from tau, whether the indicator set repeats one seen before,
// the truncated objective at the start of the pass and the sweeps of its
// re-fit. Tells slow descent (the objective falls a little every pass, few
// flips, no repeat) from cycling (a repeated set) and from a tolerance the
// sweeps cannot reach (flips within rounding of tau, the objective flat).
//
//   bench_passes PROBLEM [max_pass]
//
// PROBLEM is a file written by `Rscript bench/bench_dense_end.R dump FILE`
// (int32 p, L, M; the L row-major covariances; L graph weights; M pairs as
// 0-based int32 pairs; lambda1, lambda2, tau, tol). One thread, no hooks:
// the recipe of matrix_grouping with the pass limit given (default 60).
// Prints; asserts nothing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "estimate/estimate.h"
#include "kernel/blas_lapack.h"

namespace {

using vorn::index_t;

struct Problem {
    index_t p = 0, L = 0, M = 0;
    std::vector<double> S, weights;
    std::vector<GraphPair> pairs;
    double lambda1 = 0, lambda2 = 0, tau = 0, tol = 0;
};

bool read_problem(const char *path, Problem &pr) {
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    int counts[3];
    bool ok = std::fread(counts, sizeof(int), 3, f) == 3;
    if (ok) {
        pr.p = counts[0];
        pr.L = counts[1];
        pr.M = counts[2];
        pr.S.resize(static_cast<std::size_t>(pr.L * pr.p * pr.p));
        pr.weights.resize(static_cast<std::size_t>(pr.L));
        std::vector<int> pairs(static_cast<std::size_t>(2 * pr.M));
        double levels[4];
        ok = std::fread(pr.S.data(), sizeof(double), pr.S.size(), f) == pr.S.size() &&
             std::fread(pr.weights.data(), sizeof(double), pr.weights.size(), f) ==
                 pr.weights.size() &&
             std::fread(pairs.data(), sizeof(int), pairs.size(), f) == pairs.size() &&
             std::fread(levels, sizeof(double), 4, f) == 4;
        for (index_t m = 0; m < pr.M; ++m) pr.pairs.push_back({pairs[2 * m], pairs[2 * m + 1]});
        pr.lambda1 = levels[0];
        pr.lambda2 = levels[1];
        pr.tau = levels[2];
        pr.tol = levels[3];
    }
    std::fclose(f);
    return ok;
}

// sum_k w_k (tr(S_k Omega_k) - log det Omega_k + lambda1 sum_{i<j} min(|w_ij|, tau))
// + lambda2 sum_m sum_{i<j} min(|difference|, tau): what the passes lower.
double truncated_objective(const Problem &pr, const double *omega) {
    const index_t p = pr.p, pp = p * p;
    std::vector<double> chol(static_cast<std::size_t>(pp));
    double value = 0.0;
    for (index_t k = 0; k < pr.L; ++k) {
        const double *ok = omega + k * pp;
        std::memcpy(chol.data(), ok, static_cast<std::size_t>(pp) * sizeof(double));
        const int n = static_cast<int>(p);
        int info = 0;
        dpotrf_("U", &n, chol.data(), &n, &info, 1);
        if (info != 0) return NAN;
        double logdet = 0.0, trace = 0.0, penalty = 0.0;
        for (index_t i = 0; i < p; ++i) logdet += 2.0 * std::log(chol[i * p + i]);
        for (index_t e = 0; e < pp; ++e) trace += pr.S[k * pp + e] * ok[e];
        for (index_t i = 0; i < p; ++i)
            for (index_t j = i + 1; j < p; ++j) penalty += std::min(std::fabs(ok[i * p + j]), pr.tau);
        value += pr.weights[k] * (trace - logdet + pr.lambda1 * penalty);
    }
    for (const GraphPair &pair : pr.pairs) {
        const double *a = omega + pair.first * pp, *b = omega + pair.second * pp;
        double penalty = 0.0;
        for (index_t i = 0; i < p; ++i)
            for (index_t j = i + 1; j < p; ++j)
                penalty += std::min(std::fabs(a[i * p + j] - b[i * p + j]), pr.tau);
        value += pr.lambda2 * penalty;
    }
    return value;
}

}  // namespace

int main(int argc, char **argv) {
    Problem pr;
    if (argc < 2 || !read_problem(argv[1], pr)) {
        std::fprintf(stderr, "usage: bench_passes PROBLEM [max_pass]\n");
        return 1;
    }
    const int max_pass = argc > 2 ? std::atoi(argv[2]) : 60;
    const index_t p = pr.p, L = pr.L, M = pr.M, pp = p * p;
    std::vector<double> omega(static_cast<std::size_t>(L * pp), 0.0), sigma = omega;
    for (index_t k = 0; k < L; ++k)
        for (index_t i = 0; i < p; ++i) omega[k * pp + i * p + i] = sigma[k * pp + i * p + i] = 1.0;
    std::vector<int> lasso(static_cast<std::size_t>(L * pp), 1),
        fuse(static_cast<std::size_t>(M * pp), 1);
    vorn::SweepScratch scratch;
    if (!scratch.allocate(p, L, M)) return 1;
    const vorn::SweepProblem problem{pr.S.data(), pr.lambda1, pr.lambda2, pr.tau,
                                     pr.pairs.data(), pr.weights.data(), p, L, M,
                                     lasso.data(), fuse.data(), pr.tol};
    const vorn::SweepRun run;
    const vorn::SweepOutcome first = vorn::sweep_columns(omega.data(), sigma.data(), problem,
                                                         scratch, run);
    std::printf("p = %td, L = %td, lambda1 = %g, lambda2 = %g, tau = %g: all-ones fit %d sweeps\n",
                p, L, pr.lambda1, pr.lambda2, pr.tau, first.sweeps);
    std::printf("%4s %8s %8s %10s %10s %7s %16s %7s\n", "pass", "released", "penalised",
                "margin.med", "margin.max", "repeats", "objective", "sweeps");
    std::vector<std::vector<int>> seen;
    for (int pass = 1; pass <= max_pass; ++pass) {
        std::vector<int> before(lasso);
        before.insert(before.end(), fuse.begin(), fuse.end());
        seen.push_back(before);
        const double objective = truncated_objective(pr, omega.data());
        const int unchanged = vorn::update_indicators(omega.data(), pr.tau, pr.pairs.data(), p,
                                                      L, M, lasso.data(), fuse.data(), 0);
        std::vector<int> after(lasso);
        after.insert(after.end(), fuse.begin(), fuse.end());
        long released = 0, penalised = 0;
        std::vector<double> margin;
        for (std::size_t x = 0; x < after.size(); ++x) {
            const index_t e = static_cast<index_t>(x) % pp;
            if (after[x] == before[x] || e / p == e % p) continue;
            ++(after[x] == 0 ? released : penalised);
            const index_t block = static_cast<index_t>(x) / pp;
            const double value =
                block < L ? omega[x]
                          : omega[pr.pairs[block - L].first * pp + e] -
                                omega[pr.pairs[block - L].second * pp + e];
            margin.push_back(std::fabs(std::fabs(value) - pr.tau));
        }
        std::sort(margin.begin(), margin.end());
        int repeats = 0;  // the earliest pass whose starting set this one reaches
        for (std::size_t s = 0; s < seen.size() && repeats == 0; ++s)
            if (seen[s] == after) repeats = static_cast<int>(s) + 1;
        if (unchanged == 1) {
            std::printf("%4d %8s %8s %10s %10s %7s %16.10g %7s\n", pass, "-", "-", "-", "-", "-",
                        objective, "done");
            return 0;
        }
        const vorn::SweepOutcome sweep =
            vorn::sweep_columns(omega.data(), sigma.data(), problem, scratch, run);
        std::printf("%4d %8ld %8ld %10.2e %10.2e %7d %16.10g %7d\n", pass, released, penalised,
                    margin.empty() ? 0.0 : margin[margin.size() / 2],
                    margin.empty() ? 0.0 : margin.back(), repeats, objective, sweep.sweeps);
    }
    std::printf("pass limit %d reached\n", max_pass);
    return 0;
}
