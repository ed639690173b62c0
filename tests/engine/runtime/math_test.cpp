/*
 * Measures exp, log and pow of the runtime against the C library, first as relative error over
 * wide sweeps and then at special values and range ends. A last test holds two array forms of pow
 * to the exact bits of the scalar one, so the error bounds shown for the scalar carry over to
 * them. Each sweep keeps its worst error and asserts on it once.
 */
#include "runtime/math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

namespace math = velmora::runtime::math;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Relative error against the C library, in units of double epsilon.
double epsilons(double ours, double reference) {
    // Equal values leave early, which also covers two zeros or two like infinities, where the
    // division below would give NaN.
    if (ours == reference) return 0.0;
    return std::abs(ours - reference) / std::abs(reference) / std::numeric_limits<double>::epsilon();
}

// Log-spaced sweeps over each function's range, including the ranges the
// engines' loops use (Gaussian and Moffat profiles, gamma curves).
TEST(PortableMath, AgreesWithTheCLibraryAcrossTheRange) {
    double worstExp = 0.0;
    // These limits keep the result a normal finite double: exp(-708) is about 3.3e-308 and
    // exp(709) about 8.2e307.
    for (double x = -708.0; x <= 709.0; x += 0.0137) worstExp = std::max(worstExp, epsilons(math::exp(x), std::exp(x)));
    for (double x = -1e-3; x <= 1e-3; x += 1.37e-7) worstExp = std::max(worstExp, epsilons(math::exp(x), std::exp(x)));
    EXPECT_LT(worstExp, 4.0);

    double worstLog = 0.0;
    for (double x = 1e-300; x < 1e300; x *= 1.0137) worstLog = std::max(worstLog, epsilons(math::log(x), std::log(x)));
    // Near x = 1 the logarithm passes through 0, where a tiny absolute error becomes a large
    // relative one, so this stretch is sampled densely.
    for (double x = 0.5; x <= 2.0; x += 1.37e-6) worstLog = std::max(worstLog, epsilons(math::log(x), std::log(x)));
    EXPECT_LT(worstLog, 4.0);

    double worstPow = 0.0;
    for (const double y : {5.0 / 3.0, 0.78, 1.35, -1.25, -4.5, -8.0, 2.2, 1.0 / 2.4}) {
        for (double x = 1e-6; x <= 1e3; x *= 1.0031) {
            worstPow = std::max(worstPow, epsilons(math::pow(x, y), std::pow(x, y)));
        }
    }
    // An error in y * log(x) grows with the size of that product: about 110 for x = 1e-6 and y =
    // -8. The bound is therefore wider than for exp and log.
    EXPECT_LT(worstPow, 64.0);
}

TEST(PortableMath, SpecialValuesFollowTheCLibrary) {
    EXPECT_EQ(math::exp(0.0), 1.0);
    EXPECT_EQ(math::exp(-kInf), 0.0);
    EXPECT_EQ(math::exp(kInf), kInf);
    EXPECT_EQ(math::exp(710.0), kInf);
    EXPECT_EQ(math::exp(-800.0), 0.0);
    EXPECT_TRUE(std::isnan(math::exp(std::nan(""))));
    // Just below the overflow point near 709.78, so the result must still be finite, while 710
    // above gives infinity.
    EXPECT_NEAR(math::exp(709.7), std::exp(709.7), std::exp(709.7) * 1e-15);

    EXPECT_EQ(math::log(1.0), 0.0);
    EXPECT_EQ(math::log(0.0), -kInf);
    EXPECT_EQ(math::log(kInf), kInf);
    EXPECT_TRUE(std::isnan(math::log(-1.0)));
    EXPECT_TRUE(std::isnan(math::log(std::nan(""))));
    // The tolerance is absolute here; the value is about -735.
    EXPECT_NEAR(math::log(5e-320), std::log(5e-320), 1e-12);  // subnormal input

    EXPECT_EQ(math::pow(0.0, 1.5), 0.0);
    EXPECT_EQ(math::pow(0.0, -1.5), kInf);
    EXPECT_EQ(math::pow(1.0, 1e300), 1.0);
    EXPECT_EQ(math::pow(7.5, 0.0), 1.0);
    EXPECT_TRUE(std::isnan(math::pow(-2.0, 0.5)));
}

// The lane road must answer every input exactly as the scalar pow does:
// ordinary values, every special value, and counts that leave a tail.
TEST(PortableMath, PowEachIsPowBitForBit) {
    std::vector<double> x;
    for (double v = 1e-45; v < 1.0; v *= 1.37) x.push_back(v);
    for (double v = 0.0; v <= 1.0; v += 1.0 / 4093.0) x.push_back(v);
    for (double v = 1.0; v < 1e300; v *= 1.9e7) x.push_back(v);
    for (const double special : {0.0, 1.0, -0.0, -2.0, 5e-320, std::numeric_limits<double>::min(), kInf, std::nan(""),
                                 std::nextafter(1.0, 0.0), std::nextafter(1.0, 2.0)}) {
        x.push_back(special);
    }
    // Comparing bits tells -0.0 from 0.0 and lets a NaN match itself, neither of which == on
    // doubles does.
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    for (const double y : {5.0 / 3.0, 0.0, 1.0 / 2.4, 2.2, -1.25, -8.0, 600.0}) {
        // Two neighbouring lengths cannot both be multiples of a lane width above 1, so one of
        // them leaves a tail; 3 is very short and 0 must be accepted.
        for (const std::size_t n : {x.size(), x.size() - 1, std::size_t{3}, std::size_t{0}}) {
            for (const auto each : {&math::powEach, &math::detail::powEachPortable}) {
                std::vector<double> out(n, -1.0);
                each(x.data(), out.data(), n, y);
                std::vector<double> inPlace(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
                // Source and target are the same array, so an element must be read before its slot
                // is overwritten.
                each(inPlace.data(), inPlace.data(), n, y);
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(bits(out[i]), bits(math::pow(x[i], y))) << "pow(" << x[i] << ", " << y << ")";
                    ASSERT_EQ(bits(inPlace[i]), bits(out[i])) << "in place: pow(" << x[i] << ", " << y << ")";
                }
            }
        }
    }
}

}  // namespace
