// Column subproblem solver internals: the workspace of the coordinate
// descent and of the method of multipliers, sized once and reusable by any
// number of calls of the same size (workspace.cpp), the method of
// multipliers (pair_splitting.cpp), the coordinate descent (its pass loop in
// coordinate_descent.cpp, its parts listed in descent.h), and the objective
// with caller-provided scratch (subproblem_objective.cpp). Limits and
// tolerances: subproblem/limits.h.
#ifndef VORN_SUBPROBLEM_SUBPROBLEM_H
#define VORN_SUBPROBLEM_SUBPROBLEM_H

#include <cstddef>

#include "kernel/scratch.h"
#include "subproblem/limits.h"
#include "vorn.h"

namespace vorn {

// Everything the coordinate descent needs besides the caller's arrays,
// obtained once and reused by every pass and sweep (and by every call of the
// coordinate descent on the same sizes).
class LassoWorkspace {
public:
    // Takes all memory for n coefficients per graph, ngraph graphs and npair
    // pairs. False when memory cannot be obtained.
    bool allocate(std::ptrdiff_t n, std::ptrdiff_t ngraph, std::ptrdiff_t npair) noexcept;
    // Builds the membership lists and checks every A_k for non-finite
    // entries (or takes the caller's flags and largest magnitudes, as
    // finite_and_largest gives them); sets everything else a call reads
    // before writing it. Needs allocate() on the sizes of this problem;
    // allocates nothing.
    void prepare(const double *amat, const GraphPair *pairs,
                 const unsigned char *known_finite = nullptr,
                 const double *known_abs_max = nullptr) noexcept;

    std::ptrdiff_t n = 0, ngraph = 0, npair = 0;
    Buffer<std::ptrdiff_t> cursor;  // one per graph, for building the lists

    // Pairs in which graph k is first: entries first_start[k] ..
    // first_start[k+1] - 1 of first_other / first_pair, in pair order;
    // other = offset of the other graph's vector, pair = offset of the pair's
    // vector. The same for the pairs in which graph k is second.
    Buffer<std::ptrdiff_t> first_start, first_other, first_pair;
    Buffer<std::ptrdiff_t> second_start, second_other, second_pair;
    Buffer<double> degree;        // D_k as double
    Buffer<unsigned char> finite; // 1 when every entry of A_k is finite
    Buffer<int> active;           // active list of graph k at k*n
    Buffer<std::ptrdiff_t> active_count;
    Buffer<int> old_nonzero;      // nonzero coordinates of one graph before its sweep
    Buffer<int> nonzero_pos;      // positions in graph k's active list whose coefficient is nonzero
    Buffer<std::ptrdiff_t> nonzero_count;
    Buffer<double> active_value;  // coefficients of the active list, by position
    Buffer<double> w;             // one pair's split-variable update
    // Full-sweep screening, kept for the whole subproblem: r = A_k' ref_k
    // (graph k at k*n), the reference coefficients, the coefficient mass and
    // the count of rounded additions that went into r, and whether r is set.
    Buffer<double> r, reference, reference_mass;
    Buffer<std::ptrdiff_t> reference_terms;
    Buffer<unsigned char> reference_valid;
    Buffer<double> lasso_max;     // largest lasso weight of each graph
    Buffer<int> work;             // full sweep: coordinates the first test leaves
    Buffer<unsigned char> work_code;
    Buffer<double> diagonal;      // A_k[j][j], graph k at k*n
    Buffer<unsigned char> verdict_code;  // full sweep: the first test of every coordinate
    Buffer<double> verdict_zero;         // and the zero it gives
    Buffer<int> pair_union;       // pair m's union of its graphs' active lists, at m*n
    Buffer<std::ptrdiff_t> union_count;
    Buffer<double> pass_start;    // beta at the start of an outer pass
    Buffer<std::ptrdiff_t> merge_cursor, merge_next;  // one position per graph
    Buffer<int> merged_graph, merged_pos;  // active entries in schedule order
    Buffer<double> partial;                // partial sums of an active sweep, graph k at k*n
    Buffer<std::ptrdiff_t> step_start;     // runs of independent scheduled entries
    // Storage for the scheduled entries' records and their pair terms.
    Buffer<unsigned char> entries, terms, pair_base;
    Buffer<unsigned char> ahead;           // graph k's coordinates still ahead in a schedule, at k*n
    Buffer<double> abs_max;       // max |A_k[i][j]| of a finite A_k
    Buffer<double> compact;       // active columns, then active rows, of every A_k
    Buffer<std::ptrdiff_t> compact_base;  // graph k's block in compact, -1: none
    std::ptrdiff_t compact_capacity = 0;

