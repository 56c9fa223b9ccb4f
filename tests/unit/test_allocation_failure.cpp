// Allocation failure: for every n up to the number of allocations a call
// makes, the n-th allocation fails; the call must return without crashing
// or leaking (the leak checker runs in the sanitizer build) and leave its
// outputs as the header states.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "kernel/scratch.h"
#include "vorn.h"

#ifdef VORN_FAULT_INJECTION

namespace {

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Number of allocations that call() makes with nothing failing.
long count_allocations(const std::function<void()> &call) {
    vorn::fail_allocation_after(0);
    vorn::reset_allocation_count();
    call();
    return vorn::allocation_count();
}

// Runs call() with the n-th allocation failing.
void run_failing(long n, const std::function<void()> &call) {
    vorn::fail_allocation_after(n);
    call();
    vorn::fail_allocation_after(0);
}

// Two graphs on four variables, sample covariances of a chain and of a
// slightly different chain, fused as one pair (listed twice).
struct FitProblem {
    static constexpr int p = 4, L = 2, M = 2;
    std::vector<double> S;
    std::vector<double> weights{0.5, 0.5};
    std::vector<GraphPair> pairs{{0, 1}, {1, 0}};
    double lambda1 = 0.1, lambda2 = 0.05, tau = 0.02, tol = 1e-4;

    FitProblem() : S(L * p * p, 0.0) {
        for (int k = 0; k < L; ++k)
            for (int i = 0; i < p; ++i)
                for (int j = 0; j < p; ++j)
                    S[k * p * p + i * p + j] = std::pow(0.5 + 0.1 * k, std::abs(i - j));
    }
    static std::vector<double> identity() {
        std::vector<double> I(L * p * p, 0.0);
        for (int k = 0; k < L; ++k)
            for (int i = 0; i < p; ++i) I[k * p * p + i * p + i] = 1.0;
        return I;
    }
};

TEST(AllocationFailure, KernelsLeaveOutputsOrReturnNaN) {
    // Above the stack scratch both kernels take heap memory.
    const int n = 600;
    std::vector<double> A(n * n), x(n, 1.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) A[i * n + j] = (i == j ? 2.0 : 0.0) + 1.0 / (1 + i + j);
    const long quad_allocations = count_allocations([&] { dmat_xAx(n, A.data(), x.data()); });
    ASSERT_GE(quad_allocations, 1);
    for (long f = 1; f <= quad_allocations; ++f) {
        double result = 0.0;
        run_failing(f, [&] { result = dmat_xAx(n, A.data(), x.data()); });
        EXPECT_TRUE(std::isnan(result)) << "failing allocation " << f;
    }

    const int m = 300;  // 2m > 512: the support array is on the heap too
    std::vector<double> E(m * m);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) E[i * m + j] = i == j ? 1.0 + i : 0.01;
    std::vector<double> vectors(m * m), values(m);
    const long eigen_allocations = count_allocations([&] {
        std::vector<double> work = E;
        eigen_decomp(m, work.data(), vectors.data(), values.data());
    });
    EXPECT_EQ(eigen_allocations, 3);
    for (long f = 1; f <= eigen_allocations; ++f) {
        std::vector<double> work = E, v(m * m, -7.0), e(m, -7.0);
        const std::vector<double> v0 = v, e0 = e;
        run_failing(f, [&] { eigen_decomp(m, work.data(), v.data(), e.data()); });
        EXPECT_TRUE(same_bits(v, v0) && same_bits(e, e0)) << "failing allocation " << f;
    }
}

TEST(AllocationFailure, ScreeningLeavesMarksUntouched) {
    FitProblem fp;
    const int p = FitProblem::p;
    double lambda1 = 0.05, lambda2 = 0.05;
    for (int L : {2, 5}) {  // 5 graphs take the sorted path of the subset-sum rule
        std::vector<double> S(L * p * p), w(L, 1.0);
        for (int e = 0; e < L * p * p; ++e) S[e] = fp.S[e % (2 * p * p)];
        for (auto rule : {screen_complete, screen_complete_new}) {
            std::vector<int> marks(p * p, 0);
            const long allocations = count_allocations([&] {
                rule(marks.data(), S.data(), &lambda1, &lambda2, w.data(), &p, &L);
            });
            EXPECT_GE(allocations, 1);
            for (long f = 1; f <= allocations; ++f) {
                std::vector<int> failed(p * p, 0);
                run_failing(f, [&] {
                    rule(failed.data(), S.data(), &lambda1, &lambda2, w.data(), &p, &L);
                });
                EXPECT_EQ(failed, std::vector<int>(p * p, 0)) << "L " << L << ", failing " << f;
            }
        }
    }
}

