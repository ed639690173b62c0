/*
 * Runs frame normalization on rendered star fields and compares the pixels and the reported scale
 * and offset with values worked out from a known gain and shift. The target location and
 * dispersion are measured on a reference frame or given as constants. Normalizing changes the
 * frame in place, so the tests copy or rebuild a frame wherever its earlier pixels are needed
 * again. The plane test works channel by channel, measures the frame before the call, and then
 * reapplies the stored factors to a rebuilt frame. A last group of cases reads doubles from image
 * metadata with a fallback.
 */
#include "stacking/normalization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/float_field.h"
#include "fixtures/images.h"
#include "fixtures/random.h"
#include "stacking/frame_statistics.h"
#include "fixtures/numbers.h"

namespace {

using velmora::fixtures::bitIdentical;
using velmora::fixtures::FloatFieldOptions;
using velmora::fixtures::renderFloatField;
using velmora::fixtures::scatterStars;
using velmora::imaging::ImageBuffer;
using velmora::stacking::computeFrameStatistics;
using velmora::stacking::FrameStatistics;
using velmora::stacking::metadataDouble;
using velmora::stacking::NormalizationResult;
using velmora::stacking::normalizeFrame;

using velmora::fixtures::kNaNf;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Renders a field whose sky level is 0.15, with one star per 600 pixels in whole numbers: 640 x
// 480 gives 512 stars, 32 x 32 gives one and 16 x 16 none. The seed drives both the star positions
// and the noise, so two seeds give different stars under the same sky.
ImageBuffer starField(std::uint64_t width, std::uint64_t height, double noise, std::uint64_t seed) {
    FloatFieldOptions options;
    options.width = width;
    options.height = height;
    options.sky = 0.15;
    options.noiseSigma = noise;
    options.seed = seed;
    return renderFloatField(options,
                            scatterStars(width * height / 600, width, height, 6.0, 10.0, 3.0, 0.05, 0.8, seed));
}

// A frame of the same sky at another gain and offset, plus a little noise of
// its own: add-scale brings its median and MAD onto the reference's. Without
// the extra noise it recovers the reference itself. 640 x 480 runs in slices.
TEST(NormalizeFrame, AddScaleMatchesTheReferenceMedianAndMad) {
    constexpr double kNoise = 0.01;
    constexpr double kGain = 1.7;
    constexpr double kOffset = 0.05;
    constexpr double kExtraNoise = 0.003;  // on the scale of the frame
    const ImageBuffer reference = starField(640, 480, kNoise, 3);
    const FrameStatistics target = computeFrameStatistics(reference);

    ImageBuffer frame = reference;
    velmora::fixtures::Random random(9);
    for (float& v : frame.pixels) v = static_cast<float>(kGain * v + kOffset + kExtraNoise * random.normal());
    // Taken before the first call overwrites the frame, so that the second call below starts from
    // the same pixels.
    ImageBuffer single = frame;

    const NormalizationResult result = normalizeFrame(frame, target.location, target.dispersion, 1, 0);
    EXPECT_TRUE(result.normalized);
    EXPECT_NEAR(result.medianAfter, target.location, 1e-4 * target.location);
    EXPECT_NEAR(result.madAfter, target.dispersion, 1e-3 * target.dispersion);
    // The extra noise widens the frame's MAD, so the scale falls short of
    // 1 / gain by the ratio of the noises.
    const double widening = std::sqrt(1.0 + std::pow(kExtraNoise / (kGain * kNoise), 2.0));
    EXPECT_NEAR(result.scale, 1.0 / (kGain * widening), 0.03 / kGain);
    // The offset follows from the scale: it carries the scaled median of the frame onto the target
    // location.
    EXPECT_NEAR(result.offset, target.location - result.medianBefore * result.scale, 1e-6);

    // The last argument is 1 here and 0 above. It must not affect the outcome, so pixels, scale
    // and offset are compared exactly.
    const NormalizationResult inline1 = normalizeFrame(single, target.location, target.dispersion, 1, 1);
    EXPECT_TRUE(bitIdentical(single, frame));
    EXPECT_EQ(inline1.scale, result.scale);
    EXPECT_EQ(inline1.offset, result.offset);

    ImageBuffer exact = reference;
    for (float& v : exact.pixels) v = static_cast<float>(kGain * v + kOffset);
    // Undoing v -> 1.7 v + 0.05 takes a scale of 1 / 1.7 = 0.588 and an offset of -0.05 / 1.7 =
    // -0.029. With no extra noise the MAD grows by the gain alone, so the tolerances can be tight.
    const NormalizationResult recovered = normalizeFrame(exact, target.location, target.dispersion, 1, 0);
    EXPECT_NEAR(recovered.scale, 1.0 / kGain, 1e-5);
    EXPECT_NEAR(recovered.offset, -kOffset / kGain, 1e-5);
    for (std::size_t i = 0; i < exact.pixels.size(); ++i) {
        ASSERT_NEAR(exact.pixels[i], reference.pixels[i], 1e-5) << i;
    }
}

TEST(NormalizeFrame, MethodCodes) {
    ImageBuffer base = starField(64, 48, 0.01, 5);
    // The statistics have to pass over these two pixels, or the factors would not be finite. The
    // loop at the end checks that the pixels themselves come through as NaN and infinity.
    base.pixels[3] = kNaNf;
    base.pixels[7] = kInf;
    const float referenceMedian = 0.4F;
    const float referenceMad = 0.02F;
    const FrameStatistics before = computeFrameStatistics(base);

    ImageBuffer none = base;
    // Code 3 leaves the pixels alone but still reports the statistics, with the after values equal
    // to the before values and the identity pair 1 and 0.
    const NormalizationResult untouched = normalizeFrame(none, referenceMedian, referenceMad, 3, 0);
    EXPECT_TRUE(bitIdentical(none, base));
    EXPECT_EQ(untouched.scale, 1.0);
    EXPECT_EQ(untouched.offset, 0.0);
    EXPECT_EQ(untouched.medianAfter, untouched.medianBefore);
    EXPECT_EQ(untouched.madAfter, untouched.madBefore);

    ImageBuffer multiplied = base;
    const NormalizationResult multiply = normalizeFrame(multiplied, referenceMedian, referenceMad, 2, 0);
    // The quotient is formed in float and only then widened. Dividing in double here could differ
    // in the last bits and fail the exact comparisons of the scale and of pixel 100.
    const float factor = referenceMedian / before.location;
    EXPECT_EQ(multiply.scale, static_cast<double>(factor));
    EXPECT_EQ(multiply.offset, 0.0);
    EXPECT_NEAR(multiply.medianAfter, referenceMedian, 1e-6);
    EXPECT_EQ(multiplied.pixels[100], base.pixels[100] * factor);

    ImageBuffer automatic = base;
    ImageBuffer addScale = base;
    // Code 0 takes the same path as code 1 for this frame, down to the last bit.
    const NormalizationResult a = normalizeFrame(automatic, referenceMedian, referenceMad, 0, 0);
    const NormalizationResult b = normalizeFrame(addScale, referenceMedian, referenceMad, 1, 0);
    EXPECT_TRUE(bitIdentical(automatic, addScale));
    EXPECT_EQ(a.scale, b.scale);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.madAfter, b.madAfter);
    EXPECT_NEAR(b.medianAfter, referenceMedian, 1e-6);
    EXPECT_NEAR(b.madAfter, referenceMad, 1e-6);

