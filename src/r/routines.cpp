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
// hooks: the interrupt poll (R_CheckUserInterrupt, at most every
// vorn::kInterruptIntervalMs) and
// the progress callback (an R function). Each runs under R_UnwindProtect;
// if it jumps (a user interrupt, an error in the callback), the jump is
// caught in the hook's own frame, the computation is told to stop, and the
// jump is continued with R_ContinueUnwind once the computation has
// returned, so R sees an ordinary interrupt and every scratch buffer has
// been freed by then. Worker threads never call R.
#include <chrono>
#include <cmath>
#include <climits>
#include <cstdint>
#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "estimate/host_api.h"
#include "kernel/rank_correlation.h"
#include "kernel/scratch.h"

namespace {

using vorn::index_t;
using vorn::RunStatus;

struct Host {
    SEXP token = R_NilValue;      // continuation of a caught jump (protected)
    SEXP progress = R_NilValue;   // R function(kind, index, total, change) or NULL
    bool jumped = false;
    vorn::InterruptThrottle throttle;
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
    if (!h->throttle.due()) return false;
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
    ctx.row_warm_starts = true;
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

constexpr int kReportSize = vorn::kReportSize;

// The names of a report's kReportSize integers (vorn::kReportFields).
SEXP report_names() {
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, kReportSize));
    for (int i = 0; i < kReportSize; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(vorn::kReportFields[i]));
    UNPROTECT(1);
    return nm;
}

// A named integer vector of codes.
SEXP named_codes(const vorn::NamedCode *codes, int n) {
    SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; ++i) {
        INTEGER(out)[i] = codes[i].value;
        SET_STRING_ELT(nm, i, Rf_mkChar(codes[i].name));
    }
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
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

// A fit's matrices cross as lists of L column-major p x p R matrices
// (vorn::fit_matrices reads and writes them).
struct FitCall {
    vorn::RunContext ctx;
    vorn::FitProblem problem;  // sample_cov unused: covs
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

template <typename T>
vorn::GraphMatrices<T> r_matrices(T *const *graph, index_t p) {
    vorn::GraphMatrices<T> m;
    m.graph = graph;
    m.p = graph != nullptr ? p : 0;
    return m;
}

int run_fit_call(FitCall &c) noexcept {
    const index_t p = c.problem.p;
    vorn::SplitMatrices m;
    m.cov = r_matrices(c.covs, p);
    m.start_omega = r_matrices(c.start_omega, p);
    m.start_sigma = r_matrices(c.start_sigma, p);
    m.omega = r_matrices(c.out[0], p);
    m.sigma = r_matrices(c.out[1], p);
    m.omega_l1 = r_matrices(c.out[2], p);
    m.sigma_l1 = r_matrices(c.out[3], p);
    return static_cast<int>(vorn::fit_matrices(c.ctx, c.problem, c.lambda1, c.lambda2,
                                               c.max_pass, c.split, m, c.comp, &c.report));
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
    int *reports;  // kReportSize per grid point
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
        for (index_t g = 0; g < G; ++g) vorn::report_values(reports[g], c.reports + kReportSize * g);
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

// The fit from data: the DataFit lives behind an external pointer whose
// finalizer frees it, so that an R allocation that jumps while the CSC
// vectors are made leaks nothing.
struct DataCall {
    vorn::RunContext ctx;
    vorn::DataProblem problem;
    double lambda1, lambda2, edge_tol;
    int max_pass;
    vorn::DataFit *fit;
};

void free_data_fit(SEXP holder) {
    delete static_cast<vorn::DataFit *>(R_ExternalPtrAddr(holder));
    R_ClearExternalPtr(holder);
}

int run_data_call(DataCall &c) noexcept {
    return static_cast<int>(vorn::fit_data(c.ctx, c.problem, c.lambda1, c.lambda2, c.max_pass,
                                           c.edge_tol, *c.fit));
}

// Group k's result as list(i, p, x, Dim): the slots of a dgCMatrix (i and p
// 0-based), or NULL when its entries do not fit R's integer indices.
SEXP csc_of(const vorn::DataFit &fit, vorn::DataResult which, index_t k) {
    const index_t p = fit.p(), nz = fit.nonzeros(which, k);
    if (nz > INT_MAX) return R_NilValue;
    SEXP i = PROTECT(Rf_allocVector(INTSXP, nz));
    SEXP cp = PROTECT(Rf_allocVector(INTSXP, p + 1));
    SEXP x = PROTECT(Rf_allocVector(REALSXP, nz));
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = INTEGER(dim)[1] = static_cast<int>(p);
    fit.csc(which, k, INTEGER(cp), INTEGER(i), REAL(x));
    const char *names[] = {"i", "p", "x", "Dim"};
    SEXP values[] = {i, cp, x, dim};
    SEXP out = named_list(names, values, 4);
    UNPROTECT(4);
    return out;
}

void free_sparse_blocks(SEXP holder) {
    delete static_cast<vorn::SparseBlocks *>(R_ExternalPtrAddr(holder));
    R_ClearExternalPtr(holder);
}

// Pointers to the REAL data of a list's L vectors, in raw memory that R
// owns (protected by the caller).
SEXP real_pointers(SEXP list, index_t L, const double ***out) {
    SEXP raw = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(L * sizeof(double *)));
    const double **ptr = reinterpret_cast<const double **>(RAW(raw));
    for (index_t k = 0; k < L; ++k) ptr[k] = REAL(VECTOR_ELT(list, k));
    *out = ptr;
    return raw;
}

}  // namespace

