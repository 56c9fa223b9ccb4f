// Joint fit timings at p = 100, 200, 400 with L = 3 and all three pairs:
// matrix_grouping against the literal transcription (same bits required),
// seconds per sweep, and how a sweep splits between the column subproblem
// and the inverse bookkeeping ("rest" = subproblem, coefficient setup and
// diagonal update). Prints a table; asserts nothing about time.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_data.h"
#include "estimate/estimate.h"
#include "literal_estimate.h"
#include "vorn.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Data {
    int p, L, M;
    std::vector<double> S, weights;
    std::vector<GraphPair> pairs;
};

// Sample covariances of 2p observations from three related AR(1)-like models.
Data make_data(int p, unsigned seed) {
    // The braces fill Data in the order of its fields, so S is the three stacked p x p covariances
    // and the pair list joins every two of the three graphs, which makes M equal to L.
    return Data{p, 3, 3, bench::ar_covariances(p, 3, seed), {1.0, 1.0, 1.0},
                {{0, 1}, {0, 2}, {1, 2}}};
}

// Graph k starts at k * p * p and its diagonal steps by p + 1: with p = 100, entry (2, 2) of graph
// 1 is at 10000 + 200 + 2 = 10202.
std::vector<double> identity_stack(int p, int L) {
    std::vector<double> m(static_cast<size_t>(L) * p * p, 0.0);
    for (int k = 0; k < L; ++k)
        for (int i = 0; i < p; ++i) m[static_cast<size_t>(k) * p * p + i * p + i] = 1.0;
    return m;
}

// om1 and si1 go into a fit as identities and are read back in main as the all-ones fit, from
// which the single sweep and the bookkeeping start.
struct FitResult {
    std::vector<double> om, om1, si, si1;
    double seconds;
};

// Taking the routine as a template argument gives both implementations the same start, data and
// argument list, so differing bits can only come from the routines.
template <typename Fit>
FitResult run_fit(const Data &d, Fit fit, double lambda1, double lambda2, double tau,
                  double tol) {
    const size_t total = static_cast<size_t>(d.L) * d.p * d.p;
    FitResult r{std::vector<double>(total), identity_stack(d.p, d.L),
                std::vector<double>(total), identity_stack(d.p, d.L), 0.0};
    // The clock starts after the four stacks are allocated, so only the fit itself is timed.
    const auto t0 = Clock::now();
    fit(r.om.data(), r.om1.data(), r.si.data(), r.si1.data(), d.S.data(), &lambda1, &lambda2,
        &tau, d.pairs.data(), d.weights.data(), &d.p, &d.L, &d.M, &tol);
    r.seconds = seconds_since(t0);
    return r;
}

// Compares bytes, not values: 0.0 against -0.0 counts as different and a NaN with equal bits as
// the same. The size test comes first because memcmp reads a.size() * 8 bytes from both.
bool same(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 8) == 0;
}

}  // namespace

int main() {
    const double lambda1 = 0.2, lambda2 = 0.1, tau = 0.05, tol = 1e-5;
    std::printf("matrix_grouping, L = 3, complete pairs, lambda = (%g, %g), tau = %g, tol = %g\n",
                lambda1, lambda2, tau, tol);
    std::printf("%5s %10s %10s %8s %6s %11s %11s %9s %9s %12s %12s\n", "p", "fit [s]",
                "literal", "ratio", "bits", "sweep [s]", "lit sweep", "rest", "bookkeep",
                "bookkeep [s]", "literal [s]");
    for (int p : {100, 200, 400}) {
        const Data d = make_data(p, 1000u + p);
        const FitResult fast = run_fit(d, matrix_grouping, lambda1, lambda2, tau, tol);
        // At p = 400 the whole literal fit is skipped and its columns print "-", while its single
        // sweep and its bookkeeping are still timed.
        const bool run_literal = p <= 200;
        FitResult lit{};
        if (run_literal) lit = run_fit(d, literal::matrix_grouping, lambda1, lambda2, tau, tol);
        const bool bits = run_literal && same(fast.om, lit.om) && same(fast.om1, lit.om1) &&
                          same(fast.si, lit.si) && same(fast.si1, lit.si1);

        // One sweep from the all-ones fit (tol = +inf stops after one sweep).
        const double inf = INFINITY;
        // One array serves as both indicator arguments; that works because M equals L here, so
        // both have 3 * p * p entries.
        std::vector<int> ones(static_cast<size_t>(d.L) * p * p, 1);
        // Each call copies the fitted pair before starting the clock, so both routines sweep from
        // the same state and fast stays intact for the bookkeeping below.
        auto one_sweep = [&](auto sub) {
            std::vector<double> om = fast.om1, si = fast.si1;
            const auto t0 = Clock::now();
            sub(om.data(), si.data(), d.S.data(), &lambda1, &lambda2, &tau, d.pairs.data(),
                d.weights.data(), p, d.L, d.M, ones.data(), ones.data(), &inf);
            return seconds_since(t0);
        };
        const double sweep = one_sweep(matrix_grouping_sub);
        const double lit_sweep = one_sweep(literal::matrix_grouping_sub);

        // Inverse bookkeeping of one sweep alone: update_A and update_cov of
        // every column on the fitted pair (row i unchanged keeps it valid).
        std::vector<double> si = fast.si1, amat(static_cast<size_t>(d.L) * (p - 1) * (p - 1)),
                            u(p);
        const auto t0 = Clock::now();
        // The order within a column matters: the first call fills amat and u for column i, and the
        // second rebuilds the inverse from them.
        for (int i = 0; i < p; ++i) {
            vorn::inverse_without_column(si.data(), amat.data(), i, p, d.L, u.data(), nullptr,
                                         nullptr);
            vorn::refresh_inverse(si.data(), fast.om1.data(), amat.data(), i, p, d.L, u.data());
        }
        const double bookkeeping = seconds_since(t0);
        // A fresh copy, since the loop above has updated si in place.
        std::vector<double> si_lit = fast.si1;
        const auto t1 = Clock::now();
        for (int i = 0; i < p; ++i) {
            literal::update_A(si_lit.data(), amat.data(), i, p, d.L);
            literal::update_cov(si_lit.data(), fast.om1.data(), amat.data(), i, p, d.L);
        }
        const double lit_bookkeeping = seconds_since(t1);
        // The rest is a difference of two separate timings: a sweep of 0.5 s with 0.1 s of
        // bookkeeping gives 80% and 20%, and noise could push it below zero. substr cuts digits
        // without rounding, so a ratio of 3.456789 prints as 3.456.
        std::printf("%5d %10.3f %10s %8s %6s %11.4f %11.4f %8.0f%% %8.0f%% %12.5f %12.5f\n", p,
                    fast.seconds,
                    run_literal ? std::to_string(lit.seconds).substr(0, 8).c_str() : "-",
                    run_literal ? std::to_string(lit.seconds / fast.seconds).substr(0, 5).c_str()
                                : "-",
                    run_literal ? (bits ? "same" : "DIFF") : "-", sweep, lit_sweep,
                    100.0 * (sweep - bookkeeping) / sweep, 100.0 * bookkeeping / sweep,
                    bookkeeping, lit_bookkeeping);
    }
    return 0;
}
