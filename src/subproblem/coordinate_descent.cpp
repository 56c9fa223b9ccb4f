// Active-set coordinate descent on the augmented function of the column
// subproblem, for fixed multipliers and penalty parameter rho.
//
// Full sweeps screen coordinates whose new value is provably a zero before
// forming their inner sum (see the comment in the full sweep), testing all
// coordinates of a graph at once first.
//
// The arithmetic of every coefficient and split-variable update is the
// textbook one, in its fixed order; what is saved is work and waiting:
// - in a full sweep the inner sum S = sum_i beta_k[i] * A_k[i][j] visits only
//   the coordinates whose coefficient is nonzero. S starts at +0.0 and can
//   never become -0.0, so adding a product of an exact zero and a finite
//   A_k entry never changes it; a graph whose A_k holds a non-finite entry
//   keeps the full sum (0 * inf is NaN);
// - the active sweeps of a pass read copies of the active rows and columns
//   of A_k, made once per pass (same values, same bits), continue each sum
//   from a partial sum of its already-updated terms, and run the entries of
//   different graphs side by side from precomputed records;
// - the split-variable update after an active sweep touches only the
//   coordinates the sweep can have moved;
// - all scratch is obtained once per call.
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "kernel/blas_lapack.h"
#include "kernel/cpu_features.h"
#include "kernel/dense_kernels.h"
#include "kernel/scalar_ops.h"
#include "subproblem/subproblem.h"

namespace vorn {

namespace {

constexpr int kChains = 4;

constexpr double kMaxFinite = 1.7976931348623157e308;
constexpr double kInfinity = HUGE_VAL;

#if defined(__x86_64__) && defined(__GNUC__)
const bool kAvx = cpu_has_avx();
#endif

// A pair term of one graph in a full sweep: the other graph's coefficients,
// the pair's split variables and its multipliers, to be read at coordinate j.
struct PairBase {
    const double *other, *split, *mult;
};

// The screened full sweep of one graph with finite A_k, from the state set up
// by the caller (see the comment there).
struct ScreenedSweep {
    double *b;                     // beta_k
    const double *A;               // A_k
    std::ptrdiff_t n;
    const double *lin, *lasso;     // graph k's linear terms and lasso weights
    double quad, degree_rho, rho;  // q_k, D_k rho
    const PairBase *pair;          // pairs as first, then as second
    int first, second;
    int *act;                      // active list being built
    const int *old_nonzero;        // nonzero coordinates at the start
    std::ptrdiff_t nold;
    double *rk, *refk;             // r and the reference coefficients
    double amax, qk, level;
    double *mass;                  // reference mass and term count
    std::ptrdiff_t *terms;
    double drift;
    double lasso_max;              // largest lasso weight of the graph
    int *work;                     // n: coordinates left after the first test
    unsigned char *code;           // n: their verdicts
    const double *diag;            // A_k[j][j]
    unsigned char *vcode;          // n: the first test of every coordinate
    double *vzero;                 // n: the zero it gives
    bool screen;
    std::ptrdiff_t na;             // out: active list length
    bool pattern_changed;          // out: some coefficient moved between zero and nonzero
};

// The bound on |S - r[j]| (see the caller's comment); rounding of the drift
// sum (fewer than 2^30 terms) is covered by the factor 1 + 2^-20.
inline double screening_bound(const ScreenedSweep &w) {
    const double terms = static_cast<double>(*w.terms + w.n);
    const double magnitude = (*w.mass + w.drift) * w.amax;
    if (!(magnitude <= 0x1p1000)) return kInfinity;
    return magnitude * ((4.0 * terms + 16.0) * 0x1p-52) + (terms + 2.0) * 0x1p-1072 +
           (w.drift * w.amax) * (1.0 + 0x1p-20);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The first test of screened_sweep for coordinates 0 .. n - 1, four at a
// time: in every lane the operations of its scalar form for the two ends
// r[j] - width and r[j] + width, and for a screened coordinate its zero
// (+-0) / d. The last n mod 4 coordinates are left to the caller.
__attribute__((target("avx"))) void first_test_avx(const ScreenedSweep &w, double width) {
    const std::ptrdiff_t n = w.n;
    const __m256d quad = _mm256_set1_pd(w.quad), rho = _mm256_set1_pd(w.rho),
                  width4 = _mm256_set1_pd(width), degree_rho = _mm256_set1_pd(w.degree_rho),
                  sign = _mm256_set1_pd(-0.0), zero = _mm256_setzero_pd(),
                  max_finite = _mm256_set1_pd(kMaxFinite);
    const PairBase *const pair = w.pair;
    const int first = w.first, second = w.second;
    for (std::ptrdiff_t j = 0; j + 4 <= n; j += 4) {
        const __m256d r = _mm256_loadu_pd(w.rk + j), ajj = _mm256_loadu_pd(w.diag + j);
        const __m256d ab = _mm256_mul_pd(ajj, _mm256_loadu_pd(w.b + j));
        __m256d lo = _mm256_mul_pd(_mm256_sub_pd(_mm256_sub_pd(r, width4), ab), quad);
        __m256d hi = _mm256_mul_pd(_mm256_sub_pd(_mm256_add_pd(r, width4), ab), quad);
        for (int e = 0; e < first; ++e) {
            const __m256d x = _mm256_mul_pd(
                _mm256_add_pd(_mm256_loadu_pd(pair[e].other + j), _mm256_loadu_pd(pair[e].split + j)),
                rho);
            const __m256d u = _mm256_loadu_pd(pair[e].mult + j);
            lo = _mm256_add_pd(_mm256_sub_pd(lo, x), u);
            hi = _mm256_add_pd(_mm256_sub_pd(hi, x), u);
        }
        for (int e = first; e < first + second; ++e) {
            const __m256d x = _mm256_mul_pd(
                _mm256_sub_pd(_mm256_loadu_pd(pair[e].other + j), _mm256_loadu_pd(pair[e].split + j)),
                rho);
            const __m256d u = _mm256_loadu_pd(pair[e].mult + j);
            lo = _mm256_sub_pd(_mm256_sub_pd(lo, x), u);
            hi = _mm256_sub_pd(_mm256_sub_pd(hi, x), u);
        }
        const __m256d lin = _mm256_loadu_pd(w.lin + j);
        lo = _mm256_xor_pd(_mm256_add_pd(lo, lin), sign);
        hi = _mm256_xor_pd(_mm256_add_pd(hi, lin), sign);
        const __m256d lam = _mm256_loadu_pd(w.lasso + j), neg_lam = _mm256_xor_pd(lam, sign);
        const __m256d finite =
            _mm256_and_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign, lo), max_finite, _CMP_LE_OQ),
                          _mm256_cmp_pd(_mm256_andnot_pd(sign, hi), max_finite, _CMP_LE_OQ));
        const __m256d up = _mm256_and_pd(
            finite, _mm256_and_pd(
                        _mm256_and_pd(_mm256_cmp_pd(lo, zero, _CMP_GT_OQ),
                                      _mm256_cmp_pd(lo, lam, _CMP_LE_OQ)),
                        _mm256_and_pd(_mm256_cmp_pd(hi, zero, _CMP_GT_OQ),
                                      _mm256_cmp_pd(hi, lam, _CMP_LE_OQ))));
        const __m256d down = _mm256_and_pd(
            finite, _mm256_and_pd(
                        _mm256_and_pd(_mm256_cmp_pd(lo, zero, _CMP_LE_OQ),
                                      _mm256_cmp_pd(lo, neg_lam, _CMP_GE_OQ)),
                        _mm256_and_pd(_mm256_cmp_pd(hi, zero, _CMP_LE_OQ),
                                      _mm256_cmp_pd(hi, neg_lam, _CMP_GE_OQ))));
        const int up_bits = _mm256_movemask_pd(up), down_bits = _mm256_movemask_pd(down);
        // (+0 where up, -0 elsewhere) / d, the division of the scalar form.
        const __m256d d = _mm256_add_pd(_mm256_mul_pd(quad, ajj), degree_rho);
        _mm256_storeu_pd(w.vzero + j, _mm256_div_pd(_mm256_andnot_pd(up, sign), d));
        for (int q = 0; q < 4; ++q)
            w.vcode[j + q] = static_cast<unsigned char>(
                (up_bits >> q) & 1 ? 1 : ((down_bits >> q) & 1 ? 2 : 0));
    }
}

