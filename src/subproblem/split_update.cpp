// Split-variable updates of the coordinate descent: after a full sweep every
// coordinate of every pair, after an active sweep only the union of the
// pair's two active lists (build_unions). Each entry is the textbook form:
// w = 0, w += rho * beta_f, w += (-rho) * beta_s, w += 1 * u (the daxpy steps),
// then z = soft_thred(w, fuse_w, rho), the tail written once as split_value
// (coefficient_update.h).
//
// Only the second daxpy's rounding depends on whether the BLAS fuses its
// multiply-add, so it stays a BLAS call on the whole vector; the other steps
// are done here, with the same value in every case:
// - a daxpy into +0 gives round(a x + 0) fused or fl(0 + fl(a x)) not: the
//   same number unless a x is nonzero but rounds to zero (|a x| <= 2^-1075),
//   where the fused form keeps the product's sign; both give +0 for an exact
//   zero product, and daxpy does nothing for a == 0;
// - adding 1 * u is fl(w + u) in both forms;
// - z does not depend on the sign of a zero w, nor on which NaN a NaN w is
//   (both give the zero (0 * -1) / rho), so z is the same bit for bit.
//
// After an active sweep: outside the active lists of both its graphs,
// beta_f[j] and beta_s[j] are zeros that the active sweeps do not touch, so
// w[j] = 0 + rho * beta_f[j] and the daxpy step give the same value as in the
// update after the full sweep, and z[j] keeps the value that update gave it
// (u, the thresholds and rho do not change within a call). Only the union of
// the two lists is recomputed; the daxpy step is still called on the whole
// vector, so each entry is formed exactly as in the full update.
#include <cstddef>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kernel/blas_lapack.h"
#include "subproblem/descent.h"

namespace vorn {

namespace {

// Pair m's vectors in its split update.
struct PairVectors {
    const double *first, *second;  // beta_f, beta_s
    const double *mult, *threshold;
    double *split;
};

inline PairVectors pair_vectors(const DescentCall &c, std::ptrdiff_t m) noexcept {
    const std::ptrdiff_t n = c.n;
    return PairVectors{c.beta + static_cast<std::ptrdiff_t>(c.pairs[m].first) * n,
                       c.beta + static_cast<std::ptrdiff_t>(c.pairs[m].second) * n,
                       c.mult + m * n, c.fuse_w + m * n, c.split + m * n};
}

// The second daxpy step, w += (-rho) * beta_s, a BLAS call on the whole vector.
inline void subtract_second(const DescentCall &c, const double *second, double *w) noexcept {
    const int n32 = static_cast<int>(c.n), one = 1;
    const double minus_rho = -c.rho;
    daxpy_(&n32, &minus_rho, second, &one, w, &one);
}

}  // namespace

void split_update(const DescentCall &c) noexcept {
    const std::ptrdiff_t n = c.n;
    const double rho = c.rho;
    double *const w = c.ws.w.data();
    for (std::ptrdiff_t m = 0; m < c.M; ++m) {
        const PairVectors v = pair_vectors(c, m);
        if (rho != 0.0) {
            for (std::ptrdiff_t j = 0; j < n; ++j) w[j] = 0.0 + rho * v.first[j];
        } else {
            for (std::ptrdiff_t j = 0; j < n; ++j) w[j] = 0.0;
        }
        subtract_second(c, v.second, w);
        const double *const u = v.mult;
        const double *const threshold = v.threshold;
        double *const z = v.split;
        std::ptrdiff_t j = 0;
#if defined(__SSE2__)
        // Two entries at a time, in each lane the operations of split_value:
        // the sign is selected without a branch (it is unpredictable; negation
        // flips the sign bit as -wu does, selections are bitwise), and the
        // division is done only for the few entries that are not clipped.
        const __m128d zero2 = _mm_setzero_pd();
        const __m128d sign_bit = _mm_set1_pd(-0.0);
        const __m128d zp2 = _mm_set1_pd(c.zeros.positive), zn2 = _mm_set1_pd(c.zeros.negative);
        for (; j + 2 <= n; j += 2) {
            const __m128d wj = _mm_add_pd(_mm_loadu_pd(w + j), _mm_loadu_pd(u + j));
            const __m128d positive = _mm_cmpgt_pd(wj, zero2);
            const __m128d negated = _mm_xor_pd(wj, sign_bit);
            const __m128d chosen =
                _mm_or_pd(_mm_and_pd(positive, wj), _mm_andnot_pd(positive, negated));
            const __m128d shrunk = _mm_sub_pd(chosen, _mm_loadu_pd(threshold + j));
            _mm_storeu_pd(z + j,
                          _mm_or_pd(_mm_and_pd(positive, zp2), _mm_andnot_pd(positive, zn2)));
            const int unclipped = _mm_movemask_pd(_mm_cmpgt_pd(shrunk, zero2));
            if (unclipped != 0) {
                const int sign_mask = _mm_movemask_pd(positive);
                double lanes[2];
                _mm_storeu_pd(lanes, shrunk);
                for (int q = 0; q < 2; ++q)
                    if (unclipped & (1 << q))
                        z[j + q] = (lanes[q] * ((sign_mask >> q) & 1 ? 1.0 : -1.0)) / rho;
            }
        }
#endif
        for (; j < n; ++j) z[j] = split_value(w[j] + u[j], threshold[j], rho, c.zeros);
    }
}

void build_unions(const DescentCall &c) noexcept {
    const std::ptrdiff_t n = c.n;
    const int *const active = c.ws.active.data();
    const std::ptrdiff_t *const active_count = c.ws.active_count.data();
    for (std::ptrdiff_t m = 0; m < c.M; ++m) {
        const std::ptrdiff_t f = c.pairs[m].first, s = c.pairs[m].second;
        const int *const af = active + f * n, *const as = active + s * n;
        const std::ptrdiff_t nf = active_count[f], ns = active_count[s];
        int *const out = c.ws.pair_union.data() + m * n;
        std::ptrdiff_t a = 0, b = 0, u = 0;
        while (a < nf || b < ns) {
            int j;
            if (b >= ns || (a < nf && af[a] < as[b])) {
                j = af[a++];
            } else if (a >= nf || as[b] < af[a]) {
                j = as[b++];
            } else {
                j = af[a++];
                ++b;
            }
            out[u++] = j;
        }
        c.ws.union_count[m] = u;
    }
}

void active_split_update(const DescentCall &c) noexcept {
    const double rho = c.rho;
    double *const w = c.ws.w.data();
    for (std::ptrdiff_t m = 0; m < c.M; ++m) {
        const PairVectors v = pair_vectors(c, m);
        const int *const list = c.ws.pair_union.data() + m * c.n;
        const std::ptrdiff_t count = c.ws.union_count[m];
        if (rho != 0.0) {
            for (std::ptrdiff_t e = 0; e < count; ++e) w[list[e]] = 0.0 + rho * v.first[list[e]];
        } else {
            for (std::ptrdiff_t e = 0; e < count; ++e) w[list[e]] = 0.0;
        }
        subtract_second(c, v.second, w);
        for (std::ptrdiff_t e = 0; e < count; ++e) {
            const std::ptrdiff_t j = list[e];
            v.split[j] = split_value(w[j] + v.mult[j], v.threshold[j], rho, c.zeros);
        }
    }
}

}  // namespace vorn
