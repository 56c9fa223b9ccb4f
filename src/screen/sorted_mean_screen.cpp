// Sorted-mean screening: for each size l, only the l smallest and the l
// largest weighted covariances of an entry can give the extreme mean.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "kernel/host_counts.h"
#include "kernel/scratch.h"
#include "screen/screen_rules.h"
#include "vorn.h"

namespace vorn {

namespace {

// Ascending with every NaN after all numbers: a strict weak order even when
// NaN occurs, which std::sort needs to stay inside the array.
bool ascending_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

}  // namespace

bool screen_sorted_mean(int *screen_ind, const double *sample_cov, double lambda1,
                        double lambda2, const double *graph_weights, std::ptrdiff_t p,
                        std::ptrdiff_t ngraph) noexcept {
    if (p <= 0 || ngraph <= 0) return true;
    const std::ptrdiff_t L = ngraph;
    Buffer<double> values(L);
    if (!values.ok()) return false;
    double *v = values.data();
    const std::ptrdiff_t stride = p * p;

    // Each entry is decided from its own values alone, so the visiting order
    // is free: column j of the lower triangle reads sample_cov contiguously.
    for (std::ptrdiff_t j = 0; j < p; ++j) {
        for (std::ptrdiff_t i = j; i < p; ++i) {
            const std::ptrdiff_t offset = j * p + i;
            for (std::ptrdiff_t k = 0; k < L; ++k)
                v[k] = sample_cov[k * stride + offset] * graph_weights[k];
            std::sort(v, v + L, ascending_nan_last);
            // A set holding a NaN never passes, so the scan covers the
            // numbers only (all L values when there is no NaN).
            std::ptrdiff_t numbers = L;
            while (numbers > 0 && std::isnan(v[numbers - 1])) --numbers;

            // low: the l smallest summed upwards; high: the l largest summed
            // downwards. Every set of l graphs has its mean between the two.
            double low = 0.0;
            double high = 0.0;
            for (std::ptrdiff_t l = 1; l <= numbers; ++l) {
                low = low + v[l - 1];
                high = high + v[numbers - l];
                const double count = static_cast<double>(l);
                const double m = std::max(std::fabs(low / count), std::fabs(high / count));
                const double t = static_cast<double>(L - l) * lambda2 + lambda1;
                if (m > t) {
                    screen_ind[i * p + j] = 1;
                    break;
                }
            }
        }
    }
    return true;
}

}  // namespace vorn

extern "C" VORN_EXPORT void screen_complete(int *screen_ind, const double *sample_cov,
                                            const double *lambda1, const double *lambda2,
                                            const double *graph_weights, const int *nvar,
                                            const int *ngraph) {
    vorn::screen_sorted_mean(screen_ind, sample_cov, *lambda1, *lambda2, graph_weights,
                             vorn::host_count(*nvar), vorn::host_count(*ngraph));
}
