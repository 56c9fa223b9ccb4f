/* Registration of the R package's routines: the four host entry points as
 * .C routines, and the .Call routines over the host interface (src/r/).
 * Compiled only by the R build (src/Makevars); CMake never sees this file
 * or src/r/. */
#if !defined(_WIN32) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE /* RTLD_DEFAULT */
#endif
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>
#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include "vorn.h"

/* BLAS thread control. The fits make many BLAS calls on short vectors,
 * where a multithreaded BLAS spends more time waking its threads than
 * computing, so the R functions run every native call with one BLAS thread
 * and restore the previous count afterwards. The BLAS that R loaded is
 * asked at call time, through the process's global symbol scope, for the
 * first thread-control pair it offers (OpenBLAS, FlexiBLAS, BLIS, MKL);
 * with none of them (reference BLAS, Accelerate, Windows) this is a no-op
 * and reports -1. */
typedef int (*get_threads_fn)(void);
typedef void (*set_threads_fn)(int);

struct blas_control {
    const char *get_name;
    const char *set_name;
};

static const struct blas_control blas_controls[] = {
    {"openblas_get_num_threads", "openblas_set_num_threads"},
    {"flexiblas_get_num_threads", "flexiblas_set_num_threads"},
    {"bli_thread_get_num_threads", "bli_thread_set_num_threads"},
    {"MKL_Get_Max_Threads", "MKL_Set_Num_Threads"},
};

static int find_blas_control(get_threads_fn *get, set_threads_fn *set)
{
#if defined(_WIN32)
    (void) get;
    (void) set;
    return 0;
#else
#if defined(RTLD_DEFAULT)
    void *scope = RTLD_DEFAULT;
#else
    void *scope = dlopen(NULL, RTLD_LAZY);
    if (scope == NULL) return 0;
#endif
    size_t n = sizeof(blas_controls) / sizeof(blas_controls[0]);
    for (size_t i = 0; i < n; i++) {
        void *g = dlsym(scope, blas_controls[i].get_name);
        void *s = dlsym(scope, blas_controls[i].set_name);
        if (g != NULL && s != NULL) {
            /* Object to function pointer, as POSIX allows for dlsym. */
            *(void **) get = g;
            *(void **) set = s;
            return 1;
        }
    }
    return 0;
#endif
}

/* .Call(C_blas_threads, n): the current number of BLAS threads, or -1 when
 * the BLAS offers no control; with n >= 1 it is then set to n. */
static SEXP blas_threads(SEXP n)
{
    get_threads_fn get = NULL;
    set_threads_fn set = NULL;
    if (!find_blas_control(&get, &set)) return ScalarInteger(-1);
    int previous = get();
    int wanted = asInteger(n);
    if (wanted != NA_INTEGER && wanted >= 1 && wanted != previous) set(wanted);
    return ScalarInteger(previous);
}

static R_NativePrimitiveArgType matrix_grouping_types[14] = {
    REALSXP, REALSXP, REALSXP, REALSXP, /* omega, omega_l1, sigma, sigma_l1 */
    REALSXP,                            /* sample_cov */
    REALSXP, REALSXP, REALSXP,          /* lambda1, lambda2, tau */
    INTSXP,                             /* pairs */
    REALSXP,                            /* graph_weights */
    INTSXP,  INTSXP,  INTSXP,           /* nvar, ngraph, npair */
    REALSXP                             /* tol */
};

static R_NativePrimitiveArgType matrix_grouping_path_types[17] = {
    REALSXP,                            /* sample_cov */
    REALSXP, REALSXP, REALSXP, REALSXP, /* omega, sigma, omega_l1, sigma_l1 */
    REALSXP, REALSXP,                   /* lambda1_grid, lambda2_grid */
    REALSXP,                            /* tau */
    INTSXP,  INTSXP,                    /* nlambda1, nlambda2 */
    INTSXP,                             /* pairs */
    REALSXP,                            /* graph_weights */
    INTSXP,  INTSXP,  INTSXP,           /* nvar, ngraph, npair */
    INTSXP,                             /* max_pass */
    REALSXP                             /* tol */
};

static R_NativePrimitiveArgType screen_types[7] = {
    INTSXP,                    /* screen_ind */
    REALSXP,                   /* sample_cov */
    REALSXP, REALSXP,          /* lambda1, lambda2 */
    REALSXP,                   /* graph_weights */
    INTSXP,  INTSXP            /* nvar, ngraph */
};

static const R_CMethodDef c_methods[] = {
    {"matrix_grouping", (DL_FUNC) &matrix_grouping, 14, matrix_grouping_types},
    {"matrix_grouping_path", (DL_FUNC) &matrix_grouping_path, 17,
     matrix_grouping_path_types},
    {"screen_complete", (DL_FUNC) &screen_complete, 7, screen_types},
    {"screen_complete_new", (DL_FUNC) &screen_complete_new, 7, screen_types},
    {NULL, NULL, 0, NULL}
};

/* src/r/routines.cpp */
SEXP vorn_r_fit(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP vorn_r_path(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                 SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP vorn_r_screen(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP vorn_r_fail_allocation_after(SEXP);
SEXP vorn_r_edges(SEXP, SEXP, SEXP);
SEXP vorn_r_sample_cov(SEXP, SEXP);
SEXP vorn_r_sample_covs(SEXP, SEXP, SEXP);
/* src/r/routines.cpp: rank correlations and normal scores */
SEXP vorn_r_rank_correlation(SEXP, SEXP, SEXP, SEXP);
SEXP vorn_r_normal_scores(SEXP, SEXP, SEXP);

static const R_CallMethodDef call_methods[] = {
    {"blas_threads", (DL_FUNC) &blas_threads, 1},
    {"vorn_fit", (DL_FUNC) &vorn_r_fit, 16},
    {"vorn_path", (DL_FUNC) &vorn_r_path, 16},
    {"vorn_screen", (DL_FUNC) &vorn_r_screen, 6},
    {"vorn_fail_allocation_after", (DL_FUNC) &vorn_r_fail_allocation_after, 1},
    {"vorn_edges", (DL_FUNC) &vorn_r_edges, 3},
    {"vorn_sample_cov", (DL_FUNC) &vorn_r_sample_cov, 2},
    {"vorn_sample_covs", (DL_FUNC) &vorn_r_sample_covs, 3},
    {"vorn_rank_correlation", (DL_FUNC) &vorn_r_rank_correlation, 4},
    {"vorn_normal_scores", (DL_FUNC) &vorn_r_normal_scores, 3},
    {NULL, NULL, 0}
};

void R_init_Vorn(DllInfo *dll)
{
    R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
