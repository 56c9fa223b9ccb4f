// Matrix kernels: worked values, untouched entries, eigen-decomposition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernel/dense_kernels.h"
#include "vorn.h"

namespace {

TEST(MatrixKernels, MatrixVectorProducts) {
    const std::vector<double> A{1, 2, 3, 4, 5, 6};  // rows (1,2,3), (4,5,6)
    std::vector<double> y(2, 99.0);
    const std::vector<double> x{1, 0, -1};
    dmat_yAx(2, 3, A.data(), x.data(), y.data());
    EXPECT_EQ(y, (std::vector<double>{-2, -2}));

    std::vector<double> yt(3, 99.0);
    const std::vector<double> ones{1, 1};
    dmat_yATx(2, 3, A.data(), ones.data(), yt.data());
    EXPECT_EQ(yt, (std::vector<double>{5, 7, 9}));

    std::vector<double> kept(3, 42.0);  // m = 0: y left as it was
    dmat_yATx(0, 3, A.data(), ones.data(), kept.data());
    EXPECT_EQ(kept, std::vector<double>(3, 42.0));
    dmat_yAx(0, 3, A.data(), x.data(), kept.data());
    EXPECT_EQ(kept, std::vector<double>(3, 42.0));
}

TEST(MatrixKernels, QuadraticForm) {
    const std::vector<double> A{2, 1, 1, 3};
    const std::vector<double> x{1, 2};
    EXPECT_EQ(dmat_xAx(2, A.data(), x.data()), 18.0);
    const std::vector<double> nonsym{0, 1, 0, 0};
    const std::vector<double> ones{1, 1};
    EXPECT_EQ(dmat_xAx(2, nonsym.data(), ones.data()), 1.0);

    // Above the stack buffer the heap fallback gives the same value.
    const int n = 700;
    std::vector<double> big(static_cast<size_t>(n) * n, 0.0), v(n, 1.0);
    for (int i = 0; i < n; ++i) big[static_cast<size_t>(i) * n + i] = 2.0;
    EXPECT_EQ(dmat_xAx(n, big.data(), v.data()), 2.0 * n);
}

// The host's own quadratic form (from kOwnKernelMinSide on): each (A x)_j
// summed in order from +0, then 0 + that sum, then the BLAS dot product: a
// literal transcription gives the same bits on random rows with signed
// zeros, denormals and an infinity, at sizes around its four-row blocks;
// the BLAS form agrees to rounding. Below that side the scope changes
// nothing.
TEST(MatrixKernels, OwnQuadraticFormIsTheReferenceOrder) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const int m = vorn::kOwnKernelMinSide;
    for (int n : {1, 5, m - 1, m, m + 1, m + 2, m + 3, 301}) {
        std::vector<double> A(static_cast<size_t>(n) * n), x(n), t(n), want(n);
        for (double &a : A) a = u(gen);
        for (double &v : x) v = u(gen);
        A[0] = -0.0;
        x[0] = 0.0;  // row sums of -0 * 0 terms
        if (n > 4) {
            for (int i = 0; i < n; ++i) A[static_cast<size_t>(4) * n + i] = -0.0;
            A[1] = 1e-310;
            A[static_cast<size_t>(n) * n - 1] = std::numeric_limits<double>::infinity();
        }
        for (int j = 0; j < n; ++j) {
            double s = 0.0;
            for (int i = 0; i < n; ++i) s = s + A[static_cast<size_t>(j) * n + i] * x[i];
            want[j] = 0.0 + s;
        }
        double got = 0.0;
        {
            vorn::OwnKernels own;
            ASSERT_TRUE(vorn::own_kernels());
            got = vorn::quadratic_form(n, A.data(), x.data(), t.data());
        }
        EXPECT_FALSE(vorn::own_kernels());
        const double blas = dmat_xAx(n, A.data(), x.data());
        if (n < m) {
            EXPECT_TRUE(std::memcmp(&got, &blas, sizeof(double)) == 0 || (std::isnan(got) && std::isnan(blas))) << n;
            continue;
        }
        for (int j = 0; j < n; ++j)
            EXPECT_TRUE(std::memcmp(&t[j], &want[j], sizeof(double)) == 0) << n << ", " << j;
        const double dot = dmat_dot(n, x.data(), want.data());
        EXPECT_TRUE(std::memcmp(&got, &dot, sizeof(double)) == 0 || (std::isnan(got) && std::isnan(dot)));
    }
}