    // A host's interrupt poll, asked once per pass of the coordinate
    // descent and of the multiplier loop; true stops the solve at once
    // (stopped is then set and the coefficients are partial). Null: the
    // solve runs to its end. Set by the caller; solve_grouping clears
    // stopped.
    bool (*stop)(void *user) = nullptr;
    void *stop_user = nullptr;
    bool stopped = false;
    // Passes of each coordinate_descent call (the exported routines':
    // kMaxDescentPasses; tests lower it), and the calls on this workspace
    // that used all of them without reaching a fixed point; the caller
    // clears the count (solve_grouping does at its start).
    int descent_passes = kMaxDescentPasses;
    int descent_limits = 0;
    // False: each call ends after its first pass (the full sweep and its
    // active sweeps), without the full sweeps that confirm the active
    // pattern. Host fits only, for multiplier passes that are not the last.
    bool confirm = true;
    // Host fits only: the call goes on from such a first pass (same beta,
    // split, multipliers and rho) with the passes that confirm it, as if
    // the first pass had just run. The first of them runs its active
    // sweeps even when its full sweep keeps the pattern, and the call ends
    // after them then: the coefficients are polished once more, at the cost
    // of one active series instead of a whole new descent.
    bool resume = false;
    // Polls stop; true (and stopped set) when it asks to stop.
    bool stop_requested() noexcept {
        if (stop == nullptr || !stop(stop_user)) return false;
        stopped = true;
        return true;
    }
};

// Multipliers, split variables and residual scratch of solve_grouping with
// the coordinate-descent workspace: everything one call needs, so that a
// caller solving many subproblems of one size allocates once.
struct SubproblemWorkspace {
    Buffer<double> mult, split, t;  // M n, M n, n
    Buffer<int> nz;                 // n, for the objective's bounds
    // L n + 8: the beta whose objective may still be needed, placed at
    // beta's alignment modulo 64 bytes.
    Buffer<double> owed;
    LassoWorkspace lasso;
    // The tolerances of the method of multipliers: the exported routine's
    // (limits.h) unless a host fit asks for a tighter solve.
    double inner_tol = kInnerTol, convergence_tol = kConvergenceTol;
    // Host fits only (null for the exported routines): M n multipliers kept
    // for this column between calls. When warm_ready, the solve starts from
    // them (each clipped to its pair's box [-fuse_w, fuse_w], where the
    // optimal multipliers lie) instead of from zero; a solve that is not
    // stopped leaves its final multipliers there.
    double *warm_mult = nullptr;
    bool warm_ready = false;
    // Host fits only: the multiplier passes run their coordinate descents
    // unconfirmed (LassoWorkspace::confirm); once the test is met, the last
    // pass's descent goes on with its confirming passes at the same
    // multipliers and rho (LassoWorkspace::resume), which give the result.
    // At the pass limit the multipliers have moved, and one whole confirmed
    // descent at the last multipliers gives it.
    bool quick_passes = false;
    // Passes of the method of multipliers (the exported routine's:
    // kMaxMultiplierPasses; tests lower it), and whether the last call used
    // all of them without meeting its test (lasso.descent_limits: the same
    // for its coordinate descents).
    int multiplier_passes = kMaxMultiplierPasses;
    bool multiplier_limit = false;
    // Host fits only: solve by block coordinate descent (block_descent)
    // when the problem allows it (block_descent_applies), to inner_tol; the
    // multipliers are then neither read nor written. Its full sweeps
    // (kMaxBlockPasses; tests lower it); a call that uses all of them counts
    // in lasso.descent_limits.
    bool block_descent = false;
    int block_passes = kMaxBlockPasses;
    Buffer<double> block_grad;  // L n: A_k beta_k
    Buffer<int> block_active;   // n: coordinates of the active sweeps
    Buffer<double> block_copy;  // kBlockCopy: A_k and g_k on the active coordinates

