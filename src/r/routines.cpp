// .Call routines of the R package over the host interface
// (estimate/host_api.h). Compiled only by the R build (src/Makevars).
//
// Each routine has the same shape. It reads its arguments and allocates every
// R object it returns while no C++ object with a destructor is alive (an R
// allocation failure may long-jump). It then runs the computation in one
// noexcept function with one catch-all, and only after that has returned,
// with every C++ frame gone, does it continue a pending R jump or build the
// result list. Statuses go back to R as numbers; R/native.R turns them into
// errors and warnings.
//
// R is entered from the computation only on the calling thread, by the
// hooks: the interrupt poll (R_CheckUserInterrupt, at most every 10 ms) and
// the progress callback (an R function). Each runs under R_UnwindProtect;
// if it jumps (a user interrupt, an error in the callback), the jump is
// caught in the hook's own frame, the computation is told to stop, and the
// jump is continued with R_ContinueUnwind once the computation has
// returned, so R sees an ordinary interrupt and every scratch buffer has
// been freed by then. Worker threads never call R.
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstring>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "estimate/host_api.h"
#include "kernel/blas_lapack.h"
#include "kernel/rank_correlation.h"
#include "kernel/scratch.h"
#include "kernel/thread_pool.h"

namespace {

using vorn::index_t;
using vorn::RunStatus;

struct Host {
    SEXP token = R_NilValue;      // continuation of a caught jump (protected)
    SEXP progress = R_NilValue;   // R function(kind, index, total, change) or NULL
    bool jumped = false;
    std::chrono::steady_clock::time_point last_poll{};
};

void continue_jump(void *buffer, Rboolean jump) {
    if (jump) std::longjmp(*static_cast<std::jmp_buf *>(buffer), 1);
}

// Runs body under R_UnwindProtect; false (and h->jumped) when R jumped out
// of it. The frame has no C++ objects with destructors, so the long jump
// back into it skips nothing.
bool protected_call(Host *h, SEXP (*body)(void *), void *data) {
    std::jmp_buf buffer;
    if (setjmp(buffer) != 0) {
        h->jumped = true;
        return false;
    }
    R_UnwindProtect(body, data, continue_jump, &buffer, h->token);
    return true;
}

SEXP check_interrupt(void *) {
    R_CheckUserInterrupt();
    return R_NilValue;
}

bool poll_interrupt(void *user) {
    Host *h = static_cast<Host *>(user);
    if (h->jumped) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - h->last_poll < std::chrono::milliseconds(10)) return false;
    h->last_poll = now;
    return !protected_call(h, check_interrupt, nullptr);
}

struct ProgressCall {
    SEXP fn;
    const vorn::ProgressEvent *event;
};

SEXP call_progress(void *data) {
    const ProgressCall *c = static_cast<const ProgressCall *>(data);
    SEXP call = PROTECT(Rf_lang5(c->fn, Rf_ScalarInteger(static_cast<int>(c->event->kind)),
                                 Rf_ScalarReal(static_cast<double>(c->event->index)),
                                 Rf_ScalarReal(static_cast<double>(c->event->total)),
                                 Rf_ScalarReal(c->event->change)));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(1);
    return R_NilValue;
}

void report_progress(void *user, const vorn::ProgressEvent &event) {
    Host *h = static_cast<Host *>(user);
    if (h->jumped || h->progress == R_NilValue) return;
    ProgressCall c{h->progress, &event};
    protected_call(h, call_progress, &c);
}

// The threads argument of a routine: NA or less than one reads as one.
int thread_count(SEXP threads) {
    const int n = Rf_asInteger(threads);
    return n == NA_INTEGER || n < 1 ? 1 : n;
}

vorn::RunContext make_context(Host *h, SEXP threads) {
    vorn::RunContext ctx;
    ctx.threads = thread_count(threads);
    ctx.interrupt = poll_interrupt;
    ctx.progress = report_progress;
    ctx.user = h;
    ctx.skip_idle_refits = true;
    return ctx;
}

// dims = c(p, L, M); pairs 0-based, first, second, ...
vorn::FitProblem make_problem(SEXP covs, SEXP weights, SEXP pairs, SEXP dims, SEXP tau,
                              SEXP tol) {
    const int *d = INTEGER(dims);
    return vorn::FitProblem{TYPEOF(covs) == REALSXP ? REAL(covs) : nullptr,
                            REAL(weights),
                            reinterpret_cast<const GraphPair *>(INTEGER(pairs)),
                            d[0],
                            d[1],
                            d[2],
                            Rf_asReal(tau),
                            Rf_asReal(tol)};
}

