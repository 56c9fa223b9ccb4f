/* Registration of the R package's routines: the four host entry points as
 * .C routines, and the .Call routines over the host interface (src/r/).
 * Compiled only by the R build (src/Makevars); CMake never sees this file
 * or src/r/. */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "vorn.h"

/* R compares the count and type of the arguments in a .C call with this array and raises an error
   on a mismatch, so a count passed as a double never reaches a routine that reads it through an
   int pointer. Lengths are not checked. The order must follow the C parameter list, since the
   position is all that links an entry to its argument. */
static R_NativePrimitiveArgType matrix_grouping_types[14] = {
    REALSXP, REALSXP, REALSXP, REALSXP, /* omega, omega_l1, sigma, sigma_l1 */
    REALSXP,                            /* sample_cov */
    REALSXP, REALSXP, REALSXP,          /* lambda1, lambda2, tau */
    INTSXP,                             /* pairs */
    REALSXP,                            /* graph_weights */
    INTSXP,  INTSXP,  INTSXP,           /* nvar, ngraph, npair */
    REALSXP                             /* tol */
};

/* The outputs stand in another order than in matrix_grouping_types: here sigma directly follows
   omega, there omega_l1 does. All four are REALSXP, so the type check cannot notice a caller that
   swaps them. pairs is a plain integer vector on the R side, which matrix_grouping_path reads as
   GraphPair records. */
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

/* Shared by screen_complete and screen_complete_new, so a change to the parameters of one needs an
   array of its own. */
static R_NativePrimitiveArgType screen_types[7] = {
    INTSXP,                    /* screen_ind */
    REALSXP,                   /* sample_cov */
    REALSXP, REALSXP,          /* lambda1, lambda2 */
    REALSXP,                   /* graph_weights */
    INTSXP,  INTSXP            /* nvar, ngraph */
};

/* The DL_FUNC cast drops each routine's signature, so the compiler cannot compare the number in a
   row with the real parameter list; number, type array and prototype have to be changed together.
   R reads rows until the one whose name is NULL, which must therefore stay last. */
static const R_CMethodDef c_methods[] = {
    {"matrix_grouping", (DL_FUNC) &matrix_grouping, 14, matrix_grouping_types},
    {"matrix_grouping_path", (DL_FUNC) &matrix_grouping_path, 17,
     matrix_grouping_path_types},
    {"screen_complete", (DL_FUNC) &screen_complete, 7, screen_types},
    {"screen_complete_new", (DL_FUNC) &screen_complete_new, 7, screen_types},
    {NULL, NULL, 0, NULL}
};

