// What one call carries besides its data: the run context (threads, the
// interrupt and progress hooks), the status it ends with and the report of
// each fit. Below estimate.h, so that the sweeps and the drivers above them
// share these types without reaching up into the host interface.
//
// Hooks are called on the calling thread only (never on a worker); they
// must not throw or long-jump.
#ifndef VORN_ESTIMATE_RUN_CONTEXT_H
#define VORN_ESTIMATE_RUN_CONTEXT_H

#include <chrono>
#include <cstddef>

namespace vorn {

using index_t = std::ptrdiff_t;

// Outcome of a call. Anything but converged and limit_reached leaves the
// outputs unspecified (the caller's inputs are never written).
enum class RunStatus : int {
    converged = 0,      // every loop met its stopping test
    limit_reached = 1,  // a loop stopped at its limit; see FitReport::limit
    interrupted = 2,    // the interrupt hook asked to stop
    out_of_memory = 3,  // scratch memory could not be obtained
    non_finite = 4,     // a result holds NaN or an infinity
    unverified = 5,     // a result failed its check: an Omega not positive
                        // definite or a Sigma not its inverse (host_guard.h)
    below_screening = 6,  // levels below those a path's screened pairs hold every
                          // passing pair for (DataPath): nothing was fitted
};

// Worse of two statuses: errors first, then interruption, then a limit.
RunStatus worse(RunStatus a, RunStatus b) noexcept;

// Bits of FitReport::limit: which limit stopped a fit.
enum LimitBits : unsigned {
    kNoLimit = 0,
    kSweepLimitL1 = 1,     // the all-ones fit used all its sweeps (kMaxSweeps)
    kSweepLimitPass = 2,   // a truncation pass's sweep used all its sweeps
    kPassLimit = 4,        // the truncation passes used all of max_pass
};

// Bits of FitReport::solver: which solver fitted the sweeps.
enum SolverBits : unsigned {
    kSolverSweep = 1,  // the general column sweep (the exported routines')
    kSolverLasso = 2,  // the covariance lasso (graphs solved on their own)
};

// How a fit's truncation passes ended (FitReport::pass_end). Ordered so that
// a split fit reports the largest of its blocks' ends.
enum class PassStop : int {
    none = 0,         // no pass ran (max_pass 0)
    fixed_point = 1,  // an update changed no indicator: the last fit is its own truncation
    no_weight = 2,    // an update changed no weight a sweep reads (skip_idle_refits): the
                      // re-fit would start at its own answer, so it was not run
    cycle = 3,        // the state at a pass's start repeated the one two passes back: the
                      // passes alternate to the limit, ended early on the state they end in
                      // (kPassLimit is set too)
    pass_limit = 4,   // every update changed something, up to max_pass
    interrupted = 5,  // the interrupt hook stopped a re-fit
};

// What one fit (one grid point) did.
struct FitReport {
    int sweeps_l1 = 0;      // sweeps of the all-ones fit
    int passes = 0;         // truncation passes (indicator updates) run
    int sweeps_passes = 0;  // sweeps of the truncation passes, summed
    unsigned limit = kNoLimit;
    int components = 1;     // blocks of a split fit (1 when not split)
    // Column solves that an inner limit stopped before they met their test
    // (kept apart from `limit`: the fit goes on, and its own test decides):
    // the method of multipliers used all its passes (kMaxMultiplierPasses),
    // or one of its coordinate descents all of its (kMaxDescentPasses).
    // Summed over the fit's sweeps (and a split fit's blocks), at most INT_MAX.
    int multiplier_limits = 0;
    int descent_limits = 0;
    unsigned solver = 0;    // SolverBits of every sweep run (0: none ran)
    // Where the result check failed (non_finite, unverified): graph and
    // variable, 0-based; -1 when it passed.
    int check_graph = -1;
    index_t check_variable = -1;
    PassStop pass_end = PassStop::none;
    // Re-fits ended once their indicator update had settled, before their
    // tol test (RunContext::settle_passes); summed over a split fit's blocks.
    int settled_refits = 0;
};

// A finished status made limit_reached when a limit bit is set.
inline RunStatus with_limit(RunStatus status, unsigned limit) noexcept {
    if (status != RunStatus::converged) return status;
    return limit != kNoLimit ? RunStatus::limit_reached : RunStatus::converged;
}

enum class ProgressKind : int {
    sweep = 0,       // index: sweeps so far in this fit; change: relative change
    pass = 1,        // index: truncation passes so far; change: indicators changed
    grid_point = 2,  // index: grid points done; total: all points
    component = 3,   // index: components done; total: all components
};

struct ProgressEvent {
    ProgressKind kind;
    long index;
    long total;     // 0 when not known in advance
    double change;
};

struct RunContext {
    int threads = 1;  // worker threads; 1 (or less) runs everything on the caller
    // Returns true to stop the call; polled on the calling thread at least
    // once per column, and inside a column's solve (so a host should keep
    // each poll cheap, e.g. by acting at most every few milliseconds).
    // Null: never stops.
    bool (*interrupt)(void *user) = nullptr;
    // Null: nothing is reported. Called on the calling thread.
    void (*progress)(void *user, const ProgressEvent &event) = nullptr;
    void *user = nullptr;
    // Host fits: the column solves' method of multipliers is run to
    // tolerances that follow the fit's tol (estimate/limits.h), so that the
    // optimality of the result follows tol. False: the exported routines'
    // fixed tolerances, and their bits.
    bool solve_to_tol = false;
    // Truncation passes skip a re-fit whose indicator update changed no
    // penalty weight the sweep reads (only diagonal indicators, or terms at
    // a zero level): it would re-solve the problem the last fit solved, from
    // that fit, and no later update could then change anything. The point
    // ends converged on that fit. The hosts set it; the exported routines
    // keep it off (and run that re-fit, as their contract says).
    bool skip_idle_refits = false;
    // A truncation pass's re-fit ends as soon as its next indicator update
    // is settled (pass_settled, estimate.h) instead of at its tol, unless
    // that update would change no weight (the pass may be the last, whose
    // fit is the result). Only with solve_to_tol. The hosts set it; the
    // exported routines keep it off (every re-fit runs to its tol, as their
    // contract says).
    bool settle_passes = false;
    // A path warm-starts the all-ones fit of grid point (a, 0), a > 0, from
    // that of (a - 1, 0) instead of (a - 1, N2 - 1), the point before it in
    // grid order: a row's chain of all-ones fits then needs only the first
    // point of the row before, and the rows run side by side, staggered by a
    // point. Each is a fit of the same convex problem to the same tol from
    // another start. The hosts set it; the exported path keeps the warm
    // starts its contract states.
    bool row_warm_starts = false;
    // Host fits: sweeps whose graphs are independent (one graph, or no
    // fusion term active) are fitted by the covariance lasso
    // (estimate/covariance_lasso.h): the same optimum to tolerance, far
    // cheaper per sweep, not the general sweep's bits. False: the general
    // sweep always, as the exported routines.
    bool covariance_lasso = false;
    // Host fits that solve to their tol: the column solves run block
    // coordinate descent over the coordinates (each coordinate's L
    // coefficients minimised exactly at once) instead of the method of
    // multipliers, where the problem allows it (block_descent_applies,
    // subproblem.h): the same optimum to tolerance, not the multipliers'
    // bits. The hosts set it; the exported routines keep it off.
    bool block_descent = false;
    // Host fits that solve to their tol: after a sweep, the column sweeps
    // may move the state on to the mix of their last few ends where that
    // lowers the objective (SweepExtrapolation, estimate.h): the same
    // optimum to tolerance in fewer sweeps, not the plain sweeps' bits. The
    // hosts set it; the exported routines keep it off.
    bool extrapolate_sweeps = false;

