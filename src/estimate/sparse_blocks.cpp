// Sparse results block by block, for the hosts: a sparse symmetric matrix's
// components, each component's dense block factored by LAPACK's Cholesky,
// the log-determinant summed over the blocks and, when asked for, the
// block-diagonal inverse (sparse_blocks); and a fit's dense precision
// matrix and inverse as compressed columns (DensePair). The hosts' criteria
// (log-likelihoods of sparse results), the covariances of sparse precision
// matrices and the sparse forms of dense fits come from here, so that R and
// Python read the same numbers.
#include <algorithm>
#include <cmath>

#include "estimate/host_api.h"
#include "kernel/blas_lapack.h"
#include "kernel/variable_sets.h"

namespace vorn {

bool ComponentLayout::arrange() noexcept {
    if (!vars.allocate(p) || !position.allocate(p) || !start.allocate(count + 1)) return false;
    // Counting sort by component, ascending within each.
    std::fill(start.data(), start.data() + count + 1, index_t{0});
    for (index_t v = 0; v < p; ++v) ++start[comp[v]];
    for (index_t c = 0; c < count; ++c) start[c + 1] += start[c];
    for (index_t v = 0; v < p; ++v) {
        const index_t at = start[comp[v] - 1]++;
        vars[at] = v;
        position[v] = at;
    }
    for (index_t c = count; c > 0; --c) start[c] = start[c - 1];
    start[0] = 0;
    for (index_t v = 0; v < p; ++v) position[v] -= start[comp[v] - 1];
    return true;
}

BlockOutcome SparseBlocks::factor(index_t p, const int *colptr, const int *rows,
                                  const double *x, bool inverse, index_t max_entries) noexcept {
    p_ = p;
    entries_ = 0;
    logdet_ = 0.0;
    has_inverse_ = false;
    if (p <= 0) {
        has_inverse_ = inverse;
        return BlockOutcome::factored;
    }
    ComponentLayout &lay = layout_;
    lay.p = p;
    if (!lay.comp.allocate(p)) return BlockOutcome::out_of_memory;
    lay.count = csc_components(p, colptr, rows, lay.comp.data(), 1);
    if (lay.count < 0 || !lay.arrange() || !offset_.allocate(lay.count + 1))
        return BlockOutcome::out_of_memory;
    const index_t count = lay.count;
    // Component c's block of the inverse from offset_[c] on.
    index_t largest = 0, entries = 0;
    for (index_t c = 0; c < count; ++c) {
        const index_t b = lay.size(c);
        largest = std::max(largest, b);
        offset_[c] = entries;
        entries += b * b;
    }
    offset_[count] = entries;
    if (inverse && entries > max_entries) return BlockOutcome::too_large;

    Buffer<double> work(largest * largest);
    if (!work.ok() || (inverse && !inverse_.allocate(entries)))
        return BlockOutcome::out_of_memory;
    double *a = work.data();
    double total = 0.0;
    for (index_t c = 0; c < count; ++c) {
        const int b = static_cast<int>(lay.size(c));
        const index_t *v = lay.vars.data() + lay.start[c];
        // The block, column-major b x b, from the stored entries of its columns.
        std::fill(a, a + static_cast<index_t>(b) * b, 0.0);
        for (int q = 0; q < b; ++q)
            for (index_t e = colptr[v[q]]; e < colptr[v[q] + 1]; ++e)
                a[lay.position[rows[e]] + static_cast<index_t>(q) * b] = x[e];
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
    const ComponentLayout &lay = layout_;
    index_t e = 0;
    colptr[0] = 0;
    for (index_t j = 0; j < p_; ++j) {
        const index_t c = lay.comp[j] - 1, b = lay.size(c);
        const double *col = inverse_.data() + offset_[c] + lay.position[j] * b;
        for (index_t r = 0; r < b; ++r, ++e) {
            rowind[e] = static_cast<I>(lay.vars[lay.start[c] + r]);
            x[e] = col[r];
        }
        colptr[j + 1] = static_cast<I>(e);
    }
}

template void SparseBlocks::inverse_csc<int>(int *, int *, double *) const noexcept;
template void SparseBlocks::inverse_csc<long>(long *, long *, double *) const noexcept;
template void SparseBlocks::inverse_csc<long long>(long long *, long long *,
                                                   double *) const noexcept;

bool DensePair::prepare(index_t p, const double *omega, bool row_major) noexcept {
    omega_ = omega;
    row_major_ = row_major;
    nonzeros_ = entries_ = 0;
    ComponentLayout &lay = layout_;
    lay.p = p > 0 ? p : 0;
    lay.count = 0;
    if (lay.p == 0) return true;
    VariableSets sets(p);
    if (!sets.ok() || !lay.comp.allocate(p) || !column_start_.allocate(p + 1)) return false;
    // In memory order: every nonzero entry counts in its column and, off the
    // diagonal, joins its row and column.
    index_t *count = column_start_.data();
    std::fill(count, count + p + 1, index_t{0});
    for (index_t a = 0; a < p; ++a) {
        const double *line = omega + a * p;
        for (index_t b = 0; b < p; ++b) {
            if (line[b] == 0) continue;
            const index_t i = row_major ? a : b, j = row_major ? b : a;
            ++count[j + 1];
            if (i != j) sets.join(i, j);
        }
    }
    for (index_t j = 0; j < p; ++j) count[j + 1] += count[j];
    nonzeros_ = count[p];
    lay.count = sets.number(lay.comp.data(), 1);
    if (!lay.arrange()) return false;
    for (index_t c = 0; c < lay.count; ++c) entries_ += lay.size(c) * lay.size(c);
    return true;
}

template <typename I>
void DensePair::omega_csc(I *colptr, I *rows, double *x) const noexcept {
    const index_t p = layout_.p;
    colptr[0] = 0;
    if (p == 0) return;
    for (index_t j = 0; j <= p; ++j) colptr[j] = static_cast<I>(column_start_[j]);
    if (!row_major_) {
        for (index_t j = 0; j < p; ++j) {
            const double *col = omega_ + j * p;
            index_t e = column_start_[j];
            for (index_t i = 0; i < p; ++i) {
                if (col[i] == 0) continue;
                rows[e] = static_cast<I>(i);
                x[e++] = col[i];
            }
        }
        return;
    }
    // Row by row, each entry appended to its column: rows ascend within
    // every column.
    for (index_t i = 0; i < p; ++i) {
        const double *row = omega_ + i * p;
        for (index_t j = 0; j < p; ++j) {
            if (row[j] == 0) continue;
            const index_t e = static_cast<index_t>(colptr[j]);
            colptr[j] = static_cast<I>(e + 1);
            rows[e] = static_cast<I>(i);
            x[e] = row[j];
        }
    }
    for (index_t j = 0; j <= p; ++j) colptr[j] = static_cast<I>(column_start_[j]);
}

template <typename I>
void DensePair::sigma_csc(const double *sigma, I *colptr, I *rows, double *x) const noexcept {
    const ComponentLayout &lay = layout_;
    const index_t p = lay.p;
    // Column j holds its component's b entries: colptr by the sizes.
    colptr[0] = 0;
    for (index_t j = 0; j < p; ++j)
        colptr[j + 1] = static_cast<I>(colptr[j] + lay.size(lay.comp[j] - 1));
    for (index_t j = 0; j < p; ++j) {
        const index_t c = lay.comp[j] - 1, first = lay.start[c];
        const index_t e = static_cast<index_t>(colptr[j]);
        for (index_t t = 0; t < lay.size(c); ++t) rows[e + t] = static_cast<I>(lay.vars[first + t]);
    }
    // The values in memory order: entry (i, j) at place position[i] of column j.
    for (index_t a = 0; a < p; ++a) {
        const double *line = sigma + a * p;
        const index_t c = lay.comp[a] - 1;
        for (index_t t = lay.start[c]; t < lay.start[c + 1]; ++t) {
            const index_t b = lay.vars[t];  // a and b share the component
            const index_t i = row_major_ ? a : b, j = row_major_ ? b : a;
            x[static_cast<index_t>(colptr[j]) + lay.position[i]] = line[b];
        }
    }
}

template void DensePair::omega_csc<int>(int *, int *, double *) const noexcept;
template void DensePair::omega_csc<long>(long *, long *, double *) const noexcept;
template void DensePair::sigma_csc<int>(const double *, int *, int *, double *) const noexcept;
template void DensePair::sigma_csc<long>(const double *, long *, long *, double *) const noexcept;

}  // namespace vorn
