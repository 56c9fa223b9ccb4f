// Decoding of fuzzer bytes into shapes and doubles. Bytes are read from the
// front; an exhausted input reads as zeros, so every byte string decodes.
#ifndef VORN_FUZZ_INPUT_H
#define VORN_FUZZ_INPUT_H

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "vorn.h"

namespace fuzz {

class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    // Hostile inputs may hold any double where a double is decoded; tame
    // ones keep to finite, well-posed values (positive definite covariances,
    // consistent starting pairs, positive weights and tolerances), so that
    // fits at the larger shapes converge within a bounded time.
    void set_hostile(bool hostile) { hostile_ = hostile; }
    bool hostile() const { return hostile_; }

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool flag() { return (byte() & 1) != 0; }

    // Uniform-ish count in [lo, hi].
    int count(int lo, int hi) { return lo + byte() % (hi - lo + 1); }

    // Mostly ordinary values in [-8, 8] (steps of 1/16, exact zeros often),
    // else a special value, else an arbitrary bit pattern.
    double real() {
        const std::uint8_t selector = byte();
        if (selector < 160 || !hostile_) return static_cast<std::int8_t>(byte()) / 16.0;
        if (selector < 224) return special(byte());
        std::uint64_t bits = 0;
        for (int b = 0; b < 8; ++b) bits |= static_cast<std::uint64_t>(byte()) << (8 * b);
        double x;
        std::memcpy(&x, &bits, sizeof x);
        return x;
    }

    // A value in (0, 8], or occasionally any real (zero, negative, NaN...).
    double positive() {
        const std::uint8_t selector = byte();
        if (selector < 224 || !hostile_) return (1 + selector % 128) / 16.0;
        return real();
    }

    // A stopping tolerance in [1e-4, 0.1] (1e-3 for a zero byte), or for
    // hostile inputs occasionally any real, which can make the stopping
    // tests never pass (they then run to their limits).
    double tolerance(bool allow_any) {
        const std::uint8_t selector = byte();
        if (allow_any && hostile_ && selector >= 248) return real();
        return 1e-3 * std::pow(10.0, ((selector + 21) % 64 - 21) / 21.0);
    }

    void reals(std::vector<double> &out) {
        for (double &x : out) x = real();
    }

    static double special(std::uint8_t which) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        static const double table[] = {
            0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e-3, -1e-3,
            std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
            inf, -inf,
            DBL_MIN, -DBL_MIN, std::numeric_limits<double>::denorm_min(), -4.9e-320,
            DBL_MAX, -DBL_MAX, 1e300, -1e300, 1e-300, 1e154, 1e-154, 1e16,
            DBL_EPSILON, 1.0 + DBL_EPSILON, 3.0, 1e6};
        return table[which % (sizeof table / sizeof table[0])];
    }

    std::size_t remaining() const { return size_ - (pos_ < size_ ? pos_ : size_); }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool hostile_ = true;
};

// L symmetric p x p matrices B_k' B_k / p + diag(shift) from decoded B_k
// (positive semi-definite plus a decoded diagonal shift), or, in the rarer
// raw mode, arbitrary symmetric entries (negative variances, NaN, ...).
inline void covariance_stack(Input &in, int p, int L, std::vector<double> &s) {
    const std::size_t pp = static_cast<std::size_t>(p) * p;
    s.assign(static_cast<std::size_t>(L) * pp, 0.0);
    for (int k = 0; k < L; ++k) {
        double *sk = s.data() + k * pp;
        const int mode = in.hostile() ? in.byte() % 8 : in.byte() % 6;
        if (mode == 7) {  // raw symmetric
            for (int i = 0; i < p; ++i)
                for (int j = 0; j <= i; ++j) sk[i * p + j] = sk[j * p + i] = in.real();
        } else {
            std::vector<double> b(pp);
            for (double &x : b) x = static_cast<std::int8_t>(in.byte()) / 32.0;
            for (int i = 0; i < p; ++i)
                for (int j = 0; j < p; ++j) {
                    double acc = 0.0;
                    for (int r = 0; r < p; ++r) acc += b[r * p + i] * b[r * p + j];
                    sk[i * p + j] = acc / p;
                }
            // A shift of at least 1/4 bounds the condition number, so that
            // tame fits converge in reasonable time.
            const double shift = mode == 6 ? in.real() : 0.25 + in.positive() / 4;
            for (int i = 0; i < p; ++i) sk[i * p + i] += shift;
        }
    }
}

// Starting pair (omega, sigma = omega^-1): identity, a consistent diagonal
// pair, or (rarely) an arbitrary, mismatched or indefinite pair.
inline void starting_pair(Input &in, int p, int L, double *omega, double *sigma) {
    const std::size_t pp = static_cast<std::size_t>(p) * p;
    for (int k = 0; k < L; ++k) {
        double *o = omega + k * pp;
        double *s = sigma + k * pp;
        const int mode = in.hostile() ? in.byte() % 8 : in.byte() % 6;
        for (std::size_t e = 0; e < pp; ++e) o[e] = s[e] = 0.0;
        if (mode <= 4) {
            for (int i = 0; i < p; ++i) o[i * p + i] = s[i * p + i] = 1.0;
        } else if (mode == 5) {
            for (int i = 0; i < p; ++i) {
                const double d = in.positive();
                o[i * p + i] = d;
                s[i * p + i] = 1.0 / d;
            }
        } else if (mode == 6) {  // symmetric, not each other's inverse
            for (int i = 0; i < p; ++i)
                for (int j = 0; j <= i; ++j) {
                    o[i * p + j] = o[j * p + i] = in.real();
                    s[i * p + j] = s[j * p + i] = in.real();
                }
        } else {  // arbitrary, not even symmetric
            for (std::size_t e = 0; e < pp; ++e) o[e] = in.real();
            for (std::size_t e = 0; e < pp; ++e) s[e] = in.real();
        }
    }
}

// M pairs with graph indices in 0..L-1; self-pairs and duplicates allowed.
inline std::vector<GraphPair> pair_list(Input &in, int L, int M) {
    std::vector<GraphPair> pairs(static_cast<std::size_t>(M));
    for (GraphPair &pr : pairs) {
        pr.first = in.byte() % L;
        pr.second = in.byte() % L;
    }
    return pairs;
}

// Weights: mostly positive, sometimes anything.
inline std::vector<double> weights(Input &in, int L) {
    std::vector<double> w(static_cast<std::size_t>(L));
    for (double &x : w) x = in.byte() < 224 || !in.hostile() ? in.positive() : in.real();
    return w;
}

// A penalty level: mostly in [0, 2] (0.5 for a zero byte), for hostile
// inputs sometimes anything (negative, NaN...).
inline double level(Input &in) {
    const std::uint8_t selector = in.byte();
    if (selector < 224 || !in.hostile()) return ((selector + 8) % 33) / 16.0;
    return in.real();
}

// For reproducers: the decoded values (VORN_FUZZ_DESCRIBE set).
inline void print(const char *name, const std::vector<double> &v) {
    std::printf("%s:", name);
    for (double x : v) std::printf(" %.17g", x);
    std::printf("\n");
}

}  // namespace fuzz

// A failed invariant is a finding: stop with a report the fuzzer records.
#define FUZZ_CHECK(cond)                                                            \
    do {                                                                            \
        if (!(cond)) {                                                              \
            __builtin_printf("fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            __builtin_trap();                                                       \
        }                                                                           \
    } while (0)

#endif
