// Optimality of fused fits against their tolerance: for each tol, the KKT
// violation measured on the matrices a host returns (exact zeros by the
// edge rule, kkt_check.h), the nonzero entries of the fit's own iterate, the
// edges, the seconds and the sweeps of the fit.
//   bench_kkt [p] [L]   environment: ETOL edge rule (default 1e-5); FIXED
//                       set: the exported routine's fixed solve tolerances
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_data.h"
#include "estimate/host_api.h"
#include "kkt_check.h"

int main(int argc, char **argv) {
    const int p = argc > 1 ? std::atoi(argv[1]) : 100;
    const int L = argc > 2 ? std::atoi(argv[2]) : 2;
    const double lambda1 = 0.3, lambda2 = 0.05;
    const std::vector<double> S = bench::ar_covariances(p, L, 5u);
    std::vector<GraphPair> pairs;
    for (int a = 0; a < L; ++a)
        for (int b = a + 1; b < L; ++b) pairs.push_back({a, b});
    std::vector<double> w(L, 1.0);
    const std::size_t pp = static_cast<std::size_t>(p) * p;
    std::printf("p = %d, L = %d, lambda1 = %g, lambda2 = %g\n%8s %10s %9s %9s %8s %7s\n", p, L,
                lambda1, lambda2, "tol", "kkt", "nonzero", "edges", "seconds", "sweeps");
    for (double tol : {1e-4, 1e-5, 1e-6, 1e-7, 1e-8}) {
        std::vector<double> om(pp * L), si(pp * L), om1(pp * L, 0.0), si1(pp * L, 0.0);
        for (int k = 0; k < L; ++k)
            for (int i = 0; i < p; ++i) om1[k * pp + i * p + i] = si1[k * pp + i * p + i] = 1.0;
        const vorn::FitProblem pr{S.data(), w.data(), pairs.data(), p, L,
                                  static_cast<vorn::index_t>(pairs.size()), 1e10, tol};
        vorn::FitReport rep;
        vorn::RunContext ctx;
        ctx.solve_to_tol = std::getenv("FIXED") == nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        vorn::fit(ctx, pr, lambda1, lambda2, 20, om.data(), si.data(),
                  om1.data(), si1.data(), &rep);
        const double sec =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        long nz = 0, edges = 0;
        std::vector<double> zeroed = om, zsig = si;
        const double etol = std::getenv("ETOL") ? std::atof(std::getenv("ETOL")) : 1e-5;
        vorn::GraphMatrices<double> zo, zs;
        zo.stack = zeroed.data();
        zs.stack = zsig.data();
        zo.p = zs.p = p;
        vorn::exact_zeros(zo, zs, L, etol);
        for (int k = 0; k < L; ++k)
            for (int i = 0; i < p; ++i)
                for (int j = i + 1; j < p; ++j) {
                    const double v = om[k * pp + i * p + j];
                    nz += v != 0.0;
                    edges += zeroed[k * pp + i * p + j] != 0.0;
                }
        const kkt::Problem kp{S.data(), w.data(), pairs.data(), p, L,
                              static_cast<int>(pairs.size()), lambda1, lambda2};
        std::printf("%8.0e %10.2e %9ld %9ld %8.3f %7d\n", tol, kkt::violation(kp, zeroed.data()), nz,
                    edges, sec, rep.sweeps_l1);
    }
}
