// Vector kernels: values, aliasing rules and the exported constants.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vorn.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(VectorKernels, ConstantsHaveTheirValues) {
    EXPECT_EQ(dminusone, -1.0);
    EXPECT_EQ(done, 1.0);
    EXPECT_EQ(dzero, 0.0);
    EXPECT_EQ(ione, 1);
    EXPECT_EQ(izero, 0);
}

// The entries are small integers, so the sums are exact: 3 + 7 + 7 = 17 and 9 + 49 + 49 = 107.
// Only the square root is compared with a tolerance of a few units in the last place.
TEST(VectorKernels, NormsAndDot) {
    const std::vector<double> x{3.0, -7.0, 7.0};
    const std::vector<double> y{1.0, 2.0, -1.0};
    EXPECT_EQ(dmat_norm1(3, x.data()), 17.0);
    EXPECT_DOUBLE_EQ(dmat_norm2(3, x.data()), std::sqrt(107.0));
    EXPECT_EQ(dmat_norminf(3, x.data()), 7.0);
    EXPECT_EQ(dmat_dot(3, x.data(), y.data()), 3.0 - 14.0 - 7.0);
    EXPECT_EQ(dmat_norm1(0, x.data()), 0.0);
    EXPECT_EQ(dmat_norm2(0, x.data()), 0.0);
    EXPECT_EQ(dmat_dot(0, x.data(), y.data()), 0.0);
    // A maximum taken without absolute values would give -2.5, or 0 if it started from zero.
    const double negative_only[1] = {-2.5};
    EXPECT_EQ(dmat_norminf(1, negative_only), 2.5);
}

TEST(VectorKernels, FillsAndCopies) {
    std::vector<double> x(3, 9.0);
    // A length of zero must leave the nines in place.
    dmat_vset(0, 1.0, x.data());
    EXPECT_EQ(x, std::vector<double>(3, 9.0));
    dmat_vset(3, -0.5, x.data());
    EXPECT_EQ(x, std::vector<double>(3, -0.5));

    std::vector<int> ix(4, 7), iy(4, 0);
    // The fill covers three of the four elements; the remaining 7 shows that nothing is written
    // past the given length.
    dmat_iset(3, 2, ix.data());
    EXPECT_EQ(ix, (std::vector<int>{2, 2, 2, 7}));
    dmat_icopy(4, ix.data(), iy.data());
    EXPECT_EQ(iy, ix);

    std::vector<double> y(3, 5.0);
    dmat_vcopy(0, x.data(), y.data());
    EXPECT_EQ(y, std::vector<double>(3, 5.0));
    dmat_vcopy(3, x.data(), y.data());
    EXPECT_EQ(y, x);
}

TEST(VectorKernels, ElementwiseMapsInPlace) {
    // The sign of a zero survives the reciprocal: 1 / 0.0 is +infinity and 1 / -0.0 is -infinity.
    std::vector<double> v{0.0, -0.0, 4.0, -4.0};
    dmat_yinvx(4, v.data(), v.data());
    EXPECT_EQ(v[0], std::numeric_limits<double>::infinity());
    EXPECT_EQ(v[1], -std::numeric_limits<double>::infinity());
    EXPECT_EQ(v[2], 0.25);
    EXPECT_EQ(v[3], -0.25);

    // The root of a negative entry becomes NaN without disturbing its neighbours.
    std::vector<double> s{4.0, -1.0, 0.0};
    dmat_ysqrtx(3, s.data(), s.data());
    EXPECT_EQ(s[0], 2.0);
    EXPECT_TRUE(std::isnan(s[1]));
    EXPECT_EQ(s[2], 0.0);

    // exp(1000) overflows a double to infinity and exp(-1000) underflows to exactly zero.
    std::vector<double> e{0.0, 1.0, 1000.0, -1000.0}, out(4);
    dmat_yexpx(4, e.data(), out.data());
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], std::exp(1.0));
    EXPECT_EQ(out[2], std::numeric_limits<double>::infinity());
    EXPECT_EQ(out[3], 0.0);
}