SEXP copy_real(SEXP x) {
    SEXP out = Rf_allocVector(REALSXP, XLENGTH(x));
    std::memcpy(REAL(out), REAL(x), static_cast<std::size_t>(XLENGTH(x)) * sizeof(double));
    return out;
}

void put_report(int *to, const vorn::FitReport &r) {
    to[0] = r.sweeps_l1;
    to[1] = r.passes;
    to[2] = r.sweeps_passes;
    to[3] = static_cast<int>(r.limit);
    to[4] = r.components;
}

SEXP named_list(const char **names, SEXP *values, int n) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; ++i) {
        SET_VECTOR_ELT(out, i, values[i]);
        SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
    }
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
}

// A fit's matrices cross as lists of L column-major p x p R matrices; the
// library's row-major stacks live only inside the computation.
struct FitCall {
    vorn::RunContext ctx;
    vorn::FitProblem problem;  // sample_cov is set inside run_fit_call
    double lambda1, lambda2;
    int max_pass;
    bool split;
    const double *const *covs;          // L input matrices
    const double *const *start_omega;   // L, or null: the identity start
    const double *const *start_sigma;   // L (null with start_omega)
    double *const *out[4];              // omega, sigma, omega_l1, sigma_l1: L each
    int *comp;
    vorn::FitReport report;
};

// Rows i0 .. i0 + kTile - 1 of t = the transpose of the p x p matrix m, in
// tiles that stay in cache.
constexpr index_t kTile = 32;
void transpose_band(const double *m, index_t p, double *t, index_t i0) noexcept {
    const index_t i1 = i0 + kTile < p ? i0 + kTile : p;
    for (index_t j0 = 0; j0 < p; j0 += kTile) {
        const index_t j1 = j0 + kTile < p ? j0 + kTile : p;
        for (index_t j = j0; j < j1; ++j)
            for (index_t i = i0; i < i1; ++i) t[i * p + j] = m[j * p + i];
    }
}

// Matrix k < L of the output = the transpose of matrix k of the input
// (from(k), to(k) their data), each band of rows of each matrix a task on
// the pool: pure copies, so any thread count gives the same.
template <typename From, typename To>
void transpose_all(From from, To to, index_t p, index_t L, vorn::ThreadPool &pool) noexcept {
    const index_t bands = (p + kTile - 1) / kTile;
    auto task = [&](index_t q) {
        const index_t k = q / bands;
        transpose_band(from(k), p, to(k), (q % bands) * kTile);
    };
    pool.for_each(L * bands, task);
}

// to = the row-major stack of the L column-major matrices from[k].
void stack_of(const double *const *from, index_t p, index_t L, double *to,
              vorn::ThreadPool &pool) noexcept {
    transpose_all([&](index_t k) { return from[k]; }, [&](index_t k) { return to + k * p * p; },
                  p, L, pool);
}

void unstack(const double *from, index_t p, index_t L, double *const *to,
             vorn::ThreadPool &pool) noexcept {
    transpose_all([&](index_t k) { return from + k * p * p; }, [&](index_t k) { return to[k]; },
                  p, L, pool);
}

template <typename T>
vorn::GraphMatrices<T> r_matrices(T *const *graph, index_t p) {
    vorn::GraphMatrices<T> m;
    m.graph = graph;
    m.p = graph != nullptr ? p : 0;
    return m;
}

// The identity stack of L p x p matrices.
void identity_stack(double *to, index_t p, index_t L) noexcept {
    std::memset(to, 0, static_cast<std::size_t>(L * p * p) * sizeof(double));
    for (index_t k = 0; k < L; ++k)
        for (index_t i = 0; i < p; ++i) to[k * p * p + i * p + i] = 1.0;
}

