// Full sweep of the coordinate descent: every coordinate of every graph in
// order, each with its exact textbook update, except that coordinates whose
// new value is provably a zero are given it without their inner sum.
//
// Inner sums S = sum_i beta_k[i] A_k[i][j] visit only the coordinates whose
// coefficient is nonzero: S starts at +0.0 and can never become -0.0, so
// adding a product of an exact zero and a finite A_k entry never changes it.
// A graph whose A_k holds a non-finite entry keeps the full sum (0 * inf is
// NaN) and is not screened.
//
// Screening. r = A_k' ref_k, in any order, for reference coefficients ref_k
// that beta_k has since moved away from by at most drift in the 1-norm. The
// inner sum S of the update, added in its fixed order, then lies within
// bound of r[j]: recursive summation of m terms errs by at most about m u
// times the sum of their magnitudes (u = 2^-53) plus m half-units of the
// smallest denormal, and so does r with m = its term count; the magnitudes
// sum to at most max|A_k| times the coefficient mass (the |ref_i| plus every
// |change| added into r, plus drift), and the bound below is four times all
// that, plus max|A_k| drift for the difference of the exact sums. The
// numerator is a composition of rounded operations, each monotone in its one
// varying operand, so it lies between its values at the two ends; if both
// ends are finite and fall in the same interval (0, lambda] or [-lambda, 0],
// the result is the zero of that sign for every S in between, and the exact
// sum is not needed. All coordinates of a graph are tested at once first,
// four at a time where the processor allows.
//
// r lasts for the whole subproblem (A_k does not change). It is recomputed
// when drift has grown large against the lasso weights (refresh_reference),
// and a large change is added into it at once.
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "kernel/cpu_features.h"
#include "kernel/dense_kernels.h"
#include "subproblem/descent.h"
#include "subproblem/limits.h"

namespace vorn {

namespace {

constexpr double kMaxFinite = 1.7976931348623157e308;
constexpr double kInfinity = HUGE_VAL;

#if defined(__x86_64__) && defined(__GNUC__)
const bool kAvx = cpu_has_avx();
#endif

// The screened full sweep of one graph with finite A_k, from the state that
// full_sweep sets up, and the operations on one coordinate that its phases
// (screened_sweep) share.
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
    std::ptrdiff_t na = 0;         // out: active list length
    bool pattern_changed = false;  // out: some coefficient moved between zero and nonzero
    std::ptrdiff_t first_old = 0;  // first old nonzero coordinate not before the current one

