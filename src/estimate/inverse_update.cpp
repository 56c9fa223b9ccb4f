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
// into fused multiply-adds is off for the whole library).
__attribute__((always_inline)) inline void without_column_body(
    const double *sigma, double *amat, index_t col, index_t p, index_t L, double *scaled,
    unsigned char *finite, double *abs_max) noexcept {
    const index_t n = p - 1;
    for (index_t k = 0; k < L; ++k) {
        const double *S = sigma + k * p * p;
        double *A = amat + k * n * n;
        const double *srow = S + col * p;  // row i of Sigma_k; column i is not read
        const double r = 1.0 / srow[col];
        // S[i][l^] * r, the same product for every row j.
        for (index_t l = 0; l < col; ++l) scaled[l] = srow[l] * r;
        for (index_t l = col; l < n; ++l) scaled[l] = srow[l + 1] * r;
        bool all_finite = true;
        double largest = 0.0;
        for (index_t j = 0; j < n; ++j) {
            const index_t jf = j < col ? j : j + 1;
            const double *Sj = S + jf * p;
            const double sj = srow[jf];
            double *Aj = A + j * n;
            // A[j][l] = S[j^][l^] - (S[i][l^] * r) * S[i][j^]
            for (index_t l = 0; l < col; ++l) Aj[l] = Sj[l] - scaled[l] * sj;
            for (index_t l = col; l < n; ++l) Aj[l] = Sj[l + 1] - scaled[l] * sj;
            // The row is still in cache: the subproblem's finiteness check
            // and largest magnitude cost less here than in a later pass.
            if (finite != nullptr && all_finite) {
                double row_largest = 0.0;
                if (finite_and_largest(Aj, n, &row_largest)) {
                    if (row_largest > largest) largest = row_largest;
                } else {
                    all_finite = false;
                }
            }
        }
        if (finite != nullptr) {
            finite[k] = all_finite ? 1 : 0;
            abs_max[k] = all_finite ? largest : 0.0;
        }
    }
}