TEST(AllocationFailure, SolveGroupingLeavesBetaUntouched) {
    // Column 0 of the fit problem from the identity starting pair.
    FitProblem fp;
    const int p = FitProblem::p, L = FitProblem::L, M = FitProblem::M, n = p - 1;
    std::vector<double> quad(L), lin(L * n), amat(L * n * n, 0.0), lasso_w(L * n, 0.05),
        fuse_w(M * n, 0.05);
    for (int k = 0; k < L; ++k) {
        quad[k] = 2 * fp.weights[k] * fp.S[k * p * p];
        for (int l = 0; l < n; ++l) {
            lin[k * n + l] = 2 * fp.weights[k] * fp.S[k * p * p + l + 1];
            amat[k * n * n + l * n + l] = 1.0;
        }
    }
    const std::vector<double> start(L * n, 0.25);
    auto solve = [&](std::vector<double> &beta) {
        solve_grouping(beta.data(), quad.data(), lin.data(), amat.data(), fp.pairs.data(),
                       lasso_w.data(), fuse_w.data(), p, L, M);
    };
    std::vector<double> reference = start;
    const long allocations = count_allocations([&] { solve(reference); });
    EXPECT_FALSE(same_bits(reference, start));
    ASSERT_GE(allocations, 3);
    for (long f = 1; f <= allocations; ++f) {
        std::vector<double> beta = start;
        run_failing(f, [&] { solve(beta); });
        EXPECT_TRUE(same_bits(beta, start)) << "failing allocation " << f;
    }
    double objective = 0.0;
    const long objective_allocations = count_allocations([&] {
        objective = group_fun(start.data(), quad.data(), lin.data(), amat.data(),
                              fp.pairs.data(), lasso_w.data(), fuse_w.data(), p, L, M);
    });
    EXPECT_FALSE(std::isnan(objective));
    for (long f = 1; f <= objective_allocations; ++f) {
        run_failing(f, [&] {
            objective = group_fun(start.data(), quad.data(), lin.data(), amat.data(),
                                  fp.pairs.data(), lasso_w.data(), fuse_w.data(), p, L, M);
        });
        EXPECT_TRUE(std::isnan(objective));
    }
}

// The four result arrays of one fit (or of one grid).
struct FitResult {
    std::vector<double> omega, omega_l1, sigma, sigma_l1;
    bool same(const FitResult &o) const {
        return same_bits(omega, o.omega) && same_bits(omega_l1, o.omega_l1) &&
               same_bits(sigma, o.sigma) && same_bits(sigma_l1, o.sigma_l1);
    }
};

// Checks the documented outcome of every failing allocation of a fit: the
// fit takes all its memory before writing anything, so a failure there
// leaves every output untouched; the only later allocations are the
// early-exit histories, taken when first needed, whose failure makes the
// loops run on to their limits with the same outputs, bit for bit.
void check_fit_failures(const std::function<void(FitResult &)> &fit, const FitResult &start) {
    FitResult reference = start;
    const long allocations = count_allocations([&] { fit(reference); });
    ASSERT_GT(allocations, 10);
    ASSERT_FALSE(reference.same(start));
    long untouched_prefix = 0;
    for (long f = 1; f <= allocations; ++f) {
        FitResult r = start;
        run_failing(f, [&] { fit(r); });
        if (r.same(start)) {
            EXPECT_EQ(untouched_prefix, f - 1) << "untouched outputs after a later failure " << f;
            untouched_prefix = f;
            continue;
        }
        EXPECT_TRUE(r.same(reference)) << "failing allocation " << f
                                       << " changed the fit's outputs";
    }
    // The indicator stacks and the sweep scratch come first.
    EXPECT_GE(untouched_prefix, 2);
    std::printf("%ld allocations, the first %ld leave the outputs untouched, the others "
                "give the unfailed fit\n", allocations, untouched_prefix);
}

TEST(AllocationFailure, SingleFit) {
    FitProblem fp;
    const int p = FitProblem::p, L = FitProblem::L, M = FitProblem::M;
    const std::vector<double> I = FitProblem::identity();
    FitResult start{std::vector<double>(I.size(), 3.0), I, std::vector<double>(I.size(), 3.0),
                    I};
    // A zero tolerance makes the sweeps take their history memory.
    for (double tol : {fp.tol, 0.0}) {
        check_fit_failures(
            [&](FitResult &r) {
                matrix_grouping(r.omega.data(), r.omega_l1.data(), r.sigma.data(),
                                r.sigma_l1.data(), fp.S.data(), &fp.lambda1, &fp.lambda2,
                                &fp.tau, fp.pairs.data(), fp.weights.data(), &p, &L, &M, &tol);
            },
            start);
    }
}

TEST(AllocationFailure, TuningPath) {
    FitProblem fp;
    const int p = FitProblem::p, L = FitProblem::L, M = FitProblem::M;
    const int n1 = 2, n2 = 1, max_pass = 2;
    const std::vector<double> grid1{0.2, 0.1}, grid2{0.05};
    const std::vector<double> I = FitProblem::identity();
    std::vector<double> first(n1 * n2 * I.size(), 3.0);
    std::copy(I.begin(), I.end(), first.begin());
    FitResult start{std::vector<double>(first.size(), 3.0), first,
                    std::vector<double>(first.size(), 3.0), first};
    check_fit_failures(
        [&](FitResult &r) {
            matrix_grouping_path(fp.S.data(), r.omega.data(), r.sigma.data(),
                                 r.omega_l1.data(), r.sigma_l1.data(), grid1.data(),
                                 grid2.data(), &fp.tau, &n1, &n2, fp.pairs.data(),
                                 fp.weights.data(), &p, &L, &M, &max_pass, &fp.tol);
        },
        start);
}

}  // namespace

#else

TEST(AllocationFailure, NeedsFaultInjectionBuild) {
    GTEST_SKIP() << "built without VORN_FAULT_INJECTION";
}

#endif
