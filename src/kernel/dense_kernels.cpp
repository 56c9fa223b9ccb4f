// The shared dense kernels of kernel/dense_kernels.h: the AVX form of
// add_row and its choice at load time, the finiteness scan and the
// quadratic form on caller scratch.
#include "kernel/dense_kernels.h"

#include <cstdint>
#include <cstring>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "kernel/blas_lapack.h"
#include "kernel/cpu_features.h"
#include "vorn.h"

namespace vorn {

#if defined(__x86_64__) && defined(__GNUC__)
namespace {
// add_row_generic four lanes at a time: the same product and sum per lane.
__attribute__((target("avx"))) void add_row_avx(double *r, double x, const double *row,
                                                 std::ptrdiff_t from, std::ptrdiff_t n) {
    std::ptrdiff_t i = from;
    const __m256d x4 = _mm256_set1_pd(x);
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_pd(r + i, _mm256_add_pd(_mm256_loadu_pd(r + i),
                                              _mm256_mul_pd(x4, _mm256_loadu_pd(row + i))));
    for (; i < n; ++i) r[i] += x * row[i];
}
}  // namespace

const AddRow add_row_impl = cpu_has_avx() ? add_row_avx : add_row_generic;
#endif

// Scans x once: true when every x_i is finite (the exponent field is all ones
// exactly for infinities and NaNs; then adding one unit of the exponent
// carries into the sign bit), and then *largest = max |x_i|.
bool finite_and_largest(const double *x, std::ptrdiff_t count, double *largest) noexcept {
    const std::uint64_t exponent = 0x7ff0000000000000ULL;
    const std::uint64_t unit = 0x0010000000000000ULL;
    std::ptrdiff_t i = 0;
    std::uint64_t bad = 0;
    double m = 0.0;
#if defined(__SSE2__)
    const __m128i exponent2 = _mm_set1_epi64x(static_cast<long long>(exponent));
    const __m128i unit2 = _mm_set1_epi64x(static_cast<long long>(unit));
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    __m128i bad2 = _mm_setzero_si128();
    __m128d m0 = _mm_setzero_pd(), m1 = _mm_setzero_pd();
    for (; i + 4 <= count; i += 4) {
        const __m128d a = _mm_loadu_pd(x + i), b = _mm_loadu_pd(x + i + 2);
        bad2 = _mm_or_si128(
            bad2, _mm_add_epi64(_mm_and_si128(_mm_castpd_si128(a), exponent2), unit2));
        bad2 = _mm_or_si128(
            bad2, _mm_add_epi64(_mm_and_si128(_mm_castpd_si128(b), exponent2), unit2));
        m0 = _mm_max_pd(m0, _mm_and_pd(a, magnitude));
        m1 = _mm_max_pd(m1, _mm_and_pd(b, magnitude));
    }
    std::uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), bad2);
    bad = lanes[0] | lanes[1];
    double ms[2];
    _mm_storeu_pd(ms, _mm_max_pd(m0, m1));
    m = ms[0] > ms[1] ? ms[0] : ms[1];
#endif
    for (; i < count; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        bad |= (bits & exponent) + unit;
        const double a = std::fabs(x[i]);
        m = a > m ? a : m;
    }
    if ((bad >> 63) != 0) return false;
    *largest = m;
    return true;
}