extern "C" {

// .Call(C_vorn_fit, covs, start_omega, start_sigma (lists of L p x p
//       matrices; both start lists NULL: the identity start), lambda1,
//       lambda2, tau, pairs, weights, dims, tol, max_pass, threads, split,
//       progress, vars, groups, solve_to_tol, covariance_lasso (TRUE:
//       independent graphs by the covariance lasso)):
// list(status, omega, sigma, omega_l1, sigma_l1 (lists of L matrices with
//      dimnames list(vars, vars) unless vars is NULL, named by groups),
//      report = c(sweeps_l1 =, passes =, sweeps_passes =, limit =,
//      components =, check_graph =, check_variable =, multiplier_limits =,
//      descent_limits =), named by vorn::kReportFields (where the result
//      check failed: graph, variable, 0-based, -1 when it passed; column
//      solves stopped at an inner limit),
//      components (integer p; with split only)).
SEXP vorn_r_fit(SEXP covs, SEXP start_omega, SEXP start_sigma, SEXP lambda1, SEXP lambda2,
                SEXP tau, SEXP pairs, SEXP weights, SEXP dims, SEXP tol, SEXP max_pass,
                SEXP threads, SEXP split, SEXP progress, SEXP vars, SEXP groups,
                SEXP solve_to_tol, SEXP covariance_lasso) {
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
    SEXP report = PROTECT(Rf_allocVector(INTSXP, kReportSize));
    Rf_setAttrib(report, R_NamesSymbol, report_names());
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
    c.ctx.solve_to_tol = Rf_asLogical(solve_to_tol) == TRUE;
    c.ctx.covariance_lasso = Rf_asLogical(covariance_lasso) == TRUE;
    const int status = run_fit_call(c);
    if (h.jumped) R_ContinueUnwind(h.token);
    vorn::report_values(c.report, INTEGER(report));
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
//       max_pass, threads, split, max_edges, edge_tol, progress,
//       covariance_lasso (as C_vorn_fit's), exact_zeros (TRUE: the column
//       solves follow tol and every returned block, and every warm start,
//       has exact zeros by the edge rule at edge_tol), whole_first_row
//       (FALSE: the max_edges stop ends the first row too, for calls that
//       continue a grid)):
// list(status, omega, sigma (one stack per level and grid point, level
//      outer), omega_l1, sigma_l1 (one stack per grid point), reports
//      (kReportSize x levels * points integer matrix, rows named as a
//      fit's report), done (points of
//      the first level; the others have the whole rows of those)).
SEXP vorn_r_path(SEXP covs, SEXP start_omega, SEXP start_sigma, SEXP grid1, SEXP grid2,
                 SEXP tau, SEXP pairs, SEXP weights, SEXP dims, SEXP tol, SEXP max_pass,
                 SEXP threads, SEXP split, SEXP max_edges, SEXP edge_tol, SEXP progress,
                 SEXP covariance_lasso, SEXP exact_zeros, SEXP whole_first_row) {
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
    SEXP reports = PROTECT(Rf_allocMatrix(INTSXP, kReportSize, static_cast<int>(T * G)));
    {
        SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(dn, 0, report_names());
        Rf_setAttrib(reports, R_DimNamesSymbol, dn);
        UNPROTECT(1);
    }
    std::memcpy(REAL(omega_l1), REAL(start_omega), static_cast<std::size_t>(block) * 8);
    std::memcpy(REAL(sigma_l1), REAL(start_sigma), static_cast<std::size_t>(block) * 8);
    std::memset(INTEGER(reports), 0, static_cast<std::size_t>(kReportSize * T * G) * sizeof(int));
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
    c.ctx.covariance_lasso = Rf_asLogical(covariance_lasso) == TRUE;
    c.ctx.solve_to_tol = c.options.exact_zeros = Rf_asLogical(exact_zeros) == TRUE;
    c.options.max_pass = Rf_asInteger(max_pass);
    c.options.split = Rf_asLogical(split) == TRUE;
    c.options.max_edges = Rf_asReal(max_edges);
    c.options.whole_first_row = Rf_asLogical(whole_first_row) != FALSE;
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

// The pointers to the groups' data x and factors scale (NULL: none) and
// their row counts (returned), three objects left protected for the caller.
SEXP data_inputs(SEXP x, SEXP scale, index_t L, const double ***xs, const double ***scales) {
    PROTECT(real_pointers(x, L, xs));
    PROTECT(scale == R_NilValue ? R_NilValue : real_pointers(scale, L, scales));
    SEXP rows = PROTECT(Rf_allocVector(INTSXP, L));
    for (index_t k = 0; k < L; ++k) INTEGER(rows)[k] = Rf_nrows(VECTOR_ELT(x, k));
    return rows;
}

// .Call(C_vorn_fit_data, x (list of L centred n_k x p matrices), divisor
//       (L), scale (NULL, or list of L p factors: standardised entries),
//       lambda1, lambda2, tau, pairs, weights, dims, tol, max_pass, threads,
//       progress, edge_tol (negative: no exact zeros), solve_to_tol,
//       covariance_lasso (as C_vorn_fit's)):
// list(status, omega, sigma, omega_l1, sigma_l1 (lists of L list(i, p, x,
//      Dim), the CSC slots; NULL where the fit failed), report (as
//      vorn_fit's), components (integer p)).
SEXP vorn_r_fit_data(SEXP x, SEXP divisor, SEXP scale, SEXP lambda1, SEXP lambda2, SEXP tau,
                     SEXP pairs, SEXP weights, SEXP dims, SEXP tol, SEXP max_pass,
                     SEXP threads, SEXP progress, SEXP edge_tol, SEXP solve_to_tol,
                     SEXP covariance_lasso) {
    Host h;
    h.token = PROTECT(R_MakeUnwindCont());
    h.progress = progress;
    const int *d = INTEGER(dims);
    const index_t p = d[0], L = d[1];
    const double **xs = nullptr, **scales = nullptr;
    SEXP rows = data_inputs(x, scale, L, &xs, &scales);  // three protected
    SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(holder, free_data_fit, TRUE);
    SEXP report = PROTECT(Rf_allocVector(INTSXP, kReportSize));
    Rf_setAttrib(report, R_NamesSymbol, report_names());
    vorn::DataFit *fit = new (std::nothrow) vorn::DataFit;
    R_SetExternalPtrAddr(holder, fit);
    int status = static_cast<int>(RunStatus::out_of_memory);
    DataCall c{make_context(&h, threads),
               vorn::DataProblem{xs, INTEGER(rows), REAL(divisor), scales, REAL(weights),
                                 reinterpret_cast<const GraphPair *>(INTEGER(pairs)), p, L,
                                 d[2], Rf_asReal(tau), Rf_asReal(tol)},
               Rf_asReal(lambda1),
               Rf_asReal(lambda2),
               Rf_asReal(edge_tol),
               Rf_asInteger(max_pass),
               fit};
    c.ctx.solve_to_tol = Rf_asLogical(solve_to_tol) == TRUE;
    c.ctx.covariance_lasso = Rf_asLogical(covariance_lasso) == TRUE;
    if (fit != nullptr) status = run_data_call(c);
    if (h.jumped) R_ContinueUnwind(h.token);
    vorn::report_values(fit != nullptr ? fit->report : vorn::FitReport{}, INTEGER(report));
    const bool done = status == static_cast<int>(RunStatus::converged) ||
                      status == static_cast<int>(RunStatus::limit_reached);
    SEXP results[4];
    for (int r = 0; r < 4; ++r) {
        results[r] = PROTECT(Rf_allocVector(VECSXP, done ? L : 0));
        for (index_t k = 0; done && k < L; ++k)
            SET_VECTOR_ELT(results[r], k, csc_of(*fit, static_cast<vorn::DataResult>(r), k));
    }
    // A fit that ran out of memory before screening has no components.
    const bool have_comp = fit != nullptr && fit->p() == p && fit->components() != nullptr;
    SEXP comp = PROTECT(Rf_allocVector(INTSXP, have_comp ? p : 0));
    if (XLENGTH(comp) > 0)
        std::memcpy(INTEGER(comp), fit->components(), static_cast<std::size_t>(p) * sizeof(int));
    free_data_fit(holder);
    SEXP st = PROTECT(Rf_ScalarInteger(status));
    const char *names[] = {"status", "omega", "sigma", "omega_l1", "sigma_l1", "report",
                           "components"};
    SEXP values[] = {st, results[0], results[1], results[2], results[3], report, comp};
    SEXP out = named_list(names, values, 7);
    UNPROTECT(12);  // token, xs, scales, rows, holder, report, 4 results, comp, status
    return out;
}

// A path from data (vorn::DataPath) behind an external pointer (the R data
// it reads kept alive by the pointer's protected value) whose finalizer
// frees it; every C++ object of a call lives there, so an R allocation that
// jumps leaks nothing.
void free_data_path(SEXP holder) {
    delete static_cast<vorn::DataPath *>(R_ExternalPtrAddr(holder));
    R_ClearExternalPtr(holder);
}

struct DataPathScreenCall {
    vorn::RunContext ctx;
    vorn::DataPath *path;
    vorn::DataProblem problem;
    double lambda1, lambda2;
    double *levels;
};

int run_data_path_screen(DataPathScreenCall &c) noexcept {
    return static_cast<int>(c.path->screen(c.ctx, c.problem, c.lambda1, c.lambda2, c.levels));
}

// .Call(C_vorn_data_path_new, x (list of L centred n_k x p matrices),
//       divisor, scale, weights, pairs, dims (as C_vorn_fit_data's),
//       lambda1, lambda2 (the path's smallest levels), threads, levels
//       (TRUE: also the largest entries for a default grid)):
// list(status, handle (the path; NULL when it failed), levels
//      (c(max |s_ij|, max |w_a s^a_ij - w_b s^b_ij|), or NULL), entries).
SEXP vorn_r_data_path_new(SEXP x, SEXP divisor, SEXP scale, SEXP weights, SEXP pairs,
                          SEXP dims, SEXP lambda1, SEXP lambda2, SEXP threads, SEXP levels) {
    Host h;
    h.token = PROTECT(R_MakeUnwindCont());
    const int *d = INTEGER(dims);
    const index_t p = d[0], L = d[1];
    const double **xs = nullptr, **scales = nullptr;
    SEXP rows = data_inputs(x, scale, L, &xs, &scales);  // three protected
    SEXP keep = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(keep, 0, x);
    SET_VECTOR_ELT(keep, 1, scale);
    SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, keep));
    R_RegisterCFinalizerEx(holder, free_data_path, TRUE);
    const bool want = Rf_asLogical(levels) == TRUE;
    SEXP lv = PROTECT(Rf_allocVector(REALSXP, want ? 2 : 0));
    vorn::DataPath *path = new (std::nothrow) vorn::DataPath;
    R_SetExternalPtrAddr(holder, path);
    int status = static_cast<int>(RunStatus::out_of_memory);
    if (path != nullptr) {
        DataPathScreenCall c{make_context(&h, threads),
                             path,
                             vorn::DataProblem{xs, INTEGER(rows), REAL(divisor), scales,
                                               REAL(weights),
                                               reinterpret_cast<const GraphPair *>(INTEGER(pairs)),
                                               p, L, d[2], 0.0, 0.0},
                             Rf_asReal(lambda1),
                             Rf_asReal(lambda2),
                             want ? REAL(lv) : nullptr};
        c.ctx.progress = nullptr;
        status = run_data_path_screen(c);
    }
    if (h.jumped) R_ContinueUnwind(h.token);
    const bool ok = status == static_cast<int>(RunStatus::converged);
    SEXP count = PROTECT(Rf_ScalarReal(
        ok ? static_cast<double>(path->entries().pairs.size() / 2) : 0.0));
    if (!ok) free_data_path(holder);
    SEXP st = PROTECT(Rf_ScalarInteger(status));
    const char *names[] = {"status", "handle", "levels", "entries"};
    SEXP values[] = {st, ok ? holder : R_NilValue, want && ok ? lv : R_NilValue, count};
    SEXP out = named_list(names, values, 4);
    UNPROTECT(9);  // token, xs, scales, rows, keep, holder, levels, count, status
    return out;
}

struct DataPointCall {
    vorn::RunContext ctx;
    vorn::DataPath *path;
    double lambda1, lambda2, tol, edge_tol;
    const double *tau;
    index_t T;
    int max_pass, start;
    bool keep_row;
    RunStatus *statuses;
};

void run_data_point(DataPointCall &c) noexcept {
    c.path->fit_point(c.ctx, c.lambda1, c.lambda2, c.tau, c.T, c.tol, c.max_pass, c.edge_tol,
                      static_cast<vorn::DataStart>(c.start), c.keep_row, c.statuses);
}

// .Call(C_vorn_data_path_point, handle, lambda1, lambda2, tau (T levels),
//       tol, max_pass, threads, progress, edge_tol (negative: no exact
//       zeros), solve_to_tol, covariance_lasso, start (0 identity, 1 the
//       previous point, 2 the first point of the row), keep_row (TRUE: this
//       point is a row's first)):
// list(status (T), omega (T lists of L CSC parts, as C_vorn_fit_data's),
//      omega_l1 (L), reports (kReportSize x T), components) when every
//      level is fitted; otherwise the results are empty.
SEXP vorn_r_data_path_point(SEXP handle, SEXP lambda1, SEXP lambda2, SEXP tau, SEXP tol,
                            SEXP max_pass, SEXP threads, SEXP progress, SEXP edge_tol,
                            SEXP solve_to_tol, SEXP covariance_lasso, SEXP start,
                            SEXP keep_row) {
    vorn::DataPath *path = static_cast<vorn::DataPath *>(R_ExternalPtrAddr(handle));
    if (path == nullptr) Rf_error("the path's screening is gone");
    const int from = Rf_asInteger(start);
    if (from < 0 || from > 2) Rf_error("`start` must be 0, 1 or 2");
    Host h;
    h.token = PROTECT(R_MakeUnwindCont());
    h.progress = progress;
    const index_t T = XLENGTH(tau), L = path->L(), p = path->p();
    SEXP statuses = PROTECT(Rf_allocVector(INTSXP, T));
    SEXP raw = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(T * sizeof(RunStatus))));
    RunStatus *level_status = reinterpret_cast<RunStatus *>(RAW(raw));
    SEXP reports = PROTECT(Rf_allocMatrix(INTSXP, kReportSize, static_cast<int>(T)));
    {
        SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(dn, 0, report_names());
        Rf_setAttrib(reports, R_DimNamesSymbol, dn);
        UNPROTECT(1);
    }
    DataPointCall c{make_context(&h, threads), path, Rf_asReal(lambda1), Rf_asReal(lambda2),
                    Rf_asReal(tol), Rf_asReal(edge_tol), REAL(tau), T, Rf_asInteger(max_pass),
                    from, Rf_asLogical(keep_row) == TRUE, level_status};
    c.ctx.solve_to_tol = Rf_asLogical(solve_to_tol) == TRUE;
    c.ctx.covariance_lasso = Rf_asLogical(covariance_lasso) == TRUE;
    run_data_point(c);
    if (h.jumped) R_ContinueUnwind(h.token);
    bool done = true;
    for (index_t t = 0; t < T; ++t) {
        const RunStatus s = level_status[t];
        INTEGER(statuses)[t] = static_cast<int>(s);
        done = done && (s == RunStatus::converged || s == RunStatus::limit_reached);
        vorn::report_values(t < path->level_count() ? path->level(t).report : vorn::FitReport{},
                            INTEGER(reports) + t * kReportSize);
    }
    SEXP omega = PROTECT(Rf_allocVector(VECSXP, done ? T : 0));
    for (index_t t = 0; done && t < T; ++t) {
        SET_VECTOR_ELT(omega, t, Rf_allocVector(VECSXP, L));
        for (index_t k = 0; k < L; ++k)
            SET_VECTOR_ELT(VECTOR_ELT(omega, t), k,
                           csc_of(path->level(t), vorn::DataResult::omega, k));
    }
    SEXP ones = PROTECT(Rf_allocVector(VECSXP, done ? L : 0));
    for (index_t k = 0; done && k < L; ++k)
        SET_VECTOR_ELT(ones, k, csc_of(path->level(0), vorn::DataResult::omega_l1, k));
    const bool have_comp = done && T > 0 && path->level(0).p() == p;
    SEXP comp = PROTECT(Rf_allocVector(INTSXP, have_comp ? p : 0));
    if (XLENGTH(comp) > 0)
        std::memcpy(INTEGER(comp), path->level(0).components(),
                    static_cast<std::size_t>(p) * sizeof(int));
    const char *names[] = {"status", "omega", "omega_l1", "reports", "components"};
    SEXP values[] = {statuses, omega, ones, reports, comp};
    SEXP out = named_list(names, values, 5);
    UNPROTECT(7);  // token, statuses, raw, reports, omega, ones, comp
    return out;
}

