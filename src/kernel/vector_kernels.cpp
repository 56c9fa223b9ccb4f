// Vector kernels and the constants whose addresses are handed to BLAS.
#include <cmath>
#include <cstring>

#include "blas_lapack.h"
#include "vorn.h"

extern "C" {

const double dminusone = -1.0;
const double done = 1.0;
const double dzero = 0.0;
const int ione = 1;
const int izero = 0;

VORN_EXPORT double dmat_norm1(int n, const double *x) { return dasum_(&n, x, &ione); }

VORN_EXPORT double dmat_norm2(int n, const double *x) { return dnrm2_(&n, x, &ione); }

VORN_EXPORT double dmat_norminf(int n, const double *x) {
    const int q = idamax_(&n, x, &ione);
    // idamax answers 0 for an empty vector; there is no element to read then.
    if (q < 1) return 0.0;
    return std::fabs(x[q - 1]);
}

VORN_EXPORT double dmat_dot(int n, const double *x, const double *y) {
    return ddot_(&n, x, &ione, y, &ione);
}

VORN_EXPORT void dmat_vset(int n, double value, double *x) {
    for (int i = 0; i < n; ++i) x[i] = value;
}

VORN_EXPORT void dmat_iset(int n, int value, int *x) {
    for (int i = 0; i < n; ++i) x[i] = value;
}

VORN_EXPORT void dmat_vcopy(int n, const double *x, double *y) {
    dcopy_(&n, x, &ione, y, &ione);
}

VORN_EXPORT void dmat_icopy(int n, const int *x, int *y) {
    if (n <= 0) return;
    std::memcpy(y, x, sizeof(int) * static_cast<std::size_t>(n));
}

// The three maps run from the last element to the first, so y may be x.
VORN_EXPORT void dmat_yexpx(int n, const double *x, double *y) {
    for (int i = n - 1; i >= 0; --i) y[i] = std::exp(x[i]);
}

VORN_EXPORT void dmat_ysqrtx(int n, const double *x, double *y) {
    for (int i = n - 1; i >= 0; --i) y[i] = std::sqrt(x[i]);
}

VORN_EXPORT void dmat_yinvx(int n, const double *x, double *y) {
    for (int i = n - 1; i >= 0; --i) y[i] = 1.0 / x[i];
}

VORN_EXPORT void dmat_waxpby(int n, double a, const double *x, double b, const double *y,
                             double *w) {
    if (w == y) {
        if (w == x) {
            const double factor = a + b;
            dscal_(&n, &factor, w, &ione);
            return;
        }
        if (b != 1.0) dscal_(&n, &b, w, &ione);
        if (a != 0.0) daxpy_(&n, &a, x, &ione, w, &ione);
        return;
    }
    if (w == x) {
        if (a != 1.0) dscal_(&n, &a, w, &ione);
        if (b != 0.0) daxpy_(&n, &b, y, &ione, w, &ione);
        return;
    }
    for (int i = 0; i < n; ++i) w[i] = 0.0;
    daxpy_(&n, &a, x, &ione, w, &ione);
    daxpy_(&n, &b, y, &ione, w, &ione);
}

// z = x .* y: copy y into z, then multiply by x as a band-0 diagonal matrix.
VORN_EXPORT void dmat_elemprod(int n, const double *x, const double *y, double *z) {
    if (n <= 0) return;  // dtbmv would report n < 0 to the BLAS error handler
    if (y != z) dcopy_(&n, y, &ione, z, &ione);
    dtbmv_("U", "N", "N", &n, &izero, x, &ione, z, &ione, 1, 1, 1);
}

// z = x ./ y: copy x into z, then solve with y as a band-0 diagonal matrix.
VORN_EXPORT void dmat_elemdivi(int n, const double *x, const double *y, double *z) {
    if (n <= 0) return;  // dtbsv would report n < 0 to the BLAS error handler
    if (x != z) dcopy_(&n, x, &ione, z, &ione);
    dtbsv_("U", "N", "N", &n, &izero, y, &ione, z, &ione, 1, 1, 1);
}

}  // extern "C"
