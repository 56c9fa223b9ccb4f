// The subset-sum screening of a split fit straight from the groups' centred
// data: the covariance entries are formed tile by tile, tested
// and dropped, so that no p x p matrix is ever held, and only the blocks of
// the components are formed afterwards.
//
// Every entry is (u / d + u / d) / 2 with u the cross-product of two centred
// columns and d the group's divisor, as the hosts form their covariance
// matrices from a dsyrk of the whole data (standardised: that entry times
// f_i f_j, the diagonal 1, as R's correlation of the covariance). The
// screening's cross-products run on the pool's workers by the library's own
// loop (no BLAS call on a worker: a BLAS that takes buffer memory may wait
// forever for it), each summed in order from +0 as the reference BLAS sums
// a dsyrk; the blocks are one dsyrk each on the calling thread. Under the
// reference BLAS the entries, the components and the blocks are therefore
// those of the dense route bit for bit; an optimised BLAS may block its
// sums differently and differ at rounding level.
#ifndef VORN_SCREEN_DATA_SCREEN_H
#define VORN_SCREEN_DATA_SCREEN_H

#include <cstddef>
#include <vector>

#include "vorn.h"

namespace vorn {

class ThreadPool;

// L groups of centred data: group k column-major n[k] x p at x[k].
struct GroupData {
    const double *const *x;
    const int *n;
    const double *divisor;  // d of each group (its n, or n - 1)
    std::ptrdiff_t p, L;
    // Null, or per group p factors f: the standardised entries
    // s_ij * (f_i * f_j) with a unit diagonal (f = 1 / sqrt(s_ii)).
    const double *const *scale = nullptr;
};

// Columns per tile of the screening.
constexpr std::ptrdiff_t kScreenTile = 256;

// The components of screen_components (subset-sum rule at lambda1/2,
// lambda2/2 of the weighted covariances) from the data: comp[v] numbered
// 1, 2, ... in the order of each component's first variable. Returns their
// number; -1 when out of memory, -2 when stop(user) (polled on the calling
// thread between rounds of tiles) asked to stop. tile: columns per tile
// (kScreenTile; smaller in tests). The same components for any thread count.
std::ptrdiff_t screen_components_from_data(const GroupData &data, const double *graph_weights,
                                           double lambda1, double lambda2, int *comp,
                                           ThreadPool &pool, bool (*stop)(void *), void *user,
                                           std::ptrdiff_t tile = kScreenTile) noexcept;

// The pairs (i, j), i > j, that pass the subset-sum rule at some levels,
// each with its L weighted covariance entries w_k s^k_ij (the values the
// rule tests), in the order the tiles found them.
struct ScreenEntries {
    std::ptrdiff_t L = 0;
    std::vector<int> pairs;      // i, j per entry
    std::vector<double> values;  // L per entry
};

// A bound on the list screen_entries_from_data holds, for a default grid
// whose end will rise above the screening's level: whenever the list has
// grown past `size` entries (and past twice its length after the last
// cut), cut(user, list) returns a level at which no entry is needed below
// it (or the screening's lambda1); the list then keeps only the entries
// passing at (that level, lambda2), and later ones are kept only when they
// pass there. floor receives the last level cut to (the screening's
// lambda1 when none), largest the number of variables in the largest
// component at the screening's own levels, from every pair passing there.
struct EntryBound {
    std::ptrdiff_t size = 0;
    double (*cut)(void *user, const ScreenEntries &list) = nullptr;
    void *user = nullptr;
    double floor = 0.0;
    std::ptrdiff_t largest = -1;
};

// The pairs passing at (lambda1, lambda2), the fit's levels as for
// screen_components_from_data, into out; at larger levels the rule passes
// a subset of them (its thresholds only grow), so components_of_entries
// gives every larger level's components from this list. With levels (2
// doubles): the largest off-diagonal |s_ij| over the groups and the
// largest |w_a s^a_ij - w_b s^b_ij| over the M pairs of graphs, from every
// entry. Returns the number of entries, -1 when out of memory, -2 when
// stop(user) asked to stop. With bound, the list is cut as it grows (above).
std::ptrdiff_t screen_entries_from_data(const GroupData &data, const double *graph_weights,
                                        double lambda1, double lambda2, const GraphPair *pairs,
                                        std::ptrdiff_t M, ScreenEntries &out, double *levels,
                                        ThreadPool &pool, bool (*stop)(void *), void *user,
                                        std::ptrdiff_t tile = kScreenTile,
                                        EntryBound *bound = nullptr) noexcept;

// The components of the entries that pass at the fit's levels (lambda1,
// lambda2), numbered as screen_components_from_data numbers them: at any
// levels no smaller than the list's, those of the screening of the data.
// Returns their number, -1 when out of memory.
std::ptrdiff_t components_of_entries(const ScreenEntries &entries, const double *graph_weights,
                                     std::ptrdiff_t p, double lambda1, double lambda2,
                                     int *comp) noexcept;

// Drops from the list the entries that do not pass at (lambda1, lambda2),
// no smaller than the list's levels, keeping the others in their order and
// returning the memory: components_of_entries then gives the same
// components at every level from (lambda1, lambda2) up (a pair that fails
// there fails at every larger level). Out of memory: the list is unchanged.
void keep_passing_entries(ScreenEntries &entries, const double *graph_weights, double lambda1,
                          double lambda2) noexcept;

// The b x b covariance block of group k over the variables vars[0 .. b-1]
// (ascending), row-major into out, by one dsyrk (on the calling thread).
// False when out of memory.
bool covariance_block(const GroupData &data, std::ptrdiff_t k, const std::ptrdiff_t *vars,
                      std::ptrdiff_t b, double *out) noexcept;

// The groups' variances (the covariance diagonal, before any standardising):
// var[k][i], each cross-product summed in order from +0 as the reference BLAS
// sums a dsyrk's diagonal; columns shared out over the pool.
void data_variances(const GroupData &data, double *const *var, ThreadPool &pool) noexcept;

// u[a + b*m] = sum_l xi[l + a*n] * xj[l + b*n] (a < m, b < w), each summed
// for l = 0, 1, ... in order from +0, as the reference BLAS sums a dgemm
// ("T", "N") or dsyrk ("U", "T") entry; panel: n*w doubles of scratch.
void cross_products(const double *xi, int m, const double *xj, int w, int n, double *panel,
                    double *u) noexcept;

}  // namespace vorn

#endif