#endif

void screened_sweep(ScreenedSweep &w) {
    double *const b = w.b;
    const double *const A = w.A;
    const std::ptrdiff_t n = w.n;
    const double rho = w.rho, quad = w.quad;
    const PairBase *const pair = w.pair;
    const int first = w.first, second = w.second;
    int *const act = w.act;
    const int *const old_nonzero = w.old_nonzero;
    const std::ptrdiff_t nold = w.nold;
    // Numerator from the inner sum S, the textbook operations in order.
    auto numerator = [&](std::ptrdiff_t j, double S, double ajj) {
        double g = (S - ajj * b[j]) * quad;
        for (int e = 0; e < first; ++e)
            g = (g - (pair[e].other[j] + pair[e].split[j]) * rho) + pair[e].mult[j];
        for (int e = first; e < first + second; ++e)
            g = (g - (pair[e].other[j] - pair[e].split[j]) * rho) - pair[e].mult[j];
        return -(g + w.lin[j]);
    };
    // The screening test of coordinate j for sums in [r[j] - width, r[j] +
    // width]: 1 or 2 when the new value is +0 or -0 for all of them, else 0.
    auto verdict = [&](std::ptrdiff_t j, double width) -> int {
        const double ajj = A[j * n + j], lambda = w.lasso[j];
#if defined(__SSE2__)
        // Both ends at once, lane 0 the lower: the same operations as
        // numerator() in each lane, and the test without branches on the
        // data: both ends finite and in (0, lambda], or both in [-lambda, 0].
        const double r = w.rk[j];
        __m128d g = _mm_set_pd(r + width, r - width);
        g = _mm_mul_pd(_mm_sub_pd(g, _mm_set1_pd(ajj * b[j])), _mm_set1_pd(quad));
        for (int e = 0; e < first; ++e) {
            const double x = (pair[e].other[j] + pair[e].split[j]) * rho;
            g = _mm_add_pd(_mm_sub_pd(g, _mm_set1_pd(x)), _mm_set1_pd(pair[e].mult[j]));
        }
        for (int e = first; e < first + second; ++e) {
            const double x = (pair[e].other[j] - pair[e].split[j]) * rho;
            g = _mm_sub_pd(_mm_sub_pd(g, _mm_set1_pd(x)), _mm_set1_pd(pair[e].mult[j]));
        }
        g = _mm_xor_pd(_mm_add_pd(g, _mm_set1_pd(w.lin[j])), _mm_set1_pd(-0.0));
        const __m128d zero = _mm_setzero_pd(), lam = _mm_set1_pd(lambda);
        const __m128d finite =
            _mm_cmple_pd(_mm_andnot_pd(_mm_set1_pd(-0.0), g), _mm_set1_pd(kMaxFinite));
        const __m128d above = _mm_and_pd(_mm_cmpgt_pd(g, zero), _mm_cmple_pd(g, lam));
        const __m128d below = _mm_and_pd(
            _mm_cmple_pd(g, zero), _mm_cmpge_pd(g, _mm_xor_pd(lam, _mm_set1_pd(-0.0))));
        const int up = _mm_movemask_pd(_mm_and_pd(finite, above));
        const int down = _mm_movemask_pd(_mm_and_pd(finite, below));
        return up == 3 ? 1 : (down == 3 ? 2 : 0);
#else
        const double lo = numerator(j, w.rk[j] - width, ajj);
        const double hi = numerator(j, w.rk[j] + width, ajj);
        if (!(std::fabs(lo) <= kMaxFinite && std::fabs(hi) <= kMaxFinite)) return 0;
        if (lo > 0 && lo <= lambda && hi > 0 && hi <= lambda) return 1;
        if (lo <= 0 && lo >= -lambda && hi <= 0 && hi >= -lambda) return 2;
        return 0;
#endif
    };
    auto denominator = [&](std::ptrdiff_t j) { return quad * A[j * n + j] + w.degree_rho; };
    // (+-0) / d without the division where d has a sign: a zero whose sign
    // is that of the product; d = 0 or NaN takes the division (NaN).
    auto zero_of = [&](int code, std::ptrdiff_t j) {
        const double zero = code == 1 ? 0.0 : -0.0;
        const double d = denominator(j);
        if (d > 0) return zero;
        if (d < 0) return -zero;
        return zero / d;
    };

    std::ptrdiff_t na = 0, first_old = 0;
    bool pattern_changed = false;
    // The new value of coordinate j from its exact inner sum: the nonzero
    // coordinates before j are the active entries found so far, those from
    // j on still hold their old values.
    auto exact = [&](std::ptrdiff_t j) {
        while (first_old < nold && old_nonzero[first_old] < j) ++first_old;
        double S = 0.0;
        for (std::ptrdiff_t a = 0; a < na; ++a) {
            const std::ptrdiff_t i = act[a];
            S += b[i] * A[i * n + j];
        }
        for (std::ptrdiff_t a = first_old; a < nold; ++a) {
            const std::ptrdiff_t i = old_nonzero[a];
            S += b[i] * A[i * n + j];
        }
        return soft_threshold(numerator(j, S, A[j * n + j]), w.lasso[j], denominator(j));
    };
    auto store = [&](std::ptrdiff_t j, double old, double v) {
        pattern_changed |= (old == 0.0) != (v == 0.0);
        b[j] = v;
        if (v != 0.0) act[na++] = static_cast<int>(j);
    };
    double bound = screening_bound(w);
    std::ptrdiff_t resume = 0;

    // First the test for every coordinate at once, at a width that leaves
    // room for the bound to grow with this sweep's changes (a wider interval
    // only screens less). A coordinate it screens whose old value is a zero
    // takes its new zero at once: a zero is read by no later update (inner
    // sums skip zeros, and a zero's sign does not change any numerator).
    // The others are then updated in order; while the bound stays within
    // the width the test still holds for every coordinate. r is not changed
    // meanwhile.
    const double room = quad != 0.0 && w.qk > 0.0 ? w.lasso_max * 0x1p-6 / w.qk : 0.0;
    double width = 2.0 * bound;
    if (room <= kMaxFinite && width < room) width = room;
    if (w.screen && bound <= kMaxFinite && width <= kMaxFinite) {
        int *const work = w.work;
        unsigned char *const code = w.code;
        std::ptrdiff_t nwork = 0;
        std::ptrdiff_t tested = 0;
#if defined(__x86_64__) && defined(__GNUC__)
        if (kAvx) {
            first_test_avx(w, width);
            tested = n - n % 4;
            for (std::ptrdiff_t j = 0; j < tested; ++j) {
                const int c = w.vcode[j];
                const bool screened = c != 0 && b[j] == 0.0;
                if (screened) b[j] = w.vzero[j];
                work[nwork] = static_cast<int>(j);
                code[nwork] = static_cast<unsigned char>(c);
                nwork += screened ? 0 : 1;
            }
        }
#endif
        for (std::ptrdiff_t j = tested; j < n; ++j) {
            const int c = verdict(j, width);
            if (c != 0 && b[j] == 0.0) {
                b[j] = zero_of(c, j);
            } else {
                work[nwork] = static_cast<int>(j);
                code[nwork++] = static_cast<unsigned char>(c);
            }
        }
        // The coordinates after one whose change lets the bound outgrow the
        // width are tested again, one by one, from the next one on.
        resume = n;
        for (std::ptrdiff_t q = 0; q < nwork; ++q) {
            const std::ptrdiff_t j = work[q];
            const double old = b[j];
            const double v = code[q] != 0 ? zero_of(code[q], j) : exact(j);
            store(j, old, v);
            if (!(v == old)) {
                w.drift += std::fabs(v - old);
                bound = screening_bound(w);
                if (!(bound <= width)) {
                    resume = j + 1;
                    break;
                }
            }
        }
        if (resume < n) {
            // The bound has outgrown the width: the changes so far go into r
            // and the drift is measured again, and the rest of the sweep
            // tests each coordinate as it comes.
            for (std::ptrdiff_t q = 0; q < nwork && work[q] < resume; ++q) {
                const std::ptrdiff_t j = work[q];
                const double delta = b[j] - w.refk[j];
                if (!(delta == 0.0) && std::fabs(delta) <= kMaxFinite) {
                    add_row(w.rk, delta, A + j * n, 0, n);
                    w.refk[j] = b[j];
                    *w.mass += std::fabs(delta);
                    ++*w.terms;
                }
            }
            double drift = 0.0;
            for (std::ptrdiff_t i = 0; i < n; ++i) drift += std::fabs(b[i] - w.refk[i]);
            w.drift = drift;
            bound = screening_bound(w);
        }
    }

    for (std::ptrdiff_t j = resume; j < n; ++j) {
        const double old = b[j];
        const int c = w.screen && bound <= kMaxFinite ? verdict(j, bound) : 0;
        const double v = c != 0 ? zero_of(c, j) : exact(j);
        store(j, old, v);
        if (!(v == old)) {
            const double delta = v - w.refk[j];
            if (std::fabs(delta) * w.amax * w.qk > w.level * 0x1p-2 &&
                std::fabs(delta) <= kMaxFinite) {
                add_row(w.rk, delta, A + j * n, 0, n);
                w.refk[j] = v;
                *w.mass += std::fabs(delta);
                ++*w.terms;
            } else {
                w.drift += std::fabs(v - old);
            }
            bound = screening_bound(w);
        }
    }
    w.na = na;
    w.pattern_changed = pattern_changed;
}

