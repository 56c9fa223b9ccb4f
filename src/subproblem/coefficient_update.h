// The two scalar updates of the coordinate descent, each written once and
// used by every scalar path (the full sweeps, the scheduled active sweeps,
// the direct active sweeps, both split-variable updates):
//
// - the coefficient update of coordinate j of graph k from its inner sum
//   S = sum_i beta_k[i] A_k[i][j]: the numerator over the pair terms, then
//   soft thresholding at the lasso weight and the textbook division;
// - the split-variable thresholding tail z = soft_thred(w + u, fuse_w, rho).
//
// The vector forms (the four-wide first test of the full sweep, the two-wide
// screening test, the two-wide split update) perform, in every lane, the
// operations of these functions in the same order; each says which.
//
// A new penalty changes the update here: its term enters update_numerator
// (a smooth term) or replaces the thresholding in coefficient_value (a
// non-smooth one), and the split-variable tail in split_value; the screening
// of the full sweep (full_sweep.cpp) relies on the numerator being monotone
// in S and on the thresholding mapping [-lambda, lambda] to a zero, and must
// be revisited with it.
#ifndef VORN_SUBPROBLEM_COEFFICIENT_UPDATE_H
#define VORN_SUBPROBLEM_COEFFICIENT_UPDATE_H

#include "kernel/scalar_ops.h"

namespace vorn {

// One pair term of the update at coordinate j: the other graph's
// coefficient, the pair's split variable and its multiplier there.
struct PairValues {
    double other, split, mult;
};

// Numerator c of the coefficient update, the textbook operations in order:
// g = (S - a_jj b_j) q_k; then for every pair in which graph k is first
// (first_term(0 .. first-1)) g = (g - (other + split) rho) + mult, and for
// every pair in which it is second g = (g - (other - split) rho) - mult;
// c = -(g + lin).
template <typename FirstTerm, typename SecondTerm>
inline double update_numerator(double S, double ajj, double bj, double quad, double lin,
                               double rho, int first, int second, FirstTerm first_term,
                               SecondTerm second_term) noexcept {
    double g = (S - ajj * bj) * quad;
    for (int e = 0; e < first; ++e) {
        const PairValues t = first_term(e);
        g = (g - (t.other + t.split) * rho) + t.mult;
    }
    for (int e = 0; e < second; ++e) {
        const PairValues t = second_term(e);
        g = (g - (t.other - t.split) * rho) - t.mult;
    }
    return -(g + lin);
}

// Denominator of the coefficient update: q_k a_jj + D_k rho, with D_k rho
// (the number of pairs of graph k times rho) formed once.
inline double update_denominator(double quad, double ajj, double degree_rho) noexcept {
    return quad * ajj + degree_rho;
}

// The new coefficient from its numerator: soft thresholding at the lasso
// weight, divided by the denominator (soft_thred's arithmetic).
inline double coefficient_value(double numerator, double lasso, double denominator) noexcept {
    return soft_threshold(numerator, lasso, denominator);
}

// The zeros of the split-variable tail, (0 * 1) / rho and (0 * -1) / rho,
// divided once per call.
struct SplitZeros {
    double positive, negative;
    explicit SplitZeros(double rho) noexcept
        : positive((0.0 * 1.0) / rho), negative((0.0 * -1.0) / rho) {}
};

// The split variable from wu = w_j + u_j: soft_thred(wu, threshold, rho),
// its clipped values taken from zeros (the same bits as the division).
inline double split_value(double wu, double threshold, double rho,
                          const SplitZeros &zeros) noexcept {
    const bool positive = wu > 0;
    const double shrunk = (positive ? wu : -wu) - threshold;
    if (shrunk > 0) return (shrunk * (positive ? 1.0 : -1.0)) / rho;
    return positive ? zeros.positive : zeros.negative;
}

}  // namespace vorn

#endif
