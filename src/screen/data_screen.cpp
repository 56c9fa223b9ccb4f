#include "screen/data_screen.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "kernel/blas_lapack.h"
#include "kernel/cpu_features.h"
#include "kernel/scratch.h"
#include "kernel/thread_pool.h"
#include "kernel/variable_sets.h"
#include "screen/screen_rules.h"

namespace vorn {

namespace {

using index_t = std::ptrdiff_t;

// Tiles per thread in one round of the screening; the stop hook is polled
// between rounds.
constexpr index_t kTilesPerThread = 4;

inline double covariance_entry(double u, double d) noexcept { return (u / d + u / d) / 2; }

// Entry (i, j), i != j, of group k from its cross-product u.
inline double group_entry(const GroupData &data, index_t k, index_t i, index_t j,
                          double u) noexcept {
    const double s = covariance_entry(u, data.divisor[k]);
    if (data.scale == nullptr) return s;
    const double *f = data.scale[k];
    return s * (f[i] * f[j]);
}

// Rows a0 .. m - 1 of u (m rows), the plain sums.
void cross_products_plain(const double *xi, index_t a0, int m, const double *xj, int w, int n,
                          double *u) noexcept {
    for (index_t b = 0; b < w; ++b)
        for (index_t a = a0; a < m; ++a) {
            const double *x = xi + a * n, *y = xj + b * n;
            double s = 0.0;
            for (index_t l = 0; l < n; ++l) s = s + x[l] * y[l];
            u[a + b * m] = s;
        }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The vector forms of cross_products_plain: xj's columns transposed into the
// panel (row l holds x[l, j] of every column j), each lane of a vector one
// entry (a, b), summing x[l, a] * x[l, b] for l = 0, 1, ... in order from
// +0: the same rounded products and sums. Entries (a .. a+3, b .. b+7) of
// u, 256-bit lanes.
__attribute__((target("avx"))) inline void rows4_cols8(const double *x0, const double *panel,
                                                       index_t w, int n, double *u,
                                                       index_t m) noexcept {
    const double *x1 = x0 + n, *x2 = x1 + n, *x3 = x2 + n;
    __m256d s[8];
    for (__m256d &v : s) v = _mm256_setzero_pd();
    const double *t = panel;
    for (index_t l = 0; l < n; ++l, t += w) {
        const __m256d t0 = _mm256_loadu_pd(t), t1 = _mm256_loadu_pd(t + 4);
        const __m256d y0 = _mm256_set1_pd(x0[l]), y1 = _mm256_set1_pd(x1[l]),
                      y2 = _mm256_set1_pd(x2[l]), y3 = _mm256_set1_pd(x3[l]);
        s[0] = _mm256_add_pd(s[0], _mm256_mul_pd(y0, t0));
        s[1] = _mm256_add_pd(s[1], _mm256_mul_pd(y0, t1));
        s[2] = _mm256_add_pd(s[2], _mm256_mul_pd(y1, t0));
        s[3] = _mm256_add_pd(s[3], _mm256_mul_pd(y1, t1));
        s[4] = _mm256_add_pd(s[4], _mm256_mul_pd(y2, t0));
        s[5] = _mm256_add_pd(s[5], _mm256_mul_pd(y2, t1));
        s[6] = _mm256_add_pd(s[6], _mm256_mul_pd(y3, t0));
        s[7] = _mm256_add_pd(s[7], _mm256_mul_pd(y3, t1));
    }
    double out[32];
    for (int q = 0; q < 8; ++q) _mm256_storeu_pd(out + 4 * q, s[q]);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 8; ++c) u[r + c * m] = out[(2 * r + c / 4) * 4 + c % 4];
}

// Entries (a .. a+3, b) of u, one column at a time: the plain sums.
inline void rows4_col1(const double *x0, const double *y, int n, double *u) noexcept {
    for (index_t r = 0; r < 4; ++r) {
        const double *x = x0 + r * n;
        double s = 0.0;
        for (index_t l = 0; l < n; ++l) s = s + x[l] * y[l];
        u[r] = s;
    }
}

__attribute__((target("avx"))) void transpose_panel(const double *xj, int w, int n,
                                                    double *panel) noexcept {
    for (index_t b = 0; b < w; ++b)
        for (index_t l = 0; l < n; ++l) panel[l * w + b] = xj[l + b * n];
}

__attribute__((target("avx"))) void cross_products_avx(const double *xi, int m,
                                                        const double *xj, int w, int n,
                                                        double *panel, double *u) noexcept {
    transpose_panel(xj, w, n, panel);
    index_t a = 0;
    for (; a + 4 <= m; a += 4) {
        index_t b = 0;
        for (; b + 8 <= w; b += 8) rows4_cols8(xi + a * n, panel + b, w, n, u + a + b * m, m);
        for (; b < w; ++b) rows4_col1(xi + a * n, xj + b * n, n, u + a + b * m);
    }
    cross_products_plain(xi, a, m, xj, w, n, u);
}

// Entries (a .. a+R-1, b .. b+15) of u in 512-bit lanes, R rows sharing
// each pair of panel loads.
template <int R>
__attribute__((target("avx512f"), always_inline)) inline void rows_cols16(
    const double *x0, const double *panel, index_t w, int n, double *u, index_t m) noexcept {
    __m512d s[2 * R];
#pragma GCC unroll 16
    for (int q = 0; q < 2 * R; ++q) s[q] = _mm512_setzero_pd();
    const double *t = panel;
    for (index_t l = 0; l < n; ++l, t += w) {
        const __m512d t0 = _mm512_loadu_pd(t), t1 = _mm512_loadu_pd(t + 8);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512d y = _mm512_set1_pd(x0[r * n + l]);
            s[2 * r] = _mm512_add_pd(s[2 * r], _mm512_mul_pd(y, t0));
            s[2 * r + 1] = _mm512_add_pd(s[2 * r + 1], _mm512_mul_pd(y, t1));
        }
    }
    double out[16 * R];
    for (int q = 0; q < 2 * R; ++q) _mm512_storeu_pd(out + 8 * q, s[q]);
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < 16; ++c) u[r + c * m] = out[(2 * r + c / 8) * 8 + c % 8];
}

