// Joint estimation internals, from the bottom up: inverse bookkeeping of one
// column (inverse_update.cpp), the column sweep (column_sweep.cpp), the
// truncated-penalty indicator update (indicator_update.cpp), the truncation
// passes (truncation_passes.cpp) and the fit recipe of one grid point
// (fit_state.cpp). The drivers above them (a fit, a path, a split fit) are
// declared in estimate/drivers.h. Sizes are 64-bit here; the exported shells
// in the .cpp files convert the 32-bit counts of the interface once.
// Iteration limits: estimate/limits.h.
#ifndef VORN_ESTIMATE_ESTIMATE_H
#define VORN_ESTIMATE_ESTIMATE_H

#include <climits>
#include <cstddef>
#include <cstdint>

#include "estimate/covariance_lasso.h"
#include "estimate/limits.h"
#include "estimate/run_context.h"
#include "estimate/sharing_gate.h"
#include "kernel/scratch.h"
#include "subproblem/subproblem.h"
#include "vorn.h"

namespace vorn {

class ThreadPool;

// True when every element count that the estimation routines hand to the
// 32-bit kernels (L*p*p, M*p*p, L*(p-1)*(p-1)) fits in an int.
inline bool counts_fit_int(index_t p, index_t L, index_t M) noexcept {
    if (p < 0 || L < 0 || M < 0) return false;
    if (p > kMaxIntSide) return false;  // p*p alone would not fit
    const index_t pp = p * p;
    if (L > 0 && pp > INT_MAX / L) return false;
    if (M > 0 && pp > INT_MAX / M) return false;
    return true;
}

// amat = inverse of each Omega_k without row/column col, from sigma; scaled
// holds p - 1 doubles of scratch. With finite and abs_max (L entries each,
// or null) it also gives, as finite_and_largest would, whether every entry
// of each A_k is finite and their largest magnitude.
void inverse_without_column(const double *sigma, double *amat, index_t col, index_t p,
                            index_t L, double *scaled, unsigned char *finite,
                            double *abs_max) noexcept;

// sigma = inverse of each Omega_k after row/column col changed; amat as
// inverse_without_column left it; u holds p - 1 doubles of scratch.
// finite (L flags, 1 when every entry of A_k is finite, or null) lets the
// rows of A_k that meet a zero of the new column be skipped.
void refresh_inverse(double *sigma, const double *omega, const double *amat,
                     index_t col, index_t p, index_t L, double *u,
                     const unsigned char *finite = nullptr) noexcept;

// The same bookkeeping for one graph k, a range of rows (or entries of u)
// at a time, for the threaded sweep: every element is formed by the
// operations, in the order, of the two calls above. sigma_k, omega_k are
// p x p, amat_k and the rows' indices (p - 1) x (p - 1).
// scaled = the row every row of A_k subtracts a multiple of (p - 1 doubles).
void without_column_scaled(const double *sigma_k, index_t col, index_t p,
                           double *scaled) noexcept;
// Rows [from, to) of A_k. With finite non-null, *finite becomes false if one
// of their entries is not finite and, while it holds, *largest the largest
// of itself and their magnitudes.
void without_column_rows(const double *sigma_k, double *amat_k, const double *scaled,
                         index_t col, index_t p, index_t from, index_t to, bool *finite,
                         double *largest) noexcept;
// u[from, to) of A_k w, w the new column i of Omega_k; skip_zeros as
// refresh_inverse's finite[k].
void refresh_u(const double *omega_k, const double *amat_k, index_t col, index_t p,
               double *u, index_t from, index_t to, bool skip_zeros) noexcept;
// The new diagonal entry of Sigma_k from all of u.
double refresh_pivot(const double *omega_k, const double *u, index_t col, index_t p) noexcept;
// Rows [from, to) of the new Sigma_k off column i, and their entries of row
// and column i; from == 0 also writes the diagonal entry d.
void refresh_rows(double *sigma_k, const double *amat_k, const double *u, double d,
                  index_t col, index_t p, index_t from, index_t to) noexcept;

// Column i's refresh fused with column i + 1's inverse without the column
// (i + 1 < p), without writing the new Sigma_k: after refresh_u and
// refresh_pivot (u, d), fused_next_row gives row i + 1 of the new Sigma_k
// (next, p doubles) and the next column's scaled row (p - 1 doubles); then
// fused_rows turns rows [from, to) of A_k for column i into those for
// column i + 1, in place, every entry formed by exactly the operations
// refresh_rows and without_column_rows would apply (finite and largest as
// there). Row i of A_k (the source of next) must not be rewritten before
// every fused_next_row of graph k is done.
void fused_next_row(const double *amat_k, const double *u, double d, index_t col, index_t p,
                    double *next, double *scaled) noexcept;
void fused_rows(double *amat_k, const double *u, double d, const double *next,
                const double *scaled, index_t col, index_t p, index_t from, index_t to,
                bool *finite, double *largest) noexcept;

// Indicator update; returns the new value of *unchanged (1 or 0).
int update_indicators(const double *omega, double tau, const GraphPair *pairs,
                      index_t p, index_t L, index_t M, int *lasso_ind, int *fuse_ind,
                      int unchanged_in) noexcept;
// The same update, counting the changes (all) and those that change a
// penalty weight the sweep reads (weighted: off-diagonal, lasso of graph k
// with lambda1 * graph_weights[k] != 0, fusion with lambda2 != 0; without
// graph_weights every change counts as weighted).
struct IndicatorChanges {
    std::int64_t all = 0;
    std::int64_t weighted = 0;
};
IndicatorChanges indicator_changes(const double *omega, double tau, const GraphPair *pairs,
                                   index_t p, index_t L, index_t M, int *lasso_ind,
                                   int *fuse_ind, double lambda1,
                                   const double *graph_weights, double lambda2) noexcept;

// Everything a sweep reads besides omega, sigma and its scratch: the data
// (by address), the levels and the tolerance (by value).
struct SweepProblem {
    const double *sample_cov;
    double lambda1;
    double lambda2;
    double tau;
    const GraphPair *pairs;
    const double *graph_weights;
    index_t p, L, M;
    const int *lasso_ind;
    const int *fuse_ind;
    double tol;
};

// The resources a sweep runs with, owned by the call: its hooks and the
// workers that share out the inverse bookkeeping of every column in bands of
// rows across the graphs (team threads, the caller included; 1 or no pool:
// the caller does it alone). The pool need not hold the team's workers yet:
// sweep_columns starts them when a column first shares its bookkeeping, so
// a fit that never shares starts no thread for it.
struct SweepRun {
    const RunContext *ctx = nullptr;  // null: no hooks
    ThreadPool *pool = nullptr;
    int team = 1;

