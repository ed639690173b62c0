#include "stacking/frame_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "fixtures/float_field.h"
#include "fixtures/images.h"
#include "fixtures/random.h"
#include "fixtures/numbers.h"

namespace {

using velmora::fixtures::FloatFieldOptions;
using velmora::fixtures::monoFrame;
using velmora::fixtures::renderFloatField;
using velmora::imaging::ImageBuffer;
using velmora::stacking::backgroundAt;
using velmora::stacking::cfaLuminanceAt;
using velmora::stacking::computeFrameStatistics;
using velmora::stacking::hasCfaPattern;
using velmora::stacking::localSignalToNoise;
using velmora::stacking::measureBackgroundMap;
using velmora::stacking::measureFrameBackground;
using velmora::stacking::measureStarPhotometry;
using velmora::stacking::measureStarSigma;
using velmora::stacking::medianOfDoubles;
using velmora::stacking::medianOfFinite;
using velmora::stardetection::StarRecord;

using velmora::fixtures::kNaNf;
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Medians, SelectTheMiddleOfTheFiniteValues) {
    struct Case {
        std::vector<float> values;
        float median;
        std::size_t finiteCount;
    };
    const float largest = std::numeric_limits<float>::max();
    // clang-format off
    const std::vector<Case> cases = {
        {{3.0F, kNaNf, 1.0F, 2.0F}, 2.0F, 3},
        {{1.0F, 2.0F, 3.0F, 10.0F}, 2.5F, 4},
        {{10.0F, 3.0F, 2.0F, 1.0F}, 2.5F, 4},
        {{-kInf, 7.0F, kInf}, 7.0F, 1},
        {{largest, largest}, largest, 2},  // the mean of the middle pair must not overflow
    };
    // clang-format on
    for (const Case& c : cases) {
        std::vector<float> values = c.values;
        EXPECT_EQ(medianOfFinite(values), c.median);
        EXPECT_EQ(values.size(), c.finiteCount);
    }
    std::vector<float> none = {kNaNf, kInf};
    EXPECT_TRUE(std::isnan(medianOfFinite(none)));
    std::vector<float> empty;
    EXPECT_TRUE(std::isnan(medianOfFinite(empty)));

    EXPECT_EQ(medianOfDoubles({}), 0.0);
    EXPECT_EQ(medianOfDoubles({std::nan(""), 5.0}), 5.0);
    EXPECT_EQ(medianOfDoubles({4.0, 1.0, 3.0, 2.0}), 2.5);
}

// Large arrays take a faster road than small ones; it must give exactly the
// middle of the sorted values, whatever their spread: a noisy sky, 16-bit
// steps with long runs of equal values, a sky under bright stars, two values
// meeting at the middle, negatives, infinities, and both zeros.
TEST(Medians, LargeArraysGiveExactlyTheSortedMiddle) {
    velmora::fixtures::Random random(17);
    const auto draw = [&](int kind) -> float {
        switch (kind) {
            case 0: return static_cast<float>(0.1 + 0.002 * random.normal());
            case 1: return static_cast<float>(std::round(6000.0 + 30.0 * random.normal()) / 65535.0);
            case 2: return static_cast<float>(random.below(20) == 0 ? 0.9 * random.uniform() : 0.05 + 0.001 * random.normal());
            case 3: return random.below(2) == 0 ? 0.25F : 0.75F;
            case 4: return static_cast<float>(random.normal() * 1e-3 - 2e-3);
            case 5: return random.below(50) == 0 ? kInf : (random.below(50) == 0 ? -kInf : static_cast<float>(random.normal()));
            default: return random.below(3) == 0 ? -0.0F : (random.below(2) == 0 ? 0.0F : static_cast<float>(random.uniform()));
        }
    };
    for (int kind = 0; kind <= 6; ++kind) {
        for (const std::size_t n : {std::size_t{255}, std::size_t{256}, std::size_t{257}, std::size_t{4096},
                                    std::size_t{4097}, std::size_t{100000}}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " count " << n);
            std::vector<float> values(n);
            for (float& v : values) v = draw(kind);
            std::vector<float> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            const float upper = sorted[n / 2];
            const float lower = n % 2 == 1 ? upper : sorted[n / 2 - 1];
            const float expected = n % 2 == 1 ? upper : (lower + upper) * 0.5F;
            if (kind == 5) {  // the infinities are left out
                std::erase_if(sorted, [](float v) { return !std::isfinite(v); });
                const std::size_t m = sorted.size();
                const float u = sorted[m / 2];
                const float l = m % 2 == 1 ? u : sorted[m / 2 - 1];
                EXPECT_EQ(medianOfFinite(values), m % 2 == 1 ? u : (l + u) * 0.5F);
                continue;
            }
            const float got = medianOfFinite(values);
            EXPECT_EQ(got, expected);
            // Bit for bit, except that a zero may come out as either zero.
            if (kind != 6) {
                EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(expected));
            }
        }
    }
}

