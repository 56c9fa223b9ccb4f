// Truncation passes: the indicator update of the truncated penalty and, when
// an indicator changed, a re-fit warm-started from the previous fit, at most
// max_pass times; and the history of (omega, sigma) and both indicator
// stacks that lets the passes stop, with the same result, once they cycle.
// Used by both drivers through FitState::fit_point.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "estimate/estimate.h"

namespace vorn {

namespace {

// The indicator rule of indicator_update.cpp on one entry, without writing:
// whether the update would change it (entries holding anything but 0 or 1
// never change).
inline bool would_change(double x, double tau, int indicator) noexcept {
    return x > tau ? indicator == 1 : indicator == 0;
}

}  // namespace

bool pass_settled(PassEnd &st, const double *omega, const double *delta, const SweepProblem &pr,
                  double change, double rate) noexcept {
    const double before = st.last_change, ratio_before = st.last_ratio;
    const double ratio = rate > 0.0 ? rate : before > 0.0 ? change / before : 0.0;
    st.last_change = change;
    st.last_ratio = ratio;
    // Every sweep that does not settle breaks the run of settled ones.
    const int repeats = st.repeats;
    st.repeats = 0;
    if (!(ratio_before > 0.0) || !(ratio > 0.0)) return false;
    const double r = ratio > ratio_before ? ratio : ratio_before;
    if (!(r < kSettleMaxRatio)) return false;
    const double reach = kSettleMargin * (r / (1.0 - r));
    const index_t p = pr.p, pp = p * p;
    const double tau = pr.tau;
    std::int64_t weighted = 0;
    constexpr std::uint64_t kPrime = 1099511628211ull;
    std::uint64_t digest = 14695981039346656037ull;
    // Each entry's value now and where the sweeps' contraction could still
    // take it must lie on the same side of tau (NaN fails both tests).
    auto settled = [&](double x, double d) {
        const double now = std::fabs(x), later = std::fabs(x + reach * d);
        return now == now && later == later && (now > tau) == (later > tau);
    };
    for (index_t k = 0; k < pr.L; ++k) {
        const double *Ok = omega + k * pp, *Dk = delta + k * pp;
        const int *ind = pr.lasso_ind + k * pp;
        const bool counts = pr.graph_weights == nullptr || pr.lambda1 * pr.graph_weights[k] != 0.0;
        for (index_t e = 0; e < pp; ++e) {
            if (!settled(Ok[e], Dk[e])) return false;
            if (counts && e % (p + 1) != 0 && would_change(std::fabs(Ok[e]), tau, ind[e])) {
                ++weighted;
                digest = (digest ^ static_cast<std::uint64_t>(k * pp + e)) * kPrime;
            }
        }
    }
    const bool counts = pr.graph_weights == nullptr || pr.lambda2 != 0.0;
    for (index_t m = 0; m < pr.M; ++m) {
        const index_t f = static_cast<index_t>(pr.pairs[m].first) * pp;
        const index_t g = static_cast<index_t>(pr.pairs[m].second) * pp;
        const int *ind = pr.fuse_ind + m * pp;
        for (index_t e = 0; e < pp; ++e) {
            const double x = omega[f + e] - omega[g + e];
            if (!settled(x, delta[f + e] - delta[g + e])) return false;
            if (counts && e % (p + 1) != 0 && would_change(std::fabs(x), tau, ind[e])) {
                ++weighted;
                digest = (digest ^ static_cast<std::uint64_t>((pr.L + m) * pp + e)) * kPrime;
            }
        }
    }
    if (weighted == 0) return false;
    st.repeats = repeats > 0 && digest == st.digest ? repeats + 1 : 1;
    st.digest = digest;
    return st.repeats >= kSettleRepeats;
}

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
    // Only fits that solve to their tol settle: a host fit without them
    // (R's exact_zeros = FALSE) keeps the exported routine's bits.
    const bool settle_refits =
        run.ctx != nullptr && run.ctx->settle_passes && run.ctx->solve_to_tol;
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
        if (unchanged == 1) {
            out.stop = PassStop::fixed_point;
            return out;
        }
        // Every weight as the last fit had it, and that fit met its test:
        // the re-fit would start at its own answer, and the next update on
        // it would change nothing.
        if (skip_idle && changes.weighted == 0 && !fit_limited) {
            out.stop = PassStop::no_weight;
            return out;
        }
        PassEnd settle;
        if (settle_refits) sc.pass_end = &settle;
        // A graded re-fit grades its solves afresh, as the first one does:
        // its first sweep moves the columns by what the new weights change,
        // far more than the last re-fit's final sweep, whose tolerances
        // would otherwise carry over; the re-fit still ends on a sweep at
        // the fit's own tolerances.
        if (sc.graded) sc.last_change = HUGE_VAL;
        const SweepOutcome sweep = fit_sweeps(omega, sigma, pr, sc, run);
        sc.pass_end = nullptr;
        out.sweeps += sweep.sweeps;
        out.inner.add(sweep.inner);
        out.solver |= sweep.solver;
        out.sweep_limit = out.sweep_limit || sweep.limit;
        // A settled re-fit has not met its test; its update changes a weight.
        fit_limited = sweep.limit || sweep.settled;
        if (sweep.settled) ++out.settled;
        if (sweep.interrupted) {
            out.stop = PassStop::interrupted;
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
            out.stop = PassStop::cycle;
            break;
        }
    }
    // Every update changed something: the passes ended at their limit (or
    // in a cycle that would run to it).
    if (out.stop == PassStop::none && max_pass > 0) out.stop = PassStop::pass_limit;
    return out;
}

}  // namespace vorn
