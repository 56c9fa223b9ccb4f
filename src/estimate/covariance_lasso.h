// The covariance lasso: a solver for fits whose graphs are solved on their
// own (one graph, or no fusion term active), beside the general column
// sweep. It keeps only the covariance estimate W of each graph and, for each
// column i, solves a lasso over the other p - 1 coordinates with W's block
// W11 by coordinate descent, then sets W's row and column i to W11 b; each
// Omega is formed from the coefficients (exact zeros where a coefficient is
// zero), made symmetric, and its inverse taken by a Cholesky factorisation.
// It minimises the criterion of the column sweep,
//   w_k (tr(S_k Omega_k) - log det Omega_k) + lambda1 w_k sum_{i != j} ind_ij |omega_ij| / 2
// (the diagonal not penalised), and reaches the same optimum to tolerance,
// not the same bits: hosts choose it (RunContext::covariance_lasso), the
// exported routines never do.
#ifndef VORN_ESTIMATE_COVARIANCE_LASSO_H
#define VORN_ESTIMATE_COVARIANCE_LASSO_H

#include <cstddef>

#include "kernel/scratch.h"

namespace vorn {

using index_t = std::ptrdiff_t;

// Scratch of the covariance lasso of one graph at a time, taken on first
// need and kept for the rest of the fit.
struct CovarianceLassoScratch {
    Buffer<double> beta;      // p: the column's coefficients (entry i unused)
    Buffer<double> gradient;  // p: W11 beta
    Buffer<double> rho;       // p: the column's lasso levels
    Buffer<index_t> active;   // p: the nonzero coefficients
    Buffer<double> start;     // 2 p x p: the graph's start, kept for the fallback
    index_t side = 0;

    bool ensure(index_t p) noexcept;
};

// Coordinate descent passes of one column's lasso at most (each a full pass
// and then passes over the nonzero coefficients until they settle).
constexpr int kMaxLassoPasses = 1000;
// A column's lasso stops when no coordinate moves the gradient by more than
// tol times kLassoPerTol (at least kLassoFloor): measured on fits, with it
// the optimality of the returned matrices follows tol.
constexpr double kLassoPerTol = 1e-2;
constexpr double kLassoFloor = 1e-13;

}  // namespace vorn

#endif
