#include "stacking/frame_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fixtures/float_field.h"
#include "stacking/frame_statistics.h"

namespace {

using velmora::fixtures::FieldStar;
using velmora::fixtures::FloatFieldOptions;
using velmora::fixtures::renderFloatField;
using velmora::imaging::ImageBuffer;
using velmora::stacking::computeFrameStatistics;
using velmora::stacking::renderDetectionImage;

TEST(RenderDetectionImage, StretchesFromTheFrameStatistics) {
    FloatFieldOptions options;
    options.width = 800;
    options.height = 500;  // 400000 pixels: statistics sample the even ones only
    options.sky = 0.3;
    options.noiseSigma = 0.02;
    ImageBuffer image = renderFloatField(options, {});
    const auto statistics = computeFrameStatistics(image);
    const float black = statistics.location - 2.5F * statistics.dispersion;
    const float white = statistics.location + 12.0F * statistics.dispersion;
    const float probes[] = {black - 1.0F, white + 1.0F, black + 0.25F * (white - black),
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    const std::uint8_t expected[] = {0, 255, 128, 0, 255};  // sqrt(0.25) * 255 = 127.5
    for (std::size_t i = 0; i < 5; ++i) image.pixels[2 * i + 1] = probes[i];

    const std::vector<std::uint8_t> bytes = renderDetectionImage(image, 0);
    ASSERT_EQ(bytes.size(), 800U * 500U * 3U);
    for (std::size_t i = 0; i < 5; ++i) {
        const std::size_t pixel = 2 * i + 1;
        EXPECT_EQ(bytes[3 * pixel], expected[i]) << i;
        EXPECT_EQ(bytes[3 * pixel + 1], expected[i]) << i;
        EXPECT_EQ(bytes[3 * pixel + 2], expected[i]) << i;
    }
    EXPECT_EQ(renderDetectionImage(image, 1), bytes);
}

TEST(RenderDetectionImage, ColourMosaicFlatAndInvalidFrames) {
    ImageBuffer colour;
    colour.width = 3;
    colour.height = 1;
    colour.channels = 3;
    colour.pixels = {0.4F, 0.4F, 0.4F, 0.3F, 0.5F, 0.7F, 0.6F, 0.6F, 0.6F};
    const std::vector<std::uint8_t> rgb = renderDetectionImage(colour, 0);
    ASSERT_EQ(rgb.size(), 9U);
    EXPECT_LT(rgb[3], rgb[4]);  // channels are stretched one by one
    EXPECT_LT(rgb[4], rgb[5]);

    // A mosaic of a uniform scene renders flat through its CFA luminance.
    ImageBuffer mosaic;
    mosaic.width = 64;
    mosaic.height = 64;
    mosaic.channels = 1;
    for (std::uint64_t y = 0; y < 64; ++y) {
        for (std::uint64_t x = 0; x < 64; ++x) {
            const bool red = x % 2 == 0 && y % 2 == 0;
            const bool blue = x % 2 == 1 && y % 2 == 1;
            mosaic.pixels.push_back(red ? 0.21F : (blue ? 0.22F : 0.2F));
        }
    }
    mosaic.metadata["BAYERPAT"] = "RGGB";
    const std::vector<std::uint8_t> flat = renderDetectionImage(mosaic, 0);
    mosaic.metadata.clear();
    const std::vector<std::uint8_t> raw = renderDetectionImage(mosaic, 0);
    const auto spread = [](const std::vector<std::uint8_t>& bytes) {
        std::uint8_t low = 255;
        std::uint8_t high = 0;
        // Interior pixels only: the border sees fewer neighbours.
        for (std::uint64_t y = 1; y < 63; ++y) {
            for (std::uint64_t x = 1; x < 63; ++x) {
                low = std::min(low, bytes[3 * (y * 64 + x)]);
                high = std::max(high, bytes[3 * (y * 64 + x)]);
            }
        }
        return high - low;
    };
    EXPECT_EQ(spread(flat), 0);
    EXPECT_GT(spread(raw), 50);

    // A constant frame has no spread to stretch: black, not undefined bytes.
    ImageBuffer constant;
    constant.width = 16;
    constant.height = 16;
    constant.channels = 1;
    constant.pixels.assign(256, 0.75F);
    for (const std::uint8_t byte : renderDetectionImage(constant, 0)) ASSERT_EQ(byte, 0);

    constant.pixels.pop_back();
    EXPECT_TRUE(renderDetectionImage(constant, 0).empty());
}

}  // namespace