int run_fit_call(FitCall &c) noexcept {
    try {
        const index_t p = c.problem.p, L = c.problem.L, n = L * p * p;
        if (c.split) {
            // A fit that splits reads and writes the R matrices themselves,
            // block by block: no stack of the whole problem is made.
            vorn::SplitMatrices m;
            m.cov = r_matrices(c.covs, p);
            m.start_omega = r_matrices(c.start_omega, p);
            m.start_sigma = r_matrices(c.start_sigma, p);
            m.omega = r_matrices(c.out[0], p);
            m.sigma = r_matrices(c.out[1], p);
            m.omega_l1 = r_matrices(c.out[2], p);
            m.sigma_l1 = r_matrices(c.out[3], p);
            bool whole = true;
            const RunStatus s = vorn::split_fit_in_place(c.ctx, c.problem, c.lambda1, c.lambda2,
                                                         c.max_pass, m, c.comp, &c.report, &whole);
            if (!whole || (s != RunStatus::converged && s != RunStatus::limit_reached))
                return static_cast<int>(s);
            // A single component: the whole fit, as split_fit does then.
        }
        vorn::Buffer<double> work(5 * n);
        if (!work.ok()) return static_cast<int>(RunStatus::out_of_memory);
        double *cov = work.data(), *om = cov + n, *si = om + n, *om1 = si + n, *si1 = om1 + n;
        {
            vorn::ThreadPool pool(c.ctx.threads);
            stack_of(c.covs, p, L, cov, pool);
            if (c.start_omega != nullptr) {
                stack_of(c.start_omega, p, L, om1, pool);
                stack_of(c.start_sigma, p, L, si1, pool);
            } else {
                identity_stack(om1, p, L);
                identity_stack(si1, p, L);
            }
        }
        c.problem.sample_cov = cov;
        const RunStatus s = vorn::fit(c.ctx, c.problem, c.lambda1, c.lambda2, c.max_pass, om,
                                      si, om1, si1, &c.report);
        if (s == RunStatus::converged || s == RunStatus::limit_reached) {
            const double *parts[4] = {om, si, om1, si1};
            vorn::ThreadPool pool(c.ctx.threads);
            for (int q = 0; q < 4; ++q) unstack(parts[q], p, L, c.out[q], pool);
        }
        return static_cast<int>(s);
    } catch (...) {
        return static_cast<int>(RunStatus::out_of_memory);
    }
}

// A list of L new p x p matrices sharing one dimnames list, named by
// groups (or unnamed); their data pointers go to ptr.
SEXP matrix_list(index_t p, index_t L, SEXP dimnames, SEXP groups, double **ptr) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, L));
    for (index_t k = 0; k < L; ++k) {
        SEXP m = Rf_allocMatrix(REALSXP, static_cast<int>(p), static_cast<int>(p));
        SET_VECTOR_ELT(out, k, m);
        if (dimnames != R_NilValue) Rf_setAttrib(m, R_DimNamesSymbol, dimnames);
        ptr[k] = REAL(m);
    }
    if (groups != R_NilValue) Rf_setAttrib(out, R_NamesSymbol, groups);
    UNPROTECT(1);
    return out;
}

struct PathCall {
    vorn::RunContext ctx;
    vorn::FitProblem problem;
    const double *grid1, *grid2;
    index_t N1, N2;
    vorn::PathOptions options;
    double *omega, *sigma, *omega_l1, *sigma_l1;
    int *reports;  // 5 per grid point
    index_t done;
};

int run_path_call(PathCall &c) noexcept {
    try {
        const index_t G = c.N1 * c.N2 * c.options.ntau;
        vorn::Buffer<vorn::FitReport> reports(G > 0 ? G : 1);
        if (!reports.ok()) return static_cast<int>(RunStatus::out_of_memory);
        for (index_t g = 0; g < G; ++g) reports[g] = vorn::FitReport{};
        const RunStatus s =
            vorn::path(c.ctx, c.problem, c.grid1, c.N1, c.grid2, c.N2, c.options, c.omega,
                       c.sigma, c.omega_l1, c.sigma_l1, reports.data(), &c.done);
        for (index_t g = 0; g < G; ++g) put_report(c.reports + 5 * g, reports[g]);
        return static_cast<int>(s);
    } catch (...) {
        return static_cast<int>(RunStatus::out_of_memory);
    }
}

// Rank correlations and normal scores (kernel/rank_correlation.h): the
// run of the host's context.
static_assert(static_cast<int>(vorn::RankStatus::interrupted) ==
                      static_cast<int>(RunStatus::interrupted) &&
                  static_cast<int>(vorn::RankStatus::out_of_memory) ==
                      static_cast<int>(RunStatus::out_of_memory),
              "rank statuses reach R as host statuses");