// .Call(C_vorn_data_path_largest, handle, lambda1, lambda2): the number of
// variables in the largest component at those levels (-1 out of memory).
SEXP vorn_r_data_path_largest(SEXP handle, SEXP lambda1, SEXP lambda2) {
    const vorn::DataPath *path = static_cast<vorn::DataPath *>(R_ExternalPtrAddr(handle));
    if (path == nullptr) Rf_error("the path's screening is gone");
    return Rf_ScalarReal(
        static_cast<double>(path->largest_component(Rf_asReal(lambda1), Rf_asReal(lambda2))));
}

// .Call(C_vorn_data_entries, x (one centred n x p matrix), divisor, scale
//       (NULL or p factors), i, j (1-based pairs)): the group's covariance
// entries s_ij at the pairs, formed from its data.
SEXP vorn_r_data_entries(SEXP x, SEXP divisor, SEXP scale, SEXP i, SEXP j) {
    const index_t count = XLENGTH(i), p = Rf_ncols(x);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, count));
    SEXP i0 = PROTECT(Rf_allocVector(INTSXP, count));
    SEXP j0 = PROTECT(Rf_allocVector(INTSXP, count));
    for (index_t e = 0; e < count; ++e) {
        const int a = INTEGER(i)[e], b = INTEGER(j)[e];
        if (a == NA_INTEGER || b == NA_INTEGER || a < 1 || b < 1 || a > p || b > p) {
            UNPROTECT(3);
            Rf_error("an entry outside the matrix");
        }
        INTEGER(i0)[e] = a - 1;
        INTEGER(j0)[e] = b - 1;
    }
    const double *xs[] = {REAL(x)};
    const double *scales[] = {scale == R_NilValue ? nullptr : REAL(scale)};
    const int rows[] = {Rf_nrows(x)};
    const vorn::DataProblem problem{xs,      rows, REAL(divisor), scale == R_NilValue ? nullptr : scales,
                                    nullptr, nullptr, p, 1, 0, 0.0, 0.0};
    vorn::data_entries(problem, 0, INTEGER(i0), INTEGER(j0), count, REAL(out));
    UNPROTECT(3);
    return out;
}

