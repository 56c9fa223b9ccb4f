// Operations on one double that several layers share: the soft thresholding
// of one value (the arithmetic of soft_thred) and the bitwise comparison of
// two values (which tells -0 from +0 and one NaN from another).
#ifndef VORN_KERNEL_SCALAR_OPS_H
#define VORN_KERNEL_SCALAR_OPS_H

#include <cstdint>
#include <cstring>

namespace vorn {

// sign(c) max(|c| - threshold, 0) / d with the operations of soft_thred
// (sign -1 unless c > 0). The magnitude is +0 or positive (never NaN), so
// multiplying it by the sign is exactly keeping or negating it.
inline double soft_threshold(double c, double threshold, double d) noexcept {
    const bool positive = c > 0;
    const double shrunk = (positive ? c : -c) - threshold;
    const double magnitude = shrunk > 0 ? shrunk : 0.0;
    return (positive ? magnitude : -magnitude) / d;
}

// True when a and b have the same bits.
inline bool same_bits(double a, double b) noexcept {
    std::uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

}  // namespace vorn

#endif
