// Column subproblem: solve_lasso, group_fun and solve_grouping on decoded
// shapes (p <= 12, L <= 5, M <= 10), pair lists with self-pairs and
// duplicates, and arbitrary doubles. The read-only arguments must come back
// unchanged bit for bit.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "vorn.h"

namespace {

// Compares bytes rather than values, so an unchanged NaN passes and a 0.0 turned into -0.0 does
// not. Empty vectors skip memcmp because their data() may be null.
bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// L symmetric n x n blocks: mostly B'B/n + shift (positive definite for a
// positive shift), sometimes arbitrary symmetric entries.
void block_stack(fuzz::Input &in, int n, int L, std::vector<double> &amat) {
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    amat.assign(static_cast<std::size_t>(L) * nn, 0.0);
    for (int k = 0; k < L; ++k) {
        double *a = amat.data() + k * nn;
        // One byte value in eight picks raw entries, which may be NaN or infinite; writing both
        // triangles together keeps the block symmetric.
        if (in.byte() % 8 == 7) {
            for (int i = 0; i < n; ++i)
                for (int j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = in.real();
            continue;
        }
        std::vector<double> b(nn);
        for (double &x : b) x = static_cast<std::int8_t>(in.byte()) / 32.0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double acc = 0.0;
                for (int r = 0; r < n; ++r) acc += b[r * n + i] * b[r * n + j];
                // With n = 0 the loops never run, so this cannot divide by zero.
                a[i * n + j] = acc / n;
            }
        // Usually between 1/64 and 2: a selector byte of 7 gives 8 / 16 / 4 = 0.125. The input
        // keeps its default hostile state in this target, so positive() can also return zero, a
        // negative value or NaN.
        const double shift = in.positive() / 4;
        for (int i = 0; i < n; ++i) a[i * n + i] += shift;
    }
}

void small_reals(fuzz::Input &in, std::vector<double> &v, bool nonnegative) {
    for (double &x : v) {
        x = in.real();
        // One byte value in eight leaves the decoded sign alone. A NaN fails x < 0 and stays NaN.
        // The extra byte is read only when nonnegative is set.
        if (nonnegative && in.byte() < 224) x = x < 0 ? -x : x;
    }
}

}  // namespace

// Decodes one column subproblem, hands it to the routine chosen by the first byte, then compares
// the read-only arguments with copies taken before the call. The data shared by the three routines
// are decoded first, so their bytes mean the same for each choice; the extra arguments of
// solve_lasso follow.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const int op = in.byte() % 3;
    const int p = in.count(1, 12);
    const int L = in.count(1, 5);
    const int M = in.count(0, 10);
    // p = 1 gives n = 0: every vector sized by n is then empty, while quad still holds L entries.
    const int n = p - 1;
    const std::size_t ln = static_cast<std::size_t>(L) * n;
    const std::size_t mn = static_cast<std::size_t>(M) * n;

    std::vector<double> quad(L), lin(ln), amat, lasso_w(ln), fuse_w(mn), beta(ln);
    for (double &q : quad) q = in.byte() < 224 ? in.positive() : in.real();
    small_reals(in, lin, false);
    block_stack(in, n, L, amat);
    small_reals(in, lasso_w, true);
    small_reals(in, fuse_w, true);
    const std::vector<GraphPair> pairs = fuzz::pair_list(in, L, M);
    // Half of the byte values give an exact zero, so an exhausted input starts from beta = 0.
    for (double &b : beta) b = in.byte() < 128 ? 0.0 : in.real();

    const std::vector<double> quad0 = quad, lin0 = lin, amat0 = amat, lasso_w0 = lasso_w,
                              fuse_w0 = fuse_w;
    const std::vector<GraphPair> pairs0 = pairs;

    if (op == 0) {
        std::vector<double> mult(mn), split(mn);
        small_reals(in, mult, false);
        small_reals(in, split, false);
        const double rho = in.byte() < 224 ? in.positive() * 4 : in.real();
        const double cd_tol = in.tolerance(true);
        const std::vector<double> mult0 = mult;
        solve_lasso(beta.data(), mult.data(), split.data(), quad.data(), lin.data(),
                    amat.data(), lasso_w.data(), fuse_w.data(), pairs.data(), &rho, p, L, M,
                    &cd_tol);
        FUZZ_CHECK(same_bits(mult, mult0));
    } else if (op == 1) {
        const std::vector<double> beta0 = beta;
        // volatile forces the otherwise unused result to be stored.
        volatile double f = group_fun(beta.data(), quad.data(), lin.data(), amat.data(),
                                      pairs.data(), lasso_w.data(), fuse_w.data(), p, L, M);
        (void)f;
        FUZZ_CHECK(same_bits(beta, beta0));
    } else {
        solve_grouping(beta.data(), quad.data(), lin.data(), amat.data(), pairs.data(),
                       lasso_w.data(), fuse_w.data(), p, L, M);
    }
    FUZZ_CHECK(same_bits(quad, quad0) && same_bits(lin, lin0) && same_bits(amat, amat0) &&
               same_bits(lasso_w, lasso_w0) && same_bits(fuse_w, fuse_w0));
    FUZZ_CHECK(M == 0 || std::memcmp(pairs.data(), pairs0.data(), M * sizeof(GraphPair)) == 0);
    return 0;
}
