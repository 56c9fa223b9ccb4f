// Subset-sum screening: an entry is marked when some non-empty set G of
// graphs has |sum_G v| > |G| (L - |G|) lambda2 + (sum_G w) lambda1, where
// v_k is the weighted covariance of the entry in graph k and w_k the weight.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kernel/host_counts.h"
#include "kernel/scratch.h"
#include "kernel/thread_pool.h"
#include "screen/screen_rules.h"
#include "vorn.h"

namespace vorn {

GraphSubsets build_graph_subsets(std::ptrdiff_t ngraph) noexcept {
    GraphSubsets list{};
    for (int c = 1; c <= kSubsetCount; ++c) {
        int n = 0;
        for (int k = 0; k < 4 && k < ngraph; ++k)
            if ((c >> k) & 1) list.member[c - 1][n++] = k;
        list.size[c - 1] = n;
    }
    return list;
}

namespace {

// The test of one subset of n of the L graphs, with s its sum of v and w its
// sum of weights: |s| > n (L - n) lambda2 + w lambda1, strictly.
inline bool subset_passes(double s, double w, std::ptrdiff_t n, std::ptrdiff_t L,
                          double lambda1, double lambda2) {
    const double a = std::fabs(s);
    const double q = static_cast<double>(static_cast<std::int64_t>(n) * (L - n));
    const double t = q * lambda2 + w * lambda1;
    return a > t;
}

// Graph subsets of up to four graphs, listed by build_graph_subsets(): the
// sums over each subset run over its members in ascending order.
bool entry_passes_listed(const double *v, const double *graph_weights, double lambda1,
                         double lambda2, std::ptrdiff_t L, const GraphSubsets &list) {
    for (int c = 0; c < kSubsetCount; ++c) {
        double s = 0.0;
        double w = 0.0;
        const int n = list.size[c];
        for (int m = 0; m < n; ++m) {
            const int k = list.member[c][m];
            s = s + v[k];
            w = w + graph_weights[k];
        }
        if (subset_passes(s, w, n, L, lambda1, lambda2)) return true;
    }
    return false;
}

// Any number of graphs. |s| > t holds for G exactly when
//   sum_G (v_k - lambda1 w_k) > q lambda2   or   sum_G (-v_k - lambda1 w_k) > q lambda2,
// and q = |G| (L - |G|) depends on the size alone, so among the sets of one size
// the set of largest gain (gain_k = +-v_k - lambda1 w_k) passes if any does.
// The test itself is made on the chosen set in the form above, with s and w
// summed in the order of decreasing gain.
bool entry_passes_sorted(const double *v, const double *graph_weights, double lambda1,
                         double lambda2, std::ptrdiff_t L, double *gain,
                         std::ptrdiff_t *order) {
    // Decreasing gain, ties by graph index, NaN last: a strict weak order.
    const auto by_gain = [gain](std::ptrdiff_t a, std::ptrdiff_t b) {
        const bool nan_a = std::isnan(gain[a]);
        const bool nan_b = std::isnan(gain[b]);
        if (nan_a || nan_b) return nan_b && (!nan_a || a < b);
        if (gain[a] != gain[b]) return gain[a] > gain[b];
        return a < b;
    };
    for (int sign = 0; sign < 2; ++sign) {
        for (std::ptrdiff_t k = 0; k < L; ++k) {
            const double signed_v = sign == 0 ? v[k] : -v[k];
            gain[k] = signed_v - lambda1 * graph_weights[k];
            order[k] = k;
        }
        std::sort(order, order + L, by_gain);
        double s = 0.0;
        double w = 0.0;
        for (std::ptrdiff_t n = 1; n <= L; ++n) {
            const std::ptrdiff_t k = order[n - 1];
            s = s + v[k];
            w = w + graph_weights[k];
            if (subset_passes(s, w, n, L, lambda1, lambda2)) return true;
        }
    }
    return false;
}

}  // namespace

bool subset_sum_entry_passes(const double *v, const double *graph_weights, double lambda1,
                             double lambda2, std::ptrdiff_t L, const GraphSubsets &list,
                             double *gain, std::ptrdiff_t *order) noexcept {
    return L <= 4 ? entry_passes_listed(v, graph_weights, lambda1, lambda2, L, list)
                  : entry_passes_sorted(v, graph_weights, lambda1, lambda2, L, gain, order);
}

namespace {

// Columns first, first + stride, ... of the lower triangle, with scratch v
// (2L doubles) and order (L indices; used when L > 4).
void screen_columns(int *screen_ind, const double *sample_cov, double lambda1,
                    double lambda2, const double *graph_weights, std::ptrdiff_t p,
                    std::ptrdiff_t L, const GraphSubsets &list, std::ptrdiff_t first,
                    std::ptrdiff_t stride, double *v, std::ptrdiff_t *order) noexcept {
    const bool listed = L <= 4;
    const std::ptrdiff_t pp = p * p;
    // Each entry is decided from its own values alone, so the visiting order
    // is free: column j of the lower triangle reads sample_cov contiguously.
    for (std::ptrdiff_t j = first; j < p; j += stride) {
        for (std::ptrdiff_t i = j; i < p; ++i) {
            const std::ptrdiff_t offset = j * p + i;
            for (std::ptrdiff_t k = 0; k < L; ++k)
                v[k] = sample_cov[k * pp + offset] * graph_weights[k];
            const bool passes =
                listed ? entry_passes_listed(v, graph_weights, lambda1, lambda2, L, list)
                       : entry_passes_sorted(v, graph_weights, lambda1, lambda2, L, v + L,
                                             order);
            if (passes) screen_ind[i * p + j] = 1;
        }
    }
}

// Rows first, first + stride, ... of the lower triangle, element (i, j) of
// graph k read at graphs[k][i * p + j]: row i is read and marked
// contiguously. Scratch as for screen_columns.
void screen_rows(int *screen_ind, const double *const *graphs, double lambda1, double lambda2,
                 const double *graph_weights, std::ptrdiff_t p, std::ptrdiff_t L,
                 const GraphSubsets &list, std::ptrdiff_t first, std::ptrdiff_t stride,
                 double *v, std::ptrdiff_t *order) noexcept {
    const bool listed = L <= 4;
    for (std::ptrdiff_t i = first; i < p; i += stride) {
        for (std::ptrdiff_t j = 0; j <= i; ++j) {
            const std::ptrdiff_t offset = i * p + j;
            for (std::ptrdiff_t k = 0; k < L; ++k) v[k] = graphs[k][offset] * graph_weights[k];
            const bool passes =
                listed ? entry_passes_listed(v, graph_weights, lambda1, lambda2, L, list)
                       : entry_passes_sorted(v, graph_weights, lambda1, lambda2, L, v + L,
                                             order);
            if (passes) screen_ind[offset] = 1;
        }
    }
}

// Lines (columns or rows) of the triangle dealt round-robin to chunks (so
// the shrinking or growing lines spread evenly), each chunk with its own
// scratch; every entry is written by exactly one chunk, whichever thread
// runs it.
template <typename Lines>
bool screen_chunks(std::ptrdiff_t p, std::ptrdiff_t L, ThreadPool *pool, Lines lines) noexcept {
    const std::ptrdiff_t chunks =
        pool == nullptr || pool->size() <= 1 ? 1 : std::min<std::ptrdiff_t>(p, 8 * pool->size());
    // Each chunk's scratch on cache lines of its own (64 bytes = 8 entries,
    // plus a line between chunks), or the threads would write the same lines
    // for every entry.
    const std::ptrdiff_t vstride = (2 * L + 7) / 8 * 8 + 8, ostride = (L + 7) / 8 * 8 + 8;
    Buffer<double> values(chunks * vstride);
    Buffer<std::ptrdiff_t> order(chunks * ostride);
    if (!values.ok() || !order.ok()) return false;
    auto chunk = [&](std::ptrdiff_t c) {
        lines(c, chunks, values.data() + c * vstride, order.data() + c * ostride);
    };
    if (chunks == 1) chunk(0);
    else pool->for_each(chunks, chunk);
    return true;
}

}  // namespace

bool screen_subset_sum(int *screen_ind, const double *sample_cov, double lambda1,
                       double lambda2, const double *graph_weights, std::ptrdiff_t p,
                       std::ptrdiff_t ngraph) noexcept {
    return screen_subset_sum(screen_ind, sample_cov, lambda1, lambda2, graph_weights, p,
                             ngraph, nullptr);
}

bool screen_subset_sum(int *screen_ind, const double *sample_cov, double lambda1,
                       double lambda2, const double *graph_weights, std::ptrdiff_t p,
                       std::ptrdiff_t ngraph, ThreadPool *pool) noexcept {
    if (p <= 0 || ngraph <= 0) return true;
    const std::ptrdiff_t L = ngraph;
    const GraphSubsets list = build_graph_subsets(L);
    return screen_chunks(p, L, pool, [&](std::ptrdiff_t c, std::ptrdiff_t chunks, double *v,
                                         std::ptrdiff_t *order) {
        screen_columns(screen_ind, sample_cov, lambda1, lambda2, graph_weights, p, L, list, c,
                       chunks, v, order);
    });
}

bool screen_subset_sum_rows(int *screen_ind, const double *const *graphs, double lambda1,
                            double lambda2, const double *graph_weights, std::ptrdiff_t p,
                            std::ptrdiff_t ngraph, ThreadPool *pool) noexcept {
    if (p <= 0 || ngraph <= 0) return true;
    const std::ptrdiff_t L = ngraph;
    const GraphSubsets list = build_graph_subsets(L);
    return screen_chunks(p, L, pool, [&](std::ptrdiff_t c, std::ptrdiff_t chunks, double *v,
                                         std::ptrdiff_t *order) {
        screen_rows(screen_ind, graphs, lambda1, lambda2, graph_weights, p, L, list, c, chunks,
                    v, order);
    });
}

}  // namespace vorn

extern "C" VORN_EXPORT void screen_complete_new(int *screen_ind, const double *sample_cov,
                                                const double *lambda1,
                                                const double *lambda2,
                                                const double *graph_weights,
                                                const int *nvar, const int *ngraph) {
    vorn::screen_subset_sum(screen_ind, sample_cov, *lambda1, *lambda2, graph_weights,
                            vorn::host_count(*nvar), vorn::host_count(*ngraph));
}
