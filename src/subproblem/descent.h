// The parts of the coordinate descent, one file each, run in order by the
// pass loop in coordinate_descent.cpp:
//
//   full_sweep.cpp     every coordinate of every graph, screened where A_k is
//                      finite; builds the active lists
//   split_update.cpp   the split variables from beta, after a full sweep
//                      (every coordinate) or an active sweep (the union of
//                      the pair's active lists)
//   active_sweep.cpp   the sweeps over the active lists: block copies,
//                      schedule, entry records, and the sweep itself
//
// DescentCall holds what one call of coordinate_descent shares between its
// parts: the workspace, the caller's arrays and the per-call constants. The
// coefficient and split-variable updates themselves are in
// coefficient_update.h; the limits in limits.h.
#ifndef VORN_SUBPROBLEM_DESCENT_H
#define VORN_SUBPROBLEM_DESCENT_H

#include <cstddef>

#include "subproblem/coefficient_update.h"
#include "subproblem/subproblem.h"

namespace vorn {

struct DescentCall {
    LassoWorkspace &ws;
    double *beta;
    const double *mult;
    double *split;
    const double *quad, *lin, *amat, *lasso_w, *fuse_w;
    const GraphPair *pairs;
    double rho;
    std::ptrdiff_t n, L, M;
    SplitZeros zeros;  // the split variables' clipped values at this rho
};

// A pair term of one graph: the other graph's coefficients, the pair's split
// variables and its multipliers, to be read at any coordinate j.
struct PairBase {
    const double *other, *split, *mult;
};

// Graph k's pair terms into out, the pairs in which it is first (returned
// count), then those in which it is second (*second of them).
inline int graph_pairs(const DescentCall &c, std::ptrdiff_t k, PairBase *out,
                       int *second) noexcept {
    const LassoWorkspace &ws = c.ws;
    std::ptrdiff_t e = 0;
    for (std::ptrdiff_t pos = ws.first_start[k]; pos < ws.first_start[k + 1]; ++pos, ++e)
        out[e] = PairBase{c.beta + ws.first_other[pos], c.split + ws.first_pair[pos],
                          c.mult + ws.first_pair[pos]};
    const int first = static_cast<int>(e);
    for (std::ptrdiff_t pos = ws.second_start[k]; pos < ws.second_start[k + 1]; ++pos, ++e)
        out[e] = PairBase{c.beta + ws.second_other[pos], c.split + ws.second_pair[pos],
                          c.mult + ws.second_pair[pos]};
    *second = static_cast<int>(e) - first;
    return first;
}

// update_numerator with the pair terms read from their base addresses.
inline double pair_numerator(const PairBase *pair, int first, int second, std::ptrdiff_t j,
                             double S, double ajj, double bj, double quad, double lin,
                             double rho) noexcept {
    return update_numerator(
        S, ajj, bj, quad, lin, rho, first, second,
        [&](int e) { return PairValues{pair[e].other[j], pair[e].split[j], pair[e].mult[j]}; },
        [&](int e) {
            const PairBase &q = pair[first + e];
            return PairValues{q.other[j], q.split[j], q.mult[j]};
        });
}

// Full sweep of every graph; fills the active lists (every coefficient on
// them nonzero) and returns whether some coefficient moved between zero and
// nonzero. lasso_max (the largest lasso weight of each graph) must be set.
bool full_sweep(const DescentCall &c) noexcept;

// Split variables from the current beta, every coordinate.
void split_update(const DescentCall &c) noexcept;
// The union of each pair's two active lists, for active_split_update.
void build_unions(const DescentCall &c) noexcept;
// Split variables after an active sweep: the unions' coordinates only.
void active_split_update(const DescentCall &c) noexcept;

// One scheduled entry of an active sweep, with everything its update reads
// resolved to addresses and values once per pass: graph k's coordinate j at
// position c of its active list.
struct ActiveEntry {
    double *beta;          // &beta_k[j]
    double *value;         // &value_k[c]: the list's coefficients from position c on
    const double *column;  // column c of the active block, from position c on
    const double *row;     // row c of the active block
    double *partial;       // graph k's partial sums
    std::ptrdiff_t c, na;  // position and list length
    std::ptrdiff_t term;   // first of its pair terms
    int first, second;     // number of terms as first and as second graph
    double quad, ajj, lin, lasso, denom;
};

// A pair term of an entry: the other graph's coefficient and the pair's split
// variable at coordinate j, and the multiplier there (fixed within a call).
struct PairTerm {
    const double *other;
    const double *split;
    double mult;
};

// How the active sweeps of one pass run: scheduled (every active block
// copied, nsteps steps of entry records) or directly on A_k.
struct ActiveSchedule {
    bool pipelined;
    std::ptrdiff_t nsteps;
};

// After a full sweep: the block copies, and the schedule and entry records
// when every block was copied.
ActiveSchedule prepare_active_sweeps(const DescentCall &c) noexcept;
// One active sweep; the largest change and whether any bit moved are
// accumulated into max_change and moved.
void active_sweep(const DescentCall &c, const ActiveSchedule &schedule, double &max_change,
                  bool &moved) noexcept;

}  // namespace vorn

#endif