// One scheduled entry of an active sweep, with everything its update reads
// resolved to addresses and values once per pass: graph k's coordinate j at
// position c of its active list.
struct ActiveEntry {
    double *beta;          // &beta_k[j]
    double *value;         // &value_k[c]: the list's coefficients from position c on
    const double *column;  // column c of the active block, from position c on
    const double *row;     // row c of the active block
    double *partial;       // graph k's partial sums
    std::ptrdiff_t c, na;  // position and list length
    std::ptrdiff_t term;   // first of its pair terms
    int first, second;     // number of terms as first and as second graph
    double quad, ajj, lin, lasso, denom;
};

// A pair term of an entry: the other graph's coefficient and the pair's split
// variable at coordinate j, and the multiplier there (fixed within a call).
struct PairTerm {
    const double *other;
    const double *split;
    double mult;
};

// The coefficient update of an entry from its inner sum S: the operations
// of the textbook update, in its order.
inline double entry_value(const ActiveEntry &a, const PairTerm *terms, double S, double rho) {
    double g = (S - a.ajj * *a.beta) * a.quad;
    const PairTerm *t = terms + a.term;
    for (int e = 0; e < a.first; ++e, ++t) g = (g - (*t->other + *t->split) * rho) + t->mult;
    for (int e = 0; e < a.second; ++e, ++t) g = (g - (*t->other - *t->split) * rho) - t->mult;
    return soft_threshold(-(g + a.lin), a.lasso, a.denom);
}

// One active sweep over scheduled entries in steps of independent ones
// (step_start[0..nsteps]). Returns through max_change and moved.
// The tail of one chain from its common part on.
inline double chain_tail(const ActiveEntry &a, std::ptrdiff_t from, double s) {
    const double *const x = a.value, *const y = a.column;
    for (std::ptrdiff_t e = from, len = a.na - a.c; e < len; ++e) s += x[e] * y[e];
    return s;
}

