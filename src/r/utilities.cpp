// .Call routines of the package's plumbing: the library's conventions (codes
// and defaults), the BLAS's thread count and the allocation-failure hook of
// test builds.

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "r/host.h"
#include "kernel/scratch.h"

using namespace vorn_r;

namespace {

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

}  // namespace

extern "C" {

// .Call(C_vorn_conventions): the codes and defaults the R functions use,
// from the library (host_api.h): list(status, limit_bits, progress_kinds
// (named integers), max_sweeps, max_pass, interrupt_interval_ms,
// report_fields, solver_bits, pass_ends (named integers)).
SEXP vorn_r_conventions() {
    SEXP values[9];
    values[0] = PROTECT(named_codes(vorn::kStatusCodes, 7));
    values[1] = PROTECT(named_codes(vorn::kLimitBitCodes, 3));
    values[2] = PROTECT(named_codes(vorn::kProgressCodes, 4));
    values[3] = PROTECT(Rf_ScalarInteger(vorn::kDefaultMaxSweeps));
    values[4] = PROTECT(Rf_ScalarInteger(vorn::kDefaultMaxPass));
    values[5] = PROTECT(Rf_ScalarReal(vorn::kInterruptIntervalMs));
    values[6] = PROTECT(report_names());
    values[7] = PROTECT(named_codes(vorn::kSolverCodes, 2));
    values[8] = PROTECT(named_codes(vorn::kPassStopCodes, 6));
    const char *names[] = {"status",      "limit_bits",  "progress_kinds",
                           "max_sweeps",  "max_pass",    "interrupt_interval_ms",
                           "report_fields", "solver_bits", "pass_ends"};
    SEXP out = named_list(names, values, 9);
    UNPROTECT(9);
    return out;
}

// .Call(C_blas_threads, n) (registered in init.c): the current number of
// BLAS threads, or -1 when the BLAS offers no control; with n >= 1 it is
// then set to n (vorn::blas_threads).
SEXP vorn_r_blas_threads(SEXP n) {
    const int wanted = Rf_asInteger(n);
    return Rf_ScalarInteger(vorn::blas_threads(wanted == NA_INTEGER ? 0 : wanted));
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