vorn::RankRun rank_run(Host *h, SEXP threads) {
    const vorn::RunContext ctx = make_context(h, threads);
    return vorn::RankRun{ctx.threads, ctx.interrupt, ctx.user};
}

// Runs compute(run, result) on a new n x p or p x p matrix (x is n x p)
// and returns list(status, <name> = the matrix), continuing an R jump
// caught by the interrupt poll once it has returned.
template <typename Compute>
SEXP rank_call(SEXP x, bool square, const char *name, SEXP threads, Compute compute) {
    Host h;
    h.token = PROTECT(R_MakeUnwindCont());
    const int n = Rf_nrows(x), p = Rf_ncols(x);
    SEXP result = PROTECT(Rf_allocMatrix(REALSXP, square ? p : n, p));
    const vorn::RankStatus s = compute(rank_run(&h, threads), REAL(result));
    if (h.jumped) R_ContinueUnwind(h.token);
    SEXP st = PROTECT(Rf_ScalarInteger(static_cast<int>(s)));
    const char *names[] = {"status", name};
    SEXP values[] = {st, result};
    SEXP out = named_list(names, values, 2);
    UNPROTECT(3);
    return out;
}

}  // namespace

extern "C" {

// .Call(C_vorn_fit, covs, start_omega, start_sigma (lists of L p x p
//       matrices; both start lists NULL: the identity start), lambda1,
//       lambda2, tau, pairs, weights, dims, tol, max_pass, threads, split,
//       progress, vars, groups):
// list(status, omega, sigma, omega_l1, sigma_l1 (lists of L matrices with
//      dimnames list(vars, vars) unless vars is NULL, named by groups),
//      report = c(sweeps_l1, passes, sweeps_passes, limit, components),
//      components (integer p; with split only)).
SEXP vorn_r_fit(SEXP covs, SEXP start_omega, SEXP start_sigma, SEXP lambda1, SEXP lambda2,
                SEXP tau, SEXP pairs, SEXP weights, SEXP dims, SEXP tol, SEXP max_pass,
                SEXP threads, SEXP split, SEXP progress, SEXP vars, SEXP groups) {
    Host h;
    h.token = PROTECT(R_MakeUnwindCont());
    h.progress = progress;
    const bool do_split = Rf_asLogical(split) == TRUE;
    const index_t p = INTEGER(dims)[0], L = INTEGER(dims)[1];
    SEXP dimnames = R_NilValue;
    if (vars != R_NilValue) {
        dimnames = Rf_allocVector(VECSXP, 2);
        SET_VECTOR_ELT(dimnames, 0, vars);
        SET_VECTOR_ELT(dimnames, 1, vars);
    }
    PROTECT(dimnames);
    // Pointers to the matrices' data: 3 inputs and 4 outputs, L each.
    SEXP pointers = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(7 * L * sizeof(double *))));
    double **ptr = reinterpret_cast<double **>(RAW(pointers));
    SEXP inputs[3] = {covs, start_omega, start_sigma};
    for (int q = 0; q < 3; ++q)
        for (index_t k = 0; k < L; ++k)
            ptr[q * L + k] = inputs[q] == R_NilValue ? nullptr : REAL(VECTOR_ELT(inputs[q], k));
    SEXP outputs[4];
    for (int q = 0; q < 4; ++q) {
        outputs[q] = matrix_list(p, L, dimnames, groups, ptr + (3 + q) * L);
        PROTECT(outputs[q]);
    }
    SEXP report = PROTECT(Rf_allocVector(INTSXP, 5));
    SEXP comp = PROTECT(Rf_allocVector(INTSXP, do_split ? p : 0));
    FitCall c{make_context(&h, threads),
              make_problem(covs, weights, pairs, dims, tau, tol),
              Rf_asReal(lambda1),
              Rf_asReal(lambda2),
              Rf_asInteger(max_pass),
              do_split,
              ptr,
              start_omega == R_NilValue ? nullptr : ptr + L,
              start_omega == R_NilValue ? nullptr : ptr + 2 * L,
              {ptr + 3 * L, ptr + 4 * L, ptr + 5 * L, ptr + 6 * L},
              do_split ? INTEGER(comp) : nullptr,
              vorn::FitReport{}};
    const int status = run_fit_call(c);
    if (h.jumped) R_ContinueUnwind(h.token);
    put_report(INTEGER(report), c.report);
    SEXP st = PROTECT(Rf_ScalarInteger(status));
    const char *names[] = {"status", "omega", "sigma", "omega_l1", "sigma_l1", "report",
                           "components"};
    SEXP values[] = {st, outputs[0], outputs[1], outputs[2], outputs[3], report, comp};
    SEXP out = named_list(names, values, 7);
    UNPROTECT(10);  // token, dimnames, pointers, 4 outputs, report, comp, status
    return out;
}

