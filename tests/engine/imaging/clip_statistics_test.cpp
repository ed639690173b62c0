/*
 * Checks computeClipStatistics, which takes the median of the finite samples, a sigma from their
 * median absolute deviation (MAD), and clip bounds at given multiples of that sigma around the
 * median. Hand-worked lists pin down exact results and rejected input, and seeded random lists are
 * compared with medians taken from sorted copies. The expected values are worked out before each
 * call, so they do not depend on the order in which the call leaves its buffer.
 */
#include "imaging/clip_statistics.h"
#include "fixtures/numbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

namespace {

using velmora::imaging::ClipStatistics;
using velmora::imaging::computeClipStatistics;

using velmora::fixtures::kNaNf;
constexpr float kInf = std::numeric_limits<float>::infinity();
// For Gaussian noise the MAD is about 0.6745 sigma; this is the reciprocal, which turns a MAD into
// a standard deviation.
constexpr double kMadToSigma = 1.482602218505602;

// Takes the list by value, so a braced list can be passed and the caller's samples stay as they
// were whatever happens to this copy.
ClipStatistics clip(std::vector<float> samples, double low = 2.0, double high = 3.0) {
    return computeClipStatistics(samples, low, high);
}

TEST(ClipStatistics, KnownSamples) {
    struct Case {
        std::vector<float> samples;
        std::uint64_t count;
        double median, sigma;
    };
    // Worked example for 1, 2, 3, 4: the median is 2.5, the deviations are 1.5, 0.5, 0.5, 1.5, and
    // the mean of their middle two is 1. With the infinities dropped, 1, 5, 9 has median 5 and
    // deviations 4, 0, 4, so its MAD is 4. Where all samples are equal the MAD is 0 and a floor
    // takes over.
    const Case cases[] = {
        {{3.0F}, 1, 3.0, 3e-6},                                        // relative floor |median| x 1e-6
        {{0.0F, 0.0F, 0.0F}, 3, 0.0, 1e-8},                            // absolute floor
        {{1.0F, 2.0F, 3.0F, 4.0F}, 4, 2.5, kMadToSigma},               // even count: mean of the middle two; MAD 1
        {{4.0F, 1.0F, 3.0F, 2.0F}, 4, 2.5, kMadToSigma},               // order does not matter
        {{1.0F, kNaNf, 3.0F}, 2, 2.0, kMadToSigma},                    // NaN ignored
        {{kInf, 5.0F, -kInf, 1.0F, 9.0F}, 3, 5.0, 4.0 * kMadToSigma},  // infinities ignored
        {{-10.0F, -20.0F, -30.0F}, 3, -20.0, 10.0 * kMadToSigma},
    };
    for (const Case& c : cases) {
        const ClipStatistics s = clip(c.samples, 2.0, 3.0);
        EXPECT_TRUE(s.valid);
        EXPECT_EQ(s.count, c.count);
        EXPECT_DOUBLE_EQ(s.median, c.median);
        EXPECT_DOUBLE_EQ(s.sigma, c.sigma);
        // The multiples differ, so swapped sides would show: 1, 2, 3, 4 gives about -0.465 below
        // and 6.948 above.
        EXPECT_DOUBLE_EQ(s.low, c.median - 2.0 * c.sigma);
        EXPECT_DOUBLE_EQ(s.high, c.median + 3.0 * c.sigma);
    }
}

TEST(ClipStatistics, NothingToMeasureGivesAnEmptyInvalidResult) {
    // Three ways to have no finite sample: an empty list, a mix of NaN and infinities, and NaN
    // alone.
    const std::vector<std::vector<float>> inputs = {{}, {kNaNf, kInf, -kInf}, {kNaNf}};
    for (const std::vector<float>& input : inputs) {
        const ClipStatistics s = clip(input);
        EXPECT_FALSE(s.valid);
        EXPECT_EQ(s.count, 0U);
        EXPECT_EQ(s.median, 0.0);
        EXPECT_EQ(s.sigma, 0.0);
        EXPECT_EQ(s.low, 0.0);
        EXPECT_EQ(s.high, 0.0);
    }
}

TEST(ClipStatistics, BadMultiplesAreRejectedWithoutTouchingTheBuffer) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each pair has one bad multiple beside a good one, so the checks of the low and high sides
    // are exercised separately with zero, a negative value, NaN and infinity.
    const std::pair<double, double> multiples[] = {{0.0, 3.0}, {-1.0, 3.0}, {nan, 3.0}, {inf, 3.0},
                                                   {2.0, 0.0}, {2.0, -1.0}, {2.0, nan}, {2.0, inf}};
    for (const auto& [low, high] : multiples) {
        // Unsorted, with a NaN in second place, so that dropping the NaN or partly sorting the
        // list before the rejection would change what is read back below.
        std::vector<float> samples = {5.0F, kNaNf, 1.0F, 3.0F};
        const ClipStatistics s = computeClipStatistics(samples, low, high);
        EXPECT_FALSE(s.valid);
        EXPECT_EQ(s.count, 0U);
        EXPECT_EQ(samples[0], 5.0F);
        EXPECT_TRUE(std::isnan(samples[1]));
        EXPECT_EQ(samples[2], 1.0F);
        EXPECT_EQ(samples[3], 3.0F);
    }
}