TEST(ComputeFrameStatistics, RecoversSkyAndNoise) {
    FloatFieldOptions options;
    options.width = 1000;
    options.height = 800;
    options.sky = 0.2;
    options.noiseSigma = 0.01;
    const auto statistics = computeFrameStatistics(renderFloatField(options, {}));
    EXPECT_NEAR(statistics.location, 0.2, 0.05 * options.noiseSigma);
    // The MAD of a normal distribution is 0.6745 sigma.
    EXPECT_NEAR(statistics.dispersion, 0.67449 * options.noiseSigma, 0.05 * 0.67449 * options.noiseSigma);
}

// Lights read from 8- or 16-bit files hold whole steps, and a plain MAD of
// their sky moves by whole steps too: two Lights of one sky measured 41 and
// 42 ADU and the stack's stars came out 2 % faint. Each case's sky noise puts
// the true MAD between two steps, so a step-bound MAD misses it by half a step.
TEST(ComputeFrameStatistics, MadOfLatticeSamplesFallsBetweenSteps) {
    struct Case {
        const char* name;
        float steps;        // full scale: 65535 or 255
        double sky;         // steps
        double noiseSteps;  // sky noise, in steps
        double tolerance;   // steps: three standard errors of a MAD over 200000 samples, at least the grouping's own
    };
    const std::vector<Case> cases = {
        {"16-bit, MAD 40.5 ADU", 65535.0F, 3000.0, 40.5 / 0.67449, 0.35},
        {"16-bit, MAD 1.5 ADU", 65535.0F, 200.0, 1.5 / 0.67449, 0.06},
        {"8-bit, MAD 2.5 levels", 255.0F, 40.0, 2.5 / 0.67449, 0.06},
    };
    for (const Case& c : cases) {
        const double mad = 0.67449 * c.noiseSteps;
        std::vector<velmora::stacking::FrameStatistics> lights;
        for (std::uint64_t seed : {11, 12}) {
            velmora::fixtures::Random random(seed);
            ImageBuffer light = monoFrame(500, 400, 0.0F);  // every pixel sampled
            for (float& v : light.pixels) {
                v = std::round(static_cast<float>(c.sky + c.noiseSteps * random.normal())) / c.steps;
            }
            lights.push_back(computeFrameStatistics(light, 3));
            EXPECT_NEAR(lights.back().dispersion * c.steps, mad, c.tolerance) << c.name << ", seed " << seed;
        }
        // The add-scale factor between two Lights of one sky.
        EXPECT_NEAR(lights[0].dispersion / lights[1].dispersion, 1.0, 2.0 * c.tolerance / mad) << c.name;
    }
}

TEST(ComputeFrameStatistics, ConstantColourSubsampledAndInvalidFrames) {
    const auto constant = computeFrameStatistics(monoFrame(300, 200, 0.75F));
    EXPECT_EQ(constant.location, 0.75F);
    EXPECT_EQ(constant.dispersion, 1e-12F);

    ImageBuffer colour;
    colour.width = 4;
    colour.height = 4;
    colour.channels = 3;
    colour.metadata["BAYERPAT"] = "RGGB";  // a colour frame is never a mosaic
    for (int i = 0; i < 16; ++i) colour.pixels.insert(colour.pixels.end(), {0.1F, 0.2F, 0.6F});
    EXPECT_FLOAT_EQ(computeFrameStatistics(colour).location, 0.3F);
    EXPECT_FALSE(hasCfaPattern(colour));

    // 400000 pixels: every second pixel is sampled, so the odd ones never count.
    ImageBuffer striped = monoFrame(800, 500, 1.0F);
    for (std::size_t i = 1; i < striped.pixels.size(); i += 2) striped.pixels[i] = 100.0F;
    EXPECT_EQ(computeFrameStatistics(striped).location, 1.0F);
    std::vector<StarRecord> noStars;
    EXPECT_EQ(measureStarPhotometry(striped, noStars).background, 1.0);

    ImageBuffer broken = monoFrame(10, 10, 1.0F);
    broken.pixels.resize(50, 0.0F);
    const auto invalid = computeFrameStatistics(broken);
    EXPECT_TRUE(std::isnan(invalid.location));
    EXPECT_EQ(invalid.dispersion, 1e-12F);
    const auto allNan = computeFrameStatistics(monoFrame(10, 10, kNaNf));
    EXPECT_TRUE(std::isnan(allNan.location));
    EXPECT_EQ(allNan.dispersion, 1e-12F);
}