    bool threaded() const noexcept { return pool != nullptr && team > 1; }
};

// The bands of rows a column's bookkeeping is cut into: a few per thread,
// at most kMaxBands (memory bandwidth bounds the rows long before).
constexpr index_t kBandsPerThread = 4;
constexpr index_t kMaxBands = 64;

// Column solves that stopped at an inner limit (FitReport has the meaning),
// counted by the sweeps.
struct InnerLimits {
    int multiplier = 0;
    int descent = 0;

    void add(const InnerLimits &o) noexcept {
        multiplier = o.multiplier < INT_MAX - multiplier ? multiplier + o.multiplier : INT_MAX;
        descent = o.descent < INT_MAX - descent ? descent + o.descent : INT_MAX;
    }
};

struct PassEnd;

// Scratch of one sweep call, obtained once and reused by every column: with
// it, a fit allocates nothing after its start except the history below.

struct SweepScratch {
    Buffer<double> amat;        // L (p-1) x (p-1) blocks
    Buffer<double> omega_prev;  // L p x p
    Buffer<double> quad;        // L
    Buffer<double> lin;         // L (p-1)
    Buffer<double> beta;        // L (p-1)
    Buffer<double> lasso_w;     // L (p-1)
    Buffer<double> fuse_w;      // M (p-1)
    Buffer<double> u;           // p - 1, for refresh_inverse and the diagonal
    Buffer<unsigned char> finite;  // L: every entry of A_k finite
    Buffer<double> abs_max;        // L: largest magnitude in A_k
    SubproblemWorkspace subproblem;  // every column's solve_grouping
    InnerLimits inner;  // the column solves of the current sweep_columns call
    // 4 L p x p: (omega, sigma) at the start of the last two sweeps; taken
    // on first need only (see sweep_columns), kept for later calls.
    Buffer<double> history;
    // Return as soon as the remaining sweeps provably repeat (results are
    // unchanged); false runs every sweep, for tests.
    bool exits = true;
    // For the threaded bookkeeping (SweepRun::threaded):
    // graph_row(k) is graph k's scaled row and then its u (p - 1 doubles,
    // each graph's rows 64-byte aligned, so bands of u in whole cache lines
    // share none); band_finite and band_max hold every band's partial
    // finiteness and largest magnitude per graph.
    // Whether each column shares its bookkeeping with the run's workers;
    // kept for the whole fit (every sweep and pass).
    SharingGate gate;
    double solve_ns = 0.0;  // the last column's solve, when timed
    Buffer<double> graph_u;            // L graph_stride + 8
    index_t graph_stride = 0;          // p - 1 rounded up to a multiple of 8
    Buffer<unsigned char> band_finite;  // kMaxBands L
    Buffer<double> band_max;            // kMaxBands L
    Buffer<index_t> u_cost;            // L: rows of A_k that u_k sums
    // The fused step (fused_rows): each graph's next row, next scaled row
    // and pivot; prepared is the column whose A_k, finite and abs_max amat
    // already holds (-1: none).
    Buffer<double> next_rows;    // L p
    Buffer<double> next_scaled;  // L (p-1)
    Buffer<double> pivots;       // L
    Buffer<double> graph_t;      // L (p-1): each graph's quadratic-form scratch
    Buffer<int> support;         // L (p-1): each graph's nonzero coefficients
    index_t prepared = -1;
    double *graph_row(index_t k) noexcept;
    // Host fits that solve to their tol: every column's multipliers from its
    // last solve (p M (p-1), column i at i M (p-1)) and whether column i has
    // any yet, so that a column's next solve starts from them. Off (no
    // buffer) for the exported routines.
    Buffer<double> warm_mult;
    Buffer<unsigned char> warm_ready;
    bool warm = false;
    // Such fits also grade the solves' tolerances: each sweep's follow the
    // last sweep's relative change (last_change, carried over the sweeps of
    // one fit or re-fit, and started afresh for each), from the exported
    // routine's down to the fit's own (final_split, final_inner) once the
    // change nears tol (kGradeRoom).
    bool graded = false;
    double final_split = 0.0, final_inner = 0.0, last_change = 0.0;
    // Takes the memory of the kept multipliers; false when it cannot be
    // obtained.
    bool allocate_kept(index_t p, index_t M) noexcept;
    // Turns the kept multipliers on with none kept yet, or off; on needs
    // allocate_kept (without it they stay off: the fit's allocation decides).
    void keep_multipliers(bool on, index_t p, index_t M) noexcept;
    // The covariance lasso's (fit_sweeps), taken on its first use.
    CovarianceLassoScratch lasso;
    // Set by the truncation passes for a re-fit whose next indicator update
    // may be taken before it meets its test (pass_settled); null otherwise.
    PassEnd *pass_end = nullptr;
    // Host fits that extrapolate across sweeps (SweepExtrapolation): the
    // last kMixDepth + 1 sweeps' ends and changes (L p x p each), the
    // candidate's inverse (L p x p) and one graph's Cholesky factor (p x p),
    // taken on first need and kept for later calls.
    Buffer<double> extrap_ends, extrap_changes;
    Buffer<double> extrap_sigma;
    Buffer<double> extrap_factor;

