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
// Largest p for which p * p fits in a 32-bit int.
constexpr int kMaxIntSide = 46340;

}  // namespace vorn

#endif
