// .Call routines of the data route: the split fit from the groups' data
// (vorn::fit_data), a path from data point by point (vorn::DataPath) and
// covariance entries and variances formed from the data. No p x p matrix.
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "r/host.h"

using namespace vorn_r;

namespace {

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

// The pointers to the groups' data x and factors scale (NULL: none) and
// their row counts (returned), three objects left protected for the caller.
SEXP data_inputs(SEXP x, SEXP scale, index_t L, const double ***xs, const double ***scales) {
    PROTECT(real_pointers(x, L, xs));
    PROTECT(scale == R_NilValue ? R_NilValue : real_pointers(scale, L, scales));
    SEXP rows = PROTECT(Rf_allocVector(INTSXP, L));
    for (index_t k = 0; k < L; ++k) INTEGER(rows)[k] = Rf_nrows(VECTOR_ELT(x, k));
    return rows;
}

struct DataPathScreenCall {
    vorn::RunContext ctx;
    vorn::DataPath *path;
    vorn::DataProblem problem;
    double lambda1, lambda2;
    double *levels;
    const vorn::GridEnd *end;
};

int run_data_path_screen(DataPathScreenCall &c) noexcept {
    return static_cast<int>(
        c.path->screen(c.ctx, c.problem, c.lambda1, c.lambda2, c.levels, c.end));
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

struct DataBatchCall {
    vorn::RunContext ctx;
    vorn::DataPath *path;
    const vorn::DataItem *items;
    index_t count;
    const double *tau;
    index_t T;
    double tol, edge_tol, count_tol, max_edges;
    int max_pass;
    vorn::DataItemResult *out;
};

int run_data_batch(DataBatchCall &c) noexcept {
    return static_cast<int>(c.path->fit_batch(c.ctx, c.items, c.count, c.tau, c.T, c.tol,
                                              c.max_pass, c.edge_tol, c.count_tol, c.max_edges,
                                              c.out));
}

// A compacted group part as list(i, p, x, Dim), as csc_of gives it; NULL
// when its entries do not fit R's integer indices.
SEXP csc_copy(const vorn::DataCsc &c, index_t p) {
    if (!c.ok) return R_NilValue;
    const R_xlen_t nz = static_cast<R_xlen_t>(c.rows.size());
    SEXP i = PROTECT(Rf_allocVector(INTSXP, nz));
    SEXP cp = PROTECT(Rf_allocVector(INTSXP, p + 1));
    SEXP x = PROTECT(Rf_allocVector(REALSXP, nz));
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = INTEGER(dim)[1] = static_cast<int>(p);
    if (nz > 0) {
        std::memcpy(INTEGER(i), c.rows.data(), static_cast<std::size_t>(nz) * sizeof(int));
        std::memcpy(REAL(x), c.x.data(), static_cast<std::size_t>(nz) * sizeof(double));
    }
    std::memcpy(INTEGER(cp), c.colptr.data(), static_cast<std::size_t>(p + 1) * sizeof(int));
    const char *names[] = {"i", "p", "x", "Dim"};
    SEXP values[] = {i, cp, x, dim};
    SEXP out = named_list(names, values, 4);
    UNPROTECT(4);
    return out;
}

}  // namespace

extern "C" {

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
    R_RegisterCFinalizerEx(holder, delete_held<vorn::DataFit>, TRUE);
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
    delete_held<vorn::DataFit>(holder);
    SEXP st = PROTECT(Rf_ScalarInteger(status));
    const char *names[] = {"status", "omega", "sigma", "omega_l1", "sigma_l1", "report",
                           "components"};
    SEXP values[] = {st, results[0], results[1], results[2], results[3], report, comp};
    SEXP out = named_list(names, values, 7);
    UNPROTECT(12);  // token, xs, scales, rows, holder, report, 4 results, comp, status
    return out;
}

// A path from data (vorn::DataPath) lives behind an external pointer (the R
// data it reads kept alive by the pointer's protected value) whose
// finalizer frees it; every C++ object of a call lives there, so an R
// allocation that jumps leaks nothing.
// .Call(C_vorn_data_path_new, x (list of L centred n_k x p matrices),
//       divisor, scale, weights, pairs, dims (as C_vorn_fit_data's),
//       lambda1, lambda2 (the path's smallest levels), threads, levels
//       (TRUE: also the largest entries for a default grid), end (NULL, or
//       c(top, ratio, cap) of a default grid whose end will be placed:
//       the screening bounded for it, vorn::GridEnd)):
// list(status, handle (the path; NULL when it failed), levels
//      (c(max |s_ij|, max |w_a s^a_ij - w_b s^b_ij|), or NULL), entries).
SEXP vorn_r_data_path_new(SEXP x, SEXP divisor, SEXP scale, SEXP weights, SEXP pairs,
                          SEXP dims, SEXP lambda1, SEXP lambda2, SEXP threads, SEXP levels,
                          SEXP end) {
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
    R_RegisterCFinalizerEx(holder, delete_held<vorn::DataPath>, TRUE);
    const bool want = Rf_asLogical(levels) == TRUE;
    SEXP lv = PROTECT(Rf_allocVector(REALSXP, want ? 2 : 0));
    vorn::DataPath *path = new (std::nothrow) vorn::DataPath;
    R_SetExternalPtrAddr(holder, path);
    vorn::GridEnd grid_end;
    if (end != R_NilValue) {
        const double c = REAL(end)[2];
        grid_end.top = REAL(end)[0];
        grid_end.ratio = REAL(end)[1];
        grid_end.cap = c >= 9.0e15 ? static_cast<index_t>(9.0e15) : static_cast<index_t>(c);
    }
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
                             want ? REAL(lv) : nullptr,
                             end != R_NilValue ? &grid_end : nullptr};
        c.ctx.progress = nullptr;
        status = run_data_path_screen(c);
    }
    if (h.jumped) R_ContinueUnwind(h.token);
    const bool ok = status == static_cast<int>(RunStatus::converged);
    SEXP count = PROTECT(Rf_ScalarReal(
        ok ? static_cast<double>(path->entries().pairs.size() / 2) : 0.0));
    if (!ok) delete_held<vorn::DataPath>(holder);
    SEXP st = PROTECT(Rf_ScalarInteger(status));
    const char *names[] = {"status", "handle", "levels", "entries"};
    SEXP values[] = {st, ok ? holder : R_NilValue, want && ok ? lv : R_NilValue, count};
    SEXP out = named_list(names, values, 4);
    UNPROTECT(9);  // token, xs, scales, rows, keep, holder, levels, count, status
    return out;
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
    SEXP reports = PROTECT(report_matrix(T));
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