// As cross_products_avx with 512-bit lanes: 8 x 16 entries at a time (the
// panel, read from the cache once per 8 rows, is what bounds the loop),
// then 4 rows, the 256-bit and the plain steps for what is left.
__attribute__((target("avx512f"))) void cross_products_avx512(const double *xi, int m,
                                                              const double *xj, int w, int n,
                                                              double *panel,
                                                              double *u) noexcept {
    transpose_panel(xj, w, n, panel);
    auto rows4_rest = [&](index_t a, index_t b) {
        const double *x0 = xi + a * n;
        for (; b + 8 <= w; b += 8) rows4_cols8(x0, panel + b, w, n, u + a + b * m, m);
        for (; b < w; ++b) rows4_col1(x0, xj + b * n, n, u + a + b * m);
    };
    index_t a = 0;
    for (; a + 8 <= m; a += 8) {
        index_t b = 0;
        for (; b + 16 <= w; b += 16) rows_cols16<8>(xi + a * n, panel + b, w, n, u + a + b * m, m);
        rows4_rest(a, b);
        rows4_rest(a + 4, b);
    }
    for (; a + 4 <= m; a += 4) {
        index_t b = 0;
        for (; b + 16 <= w; b += 16) rows_cols16<4>(xi + a * n, panel + b, w, n, u + a + b * m, m);
        rows4_rest(a, b);
    }
    cross_products_plain(xi, a, m, xj, w, n, u);
}
#endif

// Per-graph bounds under which an entry cannot pass the subset-sum rule:
// with |v_k| <= bound_k = (w_k lambda1) c in every graph, any subset G of
// n graphs has |sum_G v| <= (1 + u)^(n + 1) c lambda1 sum_G w, while its
// threshold n (L - n) lambda2 + (sum_G w) lambda1, computed in floating point
// as the rule computes it, is at least (1 - (n + 1) u) lambda1 sum_G w (u the
// unit roundoff; the terms are positive). c = 1 - 2^-40 covers those
// roundings for up to 4096 graphs, so the rule's own test could only say
// no: it is skipped. The bounds are used only where that argument holds
// (positive finite weights, lambda1 > 0 and lambda2 >= 0 finite, no
// underflow or overflow of the thresholds); otherwise every entry is tested.
struct QuietBounds {
    static constexpr index_t kMaxGraphs = 1024;
    bool on = false;
    const double *bound = nullptr;

