#include "kernel/rank_correlation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "kernel/scratch.h"
#include "kernel/thread_pool.h"

namespace vorn {

namespace {

using index_t = std::ptrdiff_t;

// Work is cut into pieces of about this many element steps (a pair of
// columns costs about n of them): a few milliseconds or less, so that the
// pieces balance over the threads.
constexpr index_t kPieceSteps = 32768;
// Columns per tile of the rank cross-products.
constexpr index_t kTile = 128;

// The call's threads: run.threads workers compute while the calling thread
// polls run.stop (none with one thread: the pieces run on the caller).
void reserve_workers(ThreadPool &pool, const RankRun &run) noexcept {
    if (run.threads > 1) pool.reserve(run.threads + 1);
}

// Scratch slots of the pool's tasks: slot 0 is the calling thread's.
index_t slots(const ThreadPool &pool) noexcept { return pool.size(); }

// Runs task(index, slot) for index 0 .. total - 1 on the pool's workers
// while this thread polls run.stop; once it asks to stop, the pieces not
// yet started are skipped.
template <typename Task>
RankStatus share_out(ThreadPool &pool, index_t total, const RankRun &run, Task &task) noexcept {
    std::atomic<bool> stop{false};
    auto piece = [&](index_t i, int slot) noexcept {
        if (!stop.load(std::memory_order_relaxed)) task(i, slot);
    };
    auto poll = [&]() noexcept {
        if (!stop.load() && run.stop != nullptr && run.stop(run.user)) stop.store(true);
        return false;
    };
    pool.run_beside(total, piece, poll);
    return stop.load() ? RankStatus::interrupted : RankStatus::done;
}

// order: 0 .. n - 1 sorted by the values of x (ties in any order).
void sort_order(const double *x, index_t n, int *order) noexcept {
    for (index_t k = 0; k < n; ++k) order[k] = static_cast<int>(k);
    std::sort(order, order + n, [x](int a, int b) { return x[a] < x[b]; });
}

// The ranks of one column for tau-b: the order, the dense rank of every
// observation (equal values equal ranks, 0, 1, ...) and the tied pairs.
std::int64_t dense_ranks(const double *x, index_t n, int *order, int *rank) noexcept {
    sort_order(x, n, order);
    std::int64_t tied = 0, run = 1;
    int r = 0;
    rank[order[0]] = 0;
    for (index_t k = 1; k < n; ++k) {
        if (x[order[k]] != x[order[k - 1]]) {
            ++r;
            tied += run * (run - 1) / 2;
            run = 1;
        } else {
            ++run;
        }
        rank[order[k]] = r;
    }
    return tied + run * (run - 1) / 2;
}

// Pairs k < l with a[k] > a[l], while a is sorted (tmp: n entries).
// Insertion sort of short runs, then bottom-up merges, each element taken
// from the right half counting the left elements still waiting (ties are
// taken from the left, so they are not counted).
std::int64_t sort_counting_inversions(int *a, int *tmp, index_t n) noexcept {
    constexpr index_t kRun = 16;
    std::int64_t inversions = 0;
    for (index_t s = 0; s < n; s += kRun) {
        const index_t e = std::min(s + kRun, n);
        for (index_t k = s + 1; k < e; ++k) {
            const int v = a[k];
            index_t m = k;
            while (m > s && a[m - 1] > v) {
                a[m] = a[m - 1];
                --m;
            }
            a[m] = v;
            inversions += k - m;
        }
    }
    int *src = a, *dst = tmp;
    for (index_t width = kRun; width < n; width *= 2) {
        for (index_t lo = 0; lo < n; lo += 2 * width) {
            const index_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            index_t l = lo, r = mid, o = lo;
            while (l < mid && r < hi) {
                if (src[r] < src[l]) {
                    inversions += mid - l;
                    dst[o++] = src[r++];
                } else {
                    dst[o++] = src[l++];
                }
            }
            while (l < mid) dst[o++] = src[l++];
            while (r < hi) dst[o++] = src[r++];
        }
        std::swap(src, dst);
    }
    if (src != a) std::copy(src, src + n, a);
    return inversions;
}

// Column i's side of the count for tau-b with column j: the order and ranks
// of i, the ranks of j, the tied pairs of each. y and tmp: n entries each.
struct KendallColumns {
    const int *order_i, *rank_i, *rank_j;
    std::int64_t tied_i, tied_j;
};

double tau_b(const KendallColumns &c, index_t n, int *y, int *tmp) noexcept {
    for (index_t k = 0; k < n; ++k) y[k] = c.rank_j[c.order_i[k]];
    // Within each run of ties of column i, column j's ranks sorted (so that
    // those pairs count no exchange) and their joint ties counted.
    std::int64_t joint = 0;
    if (c.tied_i > 0) {
        index_t a = 0;
        while (a < n) {
            const int r = c.rank_i[c.order_i[a]];
            index_t b = a + 1;
            while (b < n && c.rank_i[c.order_i[b]] == r) ++b;
            if (b - a > 1) {
                std::sort(y + a, y + b);
                std::int64_t run = 1;
                for (index_t k = a + 1; k < b; ++k) {
                    if (y[k] == y[k - 1]) {
                        ++run;
                    } else {
                        joint += run * (run - 1) / 2;
                        run = 1;
                    }
                }
                joint += run * (run - 1) / 2;
            }
            a = b;
        }
    }
    const std::int64_t discordant = sort_counting_inversions(y, tmp, n);
    const std::int64_t pairs = static_cast<std::int64_t>(n) * (n - 1) / 2;
    // R's sums over ordered pairs: twice concordant minus discordant, and
    // twice the pairs untied in each column.
    const std::int64_t s = pairs - c.tied_i - c.tied_j + joint - 2 * discordant;
    const double sum = 2.0 * static_cast<double>(s);
    const double si = std::sqrt(2.0 * static_cast<double>(pairs - c.tied_i));
    const double sj = std::sqrt(2.0 * static_cast<double>(pairs - c.tied_j));
    double t = sum / (si * sj);
    if (t > 1.0) t = 1.0;
    return t;
}

double sine_transform(double r, RankMethod method) noexcept {
    const double pi = 3.141592653589793238462643383279502884;
    return method == RankMethod::kendall ? std::sin(pi / 2 * r) : 2 * std::sin(pi / 6 * r);
}

RankStatus kendall_matrix(const double *x, index_t n, index_t p, bool skeptic,
                          const RankRun &run, ThreadPool &pool, double *out) noexcept {
    Buffer<int> order(n * p), rank(n * p);
    Buffer<std::int64_t> tied(p);
    // Pieces: column i with a run of at most `chunk` of the columns j > i;
    // first[i] is the first piece of column i.
    const index_t chunk = std::max<index_t>(1, kPieceSteps / n);
    Buffer<index_t> first(p + 1);
    Buffer<int> scratch(slots(pool) * 2 * n);
    if (!order.ok() || !rank.ok() || !tied.ok() || !first.ok() || !scratch.ok())
        return RankStatus::out_of_memory;
    first[0] = 0;
    for (index_t i = 0; i < p; ++i) first[i + 1] = first[i] + (p - 1 - i + chunk - 1) / chunk;

    auto prepare = [&](index_t j, index_t) noexcept {
        tied[j] = dense_ranks(x + j * n, n, order.data() + j * n, rank.data() + j * n);
    };
    RankStatus s = share_out(pool, p, run, prepare);
    if (s != RankStatus::done) return s;

    auto pairs = [&](index_t piece, index_t slot) noexcept {
        const index_t i = std::upper_bound(first.data(), first.data() + p + 1, piece) -
                          first.data() - 1;
        const index_t j0 = i + 1 + (piece - first[i]) * chunk, j1 = std::min(j0 + chunk, p);
        int *y = scratch.data() + slot * 2 * n, *tmp = y + n;
        for (index_t j = j0; j < j1; ++j) {
            const KendallColumns c{order.data() + i * n, rank.data() + i * n,
                                   rank.data() + j * n, tied[i], tied[j]};
            double v = tau_b(c, n, y, tmp);
            if (skeptic) v = sine_transform(v, RankMethod::kendall);
            out[i + j * p] = v;
            out[j + i * p] = v;
        }
        if (j0 == i + 1) out[i + i * p] = 1.0;
    };
    s = share_out(pool, first[p], run, pairs);
    if (s == RankStatus::done) out[(p - 1) + (p - 1) * p] = 1.0;
    return s;
}

// Twice the centred average ranks of a column: an observation whose value
// fills the sorted places a .. b (from 1) has average rank (a + b) / 2, and
// the ranks' mean is (n + 1) / 2, so it gets a + b - (n + 1), an integer.
void doubled_centred_ranks(const double *x, index_t n, int *order, double *c) noexcept {
    sort_order(x, n, order);
    index_t a = 0;
    while (a < n) {
        index_t b = a + 1;
        while (b < n && x[order[b]] == x[order[a]]) ++b;
        const double v = static_cast<double>((a + 1) + b - (n + 1));
        for (index_t k = a; k < b; ++k) c[order[k]] = v;
        a = b;
    }
}

RankStatus spearman_matrix(const double *x, index_t n, index_t p, bool skeptic,
                           const RankRun &run, ThreadPool &pool, double *out) noexcept {
    if (n > (index_t{1} << 30) || p > (index_t{1} << 30)) return RankStatus::out_of_memory;
    Buffer<double> c(n * p), sd(p);
    Buffer<int> scratch(slots(pool) * n);
    if (!c.ok() || !sd.ok() || !scratch.ok()) return RankStatus::out_of_memory;

    auto prepare = [&](index_t j, index_t slot) noexcept {
        doubled_centred_ranks(x + j * n, n, scratch.data() + slot * n, c.data() + j * n);
    };
    RankStatus s = share_out(pool, p, run, prepare);
    if (s != RankStatus::done) return s;

    // Tiles (I, J), I <= J, of the cross-products, written into out's upper
    // triangle (column-major: rows of tile I, columns of tile J). Exact, as
    // said above, so the order of additions does not matter: the library's
    // own loop, four partial sums per entry, since a BLAS that takes buffer
    // memory for a product could wait forever for it on a worker thread.
    const index_t tiles = (p + kTile - 1) / kTile;
    auto tile = [&](index_t q, index_t) noexcept {
        index_t I = 0, rest = q;
        while (rest >= tiles - I) {
            rest -= tiles - I;
            ++I;
        }
        const index_t J = I + rest;
        const int m = static_cast<int>(std::min(kTile, p - I * kTile));
        const int w = static_cast<int>(std::min(kTile, p - J * kTile));
        for (index_t jj = 0; jj < w; ++jj) {
            const double *b = c.data() + (J * kTile + jj) * n;
            for (index_t ii = 0; ii < m; ++ii) {
                const double *a = c.data() + (I * kTile + ii) * n;
                double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
                index_t k = 0;
                for (; k + 4 <= n; k += 4) {
                    s0 += a[k] * b[k];
                    s1 += a[k + 1] * b[k + 1];
                    s2 += a[k + 2] * b[k + 2];
                    s3 += a[k + 3] * b[k + 3];
                }
                for (; k < n; ++k) s0 += a[k] * b[k];
                out[I * kTile + ii + (J * kTile + jj) * p] = (s0 + s1) + (s2 + s3);
            }
        }
    };
    s = share_out(pool, tiles * (tiles + 1) / 2, run, tile);
    if (s != RankStatus::done) return s;

    // R's correlation of the ranks: each cross-product over n - 1 in long
    // double, then over the product of the standard deviations.
    const long double n1 = static_cast<long double>(n - 1);
    for (index_t j = 0; j < p; ++j)
        sd[j] = std::sqrt(static_cast<double>(static_cast<long double>(out[j + j * p] / 4) / n1));
    auto finish = [&](index_t j, index_t) noexcept {
        for (index_t i = 0; i < j; ++i) {
            const double a = static_cast<double>(static_cast<long double>(out[i + j * p] / 4) / n1);
            double r = a / (sd[i] * sd[j]);
            if (r > 1.0) r = 1.0;
            if (skeptic) r = sine_transform(r, RankMethod::spearman);
            out[i + j * p] = r;
            out[j + i * p] = r;
        }
        out[j + j * p] = 1.0;
    };
    return share_out(pool, p, run, finish);
}

// R's sd(): the mean summed in long double and corrected by a second pass,
// the squares of the long double deviations summed there and over n - 1.
double r_standard_deviation(const double *v, index_t n) noexcept {
    long double sum = 0.0L;
    for (index_t k = 0; k < n; ++k) sum += v[k];
    long double mean = sum / n;
    if (std::isfinite(static_cast<double>(mean))) {
        sum = 0.0L;
        for (index_t k = 0; k < n; ++k) sum += (v[k] - mean);
        mean = mean + sum / n;
    }
    const long double m = static_cast<double>(mean);
    sum = 0.0L;
    for (index_t k = 0; k < n; ++k) sum += (v[k] - m) * (v[k] - m);
    return std::sqrt(static_cast<double>(sum / static_cast<long double>(n - 1)));
}

}  // namespace

RankStatus rank_correlation(const double *x, std::ptrdiff_t n, std::ptrdiff_t p,
                            RankMethod method, bool skeptic, const RankRun &run,
                            double *out) noexcept {
    if (p <= 0) return RankStatus::done;
    if (n < 2 || n > (std::ptrdiff_t{1} << 30)) return RankStatus::out_of_memory;
    ThreadPool pool;
    reserve_workers(pool, run);
    return method == RankMethod::kendall ? kendall_matrix(x, n, p, skeptic, run, pool, out)
                                         : spearman_matrix(x, n, p, skeptic, run, pool, out);
}

double kendall_tau_b(const double *x, const double *y, std::ptrdiff_t n) noexcept {
    Buffer<int> work(5 * n);
    if (n < 2 || !work.ok()) return std::nan("");
    int *order_x = work.data(), *rank_x = order_x + n, *rank_y = rank_x + n, *tmp = rank_y + n,
        *w = tmp + n;
    const std::int64_t tied_x = dense_ranks(x, n, order_x, rank_x);
    const std::int64_t tied_y = dense_ranks(y, n, w, rank_y);
    return tau_b(KendallColumns{order_x, rank_x, rank_y, tied_x, tied_y}, n, w, tmp);
}

RankStatus normal_scores(const double *x, std::ptrdiff_t n, std::ptrdiff_t p,
                         const double *table, const RankRun &run, double *z) noexcept {
    if (p <= 0) return RankStatus::done;
    if (n < 2 || n > (std::ptrdiff_t{1} << 30)) return RankStatus::out_of_memory;
    ThreadPool pool;
    reserve_workers(pool, run);
    Buffer<int> scratch(slots(pool) * n);
    if (!scratch.ok()) return RankStatus::out_of_memory;
    auto column = [&](index_t j, index_t slot) noexcept {
        const double *v = x + j * n;
        double *out = z + j * n;
        int *order = scratch.data() + slot * n;
        sort_order(v, n, order);
        index_t a = 0;
        while (a < n) {
            index_t b = a + 1;
            while (b < n && v[order[b]] == v[order[a]]) ++b;
            const double score = table[(a + 1) + b - 2];
            for (index_t k = a; k < b; ++k) out[order[k]] = score;
            a = b;
        }
        const double s = r_standard_deviation(out, n);
        for (index_t k = 0; k < n; ++k) out[k] = out[k] / s;
    };
    return share_out(pool, p, run, column);
}

}  // namespace vorn
