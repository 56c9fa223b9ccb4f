// A host fit's column solve two ways, side by side: the method of multipliers
// with quick passes, and block coordinate descent, both at the tolerances a
// host fit at tol 1e-5 hands them (split 1e-10, descent 1e-8). L = 3 graphs,
// complete pairs, blocks from sample covariances of simulated data, lasso
// level for about 5% nonzero coefficients, fusion levels lambda1 / 2 and
// lambda1 / 10; from a zero start and from the optimum moved by 1% (the
// warm start of a later sweep). Prints time per call, the ratio
// (multipliers / block) and the objective gap between the two results,
// relative. Run with OPENBLAS_NUM_THREADS=1.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_data.h"
#include "subproblem/subproblem.h"
#include "vorn.h"

namespace {

using bench::Problem;

std::vector<double> host_solve(vorn::SubproblemWorkspace &ws, const Problem &pb,
                               const std::vector<double> &start, bool block) {
    std::vector<double> beta = start;
    ws.block_descent = block;
    ws.quick_passes = true;
    ws.convergence_tol = 1e-10;
    ws.inner_tol = 1e-8;
    vorn::solve_grouping(ws, beta.data(), pb.quad.data(), pb.lin.data(), pb.amat.data(),
                         pb.pairs.data(), pb.lasso_w.data(), pb.fuse_w.data(), pb.n + 1, pb.L,
                         static_cast<int>(pb.pairs.size()));
    return beta;
}

double seconds_per_call(vorn::SubproblemWorkspace &ws, const Problem &pb,
                        const std::vector<double> &start, bool block, double budget) {
    using clock = std::chrono::steady_clock;
    int calls = 0;
    const auto begin = clock::now();
    double elapsed = 0.0;
    do {
        volatile double sink = host_solve(ws, pb, start, block)[0];
        (void)sink;
        ++calls;
        elapsed = std::chrono::duration<double>(clock::now() - begin).count();
    } while (elapsed < budget || calls < 3);
    return elapsed / calls;
}

double objective(const Problem &pb, const std::vector<double> &beta) {
    return group_fun(beta.data(), pb.quad.data(), pb.lin.data(), pb.amat.data(),
                     pb.pairs.data(), pb.lasso_w.data(), pb.fuse_w.data(), pb.n + 1, pb.L,
                     static_cast<int>(pb.pairs.size()));
}

}  // namespace

int main(int argc, char **argv) {
    const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
    std::printf("%6s %8s %6s %12s %12s %8s %10s\n", "n", "fusion", "start", "multipl_ms",
                "block_ms", "ratio", "obj_gap");
    for (int n : {100, 400, 1000}) {
        Problem pb = bench::subproblem_problem(n);
        const double lambda1 = bench::level_for_five_percent(pb, solve_grouping);
        for (const double share : {0.5, 0.1}) {
            bench::set_levels(pb, lambda1, share * lambda1);
            vorn::SubproblemWorkspace ws;
            if (!ws.allocate(n, pb.L, static_cast<std::ptrdiff_t>(pb.pairs.size()))) return 1;
            const std::vector<double> cold = pb.start;
            std::vector<double> warm = host_solve(ws, pb, cold, true);
            for (std::size_t e = 0; e < warm.size(); ++e) warm[e] *= 1.01;
            for (int w = 0; w < 2; ++w) {
                const std::vector<double> &start = w == 0 ? cold : warm;
                const double fm = objective(pb, host_solve(ws, pb, start, false));
                const double fb = objective(pb, host_solve(ws, pb, start, true));
                const double tm = seconds_per_call(ws, pb, start, false, budget);
                const double tb = seconds_per_call(ws, pb, start, true, budget);
                std::printf("%6d %8.3f %6s %12.4f %12.4f %8.2f %10.2e\n", n, share * lambda1,
                            w == 0 ? "zero" : "warm", 1e3 * tm, 1e3 * tb, tm / tb,
                            (fb - fm) / (1.0 + std::fabs(fm)));
            }
        }
    }
    return 0;
}
