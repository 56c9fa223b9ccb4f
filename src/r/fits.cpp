// .Call routines of the covariance route: a fit and a path of the groups'
// covariances (vorn::fit_matrices, vorn::path) and the screening rules.
#include <cstring>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "r/host.h"

using namespace vorn_r;

namespace {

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
//      descent_limits =, solver =, pass_end =, settled_refits =), named by
//      vorn::kReportFields (where the result check failed: graph, variable,
//      0-based, -1 when it passed; column solves stopped at an inner limit;
//      how the passes ended, a vorn::kPassStopCodes value),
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
    SEXP reports = PROTECT(report_matrix(T * G));
    std::memcpy(REAL(omega_l1), REAL(start_omega), static_cast<std::size_t>(block) * 8);
    std::memcpy(REAL(sigma_l1), REAL(start_sigma), static_cast<std::size_t>(block) * 8);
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

}  // extern "C"