    QuietBounds(const double *graph_weights, double lambda1, double lambda2, index_t L,
                double *store) noexcept {
        const double c = 1.0 - std::ldexp(1.0, -40);
        if (L > kMaxGraphs || !(lambda1 > 0.0) || !std::isfinite(lambda1) ||
            !(lambda2 >= 0.0) || !std::isfinite(lambda2))
            return;
        double total = 0.0;
        for (index_t k = 0; k < L; ++k) {
            const double w = graph_weights[k];
            if (!(w > 0.0) || !std::isfinite(w)) return;
            const double t = w * lambda1;
            if (!(t >= std::ldexp(1.0, -900)) || !(t <= std::ldexp(1.0, 900))) return;
            total += t;
            store[k] = t * c;
        }
        if (!(total <= std::ldexp(1.0, 900))) return;
        on = true;
        bound = store;
    }
};

}  // namespace

void cross_products(const double *xi, int m, const double *xj, int w, int n, double *panel,
                    double *u) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx512 = cpu_has_avx512f(), avx = cpu_has_avx();
    if (avx512) {
        cross_products_avx512(xi, m, xj, w, n, panel, u);
        return;
    }
    if (avx) {
        cross_products_avx(xi, m, xj, w, n, panel, u);
        return;
    }
#endif
    (void)panel;
    cross_products_plain(xi, 0, m, xj, w, n, u);
}

void data_variances(const GroupData &data, double *const *var, ThreadPool &pool) noexcept {
    constexpr index_t band = 64;
    const index_t bands = (data.p + band - 1) / band;
    auto task = [&](index_t q) noexcept {
        for (index_t k = 0; k < data.L; ++k) {
            const index_t n = data.n[k];
            for (index_t i = q * band; i < std::min(data.p, (q + 1) * band); ++i) {
                const double *x = data.x[k] + i * n;
                double s = 0.0;
                for (index_t l = 0; l < n; ++l) s = s + x[l] * x[l];
                var[k][i] = covariance_entry(s, data.divisor[k]);
            }
        }
    };
    pool.for_each(bands, task);
}

