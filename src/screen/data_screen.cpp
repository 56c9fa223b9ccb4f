#include "screen/data_screen.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernel/blas_lapack.h"
#include "kernel/scratch.h"
#include "kernel/thread_pool.h"
#include "screen/screen_rules.h"

namespace vorn {

namespace {

using index_t = std::ptrdiff_t;

// Tiles per thread in one round of the screening; the stop hook is polled
// between rounds.
constexpr index_t kTilesPerThread = 4;

inline double covariance_entry(double u, double d) noexcept { return (u / d + u / d) / 2; }

index_t find_root(int *parent, index_t v) noexcept {
    while (parent[v] != v) {
        parent[v] = parent[parent[v]];
        v = parent[v];
    }
    return v;
}

}  // namespace

index_t screen_components_from_data(const GroupData &data, const double *graph_weights,
                                    double lambda1, double lambda2, int *comp, ThreadPool &pool,
                                    bool (*stop)(void *), void *user, index_t tile) noexcept {
    const index_t p = data.p, L = data.L;
    if (p <= 0) return 0;
    tile = std::max<index_t>(1, std::min(tile, p));
    const index_t tiles = (p + tile - 1) / tile, pairs = tiles * (tiles + 1) / 2;
    const index_t batch = std::min(pairs, kTilesPerThread * pool.size());
    const index_t tt = tile * tile;
    // Per slot of a round: the L tiles of cross-products, the entry's
    // values and the rule's scratch, and the pairs that passed (at most tt).
    Buffer<double> products(batch * L * tt), values(batch * 2 * L);
    Buffer<index_t> order(batch * L), passed(batch);
    Buffer<int> edges(batch * 2 * tt), parent(p);
    if (!products.ok() || !values.ok() || !order.ok() || !passed.ok() || !edges.ok() ||
        !parent.ok())
        return -1;
    const GraphSubsets list = build_graph_subsets(L);
    const double half1 = lambda1 / 2, half2 = lambda2 / 2;

    // Tile pair q: row tile I >= column tile J, in the order (0,0), (1,0), (1,1), ...
    auto screen_tile = [&](index_t q, index_t slot) noexcept {
        index_t I = 0;
        while ((I + 1) * (I + 2) / 2 <= q) ++I;
        const index_t J = q - I * (I + 1) / 2;
        const index_t i0 = I * tile, j0 = J * tile;
        const int m = static_cast<int>(std::min(tile, p - i0));
        const int w = static_cast<int>(std::min(tile, p - j0));
        double *u = products.data() + slot * L * tt;
        for (index_t k = 0; k < L; ++k) {
            const int n = data.n[k];
            const double one = 1.0, zero = 0.0;
            dgemm_("T", "N", &m, &w, &n, &one, data.x[k] + i0 * n, &n, data.x[k] + j0 * n, &n,
                   &zero, u + k * tt, &m, 1, 1);
        }
        double *v = values.data() + slot * 2 * L;
        index_t *ord = order.data() + slot * L;
        int *e = edges.data() + slot * 2 * tt;
        index_t count = 0;
        for (index_t b = 0; b < w; ++b)
            for (index_t a = (I == J ? b + 1 : 0); a < m; ++a) {
                for (index_t k = 0; k < L; ++k)
                    v[k] = covariance_entry(u[k * tt + a + b * m], data.divisor[k]) *
                           graph_weights[k];
                if (subset_sum_entry_passes(v, graph_weights, half1, half2, L, list, v + L,
                                            ord)) {
                    e[2 * count] = static_cast<int>(i0 + a);
                    e[2 * count + 1] = static_cast<int>(j0 + b);
                    ++count;
                }
            }
        passed[slot] = count;
    };

    // Union-find over the passed pairs, each root the smallest variable of
    // its set: the partition does not depend on the order of the unions.
    for (index_t v = 0; v < p; ++v) parent[v] = static_cast<int>(v);
    for (index_t start = 0; start < pairs; start += batch) {
        if (stop != nullptr && stop(user)) return -2;
        const index_t count = std::min(batch, pairs - start);
        auto task = [&](index_t s) noexcept { screen_tile(start + s, s); };
        pool.for_each(count, task);
        for (index_t s = 0; s < count; ++s) {
            const int *e = edges.data() + s * 2 * tt;
            for (index_t r = 0; r < passed[s]; ++r) {
                index_t a = find_root(parent.data(), e[2 * r]);
                index_t b = find_root(parent.data(), e[2 * r + 1]);
                if (a == b) continue;
                if (a < b) std::swap(a, b);
                parent[a] = static_cast<int>(b);
            }
        }
    }
    index_t components = 0;
    for (index_t v = 0; v < p; ++v) {
        const index_t r = find_root(parent.data(), v);
        comp[v] = r == v ? static_cast<int>(++components) : comp[r];
    }
    return components;
}

bool covariance_block(const GroupData &data, index_t k, const index_t *vars, index_t b,
                      double *out) noexcept {
    if (b <= 0) return true;
    const index_t n = data.n[k];
    Buffer<double> columns(n * b);
    if (!columns.ok()) return false;
    for (index_t c = 0; c < b; ++c)
        std::memcpy(columns.data() + c * n, data.x[k] + vars[c] * n,
                    static_cast<std::size_t>(n) * sizeof(double));
    const int ib = static_cast<int>(b), in = static_cast<int>(n);
    const double one = 1.0, zero = 0.0;
    // Column-major upper triangle (entry (i, j), i <= j, at out[i + j*b]),
    // then both triangles of the row-major block from it.
    dsyrk_("U", "T", &ib, &in, &one, columns.data(), &in, &zero, out, &ib, 1, 1);
    const double d = data.divisor[k];
    for (index_t j = 0; j < b; ++j)
        for (index_t i = 0; i <= j; ++i) {
            const double v = covariance_entry(out[i + j * b], d);
            out[i + j * b] = v;
            out[j + i * b] = v;
        }
    return true;
}

}  // namespace vorn