// .Call(C_vorn_path, covs, start_omega, start_sigma, lambda1_grid,
//       lambda2_grid, tau (one or more levels), pairs, weights, dims, tol,
//       max_pass, threads, split, max_edges, edge_tol, progress):
// list(status, omega, sigma (one stack per level and grid point, level
//      outer), omega_l1, sigma_l1 (one stack per grid point), reports
//      (5 x levels * points integer matrix, as for a fit), done (points of
//      the first level; the others have the whole rows of those)).
SEXP vorn_r_path(SEXP covs, SEXP start_omega, SEXP start_sigma, SEXP grid1, SEXP grid2,
                 SEXP tau, SEXP pairs, SEXP weights, SEXP dims, SEXP tol, SEXP max_pass,
                 SEXP threads, SEXP split, SEXP max_edges, SEXP edge_tol, SEXP progress) {
    Host h;
    h.token = PROTECT(R_MakeUnwindCont());
    h.progress = progress;
    const R_xlen_t block = XLENGTH(covs);
    const R_xlen_t N1 = XLENGTH(grid1), N2 = XLENGTH(grid2), G = N1 * N2,
                   T = XLENGTH(tau);
    SEXP omega = PROTECT(Rf_allocVector(REALSXP, T * G * block));
    SEXP sigma = PROTECT(Rf_allocVector(REALSXP, T * G * block));
    SEXP omega_l1 = PROTECT(Rf_allocVector(REALSXP, G * block));
    SEXP sigma_l1 = PROTECT(Rf_allocVector(REALSXP, G * block));
    SEXP reports = PROTECT(Rf_allocMatrix(INTSXP, 5, static_cast<int>(T * G)));
    std::memcpy(REAL(omega_l1), REAL(start_omega), static_cast<std::size_t>(block) * 8);
    std::memcpy(REAL(sigma_l1), REAL(start_sigma), static_cast<std::size_t>(block) * 8);
    std::memset(INTEGER(reports), 0, static_cast<std::size_t>(5 * T * G) * sizeof(int));
    PathCall c{make_context(&h, threads),
               make_problem(covs, weights, pairs, dims, tau, tol),
               REAL(grid1),
               REAL(grid2),
               N1,
               N2,
               vorn::PathOptions{},
               REAL(omega),
               REAL(sigma),
               REAL(omega_l1),
               REAL(sigma_l1),
               INTEGER(reports),
               0};
    c.options.max_pass = Rf_asInteger(max_pass);
    c.options.split = Rf_asLogical(split) == TRUE;
    c.options.max_edges = Rf_asReal(max_edges);
    c.options.edge_tol = Rf_asReal(edge_tol);
    c.options.taus = REAL(tau);
    c.options.ntau = T;
    const int status = run_path_call(c);
    if (h.jumped) R_ContinueUnwind(h.token);
    SEXP st = PROTECT(Rf_ScalarInteger(status));
    SEXP done = PROTECT(Rf_ScalarReal(static_cast<double>(c.done)));
    const char *names[] = {"status", "omega", "sigma", "omega_l1", "sigma_l1", "reports",
                           "done"};
    SEXP values[] = {st, omega, sigma, omega_l1, sigma_l1, reports, done};
    SEXP out = named_list(names, values, 7);
    UNPROTECT(8);
    return out;
}

