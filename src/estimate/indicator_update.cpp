// Truncated-penalty indicators: an entry (or pair difference) of magnitude
// above tau is released (0), every other one, NaN included, is penalised
// again (1). Entries holding anything but 0 or 1 are left alone.
//
// Each indicator depends only on its own entry and the change count is an
// integer sum, so the blocks are visited graph by graph (and pair by pair)
// in storage order rather than position by position; the result is the same.
#include "estimate/estimate.h"
#include "kernel/host_counts.h"

namespace vorn {

namespace {

// Magnitude as x when x > 0, else -x (so NaN stays NaN and fails x > tau).
inline double magnitude(double x) noexcept { return x > 0.0 ? x : -x; }

// Applies the rule to one indicator and returns 1 when it changed.
inline std::int64_t apply_rule(double x, double tau, int *indicator) noexcept {
    if (x > tau) {
        if (*indicator == 1) {
            *indicator = 0;
            return 1;
        }
    } else if (*indicator == 0) {
        *indicator = 1;
        return 1;
    }
    return 0;
}

}  // namespace

IndicatorChanges indicator_changes(const double *omega, double tau, const GraphPair *pairs,
                                   index_t p, index_t L, index_t M, int *lasso_ind,
                                   int *fuse_ind, double lambda1,
                                   const double *graph_weights, double lambda2) noexcept {
    // 64-bit counts: L p^2 + M p^2 changes cannot overflow them. Entry e of
    // a p x p block is on the diagonal when e is a multiple of p + 1.
    IndicatorChanges out;
    if (p <= 0) return out;
    const index_t pp = p * p;
    auto count = [&](std::int64_t changed, bool weighted, index_t e) {
        out.all += changed;
        if (changed != 0 && weighted && e % (p + 1) != 0) ++out.weighted;
    };
    for (index_t k = 0; k < L; ++k) {
        const double *Ok = omega + k * pp;
        int *ind = lasso_ind + k * pp;
        const bool weighted = graph_weights == nullptr || lambda1 * graph_weights[k] != 0.0;
        for (index_t e = 0; e < pp; ++e)
            count(apply_rule(magnitude(Ok[e]), tau, ind + e), weighted, e);
    }
    for (index_t m = 0; m < M; ++m) {
        const double *Of = omega + static_cast<index_t>(pairs[m].first) * pp;
        const double *Og = omega + static_cast<index_t>(pairs[m].second) * pp;
        int *ind = fuse_ind + m * pp;
        const bool weighted = graph_weights == nullptr || lambda2 != 0.0;
        for (index_t e = 0; e < pp; ++e)
            count(apply_rule(magnitude(Of[e] - Og[e]), tau, ind + e), weighted, e);
    }
    return out;
}

int update_indicators(const double *omega, double tau, const GraphPair *pairs,
                      index_t p, index_t L, index_t M, int *lasso_ind, int *fuse_ind,
                      int unchanged_in) noexcept {
    const IndicatorChanges c =
        indicator_changes(omega, tau, pairs, p, L, M, lasso_ind, fuse_ind, 0.0, nullptr, 0.0);
    return unchanged_in + c.all <= 0 ? 1 : 0;
}

}  // namespace vorn

extern "C" VORN_EXPORT void update_lambda(const double *omega, const double *tau,
                                          const GraphPair *pairs, int nvar, int ngraph,
                                          int npair, int *lasso_ind, int *fuse_ind,
                                          int *unchanged) {
    *unchanged = vorn::update_indicators(omega, *tau, pairs, vorn::host_count(nvar),
                                         vorn::host_count(ngraph), vorn::host_count(npair),
                                         lasso_ind, fuse_ind, *unchanged);
}
