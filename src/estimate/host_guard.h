// What the host entry points of host_api.h do around every fit, and the
// exported routines do not: the problem is fitted in its own unit, and a
// result is returned only once it has been checked.
//
// The unit: the sample covariances, the levels and tau are rescaled by a
// power of two, 2^-e for the covariances and levels and 2^e for tau and a
// start's Omega, chosen from the diagonal of the covariances (unit_scale),
// and the results are scaled back by the inverse power. Multiplying by a
// power of two is exact (while nothing leaves the normal range), so a
// problem whose variances are near 1 (e = 0) keeps its bits, a problem
// scaled by 4^k gives exactly the scaled results, and any other scaling
// agrees to the fit's tolerance: the fixed tolerances and constants of the
// column subproblem then always see unit-scale data. An identity start is
// the identity of the rescaled problem.
//
// The check (check_fit): every entry of the fits and their inverses finite,
// every Omega positive definite (a Cholesky factorisation per component
// block, on the calling thread), and each Sigma its Omega's inverse: for a
// fixed +-1 vector v, max_i |(Omega Sigma v - v)_i| <= kInverseTolerance.
#ifndef VORN_ESTIMATE_HOST_GUARD_H
#define VORN_ESTIMATE_HOST_GUARD_H

#include "estimate/host_api.h"
#include "kernel/scratch.h"

namespace vorn {

// Bound on max_i |(Omega Sigma v - v)_i| for the +-1 vector v of check_fit.
constexpr double kInverseTolerance = 1e-4;
// The largest power of two (in magnitude) a problem is rescaled by.
constexpr int kMaxUnitExponent = 1000;

struct UnitScale {
    int exponent = 0;
    double down = 1.0;  // 2^-exponent: covariances, levels, Sigma
    double up = 1.0;    // 2^exponent: tau, Omega
    bool none() const noexcept { return exponent == 0; }
};

// e = 2 floor(m / 2), m the floor of the mean binary exponent (frexp) of the
// positive normal finite diagonal entries of the covariances (0 when there
// are none): even, so that data scaled by a power of two move it exactly,
// and 0 whenever those entries lie in [1/2, 2).
UnitScale unit_scale(const GraphMatrices<const double> &cov, index_t L) noexcept;
UnitScale unit_scale_of_exponent(int exponent) noexcept;
// The same from the diagonals alone: diag[k][i], p entries per graph.
UnitScale unit_scale_of_diagonals(const double *const *diag, index_t p, index_t L) noexcept;

// x[i] *= factor, i < n.
void scale_values(double *x, index_t n, double factor) noexcept;

// The matrices of m, read only.
inline GraphMatrices<const double> read_only(const GraphMatrices<double> &m) noexcept {
    GraphMatrices<const double> r;
    r.stack = m.stack;
    r.graph = m.graph;
    r.p = m.p;
    return r;
}

// Whether the L p x p row-major stack is the identity, bit for bit.
bool identity_stack(const double *a, index_t p, index_t L) noexcept;

// The outcome of check_fit: converged when the fit passed; otherwise
// non_finite (an entry is NaN or infinite) or unverified (an Omega is not
// positive definite, or Sigma not its inverse), with the graph and the
// variable (0-based) where it failed.
struct FitCheck {
    RunStatus status = RunStatus::converged;
    int graph = -1;
    index_t variable = -1;
};

// Checks (omega, sigma) block by block: comp (p entries, numbered 1 ..
// count; null: one block of every variable) gives the blocks. Entries
// between blocks are not read. out_of_memory when its scratch (two blocks)
// cannot be had.
FitCheck check_fit(const GraphMatrices<const double> &omega,
                   const GraphMatrices<const double> &sigma, index_t p, index_t L,
                   const int *comp, index_t count) noexcept;

// A problem on stacks moved to its unit (prepare) and its results moved
// back once checked (finish). Holds the rescaled copy of the covariances
// (none when e = 0) and of the levels.
class UnitProblem {
public:
    // The problem, its levels (one fit: lambda1 and lambda2 are grids of
    // one) and its start (omega_l1, sigma_l1, rescaled in place unless it
    // is the identity). false when out of memory.
    bool prepare(const FitProblem &problem, const double *lambda1, index_t N1,
                 const double *lambda2, index_t N2, const double *taus, index_t ntau,
                 double *omega_l1, double *sigma_l1) noexcept;

    const FitProblem &problem() const noexcept { return problem_; }
    const double *lambda1() const noexcept { return levels_.data(); }
    const double *lambda2() const noexcept { return levels_.data() + n1_; }
    const double *taus() const noexcept { return levels_.data() + n1_ + n2_; }
    const UnitScale &unit() const noexcept { return unit_; }

    // check_fit of the stacks from .. to - 1 of (omega, sigma) (comp and
    // count as there); a failure is noted in reports[g] (may be null) of
    // the first failing stack g. Returns converged or the failing status.
    RunStatus check(const double *omega, const double *sigma, index_t from, index_t to,
                    const int *comp, index_t count, FitReport *reports) const noexcept;
    // The results back in the problem's own scale: finals stacks of omega
    // and sigma, firsts of omega_l1 and sigma_l1.
    void scale_back(double *omega, double *sigma, index_t finals, double *omega_l1,
                    double *sigma_l1, index_t firsts) const noexcept;
    // One fit's end: with s converged or limit_reached, both pairs checked
    // (the final fit first; the report, may be null, notes a failure), then
    // scaled back. Returns s or the check's status.
    RunStatus finish(RunStatus s, double *omega, double *sigma, double *omega_l1,
                     double *sigma_l1, const int *comp, index_t count,
                     FitReport *report) const noexcept;

private:
    FitProblem problem_{};
    UnitScale unit_;
    Buffer<double> cov_, levels_;
    index_t n1_ = 0, n2_ = 0;
};

// A block of a split fit moved to the unit u (covariances, start) and back
// (the four results), n = L b^2 entries each; identity_start: the start is
// the identity, and stays so.
void block_to_unit(const UnitScale &u, double *cov, double *omega_l1, double *sigma_l1,
                   index_t n, bool identity_start) noexcept;
void block_from_unit(const UnitScale &u, double *omega, double *sigma, double *omega_l1,
                     double *sigma_l1, index_t n) noexcept;

}  // namespace vorn

#endif
