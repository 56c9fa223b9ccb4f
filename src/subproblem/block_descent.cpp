// Block coordinate descent on the column subproblem itself (host fits only):
// the L coefficients of one coordinate j are one block. F's non-smooth part
// (lasso and fusion terms) is a sum over coordinates of a function of that
// coordinate's block alone, and its smooth part restricted to one block is
// diagonal across graphs, so minimising block after block exactly converges
// to the optimum of F, with no split variables, multipliers or rho.
//
// Each block step is a small fused lasso on the L graphs and the listed
// pairs (solve_fused_block), solved exactly by the decomposition of
// separable convex terms plus cut penalties: the common minimiser theta of a
// set of graphs, then the minimum cut at theta (found by trying every subset),
// which splits the set into the graphs above theta, at theta and below it;
// the pairs across the split become linear terms, and both sides are solved
// the same way.
//
// The sweeps keep g_k = A_k beta_k (every graph): a full sweep forms it anew
// from the nonzero coefficients and visits every coordinate; the active
// sweeps that follow visit the coordinates with a nonzero coefficient and
// keep g up to date there only. The passes end when a full sweep moves no
// coefficient by tol or more.
//
// Most coordinates of a full sweep are zero and stay zero. The full sweep
// tests them in runs of contiguous coordinates (per graph, a pass over j of
// the same expressions a block's scalar test evaluates, so the same bits);
// a coordinate whose coefficients are all zero and whose block passes the
// zero test changes nothing and is skipped. A step that changes g ends the
// run there, and the next run is tested from the coordinate after it, so
// every test reads g as it is when its coordinate is visited: the sweep is
// the plain Gauss-Seidel sweep, bit for bit.
#include <cmath>
#include <cstring>

#include "kernel/dense_kernels.h"
#include "subproblem/limits.h"
#include "subproblem/subproblem.h"

