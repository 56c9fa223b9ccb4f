// One-column inverse bookkeeping: from Sigma = Omega^-1, the inverse of Omega
// without row/column i (before the column changes), and the new Sigma after
// row/column i of Omega changed. O(L p^2), no factorisation.
//
// Both loops run row by row over contiguous memory; every element is formed
// with exactly the operations, in exactly the order, of the element-wise
// formulas, so vectorising across a row does not change any bit.
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "estimate/estimate.h"
#include "kernel/cpu_features.h"
#include "kernel/dense_kernels.h"
#include "kernel/host_counts.h"

namespace vorn {

namespace {

// The loops, compiled once for the baseline instruction set and once with
// 256-bit vectors (the same operations per element either way; contraction
// into fused multiply-adds is off for the whole library). Each works on a
// range of rows (or of entries of u) of one graph, so that the threaded
// bookkeeping can share a graph out in bands: a row is formed by the same
// operations whichever band holds it.

// S[i][l^] * r with r = 1 / S[i][i]: the same product for every row of A_k.
// srow is row i of Sigma_k; column i is not read.
__attribute__((always_inline)) inline void scaled_from_row(const double *srow, index_t col,
                                                           index_t p,
                                                           double *scaled) noexcept {
    const index_t n = p - 1;
    const double r = 1.0 / srow[col];
    for (index_t l = 0; l < col; ++l) scaled[l] = srow[l] * r;
    for (index_t l = col; l < n; ++l) scaled[l] = srow[l + 1] * r;
}

__attribute__((always_inline)) inline void scaled_body(const double *S, index_t col,
                                                       index_t p, double *scaled) noexcept {
    scaled_from_row(S + col * p, col, p, scaled);
}

__attribute__((always_inline)) inline void without_rows_body(
    const double *S, double *A, const double *scaled, index_t col, index_t p, index_t from,
    index_t to, bool *finite, double *largest) noexcept {
    const index_t n = p - 1;
    const double *srow = S + col * p;
    bool all_finite = finite != nullptr && *finite;
    double m = finite != nullptr ? *largest : 0.0;
    for (index_t j = from; j < to; ++j) {
        const index_t jf = j < col ? j : j + 1;
        const double *Sj = S + jf * p;
        const double sj = srow[jf];
        double *Aj = A + j * n;
        // A[j][l] = S[j^][l^] - (S[i][l^] * r) * S[i][j^]
        for (index_t l = 0; l < col; ++l) Aj[l] = Sj[l] - scaled[l] * sj;
        for (index_t l = col; l < n; ++l) Aj[l] = Sj[l + 1] - scaled[l] * sj;
        // The row is still in cache: the subproblem's finiteness check
        // and largest magnitude cost less here than in a later pass.
        if (all_finite) {
            double row_largest = 0.0;
            if (finite_and_largest(Aj, n, &row_largest)) {
                if (row_largest > m) m = row_largest;
            } else {
                all_finite = false;
            }
        }
    }
    if (finite != nullptr) {
        *finite = all_finite;
        *largest = m;
    }
}

// u[from, to) = (A' w)[from, to) with w = row i of Omega_k off the diagonal:
// rows of A are added scaled by w_l in ascending l, which sums every u_j
// over l in ascending order from 0.0, the element-wise order. With A_k
// finite a zero w_l adds a zero product, which leaves u_j as it is (u_j
// starts at +0.0 and so is never -0.0): that row is skipped.
__attribute__((always_inline)) inline void refresh_u_body(const double *orow, const double *A,
                                                          index_t col, index_t p, double *u,
                                                          index_t from, index_t to,
                                                          bool skip_zeros) noexcept {
    const index_t n = p - 1;
    for (index_t j = from; j < to; ++j) u[j] = 0.0;
    for (index_t l = 0; l < n; ++l) {
        const double wl = orow[l < col ? l : l + 1];
        if (skip_zeros && wl == 0.0) continue;
        const double *Al = A + l * n;
        for (index_t j = from; j < to; ++j) u[j] = u[j] + Al[j] * wl;
    }
}

// Rows m in [from, to) of the new Sigma_k, with entry m of its row and
// column i; the band holding row 0 also writes the diagonal d.
__attribute__((always_inline)) inline void refresh_rows_body(double *S, const double *A,
                                                             const double *u, double d,
                                                             index_t col, index_t p,
                                                             index_t from,
                                                             index_t to) noexcept {
    const index_t n = p - 1;
    double *srow = S + col * p;
    if (from == 0) srow[col] = d;
    for (index_t m = from; m < to; ++m) {
        const index_t mf = m < col ? m : m + 1;
        const double off = (-u[m]) * d;
        srow[mf] = off;
        double *Sm = S + mf * p;
        Sm[col] = off;
        const double um = u[m];
        const double *Am = A + m * n;
        // S[m^][h^] = (u_h * u_m) * d + A[m][h]
        for (index_t h = 0; h < col; ++h) Sm[h] = (u[h] * um) * d + Am[h];
        for (index_t h = col; h < n; ++h) Sm[h + 1] = (u[h] * um) * d + Am[h];
    }
}

// Row m of A for column i + 1, from row m of A for column i, u and d, in
// place: the entries of row m^ of the new Sigma (m^ the full index of m)
// are formed as refresh_rows_body forms them and used at once, as
// without_rows_body would use them after reading them back. With i + 1
// next to i the reduced indices of the two columns agree except at l = i,
// which is column i of the new Sigma. Row i of the next A comes from row i
// of the new Sigma (the entries -u_l d and the diagonal d); the pivot row
// of the next column (i + 1) is not part of it. next is row i + 1 of the new
// Sigma and scaled the next column's scaled row (fused_next_row).
__attribute__((always_inline)) inline void fused_rows_body(
    double *A, const double *u, double d, const double *next, const double *scaled,
    index_t col, index_t p, index_t from, index_t to, bool *finite, double *largest) noexcept {
    const index_t n = p - 1;
    bool all_finite = finite != nullptr && *finite;
    double m_largest = finite != nullptr ? *largest : 0.0;
    for (index_t m = from; m < to; ++m) {
        double *Am = A + m * n;
        if (m == col) {
            const double sj = next[col];  // the new Sigma's entry (i + 1, i)
            for (index_t l = 0; l < col; ++l) Am[l] = (-u[l]) * d - scaled[l] * sj;
            Am[col] = d - scaled[col] * sj;
            for (index_t l = col + 1; l < n; ++l) Am[l] = (-u[l]) * d - scaled[l] * sj;
        } else {
            const index_t mf = m < col ? m : m + 1;
            const double sj = next[mf], um = u[m];
            for (index_t l = 0; l < col; ++l) Am[l] = ((u[l] * um) * d + Am[l]) - scaled[l] * sj;
            Am[col] = (-um) * d - scaled[col] * sj;
            for (index_t l = col + 1; l < n; ++l)
                Am[l] = ((u[l] * um) * d + Am[l]) - scaled[l] * sj;
        }
        if (all_finite) {
            double row_largest = 0.0;
            if (finite_and_largest(Am, n, &row_largest)) {
                if (row_largest > m_largest) m_largest = row_largest;
            } else {
                all_finite = false;
            }
        }
    }
    if (finite != nullptr) {
        *finite = all_finite;
        *largest = m_largest;
    }
}

void fused_rows_plain(double *A, const double *u, double d, const double *next,
                      const double *scaled, index_t col, index_t p, index_t from, index_t to,
                      bool *finite, double *largest) noexcept {
    fused_rows_body(A, u, d, next, scaled, col, p, from, to, finite, largest);
}
using FusedRows = void (*)(double *, const double *, double, const double *, const double *,
                           index_t, index_t, index_t, index_t, bool *, double *) noexcept;

void without_rows_plain(const double *S, double *A, const double *scaled, index_t col,
                        index_t p, index_t from, index_t to, bool *finite,
                        double *largest) noexcept {
    without_rows_body(S, A, scaled, col, p, from, to, finite, largest);
}
void refresh_u_plain(const double *orow, const double *A, index_t col, index_t p, double *u,
                     index_t from, index_t to, bool skip_zeros) noexcept {
    refresh_u_body(orow, A, col, p, u, from, to, skip_zeros);
}
void refresh_rows_plain(double *S, const double *A, const double *u, double d, index_t col,
                        index_t p, index_t from, index_t to) noexcept {
    refresh_rows_body(S, A, u, d, col, p, from, to);
}

using WithoutRows = void (*)(const double *, double *, const double *, index_t, index_t,
                             index_t, index_t, bool *, double *) noexcept;
using RefreshU = void (*)(const double *, const double *, index_t, index_t, double *, index_t,
                          index_t, bool) noexcept;
using RefreshRows = void (*)(double *, const double *, const double *, double, index_t,
                             index_t, index_t, index_t) noexcept;

#if defined(__x86_64__) && defined(__GNUC__)
// Folds the four lanes' finiteness masks and largest magnitudes, and the
// scalar tail's, into *finite and *largest ("and" and "max": any order
// gives the same value).
__attribute__((target("avx"), always_inline)) inline void merge_lanes(
    __m256d lanes_largest, __m256d ok, double largest1, bool ok1, bool *finite,
    double *largest) noexcept {
    double lanes[4], oks[4];
    _mm256_storeu_pd(lanes, lanes_largest);
    _mm256_storeu_pd(oks, ok);
    bool all_finite = ok1 && *finite;
    double m = largest1 > *largest ? largest1 : *largest;
    for (int q = 0; q < 4; ++q) {
        std::uint64_t bits;
        std::memcpy(&bits, &oks[q], sizeof bits);
        all_finite = all_finite && bits != 0;
        m = lanes[q] > m ? lanes[q] : m;
    }
    *finite = all_finite;
    *largest = m;
}

// A[j][l] = S[j^][l^] - scaled[l] * S[i][j^] for l in [from, to), reading
// S[j^] at l + shift; the magnitudes go into the running maximum and the
// test |a| <= DBL_MAX (false for infinities and NaNs) into ok.
__attribute__((target("avx"), always_inline)) inline void without_column_run(
    double *Aj, const double *Sj, const double *scaled, double sj, index_t from, index_t to,
    index_t shift, __m256d &largest, __m256d &ok, double &largest1, bool &ok1) noexcept {
    const __m256d sj4 = _mm256_set1_pd(sj), sign = _mm256_set1_pd(-0.0),
                  max_finite = _mm256_set1_pd(1.7976931348623157e308);
    index_t l = from;
    for (; l + 4 <= to; l += 4) {
        const __m256d a = _mm256_sub_pd(_mm256_loadu_pd(Sj + l + shift),
                                        _mm256_mul_pd(_mm256_loadu_pd(scaled + l), sj4));
        _mm256_storeu_pd(Aj + l, a);
        const __m256d m = _mm256_andnot_pd(sign, a);
        ok = _mm256_and_pd(ok, _mm256_cmp_pd(m, max_finite, _CMP_LE_OQ));
        largest = _mm256_max_pd(largest, m);
    }
    for (; l < to; ++l) {
        const double a = Sj[l + shift] - scaled[l] * sj;
        Aj[l] = a;
        const double m = std::fabs(a);
        ok1 = ok1 && m <= 1.7976931348623157e308;
        largest1 = m > largest1 ? m : largest1;
    }
}

// The same elements as without_rows_body, with the finiteness check and
// largest magnitude taken while each row is formed (the largest magnitude
// of finite values does not depend on the order they are met in).
__attribute__((target("avx"))) void without_rows_avx(const double *S, double *A,
                                                      const double *scaled, index_t col,
                                                      index_t p, index_t from, index_t to,
                                                      bool *finite, double *largest) noexcept {
    const index_t n = p - 1;
    const double *srow = S + col * p;
    __m256d lanes_largest = _mm256_setzero_pd();
    __m256d ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    double largest1 = 0.0;
    bool ok1 = true;
    for (index_t j = from; j < to; ++j) {
        const index_t jf = j < col ? j : j + 1;
        const double *Sj = S + jf * p;
        const double sj = srow[jf];
        double *Aj = A + j * n;
        without_column_run(Aj, Sj, scaled, sj, 0, col, 0, lanes_largest, ok, largest1, ok1);
        without_column_run(Aj, Sj, scaled, sj, col, n, 1, lanes_largest, ok, largest1, ok1);
    }
    if (finite != nullptr) merge_lanes(lanes_largest, ok, largest1, ok1, finite, largest);
}

__attribute__((target("avx"))) void refresh_u_avx(const double *orow, const double *A,
                                                   index_t col, index_t p, double *u,
                                                   index_t from, index_t to,
                                                   bool skip_zeros) noexcept {
    refresh_u_body(orow, A, col, p, u, from, to, skip_zeros);
}
__attribute__((target("avx"))) void refresh_rows_avx(double *S, const double *A,
                                                      const double *u, double d, index_t col,
                                                      index_t p, index_t from,
                                                      index_t to) noexcept {
    refresh_rows_body(S, A, u, d, col, p, from, to);
}

// a = ((u_l u_m) d + A[m][l]) - scaled[l] sj for l in [from, to) (u_m
// given as um_d = u_m; rows of the new Sigma's row i pass rows = false:
// a = (-u_l) d - scaled[l] sj), with the finiteness test and running
// maximum of without_column_run.
template <bool kFromA>
__attribute__((target("avx"), always_inline)) inline void fused_run(
    double *Am, const double *u, double um, double d, const double *scaled, double sj,
    index_t from, index_t to, __m256d &largest, __m256d &ok, double &largest1,
    bool &ok1) noexcept {
    const __m256d um4 = _mm256_set1_pd(um), d4 = _mm256_set1_pd(d), sj4 = _mm256_set1_pd(sj),
                  sign = _mm256_set1_pd(-0.0),
                  max_finite = _mm256_set1_pd(1.7976931348623157e308);
    index_t l = from;
    for (; l + 4 <= to; l += 4) {
        const __m256d ul = _mm256_loadu_pd(u + l);
        const __m256d s =
            kFromA ? _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(ul, um4), d4),
                                   _mm256_loadu_pd(Am + l))
                   : _mm256_mul_pd(_mm256_xor_pd(ul, sign), d4);
        const __m256d a = _mm256_sub_pd(s, _mm256_mul_pd(_mm256_loadu_pd(scaled + l), sj4));
        _mm256_storeu_pd(Am + l, a);
        const __m256d m = _mm256_andnot_pd(sign, a);
        ok = _mm256_and_pd(ok, _mm256_cmp_pd(m, max_finite, _CMP_LE_OQ));
        largest = _mm256_max_pd(largest, m);
    }
    for (; l < to; ++l) {
        const double s = kFromA ? (u[l] * um) * d + Am[l] : (-u[l]) * d;
        const double a = s - scaled[l] * sj;
        Am[l] = a;
        const double m = std::fabs(a);
        ok1 = ok1 && m <= 1.7976931348623157e308;
        largest1 = m > largest1 ? m : largest1;
    }
}

