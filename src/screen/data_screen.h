// The subset-sum screening of a split fit straight from the groups' centred
// data: the covariance entries are formed tile by tile with the BLAS, tested
// and dropped, so that no p x p matrix is ever held, and only the blocks of
// the components are formed afterwards.
//
// Every entry is (u / d + u / d) / 2 with u the cross-product of two centred
// columns and d the group's divisor, as the hosts form their covariance
// matrices from a dsyrk of the whole data. The reference BLAS sums each
// cross-product in the same order in a dgemm of two tiles, a dsyrk of a
// block and a dsyrk of all columns, so the entries, the components and the
// blocks are those of the dense route bit for bit; an optimised BLAS may
// block its sums differently and differ at rounding level.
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
// (ascending), row-major into out. False when out of memory.
bool covariance_block(const GroupData &data, std::ptrdiff_t k, const std::ptrdiff_t *vars,
                      std::ptrdiff_t b, double *out) noexcept;

}  // namespace vorn

#endif
