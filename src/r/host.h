// The R package's glue over the host interface (estimate/host_api.h), shared
// by the .Call routines of src/r/ (fits.cpp, data.cpp, results.cpp,
// prepare.cpp, utilities.cpp; registered in src/init.c). Compiled only by
// the R build (src/Makevars).
//
// Each routine has the same shape. It reads its arguments and allocates every
// R object it returns while no C++ object with a destructor is alive (an R
// allocation failure may long-jump). It then runs the computation in one
// noexcept function with one catch-all, and only after that has returned,
// with every C++ frame gone, does it continue a pending R jump or build the
// result list. Where a result's size is known only after the computation,
// the C++ result lives behind an external pointer (delete_held) until it
// has been copied into R objects. Statuses go back to R as numbers;
// R/native.R turns them into errors and warnings.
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
#ifndef VORN_R_HOST_H
#define VORN_R_HOST_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "estimate/host_api.h"

namespace vorn_r {

using vorn::index_t;
using vorn::RunStatus;

constexpr int kReportSize = vorn::kReportSize;

// One call's hooks: the continuation of a caught R jump and the progress
// callback, handed to the computation through make_context.
struct Host {
    SEXP token = R_NilValue;      // continuation of a caught jump (protected)
    SEXP progress = R_NilValue;   // R function(kind, index, total, change) or NULL
    bool jumped = false;
    vorn::InterruptThrottle throttle;
};

// The threads argument of a routine: NA or less than one reads as one.
int thread_count(SEXP threads);

// The run context of a host call: threads, the interrupt poll and progress
// callback on h, the hosts' solver settings.
vorn::RunContext make_context(Host *h, SEXP threads);

// dims = c(p, L, M); pairs 0-based, first, second, ...
vorn::FitProblem make_problem(SEXP covs, SEXP weights, SEXP pairs, SEXP dims, SEXP tau,
                              SEXP tol);

// The names of a report's kReportSize integers (vorn::kReportFields).
SEXP report_names();

// A new kReportSize x columns integer matrix of zeros, its rows named by
// report_names(): one report per column.
SEXP report_matrix(R_xlen_t columns);

// A new list of n values with the given names.
SEXP named_list(const char **names, SEXP *values, int n);

// Pointers to the REAL data of a list's L vectors, in raw memory that R
// owns (protected by the caller).
SEXP real_pointers(SEXP list, index_t L, const double ***out);

// The finalizer of an external pointer that holds a T made by new: frees
// it and clears the pointer (safe to call again, as the routines do once
// the result has been copied).
template <typename T>
void delete_held(SEXP holder) {
    delete static_cast<T *>(R_ExternalPtrAddr(holder));
    R_ClearExternalPtr(holder);
}

}  // namespace vorn_r

#endif
