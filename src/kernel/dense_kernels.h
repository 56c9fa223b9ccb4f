// Internal dense kernels used by more than one layer (the coordinate descent,
// the subproblem objective, the inverse bookkeeping and the column sweep):
// a scaled row added into a vector, a finiteness scan with the largest
// magnitude, and the quadratic form x' A x on caller scratch. Each does the
// same operations per element in every variant, so results never depend on
// the processor's vector width.
#ifndef VORN_KERNEL_DENSE_KERNELS_H
#define VORN_KERNEL_DENSE_KERNELS_H

#include <cstddef>

namespace vorn {

// r[i] += x * row[i] for i = from, ..., n - 1: a rounded product, then a
// rounded sum, in every lane of any width. The plain loop; add_row picks it
// or its 256-bit form once, at load time.
inline void add_row_generic(double *r, double x, const double *row, std::ptrdiff_t from,
                            std::ptrdiff_t n) noexcept {
    for (std::ptrdiff_t i = from; i < n; ++i) r[i] += x * row[i];
}

#if defined(__x86_64__) && defined(__GNUC__)
using AddRow = void (*)(double *, double, const double *, std::ptrdiff_t, std::ptrdiff_t);
extern const AddRow add_row_impl;  // add_row_generic or its AVX form

inline void add_row(double *r, double x, const double *row, std::ptrdiff_t from,
                    std::ptrdiff_t n) noexcept {
    add_row_impl(r, x, row, from, n);
}
#else
inline void add_row(double *r, double x, const double *row, std::ptrdiff_t from,
                    std::ptrdiff_t n) noexcept {
    add_row_generic(r, x, row, from, n);
}
#endif

// True when every x_i is finite; then *largest = max |x_i|.
bool finite_and_largest(const double *x, std::ptrdiff_t count, double *largest) noexcept;

// x' A x for row-major n x n A, n >= 1, with scratch t of n doubles: the
// BLAS calls of dmat_xAx (so the same bits) without its heap fallback, or,
// on a thread inside an OwnKernels scope and from n = kOwnKernelMinSide on,
// t = A x by the library's own loop (each t_j summed in order from +0, as
// the reference BLAS does) and the same dot product.
double quadratic_form(int n, const double *A, const double *x, double *t) noexcept;

// Side from which an OwnKernels scope computes quadratic forms by the
// library's own loop. Below it a BLAS keeps a matrix-vector product's
// scratch on its stack (OpenBLAS: up to 256 doubles, n < 121), so the
// BLAS's bits are kept there: small host fits equal the exported routines
// under any BLAS.
constexpr int kOwnKernelMinSide = 96;

// Whether this thread computes quadratic forms by the library's own loop.
// A BLAS that takes buffer memory for a matrix-vector product (OpenBLAS
// does above a few hundred entries) retries forever when that memory cannot
// be had, so host calls, whose workers run fits concurrently, keep such
// calls out of the BLAS; the exported routines never set it and keep their
// BLAS calls.
bool own_kernels() noexcept;

// Sets own_kernels() for this thread for its lifetime, then restores it.
// Threads that a host call starts take the setting of the thread that
// starts them (own_kernels() read before the thread starts).
class OwnKernels {
public:
    explicit OwnKernels(bool on = true) noexcept;
    ~OwnKernels();
    OwnKernels(const OwnKernels &) = delete;
    OwnKernels &operator=(const OwnKernels &) = delete;

private:
    bool saved_;
};

}  // namespace vorn

#endif