// The same entries as fused_rows_body (the sign flip of -u_l is the xor of
// its sign bit, as negation is), with the finiteness check and largest
// magnitude taken while each row is formed.
__attribute__((target("avx"))) void fused_rows_avx(double *A, const double *u, double d,
                                                    const double *next, const double *scaled,
                                                    index_t col, index_t p, index_t from,
                                                    index_t to, bool *finite,
                                                    double *largest) noexcept {
    const index_t n = p - 1;
    __m256d lanes_largest = _mm256_setzero_pd();
    __m256d ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    double largest1 = 0.0;
    bool ok1 = true;
    for (index_t m = from; m < to; ++m) {
        double *Am = A + m * n;
        if (m == col) {
            const double sj = next[col];
            fused_run<false>(Am, u, 0.0, d, scaled, sj, 0, col, lanes_largest, ok, largest1, ok1);
            const double a = d - scaled[col] * sj;
            Am[col] = a;
            const double am = std::fabs(a);
            ok1 = ok1 && am <= 1.7976931348623157e308;
            largest1 = am > largest1 ? am : largest1;
            fused_run<false>(Am, u, 0.0, d, scaled, sj, col + 1, n, lanes_largest, ok, largest1,
                             ok1);
        } else {
            const index_t mf = m < col ? m : m + 1;
            const double sj = next[mf], um = u[m];
            fused_run<true>(Am, u, um, d, scaled, sj, 0, col, lanes_largest, ok, largest1, ok1);
            const double a = (-um) * d - scaled[col] * sj;
            Am[col] = a;
            const double am = std::fabs(a);
            ok1 = ok1 && am <= 1.7976931348623157e308;
            largest1 = am > largest1 ? am : largest1;
            fused_run<true>(Am, u, um, d, scaled, sj, col + 1, n, lanes_largest, ok, largest1,
                            ok1);
        }
    }
    if (finite != nullptr) merge_lanes(lanes_largest, ok, largest1, ok1, finite, largest);
}

