// Soft thresholding and the zero-pattern test of the coordinate descent.
#include "vorn.h"

extern "C" {

VORN_EXPORT void soft_thred(int n, double *out, const double *z, const double *denom,
                            const double *thresholds) {
    for (int i = 0; i < n; ++i) {
        const double zi = z[i];
        double sign, shrunk;
        if (zi > 0) {
            sign = 1.0;
            shrunk = zi - thresholds[i];
        } else {
            sign = -1.0;
            shrunk = (-zi) - thresholds[i];
        }
        // With z = -3, threshold 1 and denom 2, shrunk is 2 and out becomes -1; a NaN fails this
        // test and yields magnitude 0.
        const double magnitude = shrunk > 0 ? shrunk : 0.0;
        out[i] = (magnitude * sign) / *denom;
    }
}

// Only the positions of zeros matter: (0, 2) agrees with (-0.0, 5), NaN counts as nonzero, and n
// <= 0 returns 1.
VORN_EXPORT int zero_agree(int n, const double *x, const double *y) {
    for (int i = 0; i < n; ++i) {
        const bool x_zero = x[i] == 0.0;
        const bool y_zero = y[i] == 0.0;
        if (x_zero != y_zero) return 0;
    }
    return 1;
}

}  // extern "C"
