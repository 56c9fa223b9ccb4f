// One host fit (all-ones fit, then the truncation passes as R and Python run
// them) by the column sweeps and by proximal Newton iterations
// (RunContext::newton): seconds of each, their ratio, sweeps / iterations of
// the all-ones fit and of the passes, and the largest entry difference of
// the final fits relative to the largest entry. Prints a table; asserts
// nothing.
//
//   bench_newton [threads] [FILE p L]
//
// Without FILE: AR(1)-like covariances (bench_data.h), L = 3, chain pairs,
// lambda1 0.3, lambda2 0.05, with and without truncation (tau 0.08 / none).
// FILE: a covariance stack of L p x p doubles (native byte order), fitted at
// lambda1 0.6, lambda2 0.03, tau 0.1 with chain pairs.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_data.h"
#include "estimate/host_api.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    double seconds;
    vorn::FitReport report;
    vorn::RunStatus status;
    std::vector<double> omega;
};

Result run(const std::vector<double> &S, int p, int L, double lambda1, double lambda2,
           double tau, bool newton, int threads) {
    std::vector<double> weights(L, 1.0);
    std::vector<GraphPair> pairs;
    for (int a = 0; a + 1 < L; ++a) pairs.push_back({a, a + 1});
    const std::size_t total = static_cast<std::size_t>(L) * p * p;
    std::vector<double> omega(total), sigma(total), o1(total, 0.0), s1(total, 0.0);
    for (int k = 0; k < L; ++k)
        for (int i = 0; i < p; ++i) o1[(k * p + i) * p + i] = s1[(k * p + i) * p + i] = 1.0;
    vorn::RunContext ctx;
    ctx.threads = threads;
    ctx.solve_to_tol = ctx.skip_idle_refits = ctx.settle_passes = true;
    ctx.block_descent = true;
    ctx.newton = newton;
    const vorn::FitProblem pr{S.data(), weights.data(), pairs.data(), p, L,
                              static_cast<vorn::index_t>(pairs.size()), tau, 1e-5};
    Result r;
    const Clock::time_point t0 = Clock::now();
    r.status = vorn::fit(ctx, pr, lambda1, lambda2, 20, omega.data(), sigma.data(), o1.data(),
                         s1.data(), &r.report);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.omega = omega;
    return r;
}

void compare(const char *name, const std::vector<double> &S, int p, int L, double lambda1,
             double lambda2, double tau, int threads) {
    const Result a = run(S, p, L, lambda1, lambda2, tau, false, threads);
    const Result b = run(S, p, L, lambda1, lambda2, tau, true, threads);
    double diff = 0.0, largest = 0.0;
    for (std::size_t e = 0; e < a.omega.size(); ++e) {
        diff = std::fmax(diff, std::fabs(a.omega[e] - b.omega[e]));
        largest = std::fmax(largest, std::fabs(a.omega[e]));
    }
    std::printf("%-14s %4d %2d | %8.3f %4d+%-4d | %8.3f %4d+%-4d %s | %6.2f | %.1e\n", name, p,
                L, a.seconds, a.report.sweeps_l1, a.report.sweeps_passes, b.seconds,
                b.report.sweeps_l1, b.report.sweeps_passes,
                b.report.solver == vorn::kSolverNewton ? "newton" : "mixed ",
                a.seconds / b.seconds, diff / largest);
}

}  // namespace

int main(int argc, char **argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
    std::printf("case              p  L | sweeps s  all+pass  | newton s iters      | ratio "
                "| max diff\n");
    if (argc > 4) {
        const int p = std::atoi(argv[3]), L = std::atoi(argv[4]);
        std::vector<double> S(static_cast<std::size_t>(L) * p * p);
        std::FILE *f = std::fopen(argv[2], "rb");
        if (f == nullptr || std::fread(S.data(), sizeof(double), S.size(), f) != S.size()) {
            std::fprintf(stderr, "cannot read %s\n", argv[2]);
            return 1;
        }
        std::fclose(f);
        compare("file", S, p, L, 0.6, 0.03, 0.1, threads);
        return 0;
    }
    for (int p : {100, 200, 400}) {
        const std::vector<double> S = bench::ar_covariances(p, 3, 11u);
        compare("ar all-ones", S, p, 3, 0.3, 0.05, 1e10, threads);
        compare("ar tau 0.08", S, p, 3, 0.3, 0.05, 0.08, threads);
    }
    return 0;
}