// Below 200000 pixels every pixel is sampled, so the statistics must be
// exactly the medians of the whole frame, whatever the thread count: the
// threaded selection ranks values by their bits (a pixel of -0 must still
// count as 0), and a deviation can overflow to infinity and drop out.
TEST(ComputeFrameStatistics, EqualTheSerialMediansAtAnyThreadCount) {
    struct Case {
        const char* name;
        std::uint64_t width;
        std::uint64_t height;
        float (*value)(std::size_t i, float noise);
    };
    const std::vector<Case> cases = {
        {"noisy sky, even count", 400, 300, [](std::size_t, float noise) { return 0.2F + noise; }},
        {"noisy sky, odd count", 401, 299, [](std::size_t, float noise) { return 0.2F + noise; }},
        {"around zero with signed zeros",
         400, 300,
         [](std::size_t i, float noise) { return i % 3 == 0 ? (i % 5 == 0 ? 0.0F : -0.0F) : noise; }},
        {"half clipped to zero", 400, 301, [](std::size_t i, float noise) { return i % 2 == 0 ? 0.0F : 0.5F + noise; }},
        {"extremes and non-finite",
         400, 300,
         [](std::size_t i, float noise) {
             if (i % 7 == 0) return i % 2 == 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
             if (i % 11 == 0) return i % 2 == 0 ? kNaNf : kInf;
             return noise;
         }},
    };
    for (const Case& c : cases) {
        ImageBuffer image = monoFrame(c.width, c.height, 0.0F);
        std::uint64_t state = 12345;
        for (std::size_t i = 0; i < image.pixels.size(); ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const float noise = 0.01F * (static_cast<float>(state >> 40) / static_cast<float>(1ULL << 24) - 0.5F);
            image.pixels[i] = c.value(i, noise);
        }
        std::vector<float> values(image.pixels.begin(), image.pixels.end());
        const float location = medianOfFinite(values);
        for (float& v : values) v = std::fabs(v - location);
        const float deviation = medianOfFinite(values);
        for (const std::uint64_t threads : {1, 3, 0}) {
            const auto statistics = computeFrameStatistics(image, threads);
            EXPECT_EQ(statistics.location, location) << c.name << ", threads " << threads;
            EXPECT_EQ(statistics.dispersion, std::max(deviation, 1e-12F)) << c.name << ", threads " << threads;
        }
    }
}

TEST(CfaLuminance, GivesEverySiteTheSameColourBlend) {
    // RGGB mosaic of a uniform scene: red 0.4, green 0.2, blue 0.8.
    ImageBuffer mosaic = monoFrame(6, 6, 0.0F);
    for (std::uint64_t y = 0; y < 6; ++y) {
        for (std::uint64_t x = 0; x < 6; ++x) {
            const bool evenRow = y % 2 == 0;
            const bool evenColumn = x % 2 == 0;
            mosaic.pixels[y * 6 + x] = evenRow && evenColumn ? 0.4F : (!evenRow && !evenColumn ? 0.8F : 0.2F);
        }
    }
    EXPECT_FALSE(hasCfaPattern(mosaic));
    EXPECT_EQ(cfaLuminanceAt(mosaic, 7, false), 0.8F);  // the plain sample without the switch
    mosaic.metadata["BAYERPATTERN"] = "RGGB";
    ASSERT_TRUE(hasCfaPattern(mosaic));
    for (const std::uint64_t index : {7U, 8U, 13U, 14U, 21U}) {
        EXPECT_NEAR(cfaLuminanceAt(mosaic, index, true), 0.25 * 0.4 + 0.5 * 0.2 + 0.25 * 0.8, 1e-6) << index;
    }
    // Corner: itself (4), right and below (2 each), diagonal (1).
    EXPECT_NEAR(cfaLuminanceAt(mosaic, 0, true), (4 * 0.4 + 2 * 0.2 + 2 * 0.2 + 0.8) / 9.0, 1e-6);
    // Non-finite neighbours drop out; with none left the pixel's own sample is used.
    mosaic.pixels[1] = kNaNf;
    EXPECT_NEAR(cfaLuminanceAt(mosaic, 0, true), (4 * 0.4 + 2 * 0.2 + 0.8) / 7.0, 1e-6);
    ImageBuffer holes = monoFrame(3, 3, kNaNf);
    holes.metadata["VLBAYER"] = "GRBG";
    EXPECT_TRUE(std::isnan(cfaLuminanceAt(holes, 4, true)));
    holes.pixels[0] = 0.5F;
    holes.pixels[4] = kInf;
    EXPECT_EQ(cfaLuminanceAt(holes, 4, true), 0.5F);
}

