// Screening rules behind screen_complete and screen_complete_new, with the
// subset list of the subset-sum rule, reachable from the unit tests.
#ifndef VORN_SCREEN_SCREEN_RULES_H
#define VORN_SCREEN_SCREEN_RULES_H

#include <cstddef>

namespace vorn {

class ThreadPool;

// The subsets tested by the subset-sum rule for up to four graphs: subset c
// (c = 0..14) holds, in ascending order, the graphs k < ngraph whose base-2
// digit k of the counter value c + 1 is 1. Digits 4 and above of the counter
// are always 0, so only graphs 0..3 ever occur; with fewer than four graphs
// some subsets are empty and others repeat.
constexpr int kSubsetCount = 15;
struct GraphSubsets {
    int size[kSubsetCount];
    int member[kSubsetCount][4];
};
GraphSubsets build_graph_subsets(std::ptrdiff_t ngraph) noexcept;

// The subset-sum test of one entry, v[k] its weighted value in graph k
// (list from build_graph_subsets(L); gain and order: L entries of scratch,
// used when L > 4). What both layouts of the rule decide per entry.
bool subset_sum_entry_passes(const double *v, const double *graph_weights, double lambda1,
                             double lambda2, std::ptrdiff_t L, const GraphSubsets &list,
                             double *gain, std::ptrdiff_t *order) noexcept;

// Both rules mark (store 1 into screen_ind[i*p + j], j <= i) and never write
// anything else. Element (i, j) of graph k is read at k*p*p + j*p + i.
// Nothing is written when p <= 0 or ngraph <= 0. They return false, having
// written nothing, when their scratch cannot be obtained.
bool screen_sorted_mean(int *screen_ind, const double *sample_cov, double lambda1,
                        double lambda2, const double *graph_weights, std::ptrdiff_t p,
                        std::ptrdiff_t ngraph) noexcept;
bool screen_subset_sum(int *screen_ind, const double *sample_cov, double lambda1,
                       double lambda2, const double *graph_weights, std::ptrdiff_t p,
                       std::ptrdiff_t ngraph) noexcept;
// The same marks, the columns shared out over pool's threads (the caller's
// alone when pool is null); the result does not depend on the thread count.
bool screen_subset_sum(int *screen_ind, const double *sample_cov, double lambda1,
                       double lambda2, const double *graph_weights, std::ptrdiff_t p,
                       std::ptrdiff_t ngraph, ThreadPool *pool) noexcept;

// The marks of screen_subset_sum from L matrices in arrays of their own,
// element (i, j) of graph k read at graphs[k][i*p + j] (each array the
// transpose of a block of the stack above: an R matrix whose row-major copy
// would be that block).
bool screen_subset_sum_rows(int *screen_ind, const double *const *graphs, double lambda1,
                            double lambda2, const double *graph_weights, std::ptrdiff_t p,
                            std::ptrdiff_t ngraph, ThreadPool *pool) noexcept;

}  // namespace vorn

#endif