    bool allocate(index_t p, index_t L, index_t M) noexcept;
};

// What a sweep_columns call did: sweeps run, whether the last one ended at
// the limit (or in a cycle that would reach it) without meeting the
// stopping test, whether the interrupt hook stopped it (omega and sigma are
// then mid-sweep).
struct SweepOutcome {
    int sweeps = 0;
    bool limit = false;
    bool interrupted = false;
    InnerLimits inner;  // its column solves stopped at an inner limit
    unsigned solver = kSolverSweep;  // which solver ran (SolverBits)
    bool settled = false;  // ended by pass_settled before meeting its test
};

// A truncation pass's re-fit may end before its test once the indicator
// update on its iterate is, as far as the sweeps can tell, the update its
// converged fit would give: the update changes a weighted indicator (so
// another re-fit follows, and this one is not the result), every entry and
// pair difference stays on its side of tau when moved on by kSettleMargin
// times its own last change times r / (1 - r) (r the larger of the last two
// ratios of successive relative changes, below kSettleMaxRatio: the reach of
// the sweeps' linear contraction), and the same update has settled at
// kSettleRepeats successive sweeps. The state carries this across the sweeps
// of one re-fit.
struct PassEnd {
    double last_change = 0.0;  // the sweep before's relative change (0: none yet)
    double last_ratio = 0.0;   // and its ratio to the one before it (0: none yet)
    std::uint64_t digest = 0;  // of the changes of the last settled update
    int repeats = 0;           // successive settled sweeps with that digest
};
constexpr double kSettleMargin = 4.0;
constexpr double kSettleMaxRatio = 0.9;
constexpr int kSettleRepeats = 2;
// Whether the sweep just run (delta = its change of omega, change its
// relative change) lets the re-fit of problem end (PassEnd above).
// rate > 0 stands in for the ratio of successive relative changes (sweeps
// that extrapolate: SweepExtrapolation::rate).
bool pass_settled(PassEnd &state, const double *omega, const double *delta,
                  const SweepProblem &problem, double change, double rate = 0.0) noexcept;

// Extrapolation across whole sweeps, for host fits that solve to their tol
// (RunContext::extrapolate_sweeps), by Anderson mixing: a sweep maps its
// start x to its end G(x); from the last few pairs (x_j, G(x_j)) of one
// call, the combination of the G(x_j) whose combined changes G(x_j) - x_j
// are least (in the sum of squares) is the next start instead of the last
// G(x). The candidate keeps every entry the last sweep left at zero, and
// keeps a whole position (i, j) of every graph as the sweep left it where
// the candidate would carry an entry or a pair difference across zero or
// split a tie; it is taken only if every graph stays positive definite and
// the penalised objective falls, sigma then being its inverse (Cholesky). A
// sweep always follows it, so a fit still ends on a sweep and its stopping
// test. Its history lives in SweepScratch (extrap_*), one call's pairs only.
constexpr int kMixDepth = 4;  // pairs beyond the newest the mixing combines
struct SweepExtrapolation {
    int stored = 0;   // pairs recorded in this call (pair q in slot q mod kMixDepth + 1)
    int first = 0;    // the oldest pair the mixing may use
    int refused = 0;  // candidates refused in a row
    bool off = false;  // the history could not be had (or p is too large)
    // The rate at which the sweeps contract near the last two starts: the
    // L1 norm of the change of their ends over that of their starts, the
    // sweep just run (end omega, change delta) against the last recorded
    // one; 0 when there is none. Unlike the ratio of successive changes it
    // measures the plain sweeps' rate whether or not the start was a
    // candidate.
    double rate(const double *omega, const double *delta, const SweepProblem &problem,
                const SweepScratch &scratch) const noexcept;
    // After a sweep from x to omega (delta = omega - x, overwritten),
    // whether (omega, sigma) was moved on to the candidate.
    bool after_sweep(double *omega, double *sigma, double *delta, const SweepProblem &problem,
                     SweepScratch &scratch) noexcept;
};

// Smallest p whose sweeps are mixed. The one least-squares step couples
// the components of a block-diagonal fit, so a whole fit and the split fits
// of its components take different paths to the same optimum and agree to
// tol, where plain sweeps agree to rounding; and on fits that contract fast
// the history and candidates cost about what they save (p = 200: fits from
// data 1.2x slower, the two-group path even; p = 452: the stock fit 0.8x).
// Tests lower it to mix small problems; 0 restores the default.
constexpr index_t kMinMixSide = 256;
void set_min_mix_side(index_t p) noexcept;

// The penalised objective the sweeps descend, from omega and each graph's
// log-determinants (weighted_logdet = sum_k w_k logdet Omega_k):
// sum_k w_k (tr(S_k Omega_k) - logdet Omega_k) plus the lasso and fusion
// terms over i < j with their indicators.
double sweep_objective(const double *omega, double weighted_logdet,
                       const SweepProblem &problem) noexcept;

// The inverse of a symmetric positive definite p x p matrix from its lower
// Cholesky factor (LAPACK dpotrf "L", column-major), in place by dpotri;
// false when LAPACK refuses. mirror_lower then writes the result's lower
// triangle (column-major) to both triangles of out (lower itself allowed).
bool invert_lower_factor(double *factor, index_t p) noexcept;
void mirror_lower(const double *lower, double *out, index_t p) noexcept;

// Column sweeps until the relative change of omega falls below tol, at most
// kMaxSweeps; stops earlier, with the same result, once the sweeps cycle, and
// for a truncation pass's re-fit with scratch.pass_end once pass_settled
// says so.
// Needs counts_fit_int(p, L, M) and scratch from allocate(). run's
// interrupt hook is polled after every column (and inside its solve),
// progress reported after every sweep.
SweepOutcome sweep_columns(double *omega, double *sigma, const SweepProblem &problem,
                           SweepScratch &scratch, const SweepRun &run) noexcept;

// Whether no fusion term of problem is active (no pairs, lambda2 = 0, or
// every off-diagonal fusion indicator 0), so that its graphs are solved
// each on its own.
bool graphs_independent(const SweepProblem &problem) noexcept;
// The sweeps of one fit from (omega, sigma) (covariance_lasso.cpp): the
// covariance lasso, graph after graph, when run's context asks for it
// (RunContext::covariance_lasso), the graphs are independent and their
// weights and the covariances' diagonals are positive and finite;
// otherwise, or when it fails (the start is then restored), sweep_columns.
// The outcome's sweeps are the most any graph took; its inner descent
// limits count the column lassos stopped at kMaxLassoPasses.
SweepOutcome fit_sweeps(double *omega, double *sigma, const SweepProblem &problem,
                        SweepScratch &scratch, const SweepRun &run) noexcept;

// (omega, sigma) and both indicator stacks at the start of the last two
// truncation passes, for the drivers' exact early exit; allocated by
// truncation_passes on first need and kept across grid points.
struct PassHistory {
    Buffer<double> fits;  // 2 slots of L p x p omega then L p x p sigma
    Buffer<int> marks;    // 2 slots of L p x p lasso then M p x p fusion indicators
    index_t fit_size = 0, lasso_size = 0, mark_size = 0;

