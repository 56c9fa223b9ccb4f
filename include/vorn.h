/*
 * Vorn: joint estimation of several sparse precision matrices.
 *
 * Plain C interface. Matrices are row-major; a "stack" is L matrices of
 * p x p doubles one after another (graph k, entry (i, j) at k*p*p + i*p + j).
 * Counts are 32-bit signed integers. Nothing is validated and nothing is
 * reported: callers (the R layer) check their arguments first.
 *
 * Counts of the subproblem, estimation and screening routines, one rule: a
 * negative count (nvar, ngraph, npair) is read as 0, and a routine left with
 * nothing to compute - no coefficient (nvar <= 1 for the column subproblem
 * and update_A, nvar = 0 elsewhere) or no graph (ngraph = 0) - returns at
 * once without writing anything (group_fun returns 0; update_lambda still
 * sets *unchanged from the count it was given). npair = 0 is a problem
 * without fusion terms.
 *
 * Host entry points (matrix_grouping, matrix_grouping_path, screen_complete,
 * screen_complete_new) take every argument by address, as R's .C does.
 * Inner routines take counts and scalar factors by value, arrays by address.
 *
 * No routine throws, aborts or prints. When scratch memory cannot be
 * obtained a routine returns early; what it leaves in its outputs is stated
 * at each routine below.
 */
#ifndef VORN_H
#define VORN_H

#if defined(_WIN32)
#define VORN_EXPORT __declspec(dllexport)
#else
#define VORN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One pair of graphs under the fusion penalty; 0-based graph indices. */
typedef struct GraphPair {
    int first;
    int second;
} GraphPair;

/* Constants whose addresses are passed to BLAS; never written. */
VORN_EXPORT extern const double dminusone; /* -1.0 */
VORN_EXPORT extern const double done;      /*  1.0 */
VORN_EXPORT extern const double dzero;     /*  0.0 */
VORN_EXPORT extern const int ione;         /*  1   */
VORN_EXPORT extern const int izero;        /*  0   */

/* ---- Vector kernels ------------------------------------------------------ */
/* BLAS-style helpers on vectors of n doubles (ints for iset and icopy). */

VORN_EXPORT double dmat_norm1(int n, const double *x);
VORN_EXPORT double dmat_norm2(int n, const double *x);
/* Magnitude of the first element of largest magnitude; needs n >= 1. */
VORN_EXPORT double dmat_norminf(int n, const double *x);
VORN_EXPORT double dmat_dot(int n, const double *x, const double *y);
VORN_EXPORT void dmat_vset(int n, double value, double *x);
VORN_EXPORT void dmat_iset(int n, int value, int *x);
VORN_EXPORT void dmat_vcopy(int n, const double *x, double *y);
VORN_EXPORT void dmat_icopy(int n, const int *x, int *y);
/* Element-wise maps, last element first: y may be x. Need n >= 1.
 * yexpx: y = exp(x); ysqrtx: y = sqrt(x); yinvx: y = 1 / x. */
VORN_EXPORT void dmat_yexpx(int n, const double *x, double *y);
VORN_EXPORT void dmat_ysqrtx(int n, const double *x, double *y);
VORN_EXPORT void dmat_yinvx(int n, const double *x, double *y);
/* w = a*x + b*y; w may be x, y or both (equal addresses only). */
VORN_EXPORT void dmat_waxpby(int n, double a, const double *x, double b,
                             const double *y, double *w);
/* z = x .* y; z may be y (or all three the same). */
VORN_EXPORT void dmat_elemprod(int n, const double *x, const double *y, double *z);
/* z = x ./ y; z may be x (or all three the same). */
VORN_EXPORT void dmat_elemdivi(int n, const double *x, const double *y, double *z);

/* ---- Matrix kernels (row-major) ----------------------------------------- */

/* y = A x, A is m x n; needs n >= 1. */
VORN_EXPORT void dmat_yAx(int m, int n, const double *A, const double *x, double *y);
/* y = A' x, A is m x n; needs n >= 1; m = 0 leaves y as it was. */
VORN_EXPORT void dmat_yATx(int m, int n, const double *A, const double *x, double *y);
/* x' A x; needs n >= 1. Above 512 elements its scratch is taken from the
 * heap; if that fails, returns NaN. */
VORN_EXPORT double dmat_xAx(int n, const double *A, const double *x);
/* C = A' B with A k x m, B k x n, C m x n; needs m, n >= 1. */
VORN_EXPORT void dmat_C_ATB(int k, int m, int n, const double *A, const double *B,
                            double *C);