    // For n = nvar - 1 coefficients per graph; false on failure.
    bool allocate(std::ptrdiff_t n, std::ptrdiff_t ngraph, std::ptrdiff_t npair) noexcept;
};

// solve_grouping on a workspace allocated for (nvar - 1, ngraph, npair),
// with nvar >= 2 and ngraph >= 1: the same result bit for bit, nothing
// allocated. Every part of the workspace a call reads is set by that call
// first, so nothing carries over from one call to the next.
void solve_grouping(SubproblemWorkspace &ws, double *beta, const double *quad,
                    const double *lin, const double *amat, const GraphPair *pairs,
                    const double *lasso_w, const double *fuse_w, int nvar, int ngraph,
                    int npair, const unsigned char *known_finite = nullptr,
                    const double *known_abs_max = nullptr) noexcept;

// One block of the block coordinate descent: minimises over x (L values)
//   sum_k (d_k/2) x_k^2 - c_k x_k + w_k |x_k| + sum_{a<b} f[a][b] |x_a - x_b|
// exactly (up to rounding), for 1 <= L <= kBlockMaxGraphs, d_k > 0, w_k >= 0,
// f symmetric, nonnegative, with a zero diagonal; all finite.
struct FusedBlock {
    int L = 0;
    double d[kBlockMaxGraphs], c[kBlockMaxGraphs], w[kBlockMaxGraphs];
    double f[kBlockMaxGraphs][kBlockMaxGraphs];
};
void solve_fused_block(const FusedBlock &block, double *x) noexcept;

// Whether block_descent solves this problem: L <= kBlockMaxGraphs, every
// A_k finite (finite: the workspace's flags), every q_k A_k[j][j] positive
// and finite, beta, lin and the weights finite, the weights nonnegative.
bool block_descent_applies(const double *beta, const double *quad, const double *lin,
                           const double *amat, const GraphPair *pairs, const double *lasso_w,
                           const double *fuse_w, int n, int ngraph, int npair,
                           const unsigned char *finite) noexcept;
// Block coordinate descent over the coordinates to ws.inner_tol, from beta,
// on a workspace prepared for this problem (its diagonals); polls ws.lasso's
// stop hook. Allocates nothing.
void block_descent(SubproblemWorkspace &ws, double *beta, const double *quad, const double *lin,
                   const double *amat, const GraphPair *pairs, const double *lasso_w,
                   const double *fuse_w, int n, int ngraph, int npair) noexcept;

// Coordinate descent of solve_lasso on a prepared workspace.
void coordinate_descent(LassoWorkspace &ws, double *beta, const double *mult, double *split,
                        const double *quad, const double *lin, const double *amat,
                        const double *lasso_w, const double *fuse_w, const GraphPair *pairs,
                        const double *rho, double tol) noexcept;

// Objective with scratch t of n doubles; requires n >= 1. finite (L flags,
// 1 when every entry of A_k is finite, or null) lets the quadratic form of an
// all-zero beta_k be skipped.
double subproblem_objective(double *t, const double *beta, const double *quad,
                            const double *lin, const double *amat, const GraphPair *pairs,
                            const double *lasso_w, const double *fuse_w, int n, int ngraph,
                            int npair, const unsigned char *finite) noexcept;

// Bounds lo <= hi on the objective that subproblem_objective would return
// (with any BLAS whose sums and dot products carry the usual error bounds),
// from the nonzero coefficients only; nz holds n ints of scratch, finite and
// abs_max are the flags and largest magnitudes of the A_k. False when no
// bound is given (an A_k not known to be finite, or values too large).
bool objective_bounds(int *nz, const double *beta, const double *quad, const double *lin,
                      const double *amat, const GraphPair *pairs, const double *lasso_w,
                      const double *fuse_w, int n, int ngraph, int npair,
                      const unsigned char *finite, const double *abs_max, double *lo,
                      double *hi) noexcept;

}  // namespace vorn

#endif
