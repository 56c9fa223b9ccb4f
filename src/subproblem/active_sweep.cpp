// The active sweeps of the coordinate descent: after a full sweep, repeated
// sweeps over the coordinates on the active lists only, until the largest
// change falls below the tolerance or no bit moves (coordinate_descent.cpp).
// Every update is the textbook one (coefficient_update.h) in the
// graph-by-graph, list order; what is saved is work and waiting:
//
// - copy_active_blocks: the active rows and columns of every A_k become
//   contiguous runs, once per pass (same values, same bits), while they fit
//   the workspace's budget (LassoWorkspace::compact_capacity);
// - schedule_entries and build_records: when every block was copied, the
//   sums are split where the order allows it and the entries of different
//   graphs run side by side in steps (see schedule_entries), from records
//   resolved once per pass;
// - active_steps: one scheduled sweep, up to kChains sums side by side;
// - direct_sweep: the graph-by-graph sweep, on the copies or on A_k itself
//   when the blocks do not all fit.
#include <cmath>
#include <cstddef>

#include "kernel/dense_kernels.h"
#include "subproblem/descent.h"
#include "subproblem/limits.h"

namespace vorn {

namespace {

// Copies of the active blocks: column j of A_k restricted to the active rows
// becomes one contiguous run, and so does row j restricted to the active
// columns (A_k need not be exactly symmetric, so both are copied). Every
// coefficient on an active list is nonzero after the full sweep. Also resets
// the lists' values and nonzero positions. True when every block was copied.
bool copy_active_blocks(const DescentCall &c) noexcept {
    LassoWorkspace &ws = c.ws;
    const std::ptrdiff_t n = c.n;
    std::ptrdiff_t used = 0;
    bool pipelined = true;
    for (std::ptrdiff_t k = 0; k < c.L; ++k) {
        const std::ptrdiff_t na = ws.active_count[k];
        const int *const act = ws.active.data() + k * n;
        int *const nz = ws.nonzero_pos.data() + k * n;
        double *const value = ws.active_value.data() + k * n;
        for (std::ptrdiff_t a = 0; a < na; ++a) {
            nz[a] = static_cast<int>(a);
            value[a] = c.beta[k * n + act[a]];
        }
        ws.nonzero_count[k] = na;
        ws.compact_base[k] = -1;
        if (na == 0) continue;
        if (2 * na * na > ws.compact_capacity - used) {
            pipelined = false;
            continue;
        }
        const double *const A = c.amat + k * n * n;
        double *const block = ws.compact.data() + used;
        double *const rows = block + na * na;
        for (std::ptrdiff_t col = 0; col < na; ++col) {
            const std::ptrdiff_t j = act[col];
            for (std::ptrdiff_t a = 0; a < na; ++a)
                block[col * na + a] = A[static_cast<std::ptrdiff_t>(act[a]) * n + j];
        }
        for (std::ptrdiff_t a = 0; a < na; ++a)
            for (std::ptrdiff_t col = 0; col < na; ++col) rows[a * na + col] = block[col * na + a];
        ws.compact_base[k] = used;
        used += 2 * na * na;
    }
    return pipelined;
}

// When every active block is compact, the sums of an active sweep are split
// where the order allows it. The sum of the entry at position c of graph k's
// list adds, in list order, the terms of positions a < c (coefficients
// already updated in this sweep) and then those of a >= c (not yet updated).
// Each term of the first kind is added into a running partial sum of c as
// soon as its coefficient is updated, all later positions at once; when c's
// turn comes, its sum continues from that partial sum over the remaining
// positions. Every sum thus adds the same products in the same order from
// the same +0.0, but only its tail waits for the previous update.
//
// The active entries of all graphs are visited in steps: graph k's entry at
// coordinate j may go once no graph k' < k still has j ahead on its list. It
// then reads beta_k'[j] already updated for k' < k (or never updated in this
// sweep) and not yet for k' > k (such a graph waits for k in turn), exactly
// as in the graph-by-graph order, and its sum reads only graph k's
// coefficients. The entries of one step touch different coordinates and read
// nothing the others write, so their sums are independent chains, run side
// by side (at most kChains in one step).
//
// Fills merged_graph / merged_pos (the entries in schedule order) and
// step_start[0 .. nsteps]; returns nsteps.
std::ptrdiff_t schedule_entries(const DescentCall &c) noexcept {
    LassoWorkspace &ws = c.ws;
    const std::ptrdiff_t n = c.n;
    const int *const active = ws.active.data();
    const std::ptrdiff_t *const active_count = ws.active_count.data();
    std::ptrdiff_t *const cursor = ws.merge_cursor.data();
    std::ptrdiff_t *const next = ws.merge_next.data();
    unsigned char *const ahead = ws.ahead.data();
    int *const merged_graph = ws.merged_graph.data();
    int *const merged_pos = ws.merged_pos.data();
    std::ptrdiff_t *const step_start = ws.step_start.data();
    std::ptrdiff_t remaining = 0, nsteps = 0;
    for (std::ptrdiff_t k = 0; k < c.L; ++k) {
        cursor[k] = 0;
        remaining += active_count[k];
        for (std::ptrdiff_t a = 0; a < active_count[k]; ++a) ahead[k * n + active[k * n + a]] = 1;
    }
    std::ptrdiff_t e = 0;
    while (remaining > 0) {
        const std::ptrdiff_t step_first = e;
        std::ptrdiff_t run = 0;
        for (std::ptrdiff_t k = 0; k < c.L; ++k) {
            next[k] = -1;
            if (cursor[k] >= active_count[k]) continue;
            const std::ptrdiff_t j = active[k * n + cursor[k]];
            bool ready = true;
            for (std::ptrdiff_t o = 0; o < k; ++o) ready = ready && ahead[o * n + j] == 0;
            if (!ready) continue;
            next[k] = j;
            if (run == 0 || run == kChains) {
                step_start[nsteps++] = e;
                run = 0;
            }
            ++run;
            merged_graph[e] = static_cast<int>(k);
            merged_pos[e] = static_cast<int>(cursor[k]++);
            ++e;
            --remaining;
        }
        // Entries taken in this step leave the lists only now: the step's
        // readiness is that of its start.
        for (std::ptrdiff_t q = step_first; q < e; ++q) {
            const std::ptrdiff_t k = merged_graph[q];
            ahead[k * n + next[k]] = 0;
        }
    }
    step_start[nsteps] = e;
    return nsteps;
}

// Entry records and their pair terms in schedule order, for the count
// entries that schedule_entries placed.
void build_records(const DescentCall &c, std::ptrdiff_t count) noexcept {
    LassoWorkspace &ws = c.ws;
    const std::ptrdiff_t n = c.n;
    ActiveEntry *const entries = reinterpret_cast<ActiveEntry *>(ws.entries.data());
    PairTerm *const terms = reinterpret_cast<PairTerm *>(ws.terms.data());
    std::ptrdiff_t nterms = 0;
    for (std::ptrdiff_t q = 0; q < count; ++q) {
        const std::ptrdiff_t k = ws.merged_graph[q];
        const std::ptrdiff_t pos = ws.merged_pos[q];
        const std::ptrdiff_t na = ws.active_count[k];
        const std::ptrdiff_t j = ws.active[k * n + pos];
        const double *const block = ws.compact.data() + ws.compact_base[k];
        ActiveEntry &a = entries[q];
        a.beta = c.beta + k * n + j;
        a.value = ws.active_value.data() + k * n + pos;
        a.column = block + pos * na + pos;
        a.row = block + na * na + pos * na;
        a.partial = ws.partial.data() + k * n;
        a.c = pos;
        a.na = na;
        a.term = nterms;
        a.first = static_cast<int>(ws.first_start[k + 1] - ws.first_start[k]);
        a.second = static_cast<int>(ws.second_start[k + 1] - ws.second_start[k]);
        a.quad = c.quad[k];
        a.ajj = block[pos * na + pos];
        a.lin = c.lin[k * n + j];
        a.lasso = c.lasso_w[k * n + j];
        a.denom = update_denominator(c.quad[k], a.ajj, ws.degree[k] * c.rho);
        for (std::ptrdiff_t p = ws.first_start[k]; p < ws.first_start[k + 1]; ++p) {
            const std::ptrdiff_t pj = ws.first_pair[p] + j;
            terms[nterms++] = PairTerm{c.beta + ws.first_other[p] + j, c.split + pj, c.mult[pj]};
        }
        for (std::ptrdiff_t p = ws.second_start[k]; p < ws.second_start[k + 1]; ++p) {
            const std::ptrdiff_t pj = ws.second_pair[p] + j;
            terms[nterms++] = PairTerm{c.beta + ws.second_other[p] + j, c.split + pj, c.mult[pj]};
        }
    }
}

// The coefficient update of an entry from its inner sum S (coefficient_update.h).
inline double entry_value(const ActiveEntry &a, const PairTerm *terms, double S, double rho) {
    const PairTerm *const t = terms + a.term;
    return coefficient_value(
        update_numerator(
            S, a.ajj, *a.beta, a.quad, a.lin, rho, a.first, a.second,
            [&](int e) { return PairValues{*t[e].other, *t[e].split, t[e].mult}; },
            [&](int e) {
                const PairTerm &q = t[a.first + e];
                return PairValues{*q.other, *q.split, q.mult};
            }),
        a.lasso, a.denom);
}

// The tail of one chain from its common part on.
inline double chain_tail(const ActiveEntry &a, std::ptrdiff_t from, double s) {
    const double *const x = a.value, *const y = a.column;
    for (std::ptrdiff_t e = from, len = a.na - a.c; e < len; ++e) s += x[e] * y[e];
    return s;
}

template <int G>
inline void active_step(const ActiveEntry *entry, const PairTerm *terms, double rho,
                        double &max_change, bool &moved) {
    std::ptrdiff_t common = entry[0].na - entry[0].c;
    for (int q = 1; q < G; ++q) {
        const std::ptrdiff_t len = entry[q].na - entry[q].c;
        if (len < common) common = len;
    }
    // The chains side by side in named locals, so that each stays in a
    // register (an array indexed in a loop may be kept in memory, which puts
    // a store and a load into every add of the chain), from the common part
    // to each chain's own end and into its update.
    const ActiveEntry &a0 = entry[0], &a1 = entry[G > 1 ? 1 : 0], &a2 = entry[G > 2 ? 2 : 0],
                      &a3 = entry[G > 3 ? 3 : 0];
    double s0 = a0.partial[a0.c], s1 = G > 1 ? a1.partial[a1.c] : 0.0,
           s2 = G > 2 ? a2.partial[a2.c] : 0.0, s3 = G > 3 ? a3.partial[a3.c] : 0.0;
    {
        const double *const x0 = a0.value, *const y0 = a0.column;
        const double *const x1 = a1.value, *const y1 = a1.column;
        const double *const x2 = a2.value, *const y2 = a2.column;
        const double *const x3 = a3.value, *const y3 = a3.column;
        for (std::ptrdiff_t e = 0; e < common; ++e) {
            s0 += x0[e] * y0[e];
            if (G > 1) s1 += x1[e] * y1[e];
            if (G > 2) s2 += x2[e] * y2[e];
            if (G > 3) s3 += x3[e] * y3[e];
        }
    }
    s0 = chain_tail(a0, common, s0);
    if (G > 1) s1 = chain_tail(a1, common, s1);
    if (G > 2) s2 = chain_tail(a2, common, s2);
    if (G > 3) s3 = chain_tail(a3, common, s3);
    const double v0 = entry_value(a0, terms, s0, rho);
    const double v1 = G > 1 ? entry_value(a1, terms, s1, rho) : 0.0;
    const double v2 = G > 2 ? entry_value(a2, terms, s2, rho) : 0.0;
    const double v3 = G > 3 ? entry_value(a3, terms, s3, rho) : 0.0;
    // Locals for the results: the stores below may alias the caller's.
    double largest = max_change;
    bool any = moved;
    auto finish = [&](const ActiveEntry &a, double v) {
        const double old = *a.beta;
        const double change = std::fabs(v - old);
        if (change > largest) largest = change;
        any |= !same_bits(v, old);
        *a.beta = v;
        a.value[0] = v;
        add_row(a.partial, v, a.row, a.c + 1, a.na);
    };
    finish(a0, v0);
    if (G > 1) finish(a1, v1);
    if (G > 2) finish(a2, v2);
    if (G > 3) finish(a3, v3);
    max_change = largest;
    moved = any;
}

// One active sweep over scheduled entries in steps of independent ones
// (step_start[0..nsteps]); accumulates into max_change and moved.
void active_steps(const ActiveEntry *entries, const std::ptrdiff_t *step_start,
                  std::ptrdiff_t nsteps, const PairTerm *terms, double rho, double &max_change,
                  bool &moved) {
    for (std::ptrdiff_t g = 0; g < nsteps; ++g) {
        const ActiveEntry *const step = entries + step_start[g];
        switch (step_start[g + 1] - step_start[g]) {
        case 1: active_step<1>(step, terms, rho, max_change, moved); break;
        case 2: active_step<2>(step, terms, rho, max_change, moved); break;
        case 3: active_step<3>(step, terms, rho, max_change, moved); break;
        default: active_step<4>(step, terms, rho, max_change, moved); break;
        }
    }
}

// One active sweep graph by graph in list order, each sum read from the
// block copy where there is one and from A_k otherwise; sums skip the zero
// coefficients of a finite A_k (kept as a sorted list of nonzero positions).
void direct_sweep(const DescentCall &c, double &max_change, bool &moved) noexcept {
    LassoWorkspace &ws = c.ws;
    const std::ptrdiff_t n = c.n;
    PairBase *const pair_base = reinterpret_cast<PairBase *>(ws.pair_base.data());
    for (std::ptrdiff_t k = 0; k < c.L; ++k) {
        const std::ptrdiff_t na = ws.active_count[k];
        if (na == 0) continue;
        double *const b = c.beta + k * n;
        const int *const act = ws.active.data() + k * n;
        const double *const A = c.amat + k * n * n;
        double *const value = ws.active_value.data() + k * n;
        int *const nz = ws.nonzero_pos.data() + k * n;
        std::ptrdiff_t nnz = ws.nonzero_count[k];
        const bool skip_zeros = ws.finite[k] != 0;
        const double *const block =
            ws.compact_base[k] >= 0 ? ws.compact.data() + ws.compact_base[k] : nullptr;
        int second = 0;
        const int first = graph_pairs(c, k, pair_base, &second);
        const double quad = c.quad[k], degree_rho = ws.degree[k] * c.rho;
        for (std::ptrdiff_t pos = 0; pos < na; ++pos) {
            const std::ptrdiff_t j = act[pos];
            double S = 0.0;
            double ajj;
            if (block != nullptr) {
                const double *const column = block + pos * na;
                // With no zero on the list the skipping sum is the plain one
                // over all positions.
                if (skip_zeros && nnz < na) {
                    for (std::ptrdiff_t e = 0; e < nnz; ++e) {
                        const std::ptrdiff_t a = nz[e];
                        S += value[a] * column[a];
                    }
                } else {
                    for (std::ptrdiff_t a = 0; a < na; ++a) S += value[a] * column[a];
                }
                ajj = column[pos];
            } else {
                if (skip_zeros) {
                    for (std::ptrdiff_t e = 0; e < nnz; ++e) {
                        const std::ptrdiff_t a = nz[e];
                        S += value[a] * A[static_cast<std::ptrdiff_t>(act[a]) * n + j];
                    }
                } else {
                    for (std::ptrdiff_t a = 0; a < na; ++a)
                        S += value[a] * A[static_cast<std::ptrdiff_t>(act[a]) * n + j];
                }
                ajj = A[j * n + j];
            }
            const double old = b[j];
            const double v = coefficient_value(
                pair_numerator(pair_base, first, second, j, S, ajj, old, quad,
                               c.lin[k * n + j], c.rho),
                c.lasso_w[k * n + j], update_denominator(quad, ajj, degree_rho));
            const double change = std::fabs(v - old);
            if (change > max_change) max_change = change;
            moved |= !same_bits(v, old);
            b[j] = v;
            value[pos] = v;
            // Keep the list of nonzero positions sorted as pos moves between
            // zero and nonzero.
            if ((old == 0.0) != (v == 0.0)) {
                std::ptrdiff_t e = 0;
                while (e < nnz && nz[e] < pos) ++e;
                if (v != 0.0) {
                    for (std::ptrdiff_t q = nnz; q > e; --q) nz[q] = nz[q - 1];
                    nz[e] = static_cast<int>(pos);
                    ++nnz;
                } else {
                    for (std::ptrdiff_t q = e; q + 1 < nnz; ++q) nz[q] = nz[q + 1];
                    --nnz;
                }
            }
        }
        ws.nonzero_count[k] = nnz;
    }
}

}  // namespace

ActiveSchedule prepare_active_sweeps(const DescentCall &c) noexcept {
    ActiveSchedule s{copy_active_blocks(c), 0};
    if (s.pipelined) {
        s.nsteps = schedule_entries(c);
        build_records(c, c.ws.step_start[s.nsteps]);
    }
    return s;
}

void active_sweep(const DescentCall &c, const ActiveSchedule &schedule, double &max_change,
                  bool &moved) noexcept {
    LassoWorkspace &ws = c.ws;
    if (!schedule.pipelined) {
        direct_sweep(c, max_change, moved);
        return;
    }
    for (std::ptrdiff_t k = 0; k < c.L; ++k)
        for (std::ptrdiff_t a = 0; a < ws.active_count[k]; ++a) ws.partial[k * c.n + a] = 0.0;
    active_steps(reinterpret_cast<const ActiveEntry *>(ws.entries.data()), ws.step_start.data(),
                 schedule.nsteps, reinterpret_cast<const PairTerm *>(ws.terms.data()), c.rho,
                 max_change, moved);
}

}  // namespace vorn