    ImageBuffer unknownCode = base;
    // A code outside the known ones is treated as add-scale rather than refused or ignored.
    normalizeFrame(unknownCode, referenceMedian, referenceMad, 17, 0);
    EXPECT_TRUE(bitIdentical(unknownCode, addScale));

    // The add-scale image is not in the list because it was already found bit-identical to the
    // automatic one.
    for (const ImageBuffer* image : {&none, &multiplied, &automatic}) {
        EXPECT_TRUE(std::isnan(image->pixels[3]));
        EXPECT_EQ(image->pixels[7], kInf);
    }
}

// Frames or references without a usable statistic are left as they are, and
// say so, instead of being scaled into NaN or zero.
TEST(NormalizeFrame, DegenerateFramesAndReferences) {
    ImageBuffer zeroMedian = starField(32, 32, 0.0, 2);
    // With no noise the sky pixels all hold one value, so the subtraction puts the median at 0.
    // Multiplying would need 0.3 / 0, so the frame must stay as it was with a scale of 1.
    for (float& v : zeroMedian.pixels) v -= 0.15F;  // sky at 0; the stars stay above
    ImageBuffer copy = zeroMedian;
    const NormalizationResult multiply = normalizeFrame(copy, 0.3F, 0.01F, 2, 0);
    EXPECT_EQ(multiply.scale, 1.0);
    EXPECT_TRUE(bitIdentical(copy, zeroMedian));
    EXPECT_EQ(multiply.medianAfter, multiply.medianBefore);

    ImageBuffer flat = starField(16, 16, 0.0, 1);
    // A constant image has a MAD of 0, which gives no spread to match. Only the level moves: 0.5 -
    // 0.25 = 0.25, and these values are exact in binary, so equality can be asked for.
    std::fill(flat.pixels.begin(), flat.pixels.end(), 0.25F);
    const NormalizationResult shifted = normalizeFrame(flat, 0.5F, 0.01F, 1, 0);
    EXPECT_EQ(shifted.scale, 1.0);  // dispersion at its floor
    EXPECT_EQ(shifted.offset, 0.25);
    for (const float v : flat.pixels) ASSERT_EQ(v, 0.5F);

    struct Case {
        const char* name;
        float median;
        float mad;
        std::uint32_t method;
    };
    const ImageBuffer field = starField(32, 32, 0.01, 4);
    // Multiplying uses the median alone, so its two cases keep a good MAD and spoil the median.
    // Add-scale needs both, and a MAD of exactly 0 is refused because it would flatten the frame
    // to one value.
    for (const Case& c :
         {Case{"NaN median", kNaNf, 0.01F, 1}, Case{"infinite MAD", 0.3F, kInf, 0}, Case{"zero MAD", 0.3F, 0.0F, 1},
          Case{"NaN median, multiply", kNaNf, 0.01F, 2}, Case{"infinite median, multiply", kInf, 0.01F, 2}}) {
        SCOPED_TRACE(c.name);
        ImageBuffer image = field;
        const NormalizationResult result = normalizeFrame(image, c.median, c.mad, c.method, 0);
        EXPECT_FALSE(result.normalized);
        EXPECT_TRUE(bitIdentical(image, field));
        EXPECT_EQ(result.scale, 1.0);
        EXPECT_EQ(result.offset, 0.0);
        EXPECT_EQ(result.medianAfter, result.medianBefore);
    }

    // No pixel is left to measure, so there is no median to scale from. The call has to report
    // that and leave the NaN pixels as NaN.
    ImageBuffer uncovered = field;
    std::fill(uncovered.pixels.begin(), uncovered.pixels.end(), kNaNf);
    const NormalizationResult nothing = normalizeFrame(uncovered, 0.3F, 0.01F, 1, 0);
    EXPECT_FALSE(nothing.normalized);
    for (const float v : uncovered.pixels) ASSERT_TRUE(std::isnan(v));
}