/* Upper triangle (j >= i) of B = A' A, A k x n; entries below untouched. */
VORN_EXPORT void dmat_B_ATA(int k, int n, const double *A, double *B);
/* Symmetric eigen-decomposition of the upper triangle of A (A destroyed):
 * eigenvalues ascending, eigenvector q in row q of eigenvectors. If the
 * upper triangle holds a NaN or an infinity, every output is set to NaN
 * (LAPACK would not return on a NaN). If the workspace cannot be obtained,
 * returns without touching the outputs. */
VORN_EXPORT void eigen_decomp(int n, double *A, double *eigenvectors,
                              double *eigenvalues);

/* ---- Thresholding --------------------------------------------------------- */

/* soft_thred: out_i = sign(z_i) max(|z_i| - thresholds_i, 0) / *denom, sign -1 unless
 * z_i > 0. out may be z or thresholds; denom must not point into out. */
VORN_EXPORT void soft_thred(int n, double *out, const double *z, const double *denom,
                            const double *thresholds);
/* zero_agree: 1 when x and y are zero (== 0.0) at exactly the same
 * positions; NaN is nonzero. */
VORN_EXPORT int zero_agree(int n, const double *x, const double *y);

/* ---- Column subproblem ---------------------------------------------------- */
/* n = nvar - 1 coefficients per graph; column stacks hold L vectors of n,
 * pair stacks M vectors of n, amat L row-major n x n blocks. */

/* Active-set coordinate descent on the augmented function for fixed
 * multipliers mult and penalty parameter *rho, to tolerance *cd_tol (the
 * inner solver of solve_grouping). Writes beta and split. If scratch cannot
 * be obtained, returns with beta and split untouched. */
VORN_EXPORT void solve_lasso(double *beta, const double *mult, double *split,
                             const double *quad, const double *lin, const double *amat,
                             const double *lasso_w, const double *fuse_w,
                             const GraphPair *pairs, const double *rho, int nvar,
                             int ngraph, int npair, const double *cd_tol);
/* group_fun: the objective F of the column subproblem at beta (quadratic,
 * linear, lasso and fusion terms). If scratch cannot be obtained, returns
 * NaN. */
VORN_EXPORT double group_fun(const double *beta, const double *quad, const double *lin,
                             const double *amat, const GraphPair *pairs,
                             const double *lasso_w, const double *fuse_w, int nvar,
                             int ngraph, int npair);
/* The column subproblem solved: method of multipliers over the pair
 * differences, calling solve_lasso once per pass; beta in: start, out:
 * solution. If scratch cannot be obtained, returns with beta untouched. */
VORN_EXPORT void solve_grouping(double *beta, const double *quad, const double *lin,
                                const double *amat, const GraphPair *pairs,
                                const double *lasso_w, const double *fuse_w, int nvar,
                                int ngraph, int npair);

/* ---- Joint estimation ----------------------------------------------------- */

/* update_A: amat = inverse of each Omega_k without row/column col, from
 * sigma = Omega^-1 (the A_k of column col's subproblem). */
VORN_EXPORT void update_A(const double *sigma, double *amat, int col, int nvar,
                          int ngraph);
/* update_cov: sigma = inverse of omega after row/column col changed; amat
 * from update_A. If scratch cannot be obtained, returns with sigma
 * untouched. */
VORN_EXPORT void update_cov(double *sigma, const double *omega, const double *amat,
                            int col, int nvar, int ngraph);
/* matrix_grouping_sub: the joint fit for fixed indicators - column sweeps,
 * each solving every column's subproblem and updating the inverses, until
 * the relative change falls below *tol (at most 100).
 * All scratch, every column subproblem's included, is taken before anything
 * is written: if it cannot be obtained, returns with omega and sigma
 * untouched. Memory for the early exit of non-converging sweeps is taken
 * only when first needed; without it the sweeps run to their limit, same
 * outputs. tau is accepted and never read. */
VORN_EXPORT void matrix_grouping_sub(double *omega, double *sigma,
                                     const double *sample_cov, const double *lambda1,
                                     const double *lambda2, const double *tau,
                                     const GraphPair *pairs, const double *graph_weights,
                                     int nvar, int ngraph, int npair,
                                     const int *lasso_ind, const int *fuse_ind,
                                     const double *tol);
/* update_lambda: the truncated-penalty indicator update - an entry (or pair
 * difference) of omega larger than *tau in magnitude loses its penalty (0),
 * every other one regains it (1), entries holding neither 0 nor 1 are left
 * alone; *unchanged = 1 when the change count
 * (starting at the value found there) is <= 0, else 0. */
