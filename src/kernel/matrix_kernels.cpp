// Row-major matrix kernels over column-major BLAS/LAPACK: an r x c row-major
// matrix is, to BLAS, its c x r transpose with leading dimension c.
// Dimensions outside the documented limits return at once: BLAS would hand
// them to its error handler, which may stop the host process.
#include "blas_lapack.h"
#include "dense_kernels.h"
#include "scratch.h"
#include "vorn.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace {

// Scratch of n elements on the stack for ordinary sizes, on the heap above
// that, so that a large n cannot overflow the stack.
template <typename T, int StackCount>
class SmallScratch {
public:
    explicit SmallScratch(int n) noexcept {
        if (n < 0) {
            return;
        } else if (n <= StackCount) {
            data_ = stack_;
        } else if (heap_.allocate(n)) {
            data_ = heap_.data();
        }
    }
    T *data() noexcept { return data_; }

private:
    T stack_[StackCount];
    vorn::Buffer<T> heap_;
    T *data_ = nullptr;
};

}  // namespace

extern "C" {

VORN_EXPORT void dmat_yAx(int m, int n, const double *A, const double *x, double *y) {
    if (n < 1 || m < 0) return;
    dgemv_("T", &n, &m, &done, A, &n, x, &ione, &dzero, y, &ione, 1);
}

VORN_EXPORT void dmat_yATx(int m, int n, const double *A, const double *x, double *y) {
    if (n < 1 || m < 0) return;
    dgemv_("N", &n, &m, &done, A, &n, x, &ione, &dzero, y, &ione, 1);
}

// Returns NaN if, for a very large n, the heap scratch cannot be obtained.
VORN_EXPORT double dmat_xAx(int n, const double *A, const double *x) {
    if (n < 1) return 0.0;
    SmallScratch<double, 512> t(n);
    if (t.data() == nullptr) return std::numeric_limits<double>::quiet_NaN();
    return vorn::quadratic_form(n, A, x, t.data());
}

VORN_EXPORT void dmat_C_ATB(int k, int m, int n, const double *A, const double *B,
                            double *C) {
    if (m < 1 || n < 1 || k < 0) return;
    dgemm_("N", "T", &n, &m, &k, &done, B, &n, A, &m, &dzero, C, &n, 1, 1);
}

VORN_EXPORT void dmat_B_ATA(int k, int n, const double *A, double *B) {
    if (n < 1 || k < 0) return;
    dsyrk_("L", "N", &n, &k, &done, A, &n, &dzero, B, &n, 1, 1);
}

VORN_EXPORT void eigen_decomp(int n, double *A, double *eigenvectors,
                              double *eigenvalues) {
    if (n < 1) return;
    // dsyevr does not return on a NaN entry (its bisection never ends), and
    // no decomposition exists with an infinite one: answer NaN for both.
    const std::ptrdiff_t nn = n;
    for (std::ptrdiff_t i = 0; i < nn; ++i) {
        for (std::ptrdiff_t j = i; j < nn; ++j) {
            if (!std::isfinite(A[i * nn + j])) {
                const double nan = std::numeric_limits<double>::quiet_NaN();
                for (std::ptrdiff_t q = 0; q < nn * nn; ++q) eigenvectors[q] = nan;
                for (std::ptrdiff_t q = 0; q < nn; ++q) eigenvalues[q] = nan;
                return;
            }
        }
    }
    SmallScratch<int, 512> isuppz(n > std::numeric_limits<int>::max() / 2 ? -1 : 2 * n);
    if (isuppz.data() == nullptr) return;

    const double vl = 0.0, vu = 0.0, abstol = -1.0;
    const int il = 0, iu = 0;
    int found = 0, info = 0;
    double work_query = 0.0;
    int iwork_query = 0;
    const int query = -1;
    // The workspace query writes only WORK(1) and IWORK(1).
    dsyevr_("V", "A", "L", &n, A, &n, &vl, &vu, &il, &iu, &abstol, &found, eigenvalues,
            eigenvectors, &n, isuppz.data(), &work_query, &query, &iwork_query, &query,
            &info, 1, 1, 1);

    const int lwork = static_cast<int>(work_query);
    const int liwork = iwork_query;
    vorn::Buffer<double> work(lwork);
    vorn::Buffer<int> iwork(liwork);
    if (!work.ok() || !iwork.ok()) return;

    dsyevr_("V", "A", "L", &n, A, &n, &vl, &vu, &il, &iu, &abstol, &found, eigenvalues,
            eigenvectors, &n, isuppz.data(), work.data(), &lwork, iwork.data(), &liwork,
            &info, 1, 1, 1);
}

}  // extern "C"