TEST(MetadataDouble, ReadsTheLeadingNumberOrFallsBack) {
    ImageBuffer image;
    // Leading blanks and a trailing tail are ignored, so B reads as -2250. F overflows a double
    // and G has two signs, so both fall back like text, an empty value and a missing key.
    image.metadata = {{"A", "1.5"},    {"B", "  -2.25e3xyz"}, {"C", "abc"}, {"D", ""},
                      {"E", "+0.125"}, {"F", "1e999"},        {"G", "+-1"}, {"H", "\t7"}};
    struct Case {
        const char* key;
        double value;
    };
    // The fallback -1 equals none of the readable values, so a fallback cannot be mistaken for a
    // parsed number.
    for (const Case& c : {Case{"A", 1.5}, Case{"B", -2250.0}, Case{"C", -1.0}, Case{"D", -1.0}, Case{"E", 0.125},
                          Case{"F", -1.0}, Case{"G", -1.0}, Case{"H", 7.0}, Case{"MISSING", -1.0}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(metadataDouble(image, c.key, -1.0), c.value);
    }
}

}  // namespace

namespace {

// A colour frame from a mono field: channel c is the field plus skyDelta[c].
ImageBuffer colourField(const ImageBuffer& mono, const std::vector<double>& skyDelta) {
    ImageBuffer image = mono;
    image.channels = skyDelta.size();
    // The copy still has one sample per pixel, so it must grow before the loop fills it. The mono
    // input has to have a single channel, since its sample index serves as the pixel index.
    image.pixels.resize(mono.pixels.size() * skyDelta.size());
    for (std::size_t i = 0; i < mono.pixels.size(); ++i) {
        for (std::size_t c = 0; c < skyDelta.size(); ++c) {
            // Channels are interleaved: with three of them, channel 1 of pixel 2 is stored at 2 *
            // 3 + 1 = 7.
            image.pixels[i * skyDelta.size() + c] = static_cast<float>(mono.pixels[i] + skyDelta[c]);
        }
    }
    return image;
}

}  // namespace