const bool kAvx = cpu_has_avx();
const FusedRows fused_rows_impl = kAvx ? fused_rows_avx : fused_rows_plain;
const WithoutRows without_rows_impl = kAvx ? without_rows_avx : without_rows_plain;
const RefreshU refresh_u_impl = kAvx ? refresh_u_avx : refresh_u_plain;
const RefreshRows refresh_rows_impl = kAvx ? refresh_rows_avx : refresh_rows_plain;
#else
const FusedRows fused_rows_impl = fused_rows_plain;
const WithoutRows without_rows_impl = without_rows_plain;
const RefreshU refresh_u_impl = refresh_u_plain;
const RefreshRows refresh_rows_impl = refresh_rows_plain;
#endif

}  // namespace

void without_column_scaled(const double *sigma_k, index_t col, index_t p,
                           double *scaled) noexcept {
    scaled_body(sigma_k, col, p, scaled);
}

void without_column_rows(const double *sigma_k, double *amat_k, const double *scaled,
                         index_t col, index_t p, index_t from, index_t to, bool *finite,
                         double *largest) noexcept {
    without_rows_impl(sigma_k, amat_k, scaled, col, p, from, to, finite, largest);
}

void refresh_u(const double *omega_k, const double *amat_k, index_t col, index_t p,
               double *u, index_t from, index_t to, bool skip_zeros) noexcept {
    refresh_u_impl(omega_k + col * p, amat_k, col, p, u, from, to, skip_zeros);
}

