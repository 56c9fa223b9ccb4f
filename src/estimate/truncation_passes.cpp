// Truncation passes: the indicator update of the truncated penalty and, when
// an indicator changed, a re-fit warm-started from the previous fit, at most
// max_pass times; and the history of (omega, sigma) and both indicator
// stacks that lets the passes stop, with the same result, once they cycle.
// Used by both drivers through FitState::fit_point.
#include <cstring>

#include "estimate/estimate.h"

namespace vorn {

bool PassHistory::allocate(index_t p, index_t L, index_t M) noexcept {
    fit_size = 2 * L * p * p;
    lasso_size = L * p * p;
    mark_size = (L + M) * p * p;
    return fits.allocate(2 * fit_size) && marks.allocate(2 * mark_size);
}

// Everything a pass reads is fixed for the call except (omega, sigma) and the
// indicators, and the pass is a deterministic function of them. A pass whose
// update changes nothing ends the loop, so a pass never repeats itself; but
// when the state at the start of a pass equals the state two passes back,
// the last two passes (both re-fits) repeat until the limit, and the final
// state is one of the two, chosen by the parity of the passes left. The
// history is taken from the heap only when a third update is due, and the
// passes run on without it if that fails. (A host fit that keeps the
// columns' multipliers and grades its solves, SweepScratch, carries them
// into the next pass as well: for it the state repeats, and the cycle is
// ended in the same way, though its later passes would start from other
// multipliers.)
PassOutcome truncation_passes(double *omega, double *sigma, const SweepProblem &pr,
                              int *lasso_ind, int *fuse_ind, int max_pass, SweepScratch &sc,
                              const SweepRun &run, PassHistory *h, bool fit_limited) noexcept {
    PassOutcome out;
    const bool skip_idle = run.ctx != nullptr && run.ctx->skip_idle_refits;
    const index_t pp = pr.L * pr.p * pr.p;
    const std::size_t fit_bytes = static_cast<std::size_t>(pp) * sizeof(double);
    const std::size_t lasso_bytes = static_cast<std::size_t>(pp) * sizeof(int);
    const std::size_t fuse_bytes = static_cast<std::size_t>(pr.M * pr.p * pr.p) * sizeof(int);
    auto fit_slot = [&](int pass) { return h->fits.data() + (pass % 2) * h->fit_size; };
    auto mark_slot = [&](int pass) { return h->marks.data() + (pass % 2) * h->mark_size; };
    auto same_as = [&](int pass) {
        const double *f = fit_slot(pass);
        const int *m = mark_slot(pass);
        return std::memcmp(f, omega, fit_bytes) == 0 &&
               std::memcmp(f + pp, sigma, fit_bytes) == 0 &&
               std::memcmp(m, lasso_ind, lasso_bytes) == 0 &&
               std::memcmp(m + h->lasso_size, fuse_ind, fuse_bytes) == 0;
    };
    int unchanged = 0, first_saved = -1;
    for (int pass = 0; pass < max_pass; ++pass) {
        // Worth recording from the third pass on, while a cycle found by
        // the next pass would still leave passes to skip.
        if (h != nullptr && first_saved < 0 && pass >= 2 && max_pass - pass >= 3) {
            if ((h->fits.ok() && h->marks.ok()) || h->allocate(pr.p, pr.L, pr.M))
                first_saved = pass;
        }
        if (first_saved >= 0) {
            double *f = fit_slot(pass);
            int *m = mark_slot(pass);
            std::memcpy(f, omega, fit_bytes);
            std::memcpy(f + pp, sigma, fit_bytes);
            std::memcpy(m, lasso_ind, lasso_bytes);
            std::memcpy(m + h->lasso_size, fuse_ind, fuse_bytes);
        }
        const IndicatorChanges changes =
            indicator_changes(omega, pr.tau, pr.pairs, pr.p, pr.L, pr.M, lasso_ind, fuse_ind,
                              pr.lambda1, skip_idle ? pr.graph_weights : nullptr, pr.lambda2);
        unchanged = unchanged + changes.all <= 0 ? 1 : 0;
        ++out.passes;
        if (run.ctx != nullptr)
            run.ctx->report({ProgressKind::pass, out.passes, max_pass, unchanged == 1 ? 0.0 : 1.0});
        if (unchanged == 1) return out;
        // Every weight as the last fit had it, and that fit met its test:
        // the re-fit would start at its own answer, and the next update on
        // it would change nothing.
        if (skip_idle && changes.weighted == 0 && !fit_limited) {
            out.idle_end = true;
            return out;
        }
        const SweepOutcome sweep = fit_sweeps(omega, sigma, pr, sc, run);
        out.sweeps += sweep.sweeps;
        out.inner.add(sweep.inner);
        out.solver |= sweep.solver;
        out.sweep_limit = out.sweep_limit || sweep.limit;
        fit_limited = sweep.limit;
        if (sweep.interrupted) {
            out.interrupted = true;
            return out;
        }
        // The state now starts pass + 1; two passes back is pass - 1.
        const int left = max_pass - (pass + 1);
        if (first_saved >= 0 && pass - 1 >= first_saved && left > 0 && same_as(pass - 1)) {
            if (left % 2 != 0) {  // ends in the state that started this pass
                const double *f = fit_slot(pass);
                std::memcpy(omega, f, fit_bytes);
                std::memcpy(sigma, f + pp, fit_bytes);
            }
            break;
        }
    }
    // Every update changed something: the passes ended at their limit (or
    // in a cycle that would run to it).
    out.pass_limit = max_pass > 0;
    return out;
}

}  // namespace vorn
