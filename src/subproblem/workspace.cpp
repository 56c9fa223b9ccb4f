// The workspaces of the column subproblem (subproblem.h): allocate takes all
// memory for one size at once, prepare sets what a call reads before it
// writes it (membership lists, finiteness flags, largest magnitudes,
// diagonals, cleared marks). Neither runs inside the descent's loops.
#include <cstring>

#include "kernel/dense_kernels.h"
#include "subproblem/descent.h"
#include "subproblem/limits.h"

namespace vorn {

// Chains the allocations with &&, so the first failure ends the chain and the buffers after it are
// not requested; after false the workspace must not be used. The 8 extra doubles of owed are 64
// bytes of slack, enough to shift its start to beta's alignment modulo 64.
bool SubproblemWorkspace::allocate(std::ptrdiff_t n, std::ptrdiff_t ngraph,
                                   std::ptrdiff_t npair) noexcept {
    return mult.allocate(npair * n) && split.allocate(npair * n) && t.allocate(n) &&
           nz.allocate(n) &&
           owed.allocate(ngraph * n + 8) && block_grad.allocate(ngraph * n) &&
           block_active.allocate(n) && block_copy.allocate(kBlockCopy) && lasso.allocate(n, ngraph, npair);
}

// Records the sizes before requesting memory, because prepare takes n, ngraph and npair from these
// members and not from arguments.
bool LassoWorkspace::allocate(std::ptrdiff_t n_, std::ptrdiff_t ngraph_,
                              std::ptrdiff_t npair_) noexcept {
    n = n_;
    ngraph = ngraph_;
    npair = npair_;
    const std::ptrdiff_t L = ngraph, M = npair;
    // The start arrays have L + 1 entries so that graph k's range can end at start[k + 1], the
    // last graph included. Each pair belongs to two graphs, so the degrees sum to 2 M, which gives
    // at most 2 M n pair terms when every coordinate is active.
    if (!cursor.allocate(L) || !first_start.allocate(L + 1) || !first_other.allocate(M) ||
        !first_pair.allocate(M) || !second_start.allocate(L + 1) ||
        !second_other.allocate(M) || !second_pair.allocate(M) || !degree.allocate(L) ||
        !finite.allocate(L) || !active.allocate(L * n) || !active_count.allocate(L) ||
        !old_nonzero.allocate(n) || !w.allocate(n) || !r.allocate(L * n) ||
        !reference.allocate(L * n) || !reference_mass.allocate(L) ||
        !reference_terms.allocate(L) || !reference_valid.allocate(L) ||
        !lasso_max.allocate(L) || !work.allocate(n) || !work_code.allocate(n) ||
        !diagonal.allocate(L * n) || !verdict_code.allocate(n) || !verdict_zero.allocate(n) ||
        !pair_union.allocate(M * n) || !union_count.allocate(M) ||
        !pass_start.allocate(L * n) || !merge_cursor.allocate(L) ||
        !merge_next.allocate(L) || !merged_graph.allocate(L * n) ||
        !merged_pos.allocate(L * n) || !partial.allocate(L * n) ||
        !step_start.allocate(L * n + 1) ||
        !entries.allocate(L * n * static_cast<std::ptrdiff_t>(sizeof(ActiveEntry))) ||
        !terms.allocate(2 * M * n * static_cast<std::ptrdiff_t>(sizeof(PairTerm))) ||
        !pair_base.allocate(2 * M * static_cast<std::ptrdiff_t>(sizeof(PairBase))) || !ahead.allocate(L * n) ||
        !abs_max.allocate(L) || !compact_base.allocate(L) || !nonzero_pos.allocate(L * n) ||
        !nonzero_count.allocate(L) || !active_value.allocate(L * n))
        return false;
    // Room for the active blocks (two copies each): all of them while the
    // active sets stay below about 16 sqrt(n); larger active sets read A_k
    // directly.
    compact_capacity = kCompactPerCoordinate * L * n;
    // The minimum is applied before the cap, so the cap wins on small problems: two full copies of
    // every A_k, for example 36 doubles for L = 2 and n = 3.
    if (compact_capacity < kCompactMinimum) compact_capacity = kCompactMinimum;
    if (compact_capacity > 2 * L * n * n) compact_capacity = 2 * L * n * n;
    return compact.allocate(compact_capacity);
}

void LassoWorkspace::prepare(const double *amat, const GraphPair *pairs,
                             const unsigned char *known_finite,
                             const double *known_abs_max) noexcept {
    const std::ptrdiff_t L = ngraph, M = npair;
    // Membership lists in increasing pair order (counting sort by graph).
    for (std::ptrdiff_t k = 0; k <= L; ++k) first_start[k] = second_start[k] = 0;
    // Counts go one slot late so that the running sum turns them into starts. Pairs (0,1), (0,2),
    // (1,2) with L = 3 give first_start 0, 2, 3, 3 and second_start 0, 0, 1, 3.
    for (std::ptrdiff_t m = 0; m < M; ++m) {
        ++first_start[pairs[m].first + 1];
        ++second_start[pairs[m].second + 1];
    }
    for (std::ptrdiff_t k = 0; k < L; ++k) {
        first_start[k + 1] += first_start[k];
        second_start[k + 1] += second_start[k];
    }
    // Filling advances a copy, since the starts must survive as range bounds.
    for (std::ptrdiff_t k = 0; k < L; ++k) cursor[k] = first_start[k];
    for (std::ptrdiff_t m = 0; m < M; ++m) {
        const std::ptrdiff_t pos = cursor[pairs[m].first]++;
        // Offsets are stored already multiplied by n: with n = 4, pair 1 = (0,2) gets other 8 and
        // pair offset 4.
        first_other[pos] = static_cast<std::ptrdiff_t>(pairs[m].second) * n;
        first_pair[pos] = m * n;
    }
    for (std::ptrdiff_t k = 0; k < L; ++k) cursor[k] = second_start[k];
    for (std::ptrdiff_t m = 0; m < M; ++m) {
        const std::ptrdiff_t pos = cursor[pairs[m].second]++;
        second_other[pos] = static_cast<std::ptrdiff_t>(pairs[m].first) * n;
        second_pair[pos] = m * n;
    }
    // Every schedule of the active sweeps clears the marks it sets.
    std::memset(ahead.data(), 0, static_cast<std::size_t>(L * n));
    for (std::ptrdiff_t k = 0; k < L; ++k) {
        const std::ptrdiff_t count = (first_start[k + 1] - first_start[k]) +
                                     (second_start[k + 1] - second_start[k]);
        degree[k] = static_cast<double>(count);
        // The caller's two arrays go together: known_abs_max is read whenever known_finite is
        // given.
        if (known_finite != nullptr) {
            finite[k] = known_finite[k];
            abs_max[k] = known_abs_max[k];
        } else {
            double largest = 0.0;
            finite[k] = finite_and_largest(amat + k * n * n, n * n, &largest) ? 1 : 0;
            abs_max[k] = largest;
        }
        for (std::ptrdiff_t j = 0; j < n; ++j) diagonal[k * n + j] = amat[k * n * n + j * n + j];
        // A reused workspace still holds the previous call's lists and r; a zero count and a
        // cleared flag retire them without touching the arrays themselves.
        active_count[k] = 0;
        reference_valid[k] = 0;
    }
}

}  // namespace vorn