namespace vorn {

namespace {

constexpr double kLargest = 1.79769313486231570815e308;

inline bool finite_value(double x) noexcept { return std::fabs(x) <= kLargest; }


}  // namespace

void solve_fused_block(const FusedBlock &b, double *x) noexcept {
    const int L = b.L;
    double e[kBlockMaxGraphs];
    for (int k = 0; k < L; ++k) e[k] = 0.0;
    // Rounding scale of the cut values: the inputs' magnitudes.
    double size = 0.0;
    for (int k = 0; k < L; ++k) {
        size += std::fabs(b.c[k]) + b.w[k];
        for (int o = 0; o < L; ++o) size += b.f[k][o];
    }
    // Sets still to solve, pairwise disjoint: at most L at any time.
    unsigned todo[kBlockMaxGraphs];
    int top = 0;
    todo[top++] = (1u << L) - 1u;
    while (top > 0) {
        const unsigned V = todo[--top];
        int member[kBlockMaxGraphs], m = 0;
        for (int k = 0; k < L; ++k)
            if (V >> k & 1u) member[m++] = k;
        if (m == 1) {
            // One graph: its own lasso with the linear terms of its pairs.
            const int k = member[0];
            const double c = b.c[k] - e[k], w = b.w[k];
            x[k] = c > w ? (c - w) / b.d[k] : (c < -w ? (c + w) / b.d[k] : 0.0);
            continue;
        }
        // The common minimiser of the set's terms: a one-variable lasso.
        double D = 0.0, C = 0.0, W = 0.0;
        for (int q = 0; q < m; ++q) {
            const int k = member[q];
            D += b.d[k];
            C += b.c[k] - e[k];
            W += b.w[k];
        }
        const double theta = C > W ? (C - W) / D : (C < -W ? (C + W) / D : 0.0);
        // Subsets U of the set (bit q: member q) and their cut values: the
        // sum over U of a graph's one-sided derivative at theta plus the pair
        // weights between U and the rest of the set, built up one member at
        // a time (U from U without its lowest member). The graphs above
        // theta are the smallest minimiser with right derivatives; those at
        // theta or above the largest with left derivatives (the two differ
        // only at theta = 0). Values within rounding of the least count as
        // minimisers.
        double up[kBlockMaxGraphs], down[kBlockMaxGraphs], degree[kBlockMaxGraphs];
        for (int q = 0; q < m; ++q) {
            const int k = member[q];
            const double base = (b.d[k] * theta - b.c[k]) + e[k];
            const double s = theta > 0.0 ? b.w[k] : (theta < 0.0 ? -b.w[k] : 0.0);
            up[q] = theta == 0.0 ? base + b.w[k] : base + s;
            down[q] = theta == 0.0 ? base - b.w[k] : base + s;
            double dg = 0.0;
            for (int r = 0; r < m; ++r) dg += b.f[k][member[r]];
            degree[q] = dg;
        }
        const bool kink = theta == 0.0;
        const unsigned count = 1u << m;
        double val_up[1u << kBlockMaxGraphs], val_down[1u << kBlockMaxGraphs];
        val_up[0] = val_down[0] = 0.0;
        double best_up = 0.0, best_down = 0.0;
        for (unsigned U = 1; U < count; ++U) {
            const int q = __builtin_ctz(U);
            const unsigned rest = U & (U - 1u);
            double inside = 0.0;
            for (unsigned r = rest; r != 0u; r &= r - 1u)
                inside += b.f[member[q]][member[__builtin_ctz(r)]];
            const double add = degree[q] - 2.0 * inside;
            val_up[U] = val_up[rest] + (up[q] + add);
            best_up = val_up[U] < best_up ? val_up[U] : best_up;
            if (kink) {
                val_down[U] = val_down[rest] + (down[q] + add);
                best_down = val_down[U] < best_down ? val_down[U] : best_down;
            }
        }
        if (!kink) best_down = best_up;
        const double *const vd = kink ? val_down : val_up;
        const double slack = 0x1p-44 * (size + std::fabs(D * theta) + std::fabs(C));
        unsigned above = count - 1u, at_or_above = 0u;
        for (unsigned U = 0; U < count; ++U) {
            if (val_up[U] <= best_up + slack) above &= U;
            if (vd[U] <= best_down + slack) at_or_above |= U;
        }
        // Exactly, no set is wholly above or wholly below its common
        // minimiser; within rounding of that, the set is taken as one value.
        if (above == count - 1u || at_or_above == 0u) {
            above = 0u;
            at_or_above = count - 1u;
        }
        at_or_above |= above;
        // Back to graph bits.
        unsigned hi = 0u, mid = 0u, lo = 0u;
        for (int q = 0; q < m; ++q) {
            const unsigned bit = 1u << member[q];
            if (above >> q & 1u) hi |= bit;
            else if (at_or_above >> q & 1u) mid |= bit;
            else lo |= bit;
        }
        for (int q = 0; q < m; ++q)
            if (mid >> member[q] & 1u) x[member[q]] = theta;
        // Pairs across the split have a known sign: |x_a - x_b| = x_a - x_b
        // for a above b; they become linear terms of both.
        for (int qa = 0; qa < m; ++qa) {
            const int a = member[qa];
            const unsigned lower = (hi >> a & 1u) ? (mid | lo) : ((mid >> a & 1u) ? lo : 0u);
            for (unsigned r = lower; r != 0u; r &= r - 1u) {
                const int o = __builtin_ctz(r);
                e[a] += b.f[a][o];
                e[o] -= b.f[a][o];
            }
        }
        if (hi != 0u) todo[top++] = hi;
        if (lo != 0u) todo[top++] = lo;
    }
}

namespace {

// The block of coordinate j: d_k, w_k, and c_k from g_k[j], read at
// gj[k * stride] (the full g: g + j and n; a compact copy: its entry and
// its length).
inline void fill_block(FusedBlock &b, std::ptrdiff_t j, const double *beta, const double *gj,
                       std::ptrdiff_t stride, const double *quad, const double *lin,
                       const double *diag, const double *lasso_w, std::ptrdiff_t n,
                       int L) noexcept {
    for (int k = 0; k < L; ++k) {
        const std::ptrdiff_t kj = k * n + j;
        const double ajj = diag[kj];
        b.d[k] = quad[k] * ajj;
        b.c[k] = -((gj[k * stride] - ajj * beta[kj]) * quad[k] + lin[kj]);
        b.w[k] = lasso_w[kj];
    }
}

// The pair weights of coordinate j, summed per unordered couple of graphs.
inline void fill_pairs(FusedBlock &b, std::ptrdiff_t j, const GraphPair *pairs,
                       const double *fuse_w, std::ptrdiff_t n, int L, int M) noexcept {
    for (int k = 0; k < L; ++k)
        for (int o = 0; o < L; ++o) b.f[k][o] = 0.0;
    for (int m = 0; m < M; ++m) {
        const int a = pairs[m].first, s = pairs[m].second;
        if (a == s) continue;
        const double f = fuse_w[static_cast<std::ptrdiff_t>(m) * n + j];
        b.f[a][s] += f;
        b.f[s][a] += f;
    }
}

// True when the block solve gives zero for every graph: |c_k| <= w_k for all
// k (all zero with zero pair subgradients meets the conditions).
inline bool zero_block(const FusedBlock &b) noexcept {
    for (int k = 0; k < b.L; ++k)
        if (!(std::fabs(b.c[k]) <= b.w[k])) return false;
    return true;
}

}  // namespace

bool block_descent_applies(const double *beta, const double *quad, const double *lin,
                           const double *amat, const GraphPair *pairs, const double *lasso_w,
                           const double *fuse_w, int n, int L, int M,
                           const unsigned char *finite) noexcept {
    if (L < 1 || L > kBlockMaxGraphs || n < 1 || finite == nullptr) return false;
    const std::ptrdiff_t nn = static_cast<std::ptrdiff_t>(n) * n;
    for (int k = 0; k < L; ++k) {
        if (!finite[k] || !finite_value(quad[k])) return false;
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            const std::ptrdiff_t kj = k * static_cast<std::ptrdiff_t>(n) + j;
            const double d = quad[k] * amat[k * nn + j * n + j];
            if (!(d > 0.0) || !finite_value(d)) return false;
            if (!finite_value(lin[kj]) || !finite_value(beta[kj])) return false;
            if (!(lasso_w[kj] >= 0.0) || !finite_value(lasso_w[kj])) return false;
        }
    }
    for (int m = 0; m < M; ++m) {
        if (pairs[m].first < 0 || pairs[m].first >= L || pairs[m].second < 0 ||
            pairs[m].second >= L)
            return false;
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            const double f = fuse_w[m * static_cast<std::ptrdiff_t>(n) + j];
            if (!(f >= 0.0) || !finite_value(f)) return false;
        }
    }
    return true;
}

