// Iteration limits of the joint estimation, fixed so that every fit runs the
// same loops and gives the same bits. One place for all of them; the limits
// of the column subproblem are in subproblem/limits.h.
#ifndef VORN_ESTIMATE_LIMITS_H
#define VORN_ESTIMATE_LIMITS_H

namespace vorn {

// Column sweeps of one call of sweep_columns (matrix_grouping_sub).
constexpr int kMaxSweeps = 100;
// Truncation passes of a single fit (matrix_grouping); the path takes its own.
constexpr int kMaxTruncationPasses = 20;
// Host fits that solve to their tol (RunContext::solve_to_tol): the column
// solves' split residual and objective change below tol times
// kSplitPerTol, their coordinate descent below tol times kDescentPerTol
// (never looser than the exported routine's, never below the floors, where
// rounding leaves nothing to gain). Measured on fused fits: with these the
// KKT violation of the returned matrices is about tol; with the fixed
// tolerances it stays near 1e-5 at any tol.
constexpr double kSplitPerTol = 1e-5;
constexpr double kDescentPerTol = 1e-3;
// Such fits run each sweep's solves at the tolerances above for a tol of
// kGradeRoom times the last sweep's relative change (never looser than the
// exported routine's, never tighter than the fit's own): early sweeps, whose
// columns move far more than a tight solve resolves, get loose solves, and
// every sweep from a change of tol / kGradeRoom on gets the fit's own.
constexpr double kGradeRoom = 0.1;
constexpr double kSplitFloor = 1e-14;
constexpr double kDescentFloor = 1e-12;
// Largest p for which p * p fits in a 32-bit int.
constexpr int kMaxIntSide = 46340;

}  // namespace vorn

#endif