VORN_EXPORT void update_lambda(const double *omega, const double *tau,
                               const GraphPair *pairs, int nvar, int ngraph, int npair,
                               int *lasso_ind, int *fuse_ind, int *unchanged);

/* Host entry point: one fit, the all-ones fit then at most 20 truncation
 * passes (indicator update, re-fit). omega_l1/sigma_l1 in: starting pair (sigma_l1
 * the inverse of omega_l1; the identity for both will do); out: the fit
 * with every penalty active. omega/sigma out: the truncated fit. All
 * scratch of the fit (indicator stacks, sweep and column subproblem
 * scratch) is taken before anything is written: if it cannot be obtained,
 * returns with every output untouched. Memory for the early exits of
 * non-converging fits is taken only when first needed; without it the
 * loops run to their limits, same outputs. */
VORN_EXPORT void matrix_grouping(double *omega, double *omega_l1, double *sigma,
                                 double *sigma_l1, const double *sample_cov,
                                 const double *lambda1, const double *lambda2,
                                 const double *tau, const GraphPair *pairs,
                                 const double *graph_weights, const int *nvar,
                                 const int *ngraph, const int *npair, const double *tol);
/* Host entry point: fits over the grid lambda1_grid x lambda2_grid (lambda1
 * outer), each result array nlambda1*nlambda2 stacks. All scratch is taken
 * before anything is written: if it cannot be obtained, returns with every
 * output untouched; the early-exit memory behaves as in matrix_grouping. */
VORN_EXPORT void matrix_grouping_path(const double *sample_cov, double *omega,
                                      double *sigma, double *omega_l1, double *sigma_l1,
                                      const double *lambda1_grid,
                                      const double *lambda2_grid, const double *tau,
                                      const int *nlambda1, const int *nlambda2,
                                      const GraphPair *pairs, const double *graph_weights,
                                      const int *nvar, const int *ngraph,
                                      const int *npair, const int *max_pass,
                                      const double *tol);

/* ---- Screening -------------------------------------------------------------- */

/* Both screening rules read only sample_cov, graph_weights and the two levels,
 * count every two graphs as a fused pair, and store 1 into screen_ind[i*p + j]
 * (j <= i, diagonal included) for each entry they mark; they write nothing
 * else, so unmarked entries and entries above the diagonal keep what the
 * caller put there. Element (i, j) of graph k is read at k*p*p + j*p + i, and
 * v_k = graph_weights[k] times that element. p <= 0 or L <= 0 writes nothing;
 * if scratch cannot be obtained, nothing is written.
 *
 * Scale of the levels: both rules take levels on a scale twice the fit's.
 * The fit's column subproblem weighs the linear term lin = 2*w*s against a
 * lasso weight lambda1*w, so screening at (lambda1/2, lambda2/2) asks about
 * the fit of matrix_grouping at (lambda1, lambda2).
 *
 * Host entry point screen_complete: sorted-mean screening. Marks (i, j) when some non-empty
 * set G of graphs has |sum_G v_k| / |G| > lambda1 + (L - |G|)*lambda2 (strict);
 * the weights scale v only. One ascending sort per entry: for each size l the
 * l smallest and the l largest v give the extreme means. */
VORN_EXPORT void screen_complete(int *screen_ind, const double *sample_cov,
                                 const double *lambda1, const double *lambda2,
                                 const double *graph_weights, const int *nvar,
                                 const int *ngraph);
/* Host entry point screen_complete_new: subset-sum screening (the weighted
 * rule, newer than screen_complete); same arguments and output. Marks
 * (i, j) when some non-empty set G of graphs has
 *   |sum_G v_k| > |G|*(L - |G|)*lambda2 + (sum_G graph_weights[k])*lambda1
 * (strict), so the lasso term carries the weights. For L <= 4 it tests the
 * fifteen subsets given by the binary digits of 1..15 in that order, sums
 * taken over the members in ascending order. For L >= 5 it tests all
 * non-empty subsets of the L graphs: per sign and size l only the l graphs of
 * largest +-v_k - lambda1*graph_weights[k] can pass, found by one sort per
 * sign and entry. With unit weights both rules ask the same question (the
 * mean form multiplied by |G|), up to rounding. */
VORN_EXPORT void screen_complete_new(int *screen_ind, const double *sample_cov,
                                     const double *lambda1, const double *lambda2,
                                     const double *graph_weights, const int *nvar,
                                     const int *ngraph);

#ifdef __cplusplus
}
#endif

#endif /* VORN_H */