// .Call(C_vorn_data_variances, x (list of L centred n_k x p matrices),
//       divisor, threads): list of L variances (the covariance diagonals).
SEXP vorn_r_data_variances(SEXP x, SEXP divisor, SEXP threads) {
    const index_t L = XLENGTH(x), p = L > 0 ? Rf_ncols(VECTOR_ELT(x, 0)) : 0;
    const double **xs = nullptr;
    PROTECT(real_pointers(x, L, &xs));
    SEXP rows = PROTECT(Rf_allocVector(INTSXP, L));
    for (index_t k = 0; k < L; ++k) INTEGER(rows)[k] = Rf_nrows(VECTOR_ELT(x, k));
    SEXP out = PROTECT(Rf_allocVector(VECSXP, L));
    SEXP ptrs = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(L * sizeof(double *))));
    double **var = reinterpret_cast<double **>(RAW(ptrs));
    for (index_t k = 0; k < L; ++k) {
        SET_VECTOR_ELT(out, k, Rf_allocVector(REALSXP, p));
        var[k] = REAL(VECTOR_ELT(out, k));
    }
    const vorn::DataProblem problem{xs, INTEGER(rows), REAL(divisor), nullptr, nullptr,
                                    nullptr, p, L, 0, 0.0, 0.0};
    vorn::data_variances(problem, thread_count(threads), var);
    UNPROTECT(4);
    return out;
}