// Schur complement omega_ii - w' A w, one subtraction per term.
double refresh_pivot(const double *omega_k, const double *u, index_t col, index_t p) noexcept {
    const index_t n = p - 1;
    const double *orow = omega_k + col * p;
    double c = orow[col];
    for (index_t l = 0; l < n; ++l) c = c - orow[l < col ? l : l + 1] * u[l];
    return 1.0 / c;
}

void refresh_rows(double *sigma_k, const double *amat_k, const double *u, double d,
                  index_t col, index_t p, index_t from, index_t to) noexcept {
    refresh_rows_impl(sigma_k, amat_k, u, d, col, p, from, to);
}

void fused_next_row(const double *amat_k, const double *u, double d, index_t col, index_t p,
                    double *next, double *scaled) noexcept {
    const index_t n = p - 1;
    // Row i + 1 of the new Sigma is row m = i of refresh_rows_body.
    const double *Ai = amat_k + col * n;
    const double um = u[col];
    next[col] = (-um) * d;
    for (index_t h = 0; h < col; ++h) next[h] = (u[h] * um) * d + Ai[h];
    for (index_t h = col; h < n; ++h) next[h + 1] = (u[h] * um) * d + Ai[h];
    scaled_from_row(next, col + 1, p, scaled);
}

void fused_rows(double *amat_k, const double *u, double d, const double *next,
                const double *scaled, index_t col, index_t p, index_t from, index_t to,
                bool *finite, double *largest) noexcept {
    fused_rows_impl(amat_k, u, d, next, scaled, col, p, from, to, finite, largest);
}