__attribute__((always_inline)) inline void refresh_body(double *sigma, const double *omega,
                                                        const double *amat, index_t col,
                                                        index_t p, index_t L, double *u,
                                                        const unsigned char *finite) noexcept {
    const index_t n = p - 1;
    for (index_t k = 0; k < L; ++k) {
        double *S = sigma + k * p * p;
        const double *A = amat + k * n * n;
        const double *orow = omega + k * p * p + col * p;  // row i of the new Omega_k
        double c = orow[col];

        // u = A' w with w = row i of Omega_k off the diagonal: rows of A are
        // added scaled by w_l in ascending l, which sums every u_j over l in
        // ascending order from 0.0, the element-wise order. With A_k finite
        // a zero w_l adds a zero product, which leaves u_j as it is (u_j
        // starts at +0.0 and so is never -0.0): that row is skipped.
        const bool skip_zeros = finite != nullptr && finite[k] != 0;
        for (index_t j = 0; j < n; ++j) u[j] = 0.0;
        for (index_t l = 0; l < n; ++l) {
            const double wl = orow[l < col ? l : l + 1];
            if (skip_zeros && wl == 0.0) continue;
            const double *Al = A + l * n;
            for (index_t j = 0; j < n; ++j) u[j] = u[j] + Al[j] * wl;
        }
        // Schur complement omega_ii - w' A w, one subtraction per term.
        for (index_t l = 0; l < n; ++l) c = c - orow[l < col ? l : l + 1] * u[l];

        const double d = 1.0 / c;
        double *srow = S + col * p;
        srow[col] = d;
        for (index_t m = 0; m < n; ++m) {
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
}

void without_column_plain(const double *sigma, double *amat, index_t col, index_t p, index_t L,
                          double *scaled, unsigned char *finite, double *abs_max) noexcept {
    without_column_body(sigma, amat, col, p, L, scaled, finite, abs_max);
}

void refresh_plain(double *sigma, const double *omega, const double *amat, index_t col,
                   index_t p, index_t L, double *u, const unsigned char *finite) noexcept {
    refresh_body(sigma, omega, amat, col, p, L, u, finite);
}

using WithoutColumn = void (*)(const double *, double *, index_t, index_t, index_t, double *,
                               unsigned char *, double *) noexcept;
using Refresh = void (*)(double *, const double *, const double *, index_t, index_t, index_t,
                         double *, const unsigned char *) noexcept;

#if defined(__x86_64__) && defined(__GNUC__)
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

// The same elements as without_column_body, with the finiteness check and
// largest magnitude taken while each row is formed.
__attribute__((target("avx"))) void without_column_avx(const double *sigma, double *amat,
                                                        index_t col, index_t p, index_t L,
                                                        double *scaled, unsigned char *finite,
                                                        double *abs_max) noexcept {
    const index_t n = p - 1;
    for (index_t k = 0; k < L; ++k) {
        const double *S = sigma + k * p * p;
        double *A = amat + k * n * n;
        const double *srow = S + col * p;
        const double r = 1.0 / srow[col];
        for (index_t l = 0; l < col; ++l) scaled[l] = srow[l] * r;
        for (index_t l = col; l < n; ++l) scaled[l] = srow[l + 1] * r;
        __m256d largest = _mm256_setzero_pd();
        __m256d ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        double largest1 = 0.0;
        bool ok1 = true;
        for (index_t j = 0; j < n; ++j) {
            const index_t jf = j < col ? j : j + 1;
            const double *Sj = S + jf * p;
            const double sj = srow[jf];
            double *Aj = A + j * n;
            without_column_run(Aj, Sj, scaled, sj, 0, col, 0, largest, ok, largest1, ok1);
            without_column_run(Aj, Sj, scaled, sj, col, n, 1, largest, ok, largest1, ok1);
        }
        if (finite != nullptr) {
            double lanes[4], oks[4];
            _mm256_storeu_pd(lanes, largest);
            _mm256_storeu_pd(oks, ok);
            bool all_finite = ok1;
            double m = largest1;
            for (int q = 0; q < 4; ++q) {
                std::uint64_t bits;
                std::memcpy(&bits, &oks[q], sizeof bits);
                all_finite = all_finite && bits != 0;
                m = lanes[q] > m ? lanes[q] : m;
            }
            finite[k] = all_finite ? 1 : 0;
            abs_max[k] = all_finite ? m : 0.0;
        }
    }
}

__attribute__((target("avx"))) void refresh_avx(double *sigma, const double *omega,
                                                 const double *amat, index_t col, index_t p,
                                                 index_t L, double *u,
                                                 const unsigned char *finite) noexcept {
    refresh_body(sigma, omega, amat, col, p, L, u, finite);
}

const bool kAvx = cpu_has_avx();
const WithoutColumn without_column_impl = kAvx ? without_column_avx : without_column_plain;
const Refresh refresh_impl = kAvx ? refresh_avx : refresh_plain;
#else
const WithoutColumn without_column_impl = without_column_plain;
const Refresh refresh_impl = refresh_plain;
#endif

}  // namespace

void inverse_without_column(const double *sigma, double *amat, index_t col, index_t p,
                            index_t L, double *scaled, unsigned char *finite,
                            double *abs_max) noexcept {
    if (p <= 1 || L <= 0 || col < 0 || col >= p) return;
    without_column_impl(sigma, amat, col, p, L, scaled, finite, abs_max);
}

void refresh_inverse(double *sigma, const double *omega, const double *amat,
                     index_t col, index_t p, index_t L, double *u,
                     const unsigned char *finite) noexcept {
    if (p <= 0 || L <= 0 || col < 0 || col >= p) return;
    refresh_impl(sigma, omega, amat, col, p, L, u, finite);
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