// Each plane's sky and spread matched to the reference's own plane: the
// factor undoes the frame's gain and the offset its sky, channel by channel.
TEST(NormalizeFramePlanes, MatchesEveryChannelToTheReference) {
    struct Case {
        const char* name;
        std::vector<double> referenceSky;  // per channel, added to the field
        double gain;
        std::vector<double> frameShift;  // per channel, after the gain
    };
    // In the last case channel 1 has a reference sky of 0.15 + 0.01 = 0.16, which the frame shows
    // as 0.9 * 0.16 - 0.0046 = 0.1394. Scaling by 1 / 0.9 gives 0.1549, so its offset has to be
    // about 0.0051.
    const std::vector<Case> cases{
        {"mono, another level", {0.0}, 0.8, {0.02}},
        {"colour, one sky colour", {0.0, 0.01, -0.02}, 1.25, {0.0, 0.0, 0.0}},
        {"colour, a second night", {0.0, 0.01, -0.02}, 0.9, {0.0076, -0.0046, 0.0031}},
    };
    const ImageBuffer field = starField(320, 240, 0.01, 21);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const ImageBuffer reference = colourField(field, test.referenceSky);
        // Seed 22 against 21 gives the frame other stars and other noise than the reference, so
        // only the statistics can agree, not the pixels.
        ImageBuffer frame = colourField(starField(320, 240, 0.01, 22), test.referenceSky);
        const std::size_t channels = test.referenceSky.size();
        for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
            frame.pixels[i] = static_cast<float>(test.gain * frame.pixels[i] + test.frameShift[i % channels]);
        }
        const auto target = velmora::stacking::computePlaneStatistics(reference, 0);
        // Measured before the call because normalizing needs the statistics of the frame as it
        // arrives. The argument order below is frame first, then reference.
        const auto before = velmora::stacking::computePlaneStatistics(frame, 0);
        ASSERT_EQ(target.size(), channels);
        const NormalizationResult result = velmora::stacking::normalizeFramePlanes(frame, before, target, 0, 0);
        ASSERT_TRUE(result.normalized);
        ASSERT_EQ(result.planeScale.size(), channels);
        // Measured again from the changed pixels, so the check does not rest on what the result
        // reports about itself.
        const auto after = velmora::stacking::computePlaneStatistics(frame, 0);
        for (std::size_t c = 0; c < channels; ++c) {
            // Two noise fields of one sky: their MADs agree to a few per cent.
            EXPECT_NEAR(result.planeScale[c], 1.0 / test.gain, 0.04 / test.gain) << c;
            EXPECT_NEAR(after[c].location, target[c].location, 1e-5) << c;
            EXPECT_NEAR(after[c].dispersion, target[c].dispersion, 1e-5) << c;
        }
        // Stored and reapplied to the frame as it was, it gives the same image
        // (mono keeps the one-pair formula in single precision: to a rounding).
        ImageBuffer again = colourField(starField(320, 240, 0.01, 22), test.referenceSky);
        for (std::size_t i = 0; i < again.pixels.size(); ++i) {
            again.pixels[i] = static_cast<float>(test.gain * again.pixels[i] + test.frameShift[i % channels]);
        }
        velmora::stacking::applyStoredNormalization(again, result.planeScale, result.planeOffset, 0);
        ASSERT_EQ(again.pixels.size(), frame.pixels.size());
        float largest = 0.0F;
        for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
            largest = std::max(largest, std::fabs(again.pixels[i] - frame.pixels[i]));
        }
        EXPECT_LE(largest, channels == 1 ? 1e-6F : 0.0F);
    }
}
