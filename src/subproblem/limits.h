// Iteration limits, tolerances and tuning constants of the column subproblem,
// fixed so that every call runs the same loops and gives the same bits. One
// place for all of them; the estimation layer's are in estimate/limits.h.
#ifndef VORN_SUBPROBLEM_LIMITS_H
#define VORN_SUBPROBLEM_LIMITS_H

#include <cstddef>

namespace vorn {

// Method of multipliers (solve_grouping).
constexpr int kMaxMultiplierPasses = 40;  // passes; rho doubles after each
constexpr double kRhoStart = 3.0;         // penalty parameter of the first pass
constexpr double kInnerTol = 1e-6;        // tolerance handed to the coordinate descent
constexpr double kConvergenceTol = 1e-6;  // bound on the residual and objective change

// Coordinate descent (coordinate_descent, solve_lasso).
constexpr int kMaxDescentPasses = 200;  // outer passes: a full sweep, then active sweeps
constexpr int kMaxActiveSweeps = 200;   // active sweeps after one full sweep

// Block coordinate descent (host fits that ask for it, block_descent.cpp).
constexpr int kBlockMaxGraphs = 8;        // largest L whose blocks are solved exactly (2^L subsets)
constexpr std::ptrdiff_t kBlockRun = 32;  // coordinates a full sweep tests for zero at once
constexpr int kMaxBlockPasses = 200;      // full sweeps, each followed by active sweeps
constexpr int kMaxBlockSweeps = 1000;     // active sweeps after one full sweep
constexpr std::ptrdiff_t kBlockCopy = 16384;  // doubles of the active sweeps' copies of A_k and g_k

// Screening of the full sweep: constants of scale only (a larger or smaller
// value screens more or less often, never changes a result).
constexpr double kScreenRoom = 0x1p-6;     // first-test width, against max lasso / |q_k|
constexpr double kScreenRefresh = 0x1p-8;  // drift level, against max lasso, that rebuilds r
constexpr double kScreenAddNow = 0x1p-2;   // share of that level above which a change enters r

// Active sweeps: copies of the active blocks and side-by-side sums.
constexpr std::ptrdiff_t kCompactPerCoordinate = 512;  // copy budget, doubles per graph and coordinate
constexpr std::ptrdiff_t kCompactMinimum = 8192;       // copy budget at the least, doubles
constexpr int kChains = 4;  // entries of one step whose sums run side by side

}  // namespace vorn

#endif
