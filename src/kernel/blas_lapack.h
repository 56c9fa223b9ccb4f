// Fortran BLAS and LAPACK routines used by the kernels, reference interface:
// every argument by address, option strings followed by their hidden
// lengths as gfortran passes them (one size_t per character argument, at
// the end of the argument list).
#ifndef VORN_KERNEL_BLAS_LAPACK_H
#define VORN_KERNEL_BLAS_LAPACK_H

#include <cstddef>

using fortran_strlen = std::size_t;

extern "C" {

// Sizes and strides are int, so a count above 2147483647 cannot be passed: a square matrix of side
// 46341 already has 2147488281 entries.
double dasum_(const int *n, const double *x, const int *incx);
void daxpy_(const int *n, const double *a, const double *x, const int *incx, double *y,
            const int *incy);
void dcopy_(const int *n, const double *x, const int *incx, double *y, const int *incy);
double ddot_(const int *n, const double *x, const int *incx, const double *y,
             const int *incy);
double dnrm2_(const int *n, const double *x, const int *incx);
void dscal_(const int *n, const double *a, double *x, const int *incx);
// The result counts from 1 as in Fortran, so the C index is one less; 0 means that n was below 1.
int idamax_(const int *n, const double *x, const int *incx);

// Matrices are read column by column, so "T" on a row-major square matrix gives the ordinary
// product, as quadratic_form uses it: A = {1, 2, 3, 4} with x = (1, 1) gives (3, 7). With beta
// zero, y need not be set beforehand.
void dgemv_(const char *trans, const int *m, const int *n, const double *alpha,
            const double *a, const int *lda, const double *x, const int *incx,
            const double *beta, double *y, const int *incy, fortran_strlen trans_len);
void dtbmv_(const char *uplo, const char *trans, const char *diag, const int *n,
            const int *k, const double *a, const int *lda, double *x, const int *incx,
            fortran_strlen uplo_len, fortran_strlen trans_len, fortran_strlen diag_len);
// Solves in place, x going in as the right-hand side. A zero on the diagonal is not reported, so
// the caller has to rule it out.
void dtbsv_(const char *uplo, const char *trans, const char *diag, const int *n,
            const int *k, const double *a, const int *lda, double *x, const int *incx,
            fortran_strlen uplo_len, fortran_strlen trans_len, fortran_strlen diag_len);

void dgemm_(const char *transa, const char *transb, const int *m, const int *n,
            const int *k, const double *alpha, const double *a, const int *lda,
            const double *b, const int *ldb, const double *beta, double *c,
            const int *ldc, fortran_strlen transa_len, fortran_strlen transb_len);
// Writes just the triangle of c that uplo names; code that reads the full matrix must mirror it
// first.
void dsyrk_(const char *uplo, const char *trans, const int *n, const int *k,
            const double *alpha, const double *a, const int *lda, const double *beta,
            double *c, const int *ldc, fortran_strlen uplo_len, fortran_strlen trans_len);

// Destroys the contents of a, so the caller keeps a copy if it is needed later. The eigenvalues
// arrive in ascending order.
void dsyevr_(const char *jobz, const char *range, const char *uplo, const int *n,
             double *a, const int *lda, const double *vl, const double *vu, const int *il,
             const int *iu, const double *abstol, int *m, double *w, double *z,
             const int *ldz, int *isuppz, double *work, const int *lwork, int *iwork,
             const int *liwork, int *info, fortran_strlen jobz_len,
             fortran_strlen range_len, fortran_strlen uplo_len);
// A positive info means the matrix is not positive definite and the factor is incomplete, so info
// must be tested before dpotri_ takes the factor.
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda, int *info,
             fortran_strlen uplo_len);
void dpotri_(const char *uplo, const int *n, double *a, const int *lda, int *info,
             fortran_strlen uplo_len);
}

#endif
