/* Registration of the four host entry points as .C routines of the R
 * package. Compiled only by the R build (src/Makevars); CMake never sees
 * this file. */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "vorn.h"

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

void R_init_Vorn(DllInfo *dll)
{
    R_registerRoutines(dll, c_methods, NULL, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