    bool stop_requested() const { return interrupt != nullptr && interrupt(user); }
    void report(const ProgressEvent &event) const {
        if (progress != nullptr) progress(user, event);
    }
};

// A context with ctx's settings of how fits are solved (solve_to_tol,
// skip_idle_refits, settle_passes, covariance_lasso, block_descent,
// extrapolate_sweeps) and no threads or hooks: the start of
// every context a call makes for work it hands on (a worker's fits, the
// grid driver's calling thread), so that every fit of one call is solved
// alike. The caller then sets the threads and hooks of its own.
inline RunContext solver_settings(const RunContext &ctx) noexcept {
    RunContext out;
    out.solve_to_tol = ctx.solve_to_tol;
    out.skip_idle_refits = ctx.skip_idle_refits;
    out.settle_passes = ctx.settle_passes;
    out.covariance_lasso = ctx.covariance_lasso;
    out.block_descent = ctx.block_descent;
    out.extrapolate_sweeps = ctx.extrapolate_sweeps;
    return out;
}

// The hosts act on their own interrupt (R_CheckUserInterrupt, Python's
// signal handlers) at most this often: the library polls a context's hook
// far more often (every column and inside long solves), and each host check
// costs a lock or an R call.
constexpr int kInterruptIntervalMs = 10;

// The host side of that rule: due() is true on the first call and then once
// kInterruptIntervalMs have passed since the last true.
class InterruptThrottle {
public:
    bool due() noexcept {
        const Clock::time_point now = Clock::now();
        if (polled_ && now - last_ < std::chrono::milliseconds(kInterruptIntervalMs))
            return false;
        polled_ = true;
        last_ = now;
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point last_{};
    bool polled_ = false;
};

}  // namespace vorn

#endif