TEST(MatrixKernels, MatrixProducts) {
    const std::vector<double> A{1, 2, 3, 4};
    const std::vector<double> B{5, 6};
    std::vector<double> C(2, 99.0);
    dmat_C_ATB(2, 2, 1, A.data(), B.data(), C.data());
    EXPECT_EQ(C, (std::vector<double>{23, 34}));
    dmat_C_ATB(0, 2, 1, A.data(), B.data(), C.data());
    EXPECT_EQ(C, (std::vector<double>{0, 0}));

    std::vector<double> G(4, 99.0);
    dmat_B_ATA(2, 2, A.data(), G.data());
    EXPECT_EQ(G, (std::vector<double>{10, 14, 99, 20}));
    dmat_B_ATA(0, 2, A.data(), G.data());
    EXPECT_EQ(G, (std::vector<double>{0, 0, 99, 0}));
}

TEST(EigenDecomp, WorkedCases) {
    std::vector<double> A{2, 1, 77, 2};  // 77 below the diagonal is never read
    std::vector<double> vectors(4), values(2);
    eigen_decomp(2, A.data(), vectors.data(), values.data());
    EXPECT_NEAR(values[0], 1.0, 1e-14);
    EXPECT_NEAR(values[1], 3.0, 1e-14);
    const double h = 1.0 / std::sqrt(2.0);
    EXPECT_NEAR(std::fabs(vectors[0]), h, 1e-14);
    EXPECT_NEAR(vectors[0] + vectors[1], 0.0, 1e-14);  // +-(1, -1)/sqrt 2
    EXPECT_NEAR(std::fabs(vectors[2]), h, 1e-14);
    EXPECT_NEAR(vectors[2] - vectors[3], 0.0, 1e-14);  // +-(1, 1)/sqrt 2
    EXPECT_EQ(A[2], 77.0);

    std::vector<double> one{5.5}, v1(1), e1(1);
    eigen_decomp(1, one.data(), v1.data(), e1.data());
    EXPECT_EQ(e1[0], 5.5);
    EXPECT_EQ(std::fabs(v1[0]), 1.0);
}

// On a random symmetric matrix: ascending values, orthonormal rows, and the
// rows reconstruct the matrix; the output of dmat_B_ATA goes straight in.
TEST(EigenDecomp, ReconstructsRandomSymmetricMatrix) {
    const int n = 9, k = 14;
    std::mt19937 rng(7);
    std::normal_distribution<double> normal;
    std::vector<double> X(k * n);
    for (double &v : X) v = normal(rng);
    std::vector<double> S(n * n, -1.0);
    dmat_B_ATA(k, n, X.data(), S.data());
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j) S[i * n + j] = S[j * n + i];
    std::vector<double> work = S, vectors(n * n), values(n);
    eigen_decomp(n, work.data(), vectors.data(), values.data());

    for (int q = 1; q < n; ++q) EXPECT_LE(values[q - 1], values[q]);
    for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
            double inner = 0.0, rebuilt = 0.0;
            for (int q = 0; q < n; ++q) {
                inner += vectors[a * n + q] * vectors[b * n + q];
                rebuilt += values[q] * vectors[q * n + a] * vectors[q * n + b];
            }
            EXPECT_NEAR(inner, a == b ? 1.0 : 0.0, 1e-12);
            EXPECT_NEAR(rebuilt, S[a * n + b], 1e-11 * (1.0 + std::fabs(S[a * n + b])));
        }
    }
}

TEST(MatrixKernels, DimensionsBelowTheLimitsReturnQuietly) {
    std::vector<double> buffer(4, 3.0);
    dmat_yAx(1, 0, buffer.data(), buffer.data(), buffer.data());
    dmat_C_ATB(1, 0, 1, buffer.data(), buffer.data(), buffer.data());
    dmat_B_ATA(1, 0, buffer.data(), buffer.data());
    eigen_decomp(0, buffer.data(), buffer.data(), buffer.data());
    EXPECT_EQ(dmat_xAx(0, buffer.data(), buffer.data()), 0.0);
    EXPECT_EQ(buffer, std::vector<double>(4, 3.0));
}

}  // namespace

namespace {

// LAPACK never returns on a NaN entry; the kernel answers NaN instead, for
// NaN and infinite entries alike, and only the upper triangle counts.
TEST(EigenDecomp, NonFiniteUpperTriangleGivesNaN) {
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()};
    for (double value : bad) {
        std::vector<double> A{4, 1, 0, 0, 1, 3, 0, 0, 0, 0, 2, value, 0, 0, 0, 1};
        std::vector<double> vectors(16, 0.0), values(4, 0.0);
        eigen_decomp(4, A.data(), vectors.data(), values.data());
        for (double v : values) EXPECT_TRUE(std::isnan(v));
        for (double v : vectors) EXPECT_TRUE(std::isnan(v));
    }
    std::vector<double> below{2, 0, std::numeric_limits<double>::quiet_NaN(), 2};
    std::vector<double> vectors(4), values(2);
    eigen_decomp(2, below.data(), vectors.data(), values.data());
    EXPECT_EQ(values[0], 2.0);
    EXPECT_EQ(values[1], 2.0);
}

}  // namespace