// .Call(C_vorn_data_path_batch, handle, lambda1, lambda2 (one per item, in
//       grid order), start (per item: an earlier item, 1-based; 0 the
//       identity; -1 the last point fitted as a row's first), cap (logical
//       per item), cond_first, cond_last (per item: a probe's condition
//       items, 1-based, inclusive; 0 0 for a point), hint_first,
//       hint_last (the items that let a probe start early, as
//       vorn::DataItem's; 0 0: none), tau (T levels), tol,
//       max_pass, threads, progress (NULL, or function(kind, index, total,
//       change) told of each kept grid point as the batch runs),
//       edge_tol (negative: no exact zeros), count_tol (the edge rule's),
//       max_edges, solve_to_tol, covariance_lasso):
// list(status (the batch's), items (per item list(state, status, omega
//      (per level fitted, L CSC parts), omega_l1 (L), reports (kReportSize
//      x levels), components, edges, times (seconds from the call's start
//      when its fit began and ended, and its threads)))), as
//      vorn::DataPath::fit_batch.
SEXP vorn_r_data_path_batch(SEXP handle, SEXP lambda1, SEXP lambda2, SEXP start, SEXP cap,
                            SEXP cond_first, SEXP cond_last, SEXP hint_first,
                            SEXP hint_last, SEXP tau, SEXP tol,
                            SEXP max_pass, SEXP threads, SEXP progress, SEXP edge_tol,
                            SEXP count_tol, SEXP max_edges, SEXP solve_to_tol,
                            SEXP covariance_lasso) {
    vorn::DataPath *path = static_cast<vorn::DataPath *>(R_ExternalPtrAddr(handle));
    if (path == nullptr) Rf_error("the path's screening is gone");
    const R_xlen_t n = XLENGTH(lambda1);
    if (XLENGTH(lambda2) != n || XLENGTH(start) != n || XLENGTH(cap) != n ||
        XLENGTH(cond_first) != n || XLENGTH(cond_last) != n || XLENGTH(hint_first) != n ||
        XLENGTH(hint_last) != n)
        Rf_error("the items' vectors differ in length");
    Host h;
    h.token = PROTECT(R_MakeUnwindCont());
    h.progress = progress;
    // The items and their results behind external pointers: an R
    // allocation that jumps while the results are copied leaks nothing.
    SEXP items_holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(items_holder, delete_held<std::vector<vorn::DataItem>>, TRUE);
    SEXP out_holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(out_holder, delete_held<std::vector<vorn::DataItemResult>>, TRUE);
    auto *items = new (std::nothrow) std::vector<vorn::DataItem>;
    R_SetExternalPtrAddr(items_holder, items);
    auto *res = new (std::nothrow) std::vector<vorn::DataItemResult>;
    R_SetExternalPtrAddr(out_holder, res);
    bool ok = items != nullptr && res != nullptr;
    if (ok) {
        try {
            items->resize(static_cast<std::size_t>(n));
            res->resize(static_cast<std::size_t>(n));
        } catch (...) {
            ok = false;
        }
    }
    for (R_xlen_t i = 0; ok && i < n; ++i) {
        vorn::DataItem &it = (*items)[static_cast<std::size_t>(i)];
        it.lambda1 = REAL(lambda1)[i];
        it.lambda2 = REAL(lambda2)[i];
        const int s = INTEGER(start)[i];
        it.start = s > 0 ? s - 1 : s == 0 ? vorn::DataItem::kStartIdentity
                                          : vorn::DataItem::kStartRow;
        it.cap = LOGICAL(cap)[i] == TRUE;
        it.cond_begin = INTEGER(cond_first)[i] > 0 ? INTEGER(cond_first)[i] - 1 : 0;
        it.cond_end = INTEGER(cond_first)[i] > 0 ? INTEGER(cond_last)[i] : 0;
        it.hint_begin = INTEGER(hint_first)[i] > 0 ? INTEGER(hint_first)[i] - 1 : 0;
        it.hint_end = INTEGER(hint_first)[i] > 0 ? INTEGER(hint_last)[i] : 0;
    }
    int status = static_cast<int>(RunStatus::out_of_memory);
    const index_t T = XLENGTH(tau), L = path->L(), p = path->p();
    if (ok) {
        DataBatchCall c{make_context(&h, threads),
                        path,
                        items->data(),
                        static_cast<index_t>(n),
                        REAL(tau),
                        T,
                        Rf_asReal(tol),
                        Rf_asReal(edge_tol),
                        Rf_asReal(count_tol),
                        Rf_asReal(max_edges),
                        Rf_asInteger(max_pass),
                        res->data()};
        c.ctx.solve_to_tol = Rf_asLogical(solve_to_tol) == TRUE;
        c.ctx.covariance_lasso = Rf_asLogical(covariance_lasso) == TRUE;
        status = run_data_batch(c);
    }
    if (h.jumped) R_ContinueUnwind(h.token);
    SEXP list = PROTECT(Rf_allocVector(VECSXP, ok ? n : 0));
    const char *names[] = {"state", "status", "omega", "omega_l1", "reports", "components",
                           "edges", "times"};
    for (R_xlen_t i = 0; ok && i < n; ++i) {
        const vorn::DataItemResult &r = (*res)[static_cast<std::size_t>(i)];
        const index_t levels = static_cast<index_t>(r.status.size());
        const bool fitted = r.state == vorn::DataItemResult::fitted;
        SEXP st = PROTECT(Rf_allocVector(INTSXP, levels));
        SEXP reports = PROTECT(report_matrix(levels));
        for (index_t t = 0; t < levels; ++t) {
            INTEGER(st)[t] = static_cast<int>(r.status[static_cast<std::size_t>(t)]);
            vorn::report_values(r.report[static_cast<std::size_t>(t)],
                                INTEGER(reports) + t * kReportSize);
        }
        SEXP omega = PROTECT(Rf_allocVector(VECSXP, fitted ? levels : 0));
        for (index_t t = 0; fitted && t < levels; ++t) {
            SET_VECTOR_ELT(omega, t, Rf_allocVector(VECSXP, L));
            for (index_t k = 0; k < L; ++k)
                SET_VECTOR_ELT(VECTOR_ELT(omega, t), k,
                               csc_copy(r.omega[static_cast<std::size_t>(t * L + k)], p));
        }
        SEXP ones = PROTECT(Rf_allocVector(VECSXP, fitted ? L : 0));
        for (index_t k = 0; fitted && k < L; ++k)
            SET_VECTOR_ELT(ones, k, csc_copy(r.omega_l1[static_cast<std::size_t>(k)], p));
        const R_xlen_t nc = fitted ? static_cast<R_xlen_t>(r.components.size()) : 0;
        SEXP comp = PROTECT(Rf_allocVector(INTSXP, nc));
        if (nc > 0)
            std::memcpy(INTEGER(comp), r.components.data(),
                        static_cast<std::size_t>(nc) * sizeof(int));
        SEXP state = PROTECT(Rf_ScalarInteger(static_cast<int>(r.state)));
        SEXP edges = PROTECT(Rf_ScalarReal(static_cast<double>(r.edges)));
        SEXP times = PROTECT(Rf_allocVector(REALSXP, 3));
        REAL(times)[0] = r.began;
        REAL(times)[1] = r.ended;
        REAL(times)[2] = r.threads;
        SEXP values[] = {state, st, omega, ones, reports, comp, edges, times};
        SET_VECTOR_ELT(list, i, named_list(names, values, 8));
        UNPROTECT(8);
    }
    delete_held<std::vector<vorn::DataItemResult>>(out_holder);
    delete_held<std::vector<vorn::DataItem>>(items_holder);
    SEXP st = PROTECT(Rf_ScalarInteger(ok ? status : static_cast<int>(RunStatus::out_of_memory)));
    const char *outer[] = {"status", "items"};
    SEXP values[] = {st, list};
    SEXP out = named_list(outer, values, 2);
    UNPROTECT(5);  // token, items_holder, out_holder, list, st
    return out;
}