template <int G>
inline void active_step(const ActiveEntry *entry, const PairTerm *terms, double rho,
                        double &max_change, bool &moved) {
    std::ptrdiff_t common = entry[0].na - entry[0].c;
    for (int q = 1; q < G; ++q) {
        const std::ptrdiff_t len = entry[q].na - entry[q].c;
        if (len < common) common = len;
    }
    // The chains side by side in named locals, so that each stays in a
    // register (an array indexed in a loop may be kept in memory, which puts
    // a store and a load into every add of the chain), from the common part
    // to each chain's own end and into its update.
    const ActiveEntry &a0 = entry[0], &a1 = entry[G > 1 ? 1 : 0], &a2 = entry[G > 2 ? 2 : 0],
                      &a3 = entry[G > 3 ? 3 : 0];
    double s0 = a0.partial[a0.c], s1 = G > 1 ? a1.partial[a1.c] : 0.0,
           s2 = G > 2 ? a2.partial[a2.c] : 0.0, s3 = G > 3 ? a3.partial[a3.c] : 0.0;
    {
        const double *const x0 = a0.value, *const y0 = a0.column;
        const double *const x1 = a1.value, *const y1 = a1.column;
        const double *const x2 = a2.value, *const y2 = a2.column;
        const double *const x3 = a3.value, *const y3 = a3.column;
        for (std::ptrdiff_t e = 0; e < common; ++e) {
            s0 += x0[e] * y0[e];
            if (G > 1) s1 += x1[e] * y1[e];
            if (G > 2) s2 += x2[e] * y2[e];
            if (G > 3) s3 += x3[e] * y3[e];
        }
    }
    s0 = chain_tail(a0, common, s0);
    if (G > 1) s1 = chain_tail(a1, common, s1);
    if (G > 2) s2 = chain_tail(a2, common, s2);
    if (G > 3) s3 = chain_tail(a3, common, s3);
    const double v0 = entry_value(a0, terms, s0, rho);
    const double v1 = G > 1 ? entry_value(a1, terms, s1, rho) : 0.0;
    const double v2 = G > 2 ? entry_value(a2, terms, s2, rho) : 0.0;
    const double v3 = G > 3 ? entry_value(a3, terms, s3, rho) : 0.0;
    // Locals for the results: the stores below may alias the caller's.
    double largest = max_change;
    bool any = moved;
    auto finish = [&](const ActiveEntry &a, double v) {
        const double old = *a.beta;
        const double change = std::fabs(v - old);
        if (change > largest) largest = change;
        any |= !same_bits(v, old);
        *a.beta = v;
        a.value[0] = v;
        add_row(a.partial, v, a.row, a.c + 1, a.na);
    };
    finish(a0, v0);
    if (G > 1) finish(a1, v1);
    if (G > 2) finish(a2, v2);
    if (G > 3) finish(a3, v3);
    max_change = largest;
    moved = any;
}

// The steps of one active sweep.
void active_steps(const ActiveEntry *entries, const std::ptrdiff_t *step_start,
                  std::ptrdiff_t nsteps, const PairTerm *terms, double rho, double &max_change,
                  bool &moved) {
    for (std::ptrdiff_t g = 0; g < nsteps; ++g) {
        const ActiveEntry *const step = entries + step_start[g];
        switch (step_start[g + 1] - step_start[g]) {
        case 1: active_step<1>(step, terms, rho, max_change, moved); break;
        case 2: active_step<2>(step, terms, rho, max_change, moved); break;
        case 3: active_step<3>(step, terms, rho, max_change, moved); break;
        default: active_step<4>(step, terms, rho, max_change, moved); break;
        }
    }
}

}  // namespace

bool LassoWorkspace::allocate(std::ptrdiff_t n_, std::ptrdiff_t ngraph_,
                              std::ptrdiff_t npair_) noexcept {
    n = n_;
    ngraph = ngraph_;
    npair = npair_;
    const std::ptrdiff_t L = ngraph, M = npair;
    if (!cursor.allocate(L) || !first_start.allocate(L + 1) || !first_other.allocate(M) ||
        !first_pair.allocate(M) || !second_start.allocate(L + 1) ||
        !second_other.allocate(M) || !second_pair.allocate(M) || !degree.allocate(L) ||
        !finite.allocate(L) || !active.allocate(L * n) || !active_count.allocate(L) ||
        !old_nonzero.allocate(n) || !w.allocate(n) || !r.allocate(L * n) ||
        !reference.allocate(L * n) || !reference_mass.allocate(L) ||
        !reference_terms.allocate(L) || !reference_valid.allocate(L) ||
        !lasso_max.allocate(L) || !work.allocate(n) || !work_code.allocate(n) ||
        !diagonal.allocate(L * n) || !verdict_code.allocate(n) || !verdict_zero.allocate(n) ||
        !pair_union.allocate(M * n) || !union_count.allocate(M) ||
        !pass_start.allocate(L * n) || !merge_cursor.allocate(L) ||
        !merge_next.allocate(L) || !merged_graph.allocate(L * n) ||
        !merged_pos.allocate(L * n) || !partial.allocate(L * n) ||
        !step_start.allocate(L * n + 1) ||
        !entries.allocate(L * n * static_cast<std::ptrdiff_t>(sizeof(ActiveEntry))) ||
        !terms.allocate(2 * M * n * static_cast<std::ptrdiff_t>(sizeof(PairTerm))) ||
        !pair_base.allocate(2 * M * static_cast<std::ptrdiff_t>(sizeof(PairBase))) || !ahead.allocate(L * n) ||
        !abs_max.allocate(L) || !compact_base.allocate(L) || !nonzero_pos.allocate(L * n) ||
        !nonzero_count.allocate(L) || !active_value.allocate(L * n))
        return false;
    // Room for the active blocks (two copies each): all of them while the
    // active sets stay below about 16 sqrt(n); larger active sets read A_k
    // directly.
    compact_capacity = 512 * L * n;
    if (compact_capacity < 8192) compact_capacity = 8192;
    if (compact_capacity > 2 * L * n * n) compact_capacity = 2 * L * n * n;
    return compact.allocate(compact_capacity);
}