// .Call(C_vorn_screen, rule (0 sorted, 1 subset), covs, lambda1, lambda2
//       (the fit's levels), weights, dims): list(status, screen_ind).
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

// .Call(C_vorn_exact_zeros, omega, sigma (lists of L p x p matrices),
// edge_tol): exact zeros where omega has no edge and sigma the inverse of
// the result (vorn::exact_zeros), in place: the matrices are a fit's
// results just made by its call and held nowhere else. Returns the entries
// zeroed and the graphs left as they were (not positive definite), or NULL
// when out of memory.
SEXP vorn_r_exact_zeros(SEXP omega, SEXP sigma, SEXP edge_tol) {
    const R_xlen_t L = XLENGTH(omega);
    if (L == 0) return Rf_allocVector(REALSXP, 2);
    std::vector<double *> om(L), si(L);
    for (R_xlen_t k = 0; k < L; ++k) {
        om[k] = REAL(VECTOR_ELT(omega, k));
        si[k] = REAL(VECTOR_ELT(sigma, k));
    }
    vorn::GraphMatrices<double> o, s;
    o.graph = om.data();
    s.graph = si.data();
    o.p = s.p = Rf_nrows(VECTOR_ELT(omega, 0));
    const vorn::ZeroOutcome z = vorn::exact_zeros(o, s, L, Rf_asReal(edge_tol));
    if (!z.ok) return R_NilValue;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(out)[0] = static_cast<double>(z.zeroed);
    REAL(out)[1] = static_cast<double>(z.kept);
    UNPROTECT(1);
    return out;
}

