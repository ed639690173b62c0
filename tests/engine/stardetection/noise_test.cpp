// The detector's noise estimate on noisy and clipped 8-bit frames, and what it
// lets through: the thresholds scale with it, so an estimate that shrinks
// with the noise lets noise peaks in by the thousand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fixtures/random.h"
#include "fixtures/star_field.h"
#include "stardetection/detector.h"

namespace {

using velmora::fixtures::FieldOptions;
using velmora::fixtures::Random;
using velmora::fixtures::ScatterOptions;
using velmora::stardetection::DetectionResult;
using velmora::stardetection::DetectStars;
using velmora::stardetection::Settings;

constexpr std::int32_t kWidth = 1200;
constexpr std::int32_t kHeight = 1000;
constexpr double kMegapixels = kWidth * kHeight / 1e6;
// Noise stars that flat noise may leave per 24 megapixels, whatever its level.
constexpr double kNoiseStarsPer24Mp = 450.0;

DetectionResult detect(const std::vector<std::uint8_t>& rgb, std::int32_t width, std::int32_t height) {
    Settings settings;
    settings.catalogOnly = true;
    DetectionResult result;
    DetectStars(result, rgb.data(), width, height, settings, {});
    return result;
}

// Grey 8-bit Gaussian noise of sigma levels around level 110.
std::vector<std::uint8_t> flatNoise(double sigma, std::uint64_t seed) {
    Random random(seed);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        const double v = std::clamp(std::round(110.0 + sigma * random.normal()), 0.0, 255.0);
        rgb[i] = rgb[i + 1] = rgb[i + 2] = static_cast<std::uint8_t>(v);
    }
    return rgb;
}

// With the estimate the fixed background cut gave, 4,000 to 85,000 noise
// stars per 24 megapixels passed the gates; with the estimate right but the
// minimum peak judged on the smoothed clipped residual, about a thousand.
TEST(NoiseEstimate, HoldsOnFlatNoiseAtAnyLevel) {
    for (const double sigma : {4.0, 8.0, 13.6, 18.0, 28.0}) {
        const DetectionResult r = detect(flatNoise(sigma, 17), kWidth, kHeight);
        EXPECT_NEAR(r.estimatedNoise * 255.0, sigma, 0.1 * sigma) << "sigma " << sigma;
        EXPECT_LE(static_cast<double>(r.totalStars), kNoiseStarsPer24Mp * kMegapixels / 24.0) << "sigma " << sigma;
    }
}

// The thresholds are multiples of the noise estimate, so on the same noise
// scaled to another level the same peaks pass. The plain median of 8-bit
// differences moved in whole levels, several percent at these levels, and
// the count of noise peaks followed that step by a factor of two and more.
TEST(NoiseEstimate, NoisePeaksDoNotDependOnTheNoiseLevel) {
    std::vector<double> counts;
    for (const double sigma : {6.0, 17.0, 26.0}) {
        const DetectionResult r = detect(flatNoise(sigma, 23), kWidth, kHeight);
        EXPECT_NEAR(r.estimatedNoise * 255.0, sigma, 0.025 * sigma) << "sigma " << sigma;
        counts.push_back(static_cast<double>(r.totalStars));
    }
    const auto [fewest, most] = std::minmax_element(counts.begin(), counts.end());
    ASSERT_GT(*fewest, 0.0);
    EXPECT_LE(*most / *fewest, 1.25) << *fewest << " to " << *most;
}

// A star field whose black point was set above the sky over half the frame:
// the sky runs from 40 levels below black at the left to 40 above at the
// right, with noise of 8 levels. Half the pixels are black and a pair of them
// differs by 0; the pixels just above black are the upper half of their noise.
TEST(NoiseEstimate, HalfClippedSkyKeepsItsStarsAndFewOthers) {
    constexpr double kSigma = 8.0;
    FieldOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.background = 0.0;
    options.noiseSigma = kSigma / 255.0;
    options.seed = 4;
    ScatterOptions scatter;
    scatter.count = 120;
    scatter.peakMin = 60.0 / 255.0;  // above the deepest clipped sky
    scatter.peakMax = 0.8;
    scatter.seed = 5;
    velmora::fixtures::StarField field = velmora::fixtures::makeStarField(options, scatter);
    for (std::uint64_t y = 0; y < options.height; ++y) {
        for (std::uint64_t x = 0; x < options.width; ++x) {
            const auto sky = static_cast<float>((static_cast<double>(x) / (kWidth - 1) - 0.5) * 80.0 / 255.0);
            float* p = field.image.pixels.data() + 3 * (y * options.width + x);
            for (int c = 0; c < 3; ++c) p[c] += sky;
        }
    }
    const DetectionResult r = detect(velmora::fixtures::toRgb8(field.image), kWidth, kHeight);

    EXPECT_NEAR(r.estimatedNoise * 255.0, kSigma, 0.1 * kSigma);
    std::size_t found = 0;
    for (const auto& truth : field.stars) {
        const bool seen = std::any_of(r.stars.begin(), r.stars.end(),
                                      [&](const auto& s) { return std::hypot(s.x - truth.x, s.y - truth.y) <= 1.5; });
        if (seen) ++found;
    }
    EXPECT_GE(found, field.stars.size() * 95 / 100);
    // Others: the noise peaks of the lit half, as on flat noise.
    EXPECT_LE(r.totalStars - found, kNoiseStarsPer24Mp * kMegapixels / 24.0);
}

}  // namespace
