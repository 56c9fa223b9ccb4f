// Soft thresholding and zero-pattern agreement: signed zeros and NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vorn.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Tells +0.0 from -0.0, which == alone treats as equal, and accepts two NaNs as a match whatever
// their sign or payload.
bool same_bits(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) ||
           (a == b && std::signbit(a) == std::signbit(b));
}

struct SoftCase {
    double z, threshold, denom, expected;
};

// The expected values follow sign(z) * max(|z| - threshold, 0) / denom, where a z that is not
// above zero takes the negative sign. So z = 0 gives -0.0, which a denom of -1 turns into +0.0,
// and NaN also ends as -0.0. A threshold of -3 widens instead of shrinking: z = 0 becomes -3 / 2 =
// -1.5. With a zero denom, 2 / 0 is infinity and 0 / 0 is NaN.
TEST(SoftThred, Cases) {
    const SoftCase cases[] = {
        {3.0, 1.0, 2.0, 1.0},   {-3.0, 1.0, 2.0, -1.0}, {0.5, 1.0, 2.0, +0.0},
        {-0.5, 1.0, 2.0, -0.0}, {0.0, 0.0, 1.0, -0.0},  {0.0, 0.0, -1.0, +0.0},
        {1.0, 1.0, 1.0, +0.0},  {-0.0, 0.0, 1.0, -0.0}, {kNaN, 1.0, 2.0, -0.0},
        {0.0, -3.0, 2.0, -1.5}, {2.0, 0.0, 0.0, std::numeric_limits<double>::infinity()},
        {0.5, 1.0, 0.0, kNaN},
    };
    for (const SoftCase &c : cases) {
        // No case expects 123, so an output left unwritten fails.
        double out = 123.0;
        soft_thred(1, &out, &c.z, &c.denom, &c.threshold);
        EXPECT_TRUE(same_bits(out, c.expected))
            << "z=" << c.z << " t=" << c.threshold << " d=" << c.denom << " got " << out;
    }
}

TEST(SoftThred, VectorInPlaceAndEmpty) {
    std::vector<double> z{3.0, -3.0, 0.5, -0.5};
    const std::vector<double> t(4, 1.0);
    // One denominator serves the whole vector, while thresholds are given per element.
    const double d = 2.0;
    soft_thred(4, z.data(), z.data(), &d, t.data());  // out aliases z
    EXPECT_TRUE(same_bits(z[0], 1.0));
    EXPECT_TRUE(same_bits(z[1], -1.0));
    EXPECT_TRUE(same_bits(z[2], 0.0));
    EXPECT_TRUE(same_bits(z[3], -0.0));

    // Each threshold must be read before its slot is overwritten: (4 - 1) / 2 = 1.5.
    std::vector<double> thresholds{1.0, 1.0};  // out aliases thresholds
    const std::vector<double> z2{4.0, -4.0};
    soft_thred(2, thresholds.data(), z2.data(), &d, thresholds.data());
    EXPECT_EQ(thresholds, (std::vector<double>{1.5, -1.5}));

    double untouched = 7.0;
    soft_thred(0, &untouched, z2.data(), &d, t.data());
    soft_thred(-1, &untouched, z2.data(), &d, t.data());
    EXPECT_EQ(untouched, 7.0);
}

// Compares where the zeros are, not the values: 2 agrees with 5, and -0.0 counts as zero. One zero
// on each side still disagrees when the positions differ, and NaN counts as nonzero.
TEST(ZeroAgree, Cases) {
    struct Case {
        std::vector<double> x, y;
        int expected;
    };
    const Case cases[] = {
        {{}, {}, 1},
        {{0.0, 2.0}, {-0.0, 5.0}, 1},
        {{0.0, 2.0}, {0.0, 0.0}, 0},
        {{1.0, 0.0}, {0.0, 1.0}, 0},
        {{kNaN}, {3.0}, 1},
        {{kNaN}, {0.0}, 0},
        {{0.0}, {kNaN}, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zero_agree(static_cast<int>(c.x.size()), c.x.data(), c.y.data()),
                  c.expected);
    }
    // This pair disagrees, so a result of 1 shows that a negative length compares no elements.
    const double x = 0.0, y = 1.0;
    EXPECT_EQ(zero_agree(-2, &x, &y), 1);
}

}  // namespace