// .Call(C_vorn_screen, rule (0 sorted, 1 subset), covs, lambda1, lambda2,
//       weights, dims): list(status, screen_ind) on the rules' own scale.
SEXP vorn_r_screen(SEXP rule, SEXP covs, SEXP lambda1, SEXP lambda2, SEXP weights,
                   SEXP dims) {
    const int p = INTEGER(dims)[0], L = INTEGER(dims)[1];
    SEXP ind = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(p) * p));
    std::memset(INTEGER(ind), 0, static_cast<std::size_t>(XLENGTH(ind)) * sizeof(int));
    int status;
    {
        vorn::RunContext ctx;
        status = static_cast<int>(vorn::screen(
            ctx, Rf_asInteger(rule) == 1 ? vorn::ScreenRule::subset_sum
                                         : vorn::ScreenRule::sorted_mean,
            INTEGER(ind), REAL(covs), Rf_asReal(lambda1), Rf_asReal(lambda2), REAL(weights),
            p, L));
    }
    SEXP st = PROTECT(Rf_ScalarInteger(status));
    const char *names[] = {"status", "screen_ind"};
    SEXP values[] = {st, ind};
    SEXP out = named_list(names, values, 2);
    UNPROTECT(2);
    return out;
}

// .Call(C_vorn_edges, omega (list of p x p matrices), edge_tol, threads):
// for each matrix the edges i < j, |m_ij| > edge_tol * (d_i * d_j) with
// d = sqrt(|diag(m)|) (R's edge_pattern; a NaN compares false), as an
// integer matrix with columns i, j (1-based), ordered by i, then j.
// Two passes over the upper triangle, column by column: the edges per row,
// then each edge at its row's next slot, so no p x p temporary is made.
// The matrices are shared out over the threads, each pass of each matrix a
// task of its own; R objects are made between the passes, on this thread.
SEXP vorn_r_edges(SEXP omega, SEXP edge_tol, SEXP threads) {
    const R_xlen_t L = XLENGTH(omega);
    const double tol = Rf_asReal(edge_tol);
    const int nthreads = thread_count(threads);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, L));
    SEXP cols = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(cols, 0, Rf_mkChar("i"));
    SET_STRING_ELT(cols, 1, Rf_mkChar("j"));
    // Per matrix: its side, data, the scales d, the next slot of each row
    // (first the row's count), the edge count and the result's columns.
    SEXP info = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP sides = Rf_allocVector(REALSXP, L);
    SET_VECTOR_ELT(info, 0, sides);
    SEXP scratch = Rf_allocVector(VECSXP, L);
    SET_VECTOR_ELT(info, 1, scratch);
    SEXP slots = Rf_allocVector(VECSXP, L);
    SET_VECTOR_ELT(info, 2, slots);
    SEXP pointers = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(5 * L * sizeof(void *))));
    void **ptr = reinterpret_cast<void **>(RAW(pointers));
    for (R_xlen_t k = 0; k < L; ++k) {
        SEXP m = VECTOR_ELT(omega, k);
        const R_xlen_t p = Rf_nrows(m);
        REAL(sides)[k] = static_cast<double>(p);
        SET_VECTOR_ELT(scratch, k, Rf_allocVector(REALSXP, p));
        SET_VECTOR_ELT(slots, k, Rf_allocVector(INTSXP, p));
        ptr[k] = REAL(m);
        ptr[L + k] = REAL(VECTOR_ELT(scratch, k));
        ptr[2 * L + k] = INTEGER(VECTOR_ELT(slots, k));
        ptr[3 * L + k] = nullptr;  // the result's first column, after the count
    }
    SEXP totals = PROTECT(Rf_allocVector(REALSXP, L));
    double *count_of = REAL(totals);
    const double *side = REAL(sides);
    auto count = [&](index_t k) noexcept {
        const R_xlen_t p = static_cast<R_xlen_t>(side[k]);
        const double *a = static_cast<const double *>(ptr[k]);
        double *d = static_cast<double *>(ptr[L + k]);
        int *at = static_cast<int *>(ptr[2 * L + k]);
        for (R_xlen_t i = 0; i < p; ++i) {
            d[i] = std::sqrt(std::fabs(a[i + i * p]));
            at[i] = 0;
        }
        R_xlen_t total = 0;
        for (R_xlen_t j = 1; j < p; ++j) {
            const double *col = a + j * p;
            for (R_xlen_t i = 0; i < j; ++i)
                if (std::fabs(col[i]) > tol * (d[i] * d[j])) ++at[i];
        }
        for (R_xlen_t i = 0; i < p; ++i) {
            const int c = at[i];
            at[i] = static_cast<int>(total);
            total += c;
        }
        count_of[k] = static_cast<double>(total);
    };
    auto fill = [&](index_t k) noexcept {
        const R_xlen_t p = static_cast<R_xlen_t>(side[k]);
        const double *a = static_cast<const double *>(ptr[k]);
        const double *d = static_cast<const double *>(ptr[L + k]);
        int *at = static_cast<int *>(ptr[2 * L + k]);
        const R_xlen_t total = static_cast<R_xlen_t>(count_of[k]);
        int *ei = static_cast<int *>(ptr[3 * L + k]), *ej = ei + total;
        for (R_xlen_t j = 1; j < p; ++j) {
            const double *col = a + j * p;
            for (R_xlen_t i = 0; i < j; ++i)
                if (std::fabs(col[i]) > tol * (d[i] * d[j])) {
                    const int slot = at[i]++;
                    ei[slot] = static_cast<int>(i + 1);
                    ej[slot] = static_cast<int>(j + 1);
                }
        }
    };
    const int workers = static_cast<int>(nthreads < L ? nthreads : (L > 0 ? L : 1));
    {
        vorn::ThreadPool pool(workers);
        pool.for_each(L, count);
    }
    for (R_xlen_t k = 0; k < L; ++k) {
        SEXP e = Rf_allocMatrix(INTSXP, static_cast<int>(count_of[k]), 2);
        SET_VECTOR_ELT(out, k, e);
        ptr[3 * L + k] = INTEGER(e);
        SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(dn, 1, cols);
        Rf_setAttrib(e, R_DimNamesSymbol, dn);
        UNPROTECT(1);
    }
    {
        vorn::ThreadPool pool(workers);
        pool.for_each(L, fill);
    }
    UNPROTECT(5);  // out, cols, info, pointers, totals
    return out;
}

