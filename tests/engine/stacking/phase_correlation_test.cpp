/*
 * Checks the Fourier transforms against sums written out directly, then the shift finder on
 * rendered scenes whose true displacement is known. Shifts come back in pixels as multiples of the
 * 16-pixel lattice, with the sign that takes the source onto the reference, so lattice shifts can
 * be compared exactly. The scenes are built with fixed seeds, and single tests then damage them
 * with a NaN pixel or a fixed pattern. Asking for several peaks must give the single-shift answer
 * first.
 */
#include "stacking/phase_correlation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <utility>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "fixtures/float_field.h"
#include "fixtures/random.h"

namespace {

using velmora::fixtures::FieldStar;
using velmora::fixtures::FloatFieldOptions;
using velmora::fixtures::Random;
using velmora::fixtures::renderFloatField;
using velmora::stacking::fft1d;
using velmora::stacking::fft2d;
using velmora::stacking::FftDirection;
using velmora::stacking::phaseCorrelate;
using velmora::stacking::phaseCorrelationPeaks;
using Complex = std::complex<double>;

std::vector<Complex> randomValues(std::size_t n, std::uint64_t seed) {
    Random random(seed);
    std::vector<Complex> values(n);
    for (Complex& v : values) v = Complex(random.normal(), random.normal());
    return values;
}

// Sums every input for every output, which is slow but simple enough to serve as the yardstick. A
// sign of -1 gives the forward transform and +1 the inverse, neither of them scaled.
std::vector<Complex> naiveDft(const std::vector<Complex>& input, double sign) {
    const std::size_t n = input.size();
    std::vector<Complex> output(n);
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t t = 0; t < n; ++t) {
            // The factor repeats every n steps, so k * t is reduced first to keep the angle within
            // one turn and its rounding small. For n = 8 and k = t = 7, 49 becomes 1.
            const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>(k * t % n) / static_cast<double>(n);
            output[k] += input[t] * Complex(std::cos(angle), std::sin(angle));
        }
    }
    return output;
}

TEST(Fft, MatchesTheNaiveTransformBothWays) {
    for (std::size_t n : {1U, 2U, 8U, 64U}) {
        const std::vector<Complex> input = randomValues(n, 3 + n);
        std::vector<Complex> forward = input;
        fft1d(forward.data(), n, FftDirection::forward);
        const std::vector<Complex> expected = naiveDft(input, -1.0);
        std::vector<Complex> inverse = input;
        fft1d(inverse.data(), n, FftDirection::inverse);
        const std::vector<Complex> expectedInverse = naiveDft(input, 1.0);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(std::abs(forward[k] - expected[k]), 0.0, 1e-9) << "n " << n << " k " << k;
            // The inverse under test divides by n and the direct sum does not, so n is multiplied
            // back in before comparing.
            EXPECT_NEAR(std::abs(inverse[k] * static_cast<double>(n) - expectedInverse[k]), 0.0, 1e-9);
        }
    }
}

TEST(Fft, TwoDimensionalTransformIsSeparableAndInvertible) {
    constexpr std::size_t kWidth = 16;
    constexpr std::size_t kHeight = 8;
    const std::vector<Complex> input = randomValues(kWidth * kHeight, 11);
    std::vector<Complex> values = input;
    fft2d(values.data(), kWidth, kHeight, FftDirection::forward);
    // One coefficient checked against the double sum.
    const std::size_t u = 3;
    const std::size_t v = 5;
    Complex expected;
    for (std::size_t y = 0; y < kHeight; ++y) {
        for (std::size_t x = 0; x < kWidth; ++x) {
            const double angle = -2.0 * std::numbers::pi *
                                 (static_cast<double>(u * x) / kWidth + static_cast<double>(v * y) / kHeight);
            expected += input[y * kWidth + x] * Complex(std::cos(angle), std::sin(angle));
        }
    }
    EXPECT_NEAR(std::abs(values[v * kWidth + u] - expected), 0.0, 1e-9);
    fft2d(values.data(), kWidth, kHeight, FftDirection::inverse);
    // Getting the input back without a correction means that the inverse carries the whole factor
    // 1 / (16 * 8).
    for (std::size_t k = 0; k < values.size(); ++k) EXPECT_NEAR(std::abs(values[k] - input[k]), 0.0, 1e-12);
}

TEST(Fft, RejectsALengthThatIsNotAPowerOfTwo) {
    std::vector<Complex> values(12);
    EXPECT_THROW(fft1d(values.data(), 12, FftDirection::forward), std::invalid_argument);
    // Here the width is valid and only the height is not, so both sides have to be checked.
    EXPECT_THROW(fft2d(values.data(), 4, 3, FftDirection::forward), std::invalid_argument);
}

// A scene of broad blobs, so the 16-pixel lattice sees structure; the source
// shows the reference moved so that reference = source + shift.
struct ShiftedPair {
    velmora::imaging::ImageBuffer reference;
    velmora::imaging::ImageBuffer source;
};

ShiftedPair shiftedScenes(double shiftX, double shiftY) {
    constexpr std::uint64_t kWidth = 1024;
    constexpr std::uint64_t kHeight = 768;
    Random random(5);
    std::vector<FieldStar> referenceBlobs;
    std::vector<FieldStar> sourceBlobs;
    for (int k = 0; k < 160; ++k) {
        FieldStar blob;
        // Centres reach 300 px past every edge, x from -300 to 1324 and y from -300 to 1068. Blobs
        // can then enter on one side as others leave, as in a real moved view.
        blob.x = -300.0 + 1624.0 * random.uniform();
        blob.y = -300.0 + 1368.0 * random.uniform();
        blob.fwhm = 30.0 + 40.0 * random.uniform();
        blob.peak = 0.1 + 0.5 * random.uniform();
        referenceBlobs.push_back(blob);
        // Subtracting the shift from the source position is what makes reference = source + shift
        // hold. The reference copy has to be stored before this.
        blob.x -= shiftX;
        blob.y -= shiftY;
        sourceBlobs.push_back(blob);
    }
    FloatFieldOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.channels = 3;
    options.noiseSigma = 0.01;
    options.seed = 8;
    ShiftedPair pair;
    pair.reference = renderFloatField(options, referenceBlobs);
    // A second noise seed keeps the noise of the two images unrelated. The same noise in both
    // would itself match at zero shift and compete with the blobs.
    options.seed = 9;
    pair.source = renderFloatField(options, sourceBlobs);
    return pair;
}