void LassoWorkspace::prepare(const double *amat, const GraphPair *pairs,
                             const unsigned char *known_finite,
                             const double *known_abs_max) noexcept {
    const std::ptrdiff_t L = ngraph, M = npair;
    // Membership lists in increasing pair order (counting sort by graph).
    for (std::ptrdiff_t k = 0; k <= L; ++k) first_start[k] = second_start[k] = 0;
    for (std::ptrdiff_t m = 0; m < M; ++m) {
        ++first_start[pairs[m].first + 1];
        ++second_start[pairs[m].second + 1];
    }
    for (std::ptrdiff_t k = 0; k < L; ++k) {
        first_start[k + 1] += first_start[k];
        second_start[k + 1] += second_start[k];
    }
    for (std::ptrdiff_t k = 0; k < L; ++k) cursor[k] = first_start[k];
    for (std::ptrdiff_t m = 0; m < M; ++m) {
        const std::ptrdiff_t pos = cursor[pairs[m].first]++;
        first_other[pos] = static_cast<std::ptrdiff_t>(pairs[m].second) * n;
        first_pair[pos] = m * n;
    }
    for (std::ptrdiff_t k = 0; k < L; ++k) cursor[k] = second_start[k];
    for (std::ptrdiff_t m = 0; m < M; ++m) {
        const std::ptrdiff_t pos = cursor[pairs[m].second]++;
        second_other[pos] = static_cast<std::ptrdiff_t>(pairs[m].first) * n;
        second_pair[pos] = m * n;
    }
    // Every schedule of the active sweeps clears the marks it sets.
    std::memset(ahead.data(), 0, static_cast<std::size_t>(L * n));
    for (std::ptrdiff_t k = 0; k < L; ++k) {
        const std::ptrdiff_t count = (first_start[k + 1] - first_start[k]) +
                                     (second_start[k + 1] - second_start[k]);
        degree[k] = static_cast<double>(count);
        if (known_finite != nullptr) {
            finite[k] = known_finite[k];
            abs_max[k] = known_abs_max[k];
        } else {
            double largest = 0.0;
            finite[k] = finite_and_largest(amat + k * n * n, n * n, &largest) ? 1 : 0;
            abs_max[k] = largest;
        }
        for (std::ptrdiff_t j = 0; j < n; ++j) diagonal[k * n + j] = amat[k * n * n + j * n + j];
        active_count[k] = 0;
        reference_valid[k] = 0;
    }
}