    double numerator(std::ptrdiff_t j, double S, double ajj) const noexcept {
        return pair_numerator(pair, first, second, j, S, ajj, b[j], quad, lin[j], rho);
    }
    double denominator(std::ptrdiff_t j) const noexcept {
        return update_denominator(quad, A[j * n + j], degree_rho);
    }
    // (+-0) / d for verdict code 1 (+0) or 2 (-0) without the division where
    // d has a sign: a zero whose sign is that of the product; d = 0 or NaN
    // takes the division (NaN).
    double zero_of(int verdict_code, std::ptrdiff_t j) const noexcept {
        const double zero = verdict_code == 1 ? 0.0 : -0.0;
        const double d = denominator(j);
        if (d > 0) return zero;
        if (d < 0) return -zero;
        return zero / d;
    }
    int verdict(std::ptrdiff_t j, double width) const noexcept;
    // The new value of coordinate j from its exact inner sum: the nonzero
    // coordinates before j are the active entries found so far, those from
    // j on still hold their old values. Coordinates come in increasing order.
    double exact(std::ptrdiff_t j) noexcept {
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
        return coefficient_value(numerator(j, S, A[j * n + j]), lasso[j], denominator(j));
    }
    // Coordinate j's new value v (its old one old), onto the active list
    // when nonzero.
    void store(std::ptrdiff_t j, double old, double v) noexcept {
        pattern_changed |= (old == 0.0) != (v == 0.0);
        b[j] = v;
        if (v != 0.0) act[na++] = static_cast<int>(j);
    }
    // A change delta of coordinate j from its reference goes into r.
    void add_to_reference(std::ptrdiff_t j, double delta) noexcept {
        add_row(rk, delta, A + j * n, 0, n);
        refk[j] = b[j];
        *mass += std::fabs(delta);
        ++*terms;
    }
};

// The bound on |S - r[j]| (see the file comment); rounding of the drift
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
// time: in every lane the operations of update_numerator
// (coefficient_update.h) for the two ends S = r[j] - width and
// S = r[j] + width, the test of ScreenedSweep::verdict, and for a screened
// coordinate its zero (+-0) / d with d as update_denominator forms it. The
// last n mod 4 coordinates are left to the caller.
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

// The screening test of coordinate j for sums in [r[j] - width, r[j] +
// width]: 1 or 2 when the new value is +0 or -0 for all of them, else 0.
inline int ScreenedSweep::verdict(std::ptrdiff_t j, double width) const noexcept {
    const double ajj = A[j * n + j], lambda = lasso[j];
#if defined(__SSE2__)
    // Both ends at once, lane 0 the lower: in each lane the operations of
    // update_numerator (coefficient_update.h) for S = r[j] -+ width, and the
    // test without branches on the data: both ends finite and in
    // (0, lambda], or both in [-lambda, 0].
    const double r = rk[j];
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
    g = _mm_xor_pd(_mm_add_pd(g, _mm_set1_pd(lin[j])), _mm_set1_pd(-0.0));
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
    const double lo = numerator(j, rk[j] - width, ajj);
    const double hi = numerator(j, rk[j] + width, ajj);
    if (!(std::fabs(lo) <= kMaxFinite && std::fabs(hi) <= kMaxFinite)) return 0;
    if (lo > 0 && lo <= lambda && hi > 0 && hi <= lambda) return 1;
    if (lo <= 0 && lo >= -lambda && hi <= 0 && hi >= -lambda) return 2;
    return 0;
#endif
}

// Phase 1: the test of every coordinate at width. A coordinate it screens
// whose old value is a zero takes its new zero at once: a zero is read by no
// later update (inner sums skip zeros, and a zero's sign does not change any
// numerator). The others go, with their verdicts, into work and code, in
// order; returns their count.
std::ptrdiff_t test_all(ScreenedSweep &w, double width) noexcept {
    double *const b = w.b;
    const std::ptrdiff_t n = w.n;
    std::ptrdiff_t nwork = 0, tested = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if (kAvx) {
        first_test_avx(w, width);
        tested = n - n % 4;
        for (std::ptrdiff_t j = 0; j < tested; ++j) {
            const int c = w.vcode[j];
            const bool screened = c != 0 && b[j] == 0.0;
            if (screened) b[j] = w.vzero[j];
            w.work[nwork] = static_cast<int>(j);
            w.code[nwork] = static_cast<unsigned char>(c);
            nwork += screened ? 0 : 1;
        }
    }
#endif
    for (std::ptrdiff_t j = tested; j < n; ++j) {
        const int c = w.verdict(j, width);
        if (c != 0 && b[j] == 0.0) {
            b[j] = w.zero_of(c, j);
        } else {
            w.work[nwork] = static_cast<int>(j);
            w.code[nwork++] = static_cast<unsigned char>(c);
        }
    }
    return nwork;
}

// Phase 2: the coordinates left by the first test, updated in order, a
// screened one to its zero; while the bound stays within the width the test
// still holds for every coordinate (r is not changed meanwhile). Returns the
// coordinate after the one whose change let the bound outgrow the width, or
// n when none did.
std::ptrdiff_t update_tested(ScreenedSweep &w, std::ptrdiff_t nwork, double width,
                             double &bound) noexcept {
    for (std::ptrdiff_t q = 0; q < nwork; ++q) {
        const std::ptrdiff_t j = w.work[q];
        const double old = w.b[j];
        const double v = w.code[q] != 0 ? w.zero_of(w.code[q], j) : w.exact(j);
        w.store(j, old, v);
        if (!(v == old)) {
            w.drift += std::fabs(v - old);
            bound = screening_bound(w);
            if (!(bound <= width)) return j + 1;
        }
    }
    return w.n;
}

// After phase 2 stopped early: the changes so far (coordinates before
// resume) go into r, and the drift is measured again.
void take_into_reference(ScreenedSweep &w, std::ptrdiff_t nwork, std::ptrdiff_t resume,
                         double &bound) noexcept {
    for (std::ptrdiff_t q = 0; q < nwork && w.work[q] < resume; ++q) {
        const std::ptrdiff_t j = w.work[q];
        const double delta = w.b[j] - w.refk[j];
        if (!(delta == 0.0) && std::fabs(delta) <= kMaxFinite) w.add_to_reference(j, delta);
    }
    double drift = 0.0;
    for (std::ptrdiff_t i = 0; i < w.n; ++i) drift += std::fabs(w.b[i] - w.refk[i]);
    w.drift = drift;
    bound = screening_bound(w);
}

// Phase 3: coordinates from resume on, each tested at the current bound as it
// comes; a large change goes into r at once, a small one into the drift.
void update_rest(ScreenedSweep &w, std::ptrdiff_t resume, double bound) noexcept {
    for (std::ptrdiff_t j = resume; j < w.n; ++j) {
        const double old = w.b[j];
        const int c = w.screen && bound <= kMaxFinite ? w.verdict(j, bound) : 0;
        const double v = c != 0 ? w.zero_of(c, j) : w.exact(j);
        w.store(j, old, v);
        if (!(v == old)) {
            const double delta = v - w.refk[j];
            if (std::fabs(delta) * w.amax * w.qk > w.level * kScreenAddNow &&
                std::fabs(delta) <= kMaxFinite) {
                w.add_to_reference(j, delta);
            } else {
                w.drift += std::fabs(v - old);
            }
            bound = screening_bound(w);
        }
    }
}

// The screened sweep: first the test for every coordinate at once, at a
// width that leaves room for the bound to grow with this sweep's changes (a
// wider interval only screens less), then the updates in order; from the
// first change that lets the bound outgrow the width on, each coordinate is
// tested as it comes.
void screened_sweep(ScreenedSweep &w) noexcept {
    double bound = screening_bound(w);
    std::ptrdiff_t resume = 0;
    const double room =
        w.quad != 0.0 && w.qk > 0.0 ? w.lasso_max * kScreenRoom / w.qk : 0.0;
    double width = 2.0 * bound;
    if (room <= kMaxFinite && width < room) width = room;
    if (w.screen && bound <= kMaxFinite && width <= kMaxFinite) {
        const std::ptrdiff_t nwork = test_all(w, width);
        resume = update_tested(w, nwork, width, bound);
        if (resume < w.n) take_into_reference(w, nwork, resume, bound);
    }
    update_rest(w, resume, bound);
}

// The reference of graph k, from the coefficients b at the start of its
// sweep (nonzero at the nold coordinates old_nonzero): returns the drift of b
// from the reference, after rebuilding r and the reference when there is
// none yet or the drift has grown past level.
double refresh_reference(LassoWorkspace &ws, std::ptrdiff_t k, const double *b,
                         const double *A, const int *old_nonzero, std::ptrdiff_t nold,
                         double qk, double level) noexcept {
    const std::ptrdiff_t n = ws.n;
    double *const rk = ws.r.data() + k * n;
    double *const refk = ws.reference.data() + k * n;
    const double amax = ws.abs_max[k];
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
    return drift;
}

// The plain full sweep of a graph whose A_k holds a non-finite entry: every
// inner sum over all coordinates. Returns the active list's length.
std::ptrdiff_t plain_sweep(const DescentCall &c, std::ptrdiff_t k, const PairBase *pair,
                           int first, int second, bool &pattern_changed) noexcept {
    const std::ptrdiff_t n = c.n;
    double *const b = c.beta + k * n;
    const double *const A = c.amat + k * n * n;
    int *const act = c.ws.active.data() + k * n;
    const double quad = c.quad[k], degree_rho = c.ws.degree[k] * c.rho;
    std::ptrdiff_t na = 0;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        double S = 0.0;
        for (std::ptrdiff_t i = 0; i < n; ++i) S += b[i] * A[i * n + j];
        const double old = b[j];
        const double ajj = A[j * n + j];
        const double v = coefficient_value(
            pair_numerator(pair, first, second, j, S, ajj, old, quad, c.lin[k * n + j], c.rho),
            c.lasso_w[k * n + j], update_denominator(quad, ajj, degree_rho));
        pattern_changed |= (old == 0.0) != (v == 0.0);
        b[j] = v;
        if (v != 0.0) act[na++] = static_cast<int>(j);
    }
    return na;
}

}  // namespace

