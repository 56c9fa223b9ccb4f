// Rank correlations of the columns of a data matrix, and the nonparanormal
// scores of its columns: the rank-based inputs of the nonparanormal fits.
// They read only the data (column-major n x p, as R and Fortran-ordered
// arrays keep it), share the columns or column pairs out over a per-call
// pool, and give the same bits for any thread count: every column and every
// pair is computed as one thread would.
//
// Kendall's tau-b takes O(n log n) per pair: the pairs sorted by the first
// column (ties by the second), the discordant pairs counted as the
// exchanges of a merge sort by the second column. The counts are exact
// integers, and tau-b is formed from them as R's cor(method = "kendall")
// forms it from its O(n^2) sums, so the two agree bit for bit.
// Spearman's rho is the correlation of the average ranks; their centred
// cross-products are exact in double arithmetic (multiples of 1/4, far
// below 2^53), so the order of the BLAS's additions cannot change them.
#ifndef VORN_KERNEL_RANK_CORRELATION_H
#define VORN_KERNEL_RANK_CORRELATION_H

#include <cstddef>

namespace vorn {

enum class RankMethod : int { kendall = 0, spearman = 1 };

// Outcome of a rank computation; the numbers are the host statuses'.
enum class RankStatus : int { done = 0, interrupted = 2, out_of_memory = 3 };

// The polls of a long computation: stop(user) is called on the calling
// thread between rounds of work (every few tens of milliseconds) and stops
// the call when it returns true. Null: never stops.
struct RankRun {
    int threads = 1;
    bool (*stop)(void *user) = nullptr;
    void *user = nullptr;
};

// out (p x p, symmetric, unit diagonal): for i != j the rank correlation of
// columns i and j (Kendall's tau-b, or Spearman's rho), or with skeptic its
// nonparanormal transform, sin(pi/2 tau) or 2 sin(pi/6 rho). A constant
// column gives NaN off the diagonal. x must be finite; n >= 2.
RankStatus rank_correlation(const double *x, std::ptrdiff_t n, std::ptrdiff_t p,
                            RankMethod method, bool skeptic, const RankRun &run,
                            double *out) noexcept;

// Tau-b of two columns by the O(n log n) count (for tests and single pairs).
double kendall_tau_b(const double *x, const double *y, std::ptrdiff_t n) noexcept;

// z (n x p): entry (i, j) = table[h - 2] / s_j, where h = 2 r_ij is twice the
// average rank of x_ij in column j (an integer in [2, 2n]) and s_j the
// standard deviation of column j of the looked-up values, computed as R's
// sd() computes it (a corrected mean and a sum of squares in long double).
// table holds 2n - 1 values, the scores of the ranks 1, 1.5, ..., n.
RankStatus normal_scores(const double *x, std::ptrdiff_t n, std::ptrdiff_t p,
                         const double *table, const RankRun &run, double *z) noexcept;

}  // namespace vorn

#endif