// .Call(C_vorn_edges, omega (list of p x p double matrices or, for sparse
// ones, list(p, i, x), a dgCMatrix's column pointers, 0-based rows and
// values), edge_tol, threads): for each matrix its edges i < j by the
// library's edge rule (vorn::is_edge), as an integer matrix with columns
// i, j (1-based), ordered by i, then j. The library counts, this routine
// allocates the lists, the library fills them (the matrices shared out
// over the threads either time).
SEXP vorn_r_edges(SEXP omega, SEXP edge_tol, SEXP threads) {
    const R_xlen_t L = XLENGTH(omega);
    const double tol = Rf_asReal(edge_tol);
    const int nthreads = thread_count(threads);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, L));
    SEXP cols = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(cols, 0, Rf_mkChar("i"));
    SET_STRING_ELT(cols, 1, Rf_mkChar("j"));
    // Per matrix: its form, scales d, row slots, the result's two columns,
    // the count.
    SEXP scratch = PROTECT(Rf_allocVector(VECSXP, 2 * L));
    SEXP table = PROTECT(Rf_allocVector(
        RAWSXP, static_cast<R_xlen_t>(L * (sizeof(vorn::EdgeMatrix) + 4 * sizeof(void *) +
                                           sizeof(index_t)))));
    vorn::EdgeMatrix *mats = reinterpret_cast<vorn::EdgeMatrix *>(RAW(table));
    void **ptr = reinterpret_cast<void **>(mats + L);
    index_t *count = reinterpret_cast<index_t *>(ptr + 4 * L);
    for (R_xlen_t k = 0; k < L; ++k) {
        SEXP m = VECTOR_ELT(omega, k);
        vorn::EdgeMatrix &e = mats[k];
        e = vorn::EdgeMatrix{};
        if (TYPEOF(m) == VECSXP) {
            e.p = XLENGTH(VECTOR_ELT(m, 0)) - 1;
            e.colptr = INTEGER(VECTOR_ELT(m, 0));
            e.rows = INTEGER(VECTOR_ELT(m, 1));
            e.x = REAL(VECTOR_ELT(m, 2));
        } else {
            e.p = Rf_nrows(m);
            e.dense = REAL(m);
        }
        SET_VECTOR_ELT(scratch, k, Rf_allocVector(REALSXP, e.p));
        SET_VECTOR_ELT(scratch, L + k,
                       Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(e.p * sizeof(index_t))));
        ptr[k] = REAL(VECTOR_ELT(scratch, k));
        ptr[L + k] = RAW(VECTOR_ELT(scratch, L + k));
    }
    double *const *d = reinterpret_cast<double *const *>(ptr);
    index_t *const *slot = reinterpret_cast<index_t *const *>(ptr + L);
    vorn::edge_counts(mats, L, tol, nthreads, d, slot, count);
    for (R_xlen_t k = 0; k < L; ++k) {
        SEXP e = Rf_allocMatrix(INTSXP, static_cast<int>(count[k]), 2);
        SET_VECTOR_ELT(out, k, e);
        ptr[2 * L + k] = INTEGER(e);
        ptr[3 * L + k] = INTEGER(e) + count[k];
        SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(dn, 1, cols);
        Rf_setAttrib(e, R_DimNamesSymbol, dn);
        UNPROTECT(1);
    }
    vorn::edge_fills(mats, L, tol, nthreads, d, slot,
                     reinterpret_cast<int *const *>(ptr + 2 * L),
                     reinterpret_cast<int *const *>(ptr + 3 * L), 1);
    UNPROTECT(4);  // out, cols, scratch, table
    return out;
}

// .Call(C_vorn_components, adj (symmetric p x p logical or integer matrix)):
// integer(p), the connected components of its off-diagonal pattern numbered
// 1, 2, ... in the order of their first variable (vorn::label_components).
SEXP vorn_r_components(SEXP adj) {
    const int p = Rf_nrows(adj);
    SEXP pattern = PROTECT(TYPEOF(adj) == LGLSXP || TYPEOF(adj) == INTSXP
                               ? adj
                               : Rf_coerceVector(adj, LGLSXP));
    SEXP comp = PROTECT(Rf_allocVector(INTSXP, p));
    const int *a = TYPEOF(pattern) == LGLSXP ? LOGICAL(pattern) : INTEGER(pattern);
    // NA counts as an edge in neither direction.
    SEXP clean = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(p) * p));
    for (R_xlen_t i = 0; i < XLENGTH(clean); ++i)
        INTEGER(clean)[i] = a[i] != NA_INTEGER && a[i] != 0;
    const index_t count = vorn::label_components(INTEGER(clean), p, INTEGER(comp), 1);
    UNPROTECT(3);
    if (count < 0) Rf_error("the library could not obtain memory for the components");
    return comp;
}

// .Call(C_vorn_conventions): the codes and defaults the R functions use,
// from the library (host_api.h): list(status, limit_bits, progress_kinds
// (named integers), max_sweeps, max_pass, interrupt_interval_ms,
// report_fields, solver_bits (named integers)).
SEXP vorn_r_conventions() {
    SEXP values[8];
    values[0] = PROTECT(named_codes(vorn::kStatusCodes, 6));
    values[1] = PROTECT(named_codes(vorn::kLimitBitCodes, 3));
    values[2] = PROTECT(named_codes(vorn::kProgressCodes, 4));
    values[3] = PROTECT(Rf_ScalarInteger(vorn::kDefaultMaxSweeps));
    values[4] = PROTECT(Rf_ScalarInteger(vorn::kDefaultMaxPass));
    values[5] = PROTECT(Rf_ScalarReal(vorn::kInterruptIntervalMs));
    values[6] = PROTECT(report_names());
    values[7] = PROTECT(named_codes(vorn::kSolverCodes, 2));
    const char *names[] = {"status", "limit_bits", "progress_kinds", "max_sweeps", "max_pass",
                           "interrupt_interval_ms", "report_fields", "solver_bits"};
    SEXP out = named_list(names, values, 8);
    UNPROTECT(8);
    return out;
}