void coordinate_descent(LassoWorkspace &ws, double *beta, const double *mult, double *split,
                        const double *quad, const double *lin, const double *amat,
                        const double *lasso_w, const double *fuse_w, const GraphPair *pairs,
                        const double *rho_ptr, double tol) noexcept {
    const std::ptrdiff_t n = ws.n, L = ws.ngraph, M = ws.npair;
    const std::ptrdiff_t nn = n * n;
    const int n32 = static_cast<int>(n);
    const double rho = *rho_ptr;
    int *const active = ws.active.data();
    std::ptrdiff_t *const active_count = ws.active_count.data();
    int *const old_nonzero = ws.old_nonzero.data();
    int *const nonzero_pos = ws.nonzero_pos.data();
    std::ptrdiff_t *const nonzero_count = ws.nonzero_count.data();
    double *const active_value = ws.active_value.data();
    double *const w = ws.w.data();
    double *const r = ws.r.data();
    // Largest lasso weight of every graph: the scale against which the
    // screening bound is kept small.
    double *const lasso_max = ws.lasso_max.data();
    for (std::ptrdiff_t k = 0; k < L; ++k) {
        double m = 0.0;
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            const double x = lasso_w[k * n + j];
            m = x > m ? x : m;
        }
        lasso_max[k] = m;
    }
    double *const compact = ws.compact.data();
    std::ptrdiff_t *const compact_base = ws.compact_base.data();

    // Numerator c of the coefficient update of coordinate j of graph k from
    // its inner sum S, and the new value.
    auto numerator = [&](std::ptrdiff_t k, std::ptrdiff_t j, double S, double ajj) {
        double g = (S - ajj * beta[k * n + j]) * quad[k];
        for (std::ptrdiff_t e = ws.first_start[k], end = ws.first_start[k + 1]; e < end; ++e) {
            const std::ptrdiff_t p = ws.first_pair[e] + j;
            g = (g - (beta[ws.first_other[e] + j] + split[p]) * rho) + mult[p];
        }
        for (std::ptrdiff_t e = ws.second_start[k], end = ws.second_start[k + 1]; e < end;
             ++e) {
            const std::ptrdiff_t p = ws.second_pair[e] + j;
            g = (g - (beta[ws.second_other[e] + j] - split[p]) * rho) - mult[p];
        }
        return -(g + lin[k * n + j]);
    };
    auto denominator = [&](std::ptrdiff_t k, double ajj) {
        return quad[k] * ajj + ws.degree[k] * rho;
    };
    auto new_value = [&](std::ptrdiff_t k, std::ptrdiff_t j, double S, double ajj) {
        return soft_threshold(numerator(k, j, S, ajj), lasso_w[k * n + j], denominator(k, ajj));
    };


    // Split variables from the current beta: w = 0, w += rho * beta_f,
    // w += (-rho) * beta_s, w += 1 * u (the daxpy steps of the textbook
    // form), then z = soft_thred(w, fuse_w, rho). Only the second daxpy's
    // rounding depends on whether the BLAS fuses its multiply-add, so it
    // stays a BLAS call on the whole vector; the other steps are done here,
    // with the same value in every case:
    // - a daxpy into +0 gives round(a x + 0) fused or fl(0 + fl(a x)) not:
    //   the same number unless a x is nonzero but rounds to zero (|a x| <=
    //   2^-1075), where the fused form keeps the product's sign; both give
    //   +0 for an exact zero product, and daxpy does nothing for a == 0;
    // - adding 1 * u is fl(w + u) in both forms;
    // - z does not depend on the sign of a zero w, nor on which NaN a NaN w
    //   is (both give the zero (0 * -1) / rho), so z is the same bit for bit.
    // The thresholding is soft_thred's arithmetic, with the divisions of a
    // zero magnitude, (0 * sign) / rho, done once.
    const double zero_positive = (0.0 * 1.0) / rho;
    const double zero_negative = (0.0 * -1.0) / rho;
    const double minus_rho = -rho;
    auto split_update = [&]() {
        const int one = 1;
        for (std::ptrdiff_t m = 0; m < M; ++m) {
            const double *bf = beta + static_cast<std::ptrdiff_t>(pairs[m].first) * n;
            const double *bs = beta + static_cast<std::ptrdiff_t>(pairs[m].second) * n;
            if (rho != 0.0) {
                for (std::ptrdiff_t j = 0; j < n; ++j) w[j] = 0.0 + rho * bf[j];
            } else {
                for (std::ptrdiff_t j = 0; j < n; ++j) w[j] = 0.0;
            }
            daxpy_(&n32, &minus_rho, bs, &one, w, &one);
            const double *const u = mult + m * n;
            const double *const threshold = fuse_w + m * n;
            double *const z = split + m * n;
            // The sign is selected without a branch (it is unpredictable); the
            // division is done only for the few entries that are not clipped.
            std::ptrdiff_t j = 0;
#if defined(__SSE2__)
            // Two entries at a time, the same operations per entry: negation
            // flips the sign bit as -wj does, selections are bitwise.
            const __m128d zero2 = _mm_setzero_pd();
            const __m128d sign_bit = _mm_set1_pd(-0.0);
            const __m128d zp2 = _mm_set1_pd(zero_positive), zn2 = _mm_set1_pd(zero_negative);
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
            for (; j < n; ++j) {
                const double wj = w[j] + u[j];
                const bool positive = wj > 0;
                const double shrunk = (positive ? wj : -wj) - threshold[j];
                z[j] = positive ? zero_positive : zero_negative;
                if (shrunk > 0) z[j] = (shrunk * (positive ? 1.0 : -1.0)) / rho;
            }
        }
    };

    // The split-variable update of an active sweep. Outside the active lists
    // of both its graphs, beta_f[j] and beta_s[j] are zeros that the active
    // sweeps do not touch, so w[j] = 0 + rho * beta_f[j] and the daxpy step
    // give the same value as in the update after the full sweep, and z[j]
    // keeps the value that update gave it (u, the thresholds and rho do not
    // change within a call). Only the union of the two lists is recomputed;
    // the daxpy step is still called on the whole vector, so each entry is
    // formed exactly as in the full update.
    int *const pair_union = ws.pair_union.data();
    std::ptrdiff_t *const union_count = ws.union_count.data();
    auto build_unions = [&]() {
        for (std::ptrdiff_t m = 0; m < M; ++m) {
            const std::ptrdiff_t f = pairs[m].first, s2 = pairs[m].second;
            const int *const af = active + f * n, *const as = active + s2 * n;
            const std::ptrdiff_t nf = active_count[f], ns = active_count[s2];
            int *const out = pair_union + m * n;
            std::ptrdiff_t a = 0, b2 = 0, u = 0;
            while (a < nf || b2 < ns) {
                int j;
                if (b2 >= ns || (a < nf && af[a] < as[b2])) {
                    j = af[a++];
                } else if (a >= nf || as[b2] < af[a]) {
                    j = as[b2++];
                } else {
                    j = af[a++];
                    ++b2;
                }
                out[u++] = j;
            }
            union_count[m] = u;
        }
    };
    auto active_split_update = [&]() {
        const int one = 1;
        for (std::ptrdiff_t m = 0; m < M; ++m) {
            const double *bf = beta + static_cast<std::ptrdiff_t>(pairs[m].first) * n;
            const double *bs = beta + static_cast<std::ptrdiff_t>(pairs[m].second) * n;
            const int *const list = pair_union + m * n;
            const std::ptrdiff_t count = union_count[m];
            if (rho != 0.0) {
                for (std::ptrdiff_t e = 0; e < count; ++e) w[list[e]] = 0.0 + rho * bf[list[e]];
            } else {
                for (std::ptrdiff_t e = 0; e < count; ++e) w[list[e]] = 0.0;
            }
            daxpy_(&n32, &minus_rho, bs, &one, w, &one);
            const double *const u = mult + m * n;
            const double *const threshold = fuse_w + m * n;
            double *const z = split + m * n;
            for (std::ptrdiff_t e = 0; e < count; ++e) {
                const std::ptrdiff_t j = list[e];
                const double wj = w[j] + u[j];
                const bool positive = wj > 0;
                const double shrunk = (positive ? wj : -wj) - threshold[j];
                z[j] = positive ? zero_positive : zero_negative;
                if (shrunk > 0) z[j] = (shrunk * (positive ? 1.0 : -1.0)) / rho;
            }
        }
    };

    // Fixed points. From t = 1 on, a pass is a function of beta at its start
    // alone (split then is the split-variable update of that beta, and the
    // active lists are empty), and the same function for every t. A pass
    // that does not end the call and leaves beta bitwise as it found it is
    // therefore repeated exactly by every later pass, up to the last one: the
    // call can end at once with the same outputs. Likewise within a series
    // of active sweeps: a sweep that changes no coefficient's bits leaves
    // split as it was (the same update of the same beta), so every further
    // sweep of the series repeats it, with the same tolerance test, until the
    // limit; the series ends there.
    const std::ptrdiff_t total = L * n;
    double *const pass_start = ws.pass_start.data();
    int *const merged_graph = ws.merged_graph.data();
    int *const merged_pos = ws.merged_pos.data();
    double *const partial = ws.partial.data();
    std::ptrdiff_t *const step_start = ws.step_start.data();
    ActiveEntry *const entries = reinterpret_cast<ActiveEntry *>(ws.entries.data());
    PairTerm *const terms = reinterpret_cast<PairTerm *>(ws.terms.data());
    PairBase *const pair_base = reinterpret_cast<PairBase *>(ws.pair_base.data());
    for (int t = 0; t < 200; ++t) {
        if (t >= 1) std::memcpy(pass_start, beta, sizeof(double) * total);
        // Full sweep. The zero pattern is compared with the one at the start
        // of the pass as each coefficient is stored (each is stored once).
        bool pattern_changed = false;
        for (std::ptrdiff_t k = 0; k < L; ++k) {
            double *const b = beta + k * n;
            const double *const A = amat + k * nn;
            int *const act = active + k * n;
            std::ptrdiff_t na = 0;
            if (ws.finite[k]) {
                // Nonzero coordinates i < j are the active entries found so far
                // in this sweep; those i >= j still hold their old values.
                std::ptrdiff_t nold = 0;
                for (std::ptrdiff_t i = 0; i < n; ++i)
                    if (b[i] != 0.0) old_nonzero[nold++] = static_cast<int>(i);
                // Screening. r = A_k' ref_k, in any order, for reference
                // coefficients ref_k that beta_k has since moved away from by
                // at most drift in the 1-norm. The inner sum S of the update,
                // added in its fixed order, then lies within bound of r[j]:
                // recursive summation of m terms errs by at most about m u times
                // the sum of their magnitudes (u = 2^-53) plus m half-units of
                // the smallest denormal, and so does r with m = its term count;
                // the magnitudes sum to at most max|A_k| times the coefficient
                // mass (the |ref_i| plus every |change| added into r, plus
                // drift), and the bound below is four times all that, plus
                // max|A_k| drift for the difference of the exact sums. c is a
                // composition of rounded operations, each monotone in its one
                // varying operand, so c(S) lies between its values at the two
                // ends; if both ends are finite and fall in the same interval
                // (0, lambda] or [-lambda, 0], the result is the zero of that
                // sign for every S in between, and the exact sum is not needed.
                //
                // r lasts for the whole subproblem (A_k does not change). It is
                // recomputed when drift has grown large against the lasso
                // weights, and a large change is added into it at once.
                double *const rk = r + k * n;
                double *const refk = ws.reference.data() + k * n;
                const double amax = ws.abs_max[k];
                const double qk = std::fabs(quad[k]);
                const double level = lasso_max[k] * 0x1p-8;
                double drift = 0.0;
                if (ws.reference_valid[k]) {
                    for (std::ptrdiff_t i = 0; i < n; ++i) drift += std::fabs(b[i] - refk[i]);
                }
                if (!ws.reference_valid[k] || !(drift * amax * qk <= level)) {
                    for (std::ptrdiff_t i = 0; i < n; ++i) rk[i] = 0.0;
                    double mass = 0.0;
                    for (std::ptrdiff_t a = 0; a < nold; ++a) {
                        const std::ptrdiff_t i = old_nonzero[a];
                        add_row(rk, b[i], A + i * n, 0, n);
                        mass += std::fabs(b[i]);
                    }
                    std::memcpy(refk, b, sizeof(double) * n);
                    ws.reference_mass[k] = mass;
                    ws.reference_terms[k] = nold;
                    ws.reference_valid[k] = 1;
                    drift = 0.0;
                }
                ScreenedSweep sweep;
                sweep.b = b;
                sweep.A = A;
                sweep.n = n;
                sweep.lin = lin + k * n;
                sweep.lasso = lasso_w + k * n;
                sweep.quad = quad[k];
                sweep.degree_rho = ws.degree[k] * rho;
                sweep.rho = rho;
                sweep.pair = pair_base;
                sweep.first = static_cast<int>(ws.first_start[k + 1] - ws.first_start[k]);
                sweep.second = static_cast<int>(ws.second_start[k + 1] - ws.second_start[k]);
                for (std::ptrdiff_t pos = ws.first_start[k], e = 0; pos < ws.first_start[k + 1]; ++pos, ++e)
                    pair_base[e] = PairBase{beta + ws.first_other[pos], split + ws.first_pair[pos],
                                            mult + ws.first_pair[pos]};
                for (std::ptrdiff_t pos = ws.second_start[k], e = sweep.first;
                     pos < ws.second_start[k + 1]; ++pos, ++e)
                    pair_base[e] = PairBase{beta + ws.second_other[pos], split + ws.second_pair[pos],
                                            mult + ws.second_pair[pos]};
                sweep.act = act;
                sweep.old_nonzero = old_nonzero;
                sweep.nold = nold;
                sweep.rk = rk;
                sweep.refk = refk;
                sweep.amax = amax;
                sweep.qk = qk;
                sweep.level = level;
                sweep.mass = &ws.reference_mass[k];
                sweep.terms = &ws.reference_terms[k];
                sweep.drift = drift;
                sweep.screen = lasso_max[k] > 0.0;
                sweep.lasso_max = lasso_max[k];
                sweep.work = ws.work.data();
                sweep.code = ws.work_code.data();
                sweep.diag = ws.diagonal.data() + k * n;
                sweep.vcode = ws.verdict_code.data();
                sweep.vzero = ws.verdict_zero.data();
                screened_sweep(sweep);
                na = sweep.na;
                pattern_changed |= sweep.pattern_changed;
            } else {
                for (std::ptrdiff_t j = 0; j < n; ++j) {
                    double S = 0.0;
                    for (std::ptrdiff_t i = 0; i < n; ++i) S += b[i] * A[i * n + j];
                    const double old = b[j];
                    const double v = new_value(k, j, S, A[j * n + j]);
                    pattern_changed |= (old == 0.0) != (v == 0.0);
                    b[j] = v;
                    if (v != 0.0) act[na++] = static_cast<int>(j);
                }
            }
            active_count[k] = na;
        }
        split_update();
        if (!pattern_changed && t >= 1) return;
        build_unions();

        // Copies of the active blocks: column j of A_k restricted to the
        // active rows becomes one contiguous run, and so does row j restricted
        // to the active columns (A_k need not be exactly symmetric, so both
        // are copied). Every coefficient on an active list is nonzero after
        // the full sweep.
        std::ptrdiff_t used = 0;
        bool pipelined = true;
        for (std::ptrdiff_t k = 0; k < L; ++k) {
            const std::ptrdiff_t na = active_count[k];
            const int *const act = active + k * n;
            int *const nz = nonzero_pos + k * n;
            double *const value = active_value + k * n;
            for (std::ptrdiff_t a = 0; a < na; ++a) {
                nz[a] = static_cast<int>(a);
                value[a] = beta[k * n + act[a]];
            }
            nonzero_count[k] = na;
            compact_base[k] = -1;
            if (na == 0) continue;
            if (2 * na * na > ws.compact_capacity - used) {
                pipelined = false;
                continue;
            }
            const double *const A = amat + k * nn;
            double *const block = compact + used;
            double *const rows = block + na * na;
            for (std::ptrdiff_t c = 0; c < na; ++c) {
                const std::ptrdiff_t j = act[c];
                for (std::ptrdiff_t a = 0; a < na; ++a)
                    block[c * na + a] = A[static_cast<std::ptrdiff_t>(act[a]) * n + j];
            }
            for (std::ptrdiff_t a = 0; a < na; ++a)
                for (std::ptrdiff_t c = 0; c < na; ++c) rows[a * na + c] = block[c * na + a];
            compact_base[k] = used;
            used += 2 * na * na;
        }

        // When every active block is compact, the sums of an active sweep are
        // split where the order allows it. The sum of the entry at position c
        // of graph k's list adds, in list order, the terms of positions
        // a < c (coefficients already updated in this sweep) and then those
        // of a >= c (not yet updated). Each term of the first kind is added
        // into a running partial sum of c as soon as its coefficient is
        // updated, all later positions at once; when c's turn comes, its sum
        // continues from that partial sum over the remaining positions. Every
        // sum thus adds the same products in the same order from the same
        // +0.0, but only its tail waits for the previous update.
        //
        // The active entries of all graphs are visited in steps: graph k's
        // entry at coordinate j may go once no graph k' < k still has j ahead
        // on its list. It then reads beta_k'[j] already updated for k' < k
        // (or never updated in this sweep) and not yet for k' > k (such a
        // graph waits for k in turn), exactly as in the graph-by-graph order,
        // and its sum reads only graph k's coefficients. The entries of one
        // step touch different coordinates and read nothing the others
        // write, so their sums are independent chains, run side by side.
        std::ptrdiff_t nsteps = 0;
        if (pipelined) {
            std::ptrdiff_t *const cursor = ws.merge_cursor.data();
            std::ptrdiff_t *const next = ws.merge_next.data();
            unsigned char *const ahead = ws.ahead.data();
            std::ptrdiff_t remaining = 0;
            for (std::ptrdiff_t k = 0; k < L; ++k) {
                cursor[k] = 0;
                remaining += active_count[k];
                for (std::ptrdiff_t c = 0; c < active_count[k]; ++c) ahead[k * n + active[k * n + c]] = 1;
            }
            std::ptrdiff_t e = 0;
            while (remaining > 0) {
                const std::ptrdiff_t step_first = e;
                std::ptrdiff_t run = 0;
                for (std::ptrdiff_t k = 0; k < L; ++k) {
                    next[k] = -1;
                    if (cursor[k] >= active_count[k]) continue;
                    const std::ptrdiff_t j = active[k * n + cursor[k]];
                    bool ready = true;
                    for (std::ptrdiff_t o = 0; o < k; ++o) ready = ready && ahead[o * n + j] == 0;
                    if (!ready) continue;
                    next[k] = j;
                    if (run == 0 || run == kChains) {
                        step_start[nsteps++] = e;
                        run = 0;
                    }
                    ++run;
                    merged_graph[e] = static_cast<int>(k);
                    merged_pos[e] = static_cast<int>(cursor[k]++);
                    ++e;
                    --remaining;
                }
                // Entries taken in this step leave the lists only now: the
                // step's readiness is that of its start.
                for (std::ptrdiff_t q = step_first; q < e; ++q) {
                    const std::ptrdiff_t k = merged_graph[q];
                    ahead[k * n + next[k]] = 0;
                }
            }
            step_start[nsteps] = e;
            // Entry records in schedule order.
            std::ptrdiff_t nterms = 0;
            for (std::ptrdiff_t q = 0; q < e; ++q) {
                const std::ptrdiff_t k = merged_graph[q];
                const std::ptrdiff_t c = merged_pos[q];
                const std::ptrdiff_t na = active_count[k];
                const std::ptrdiff_t j = active[k * n + c];
                const double *const block = compact + compact_base[k];
                ActiveEntry &a = entries[q];
                a.beta = beta + k * n + j;
                a.value = active_value + k * n + c;
                a.column = block + c * na + c;
                a.row = block + na * na + c * na;
                a.partial = partial + k * n;
                a.c = c;
                a.na = na;
                a.term = nterms;
                a.first = static_cast<int>(ws.first_start[k + 1] - ws.first_start[k]);
                a.second = static_cast<int>(ws.second_start[k + 1] - ws.second_start[k]);
                a.quad = quad[k];
                a.ajj = block[c * na + c];
                a.lin = lin[k * n + j];
                a.lasso = lasso_w[k * n + j];
                a.denom = denominator(k, a.ajj);
                for (std::ptrdiff_t pos = ws.first_start[k]; pos < ws.first_start[k + 1]; ++pos) {
                    const std::ptrdiff_t pj = ws.first_pair[pos] + j;
                    terms[nterms++] = PairTerm{beta + ws.first_other[pos] + j, split + pj, mult[pj]};
                }
                for (std::ptrdiff_t pos = ws.second_start[k]; pos < ws.second_start[k + 1]; ++pos) {
                    const std::ptrdiff_t pj = ws.second_pair[pos] + j;
                    terms[nterms++] = PairTerm{beta + ws.second_other[pos] + j, split + pj, mult[pj]};
                }
            }
        }

        for (int sweep = 0; sweep < 200; ++sweep) {
            double max_change = 0;
            bool moved = false;
            if (pipelined) {
                for (std::ptrdiff_t k = 0; k < L; ++k)
                    for (std::ptrdiff_t c = 0; c < active_count[k]; ++c) partial[k * n + c] = 0.0;
                active_steps(entries, step_start, nsteps, terms, rho, max_change, moved);
            } else {
                for (std::ptrdiff_t k = 0; k < L; ++k) {
                    const std::ptrdiff_t na = active_count[k];
                    if (na == 0) continue;
                    double *const b = beta + k * n;
                    const int *const act = active + k * n;
                    const double *const A = amat + k * nn;
                    double *const value = active_value + k * n;
                    int *const nz = nonzero_pos + k * n;
                    std::ptrdiff_t nnz = nonzero_count[k];
                    const bool skip_zeros = ws.finite[k] != 0;
                    const double *const block =
                        compact_base[k] >= 0 ? compact + compact_base[k] : nullptr;
                    for (std::ptrdiff_t c = 0; c < na; ++c) {
                        const std::ptrdiff_t j = act[c];
                        double S = 0.0;
                        double ajj;
                        if (block != nullptr) {
                            const double *const column = block + c * na;
                            // With no zero on the list the skipping sum is the
                            // plain one over all positions.
                            if (skip_zeros && nnz < na) {
                                for (std::ptrdiff_t e = 0; e < nnz; ++e) {
                                    const std::ptrdiff_t a = nz[e];
                                    S += value[a] * column[a];
                                }
                            } else {
                                for (std::ptrdiff_t a = 0; a < na; ++a) S += value[a] * column[a];
                            }
                            ajj = column[c];
                        } else {
                            if (skip_zeros) {
                                for (std::ptrdiff_t e = 0; e < nnz; ++e) {
                                    const std::ptrdiff_t a = nz[e];
                                    S += value[a] * A[static_cast<std::ptrdiff_t>(act[a]) * n + j];
                                }
                            } else {
                                for (std::ptrdiff_t a = 0; a < na; ++a)
                                    S += value[a] * A[static_cast<std::ptrdiff_t>(act[a]) * n + j];
                            }
                            ajj = A[j * n + j];
                        }
                        const double old = b[j];
                        const double v = new_value(k, j, S, ajj);
                        const double change = std::fabs(v - old);
                        if (change > max_change) max_change = change;
                        moved |= !same_bits(v, old);
                        b[j] = v;
                        value[c] = v;
                        // Keep the list of nonzero positions sorted as c moves
                        // between zero and nonzero.
                        if ((old == 0.0) != (v == 0.0)) {
                            std::ptrdiff_t e = 0;
                            while (e < nnz && nz[e] < c) ++e;
                            if (v != 0.0) {
                                for (std::ptrdiff_t q = nnz; q > e; --q) nz[q] = nz[q - 1];
                                nz[e] = static_cast<int>(c);
                                ++nnz;
                            } else {
                                for (std::ptrdiff_t q = e; q + 1 < nnz; ++q) nz[q] = nz[q + 1];
                                --nnz;
                            }
                        }
                    }
                    nonzero_count[k] = nnz;
                }
            }
            active_split_update();
            if (tol > max_change || !moved) break;
        }
        for (std::ptrdiff_t k = 0; k < L; ++k) active_count[k] = 0;
        if (t >= 1 && std::memcmp(pass_start, beta, sizeof(double) * total) == 0) return;
    }
}

}  // namespace vorn

extern "C" {

VORN_EXPORT void solve_lasso(double *beta, const double *mult, double *split,
                             const double *quad, const double *lin, const double *amat,
                             const double *lasso_w, const double *fuse_w,
                             const GraphPair *pairs, const double *rho, int nvar, int ngraph,
                             int npair, const double *cd_tol) {
    // With nvar <= 1 every vector is empty and nothing would be written.
    if (nvar <= 1 || ngraph <= 0 || npair < 0) return;
    const double tol = *cd_tol;
    vorn::LassoWorkspace ws;
    if (!ws.allocate(nvar - 1, ngraph, npair)) return;
    ws.prepare(amat, pairs);
    vorn::coordinate_descent(ws, beta, mult, split, quad, lin, amat, lasso_w, fuse_w, pairs,
                             rho, tol);
}

}  // extern "C"
