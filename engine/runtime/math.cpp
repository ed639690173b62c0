#include "runtime/math.h"

#include <bit>
#include <cstring>
#include <limits>

// The four-lane helpers are inlined into their callers and never cross an
// ABI boundary, so the warning about passing them without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace velmora::runtime::math {

namespace {

// Four lanes in GCC's vector notation: each operator is the scalar one in
// every lane, so each lane rounds exactly as pow's scalar steps do. Without a
// wider target the compiler splits them into SSE2 pairs. No target used here
// fuses a multiply and an add, which would change the last bits.
using Doubles = double __attribute__((vector_size(32)));
using Bits = std::uint64_t __attribute__((vector_size(32)));
using Mask = std::int64_t __attribute__((vector_size(32)));

constexpr double kShift = 6755399441055744.0;  // 1.5 x 2^52, as in roundNearest
constexpr std::uint64_t kShiftBits = 0x4338000000000000ull;

#define VELMORA_LANES_INLINE __attribute__((always_inline)) inline

VELMORA_LANES_INLINE Doubles splat(double v) { return Doubles{v, v, v, v}; }
VELMORA_LANES_INLINE Bits bitsOf(Doubles v) { return std::bit_cast<Bits>(v); }
VELMORA_LANES_INLINE Doubles fromBits(Bits b) { return std::bit_cast<Doubles>(b); }

template <std::size_t N>
VELMORA_LANES_INLINE Doubles horner(Doubles x, const double (&coefficients)[N]) {
    Doubles p = splat(coefficients[0]);
    for (std::size_t i = 1; i < N; ++i) p = p * x + coefficients[i];
    return p;
}

// log's steps for positive normal lanes; the integer exponent becomes a double
// by the same shifted-constant trick roundNearest uses, which is exact.
VELMORA_LANES_INLINE Doubles logLanes(Doubles x) {
    const Bits bits = bitsOf(x);
    Bits e = (bits >> 52) - 1023;
    Doubles m = fromBits((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    const Mask high = m > 1.4142135623730951;
    m = high ? m * 0.5 : m;
    e = e - std::bit_cast<Bits>(high);  // a true lane is all ones: -(-1)
    const Doubles f = (m - 1.0) / (m + 1.0);
    const Doubles f2 = f * f;
    constexpr double kOdd[] = {1.0 / 23.0, 1.0 / 21.0, 1.0 / 19.0, 1.0 / 17.0, 1.0 / 15.0, 1.0 / 13.0,
                               1.0 / 11.0, 1.0 / 9.0,  1.0 / 7.0,  1.0 / 5.0,  1.0 / 3.0};
    const Doubles s = horner(f2, kOdd);
    constexpr double kLn2High = 0.6931471803691238;
    constexpr double kLn2Low = 1.9082149292705877e-10;
    const Doubles k = fromBits(e + kShiftBits) - kShift;
    return k * kLn2High + (2.0 * f + (2.0 * f * f2 * s + k * kLn2Low));
}

// exp's steps for lanes whose result is a normal number (2^n with n <= 1023).
VELMORA_LANES_INLINE Doubles expLanes(Doubles x) {
    constexpr double kLog2e = 1.4426950408889634;
    constexpr double kLn2High = 0.6931471803691238;
    constexpr double kLn2Low = 1.9082149292705877e-10;
    const Doubles shifted = x * kLog2e + kShift;
    const Doubles k = shifted - kShift;
    const Doubles r = (x - k * kLn2High) - k * kLn2Low;
    constexpr double kTaylor[] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
                                  1.0 / 362880.0,     1.0 / 40320.0,     1.0 / 5040.0,     1.0 / 720.0,
                                  1.0 / 120.0,        1.0 / 24.0,        1.0 / 6.0,        0.5};
    Doubles p = horner(r, kTaylor);
    p = p * r * r + r;
    const Bits n = bitsOf(shifted) - kShiftBits;
    return (1.0 + p) * fromBits((n + 1023) << 52);
}

// Four lanes of pow; a lane outside the ordinary range is answered by the
// scalar pow.
VELMORA_LANES_INLINE void powFour(const double* x, double* out, double y) {
    Doubles v;
    std::memcpy(&v, x, sizeof v);
    const Doubles z = y * logLanes(v);
    Doubles result = expLanes(z);
    const Mask ordinary = (v >= std::numeric_limits<double>::min()) & (v <= std::numeric_limits<double>::max()) &
                          (v != 1.0) & (z >= -708.3964185322641) & (z < 709.0);
    std::memcpy(out, &result, sizeof result);
    for (int lane = 0; lane < 4; ++lane) {
        if (ordinary[lane] == 0) out[lane] = pow(v[lane], y);  // x may be out itself
    }
}

VELMORA_LANES_INLINE void powEachLanes(const double* x, double* out, std::size_t n, double y) {
    if (y == 0.0) {
        for (std::size_t i = 0; i < n; ++i) out[i] = 1.0;
        return;
    }
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) powFour(x + i, out + i, y);
    for (; i < n; ++i) out[i] = pow(x[i], y);
}

__attribute__((target("avx2"))) void powEachAvx2(const double* x, double* out, std::size_t n, double y) noexcept {
    powEachLanes(x, out, n, y);
}

}  // namespace

void detail::powEachPortable(const double* x, double* out, std::size_t n, double y) noexcept {
    powEachLanes(x, out, n, y);
}

void powEach(const double* x, double* out, std::size_t n, double y) noexcept {
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    if (avx2) {
        powEachAvx2(x, out, n, y);
    } else {
        detail::powEachPortable(x, out, n, y);
    }
}

}  // namespace velmora::runtime::math