    bool allocate(index_t p, index_t L, index_t M) noexcept;
};

// What truncation_passes did: indicator updates run, sweeps summed over
// them, whether a sweep reached its limit, how the passes ended (stop,
// from which whether the pass count reached its limit and whether the
// interrupt hook stopped them are read, so the three never disagree).
struct PassOutcome {
    int passes = 0;
    int sweeps = 0;
    bool sweep_limit = false;
    PassStop stop = PassStop::none;  // how the passes ended
    int settled = 0;        // re-fits ended by pass_settled
    InnerLimits inner;      // summed over the sweeps
    unsigned solver = 0;    // SolverBits of the re-fits' sweeps
    // Every update changed something up to max_pass, or the passes cycled
    // and would have run to it.
    bool pass_limit() const noexcept {
        return stop == PassStop::cycle || stop == PassStop::pass_limit;
    }
    bool interrupted() const noexcept { return stop == PassStop::interrupted; }
};

// Truncation passes on (omega, sigma): at most max_pass indicator updates,
// each followed, when an indicator changed, by a sweep. history (may be null)
// lets the passes stop as soon as they cycle, with the same result.
// Progress is reported after every pass. With run.ctx->skip_idle_refits an
// update that changes no weight ends the passes without its re-fit, unless
// the fit before it stopped at its sweep limit (fit_limited: for the first
// pass, the all-ones fit's). With run.ctx->settle_passes (and solve_to_tol)
// a re-fit ends as soon as its update is settled (PassEnd); the re-fit
// whose update changes no weight, the result, always runs to tol.
PassOutcome truncation_passes(double *omega, double *sigma, const SweepProblem &problem,
                              int *lasso_ind, int *fuse_ind, int max_pass,
                              SweepScratch &scratch, const SweepRun &run,
                              PassHistory *history, bool fit_limited = false) noexcept;

// What one call of a fit driver owns: the counts, both indicator stacks, the
// sweep scratch and the truncation-pass history.
struct FitState {
    index_t p = 0, L = 0, M = 0;
    Buffer<int> lasso_ind, fuse_ind;  // L p x p, M p x p
    SweepScratch scratch;
    PassHistory history;