TEST(ClipStatistics, NonFiniteBoundKeepsTheMeasuredFields) {
    const double big = std::numeric_limits<float>::max();
    // The sigma is about 3.4e32, and 1e300 times that exceeds the double range of about 1.8e308.
    // The high bound becomes infinite while the low one, at a multiple of 2, stays finite.
    const ClipStatistics s = clip({std::numeric_limits<float>::max()}, 2.0, 1e300);
    EXPECT_FALSE(s.valid);
    EXPECT_EQ(s.count, 1U);
    EXPECT_EQ(s.median, big);
    EXPECT_DOUBLE_EQ(s.sigma, big * 1e-6);
    EXPECT_DOUBLE_EQ(s.low, big - 2.0 * big * 1e-6);
    EXPECT_TRUE(std::isinf(s.high));
}

// Median of a sorted copy, the textbook way.
double sortedMedian(std::vector<float> values) {
    // Needs at least one value, because the list is indexed without a check for empty.
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n % 2 != 0) return values[n / 2];
    // The two middle floats are added as doubles, so the mean is not rounded to float and the sum
    // cannot overflow.
    return 0.5 * (static_cast<double>(values[n / 2 - 1]) + static_cast<double>(values[n / 2]));
}

TEST(ClipStatistics, AgreesWithASortedComputationOnRandomData) {
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<float> value(-50.0F, 150.0F);
    // Of the twenty equally likely kinds, 0 becomes NaN and 1 infinity, so about one sample in ten
    // has to be ignored.
    std::uniform_int_distribution<int> kind(0, 19);
    for (const std::size_t size : {2U, 3U, 10U, 101U, 1000U, 4097U}) {
        std::vector<float> samples(size);
        for (float& s : samples) {
            const int k = kind(random);
            s = k == 0 ? kNaNf : (k == 1 ? kInf : value(random));
        }
        std::vector<float> finite;
        std::copy_if(samples.begin(), samples.end(), std::back_inserter(finite), [](float v) { return std::isfinite(v); });
        const double median = sortedMedian(finite);
        std::vector<float> deviations;
        // Each deviation is taken in double and then rounded to float. Leaving out the rounding
        // would shift sigma by far more than the few units in the last place that EXPECT_DOUBLE_EQ
        // allows.
        for (const float v : finite) deviations.push_back(static_cast<float>(std::fabs(static_cast<double>(v) - median)));
        // The largest of three candidates wins: with a median of 50 the relative floor is 5e-5,
        // and the absolute floor matters only for medians below 0.01 in size.
        const double sigma = std::max({sortedMedian(deviations) * kMadToSigma, std::fabs(median) * 1e-6, 1e-8});

        const ClipStatistics s = computeClipStatistics(samples, 2.5, 2.5);
        ASSERT_TRUE(s.valid) << size;
        EXPECT_EQ(s.count, finite.size());
        EXPECT_DOUBLE_EQ(s.median, median) << size;
        EXPECT_DOUBLE_EQ(s.sigma, sigma) << size;
    }
}

// Stacks pass a handful of values per sample, often tied after 16-bit loading:
// every small size, with and without ties, must give exactly the sorted result.
TEST(ClipStatistics, SmallSetsWithTiesAgreeExactly) {
    std::mt19937_64 random(77);
    std::uniform_real_distribution<float> value(-5.0F, 20.0F);
    for (std::size_t size = 1; size <= 40; ++size) {
        for (const bool ties : {false, true}) {
            for (int trial = 0; trial < 20; ++trial) {
                std::vector<float> samples(size);
                // With ties, the quotient lies between -1.25 and 5 and rounds to one of seven
                // whole numbers from -1 to 5, so a list of eight or more must repeat a value.
                for (float& s : samples) s = ties ? std::round(value(random) / 4.0F) : value(random);
                const double median = sortedMedian(samples);
                std::vector<float> deviations;
                for (const float v : samples) deviations.push_back(static_cast<float>(std::fabs(static_cast<double>(v) - median)));
                const double sigma = std::max({sortedMedian(deviations) * kMadToSigma, std::fabs(median) * 1e-6, 1e-8});
                const ClipStatistics s = computeClipStatistics(samples, 3.0, 3.0);
                // Compared with ASSERT_EQ, so not even a difference in the last bit is allowed.
                ASSERT_EQ(s.median, median) << size << (ties ? " with ties" : "");
                ASSERT_EQ(s.sigma, sigma) << size << (ties ? " with ties" : "");
            }
        }
    }
}

TEST(ClipStatistics, SigmaEstimatesTheNoiseOfGaussianSamples) {
    // The MAD-based sigma has a standard error of about 1.17 sigma / sqrt(N).
    const double trueSigma = 2.0;
    const std::size_t n = 100001;
    std::mt19937_64 random(7);
    std::normal_distribution<double> noise(100.0, trueSigma);
    std::vector<float> samples(n);
    for (float& s : samples) s = static_cast<float>(noise(random));
    const ClipStatistics s = computeClipStatistics(samples, 3.0, 3.0);
    ASSERT_TRUE(s.valid);
    // About 0.0074 here, so sigma may be off by 0.037. The median's standard error uses 1.2533,
    // the square root of pi / 2, which allows it about 0.040.
    const double standardError = 1.17 * trueSigma / std::sqrt(static_cast<double>(n));
    EXPECT_NEAR(s.sigma, trueSigma, 5.0 * standardError);
    EXPECT_NEAR(s.median, 100.0, 5.0 * 1.2533 * trueSigma / std::sqrt(static_cast<double>(n)));
}

}  // namespace
