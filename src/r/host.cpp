// The glue shared by the R package's .Call routines (r/host.h): the hooks
// that enter R from a computation on the calling thread, the run context,
// and small R object builders.
#include <csetjmp>
#include <cstring>

#include "r/host.h"

namespace vorn_r {

namespace {

// R_UnwindProtect calls this with jump false after a normal return, where it does nothing. With
// jump true it leaves R's unwinding for the setjmp in protected_call, and the token keeps what
// R_ContinueUnwind needs to resume later.
void continue_jump(void *buffer, Rboolean jump) {
    if (jump) std::longjmp(*static_cast<std::jmp_buf *>(buffer), 1);
}

// Runs body under R_UnwindProtect; false (and h->jumped) when R jumped out
// of it. The frame has no C++ objects with destructors, so the long jump
// back into it skips nothing.
bool protected_call(Host *h, SEXP (*body)(void *), void *data) {
    std::jmp_buf buffer;
    // The first pass gets 0 and goes on to run body; a nonzero value means continue_jump landed
    // here. h is not modified in between, so it is still valid to use.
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
    // Once a jump is pending, every later poll asks to stop without entering R, so the
    // continuation held in the token is not overwritten.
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
    // Index and total travel as doubles because R's integers have only 32 bits.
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
    // This hook returns nothing, so an error in the callback stops the computation through
    // h->jumped at the next poll_interrupt.
    if (h->jumped || h->progress == R_NilValue) return;
    ProgressCall c{h->progress, &event};
    protected_call(h, call_progress, &c);
}

}  // namespace

int thread_count(SEXP threads) {
    const int n = Rf_asInteger(threads);
    // NA, 0 and -3 all give 1, while 4 stays 4.
    return n == NA_INTEGER || n < 1 ? 1 : n;
}

vorn::RunContext make_context(Host *h, SEXP threads) {
    vorn::RunContext ctx;
    ctx.threads = thread_count(threads);
    ctx.interrupt = poll_interrupt;
    ctx.progress = report_progress;
    // The context borrows h, so the Host must outlive every use of the context.
    ctx.user = h;
    ctx.skip_idle_refits = true;
    ctx.settle_passes = true;
    ctx.row_warm_starts = true;
    ctx.block_descent = true;
    ctx.extrapolate_sweeps = true;
    return ctx;
}

vorn::FitProblem make_problem(SEXP covs, SEXP weights, SEXP pairs, SEXP dims, SEXP tau,
                              SEXP tol) {
    const int *d = INTEGER(dims);
    // A list of matrices gives null here, and the caller then passes the matrix pointers
    // separately. The problem borrows R's memory, so the arguments must stay protected while it is
    // in use.
    return vorn::FitProblem{TYPEOF(covs) == REALSXP ? REAL(covs) : nullptr,
                            REAL(weights),
                            reinterpret_cast<const GraphPair *>(INTEGER(pairs)),
                            d[0],
                            d[1],
                            d[2],
                            Rf_asReal(tau),
                            Rf_asReal(tol)};
}

SEXP report_names() {
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, kReportSize));
    for (int i = 0; i < kReportSize; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(vorn::kReportFields[i]));
    UNPROTECT(1);
    return nm;
}

// The caller must keep each of the values protected, since the allocations here can trigger a
// collection. The list itself comes back unprotected.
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

SEXP real_pointers(SEXP list, index_t L, const double ***out) {
    SEXP raw = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(L * sizeof(double *)));
    const double **ptr = reinterpret_cast<const double **>(RAW(raw));
    // The raw vector holds bare addresses and does not keep the list's vectors alive, so the list
    // must stay protected too.
    for (index_t k = 0; k < L; ++k) ptr[k] = REAL(VECTOR_ELT(list, k));
    *out = ptr;
    return raw;
}

SEXP report_matrix(R_xlen_t columns) {
    SEXP reports = PROTECT(Rf_allocMatrix(INTSXP, kReportSize, static_cast<int>(columns)));
    SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
    // The second element stays NULL, which leaves the columns unnamed.
    SET_VECTOR_ELT(dn, 0, report_names());
    Rf_setAttrib(reports, R_DimNamesSymbol, dn);
    // R does not initialise a new integer matrix, so without this a column that is never filled
    // would hold garbage.
    std::memset(INTEGER(reports), 0, static_cast<std::size_t>(kReportSize * columns) * sizeof(int));
    UNPROTECT(2);
    return reports;
}

}  // namespace vorn_r
