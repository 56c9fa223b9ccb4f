// Estimation steps: update_A / update_cov (one column step), update_lambda
// and one call of the sweep matrix_grouping_sub, on decoded shapes
// (p <= 12, L <= 5, M <= 10) and arbitrary doubles, starting pairs and
// indicator values.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "vorn.h"

namespace {

bool same_bits(const void *a, const void *b, std::size_t bytes) {
    return bytes == 0 || std::memcmp(a, b, bytes) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const int op = in.byte() % 3;
    const int p = in.count(1, 12);
    const int L = in.count(op == 2 ? 1 : 0, 5);
    const int M = in.count(0, 10);
    const std::size_t pp = static_cast<std::size_t>(p) * p;
    const std::size_t lpp = static_cast<std::size_t>(L) * pp;

    // In the sweep, any double can make all 100 sweeps run: such inputs
    // stay small.
    if (op == 2) in.set_hostile(p <= 5 && L <= 3 && M <= 4 && in.flag());
    std::vector<double> omega(lpp), sigma(lpp);
    fuzz::starting_pair(in, p, L, omega.data(), sigma.data());

    if (op == 0) {  // one column step: update_A, new row/column i, update_cov
        const int col = in.count(0, p - 1);
        const std::size_t n = static_cast<std::size_t>(p - 1);
        std::vector<double> amat(L * n * n + 1, 7.0);
        update_A(sigma.data(), amat.data(), col, p, L);
        for (int k = 0; k < L; ++k) {
            double *o = omega.data() + k * pp;
            for (int j = 0; j < p; ++j) {
                if (in.byte() < 128) continue;
                o[col * p + j] = o[j * p + col] = in.real();
            }
        }
        update_cov(sigma.data(), omega.data(), amat.data(), col, p, L);
    } else if (op == 1) {  // indicator update with arbitrary indicator values
        const double tau = in.real();
        const int Lg = L < 1 ? 1 : L;
        const std::vector<GraphPair> pairs = fuzz::pair_list(in, Lg, L < 1 ? 0 : M);
        const int Mv = L < 1 ? 0 : M;
        std::vector<int> lasso(lpp), fuse(static_cast<std::size_t>(Mv) * pp);
        for (int &v : lasso) v = in.byte() < 224 ? 1 - (in.byte() & 1) : in.byte() - 128;
        for (int &v : fuse) v = in.byte() < 224 ? 1 - (in.byte() & 1) : in.byte() - 128;
        const std::vector<int> lasso0 = lasso, fuse0 = fuse;
        int unchanged = static_cast<int>(in.byte()) - 128;
        update_lambda(omega.data(), &tau, pairs.data(), p, L, Mv, lasso.data(), fuse.data(),
                      &unchanged);
        FUZZ_CHECK(unchanged == 0 || unchanged == 1);
        // Only entries holding exactly 0 or 1 may change, and only to 0 or 1.
        for (std::size_t e = 0; e < lasso.size(); ++e)
            FUZZ_CHECK(lasso[e] == lasso0[e] ||
                       ((lasso0[e] == 0 || lasso0[e] == 1) && (lasso[e] == 0 || lasso[e] == 1)));
        for (std::size_t e = 0; e < fuse.size(); ++e)
            FUZZ_CHECK(fuse[e] == fuse0[e] ||
                       ((fuse0[e] == 0 || fuse0[e] == 1) && (fuse[e] == 0 || fuse[e] == 1)));
    } else {  // one sweep call with arbitrary indicator stacks
        if (p < 2) return 0;  // the sweep is built for p >= 2
        std::vector<double> s;
        fuzz::covariance_stack(in, p, L, s);
        const std::vector<GraphPair> pairs = fuzz::pair_list(in, L, M);
        const std::vector<double> w = fuzz::weights(in, L);
        const double lambda1 = fuzz::level(in), lambda2 = fuzz::level(in);
        const double tau = in.real();
        const double tol = in.tolerance(true);
        std::vector<int> lasso(lpp), fuse(static_cast<std::size_t>(M) * pp);
        for (int &v : lasso) v = in.byte() & 1;
        for (int &v : fuse) v = in.byte() & 1;
        const std::vector<double> s0 = s;
        matrix_grouping_sub(omega.data(), sigma.data(), s.data(), &lambda1, &lambda2, &tau,
                            pairs.data(), w.data(), p, L, M, lasso.data(), fuse.data(), &tol);
        FUZZ_CHECK(same_bits(s.data(), s0.data(), s.size() * sizeof(double)));
    }
    return 0;
}
