// Vector and matrix kernels, thresholding and the zero-pattern test on
// decoded lengths (within each routine's documented limits) and doubles,
// including the aliasing that each routine allows.
#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "vorn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const int op = in.byte() % 20;
    // Lengths up to 40; the quadratic form also above its stack scratch.
    const int n = in.count(0, 40);
    const int n1 = n < 1 ? 1 : n;
    std::vector<double> x(n1), y(n1), w(n1);
    std::vector<int> ix(n1), iy(n1);
    in.reals(x);
    in.reals(y);
    in.reals(w);
    for (int &v : ix) v = static_cast<int>(in.byte()) - 128;
    volatile double sink = 0.0;

    switch (op) {
    case 0: sink = dmat_norm1(n, x.data()); break;
    case 1: sink = dmat_norm2(n, x.data()); break;
    case 2: sink = dmat_norminf(n1, x.data()); break;
    case 3: sink = dmat_dot(n, x.data(), y.data()); break;
    case 4: dmat_vset(n, in.real(), x.data()); break;
    case 5:
        dmat_iset(n, ix[0], iy.data());
        dmat_icopy(n, ix.data(), iy.data());
        break;
    case 6: dmat_vcopy(n, x.data(), y.data()); break;
    case 7: {  // element-wise maps, in place or not
        const bool in_place = in.flag();
        double *out = in_place ? x.data() : y.data();
        switch (in.byte() % 3) {
        case 0: dmat_yexpx(n1, x.data(), out); break;
        case 1: dmat_ysqrtx(n1, x.data(), out); break;
        default: dmat_yinvx(n1, x.data(), out); break;
        }
        break;
    }
    case 8: {  // w = a x + b y with every allowed aliasing
        const double a = in.real(), b = in.real();
        switch (in.byte() % 4) {
        case 0: dmat_waxpby(n, a, x.data(), b, y.data(), w.data()); break;
        case 1: dmat_waxpby(n, a, x.data(), b, y.data(), x.data()); break;
        case 2: dmat_waxpby(n, a, x.data(), b, y.data(), y.data()); break;
        default: dmat_waxpby(n, a, x.data(), b, x.data(), x.data()); break;
        }
        break;
    }
    case 9:
        if (in.flag()) dmat_elemprod(n, x.data(), y.data(), y.data());
        else dmat_elemprod(n, x.data(), y.data(), w.data());
        break;
    case 10:
        if (in.flag()) dmat_elemdivi(n, x.data(), y.data(), x.data());
        else dmat_elemdivi(n, x.data(), y.data(), w.data());
        break;
    case 11: {  // m x c matrix products
        const int m = in.count(0, 6), c = in.count(1, 6);
        std::vector<double> A(static_cast<std::size_t>(m) * c + 1), u(c), v(m + 1);
        in.reals(A);
        in.reals(u);
        in.reals(v);
        std::vector<double> out(m + 1), outt(c);
        dmat_yAx(m, c, A.data(), u.data(), out.data());
        dmat_yATx(m, c, A.data(), v.data(), outt.data());
        break;
    }
    case 12: {
        const int k = in.count(0, 6), m = in.count(1, 6), c = in.count(1, 6);
        std::vector<double> A(static_cast<std::size_t>(k) * m + 1),
            B(static_cast<std::size_t>(k) * c + 1), C(static_cast<std::size_t>(m) * c);
        in.reals(A);
        in.reals(B);
        dmat_C_ATB(k, m, c, A.data(), B.data(), C.data());
        break;
    }
    case 13: {  // B = A'A into eigen_decomp, as the two are meant to be used
        const int k = in.count(0, 6), c = in.count(1, 8);
        std::vector<double> A(static_cast<std::size_t>(k) * c + 1),
            B(static_cast<std::size_t>(c) * c), V(static_cast<std::size_t>(c) * c), e(c);
        in.reals(A);
        in.reals(B);  // the lower part stays arbitrary
        dmat_B_ATA(k, c, A.data(), B.data());
        eigen_decomp(c, B.data(), V.data(), e.data());
        break;
    }
    case 14: {  // eigen_decomp of an arbitrary upper triangle
        const int c = in.count(1, 12);
        std::vector<double> A(static_cast<std::size_t>(c) * c), V(A.size()), e(c);
        in.reals(A);
        eigen_decomp(c, A.data(), V.data(), e.data());
        break;
    }
    case 15: {  // quadratic form, small or above the stack scratch
        const int c = in.flag() ? in.count(1, 8) : 512 + in.count(0, 8);
        std::vector<double> A(static_cast<std::size_t>(c) * c, in.real()), u(c);
        for (int e = 0; e < 64; ++e) A[in.byte() * 97 % A.size()] = in.real();
        in.reals(u);
        sink = dmat_xAx(c, A.data(), u.data());
        break;
    }
    case 16: {  // soft thresholding: out may be z or thresholds
        const double denom = in.real();
        const int nn = in.count(-2, 40);
        const int len = nn < 0 ? 0 : nn;
        std::vector<double> z(len + 1), t(len + 1), out(len + 1);
        in.reals(z);
        in.reals(t);
        switch (in.byte() % 3) {
        case 0: soft_thred(nn, out.data(), z.data(), &denom, t.data()); break;
        case 1: soft_thred(nn, z.data(), z.data(), &denom, t.data()); break;
        default: soft_thred(nn, t.data(), z.data(), &denom, t.data()); break;
        }
        break;
    }
    case 17: sink = zero_agree(n, x.data(), y.data()); break;
    default:  // the constants are never written
        FUZZ_CHECK(dminusone == -1.0 && done == 1.0 && dzero == 0.0 && ione == 1 &&
                   izero == 0);
        break;
    }
    (void)sink;
    return 0;
}