TEST(MeasureStarPhotometry, RecoversSkyNoiseAndStarFlux) {
    FloatFieldOptions options;
    options.width = 1200;
    options.height = 900;
    options.sky = 0.15;
    options.noiseSigma = 0.004;
    const double fwhm = 4.0;
    const double amplitude = 0.5;
    const ImageBuffer image =
        renderFloatField(options, {{400.0, 300.0, fwhm, amplitude}, {800.0, 600.0, fwhm, amplitude}});
    const double sigma = fwhm / (2.0 * std::sqrt(2.0 * std::numbers::ln2));
    std::vector<StarRecord> stars(2);
    stars[0].x = 400.2;
    stars[0].y = 299.7;
    stars[1].x = 800.0;
    stars[1].y = 600.0;
    for (StarRecord& star : stars) star.majorAxis = star.minorAxis = 2.0 * sigma;  // the detector's axes

    const auto measured = measureStarPhotometry(image, stars);
    EXPECT_NEAR(measured.background, options.sky, 0.05 * options.noiseSigma);
    EXPECT_NEAR(measured.noise, options.noiseSigma, 0.05 * options.noiseSigma);
    const double totalFlux = 2.0 * std::numbers::pi * sigma * sigma * amplitude;
    for (const StarRecord& star : stars) {
        EXPECT_EQ(star.background, measured.background);
        EXPECT_NEAR(star.peak, options.sky + amplitude, 4.0 * options.noiseSigma);
        // A +-3 sigma box holds 99% of the light; sky pixels add their positive half.
        EXPECT_NEAR(star.flux, totalFlux, 0.03 * totalFlux);
        EXPECT_NEAR(star.snr, amplitude / options.noiseSigma, 0.05 * amplitude / options.noiseSigma);
    }
}

TEST(MeasureStarPhotometry, WindowIsClippedAtTheBorder) {
    ImageBuffer image = monoFrame(40, 40, 0.0F);
    image.pixels[10 * 40 + 3] = 5.0F;  // inside the window x in [0, 3]
    image.pixels[10 * 40 + 4] = 7.0F;  // just outside
    std::vector<StarRecord> stars(1);
    stars[0].x = 1.0;
    stars[0].y = 10.0;
    stars[0].majorAxis = stars[0].minorAxis = 1.0;  // radius max(ceil(1.5), 2) = 2
    stars[0].peak = -1.0;
    measureStarPhotometry(image, stars);
    EXPECT_EQ(stars[0].background, 0.0);
    EXPECT_EQ(stars[0].peak, 5.0);
    EXPECT_EQ(stars[0].flux, 5.0);

    // A star whose centroid is not a number is measured at the origin, not
    // outside the image.
    stars[0].x = std::nan("");
    stars[0].y = 1e300;
    measureStarPhotometry(image, stars);
    EXPECT_EQ(stars[0].flux, 0.0);

    ImageBuffer broken = image;
    broken.channels = 2;
    stars[0].flux = 42.0;
    EXPECT_TRUE(std::isnan(measureStarPhotometry(broken, stars).background));
    EXPECT_EQ(stars[0].flux, 42.0);
}

