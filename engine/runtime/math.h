#pragma once
// exp, log and pow for the engines' per-pixel loops, written out in plain
// arithmetic: their speed and their bits are the same with every C library
// (some Windows runtimes take tens of times glibc's time for these). Within a
// few units in the last place of the correctly rounded result over the
// ranges the loops use; NaN, infinities and zero follow the C library's
// rules, and so do subnormal results only approximately (they flush to zero).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace velmora::runtime::math {

namespace detail {

// 2^k for an integer k in [-1022, 1023], from its exponent bits.
inline double twoTo(std::int64_t k) noexcept {
    return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

// x rounded to the nearest integer (ties to even) for |x| < 2^51, by the
// binary point of a large constant.
inline double roundNearest(double x) noexcept {
    constexpr double kShift = 6755399441055744.0;  // 1.5 x 2^52
    return (x + kShift) - kShift;
}

// A polynomial by Horner's rule, highest coefficient first: each step rounds
// once, in the same order wherever it is inlined.
template <std::size_t N>
constexpr double horner(double x, const double (&coefficients)[N]) noexcept {
    double p = coefficients[0];
    for (std::size_t i = 1; i < N; ++i) p = p * x + coefficients[i];
    return p;
}

}  // namespace detail

inline double exp(double x) noexcept {
    if (x != x) return x;
    if (x > 709.782712893384) return std::numeric_limits<double>::infinity();
    if (x < -708.3964185322641) return 0.0;  // below the smallest normal result
    // x = k ln2 + r with |r| <= ln2 / 2; ln2 in two parts keeps r exact.
    constexpr double kLog2e = 1.4426950408889634;
    constexpr double kLn2High = 0.6931471803691238;    // 33 significant bits
    constexpr double kLn2Low = 1.9082149292705877e-10;
    const double k = detail::roundNearest(x * kLog2e);
    const double r = (x - k * kLn2High) - k * kLn2Low;
    // Taylor series to r^13: its remainder is below 1e-17 for |r| <= 0.347.
    constexpr double kTaylor[] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
                                  1.0 / 362880.0,     1.0 / 40320.0,     1.0 / 5040.0,     1.0 / 720.0,
                                  1.0 / 120.0,        1.0 / 24.0,        1.0 / 6.0,        0.5};
    double p = detail::horner(r, kTaylor);
    p = p * r * r + r;
    const auto n = static_cast<std::int64_t>(k);
    // 2^1024 is not a double: scale in two steps at the top of the range.
    if (n > 1023) return (1.0 + p) * detail::twoTo(n - 1) * 2.0;
    return (1.0 + p) * detail::twoTo(n);
}

inline double log(double x) noexcept {
    if (x != x || x < 0.0) return std::numeric_limits<double>::quiet_NaN();
    if (x == 0.0) return -std::numeric_limits<double>::infinity();
    if (x == std::numeric_limits<double>::infinity()) return x;
    std::int64_t e = 0;
    if (x < std::numeric_limits<double>::min()) {  // subnormal: make it normal first
        x *= 18014398509481984.0;                   // 2^54
        e = -54;
    }
    // x = m 2^e with m in [sqrt(1/2), sqrt(2)).
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    e += static_cast<std::int64_t>(bits >> 52) - 1023;
    double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    if (m > 1.4142135623730951) {
        m *= 0.5;
        ++e;
    }
    // log m = 2 atanh(f), f = (m - 1) / (m + 1), |f| <= 0.1716: the odd series
    // to f^23 leaves less than 1e-18.
    const double f = (m - 1.0) / (m + 1.0);
    const double f2 = f * f;
    constexpr double kOdd[] = {1.0 / 23.0, 1.0 / 21.0, 1.0 / 19.0, 1.0 / 17.0, 1.0 / 15.0, 1.0 / 13.0,
                               1.0 / 11.0, 1.0 / 9.0,  1.0 / 7.0,  1.0 / 5.0,  1.0 / 3.0};
    const double s = detail::horner(f2, kOdd);
    constexpr double kLn2High = 0.6931471803691238;
    constexpr double kLn2Low = 1.9082149292705877e-10;
    const auto k = static_cast<double>(e);
    return k * kLn2High + (2.0 * f + (2.0 * f * f2 * s + k * kLn2Low));
}

// x^y for x >= 0 (a negative x gives NaN, as the C library does for a
// non-integer y; the loops never pass one).
inline double pow(double x, double y) noexcept {
    if (y == 0.0) return 1.0;
    if (x == 1.0) return 1.0;
    if (x == 0.0) return y > 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
    return exp(y * log(x));
}

// out[i] = pow(x[i], y) for i < n (out may be x), bit for bit, several lanes at a time
// (four with AVX2 where the processor has it). Lanes outside the ordinary
// range (x not a positive normal number, x = 1, a result near the ends of
// the range) take the scalar road, so every input answers as pow does.
void powEach(const double* x, double* out, std::size_t n, double y) noexcept;

namespace detail {
// powEach without AVX2, whatever the processor.
void powEachPortable(const double* x, double* out, std::size_t n, double y) noexcept;
}  // namespace detail

}  // namespace velmora::runtime::math