// .Call(C_blas_threads, n) (registered in init.c): the current number of
// BLAS threads, or -1 when the BLAS offers no control; with n >= 1 it is
// then set to n (vorn::blas_threads).
SEXP vorn_r_blas_threads(SEXP n) {
    const int wanted = Rf_asInteger(n);
    return Rf_ScalarInteger(vorn::blas_threads(wanted == NA_INTEGER ? 0 : wanted));
}

// .Call(C_vorn_sample_cov, cp, n): the covariance from the cross-product cp
// of the centred data (vorn::covariance_of_crossprod), in one new matrix:
// list(cov, finite (whether every entry is finite)).
SEXP vorn_r_sample_cov(SEXP cp, SEXP n) {
    const R_xlen_t p = Rf_nrows(cp);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(p), static_cast<int>(p)));
    const bool finite = vorn::covariance_of_crossprod(REAL(cp), p, Rf_asReal(n), REAL(out));
    SEXP ok = PROTECT(Rf_ScalarLogical(finite ? TRUE : FALSE));
    const char *names[] = {"cov", "finite"};
    SEXP values[] = {out, ok};
    SEXP res = named_list(names, values, 2);
    UNPROTECT(2);
    return res;
}

// .Call(C_vorn_sample_covs, centred (list of L finite n_k x p matrices of
// centred data), n (L doubles), threads): list(covs, finite (L logicals)),
// group k as vorn_sample_cov(crossprod(centred[[k]]), n[k])
// (vorn::sample_covariances; the caller holds the BLAS at one thread).
SEXP vorn_r_sample_covs(SEXP centred, SEXP n, SEXP threads) {
    const R_xlen_t L = XLENGTH(centred);
    const int p = Rf_ncols(VECTOR_ELT(centred, 0));
    SEXP covs = PROTECT(Rf_allocVector(VECSXP, L));
    SEXP finite = PROTECT(Rf_allocVector(LGLSXP, L));
    SEXP pointers = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(2 * L * sizeof(double *))));
    double **ptr = reinterpret_cast<double **>(RAW(pointers));
    SEXP rows = PROTECT(Rf_allocVector(INTSXP, L));
    for (R_xlen_t k = 0; k < L; ++k) {
        SEXP m = Rf_allocMatrix(REALSXP, p, p);
        SET_VECTOR_ELT(covs, k, m);
        ptr[k] = REAL(m);
        ptr[L + k] = REAL(VECTOR_ELT(centred, k));
        INTEGER(rows)[k] = Rf_nrows(VECTOR_ELT(centred, k));
    }
    const RunStatus status = vorn::sample_covariances(ptr + L, INTEGER(rows), REAL(n), p, L,
                                                      thread_count(threads), ptr, LOGICAL(finite));
    if (status == RunStatus::out_of_memory) {
        UNPROTECT(4);
        Rf_error("the library could not obtain memory for the covariances");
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

// A fit's dense precision matrix and its inverse as the compressed-column
// parts of sparse matrices: the precision's nonzero entries, the connected
// components of its off-diagonal nonzero pattern, and the inverse
// restricted to those components' blocks (the inverse of a block-diagonal
// matrix is block-diagonal on the same blocks). The results are R vectors
// allocated before the work they hold; the components are those of the
// precision's compressed columns (vorn::csc_components).
// .Call(C_vorn_sparse_parts, omega (p x p double matrix), sigma (p x p
// double matrix or NULL)): list(p, i, x) the column pointers, 0-based row
// indices (sorted within each column) and values of omega's nonzero
// entries; comp, integer(p), the components of omega's off-diagonal
// nonzero pattern (either triangle) numbered 1, 2, ... in the order of
// their first variable; and, with sigma, list(sp, si, sx) for sigma's entries (i, j) with i and j
// in the same component (every such entry, zero or not). NULL when a part
// would hold 2^31 entries or more (beyond a compressed-column matrix).
SEXP vorn_r_sparse_parts(SEXP omega, SEXP sigma) {
    const int p = Rf_nrows(omega);
    const std::int64_t pp = static_cast<std::int64_t>(p);
    const double *m = REAL(omega);
    const bool with_sigma = !Rf_isNull(sigma);

    // Scratch: component sizes and the members of each component in
    // increasing order (counting sort by component).
    SEXP scratch = PROTECT(Rf_allocVector(INTSXP, 2 * static_cast<R_xlen_t>(p) + 1));
    int *start = INTEGER(scratch);  // p + 1 component starts
    int *members = start + p + 1;   // p variables ordered by component

    std::int64_t nnz = 0;
    for (std::int64_t e = 0; e < pp * pp; ++e) nnz += m[e] != 0;
    if (nnz > INT32_MAX) {
        UNPROTECT(1);
        return R_NilValue;
    }
    SEXP comp = PROTECT(Rf_allocVector(INTSXP, p));
    int *c = INTEGER(comp);

    SEXP op = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(p) + 1));
    SEXP oi = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(nnz)));
    SEXP ox = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(nnz)));
    int *colptr = INTEGER(op), *row = INTEGER(oi);
    double *val = REAL(ox);
    std::int64_t e = 0;
    colptr[0] = 0;
    for (int j = 0; j < p; ++j) {
        const double *col = m + pp * j;
        for (int i = 0; i < p; ++i) {
            if (col[i] == 0) continue;
            row[e] = i;
            val[e] = col[i];
            ++e;
        }
        colptr[j + 1] = static_cast<int>(e);
    }
    const index_t ncomp = vorn::csc_components(p, colptr, row, c, 1);
    if (ncomp < 0) {
        UNPROTECT(5);
        Rf_error("the library could not obtain memory for the components");
    }

    SEXP values[5] = {op, oi, ox, comp, R_NilValue};
    const char *names[] = {"p", "i", "x", "comp", "sigma"};
    int protected_count = 5;
    if (with_sigma) {
        for (int k = 0; k <= ncomp; ++k) start[k] = 0;
        for (int v = 0; v < p; ++v) ++start[c[v]];
        std::int64_t snnz = 0;
        for (int k = 1; k <= ncomp; ++k) snnz += static_cast<std::int64_t>(start[k]) * start[k];
        if (snnz > INT32_MAX) {
            UNPROTECT(protected_count);
            return R_NilValue;
        }
        // start[k - 1] becomes the first slot of component k in members.
        int acc = 0;
        for (int k = 1; k <= ncomp; ++k) {
            const int size = start[k];
            start[k - 1] = acc;
            acc += size;
        }
        start[ncomp] = acc;
        // Fill in increasing variable order; the slot counters then run one
        // component ahead, so recompute the starts afterwards.
        for (int v = 0; v < p; ++v) members[start[c[v] - 1]++] = v;
        for (int k = ncomp; k >= 1; --k) start[k] = start[k - 1];
        start[0] = 0;

        const double *s = REAL(sigma);
        SEXP sp = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(p) + 1));
        SEXP si = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(snnz)));
        SEXP sx = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(snnz)));
        protected_count += 3;
        int *scol = INTEGER(sp), *srow = INTEGER(si);
        double *sval = REAL(sx);
        std::int64_t f = 0;
        scol[0] = 0;
        for (int j = 0; j < p; ++j) {
            const int k = c[j] - 1;
            const double *col = s + pp * j;
            for (int t = start[k]; t < start[k + 1]; ++t) {
                srow[f] = members[t];
                sval[f] = col[members[t]];
                ++f;
            }
            scol[j + 1] = static_cast<int>(f);
        }
        const char *snames[] = {"p", "i", "x"};
        SEXP svalues[] = {sp, si, sx};
        values[4] = PROTECT(named_list(snames, svalues, 3));
        ++protected_count;
    }
    SEXP out = named_list(names, values, 5);
    UNPROTECT(protected_count);
    return out;
}