// dmat_waxpby: each aliasing case of the algorithm.
TEST(VectorKernels, WaxpbyAliasingCases) {
    const std::vector<double> x{1.0, 2.0, 3.0};
    const std::vector<double> y{10.0, 20.0, 30.0};

    // The NaN fill would spread into the results if old contents of w were added in. First
    // element: 2 * 1 - 10 = -8.
    std::vector<double> w(3, kNaN);  // distinct output: cleared first
    dmat_waxpby(3, 2.0, x.data(), -1.0, y.data(), w.data());
    EXPECT_EQ(w, (std::vector<double>{-8.0, -16.0, -24.0}));

    // Clearing w first would destroy y here, so the result must be built from the values already
    // in it: 1 - 10 = -9.
    std::vector<double> wy = y;  // w is y, a = 1, b = -1: x - y
    dmat_waxpby(3, 1.0, x.data(), -1.0, wy.data(), wy.data());
    EXPECT_EQ(wy, (std::vector<double>{-9.0, -18.0, -27.0}));

    // The leading NaN shows that w is not cleared when it already holds the answer.
    std::vector<double> wx{kNaN, 1.0, 2.0};  // w is x, a = 1, b = 0: untouched
    dmat_waxpby(3, 1.0, wx.data(), 0.0, y.data(), wx.data());
    EXPECT_TRUE(std::isnan(wx[0]));
    EXPECT_EQ(wx[1], 1.0);
    EXPECT_EQ(wx[2], 2.0);

    // x must be scaled before y is added: 3 * 1 + 0.5 * 10 = 8. Adding first and scaling after
    // would also multiply y by 3.
    std::vector<double> wx2 = x;  // w is x: a x + b y
    dmat_waxpby(3, 3.0, wx2.data(), 0.5, y.data(), wx2.data());
    EXPECT_EQ(wx2, (std::vector<double>{8.0, 16.0, 24.0}));

    // Scaling by a and then adding b times the already scaled vector would be wrong; the factor is
    // 0.25 + 0.5 = 0.75.
    std::vector<double> all = x;  // all three the same: scaled by a + b
    dmat_waxpby(3, 0.25, all.data(), 0.5, all.data(), all.data());
    EXPECT_EQ(all, (std::vector<double>{0.75, 1.5, 2.25}));

    // Shared inputs alone do not permit in-place work: w still starts as NaN and must end as x +
    // x.
    std::vector<double> same_inputs(3, kNaN);  // x is y, w distinct
    dmat_waxpby(3, 1.0, x.data(), 1.0, x.data(), same_inputs.data());
    EXPECT_EQ(same_inputs, (std::vector<double>{2.0, 4.0, 6.0}));

    std::vector<double> keep_y{kNaN, 5.0, 6.0};  // w is y, b = 1, a = 0: untouched
    dmat_waxpby(3, 0.0, x.data(), 1.0, keep_y.data(), keep_y.data());
    EXPECT_TRUE(std::isnan(keep_y[0]));
    EXPECT_EQ(keep_y[2], 6.0);
}

// Distinct outputs are checked against literals first, and those results then serve as the
// expected values for the in-place calls.
TEST(VectorKernels, ElementwiseProductAndQuotient) {
    const std::vector<double> x{2.0, -3.0, 0.5};
    const std::vector<double> y{4.0, 5.0, -2.0};
    std::vector<double> z(3, kNaN);
    dmat_elemprod(3, x.data(), y.data(), z.data());
    EXPECT_EQ(z, (std::vector<double>{8.0, -15.0, -1.0}));
    std::vector<double> zy = y;  // output is y: no copy
    dmat_elemprod(3, x.data(), zy.data(), zy.data());
    EXPECT_EQ(zy, z);

    std::vector<double> q(3, kNaN);
    dmat_elemdivi(3, x.data(), y.data(), q.data());
    // Exact equality requires a true division: -3 / 5 rounds to the literal -0.6, while -3 times a
    // rounded 0.2 is off in the last bit.
    EXPECT_EQ(q, (std::vector<double>{0.5, -0.6, -0.25}));
    std::vector<double> qx = x;  // output is x: no copy
    dmat_elemdivi(3, qx.data(), y.data(), qx.data());
    EXPECT_EQ(qx, q);

    // With length zero, neither the operation nor the copy into a distinct output may write
    // anything.
    std::vector<double> untouched(2, 9.0);
    dmat_elemprod(0, x.data(), y.data(), untouched.data());
    dmat_elemdivi(0, x.data(), y.data(), untouched.data());
    EXPECT_EQ(untouched, std::vector<double>(2, 9.0));
}

}  // namespace