void block_descent(SubproblemWorkspace &sw, double *beta, const double *quad, const double *lin,
                   const double *amat, const GraphPair *pairs, const double *lasso_w,
                   const double *fuse_w, int n_, int L, int M) noexcept {
    const std::ptrdiff_t n = n_, nn = n * n;
    LassoWorkspace &ws = sw.lasso;
    double *const g = sw.block_grad.data();
    double *const diag = ws.diagonal.data();
    int *const act = sw.block_active.data();
    const double tol = sw.inner_tol;
    FusedBlock b;
    b.L = L;
    double x[kBlockMaxGraphs];

    // g_k = A_k beta_k from the nonzero coefficients (row i of A_k scaled by
    // beta_k[i]; A_k symmetric up to rounding, the sums read A_k[i][j]).
    auto form_gradient = [&]() {
        for (int k = 0; k < L; ++k) {
            double *const gk = g + k * n;
            const double *const A = amat + k * nn;
            const double *const bk = beta + k * n;
            for (std::ptrdiff_t j = 0; j < n; ++j) gk[j] = 0.0;
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                const double v = bk[i];
                if (v == 0.0) continue;
                add_row(gk, v, A + i * n, 0, n);
            }
        }
    };
    // Solves block j and writes it; returns the largest change and sets
    // *moved when any coefficient changed. Changed graphs update g on all
    // coordinates (count < 0) or on act[0 .. count).
    // The solution of block j (filled in b) into x.
    auto solve_block = [&](std::ptrdiff_t j) {
        if (zero_block(b)) {
            for (int k = 0; k < L; ++k) x[k] = 0.0;
        } else {
            fill_pairs(b, j, pairs, fuse_w, n, L, M);
            solve_fused_block(b, x);
        }
    };
    auto step = [&](std::ptrdiff_t j, std::ptrdiff_t count, bool *pattern, bool *moved) {
        fill_block(b, j, beta, g + j, n, quad, lin, diag, lasso_w, n, L);
        solve_block(j);
        double largest = 0.0;
        for (int k = 0; k < L; ++k) {
            const std::ptrdiff_t kj = k * n + j;
            const double old = beta[kj];
            const double delta = x[k] - old;
            if (delta == 0.0) continue;
            if ((old == 0.0) != (x[k] == 0.0)) *pattern = true;
            *moved = true;
            beta[kj] = x[k];
            const double change = std::fabs(delta);
            largest = change > largest ? change : largest;
            double *const gk = g + k * n;
            const double *const row = amat + k * nn + j * n;
            if (count < 0) {
                add_row(gk, delta, row, 0, n);
            } else {
                for (std::ptrdiff_t a = 0; a < count; ++a) gk[act[a]] += delta * row[act[a]];
            }
        }
        return largest;
    };

    // idle[a]: coordinate j0 + a has only zero coefficients and its block
    // passes the zero test at the current g (fill_block's c_k, zero_block's
    // comparison).
    unsigned char idle[kBlockRun];
    auto test_run = [&](std::ptrdiff_t j0, std::ptrdiff_t len) {
        for (std::ptrdiff_t a = 0; a < len; ++a) idle[a] = 1;
        for (int k = 0; k < L; ++k) {
            const std::ptrdiff_t k0 = k * n + j0;
            const double *const gk = g + k0, *const bk = beta + k0, *const dk = diag + k0;
            const double *const lk = lin + k0, *const wk = lasso_w + k0;
            const double qk = quad[k];
            for (std::ptrdiff_t a = 0; a < len; ++a) {
                const double c = -((gk[a] - dk[a] * bk[a]) * qk + lk[a]);
                idle[a] &= static_cast<unsigned char>((bk[a] == 0.0) & (std::fabs(c) <= wk[a]));
            }
        }
    };

    for (int pass = 0; pass < sw.block_passes; ++pass) {
        if (ws.stop_requested()) return;
        form_gradient();
        double largest = 0.0;
        bool pattern = false;
        for (std::ptrdiff_t j0 = 0; j0 < n;) {
            const std::ptrdiff_t len = n - j0 < kBlockRun ? n - j0 : kBlockRun;
            test_run(j0, len);
            std::ptrdiff_t next = j0 + len;
            for (std::ptrdiff_t a = 0; a < len; ++a) {
                if (idle[a]) continue;
                bool moved = false;
                const double change = step(j0 + a, -1, &pattern, &moved);
                largest = change > largest ? change : largest;
                if (moved) {
                    next = j0 + a + 1;  // g changed: test the rest afresh
                    break;
                }
            }
            j0 = next;
        }
        if (!(largest >= tol)) return;
        std::ptrdiff_t count = 0;
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            bool any = false;
            for (int k = 0; k < L; ++k) any |= beta[k * n + j] != 0.0;
            if (any) act[count++] = static_cast<int>(j);
        }
        if (L * count * (count + 1) <= kBlockCopy) {
            // Few active coordinates: the sweeps run on copies of A_k and g_k
            // restricted to them (contiguous), with the same operations.
            double *const gc = sw.block_copy.data();
            double *const Ac = gc + L * count;
            for (int k = 0; k < L; ++k) {
                const double *const A = amat + k * nn;
                for (std::ptrdiff_t a = 0; a < count; ++a) {
                    gc[k * count + a] = g[k * n + act[a]];
                    const double *const row = A + static_cast<std::ptrdiff_t>(act[a]) * n;
                    double *const out = Ac + (k * count + a) * count;
                    for (std::ptrdiff_t r = 0; r < count; ++r) out[r] = row[act[r]];
                }
            }
            for (int sweep = 0; sweep < kMaxBlockSweeps; ++sweep) {
                if ((sweep & 15) == 15 && ws.stop_requested()) return;
                double moved = 0.0;
                for (std::ptrdiff_t a = 0; a < count; ++a) {
                    const std::ptrdiff_t j = act[a];
                    fill_block(b, j, beta, gc + a, count, quad, lin, diag, lasso_w, n, L);
                    solve_block(j);
                    for (int k = 0; k < L; ++k) {
                        const std::ptrdiff_t kj = k * n + j;
                        const double delta = x[k] - beta[kj];
                        if (delta == 0.0) continue;
                        beta[kj] = x[k];
                        const double change = std::fabs(delta);
                        moved = change > moved ? change : moved;
                        add_row(gc + k * count, delta, Ac + (k * count + a) * count, 0, count);
                    }
                }
                if (!(moved >= tol)) break;
            }
            continue;
        }
        for (int sweep = 0; sweep < kMaxBlockSweeps && count > 0; ++sweep) {
            if ((sweep & 15) == 15 && ws.stop_requested()) return;
            double moved = 0.0;
            bool ignored = false, any = false;
            for (std::ptrdiff_t a = 0; a < count; ++a) {
                const double change = step(act[a], count, &ignored, &any);
                moved = change > moved ? change : moved;
            }
            if (!(moved >= tol)) break;
        }
    }
    ++ws.descent_limits;
}

}  // namespace vorn