void inverse_without_column(const double *sigma, double *amat, index_t col, index_t p,
                            index_t L, double *scaled, unsigned char *finite,
                            double *abs_max) noexcept {
    if (p <= 1 || L <= 0 || col < 0 || col >= p) return;
    const index_t n = p - 1;
    for (index_t k = 0; k < L; ++k) {
        const double *S = sigma + k * p * p;
        scaled_body(S, col, p, scaled);
        bool all_finite = true;
        double largest = 0.0;
        without_rows_impl(S, amat + k * n * n, scaled, col, p, 0, n,
                          finite != nullptr ? &all_finite : nullptr, &largest);
        if (finite != nullptr) {
            finite[k] = all_finite ? 1 : 0;
            abs_max[k] = all_finite ? largest : 0.0;
        }
    }
}

void refresh_inverse(double *sigma, const double *omega, const double *amat,
                     index_t col, index_t p, index_t L, double *u,
                     const unsigned char *finite) noexcept {
    if (p <= 0 || L <= 0 || col < 0 || col >= p) return;
    const index_t n = p - 1;
    for (index_t k = 0; k < L; ++k) {
        const double *O = omega + k * p * p;
        const double *A = amat + k * n * n;
        refresh_u_impl(O + col * p, A, col, p, u, 0, n, finite != nullptr && finite[k] != 0);
        refresh_rows_impl(sigma + k * p * p, A, u, refresh_pivot(O, u, col, p), col, p, 0, n);
    }
}

}  // namespace vorn

extern "C" {

VORN_EXPORT void update_A(const double *sigma, double *amat, int col, int nvar,
                          int ngraph) {
    const vorn::index_t p = vorn::host_count(nvar), L = vorn::host_count(ngraph);
    if (p <= 1 || L == 0) return;  // no coefficient: A_k is empty
    vorn::Buffer<double> scaled(p - 1);
    if (!scaled.ok()) return;
    vorn::inverse_without_column(sigma, amat, col, p, L, scaled.data(), nullptr, nullptr);
}

VORN_EXPORT void update_cov(double *sigma, const double *omega, const double *amat,
                            int col, int nvar, int ngraph) {
    const vorn::index_t p = vorn::host_count(nvar), L = vorn::host_count(ngraph);
    if (p == 0 || L == 0) return;
    vorn::Buffer<double> u(p - 1);
    if (!u.ok()) return;
    vorn::refresh_inverse(sigma, omega, amat, col, p, L, u.data());
}

}  // extern "C"