// .Call(C_vorn_data_path_largest, handle, lambda1, lambda2): the number of
// variables in the largest component at those levels (-1 out of memory).
SEXP vorn_r_data_path_largest(SEXP handle, SEXP lambda1, SEXP lambda2) {
    vorn::DataPath *path = static_cast<vorn::DataPath *>(R_ExternalPtrAddr(handle));
    if (path == nullptr) Rf_error("the path's screening is gone");
    return Rf_ScalarReal(
        static_cast<double>(path->largest_component(Rf_asReal(lambda1), Rf_asReal(lambda2))));
}

// .Call(C_vorn_data_path_lowest, handle, top, lambda2, cap, ratio): where
// a default lambda1 grid from top down to top * ratio ends so that no
// component at lambda2 has more than cap variables (DataPath::lowest_ratio;
// -1 out of memory).
SEXP vorn_r_data_path_lowest(SEXP handle, SEXP top, SEXP lambda2, SEXP cap, SEXP ratio) {
    vorn::DataPath *path = static_cast<vorn::DataPath *>(R_ExternalPtrAddr(handle));
    if (path == nullptr) Rf_error("the path's screening is gone");
    const double c = Rf_asReal(cap);
    const vorn::index_t limit =
        c >= 9.0e15 ? static_cast<vorn::index_t>(9.0e15) : static_cast<vorn::index_t>(c);
    return Rf_ScalarReal(
        path->lowest_ratio(Rf_asReal(top), Rf_asReal(lambda2), limit, Rf_asReal(ratio)));
}

// .Call(C_vorn_data_path_keep, handle, lambda1, lambda2): drops the
// screened pairs that pass at no level from (lambda1, lambda2) up
// (DataPath::keep_entries).
SEXP vorn_r_data_path_keep(SEXP handle, SEXP lambda1, SEXP lambda2) {
    vorn::DataPath *path = static_cast<vorn::DataPath *>(R_ExternalPtrAddr(handle));
    if (path == nullptr) Rf_error("the path's screening is gone");
    path->keep_entries(Rf_asReal(lambda1), Rf_asReal(lambda2));
    return R_NilValue;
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
    const double **xs = nullptr, **none = nullptr;
    SEXP rows = data_inputs(x, R_NilValue, L, &xs, &none);  // three protected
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
    UNPROTECT(5);  // xs, none, rows, out, ptrs
    return out;
}

}  // extern "C"