bool full_sweep(const DescentCall &c) noexcept {
    LassoWorkspace &ws = c.ws;
    const std::ptrdiff_t n = c.n;
    PairBase *const pair_base = reinterpret_cast<PairBase *>(ws.pair_base.data());
    int *const old_nonzero = ws.old_nonzero.data();
    // The zero pattern is compared with the one at the start of the pass as
    // each coefficient is stored (each is stored once).
    bool pattern_changed = false;
    for (std::ptrdiff_t k = 0; k < c.L; ++k) {
        double *const b = c.beta + k * n;
        const double *const A = c.amat + k * n * n;
        int second = 0;
        const int first = graph_pairs(c, k, pair_base, &second);
        if (!ws.finite[k]) {
            ws.active_count[k] = plain_sweep(c, k, pair_base, first, second, pattern_changed);
            continue;
        }
        // Nonzero coordinates i < j are the active entries found so far in
        // this sweep; those i >= j still hold their old values.
        std::ptrdiff_t nold = 0;
        for (std::ptrdiff_t i = 0; i < n; ++i)
            if (b[i] != 0.0) old_nonzero[nold++] = static_cast<int>(i);
        const double qk = std::fabs(c.quad[k]);
        const double level = ws.lasso_max[k] * kScreenRefresh;
        ScreenedSweep sweep;
        sweep.drift = refresh_reference(ws, k, b, A, old_nonzero, nold, qk, level);
        sweep.b = b;
        sweep.A = A;
        sweep.n = n;
        sweep.lin = c.lin + k * n;
        sweep.lasso = c.lasso_w + k * n;
        sweep.quad = c.quad[k];
        sweep.degree_rho = ws.degree[k] * c.rho;
        sweep.rho = c.rho;
        sweep.pair = pair_base;
        sweep.first = first;
        sweep.second = second;
        sweep.act = ws.active.data() + k * n;
        sweep.old_nonzero = old_nonzero;
        sweep.nold = nold;
        sweep.rk = ws.r.data() + k * n;
        sweep.refk = ws.reference.data() + k * n;
        sweep.amax = ws.abs_max[k];
        sweep.qk = qk;
        sweep.level = level;
        sweep.mass = &ws.reference_mass[k];
        sweep.terms = &ws.reference_terms[k];
        sweep.screen = ws.lasso_max[k] > 0.0;
        sweep.lasso_max = ws.lasso_max[k];
        sweep.work = ws.work.data();
        sweep.code = ws.work_code.data();
        sweep.diag = ws.diagonal.data() + k * n;
        sweep.vcode = ws.verdict_code.data();
        sweep.vzero = ws.verdict_zero.data();
        screened_sweep(sweep);
        ws.active_count[k] = sweep.na;
        pattern_changed |= sweep.pattern_changed;
    }
    return pattern_changed;
}

}  // namespace vorn