namespace {

// The tiled screening: the pairs of tiles in rounds on the pool's workers,
// each entry's weighted values tested by the subset-sum rule at (half1,
// half2) (an infinite half1: none passes, none is tested); after each round
// the calling thread hands every slot's passed pairs (e: i, j per pair;
// vals: their L weighted values when keep_values) to take(e, vals, count)
// in tile order. With levels, each slot also holds the largest |s_ij| over
// the groups and the largest |w_a s^a_ij - w_b s^b_ij| over the M pairs of
// graphs, and levels[0], levels[1] receive their maxima over every
// off-diagonal entry, passed or not. Returns 0, -1 when out of memory (or
// when take fails), -2 when stop(user) asked to stop.
template <typename Take>
index_t walk_tiles(const GroupData &data, const double *graph_weights, double half1,
                   double half2, ThreadPool &pool, bool (*stop)(void *), void *user,
                   index_t tile, bool keep_values, const GraphPair *pairs, index_t M,
                   double *levels, Take take) noexcept {
    const index_t p = data.p, L = data.L;
    tile = std::max<index_t>(1, std::min(tile, p));
    const index_t tiles = (p + tile - 1) / tile, npairs = tiles * (tiles + 1) / 2;
    const index_t batch = std::min(npairs, kTilesPerThread * pool.size());
    const index_t tt = tile * tile, nv = keep_values ? L : 0;
    // Per slot of a round: the L tiles of cross-products, the entry's
    // values and the rule's scratch, and the pairs that passed (at most tt)
    // with their values.
    const int nmax = *std::max_element(data.n, data.n + L);
    Buffer<double> products(batch * L * tt), values(batch * 2 * L),
        panels(batch * std::max(nmax, 1) * tile), kept(batch * nv * tt), maxima(batch * 2);
    Buffer<index_t> order(batch * L), passed(batch);
    Buffer<int> edges(batch * 2 * tt);
    Buffer<double> bounds(L);
    if (!products.ok() || !values.ok() || !order.ok() || !passed.ok() || !edges.ok() ||
        !panels.ok() || !bounds.ok() || !kept.ok() || !maxima.ok())
        return -1;
    const GraphSubsets list = build_graph_subsets(L);
    const QuietBounds quiet(graph_weights, half1, half2, L, bounds.data());
    const bool test = !(half1 == std::numeric_limits<double>::infinity());
    if (levels != nullptr) levels[0] = levels[1] = 0.0;

    // Tile pair q: row tile I >= column tile J, in the order (0,0), (1,0), (1,1), ...
    auto screen_tile = [&](index_t q, index_t slot) noexcept {
        index_t I = 0;
        while ((I + 1) * (I + 2) / 2 <= q) ++I;
        const index_t J = q - I * (I + 1) / 2;
        const index_t i0 = I * tile, j0 = J * tile;
        const int m = static_cast<int>(std::min(tile, p - i0));
        const int w = static_cast<int>(std::min(tile, p - j0));
        double *u = products.data() + slot * L * tt;
        double *panel = panels.data() + slot * nmax * tile;
        for (index_t k = 0; k < L; ++k) {
            const int n = data.n[k];
            cross_products(data.x[k] + i0 * n, m, data.x[k] + j0 * n, w, n, panel, u + k * tt);
        }
        double *v = values.data() + slot * 2 * L;
        index_t *ord = order.data() + slot * L;
        int *e = edges.data() + slot * 2 * tt;
        double *kv = kept.data() + slot * nv * tt;
        double top1 = 0.0, top2 = 0.0;
        index_t count = 0;
        for (index_t b = 0; b < w; ++b)
            for (index_t a = (I == J ? b + 1 : 0); a < m; ++a) {
                for (index_t k = 0; k < L; ++k)
                    v[k] = group_entry(data, k, i0 + a, j0 + b, u[k * tt + a + b * m]);
                if (levels != nullptr) {
                    for (index_t k = 0; k < L; ++k) top1 = std::max(top1, std::fabs(v[k]));
                    for (index_t r = 0; r < M; ++r) {
                        const index_t ka = pairs[r].first, kb = pairs[r].second;
                        top2 = std::max(top2, std::fabs(graph_weights[ka] * v[ka] -
                                                        graph_weights[kb] * v[kb]));
                    }
                }
                if (!test) continue;
                bool small = quiet.on;
                for (index_t k = 0; k < L; ++k) {
                    v[k] = v[k] * graph_weights[k];
                    small = small && std::fabs(v[k]) <= quiet.bound[k];
                }
                if (!small && subset_sum_entry_passes(v, graph_weights, half1, half2, L, list,
                                                      v + L, ord)) {
                    e[2 * count] = static_cast<int>(i0 + a);
                    e[2 * count + 1] = static_cast<int>(j0 + b);
                    for (index_t k = 0; k < nv; ++k) kv[count * nv + k] = v[k];
                    ++count;
                }
            }
        passed[slot] = count;
        maxima[2 * slot] = top1;
        maxima[2 * slot + 1] = top2;
    };

    for (index_t start = 0; start < npairs; start += batch) {
        if (stop != nullptr && stop(user)) return -2;
        const index_t count = std::min(batch, npairs - start);
        auto task = [&](index_t s) noexcept { screen_tile(start + s, s); };
        pool.for_each(count, task);
        for (index_t s = 0; s < count; ++s) {
            if (!take(edges.data() + s * 2 * tt, kept.data() + s * nv * tt, passed[s]))
                return -1;
            if (levels != nullptr) {
                levels[0] = std::max(levels[0], maxima[2 * s]);
                levels[1] = std::max(levels[1], maxima[2 * s + 1]);
            }
        }
    }
    return 0;
}

}  // namespace