/* src/r/fits.cpp */
SEXP vorn_r_fit(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
/* These prototypes are written out by hand, and the linker matches C names without looking at
   parameters. A parameter added to a definition under src/r/ must be added here and in the count
   of its call_methods row as well. */
SEXP vorn_r_path(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP vorn_r_screen(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
/* src/r/data.cpp */
SEXP vorn_r_fit_data(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                     SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP vorn_r_data_variances(SEXP, SEXP, SEXP);
SEXP vorn_r_data_path_largest(SEXP, SEXP, SEXP);
SEXP vorn_r_data_path_lowest(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP vorn_r_data_path_keep(SEXP, SEXP, SEXP);
SEXP vorn_r_data_path_new(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP vorn_r_data_path_batch(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                            SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP vorn_r_data_path_point(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                            SEXP, SEXP);
SEXP vorn_r_data_entries(SEXP, SEXP, SEXP, SEXP, SEXP);
/* src/r/results.cpp */
SEXP vorn_r_edges(SEXP, SEXP, SEXP);
SEXP vorn_r_exact_zeros(SEXP, SEXP, SEXP);
SEXP vorn_r_components(SEXP);
SEXP vorn_r_sparse_parts(SEXP, SEXP);
SEXP vorn_r_sparse_components(SEXP, SEXP);
SEXP vorn_r_sparse_blocks(SEXP, SEXP, SEXP, SEXP);
/* src/r/prepare.cpp */
SEXP vorn_r_sample_cov(SEXP, SEXP);
SEXP vorn_r_sample_covs(SEXP, SEXP, SEXP);
SEXP vorn_r_rank_correlation(SEXP, SEXP, SEXP, SEXP);
SEXP vorn_r_normal_scores(SEXP, SEXP, SEXP);
/* src/r/utilities.cpp */
SEXP vorn_r_conventions(void);
SEXP vorn_r_blas_threads(SEXP);
SEXP vorn_r_fail_allocation_after(SEXP);

/* The first column is the name R code uses, the second the C function: "vorn_fit" leads to
   vorn_r_fit, while "blas_threads" carries no prefix. .Call passes exactly as many SEXPs as the
   caller gave, so the count is what stops a call with too few or too many; vorn_r_path, for
   example, takes 11 + 8 = 19. The argument types are not described here and are left to the
   routines. */
static const R_CallMethodDef call_methods[] = {
    {"blas_threads", (DL_FUNC) &vorn_r_blas_threads, 1},
    {"vorn_components", (DL_FUNC) &vorn_r_components, 1},
    {"vorn_conventions", (DL_FUNC) &vorn_r_conventions, 0},
    {"vorn_fit", (DL_FUNC) &vorn_r_fit, 18},
    {"vorn_path", (DL_FUNC) &vorn_r_path, 19},
    {"vorn_fit_data", (DL_FUNC) &vorn_r_fit_data, 16},
    {"vorn_data_variances", (DL_FUNC) &vorn_r_data_variances, 3},
    {"vorn_data_path_largest", (DL_FUNC) &vorn_r_data_path_largest, 3},
    {"vorn_data_path_lowest", (DL_FUNC) &vorn_r_data_path_lowest, 5},
    {"vorn_data_path_keep", (DL_FUNC) &vorn_r_data_path_keep, 3},
    {"vorn_data_path_new", (DL_FUNC) &vorn_r_data_path_new, 11},
    {"vorn_data_path_point", (DL_FUNC) &vorn_r_data_path_point, 13},
    {"vorn_data_path_batch", (DL_FUNC) &vorn_r_data_path_batch, 19},
    {"vorn_data_entries", (DL_FUNC) &vorn_r_data_entries, 5},
    {"vorn_sparse_blocks", (DL_FUNC) &vorn_r_sparse_blocks, 4},
    {"vorn_screen", (DL_FUNC) &vorn_r_screen, 6},
    {"vorn_fail_allocation_after", (DL_FUNC) &vorn_r_fail_allocation_after, 1},
    {"vorn_edges", (DL_FUNC) &vorn_r_edges, 3},
    {"vorn_exact_zeros", (DL_FUNC) &vorn_r_exact_zeros, 3},
    {"vorn_sample_cov", (DL_FUNC) &vorn_r_sample_cov, 2},
    {"vorn_sample_covs", (DL_FUNC) &vorn_r_sample_covs, 3},
    {"vorn_rank_correlation", (DL_FUNC) &vorn_r_rank_correlation, 4},
    {"vorn_normal_scores", (DL_FUNC) &vorn_r_normal_scores, 3},
    {"vorn_sparse_parts", (DL_FUNC) &vorn_r_sparse_parts, 2},
    {"vorn_sparse_components", (DL_FUNC) &vorn_r_sparse_components, 2},
    {NULL, NULL, 0}
};

/* R runs this when it loads the shared library and finds it by name, R_init_ followed by the
   library's name, so renaming the package means renaming this function. */
void R_init_Vorn(DllInfo *dll)
{
    /* The two NULLs stand for the .Fortran and .External tables, which the package does not use. */
    R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
    /* Turns off the search of the library's exported symbols, so a routine named by a string is
       found only through the tables above; one without a row there cannot be called that way. */
    R_useDynamicSymbols(dll, FALSE);
}
