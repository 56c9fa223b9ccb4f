// Extrapolation across whole column sweeps (SweepExtrapolation, estimate.h).
//
// The column sweeps of a fused fit contract linearly, at rates of 0.6-0.8
// on dense problems, and over many directions at once, so one step along
// the last change gains little. Anderson mixing takes the last few sweeps
// as pairs (x_j, G(x_j)), start and end, and combines them so that the
// combined changes G(x_j) - x_j nearly cancel; with G near linear close to
// the optimum this is a Krylov step on the sweep map. The candidate is a
// point like any other of the convex problem the sweeps solve: it is taken
// only when every graph stays positive definite and the penalised
// objective falls, and a sweep always follows it, so where the sweeps go
// and when they stop keep their meaning; only the path there is shorter.
//
// The non-smooth points of the penalty are kept as the last sweep left
// them: an entry at zero stays at zero, and a position (i, j) where the
// candidate would carry an entry or a pair difference across zero, or
// move two tied graphs apart, is kept as the sweep left it in every graph.
//
// Cost per candidate: a few sums over the stored changes, and two Cholesky
// factorisations and one inverse per graph (refused candidates stop before
// the inverse), against a sweep's p column solves and bookkeeping of
// L (p - 1)^2 each. The history takes 2 (kMixDepth + 1) + 1 stacks of
// L p x p, so problems above kMaxMixEntries entries run plain sweeps.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "estimate/estimate.h"
#include "kernel/blas_lapack.h"