// .Call(C_vorn_sparse_components, colptr, rows (a dgCMatrix's p and i
// slots)): integer(ncol), the connected components of the off-diagonal
// pattern, numbered 1, 2, ... in the order of their first variable.
SEXP vorn_r_sparse_components(SEXP colptr, SEXP rows) {
    const int p = static_cast<int>(XLENGTH(colptr)) - 1;
    SEXP comp = PROTECT(Rf_allocVector(INTSXP, p));
    const index_t count =
        vorn::csc_components(p, INTEGER(colptr), INTEGER(rows), INTEGER(comp), 1);
    UNPROTECT(1);
    if (count < 0) Rf_error("the library could not obtain memory for the components");
    return comp;
}


// .Call(C_vorn_sparse_blocks, colptr, rows, x (a symmetric dgCMatrix's p,
//       i and x slots), inverse (TRUE: the inverse too)): vorn::sparse_blocks,
// one Cholesky per connected component of the off-diagonal pattern:
// list(logdet (NULL when a block is not positive definite), inverse
// (list(i, p, x) of the block-diagonal inverse, each block's full dense
// entries, rows ascending; NULL unless asked or when a block is not
// positive definite)).
SEXP vorn_r_sparse_blocks(SEXP colptr, SEXP rows, SEXP x, SEXP inverse) {
    const int p = static_cast<int>(XLENGTH(colptr)) - 1;
    const bool want = Rf_asLogical(inverse) == TRUE;
    // The blocks behind an external pointer, freed by its finalizer if an R
    // allocation below jumps.
    SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(holder, free_sparse_blocks, TRUE);
    vorn::SparseBlocks *blocks = new (std::nothrow) vorn::SparseBlocks;
    R_SetExternalPtrAddr(holder, blocks);
    const vorn::BlockOutcome outcome =
        blocks == nullptr ? vorn::BlockOutcome::out_of_memory
                          : vorn::sparse_blocks(p, INTEGER(colptr), INTEGER(rows), REAL(x), want,
                                                INT_MAX, *blocks);
    if (outcome == vorn::BlockOutcome::out_of_memory || outcome == vorn::BlockOutcome::too_large) {
        free_sparse_blocks(holder);
        UNPROTECT(1);
        if (outcome == vorn::BlockOutcome::too_large)
            Rf_error("the inverse has 2^31 or more entries, beyond a sparse matrix");
        Rf_error("the library could not obtain memory for the blocks");
    }
    const bool pd = outcome == vorn::BlockOutcome::factored;
    SEXP logdet = PROTECT(pd ? Rf_ScalarReal(blocks->logdet()) : R_NilValue);
    SEXP inv = R_NilValue;
    if (want && pd) {
        const R_xlen_t entries = static_cast<R_xlen_t>(blocks->inverse_nonzeros());
        SEXP i_ = PROTECT(Rf_allocVector(INTSXP, entries));
        SEXP p_ = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(p) + 1));
        SEXP x_ = PROTECT(Rf_allocVector(REALSXP, entries));
        blocks->inverse_csc(INTEGER(p_), INTEGER(i_), REAL(x_));
        const char *names[] = {"i", "p", "x"};
        SEXP values[] = {i_, p_, x_};
        inv = named_list(names, values, 3);
        UNPROTECT(3);
    }
    free_sparse_blocks(holder);
    PROTECT(inv);
    const char *names[] = {"logdet", "inverse"};
    SEXP values[] = {logdet, inv};
    SEXP out = named_list(names, values, 2);
    UNPROTECT(3);  // holder, logdet, inv
    return out;
}

}  // extern "C"
