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
