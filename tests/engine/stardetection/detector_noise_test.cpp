// The noise and grain steps on generated skies: the frame's pixel noise, and a noisier band found tile by tile.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fixtures/random.h"
#include "stardetection/detector_background.h"
#include "stardetection/detector_grain.h"
#include "stardetection/detector_noise.h"

namespace velmora::stardetection::detail {
namespace {

constexpr std::int32_t kWidth = 640;
constexpr std::int32_t kHeight = 480;

struct Sky {
    double level = 40.0;             // bytes
    double sigma = 4.0;              // bytes
    double gradient = 0.0;           // bytes across the frame
    double blackPoint = 0.0;         // subtracted, then clipped at 0
    std::int32_t bandFrom = kWidth;  // columns from here get bandSigma
    double bandSigma = 0.0;
};

std::vector<std::uint8_t> skyImage(const Sky& sky, std::uint64_t seed) {
    fixtures::Random random(seed);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
    for (std::int32_t y = 0; y < kHeight; ++y) {
        for (std::int32_t x = 0; x < kWidth; ++x) {
            const double sigma = x >= sky.bandFrom ? sky.bandSigma : sky.sigma;
            const double v = sky.level + sky.gradient * x / kWidth + sigma * random.normal() - sky.blackPoint;
            const auto byte = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            std::fill_n(rgb.begin() + 3 * (static_cast<std::ptrdiff_t>(y) * kWidth + x), 3, byte);
        }
    }
    return rgb;
}

const Frame kFrame{kWidth, kHeight, kWidth, static_cast<std::size_t>(kWidth) * kHeight};

double pixelNoise(const std::vector<std::uint8_t>& rgb) {
    const InputPixels pixels{rgb.data(), false};
    std::vector<float> lum(kFrame.n);
    computeLuminance(kFrame, pixels, lum.data(), runtime::CancellationToken{});
    std::vector<SamplePixel> sample;
    const bool grey = gatherSample(kFrame, pixels, LuminanceRows{pixels, lum.data()}, sample, {});
    NoiseScratch scratch;
    return estimateNoise(sample, estimateBackgroundLevel(sample, scratch), grey, scratch);
}

// Each frame has about 600 000 pairs in its sample, so the median of their
// differences is good to well under 1 %; whole levels and the clip cost a
// little more, hence 4 %.
TEST(NoiseStep, PixelNoiseHoldsOnGradientsAndAClippedSky) {
    const struct {
        const char* name;
        Sky sky;
    } cases[] = {
        {"moderate", {.sigma = 5.0}},
        {"noisy", {.sigma = 12.0}},
        {"gradient", {.sigma = 4.0, .gradient = 120.0}},
        {"black point above the sky's lower tail", {.level = 40.0, .sigma = 6.0, .blackPoint = 34.0}},
    };
    for (const auto& c : cases) {
        const double noise = pixelNoise(skyImage(c.sky, 11)) * 255.0;
        EXPECT_NEAR(noise, c.sky.sigma, 0.04 * c.sky.sigma) << c.name;
    }
}

// A band three times as noisy along the right edge, as a stack's edge where
// fewer Lights overlap: its tiles are scaled by about that ratio and zoned as
// raised, the tiles beside it as margin, and the rest of the sky is left alone.
TEST(GrainStep, ANoisierBandIsScaledAndItsNeighbourhoodZoned) {
    const Sky sky{.sigma = 3.0, .bandFrom = 512, .bandSigma = 9.0};
    const std::vector<std::uint8_t> rgb = skyImage(sky, 5);
    const InputPixels pixels{rgb.data(), false};
    std::vector<float> background(kFrame.n, static_cast<float>(sky.level / 255.0));
    const double smoothedNoise = 0.4 * sky.sigma / 255.0;
    const LocalNoise local = measureLocalNoise(kFrame, pixels, background.data(), smoothedNoise, NoLight{}, {});
    const struct {
        std::int32_t x;
        double lowestScale, highestScale;
        std::uint8_t zone;
    } places[] = {
        {600, 2.5, 3.6, 2},  // inside the band
        {470, 1.0, 1.0, 1},  // within four tiles of it
        {200, 1.0, 1.0, 0},  // open sky
    };
    for (const auto& p : places) {
        for (const std::int32_t y : {40, 240, 440}) {
            EXPECT_GE(local.scaleAt(p.x, y), p.lowestScale) << p.x << ", " << y;
            EXPECT_LE(local.scaleAt(p.x, y), p.highestScale) << p.x << ", " << y;
            EXPECT_EQ(local.zoneAt(p.x, y), p.zone) << p.x << ", " << y;
        }
    }
}

}  // namespace
}  // namespace velmora::stardetection::detail
