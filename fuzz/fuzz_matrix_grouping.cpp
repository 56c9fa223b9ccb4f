// Host entry point matrix_grouping: one fit with its truncation passes on
// decoded shapes (2 <= p <= 12, L <= 5, M <= 10) and data. A quarter of the
// inputs are hostile (p <= 5, L <= 3, M <= 4): covariances with negative,
// zero or NaN variances, mismatched or indefinite starting pairs, levels,
// weights, tau and tolerance of any value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "vorn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    // Non-finite data make every loop run to its limit: hostile inputs keep
    // to smaller shapes.
    in.set_hostile(in.byte() >= 192);
    const bool big = !in.hostile();
    const int p = in.count(2, big ? 12 : 5);
    const int L = in.count(1, big ? 5 : 3);
    const int M = in.count(0, big ? 10 : 4);
    const std::size_t lpp = static_cast<std::size_t>(L) * p * p;

    std::vector<double> s;
    fuzz::covariance_stack(in, p, L, s);
    std::vector<double> omega_l1(lpp), sigma_l1(lpp);
    fuzz::starting_pair(in, p, L, omega_l1.data(), sigma_l1.data());
    const std::vector<GraphPair> pairs = fuzz::pair_list(in, L, M);
    const std::vector<double> w = fuzz::weights(in, L);
    const double lambda1 = fuzz::level(in), lambda2 = fuzz::level(in);
    const double tau = in.byte() < 224 ? (in.byte() % 64) / 16.0 : in.real();
    const double tol = in.tolerance(true);

    std::vector<double> omega(lpp), sigma(lpp);
    fuzz::Input fill(data, size);
    omega.assign(lpp, fill.real());  // content on entry is ignored
    sigma.assign(lpp, fill.real());
    const std::vector<double> s0 = s, w0 = w;
    if (std::getenv("VORN_FUZZ_DESCRIBE")) {
        std::printf("hostile=%d p=%d L=%d M=%d lambda1=%g lambda2=%g tau=%g tol=%g\n",
                    in.hostile(), p, L, M, lambda1, lambda2, tau, tol);
        fuzz::print("S", s);
        fuzz::print("omega_l1", omega_l1);
        fuzz::print("sigma_l1", sigma_l1);
        fuzz::print("weights", w);
        for (const GraphPair &pr : pairs) std::printf("pair %d %d\n", pr.first, pr.second);
        std::fflush(stdout);
    }

    matrix_grouping(omega.data(), omega_l1.data(), sigma.data(), sigma_l1.data(), s.data(),
                    &lambda1, &lambda2, &tau, pairs.data(), w.data(), &p, &L, &M, &tol);
    FUZZ_CHECK(std::memcmp(s.data(), s0.data(), lpp * sizeof(double)) == 0);
    FUZZ_CHECK(std::memcmp(w.data(), w0.data(), L * sizeof(double)) == 0);
    return 0;
}