namespace {

thread_local bool own_kernels_here = false;

// t = A x for row-major n x n A, t_j = ((0 + a_j0 x_0) + a_j1 x_1) + ... and
// then 0 + t_j (the reference BLAS's dgemv with alpha 1, beta 0, which
// turns a sum of -0 into +0); four rows side by side, each summed in order.
void own_matrix_vector(int n, const double *A, const double *x, double *t) noexcept {
    const std::ptrdiff_t m = n;
    std::ptrdiff_t j = 0;
    for (; j + 4 <= m; j += 4) {
        const double *a0 = A + j * m, *a1 = a0 + m, *a2 = a1 + m, *a3 = a2 + m;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            const double xi = x[i];
            s0 = s0 + a0[i] * xi;
            s1 = s1 + a1[i] * xi;
            s2 = s2 + a2[i] * xi;
            s3 = s3 + a3[i] * xi;
        }
        t[j] = 0.0 + s0;
        t[j + 1] = 0.0 + s1;
        t[j + 2] = 0.0 + s2;
        t[j + 3] = 0.0 + s3;
    }
    for (; j < m; ++j) {
        const double *a = A + j * m;
        double s = 0.0;
        for (std::ptrdiff_t i = 0; i < m; ++i) s = s + a[i] * x[i];
        t[j] = 0.0 + s;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// own_matrix_vector eight rows at a time: each lane of s0 (rows j..j+3) and
// s1 (rows j+4..j+7) does s = s + a_ji * x_i for i = 0, 1, ... in order,
// the same rounded product and sum as the scalar loop; the 4 x 4 blocks of
// rows are transposed so that a lane meets its row's entries in order.
// Entries i .. i + 3 of rows a0 .. a3 as four columns: c[q] holds entry
// i + q of each row, row r in lane r.
__attribute__((target("avx"))) inline void block_columns(const double *a0, const double *a1,
                                                          const double *a2, const double *a3,
                                                          std::ptrdiff_t i, __m256d *c) {
    const __m256d r0 = _mm256_loadu_pd(a0 + i), r1 = _mm256_loadu_pd(a1 + i),
                  r2 = _mm256_loadu_pd(a2 + i), r3 = _mm256_loadu_pd(a3 + i);
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1),
                  t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    c[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    c[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

__attribute__((target("avx"))) void own_matrix_vector_avx(int n, const double *A,
                                                           const double *x, double *t) {
    const std::ptrdiff_t m = n;
    std::ptrdiff_t j = 0;
    for (; j + 8 <= m; j += 8) {
        const double *a[8];
        for (int r = 0; r < 8; ++r) a[r] = A + (j + r) * m;
        __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
        std::ptrdiff_t i = 0;
        for (; i + 4 <= m; i += 4) {
            __m256d c[4], d[4];
            block_columns(a[0], a[1], a[2], a[3], i, c);
            block_columns(a[4], a[5], a[6], a[7], i, d);
            for (int q = 0; q < 4; ++q) {
                const __m256d xq = _mm256_set1_pd(x[i + q]);
                s0 = _mm256_add_pd(s0, _mm256_mul_pd(c[q], xq));
                s1 = _mm256_add_pd(s1, _mm256_mul_pd(d[q], xq));
            }
        }
        double s[8];
        _mm256_storeu_pd(s, s0);
        _mm256_storeu_pd(s + 4, s1);
        for (; i < m; ++i)
            for (int r = 0; r < 8; ++r) s[r] = s[r] + a[r][i] * x[i];
        for (int r = 0; r < 8; ++r) t[j + r] = 0.0 + s[r];
    }
    for (; j < m; ++j) {
        const double *a = A + j * m;
        double s = 0.0;
        for (std::ptrdiff_t i = 0; i < m; ++i) s = s + a[i] * x[i];
        t[j] = 0.0 + s;
    }
}

using MatrixVector = void (*)(int, const double *, const double *, double *);
const MatrixVector own_matrix_vector_impl =
    cpu_has_avx() ? own_matrix_vector_avx : own_matrix_vector;
#else
constexpr auto own_matrix_vector_impl = own_matrix_vector;
#endif

}  // namespace

bool own_kernels() noexcept { return own_kernels_here; }

OwnKernels::OwnKernels(bool on) noexcept : saved_(own_kernels_here) { own_kernels_here = on; }

OwnKernels::~OwnKernels() { own_kernels_here = saved_; }

double quadratic_form(int n, const double *A, const double *x, double *t) noexcept {
    if (own_kernels_here && n >= kOwnKernelMinSide) {
        own_matrix_vector_impl(n, A, x, t);
    } else {
        const double one = 1.0, zero = 0.0;
        const int inc = 1;
        dgemv_("T", &n, &n, &one, A, &n, x, &inc, &zero, t, &inc, 1);
    }
    return dmat_dot(n, x, t);
}

}  // namespace vorn
