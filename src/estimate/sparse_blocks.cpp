// A sparse symmetric matrix block by block (sparse_blocks of host_api.h):
// its components, each component's dense block factored by LAPACK's
// Cholesky, the log-determinant summed over the blocks and, when asked for,
// the block-diagonal inverse. The hosts' criteria (log-likelihoods of
// sparse results) and the covariances of sparse precision matrices come
// from here, so that R and Python read the same numbers.
#include <algorithm>
#include <cmath>

#include "estimate/host_api.h"
#include "kernel/blas_lapack.h"

namespace vorn {

BlockOutcome SparseBlocks::factor(index_t p, const int *colptr, const int *rows,
                                  const double *x, bool inverse, index_t max_entries) noexcept {
    p_ = p;
    count_ = entries_ = 0;
    logdet_ = 0.0;
    has_inverse_ = false;
    if (p <= 0) {
        has_inverse_ = inverse;
        return BlockOutcome::factored;
    }
    if (!comp_.allocate(p) || !vars_.allocate(p) || !position_.allocate(p))
        return BlockOutcome::out_of_memory;
    const index_t count = csc_components(p, colptr, rows, comp_.data(), 1);
    if (count < 0 || !start_.allocate(count + 1) || !offset_.allocate(count + 1))
        return BlockOutcome::out_of_memory;
    count_ = count;

    // The variables by component (counting sort, ascending within each) and
    // each one's place in its block.
    index_t *start = start_.data();
    std::fill(start, start + count + 1, index_t{0});
    for (index_t v = 0; v < p; ++v) ++start[comp_[v]];
    for (index_t c = 0; c < count; ++c) start[c + 1] += start[c];
    for (index_t v = 0; v < p; ++v) {
        const index_t at = start[comp_[v] - 1]++;
        vars_[at] = v;
        position_[v] = at;
    }
    for (index_t c = count; c > 0; --c) start[c] = start[c - 1];
    start[0] = 0;
    // Component c's block of the inverse from offset_[c] on.
    index_t largest = 0, entries = 0;
    for (index_t c = 0; c < count; ++c) {
        const index_t b = start[c + 1] - start[c];
        largest = std::max(largest, b);
        offset_[c] = entries;
        entries += b * b;
    }
    offset_[count] = entries;
    for (index_t v = 0; v < p; ++v) position_[v] -= start[comp_[v] - 1];
    if (inverse && entries > max_entries) return BlockOutcome::too_large;

    Buffer<double> work(largest * largest);
    if (!work.ok() || (inverse && !inverse_.allocate(entries)))
        return BlockOutcome::out_of_memory;
    double *a = work.data();
    double total = 0.0;
    for (index_t c = 0; c < count; ++c) {
        const int b = static_cast<int>(start[c + 1] - start[c]);
        const index_t *v = vars_.data() + start[c];
        // The block, column-major b x b, from the stored entries of its columns.
        std::fill(a, a + static_cast<index_t>(b) * b, 0.0);
        for (int q = 0; q < b; ++q)
            for (index_t e = colptr[v[q]]; e < colptr[v[q] + 1]; ++e)
                a[position_[rows[e]] + static_cast<index_t>(q) * b] = x[e];
        int info = 0;
        dpotrf_("U", &b, a, &b, &info, 1);
        if (info != 0) return BlockOutcome::not_positive_definite;
        // 2 * sum(log(diag(R))) as R's sum() adds, then into the total.
        long double s = 0.0;
        for (int q = 0; q < b; ++q) s += std::log(a[q + static_cast<index_t>(q) * b]);
        total = total + 2 * static_cast<double>(s);
        if (!inverse) continue;
        dpotri_("U", &b, a, &b, &info, 1);
        if (info != 0) return BlockOutcome::not_positive_definite;
        double *out = inverse_.data() + offset_[c];
        for (int q = 0; q < b; ++q)
            for (int r = 0; r < b; ++r)
                out[r + static_cast<index_t>(q) * b] =
                    r <= q ? a[r + static_cast<index_t>(q) * b] : a[q + static_cast<index_t>(r) * b];
    }
    logdet_ = total;
    entries_ = entries;
    has_inverse_ = inverse;
    return BlockOutcome::factored;
}

template <typename I>
void SparseBlocks::inverse_csc(I *colptr, I *rowind, double *x) const noexcept {
    index_t e = 0;
    colptr[0] = 0;
    for (index_t j = 0; j < p_; ++j) {
        const index_t c = comp_[j] - 1, b = start_[c + 1] - start_[c];
        const double *col = inverse_.data() + offset_[c] + position_[j] * b;
        for (index_t r = 0; r < b; ++r, ++e) {
            rowind[e] = static_cast<I>(vars_[start_[c] + r]);
            x[e] = col[r];
        }
        colptr[j + 1] = static_cast<I>(e);
    }
}

template void SparseBlocks::inverse_csc<int>(int *, int *, double *) const noexcept;
template void SparseBlocks::inverse_csc<long>(long *, long *, double *) const noexcept;
template void SparseBlocks::inverse_csc<long long>(long long *, long long *,
                                                   double *) const noexcept;

}  // namespace vorn