// A sky rising from 0.08 to 0.12 left to right and noise falling from 0.006
// to 0.002 top to bottom: the frame's single measure is off by several noise
// sigmas at either side, the map is not; a star's local ratio does not depend
// on which side of the gradient it sits.
TEST(BackgroundMap, FollowsAGradientAndUnevenNoise) {
    constexpr std::uint64_t kW = 1000;
    constexpr std::uint64_t kH = 700;
    const auto sky = [](double x) { return 0.08 + 0.04 * x / static_cast<double>(kW - 1); };
    const auto noise = [](double y) { return 0.006 - 0.004 * y / static_cast<double>(kH - 1); };
    ImageBuffer image = monoFrame(kW, kH, 0.0F);
    velmora::fixtures::Random random(3);
    for (std::uint64_t y = 0; y < kH; ++y) {
        for (std::uint64_t x = 0; x < kW; ++x) {
            const auto fx = static_cast<double>(x);
            const auto fy = static_cast<double>(y);
            image.pixels[y * kW + x] = static_cast<float>(sky(fx) + noise(fy) * random.normal());
        }
    }
    // Two equal stars on opposite sides of the gradient, in rows of equal noise.
    const double amplitude = 0.05;
    for (const double cx : {100.0, 900.0}) {
        for (std::uint64_t y = 340; y <= 360; ++y) {
            for (std::uint64_t x = static_cast<std::uint64_t>(cx) - 10; x <= static_cast<std::uint64_t>(cx) + 10; ++x) {
                const double r2 = (static_cast<double>(x) - cx) * (static_cast<double>(x) - cx) +
                                  (static_cast<double>(y) - 350.0) * (static_cast<double>(y) - 350.0);
                image.pixels[y * kW + x] += static_cast<float>(amplitude * std::exp(-0.5 * r2 / (1.5 * 1.5)));
            }
        }
    }
    const auto frame = measureFrameBackground(image, 0);
    const auto map = measureBackgroundMap(image, frame, 0);
    ASSERT_GT(map.columns, 4U);
    ASSERT_GT(map.rows, 3U);
    for (const double x : {150.0, 500.0, 850.0}) {
        for (const double y : {150.0, 350.0, 550.0}) {
            SCOPED_TRACE(testing::Message() << x << ", " << y);
            const auto local = backgroundAt(map, x, y);
            EXPECT_NEAR(local.background, sky(x), 0.25 * noise(y));
            EXPECT_NEAR(local.noise, noise(y), 0.1 * noise(y));
        }
    }
    EXPECT_GT(std::fabs(frame.background - sky(150.0)), 2.0 * noise(350.0));  // what the single level gets wrong

    std::vector<StarRecord> stars(2);
    stars[0].x = 100.0;
    stars[1].x = 900.0;
    stars[0].y = stars[1].y = 350.0;
    const std::vector<double> snr = localSignalToNoise(image, stars, map, 0);
    ASSERT_EQ(snr.size(), 2U);
    EXPECT_GT(snr[0], 20.0);
    EXPECT_NEAR(snr[0], snr[1], 0.15 * snr[1]);

    // A star whose centroid is not a number is measured at the origin; an
    // invalid image measures nothing.
    stars[0].x = std::nan("");
    EXPECT_TRUE(std::isfinite(localSignalToNoise(image, stars, map, 1)[0]));
    ImageBuffer broken = image;
    broken.channels = 2;
    EXPECT_EQ(measureBackgroundMap(broken, frame, 0).columns, 0U);
    EXPECT_EQ(localSignalToNoise(broken, stars, map, 0), std::vector<double>(2, 0.0));
}

// The refining window's width: a star's own sigma, whether the window it is
// seen through is narrower or wider than the star.
TEST(MeasureStarSigma, RecoversTheStarsWidthThroughAnyWindow) {
    for (const double fwhm : {2.5, 4.0, 7.0}) {
        std::vector<velmora::fixtures::FieldStar> stars;
        std::vector<std::array<double, 2>> positions;
        for (int k = 0; k < 12; ++k) {
            const double x = 40.0 + 60.0 * (k % 4) + 0.1 * k;
            const double y = 40.0 + 60.0 * (k / 4) + 0.37;
            stars.push_back({x, y, fwhm, 0.3});
            positions.push_back({x, y});
        }
        FloatFieldOptions options;
        options.width = 260;
        options.height = 200;
        options.sky = 0.1;
        options.noiseSigma = 0.001;
        const ImageBuffer image = renderFloatField(options, stars);
        const auto map = measureBackgroundMap(image, measureFrameBackground(image, 0), 0);
        const double sigma = fwhm / (2.0 * std::sqrt(2.0 * std::numbers::ln2));
        for (const double window : {1.0, 2.0, 4.0}) {
            EXPECT_NEAR(measureStarSigma(image, positions, map, window, 0), sigma, 0.03 * sigma)
                << "fwhm " << fwhm << " window " << window;
        }
        EXPECT_EQ(measureStarSigma(image, {}, map, 2.0, 0), 0.0);
    }
}

}  // namespace