// .Call(C_vorn_sample_cov, cp, n): the covariance from the cross-product cp
// of the centred data, s = cp / n made exactly symmetric, computed as R's
// (s + t(s)) / 2 entry by entry, in one new matrix:
// list(cov, finite (whether every entry is finite)).
SEXP vorn_r_sample_cov(SEXP cp, SEXP n) {
    const R_xlen_t p = Rf_nrows(cp);
    const double nd = Rf_asReal(n);
    const double *c = REAL(cp);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(p), static_cast<int>(p)));
    double *s = REAL(out);
    bool finite = true;
    // In tiles, so that the transposed reads stay in cache.
    constexpr R_xlen_t tile = 32;
    for (R_xlen_t j0 = 0; j0 < p; j0 += tile)
        for (R_xlen_t i0 = 0; i0 < p; i0 += tile) {
            const R_xlen_t j1 = j0 + tile < p ? j0 + tile : p;
            const R_xlen_t i1 = i0 + tile < p ? i0 + tile : p;
            for (R_xlen_t j = j0; j < j1; ++j)
                for (R_xlen_t i = i0; i < i1; ++i) {
                    const double v = (c[i + j * p] / nd + c[j + i * p] / nd) / 2;
                    s[i + j * p] = v;
                    finite = finite && std::isfinite(v);
                }
        }
    SEXP ok = PROTECT(Rf_ScalarLogical(finite ? TRUE : FALSE));
    const char *names[] = {"cov", "finite"};
    SEXP values[] = {out, ok};
    SEXP res = named_list(names, values, 2);
    UNPROTECT(2);
    return res;
}

