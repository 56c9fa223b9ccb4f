// Internal host interface: the fits, paths, split fits and screenings that
// the R and Python packages call, with a run context (threads, interrupt and
// progress hooks) and a status. Not part of include/vorn.h and not exported
// from the shared library; hosts compile against it.
//
// The exported C routines call the same functions with a default RunContext
// (one thread, no hooks), so their results are the ones given here bit for
// bit. Every result is the same for any thread count: threads only take
// work that the algorithm already makes independent, and each piece is
// computed as one thread would.
//
// The run context, statuses and reports are in estimate/run_context.h. Hooks
// are called on the calling thread only (never on a worker), between columns
// of a sweep and inside a column's solve (and between grid points,
// components and screening rows). No function here throws.
//
// Layout: a stack is L row-major p x p matrices one after another (graph k,
// entry (i, j) at k*p*p + i*p + j); a path's outputs are one stack per grid
// point, lambda1 outer.
#ifndef VORN_ESTIMATE_HOST_API_H
#define VORN_ESTIMATE_HOST_API_H

#include <cstddef>
#include <vector>

#include "estimate/limits.h"
#include "estimate/run_context.h"
#include "kernel/scratch.h"
#include "screen/data_screen.h"
#include "vorn.h"

namespace vorn {

class ThreadPool;

// The data of a fit. Counts are 64-bit but must satisfy the 32-bit limits of
// the kernels (L*p*p and M*p*p fit in an int); a call that breaks them
// returns out_of_memory.
struct FitProblem {
    const double *sample_cov;     // L p x p stack
    const double *graph_weights;  // L
    const GraphPair *pairs;       // M, 0-based
    index_t p, L, M;
    double tau;
    double tol;  // relative change of a sweep below which it stops
};

// One fit at (lambda1, lambda2): the all-ones fit from (omega_l1, sigma_l1)
// (in: start, sigma_l1 the inverse of omega_l1; out: the all-ones fit), then
// at most max_pass truncation passes into (omega, sigma). max_pass = 20 is
// what matrix_grouping does.
RunStatus fit(const RunContext &ctx, const FitProblem &problem, double lambda1,
              double lambda2, int max_pass, double *omega, double *sigma,
              double *omega_l1, double *sigma_l1, FitReport *report) noexcept;

// Components of the subset-sum screening at (lambda1/2, lambda2/2): comp[v]
// numbered 1, 2, ... in the order of each component's first variable.
// Returns the number of components, or -1 when out of memory. With a pool,
// the screening runs on its threads (the same components for any count).
index_t screen_components(const FitProblem &problem, double lambda1, double lambda2,
                          int *comp, ThreadPool *pool = nullptr) noexcept;

// The fit as a block split: screening, one fit per component (concurrently
// on ctx.threads, largest first; a single variable in closed form), assembly
// into the full stacks. Exact only when every pair of graphs is fused and
// tau >= 0, which the caller checks. The start (omega_l1, sigma_l1) is cut
// into blocks (a block of sigma_l1 is used as the block's inverse when
// omega_l1 is block-diagonal for the split, else the block is re-inverted).
// comp (p entries, may be null) receives the components. With a single
// component this is fit().
RunStatus split_fit(const RunContext &ctx, const FitProblem &problem, double lambda1,
                    double lambda2, int max_pass, double *omega, double *sigma,
                    double *omega_l1, double *sigma_l1, int *comp,
                    FitReport *report) noexcept;

// L p x p matrices as a host holds them: a row-major stack (stack not
// null: entry (i, j) of graph k at stack[k*p*p + i*p + j]) or one
// column-major array per graph, as R keeps its matrices (entry (i, j) at
// graph[k][i + j*p]). Neither set: no matrices (for a start, the identity).
template <typename T>
struct GraphMatrices {
    T *stack = nullptr;
    T *const *graph = nullptr;
    index_t p = 0;
    bool empty() const noexcept { return stack == nullptr && graph == nullptr; }
    T &operator()(index_t k, index_t i, index_t j) const noexcept {
        return stack != nullptr ? stack[(k * p + i) * p + j] : graph[k][i + j * p];
    }
};

// The matrices of a row-major stack of side p.
template <typename T>
GraphMatrices<T> stack_matrices(T *stack, index_t p) noexcept {
    GraphMatrices<T> m;
    m.stack = stack;
    m.p = p;
    return m;
}

// The inputs and outputs of a split fit. An empty start_omega (and
// start_sigma) is the identity start.
struct SplitMatrices {
    GraphMatrices<const double> cov, start_omega, start_sigma;
    GraphMatrices<double> omega, sigma, omega_l1, sigma_l1;
    // Each block is fitted at the unit 2^-unit_exponent (host_guard.h):
    // its covariances, levels and start rescaled, its results scaled back.
    int unit_exponent = 0;
};

// split_fit on the host's own matrices (problem.sample_cov is not read),
// the outputs written in place: no p x p stack is made, and no scratch of
// the whole problem's size. When the screening finds a single component
// nothing is fitted and *whole is set (comp, when not null, is written
// either way): the caller then runs fit() on stacks, which is what
// split_fit does in that case.
RunStatus split_fit_in_place(const RunContext &ctx, const FitProblem &problem,
                             double lambda1, double lambda2, int max_pass,
                             const SplitMatrices &m, int *comp, FitReport *report,
                             bool *whole) noexcept;

// One fit on the host's own matrices (either layout; problem.sample_cov is
// not read), on one thread pool for the whole call. With split, as
// split_fit_in_place; otherwise, and when the screening finds a single
// component, the whole fit on row-major stacks made here from m (the
// inputs copied in, the outputs copied out, on the call's threads), which
// is fit() bit for bit. comp (p entries, may be null) receives the
// components when split.
RunStatus fit_matrices(const RunContext &ctx, const FitProblem &problem, double lambda1,
                       double lambda2, int max_pass, bool split, const SplitMatrices &m,
                       int *comp, FitReport *report) noexcept;

// ---- The fit from data, with sparse results --------------------------------

// A problem given by the groups' data instead of their covariances: group k
// column-major n[k] x p at x[k], centred by the host; its covariance entries
// are (u / d + u / d) / 2 (u the cross-product of two columns, d =
// divisor[k]), as sample_covariances forms them; with scale, the
// standardised entries s_ij * (f_i * f_j) and a unit diagonal, f =
// scale[k] (1 / sqrt of the variances, as R's correlation of a covariance).
struct DataProblem {
    const double *const *x;
    const int *n;
    const double *divisor;
    const double *const *scale;  // null: not standardised
    const double *graph_weights;  // L
    const GraphPair *pairs;       // M, 0-based
    index_t p, L, M;
    double tau;
    double tol;
};

enum class DataResult : int { omega = 0, sigma = 1, omega_l1 = 2, sigma_l1 = 3 };

// What fit_data returns: the components and, per component, the L dense
// b x b blocks of the four results (every entry outside the blocks is
// zero), read out per group as compressed sparse columns.
class DataFit {
public:
    index_t p() const noexcept { return p_; }
    index_t L() const noexcept { return L_; }
    // comp[v], numbered 1 .. component_count() as the split fit numbers them.
    const int *components() const noexcept { return comp_.data(); }
    index_t component_count() const noexcept { return count_; }
    // Entries of group k's result in its CSC form: for omega and omega_l1
    // the block entries that are not zero, and the diagonal; for sigma and
    // sigma_l1 every block entry (block-diagonal).
    index_t nonzeros(DataResult which, index_t k) const noexcept;
    // That form: colptr p + 1 column starts (from 0), rowind and x
    // nonzeros(which, k) row indices (0-based, ascending per column) and
    // values.
    template <typename I>
    void csc(DataResult which, index_t k, I *colptr, I *rowind, double *x) const noexcept;
    FitReport report;

private:
    friend struct DataFitBuilder;
    const double *block(index_t c, DataResult which, index_t k) const noexcept {
        const index_t b = start_[c + 1] - start_[c];
        return values_.data() + 4 * L_ * offset_[c] + (static_cast<index_t>(which) * L_ + k) * b * b;
    }
    index_t p_ = 0, L_ = 0, count_ = 0;
    Buffer<int> comp_;           // p
    Buffer<index_t> vars_;       // the variables by component, ascending within each
    Buffer<index_t> start_;      // component c's at vars_[start_[c] .. start_[c + 1])
    Buffer<index_t> position_;   // p: a variable's place in its component
    Buffer<index_t> offset_;     // component c's blocks from 4 L offset_[c] on
    Buffer<double> values_;      // per component: omega, sigma, omega_l1, sigma_l1 x L
};

// The split fit (split_fit) from the groups' data, never holding a p x p
// matrix: the screening in tiles of the data (screen/data_screen.h) at the
// fit's screen_level, each component's covariance blocks formed from its
// columns, the components fitted on ctx.threads as split_fit fits them
// (identity start), each checked as the host entries check a fit, and,
// with edge_tol >= 0, given exact zeros by the edge rule (exact_zeros, per
// component). Exact only when every pair of graphs is fused and tau >= 0,
// which the caller checks. Under the reference BLAS the components and
// results are those of split_fit on the groups' sample covariances bit for
// bit (the zeros of exact_zeros to rounding level: LAPACK's Cholesky of a
// block against that of the whole matrix). out is filled on success.
RunStatus fit_data(const RunContext &ctx, const DataProblem &problem, double lambda1,
                   double lambda2, int max_pass, double edge_tol, DataFit &out) noexcept;

// A path from data. screen_data_path screens the data once in tiles at the
// path's smallest levels (lambda1, lambda2: the fit's levels) and keeps the
// pairs that pass with their weighted covariance entries (entries passing at
// any larger level are among them); with levels (2 doubles), also the
// largest off-diagonal |s_ij| and |w_a s^a_ij - w_b s^b_ij| over the pairs
// of graphs, from every entry, for a default grid. fit_data_point is then
// fit_data at (lambda1, lambda2, problem.tau), no smaller than the
// screening's, with the components from the entries and, with start (a
// fit_data_point or fit_data result of the same problem; null or of another
// size: the identity), each component's blocks cut from start's all-ones
// fit, as the split path warm-starts a grid point from the one before (with
// entries leaving a block, its sigma re-inverted). start may be &out.
// components (p labels 1 .. count, those of components_of_entries at the
// point's levels): the point's components already found, not found again;
// variances (L arrays of p, data_variances of the problem): the groups'
// variances already formed, as a path forms them once for all its points.
RunStatus screen_data_path(const RunContext &ctx, const DataProblem &problem, double lambda1,
                           double lambda2, ScreenEntries &out, double *levels,
                           EntryBound *bound = nullptr) noexcept;
RunStatus fit_data_point(const RunContext &ctx, const DataProblem &problem,
                         const ScreenEntries &entries, double lambda1, double lambda2,
                         int max_pass, double edge_tol, const DataFit *start, DataFit &out,
                         const int *components = nullptr, index_t count = 0,
                         const double *const *variances = nullptr) noexcept;

// Where a grid point of a DataPath starts: the identity, the all-ones fit
// of the point fitted before it, or that of the last point fitted as a
// row's first (the grid's chain: a point from the one before it in its
// row, a row's first from the row before's first).
enum class DataStart : int { identity = 0, previous = 1, row = 2 };

// One grid point of a batch (DataPath::fit_batch), the batch's items in
// grid order. start: an earlier item whose all-ones fit (level 0's) warm-
// starts this one, kStartIdentity, or kStartRow (the path's last point
// fitted as a row's first by fit_point). With cap, the grid ends after this
// point when its fit at the first tau level has more than max_edges edges.
// A probe (cond_begin < cond_end) is fitted at the first tau level only;
// it counts only when one of the items [cond_begin, cond_end) has more
// than max_edges / 2 edges, and the grid then ends after it when it has
// more than max_edges. It is fitted once that condition is known to hold,
// or before, as soon as its start is fitted and one of the fitted items
// [hint_begin, hint_end) has more than max_edges / 8 edges (a probe whose
// condition then fails is dropped; its result does not depend on when it
// ran). While a probe is fitted, the points after it wait: it is likely to
// end the grid before them.
struct DataItem {
    static constexpr index_t kStartIdentity = -1, kStartRow = -2;
    double lambda1 = 0, lambda2 = 0;
    index_t start = kStartIdentity;
    bool cap = false;
    index_t cond_begin = 0, cond_end = 0, hint_begin = 0, hint_end = 0;
};

// Group k's part of one result in compressed sparse columns (as
// DataFit::csc); ok false when its entries do not fit int indices.
struct DataCsc {
    std::vector<int> colptr, rows;
    std::vector<double> x;
    bool ok = true;
};

// What fit_batch kept of an item. state: not_fitted (after the grid's end,
// or the batch stopped), fitted (every level converged or at a limit),
// failed (a level's status in status), not_needed (a probe whose condition
// did not hold).
struct DataItemResult {
    enum State : int { not_fitted = 0, fitted = 1, failed = 2, not_needed = 3 };
    State state = not_fitted;
    std::vector<RunStatus> status;  // per level fitted (1 for a probe)
    std::vector<FitReport> report;
    std::vector<DataCsc> omega;     // level t, group k at t * L + k
    std::vector<DataCsc> omega_l1;  // L, the first level's
    std::vector<int> components;    // p, the first level's
    index_t edges = 0;              // edges of the first level's fit, all groups
    double began = 0, ended = 0;    // seconds from the batch's start (when fitted)
    int threads = 0;                // the threads it was given
};

// A path from data, one grid point per call, for the hosts (R and Python
// convert its results): screen() copies the problem's inputs (the data
// x[k] stay the host's and must outlive the path) and screens them once at
// the grid's smallest levels (screen_data_path); fit_point() fits grid
// point (lambda1, lambda2) at the T levels taus (fit_data_point each, from
// the start asked for), kept in level(t) until the next call; statuses
// receives each level's status (out of memory where not fitted, or
// below_screening for every level when the list does not hold every pair
// passing at (lambda1, lambda2): below the screening's levels, a bounded
// screening's cut or the levels keep_entries kept). The last
// point's all-ones fit is kept as the next point's "previous" start, and as
// the "row" start when row_first. Returns the worst status.
// A default lambda1 grid from top down to top * ratio whose end
// DataPath::lowest_ratio will place for cap, screened at (top * ratio,
// lambda2): the screening then holds, beyond the entries the placed grid
// can need, about `budget` more (EntryBound), instead of every entry down
// to top * ratio.
struct GridEnd {
    double top = 0.0, ratio = 1.0;
    index_t cap = 0;
    index_t budget = index_t{1} << 22;  // entries (128 MiB at L = 3)
};

class DataPath {
public:
    DataPath() = default;
    // Not copied: the variances' rows point into the path's own array.
    DataPath(const DataPath &) = delete;
    DataPath &operator=(const DataPath &) = delete;
    DataPath(DataPath &&) = default;
    DataPath &operator=(DataPath &&) = default;
    // With end (its lambda2 the screening's), the screening is bounded for
    // that grid: lowest_ratio(end->top, lambda2, cap, end->ratio) for caps
    // up to end->cap gives the end of the whole list, and no level below
    // the cut one (floor()) is fitted or probed otherwise.
    // Levels the list does not hold every passing pair for are refused:
    // fit_point's and fit_batch's statuses say below_screening, the
    // probes (largest_component, lowest_ratio) return -1.
    RunStatus screen(const RunContext &ctx, const DataProblem &problem, double lambda1,
                     double lambda2, double *levels, const GridEnd *end = nullptr) noexcept;
    // The level the screened list is complete from: the screening's lambda1
    // unless a bounded screening cut it.
    double floor() const noexcept { return floor_; }
    RunStatus fit_point(const RunContext &ctx, double lambda1, double lambda2,
                        const double *taus, index_t T, double tol, int max_pass,
                        double edge_tol, DataStart start, bool row_first,
                        RunStatus *statuses) noexcept;
    // The count items at the T levels taus, each started as soon as its
    // start and condition are fitted, side by side on ctx.threads (each fit
    // on the threads left free when it starts; the results do not depend on
    // them), into out[0 .. count). An item whose fit ends the grid (cap or
    // probe above max_edges, or a failed fit) stops the items after it
    // (those waiting are released, those running interrupted); the items
    // before it are fitted. The edges are counted by the edge rule at
    // count_tol. Only the calling thread polls ctx.interrupt and reports
    // progress: one grid_point event per kept point (index: points reported
    // so far, total: the batch's points, probes not counted), in grid order,
    // once it and every item before it are finished, so that no point past
    // the grid's end is counted. Returns interrupted or out_of_memory when the batch stopped
    // for that, converged otherwise (the items' own statuses in out).
    RunStatus fit_batch(const RunContext &ctx, const DataItem *items, index_t count,
                        const double *taus, index_t T, double tol, int max_pass,
                        double edge_tol, double count_tol, double max_edges,
                        DataItemResult *out) noexcept;
    const DataFit &level(index_t t) const noexcept { return levels_[static_cast<std::size_t>(t)]; }
    index_t level_count() const noexcept { return static_cast<index_t>(levels_.size()); }
    const ScreenEntries &entries() const noexcept { return entries_; }
    // The number of variables in the largest component at (lambda1,
    // lambda2), no smaller than the screening's levels, from the screened
    // entries (before any fit; at lowest_ratio's given and returned ends
    // the number it found): -1 when out of memory or not screened.
    index_t largest_component(double lambda1, double lambda2) noexcept;
    // Where a log grid of lambda1 levels from top down to top * ratio
    // (ratio in (0, 1], top * ratio and lambda2 no smaller than the
    // screening's levels) ends so that no component at (top * r, lambda2)
    // has more than cap variables: ratio itself when it already holds,
    // otherwise an r in (ratio, 1] at which it holds and within a factor
    // 1 + 2^-10 above a ratio at which it fails (a bisection on the log
    // scale; the components only split as lambda1 grows). -1 when out of
    // memory or not screened. The components at the returned end are kept
    // for that point's fit.
    double lowest_ratio(double top, double lambda2, index_t cap, double ratio) noexcept;
    // Drops the screened pairs that pass at no level from (lambda1,
    // lambda2) up (no smaller than the screening's levels): once a grid's
    // end is placed above the screening, its smallest levels. Points and
    // components from those levels up are unchanged; the memory goes back;
    // levels below them are refused from then on.
    void keep_entries(double lambda1, double lambda2) noexcept;
    index_t p() const noexcept { return p_; }
    index_t L() const noexcept { return L_; }
    // The problem at tau and tol, its arrays the path's copies.
    DataProblem problem(double tau, double tol) const noexcept;

private:
    std::vector<const double *> x_, scale_;
    std::vector<int> n_;
    std::vector<double> divisor_, weights_;
    // The groups' variances (group k's p at variance_rows_[k]), formed once
    // at the screening for every point's fit; none when standardised (the
    // fits read no variance then).
    std::vector<double> variances_;
    std::vector<double *> variance_rows_;
    const double *const *variances() const noexcept {
        return variance_rows_.empty() ? nullptr : variance_rows_.data();
    }
    std::vector<GraphPair> pairs_;
    index_t p_ = 0, L_ = 0, M_ = 0;
    ScreenEntries entries_;
    std::vector<DataFit> levels_;
    DataFit last_, row_;
    // A point's components from the entries, so that none is found twice:
    // end_ those of the end lowest_ratio returned (for that point's fit),
    // probe_ the last found otherwise; given_largest_ the largest component
    // at lowest_ratio's given end (the hosts' message reads it).
    struct Components {
        double lambda1 = 0.0, lambda2 = 0.0;
        index_t count = -1, largest = -1;
        std::vector<int> labels;
        bool at(double a, double b) const noexcept {
            return count >= 0 && lambda1 == a && lambda2 == b;
        }
    };
    // converged, below_screening (levels the list does not hold) or
    // out_of_memory.
    RunStatus find_components(double lambda1, double lambda2, Components &out) noexcept;
    Components end_, probe_;
    // The list holds every pair passing at levels from (held1_, held2_) up:
    // the screening's, raised by a bounded screening's cut and by
    // keep_entries.
    double held1_ = 0.0, held2_ = 0.0;
    // A bounded screening cut below floor_: there the largest component at
    // floor_lambda2_ has more than floor_cap_ variables.
    bool cut_ = false;
    double floor_ = 0.0, floor_lambda2_ = 0.0;
    index_t floor_cap_ = 0;
    double given1_ = 0.0, given2_ = 0.0;
    index_t given_largest_ = -1;
    bool screened_ = false, pending_ = false, pending_row_ = false, last_is_row_ = false;
};

// Group k's covariance entries s_ij at the count pairs (i[e], j[e])
// (0-based; i = j: the variance, 1 when standardised) into out, each formed
// as the screening forms it (the cross-product summed in order from +0),
// for the criteria of a path from data, which holds no covariance matrix.
void data_entries(const DataProblem &problem, index_t k, const int *i, const int *j,
                  index_t count, double *out) noexcept;

// The groups' variances from their data (the covariance diagonal, before
// any standardising): var[k] p entries. out_of_memory or converged.
RunStatus data_variances(const DataProblem &problem, int threads, double *const *var) noexcept;

struct PathOptions {
    int max_pass = 20;
    bool split = false;  // split every grid point as split_fit does
    // Stop the grid at the first grid point whose final fit has more than
    // max_edges edges (see count_edges), after it in the first lambda1 row
    // and after completing that row; 0 or less: never. With
    // whole_first_row false the first row stops after that point as later
    // rows do (a call fitting rows that continue a grid).
    double max_edges = 0;
    bool whole_first_row = true;
    double edge_tol = 0;
    // Exact zeros by the edge rule at edge_tol (exact_zeros) in every
    // returned block, and in the warm start each grid point takes from the
    // one before: a point is then, bit for bit, the host fit (exact zeros
    // on its result) started from the matrices the path returned before it.
    bool exact_zeros = false;
    // Several tau levels (null: problem.tau alone): taus[0 .. ntau - 1].
    // The all-ones fit of a grid point does not depend on tau; its
    // truncation passes run once per level, from that one fit.
    const double *taus = nullptr;
    index_t ntau = 1;
};

// Fits over lambda1_grid x lambda2_grid (lambda1 outer), each grid point
// warm-started from the previous point's all-ones fit (the first from block
// 0 of omega_l1/sigma_l1, the start), indicators from all ones. With G =
// N1*N2 grid points and T = options.ntau levels (1 without options.taus):
// omega_l1/sigma_l1 hold G stacks, omega/sigma and reports (may be null)
// T*G (level t at t*G + g). *done (may be null) receives the number of grid
// points fitted at the first level (fewer than G only when max_edges
// stopped the grid or on an error; a stop by max_edges after the first row
// leaves whole rows plus the point that stopped it); the other levels are
// fitted on the whole rows of those (all G when done = G), exactly as a
// path of their own over those rows. Blocks past them are unspecified.
// Every level is, bit for bit, a one-level path at that tau; unsplit, that
// is matrix_grouping_path. With ctx.threads > 1 the grid points overlap
// (path_pipeline.cpp); only grid-point progress is reported then.
RunStatus path(const RunContext &ctx, const FitProblem &problem,
               const double *lambda1_grid, index_t N1, const double *lambda2_grid,
               index_t N2, const PathOptions &options, double *omega, double *sigma,
               double *omega_l1, double *sigma_l1, FitReport *reports,
               index_t *done) noexcept;

enum class ScreenRule : int { sorted_mean = 0, subset_sum = 1 };

// The screening rules take their levels on twice a fit's scale: a fit at
// (lambda1, lambda2), and its split, screen at these levels.
inline double screen_level(double fit_level) noexcept { return fit_level / 2; }

// screen_complete (sorted_mean) or screen_complete_new (subset_sum) at the
// fit's levels lambda1, lambda2 (passed to the rule as screen_level of each).
RunStatus screen(const RunContext &ctx, ScreenRule rule, int *screen_ind,
                 const double *sample_cov, double lambda1, double lambda2,
                 const double *graph_weights, index_t p, index_t L) noexcept;

// ---- Rules the hosts share -------------------------------------------------

// The edge rule: entry (i, j) of a precision matrix is an edge when
// |m_ij| > edge_tol * (d_i * d_j), d_i = sqrt(|m_ii|) (the scale of a
// partial correlation; NaN is no edge). Every count and list of edges, the
// path's max_edges stop included, uses it.
bool is_edge(double m_ij, double d_i, double d_j, double edge_tol) noexcept;

// Number of edges (i < j) of a stack, summed over the graphs.
double count_edges(const double *omega, index_t p, index_t L, double edge_tol) noexcept;

// The edges (i < j) of a p x p matrix m (entry (i, j) at m[i + j*p]; a
// symmetric row-major matrix reads the same), in two passes so that a host
// can allocate the list in between: edge_count fills d (p scales) and slot
// (p row starts) and returns the count; edge_fill writes edge e as
// (first[e], second[e]) = (i + base, j + base), ordered by i, then j.
index_t edge_count(const double *m, index_t p, double edge_tol, double *d,
                   index_t *slot) noexcept;
template <typename T>
void edge_fill(const double *m, index_t p, double edge_tol, const double *d, index_t *slot,
               T *first, T *second, T base) noexcept;

// A p x p matrix as the edge lists read it: dense column-major (above),
// or compressed columns, column j's entries at rows[colptr[j] ..
// colptr[j+1] - 1] (0-based) with values x, every other entry zero (a
// sparse result: its stored upper triangle and diagonal are read).
struct EdgeMatrix {
    index_t p = 0;
    const double *dense = nullptr;  // null: compressed columns
    const int *colptr = nullptr;
    const int *rows = nullptr;
    const double *x = nullptr;
};
// Both passes over L matrices, either form, the matrices shared out over
// `threads` threads (d[k], slot[k] m[k].p entries each): the same edges,
// in the same order, as the dense form of each.
void edge_counts(const EdgeMatrix *m, index_t L, double edge_tol, int threads,
                 double *const *d, index_t *const *slot, index_t *count) noexcept;
template <typename T>
void edge_fills(const EdgeMatrix *m, index_t L, double edge_tol, int threads,
                const double *const *d, index_t *const *slot, T *const *first,
                T *const *second, T base) noexcept;

// Connected components of a symmetric p x p pattern (entry (i, j) nonzero
// for an edge; read at pattern[i*p + j] for j < i, the diagonal ignored):
// comp[v] = base, base + 1, ... in the order of each component's first
// variable. Returns the count, or -1 when out of memory.
template <typename T, typename C>
index_t label_components(const T *pattern, index_t p, C *comp, C base) noexcept;
// The same numbering for a sparse p x p matrix given by its compressed
// columns (column j's row indices, 0-based, at rows[colptr[j] ..
// colptr[j+1] - 1]): every stored entry off the diagonal is an edge,
// whichever triangle holds it. Returns the count, or -1 when out of memory.
template <typename C>
index_t csc_components(index_t p, const int *colptr, const int *rows, C *comp,
                       C base) noexcept;

// ---- Sparse symmetric matrices block by block ---------------------------------

// What sparse_blocks found: every block positive definite (factored), a
// block whose Cholesky or inverse failed (not_positive_definite: nothing
// after it computed), an inverse asked for with more than max_entries
// entries (too_large: nothing factored), or no memory for the scratch.
enum class BlockOutcome : int {
    factored = 0,
    not_positive_definite = 1,
    too_large = 2,
    out_of_memory = 3,
};

// Variables grouped by component: comp[v] numbered 1 .. count; vars the
// variables component by component, ascending within each (component c's
// at vars[start[c] .. start[c + 1])); position[v] v's place in its
// component. arrange() makes vars, start and position from comp and count
// (false when out of memory).
struct ComponentLayout {
    index_t p = 0, count = 0;
    Buffer<int> comp;
    Buffer<index_t> vars, start, position;
    bool arrange() noexcept;
    index_t size(index_t c) const noexcept { return start[c + 1] - start[c]; }
};

// A symmetric matrix factored by sparse_blocks: its log-determinant and, when
// asked for, its inverse, which is block-diagonal on the same blocks.
class SparseBlocks {
public:
    index_t p() const noexcept { return p_; }
    // The sum over the blocks, in the order of their numbers, of
    // 2 sum_q log R_qq (R the block's Cholesky factor; each block's logs
    // summed in long double, as R's sum() adds them).
    double logdet() const noexcept { return logdet_; }
    bool has_inverse() const noexcept { return has_inverse_; }
    // Entries of the inverse's compressed columns: every entry of every
    // block (the squared block sizes summed).
    index_t inverse_nonzeros() const noexcept { return entries_; }
    // Those columns: colptr p + 1 column starts (from 0); column j holds the
    // inverse's column j over the variables of j's component, rows ascending
    // (rowind 0-based, x the values). Only with has_inverse().
    template <typename I>
    void inverse_csc(I *colptr, I *rowind, double *x) const noexcept;

private:
    friend BlockOutcome sparse_blocks(index_t, const int *, const int *, const double *, bool,
                                      index_t, SparseBlocks &) noexcept;
    // The work of sparse_blocks (sparse_blocks.cpp); may throw nothing but
    // is called inside its catch-all.
    BlockOutcome factor(index_t p, const int *colptr, const int *rows, const double *x,
                        bool inverse, index_t max_entries) noexcept;
    index_t p_ = 0, entries_ = 0;
    double logdet_ = 0.0;
    bool has_inverse_ = false;
    ComponentLayout layout_;   // csc_components' components
    Buffer<index_t> offset_;   // component c's block of inverse_ from offset_[c] on
    Buffer<double> inverse_;   // the inverse's blocks, column-major, component by component
};

// One Cholesky per connected component of a symmetric p x p matrix's
// off-diagonal pattern (csc_components' components and numbering), of the
// component's dense block: LAPACK's dpotrf of the upper triangle, as R's
// chol(), then with inverse its dpotri, mirrored into a symmetric block.
// The matrix in compressed columns (colptr p + 1 starts from 0, rows
// 0-based, x the values, no entry stored twice): every stored entry joins
// its row and column, the stored upper triangle and diagonal are the
// values factored. out holds the results when the outcome is factored.
BlockOutcome sparse_blocks(index_t p, const int *colptr, const int *rows, const double *x,
                           bool inverse, index_t max_entries, SparseBlocks &out) noexcept;

// A fit's dense precision matrix omega and its inverse sigma (p x p; entry
// (i, j) at m[i + j p], or at m[i p + j] when row_major) as compressed
// columns: omega's nonzero entries, and sigma's entries (i, j) with i and j
// in one connected component of omega's off-diagonal nonzero pattern
// (either triangle), every such entry, zero or not (the inverse of a
// block-diagonal matrix is block-diagonal on the same blocks). prepare()
// reads omega (kept by pointer: it must outlive the object) and counts;
// the fills then write into the host's arrays of those sizes (colptr p + 1
// starts from 0, rows 0-based and ascending within each column).
class DensePair {
public:
    // False when out of memory.
    bool prepare(index_t p, const double *omega, bool row_major) noexcept;
    index_t omega_nonzeros() const noexcept { return nonzeros_; }
    index_t sigma_entries() const noexcept { return entries_; }
    // comp[v] numbered 1 .. component_count() by first variable.
    const int *components() const noexcept { return layout_.comp.data(); }
    index_t component_count() const noexcept { return layout_.count; }
    template <typename I>
    void omega_csc(I *colptr, I *rows, double *x) const noexcept;
    template <typename I>
    void sigma_csc(const double *sigma, I *colptr, I *rows, double *x) const noexcept;

private:
    const double *omega_ = nullptr;
    bool row_major_ = false;
    index_t nonzeros_ = 0, entries_ = 0;
    Buffer<index_t> column_start_;  // p + 1: omega's column starts
    ComponentLayout layout_;
};

// The groups' sample covariances from their centred data, as R forms them
// (R's crossprod, dsyrk of the upper triangle mirrored, then
// (u / n + u / n) / 2): x[k] column-major rows[k] x p, cov[k] p x p
// column-major, written in place of the cross product; finite[k] whether
// every entry is finite. The cross products run on the calling thread, one
// group after another (a BLAS may take buffer memory for dsyrk, and OpenBLAS
// retries forever on a thread of its own when that memory cannot be had);
// the scaling and mirroring of the groups then run on `threads` threads.
// The BLAS's buffer memory taken on the calling thread before a call's own
// large allocations, and only once the memory is there: a BLAS that takes
// buffer memory for its Cholesky and rank-k updates (OpenBLAS, for every
// call, then keeps it for the calls after) retries a failed request
// forever, so the memory is tried first and its absence is out of memory.
bool blas_buffer_available() noexcept;
// Out of memory (nothing written) when blas_buffer_available() fails.
RunStatus sample_covariances(const double *const *x, const int *rows, const double *n,
                             int p, index_t L, int threads, double *const *cov,
                             int *finite) noexcept;
// The covariance s = cp / n of a cross product cp (p x p), made exactly
// symmetric as R's (s + t(s)) / 2, into cov; whether every entry is finite.
bool covariance_of_crossprod(const double *cp, index_t p, double n, double *cov) noexcept;
// One group's covariance as the Python package forms it: column means in
// long double (R's colMeans), the centred columns' dsyrk mirrored, each
// entry divided by n; x column-major n x p, centred n x p scratch, cov
// p x p, means p.
void centred_covariance(const double *x, int n, int p, double *centred, double *means,
                        double *cov) noexcept;
// Its centring alone: means (long double, R's colMeans) and centred columns.
void centre_columns(const double *x, int n, index_t p, double *centred, double *means) noexcept;

// ---- Conventions of the boundary, named once ------------------------------
// The hosts take their codes and defaults from these (R: vorn_conventions,
// Python: _core.conventions()), never from literals of their own.
struct NamedCode {
    const char *name;
    int value;
};
extern const NamedCode kStatusCodes[7];   // RunStatus
extern const NamedCode kLimitBitCodes[3];  // LimitBits
extern const NamedCode kProgressCodes[4];  // ProgressKind
extern const NamedCode kSolverCodes[2];    // SolverBits
extern const NamedCode kPassStopCodes[6];  // PassStop
// A FitReport as kReportSize integers, in this order.
constexpr int kReportSize = 12;
extern const char *const kReportFields[kReportSize];
void report_values(const FitReport &r, int *out) noexcept;
constexpr int kDefaultMaxSweeps = kMaxSweeps;
constexpr int kDefaultMaxPass = kMaxTruncationPasses;

// The BLAS's own thread count (OpenBLAS, FlexiBLAS, BLIS or MKL, looked up
// in the library that provides dsyrk_, then in the process's global scope):
// returns the current count, or -1 when the BLAS offers no control; with
// wanted >= 1 it is then set to wanted.
int blas_threads(int wanted) noexcept;

// What exact_zeros did: entries set to zero (each pair i < j once), graphs
// left as they were because their new omega was not positive definite;
// ok is false when scratch could not be obtained (nothing changed).
struct ZeroOutcome {
    bool ok = true;
    index_t zeroed = 0;
    index_t kept = 0;
};

// Exact zeros in a fit's L precision matrices: every off-diagonal entry that
// is no edge (|omega_ij| <= edge_tol (d_i d_j), d_i = sqrt|omega_ii|, the
// hosts' edge rule) becomes 0 in both triangles, and where any did, sigma
// becomes the inverse of the new omega. The fit's own iterate (what the
// exported routines return) is the input; a host that needs it keeps a copy.
ZeroOutcome exact_zeros(const GraphMatrices<double> &omega, const GraphMatrices<double> &sigma,
                        index_t L, double edge_tol) noexcept;
// exact_zeros on the row-major stacks omega + b * L p^2, sigma + b * L p^2
// for b = first .. end - 1; false when scratch could not be obtained.
bool exact_zeros_of_blocks(double *omega, double *sigma, index_t first, index_t end, index_t p,
                           index_t L, double edge_tol) noexcept;

}  // namespace vorn

#endif