index_t screen_components_from_data(const GroupData &data, const double *graph_weights,
                                    double lambda1, double lambda2, int *comp, ThreadPool &pool,
                                    bool (*stop)(void *), void *user, index_t tile) noexcept {
    const index_t p = data.p;
    if (p <= 0) return 0;
    VariableSets sets(p);
    if (!sets.ok()) return -1;
    // The passed pairs joined round by round (VariableSets: the partition
    // does not depend on the order of the joins).
    auto take = [&](const int *e, const double *, index_t count) noexcept {
        for (index_t r = 0; r < count; ++r) sets.join(e[2 * r], e[2 * r + 1]);
        return true;
    };
    const index_t s = walk_tiles(data, graph_weights, lambda1 / 2, lambda2 / 2, pool, stop, user,
                                 tile, false, nullptr, 0, nullptr, take);
    if (s < 0) return s;
    return sets.number(comp, 1);
}

namespace {

// A bounded screening's state beside its list (EntryBound): every passing
// pair joined, the level the list is kept from, and the rule's scratch.
struct BoundedList {
    EntryBound &bound;
    const double *graph_weights;
    double lambda2;
    VariableSets sets;
    Buffer<double> scratch;
    Buffer<index_t> order;
    GraphSubsets list;
    index_t next;

    BoundedList(EntryBound &b, const double *w, double lambda1, double lambda2_, index_t p,
                index_t L) noexcept
        : bound(b), graph_weights(w), lambda2(lambda2_), sets(p), scratch(2 * L), order(L),
          list(build_graph_subsets(L)), next(b.size) {
        bound.floor = lambda1;
    }
    bool ok() const noexcept { return sets.ok() && scratch.ok() && order.ok(); }

    // Whether the weighted values v pass at (floor, lambda2).
    bool kept(const double *v, index_t L) noexcept {
        for (index_t k = 0; k < L; ++k) scratch[k] = v[k];
        return subset_sum_entry_passes(scratch.data(), graph_weights, bound.floor / 2,
                                       lambda2 / 2, L, list, scratch.data() + L, order.data());
    }
};

}  // namespace

index_t screen_entries_from_data(const GroupData &data, const double *graph_weights,
                                 double lambda1, double lambda2, const GraphPair *pairs,
                                 index_t M, ScreenEntries &out, double *levels, ThreadPool &pool,
                                 bool (*stop)(void *), void *user, index_t tile,
                                 EntryBound *bound) noexcept {
    out.L = data.L;
    out.pairs.clear();
    out.values.clear();
    if (data.p <= 0) {
        if (levels != nullptr) levels[0] = levels[1] = 0.0;
        if (bound != nullptr) bound->largest = 0;
        return 0;
    }
    const index_t L = data.L;
    std::optional<BoundedList> bounded;
    if (bound != nullptr) {
        bounded.emplace(*bound, graph_weights, lambda1, lambda2, data.p, L);
        if (!bounded->ok()) return -1;
    }
    auto take = [&](const int *e, const double *v, index_t count) noexcept {
        try {
            if (!bounded) {
                out.pairs.insert(out.pairs.end(), e, e + 2 * count);
                out.values.insert(out.values.end(), v, v + L * count);
                return true;
            }
            BoundedList &b = *bounded;
            const bool cut = b.bound.floor > lambda1;
            for (index_t r = 0; r < count; ++r) {
                b.sets.join(e[2 * r], e[2 * r + 1]);
                if (cut && !b.kept(v + r * L, L)) continue;
                out.pairs.insert(out.pairs.end(), e + 2 * r, e + 2 * r + 2);
                out.values.insert(out.values.end(), v + r * L, v + (r + 1) * L);
            }
            const index_t held = static_cast<index_t>(out.pairs.size() / 2);
            if (held > b.next) {
                const double level = b.bound.cut(b.bound.user, out);
                if (level > b.bound.floor) {
                    b.bound.floor = level;
                    keep_passing_entries(out, graph_weights, level, lambda2);
                }
                b.next = std::max(b.bound.size, 2 * static_cast<index_t>(out.pairs.size() / 2));
            }
        } catch (...) {
            return false;
        }
        return true;
    };
    const index_t s = walk_tiles(data, graph_weights, lambda1 / 2, lambda2 / 2, pool, stop, user,
                                 tile, true, pairs, M, levels, take);
    if (s < 0) return s;
    if (bounded) {
        // The largest component at the screening's levels, from every pair.
        Buffer<int> comp(data.p);
        Buffer<index_t> size(data.p + 1);
        if (!comp.ok() || !size.ok()) return -1;
        const index_t count = bounded->sets.number(comp.data(), 1);
        std::fill(size.data(), size.data() + count + 1, index_t{0});
        for (index_t v = 0; v < data.p; ++v) ++size[comp[v]];
        bound->largest = *std::max_element(size.data(), size.data() + count + 1);
    }
    return static_cast<index_t>(out.pairs.size() / 2);
}

