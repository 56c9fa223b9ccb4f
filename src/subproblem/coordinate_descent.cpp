// Active-set coordinate descent on the augmented function of the column
// subproblem, for fixed multipliers and penalty parameter rho: the pass loop.
// Each pass is
//
//   full sweep (full_sweep.cpp)   every coordinate, screened; builds the
//                                 active lists
//   split update (split_update.cpp)
//   active sweeps (active_sweep.cpp), each followed by the split update of
//                                 the active coordinates, until the largest
//                                 change is below tol or no bit moved
//
// and the call ends after ws.descent_passes (kMaxDescentPasses) passes, or
// earlier at a fixed point (below). The arithmetic of every coefficient and split-variable
// update is the textbook one, in its fixed order (coefficient_update.h);
// what the parts save is work and waiting, never an operation that changes a
// bit. All scratch is obtained once per call, in the workspace.
#include <cstring>

#include "kernel/host_counts.h"
#include "subproblem/descent.h"
#include "subproblem/limits.h"

namespace vorn {

void coordinate_descent(LassoWorkspace &ws, double *beta, const double *mult, double *split,
                        const double *quad, const double *lin, const double *amat,
                        const double *lasso_w, const double *fuse_w, const GraphPair *pairs,
                        const double *rho_ptr, double tol) noexcept {
    const std::ptrdiff_t n = ws.n, L = ws.ngraph, M = ws.npair;
    const double rho = *rho_ptr;
    const DescentCall call{ws, beta, mult, split, quad, lin, amat, lasso_w, fuse_w,
                           pairs, rho, n, L, M, SplitZeros(rho)};
    // Largest lasso weight of every graph: the scale against which the
    // screening bound is kept small.
    for (std::ptrdiff_t k = 0; k < L; ++k) {
        double m = 0.0;
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            const double x = lasso_w[k * n + j];
            m = x > m ? x : m;
        }
        ws.lasso_max[k] = m;
    }

    // Fixed points. From t = 1 on, a pass is a function of beta at its start
    // alone (split then is the split-variable update of that beta, and the
    // active lists are empty), and the same function for every t. A pass
    // that does not end the call and leaves beta bitwise as it found it is
    // therefore repeated exactly by every later pass, up to the last one: the
    // call can end at once with the same outputs. Likewise within a series
    // of active sweeps: a sweep that changes no coefficient's bits leaves
    // split as it was (the same update of the same beta), so every further
    // sweep of the series repeats it, with the same tolerance test, until the
    // limit; the series ends there.
    const std::size_t beta_bytes = sizeof(double) * static_cast<std::size_t>(L * n);
    double *const pass_start = ws.pass_start.data();
    for (int t = ws.resume ? 1 : 0; t < ws.descent_passes; ++t) {
        if (ws.stop_requested()) return;
        if (t >= 1) std::memcpy(pass_start, beta, beta_bytes);
        const bool pattern_changed = full_sweep(call);
        split_update(call);
        // A resumed call's first pass runs its active sweeps whatever the
        // pattern did (see LassoWorkspace::resume).
        const bool resumed = ws.resume && t == 1;
        if (!pattern_changed && t >= 1 && !resumed) return;
        build_unions(call);
        const ActiveSchedule schedule = prepare_active_sweeps(call);
        for (int sweep = 0; sweep < kMaxActiveSweeps; ++sweep) {
            // A long series of active sweeps polls too (every 16th sweep: at a few
            // microseconds per sweep the poll would cost time every sweep).
            if ((sweep & 15) == 15 && ws.stop_requested()) {
                for (std::ptrdiff_t k = 0; k < L; ++k) ws.active_count[k] = 0;
                return;
            }
            double max_change = 0;
            bool moved = false;
            active_sweep(call, schedule, max_change, moved);
            active_split_update(call);
            if (tol > max_change || !moved) break;
        }
        for (std::ptrdiff_t k = 0; k < L; ++k) ws.active_count[k] = 0;
        if (!ws.confirm || (resumed && !pattern_changed)) return;
        if (t >= 1 && std::memcmp(pass_start, beta, beta_bytes) == 0) return;
    }
    ++ws.descent_limits;
}

}  // namespace vorn

extern "C" {

VORN_EXPORT void solve_lasso(double *beta, const double *mult, double *split,
                             const double *quad, const double *lin, const double *amat,
                             const double *lasso_w, const double *fuse_w,
                             const GraphPair *pairs, const double *rho, int nvar, int ngraph,
                             int npair, const double *cd_tol) {
    const std::ptrdiff_t p = vorn::host_count(nvar), L = vorn::host_count(ngraph),
                         M = vorn::host_count(npair);
    if (p <= 1 || L == 0) return;  // no coefficient or no graph
    vorn::LassoWorkspace ws;
    if (!ws.allocate(p - 1, L, M)) return;
    ws.prepare(amat, pairs);
    vorn::coordinate_descent(ws, beta, mult, split, quad, lin, amat, lasso_w, fuse_w, pairs,
                             rho, *cd_tol);
}

}  // extern "C"