namespace vorn {

namespace {

constexpr int kMixSlots = kMixDepth + 1;
// Candidates refused in a row after which a call stops trying.
constexpr int kMaxRefusals = 4;
// Largest L p^2 mixed: 2^21 entries make 11 stacks of 16 MB.
constexpr index_t kMaxMixEntries = index_t{1} << 21;
std::atomic<index_t> min_mix_side{kMinMixSide};
// Relative rounding band of the objective (sums over up to L p^2 terms).
constexpr double kObjectiveNoise = 1e-12;
// Relative ridge on the normal equations of the mixing, whose changes grow
// nearly parallel as the sweeps settle into their rate.
constexpr double kMixRidge = 1e-10;

// Position e of the candidate (in cand) against the sweep's end (omega):
// the candidate's values there, or the sweep's where they would cross a
// kink of the penalty.
void guard_position(const double *omega, double *cand, const SweepProblem &pr,
                    index_t e) noexcept {
    const index_t pp = pr.p * pr.p;
    bool keep = false;
    for (index_t k = 0; k < pr.L && !keep; ++k) {
        const double o = omega[k * pp + e], x = cand[k * pp + e];
        if (o == 0.0) continue;
        keep = !(x == x) || (o > 0.0) != (x > 0.0) || x == 0.0;
    }
    for (index_t m = 0; m < pr.M && !keep; ++m) {
        const index_t f = static_cast<index_t>(pr.pairs[m].first) * pp + e;
        const index_t g = static_cast<index_t>(pr.pairs[m].second) * pp + e;
        const double a = omega[f] - omega[g];
        const double xf = omega[f] == 0.0 ? 0.0 : cand[f];
        const double xg = omega[g] == 0.0 ? 0.0 : cand[g];
        if (a == 0.0) {
            keep = xf != xg;
            continue;
        }
        const double x = xf - xg;
        keep = !(x == x) || (a > 0.0) != (x > 0.0) || x == 0.0;
    }
    for (index_t k = 0; k < pr.L; ++k) {
        const double o = omega[k * pp + e];
        if (keep || o == 0.0) cand[k * pp + e] = o;
    }
}

// The lower Cholesky factor of the symmetric p x p matrix a, in place
// (LAPACK), and its log-determinant into *logdet; false when a is not
// positive definite.
bool cholesky_logdet(double *a, index_t p, double *logdet) noexcept {
    const int n = static_cast<int>(p);
    int info = 0;
    dpotrf_("L", &n, a, &n, &info, 1);
    if (info != 0) return false;
    double s = 0.0;
    for (index_t i = 0; i < p; ++i) s = s + std::log(a[i * p + i]);
    *logdet = 2.0 * s;
    return std::isfinite(*logdet);
}

// Solves the d x d symmetric system g x = b (g's upper triangle, ridged by
// kMixRidge times its largest diagonal entry) by Cholesky, in place in
// g and b; false when it is not positive definite.
bool solve_small(double (&g)[kMixDepth][kMixDepth], double (&b)[kMixDepth], int d) noexcept {
    double top = 0.0;
    for (int a = 0; a < d; ++a) top = std::max(top, g[a][a]);
    if (!(top > 0.0) || !std::isfinite(top)) return false;
    for (int a = 0; a < d; ++a) g[a][a] = g[a][a] + kMixRidge * top;
    for (int a = 0; a < d; ++a) {
        double diag = g[a][a];
        for (int c = 0; c < a; ++c) diag = diag - g[c][a] * g[c][a];
        if (!(diag > 0.0)) return false;
        diag = std::sqrt(diag);
        g[a][a] = diag;
        for (int b2 = a + 1; b2 < d; ++b2) {
            double v = g[a][b2];
            for (int c = 0; c < a; ++c) v = v - g[c][a] * g[c][b2];
            g[a][b2] = v / diag;
        }
    }
    for (int a = 0; a < d; ++a) {  // R' y = b
        double v = b[a];
        for (int c = 0; c < a; ++c) v = v - g[c][a] * b[c];
        b[a] = v / g[a][a];
    }
    for (int a = d - 1; a >= 0; --a) {  // R x = y
        double v = b[a];
        for (int c = a + 1; c < d; ++c) v = v - g[a][c] * b[c];
        b[a] = v / g[a][a];
    }
    return true;
}

}  // namespace

double sweep_objective(const double *omega, double weighted_logdet,
                       const SweepProblem &pr) noexcept {
    const index_t p = pr.p, pp = p * p;
    double f = -weighted_logdet;
    for (index_t k = 0; k < pr.L; ++k) {
        const double *S = pr.sample_cov + k * pp, *O = omega + k * pp;
        double trace = 0.0;
        for (index_t e = 0; e < pp; ++e) trace = trace + S[e] * O[e];
        f = f + pr.graph_weights[k] * trace;
        const int *ind = pr.lasso_ind + k * pp;
        double pen = 0.0;
        for (index_t i = 0; i < p; ++i)
            for (index_t j = i + 1; j < p; ++j)
                pen = pen + static_cast<double>(ind[i * p + j]) * std::fabs(O[i * p + j]);
        f = f + pr.lambda1 * pr.graph_weights[k] * pen;
    }
    for (index_t m = 0; m < pr.M; ++m) {
        const double *A = omega + static_cast<index_t>(pr.pairs[m].first) * pp;
        const double *B = omega + static_cast<index_t>(pr.pairs[m].second) * pp;
        const int *ind = pr.fuse_ind + m * pp;
        double pen = 0.0;
        for (index_t i = 0; i < p; ++i)
            for (index_t j = i + 1; j < p; ++j) {
                const index_t e = i * p + j;
                pen = pen + static_cast<double>(ind[e]) * std::fabs(A[e] - B[e]);
            }
        f = f + pr.lambda2 * pen;
    }
    return f;
}

void set_min_mix_side(index_t p) noexcept { min_mix_side.store(p > 0 ? p : kMinMixSide); }

double SweepExtrapolation::rate(const double *omega, const double *delta,
                                const SweepProblem &pr, const SweepScratch &sc) const noexcept {
    const index_t total = pr.L * pr.p * pr.p;
    if (off || stored < 1 || !sc.extrap_ends.ok() || !sc.extrap_changes.ok()) return 0.0;
    const int q = (stored - 1) % kMixSlots;
    const double *g = sc.extrap_ends.data() + q * total, *f = sc.extrap_changes.data() + q * total;
    // x = end - change for both sweeps' starts.
    double moved = 0.0, started = 0.0;
    for (index_t e = 0; e < total; ++e) {
        const double dg = omega[e] - g[e];
        moved = moved + std::fabs(dg);
        started = started + std::fabs(dg - (delta[e] - f[e]));
    }
    const double r = moved / started;
    return started > 0.0 && std::isfinite(r) ? r : 0.0;
}

bool SweepExtrapolation::after_sweep(double *omega, double *sigma, double *delta,
                                     const SweepProblem &pr, SweepScratch &sc) noexcept {
    const index_t p = pr.p, L = pr.L, pp = p * p, total = L * pp;
    if (off || p < min_mix_side.load() || p > kMaxIntSide || total > kMaxMixEntries)
        return false;
    // Kept from an earlier call only if large enough for this one.
    if (!(sc.extrap_ends.size() >= kMixSlots * total &&
          sc.extrap_changes.size() >= kMixSlots * total && sc.extrap_sigma.size() >= total &&
          sc.extrap_factor.size() >= pp) &&
        !(sc.extrap_ends.allocate(kMixSlots * total) &&
          sc.extrap_changes.allocate(kMixSlots * total) && sc.extrap_sigma.allocate(total) &&
          sc.extrap_factor.allocate(pp))) {
        off = true;  // no memory: plain sweeps from here
        return false;
    }
    const std::size_t bytes = static_cast<std::size_t>(total) * sizeof(double);
    auto end_of = [&](int q) { return sc.extrap_ends.data() + (q % kMixSlots) * total; };
    auto change_of = [&](int q) { return sc.extrap_changes.data() + (q % kMixSlots) * total; };
    // Every pair is recorded, for rate() as well.
    const int newest = stored;
    std::memcpy(end_of(newest), omega, bytes);
    std::memcpy(change_of(newest), delta, bytes);
    ++stored;
    if (refused >= kMaxRefusals) return false;
    const int d = std::min(newest - first, kMixDepth);
    if (d < 1) return false;
    // Differences j = 0 .. d - 1 between pairs q_j = newest - d + j and
    // q_j + 1, over the entries the sweep left nonzero only: the others
    // stay zero in the candidate whatever the mixing, and on sparse fits
    // they are most of the stack. One pass forms every sum.
    double gram[kMixDepth][kMixDepth] = {}, gamma[kMixDepth] = {};
    const double *fq[kMixDepth + 1], *gq[kMixDepth + 1];
    for (int j = 0; j <= d; ++j) {
        fq[j] = change_of(newest - d + j);
        gq[j] = end_of(newest - d + j);
    }
    for (index_t e = 0; e < total; ++e) {
        if (omega[e] == 0.0) continue;
        double df[kMixDepth];
        for (int j = 0; j < d; ++j) df[j] = fq[j + 1][e] - fq[j][e];
        for (int a = 0; a < d; ++a) {
            for (int b = a; b < d; ++b) gram[a][b] = gram[a][b] + df[a] * df[b];
            gamma[a] = gamma[a] + df[a] * fq[d][e];
        }
    }
    if (!solve_small(gram, gamma, d)) {
        first = newest;
        ++refused;
        return false;
    }
    // The candidate, in place of the change.
    for (index_t e = 0; e < total; ++e) {
        double x = omega[e];
        if (x != 0.0)
            for (int j = 0; j < d; ++j) x = x - gamma[j] * (gq[j + 1][e] - gq[j][e]);
        delta[e] = x;
    }
    for (index_t e = 0; e < pp; ++e) guard_position(omega, delta, pr, e);
    // The objective at the sweep's end and at the candidate, from each
    // graph's factor; the candidate's factors in its inverse's place.
    double logdet_now = 0.0, logdet_new = 0.0;
    double *factor = sc.extrap_factor.data(), *inv = sc.extrap_sigma.data();
    bool ok = true;
    for (index_t k = 0; k < L && ok; ++k) {
        std::memcpy(factor, omega + k * pp, static_cast<std::size_t>(pp) * sizeof(double));
        std::memcpy(inv + k * pp, delta + k * pp, static_cast<std::size_t>(pp) * sizeof(double));
        double now_k = 0.0, new_k = 0.0;
        ok = cholesky_logdet(factor, p, &now_k) && cholesky_logdet(inv + k * pp, p, &new_k);
        logdet_now = logdet_now + pr.graph_weights[k] * now_k;
        logdet_new = logdet_new + pr.graph_weights[k] * new_k;
    }
    if (ok) {
        // A candidate within the objective's rounding of the sweep's end
        // gains nothing and says nothing against the mixing: it is passed
        // over, the history kept, so that rounding alone decides nothing.
        const double next = sweep_objective(delta, logdet_new, pr);
        const double now = sweep_objective(omega, logdet_now, pr);
        const double noise = kObjectiveNoise * std::fabs(now);
        if (!(next < now + noise)) ok = false;
        else if (!(next < now - noise)) return false;
    }
    for (index_t k = 0; k < L && ok; ++k) ok = invert_lower_factor(inv + k * pp, p);
    if (!ok) {
        first = newest;  // start the mixing afresh from this pair
        ++refused;
        return false;
    }
    for (index_t k = 0; k < L; ++k) mirror_lower(inv + k * pp, sigma + k * pp, p);
    std::memcpy(omega, delta, bytes);
    refused = 0;
    return true;
}

}  // namespace vorn