namespace {

// Calls pass(r) for each entry r of the list, in its order, that passes the
// rule at the fit's levels (lambda1, lambda2); false when out of memory.
template <typename Pass>
bool for_each_passing(const ScreenEntries &entries, const double *graph_weights, double lambda1,
                      double lambda2, Pass pass) noexcept {
    const index_t L = entries.L;
    Buffer<double> scratch(2 * L);
    Buffer<index_t> order(L);
    if (!scratch.ok() || !order.ok()) return false;
    const GraphSubsets list = build_graph_subsets(L);
    const double half1 = lambda1 / 2, half2 = lambda2 / 2;
    const index_t count = static_cast<index_t>(entries.pairs.size() / 2);
    for (index_t r = 0; r < count; ++r) {
        const double *v = entries.values.data() + r * L;
        // The rule reads its L values and writes only its scratch.
        for (index_t k = 0; k < L; ++k) scratch[k] = v[k];
        if (subset_sum_entry_passes(scratch.data(), graph_weights, half1, half2, L, list,
                                    scratch.data() + L, order.data()))
            pass(r);
    }
    return true;
}

}  // namespace

index_t components_of_entries(const ScreenEntries &entries, const double *graph_weights,
                              index_t p, double lambda1, double lambda2, int *comp) noexcept {
    if (p <= 0) return 0;
    VariableSets sets(p);
    if (!sets.ok()) return -1;
    const bool ok = for_each_passing(entries, graph_weights, lambda1, lambda2, [&](index_t r) {
        sets.join(entries.pairs[2 * r], entries.pairs[2 * r + 1]);
    });
    return ok ? sets.number(comp, 1) : -1;
}

void keep_passing_entries(ScreenEntries &entries, const double *graph_weights, double lambda1,
                          double lambda2) noexcept {
    const index_t L = entries.L;
    index_t kept = 0;
    // Entry r moves to position kept <= r: the list is compacted in place.
    const bool ok = for_each_passing(entries, graph_weights, lambda1, lambda2, [&](index_t r) {
        if (kept != r) {
            entries.pairs[2 * kept] = entries.pairs[2 * r];
            entries.pairs[2 * kept + 1] = entries.pairs[2 * r + 1];
            std::copy(entries.values.begin() + r * L, entries.values.begin() + (r + 1) * L,
                      entries.values.begin() + kept * L);
        }
        ++kept;
    });
    if (!ok) return;  // the whole list stays: a superset is valid
    entries.pairs.resize(static_cast<std::size_t>(2 * kept));
    entries.values.resize(static_cast<std::size_t>(L * kept));
    try {
        entries.pairs.shrink_to_fit();
        entries.values.shrink_to_fit();
    } catch (...) {
        // Kept at their capacity: the same entries.
    }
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
    for (index_t j = 0; j < b; ++j)
        for (index_t i = 0; i <= j; ++i) {
            const double v = i == j && data.scale != nullptr
                                 ? 1.0
                                 : group_entry(data, k, vars[i], vars[j], out[i + j * b]);
            out[i + j * b] = v;
            out[j + i * b] = v;
        }
    return true;
}

}  // namespace vorn
