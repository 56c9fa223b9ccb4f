// A second-order solver for one fused fit, beside the column sweep: proximal
// Newton iterations on the criterion the column sweeps minimise,
//   sum_k w_k (tr(S_k Omega_k) - log det Omega_k)
//   + lambda1 sum_k w_k sum_{i<j} ind^k_ij |omega^k_ij|
//   + lambda2 sum_m sum_{i<j} fuse^m_ij |omega^f(m)_ij - omega^s(m)_ij|
// (the diagonal not penalised). Each iteration builds the quadratic model of
// the smooth part at Omega (gradient w_k (S_k - W_k), Hessian
// w_k W_k (x) W_k, W_k = Omega_k^{-1}), minimises the model plus the exact
// penalty by coordinate descent over a free set of entries, each entry's L
// values one fused block solved exactly (solve_fused_block), and takes the
// step with a backtracking line search on the criterion itself, positive
// definiteness tested by a Cholesky factorisation whose inverse gives the
// next W. Hosts choose it (RunContext::newton); the exported routines never do.
#ifndef VORN_ESTIMATE_NEWTON_FIT_H
#define VORN_ESTIMATE_NEWTON_FIT_H

#include <cstddef>

#include "kernel/scratch.h"

namespace vorn {

using index_t = std::ptrdiff_t;

// Largest side the Newton route takes: its scratch is three L p x p stacks
// and the free set, beside the fit's own seven or so; above this side
// (72 MB of scratch at L = 3) the column sweeps run instead, so the large
// fits and the split fits' large components keep their memory.
constexpr index_t kNewtonMaxSide = 1000;
// Coordinate descent sweeps of the model per iteration (each followed by
// the diagonal block's exact step): at most kNewtonMaxInner, fewer once a
// sweep moves the step by less than kNewtonInnerRatio of its size. Once the
// last change is below kNewtonFinalRoom times tol, at most
// kNewtonFinalInner: the fit ends on a step below tol whose model was
// solved to that ratio (or had the final count), so that a small step means
// a small distance to the optimum.
constexpr int kNewtonMaxInner = 20;
constexpr int kNewtonFinalInner = 60;
constexpr double kNewtonFinalRoom = 10.0;
constexpr double kNewtonInnerRatio = 1e-3;
// Line search: sufficient decrease kArmijo times the model's decrease; at
// most kNewtonHalvings halvings of the step.
constexpr double kArmijo = 1e-4;
constexpr int kNewtonHalvings = 30;

// Scratch of the Newton route, taken on first use and kept for the fit.
struct NewtonScratch {
    Buffer<double> start_sigma;  // L p x p: Sigma at the start, for the fallback
    Buffer<double> u;            // L p x p: D_k W_k
    Buffer<double> trial;        // L p x p: Omega + alpha D, then its factor; the
                                 // diagonal block's factor while the model is solved
    Buffer<double> column;       // p: a column of a factor
    Buffer<int> free_set;        // p (p + 1): (i, j) of the free entries, i <= j
    Buffer<double> step;         // L p (p + 1) / 2: D's values on them
    Buffer<index_t> diagonal_at; // p: the free set's position of (i, i)
    index_t side = 0, graphs = 0;

    bool ensure(index_t p, index_t L) noexcept;
};

}  // namespace vorn

#endif
