// .Call routines that prepare a fit's input: the groups' sample covariances,
// rank correlations and normal scores (kernel/rank_correlation.h).

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "r/host.h"
#include "kernel/rank_correlation.h"

using namespace vorn_r;

namespace {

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

}  // extern "C"
