// The unit of a problem and the check of a result (host_guard.h).
#include "estimate/host_guard.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "kernel/blas_lapack.h"
#include "kernel/dense_kernels.h"
#include "kernel/scratch.h"

namespace vorn {

// Takes the exponent as given, without a clamp. Within +-kMaxUnitExponent both factors are normal
// powers of two, so down * up is exactly 1: exponent 4 gives down = 0.0625 and up = 16.
UnitScale unit_scale_of_exponent(int exponent) noexcept {
    UnitScale u;
    u.exponent = exponent;
    u.down = std::ldexp(1.0, -exponent);
    u.up = std::ldexp(1.0, exponent);
    return u;
}

namespace {

// unit_scale from the diagonal entries diag(k, i).
template <typename Diagonal>
UnitScale unit_scale_from(const Diagonal &diag, index_t p, index_t L) noexcept {
    std::int64_t sum = 0, count = 0;
    for (index_t k = 0; k < L; ++k)
        for (index_t i = 0; i < p; ++i) {
            const double d = diag(k, i);
            // The negated comparison also drops NaN, which fails every ordering test; zero,
            // negative, subnormal and infinite entries are skipped too, so none of them can drag
            // the mean exponent.
            if (!(d >= DBL_MIN) || !std::isfinite(d)) continue;
            int x = 0;
            // frexp writes d as m * 2^x with m in [1/2, 1), so 0.5 gives x = 0 and 1.0 gives x =
            // 1.
            std::frexp(d, &x);
            sum += x;
            ++count;
        }
    // With no usable entry the default unit (exponent 0) is returned, which also keeps the
    // division by count below defined.
    if (count == 0) return UnitScale{};
    // Floors of negative quotients round down, so that a shift of every
    // exponent by 2j shifts e by exactly 2j.
    auto floor_div = [](std::int64_t a, std::int64_t b) {
        const std::int64_t q = a / b;
        return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
    };
    // Diagonals 100 and 400 have exponents 7 and 9: mean 8, e = 8, and they become about 0.39 and
    // 1.56. With sum = -3 and count = 2 the floors give -2, then -1, so e = -2, where truncating
    // division would have given 0.
    std::int64_t e = 2 * floor_div(floor_div(sum, count), 2);
    // The limit is itself even, so clamping keeps e even.
    if (e > kMaxUnitExponent) e = kMaxUnitExponent;
    if (e < -kMaxUnitExponent) e = -kMaxUnitExponent;
    return unit_scale_of_exponent(static_cast<int>(e));
}

}  // namespace

UnitScale unit_scale(const GraphMatrices<const double> &cov, index_t L) noexcept {
    return unit_scale_from([&](index_t k, index_t i) { return cov(k, i, i); }, cov.p, L);
}

UnitScale unit_scale_of_diagonals(const double *const *diag, index_t p, index_t L) noexcept {
    return unit_scale_from([&](index_t k, index_t i) { return diag[k][i]; }, p, L);
}

void scale_values(double *x, index_t n, double factor) noexcept {
    // A factor of 1 returns before x is touched, so a problem with exponent 0 costs no pass over
    // its arrays.
    if (factor == 1.0) return;
    for (index_t i = 0; i < n; ++i) x[i] *= factor;
}

bool identity_stack(const double *a, index_t p, index_t L) noexcept {
    for (index_t k = 0; k < L; ++k)
        for (index_t i = 0; i < p; ++i) {
            const double *row = a + (k * p + i) * p;
            // The comparison is exact: one rounded entry or a NaN makes the stack a general start,
            // while -0.0 compares equal to 0.0.
            for (index_t j = 0; j < p; ++j)
                if (row[j] != (i == j ? 1.0 : 0.0)) return false;
        }
    return true;
}

namespace {

// Entry i of the fixed probe vector: +-1 by a hash of i, so that no
// structure of a fit (bands, blocks, signs) lines up with it.
double probe(index_t i) noexcept {
    // The unsigned product wraps by definition, and the shift folds high bits into the lowest one,
    // which picks the sign. The result depends on i alone, so check_block gets the same v when it
    // forms Sigma v and when it subtracts v.
    std::uint64_t h = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    return (h & 1) != 0 ? 1.0 : -1.0;
}

// The check of one b x b block of one graph, cut into om and si
// (row-major); w and r: b doubles each. vars maps block rows to variables.
FitCheck check_block(double *om, double *si, double *w, double *r, index_t b,
                     const index_t *vars, int graph) noexcept {
    FitCheck c;
    c.graph = graph;
    const index_t bb = b * b;
    // Runs before any arithmetic, so the products and the factorisation start from finite entries.
    // e / b is the row: with b = 3, e = 7 reports vars[2].
    for (index_t e = 0; e < bb; ++e)
        if (!std::isfinite(om[e]) || !std::isfinite(si[e])) {
            c.status = RunStatus::non_finite;
            c.variable = vars[e / b];
            return c;
        }
    // w = Sigma v, r = Omega w - v.
    for (index_t i = 0; i < b; ++i) {
        double s = 0.0;
        for (index_t j = 0; j < b; ++j) s += si[i * b + j] * probe(j);
        w[i] = s;
    }
    double worst = 0.0;
    index_t at = -1;
    for (index_t i = 0; i < b; ++i) {
        double s = 0.0;
        for (index_t j = 0; j < b; ++j) s += om[i * b + j] * w[j];
        r[i] = s - probe(i);
        if (!(std::fabs(r[i]) <= worst)) {
            worst = std::fabs(r[i]);
            at = i;
        }
    }
    if (!(worst <= kInverseTolerance)) {
        c.status = RunStatus::unverified;
        // at is a valid row here: it is set whenever worst changes, and a worst still at its
        // initial 0 passes the test above.
        c.variable = vars[at];
        return c;
    }
    // Positive definite: a Cholesky factorisation of the lower triangle
    // (the upper one of the column-major view) succeeds.
    const int n = static_cast<int>(b);
    int info = 0;
    // dpotrf overwrites om with its factor, so this has to follow the residual, which needs the
    // original Omega. The last argument is the hidden Fortran length of the "U" string.
    dpotrf_("U", &n, om, &n, &info, 1);
    if (info != 0) {
        c.status = RunStatus::unverified;
        // A positive info is the 1-based order of the leading minor that is not positive definite,
        // so info = 3 names vars[2].
        c.variable = info > 0 ? vars[info - 1] : vars[0];
        return c;
    }
    // graph was set up front for the failure returns; a pass puts it back to -1.
    c.graph = -1;
    return c;
}

}  // namespace

FitCheck check_fit(const GraphMatrices<const double> &omega,
                   const GraphMatrices<const double> &sigma, index_t p, index_t L,
                   const int *comp, index_t count) noexcept {
    FitCheck none;
    if (p <= 0 || L <= 0) return none;
    if (comp == nullptr) count = 1;
    // The variables of block c are vars[start[c] .. start[c + 1]).
    Buffer<index_t> vars(p), start(count + 1);
    if (!vars.ok() || !start.ok()) return FitCheck{RunStatus::out_of_memory, -1, -1};
    for (index_t c = 0; c <= count; ++c) start[c] = 0;
    // Sizes are counted one slot up, at the 1-based component number, so start[0] stays 0 and the
    // running sum below turns sizes into offsets. For comp = {2, 1, 2}, start goes from {0, 1, 2}
    // to {0, 1, 3} and vars becomes {1, 0, 2}. Entries of comp index directly and must lie in 1 ..
    // count.
    for (index_t v = 0; v < p; ++v) ++start[comp != nullptr ? comp[v] : 1];
    index_t largest = 0;
    for (index_t c = 1; c <= count; ++c) {
        // The size has to be read before the next line turns start[c] into an offset.
        largest = start[c] > largest ? start[c] : largest;
        start[c] += start[c - 1];
    }
    {
        Buffer<index_t> next(count);
        if (!next.ok()) return FitCheck{RunStatus::out_of_memory, -1, -1};
        // The filling advances these copies, so start keeps the block bounds needed by the loop
        // below.
        for (index_t c = 0; c < count; ++c) next[c] = start[c];
        for (index_t v = 0; v < p; ++v) vars[next[comp != nullptr ? comp[v] - 1 : 0]++] = v;
    }
    // Sized once for the largest block: two square matrices, then two vectors. Smaller blocks
    // reuse the front of each part.
    Buffer<double> work(2 * largest * largest + 2 * largest);
    if (!work.ok()) return FitCheck{RunStatus::out_of_memory, -1, -1};
    double *om = work.data(), *si = om + largest * largest, *w = si + largest * largest,
           *r = w + largest;
    for (index_t c = 0; c < count; ++c) {
        const index_t *v = vars.data() + start[c];
        const index_t b = start[c + 1] - start[c];
        for (index_t k = 0; k < L; ++k) {
            // The block is gathered into contiguous scratch, which the factorisation may then
            // destroy without touching the caller's matrices.
            for (index_t i = 0; i < b; ++i)
                for (index_t j = 0; j < b; ++j) {
                    om[i * b + j] = omega(k, v[i], v[j]);
                    si[i * b + j] = sigma(k, v[i], v[j]);
                }
            const FitCheck got = check_block(om, si, w, r, b, v, static_cast<int>(k));
            // Blocks are the outer loop, so the failure returned is that of the first failing
            // block, and within it of its lowest graph.
            if (got.status != RunStatus::converged) return got;
        }
    }
    return none;
}

bool UnitProblem::prepare(const FitProblem &pr, const double *lambda1, index_t N1,
                          const double *lambda2, index_t N2, const double *taus,
                          index_t ntau, double *omega_l1, double *sigma_l1) noexcept {
    // Copied first so that the early returns below leave a usable problem. When the unit is 1,
    // sample_cov still points to the caller's array, which must then outlive the use of problem().
    problem_ = pr;
    n1_ = N1;
    n2_ = N2;
    if (taus == nullptr) ntau = 0;
    // One buffer holds lambda1, lambda2 and taus in that order; the accessors find them at offsets
    // 0, n1_ and n1_ + n2_.
    if (!levels_.allocate(N1 + N2 + ntau)) return false;
    for (index_t a = 0; a < N1; ++a) levels_[a] = lambda1[a];
    for (index_t b = 0; b < N2; ++b) levels_[N1 + b] = lambda2[b];
    for (index_t t = 0; t < ntau; ++t) levels_[N1 + N2 + t] = taus[t];
    const index_t p = pr.p, L = pr.L, n = L * p * p;
    if (p <= 0 || L <= 0) return true;
    GraphMatrices<const double> cov;
    cov.stack = pr.sample_cov;
    cov.p = p;
    unit_ = unit_scale(cov, L);
    if (unit_.none()) return true;
    // The last allocation comes before any scaling, so a false return leaves the caller's start
    // untouched.
    if (!cov_.allocate(n)) return false;
    for (index_t e = 0; e < n; ++e) cov_[e] = pr.sample_cov[e] * unit_.down;
    problem_.sample_cov = cov_.data();
    // tau moves against the levels, as Omega does. With e = 4, a variance of 16 becomes 1, a level
    // of 8 becomes 0.5 and a tau of 0.5 becomes 8, so level times Omega and Omega over tau keep
    // their values.
    problem_.tau = pr.tau * unit_.up;
    scale_values(levels_.data(), N1 + N2, unit_.down);
    scale_values(levels_.data() + N1 + N2, ntau, unit_.up);
    // Only a start whose two stacks are both the identity is left alone; if just one is, both are
    // scaled, so that the product of the pair is unchanged.
    if (!identity_stack(omega_l1, p, L) || !identity_stack(sigma_l1, p, L)) {
        scale_values(omega_l1, n, unit_.up);
        scale_values(sigma_l1, n, unit_.down);
    }
    return true;
}

RunStatus UnitProblem::check(const double *omega, const double *sigma, index_t from,
                             index_t to, const int *comp, index_t count,
                             FitReport *reports) const noexcept {
    const index_t p = problem_.p, L = problem_.L, n = L * p * p;
    if (p <= 0 || L <= 0) return RunStatus::converged;
    GraphMatrices<const double> om, si;
    om.p = si.p = p;
    for (index_t g = from; g < to; ++g) {
        om.stack = omega + g * n;
        si.stack = sigma + g * n;
        const FitCheck c = check_fit(om, si, p, L, comp, count);
        // The first failing stack ends the loop, and later ones are not examined. reports is
        // indexed by the absolute g, not by g - from; an empty range counts as converged.
        if (c.status == RunStatus::converged) continue;
        if (reports != nullptr) {
            reports[g].check_graph = c.graph;
            reports[g].check_variable = c.variable;
        }
        return c.status;
    }
    return RunStatus::converged;
}

void UnitProblem::scale_back(double *omega, double *sigma, index_t finals, double *omega_l1,
                             double *sigma_l1, index_t firsts) const noexcept {
    if (unit_.none()) return;
    const index_t n = problem_.L * problem_.p * problem_.p;
    // Opposite factors undo prepare: with e = 4, a unit Sigma entry of 1 returns as 16 and an
    // Omega entry of 1 as 0.0625.
    scale_values(omega, finals * n, unit_.down);
    scale_values(sigma, finals * n, unit_.up);
    scale_values(omega_l1, firsts * n, unit_.down);
    scale_values(sigma_l1, firsts * n, unit_.up);
}

RunStatus UnitProblem::finish(RunStatus s, double *omega, double *sigma, double *omega_l1,
                              double *sigma_l1, const int *comp, index_t count,
                              FitReport *report) const noexcept {
    // With any other status the arrays are neither checked nor scaled back, so they stay in the
    // unit.
    if (s != RunStatus::converged && s != RunStatus::limit_reached) return s;
    // A local report lets check note its failure even when the caller passed null; it is copied
    // out only on failure.
    FitReport noted;
    RunStatus c = check(omega, sigma, 0, 1, comp, count, &noted);
    if (c == RunStatus::converged) c = check(omega_l1, sigma_l1, 0, 1, comp, count, &noted);
    if (c != RunStatus::converged) {
        if (report != nullptr) {
            report->check_graph = noted.check_graph;
            report->check_variable = noted.check_variable;
        }
        return c;
    }
    // Reached only when both pairs passed; after a failed check the arrays remain in the unit.
    // Returning s afterwards keeps limit_reached distinct from converged.
    scale_back(omega, sigma, 1, omega_l1, sigma_l1, 1);
    return s;
}

void block_to_unit(const UnitScale &u, double *cov, double *omega_l1, double *sigma_l1,
                   index_t n, bool identity_start) noexcept {
    scale_values(cov, n, u.down);
    // The covariances are scaled whatever the start is; only the start's two matrices are exempt.
    if (identity_start) return;
    scale_values(omega_l1, n, u.up);
    scale_values(sigma_l1, n, u.down);
}

// There is no identity flag here, unlike in block_to_unit: all four arrays are results expressed
// in the unit, even when the fit began from the identity.
void block_from_unit(const UnitScale &u, double *omega, double *sigma, double *omega_l1,
                     double *sigma_l1, index_t n) noexcept {
    scale_values(omega, n, u.down);
    scale_values(sigma, n, u.up);
    scale_values(omega_l1, n, u.down);
    scale_values(sigma_l1, n, u.up);
}

}  // namespace vorn