    // Counts as read from the host (a negative one as 0); false, with
    // nothing obtained that matters, when there is nothing to fit (p or L
    // is 0), the counts break the 32-bit limits or the scratch cannot be
    // obtained.
    // keep: the scratch keeps every column's multipliers between solves
    // (fits whose solves run to their tol, SweepScratch::keep_multipliers).
    bool allocate(int nvar, int ngraph, int npair, bool exits, bool keep = false) noexcept;
    // Every indicator 1, the diagonal included.
    void reset_indicators() noexcept;
    // The sweep problem at one pair of levels, on this state's indicators.
    SweepProblem problem(const double *sample_cov, double lambda1, double lambda2, double tau,
                         const GraphPair *pairs, const double *graph_weights,
                         double tol) const noexcept;
    // One fit at the levels of problem, the recipe of both drivers: every
    // indicator 1, a sweep of (omega_l1, sigma_l1) from where they are (the
    // fit with every penalty active), that fit copied to (omega, sigma), then
    // at most max_pass truncation passes on the copy.
    // run's hooks are called from the sweeps, its pool takes the per-graph
    // bookkeeping; report (may be null) receives what was done.
    RunStatus fit_point(double *omega_l1, double *sigma_l1, double *omega, double *sigma,
                        const SweepProblem &problem, int max_pass, const SweepRun &run,
                        FitReport *report) noexcept;
    // The two halves of fit_point. fit_all_ones: every indicator 1, the
    // sweep of (omega_l1, sigma_l1); *report restarted with its sweeps and
    // limit; false when the interrupt hook stopped it. truncate_point: the
    // copy to (omega, sigma) and the truncation passes, on this state's
    // indicators, which must be all ones (as fit_all_ones or
    // reset_indicators leave them); completes *report and gives the point's
    // status (the all-ones sweep limit in *report included). Nothing else
    // carries over from one call to the next (the histories and every
    // scratch buffer are written before they are read), so any FitState of
    // the same counts gives the same bits.
    bool fit_all_ones(double *omega_l1, double *sigma_l1, const SweepProblem &problem,
                      const SweepRun &run, FitReport *report) noexcept;
    RunStatus truncate_point(const double *omega_l1, const double *sigma_l1, double *omega,
                             double *sigma, const SweepProblem &problem, int max_pass,
                             const SweepRun &run, FitReport *report) noexcept;
};

}  // namespace vorn

#endif