// .Call(C_vorn_sample_covs, centred (list of L finite n_k x p matrices of
// centred data), n (L doubles), threads): list(covs, finite (L logicals)),
// group k as vorn_sample_cov(crossprod(centred[[k]]), n[k]) with R's
// crossprod of finite data (matprod "default" or "blas": dsyrk of the upper
// triangle, mirrored), computed in the new matrix itself, so that no cross
// product is kept beside it. The groups run on the threads, each dsyrk as
// R would call it (the caller holds the BLAS at one thread).
SEXP vorn_r_sample_covs(SEXP centred, SEXP n, SEXP threads) {
    const R_xlen_t L = XLENGTH(centred);
    const int p = Rf_ncols(VECTOR_ELT(centred, 0));
    SEXP covs = PROTECT(Rf_allocVector(VECSXP, L));
    SEXP finite = PROTECT(Rf_allocVector(LGLSXP, L));
    SEXP pointers = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(2 * L * sizeof(double *))));
    double **ptr = reinterpret_cast<double **>(RAW(pointers));
    for (R_xlen_t k = 0; k < L; ++k) {
        SEXP m = Rf_allocMatrix(REALSXP, p, p);
        SET_VECTOR_ELT(covs, k, m);
        ptr[k] = REAL(m);
        ptr[L + k] = REAL(VECTOR_ELT(centred, k));
    }
    // Rows of each group (read before any thread starts: no R calls there).
    SEXP rows = PROTECT(Rf_allocVector(INTSXP, L));
    for (R_xlen_t k = 0; k < L; ++k) INTEGER(rows)[k] = Rf_nrows(VECTOR_ELT(centred, k));
    const int *nr = INTEGER(rows);
    const double *nd = REAL(n);
    int *ok = LOGICAL(finite);
    const int nthreads = thread_count(threads);
    auto group = [&](index_t k) noexcept {
        double *z = ptr[k];
        const double *x = ptr[L + k];
        const double one = 1.0, zero = 0.0, d = nd[k];
        dsyrk_("U", "T", &p, &nr[k], &one, x, &nr[k], &zero, z, &p, 1, 1);
        // Entry (i, j) and (j, i) from the upper one u: crossprod mirrors u,
        // so (s + t(s)) / 2 of s = cp / n is (u / n + u / n) / 2. In tiles,
        // so that the mirrored writes stay in cache.
        bool all_finite = true;
        constexpr index_t tile = 32;
        for (index_t j0 = 0; j0 < p; j0 += tile)
            for (index_t i0 = 0; i0 <= j0; i0 += tile) {
                const index_t j1 = j0 + tile < p ? j0 + tile : p;
                const index_t i1 = i0 + tile < p ? i0 + tile : p;
                for (index_t j = j0; j < j1; ++j)
                    for (index_t i = i0; i < i1 && i <= j; ++i) {
                        const double u = z[i + j * p];
                        const double v = (u / d + u / d) / 2;
                        z[i + j * p] = v;
                        z[j + i * p] = v;
                        all_finite = all_finite && std::isfinite(v);
                    }
            }
        ok[k] = all_finite ? TRUE : FALSE;
    };
    {
        vorn::ThreadPool pool(static_cast<int>(nthreads < L ? nthreads : L));
        pool.for_each(L, group);
    }
    const char *names[] = {"covs", "finite"};
    SEXP values[] = {covs, finite};
    SEXP res = named_list(names, values, 2);
    UNPROTECT(4);
    return res;
}

// ---- Rank correlations and normal scores (kernel/rank_correlation.h) ----

// .Call(C_vorn_rank_correlation, x (finite n x p double matrix, n >= 2),
//       method (0 Kendall's tau-b, 1 Spearman's rho), skeptic, threads):
// list(status, cor (p x p; with skeptic the nonparanormal transform)).
SEXP vorn_r_rank_correlation(SEXP x, SEXP method, SEXP skeptic, SEXP threads) {
    const vorn::RankMethod m =
        Rf_asInteger(method) == 1 ? vorn::RankMethod::spearman : vorn::RankMethod::kendall;
    const bool transform = Rf_asLogical(skeptic) == TRUE;
    return rank_call(x, true, "cor", threads, [&](const vorn::RankRun &run, double *out) {
        return vorn::rank_correlation(REAL(x), Rf_nrows(x), Rf_ncols(x), m, transform, run, out);
    });
}

// .Call(C_vorn_normal_scores, x (finite n x p double matrix, n >= 2), table
//       (2n - 1 scores of the ranks 1, 1.5, ..., n), threads):
// list(status, scores (n x p, each column over its standard deviation)).
SEXP vorn_r_normal_scores(SEXP x, SEXP table, SEXP threads) {
    return rank_call(x, false, "scores", threads, [&](const vorn::RankRun &run, double *z) {
        return vorn::normal_scores(REAL(x), Rf_nrows(x), Rf_ncols(x), REAL(table), run, z);
    });
}

// .Call(C_vorn_fail_allocation_after, n): with the allocation-failure hook
// built in (VORN_FAULT_INJECTION), the n-th scratch allocation from now
// fails (0 disables) and TRUE is returned; otherwise FALSE.
SEXP vorn_r_fail_allocation_after(SEXP n) {
#ifdef VORN_FAULT_INJECTION
    vorn::fail_allocation_after(static_cast<long>(Rf_asInteger(n)));
    return Rf_ScalarLogical(TRUE);
#else
    (void)n;
    return Rf_ScalarLogical(FALSE);
#endif
}

}  // extern "C"