TEST(PhaseCorrelate, FindsALatticeShiftExactly) {
    // 160 is 10 cells and -96 is -6 cells, so the answer falls on the lattice and needs no
    // tolerance.
    const ShiftedPair pair = shiftedScenes(160.0, -96.0);
    const auto [dx, dy] = phaseCorrelate(pair.reference, pair.source, 512.0);
    EXPECT_EQ(dx, 160.0);
    EXPECT_EQ(dy, -96.0);
    // The search stops at ceil(20 / 16) = 2 cells each way.
    const auto [nearX, nearY] = phaseCorrelate(pair.reference, pair.source, 20.0);
    // The true shift lies outside this range, so only the bound of 2 * 16 = 32 px can be checked,
    // not the answer.
    EXPECT_LE(std::fabs(nearX), 32.0);
    EXPECT_LE(std::fabs(nearY), 32.0);
}

TEST(PhaseCorrelate, UnusableOrUnmovedImagesGiveNoShift) {
    const ShiftedPair pair = shiftedScenes(0.0, 0.0);
    EXPECT_EQ(phaseCorrelate(pair.reference, pair.reference, 512.0), std::make_pair(0.0, 0.0));
    FloatFieldOptions small;
    small.width = 16;
    small.height = 16;
    const auto tiny = renderFloatField(small, {{5.0, 5.0, 3.0, 1.0}});
    const auto moved = renderFloatField(small, {{9.0, 7.0, 3.0, 1.0}});
    EXPECT_EQ(phaseCorrelate(tiny, moved, 512.0), std::make_pair(0.0, 0.0));  // a 1 x 1 lattice
    // One pixel wide is less than a lattice cell, and the next line passes an image with no pixels
    // at all. Both must return no shift instead of failing.
    small.width = 1;
    EXPECT_EQ(phaseCorrelate(renderFloatField(small, {}), pair.source, 512.0), std::make_pair(0.0, 0.0));
    EXPECT_EQ(phaseCorrelate(pair.reference, velmora::imaging::ImageBuffer{}, 512.0), std::make_pair(0.0, 0.0));
}

TEST(PhaseCorrelate, ADeadPixelDoesNotBlindTheCorrelation) {
    ShiftedPair pair = shiftedScenes(-48.0, 32.0);
    // Each Fourier coefficient sums all samples, so a single NaN let into the transform would turn
    // every one of them into NaN.
    pair.source.pixels[0] = std::numeric_limits<float>::quiet_NaN();  // lattice cell (0, 0)
    const auto [dx, dy] = phaseCorrelate(pair.reference, pair.source, 512.0);
    EXPECT_EQ(dx, -48.0);
    EXPECT_EQ(dy, 32.0);
}

// A fixed pattern 112 px right of and 32 px below where the reference shows
// it outweighs the moving sky: the strongest peak is false, the true shift is
// among the next.
TEST(PhaseCorrelate, PeaksComeStrongestFirstAndAFalseOneLeadsToTheTrueOne) {
    ShiftedPair pair = shiftedScenes(160.0, -96.0);
    velmora::fixtures::addFixedPattern(pair.reference, 200, 200, 192, 0.5, 4);
    // The same pattern sits 112 px further right and 32 px further down than in the reference.
    // Reference minus source is therefore (-112, -32), or -7 and -2 cells.
    velmora::fixtures::addFixedPattern(pair.source, 312, 232, 192, 0.5, 4);
    const auto peaks = phaseCorrelationPeaks(pair.reference, pair.source, 512.0, 4);
    // Stops the test here on a short list, since the search below starts at the second peak.
    ASSERT_EQ(peaks.size(), 4U);
    EXPECT_EQ(peaks[0], std::make_pair(-112.0, -32.0));
    EXPECT_EQ(peaks[0], phaseCorrelate(pair.reference, pair.source, 512.0));
    EXPECT_NE(std::find(peaks.begin() + 1, peaks.end(), std::make_pair(160.0, -96.0)), peaks.end());
    for (std::size_t i = 1; i < peaks.size(); ++i) EXPECT_NE(peaks[i], peaks[i - 1]);

    // The shift range bounds the peaks too, and unusable images give one peak at (0, 0).
    for (const auto& [x, y] : phaseCorrelationPeaks(pair.reference, pair.source, 40.0, 8)) {
        // The range is rounded up to whole cells: 40 / 16 is 2.5, so 3 cells or 48 px are allowed.
        EXPECT_LE(std::fabs(x), 48.0);
        EXPECT_LE(std::fabs(y), 48.0);
    }
    // Asking for no peaks gives an empty list, whereas unusable input gives one zero shift even
    // though four were asked for.
    EXPECT_TRUE(phaseCorrelationPeaks(pair.reference, pair.source, 512.0, 0).empty());
    const auto none = phaseCorrelationPeaks(pair.reference, velmora::imaging::ImageBuffer{}, 512.0, 4);
    ASSERT_EQ(none.size(), 1U);
    EXPECT_EQ(none[0], std::make_pair(0.0, 0.0));
}

}  // namespace
