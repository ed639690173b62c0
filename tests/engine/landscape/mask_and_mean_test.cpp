/*
 * Checks the clipped mean against hand-computed results and the mask passes against slow reference
 * loops that rebuild the expected value of each pixel from the input alone. The passes run with
 * one worker and with several on identical input, so a result that depended on how the work is
 * split would miss the reference. Small masks keep the nested loops affordable and put seeds and
 * edges close to the borders, where windows are cut.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "landscape/landscape_stack.h"

namespace velmora::landscape {
namespace {

TEST(ClippedMean, Cases) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Expected values follow by hand: without the 50 the other four sum to 4.05, giving 1.0125,
    // while all five sum to 54.05, giving 10.81. In the last row 2.05 is the mean of 2.0 and 2.1
    // alone, so 1.0 and 3.5 are dropped; keeping all four would give 2.15.
    const struct {
        const char* name;
        std::vector<float> values;
        bool clipping;
        float low;
        float high;
        float expected;
    } cases[] = {
        {"empty", {}, true, 3.0f, 3.0f, 0.0f},
        {"two values are never clipped", {1.0f, 9.0f}, true, 0.1f, 0.1f, 5.0f},
        {"outlier among five", {1.0f, 1.1f, 0.9f, 1.05f, 50.0f}, true, 3.0f, 3.0f, 1.0125f},
        {"clipping off keeps the outlier", {1.0f, 1.1f, 0.9f, 1.05f, 50.0f}, false, 3.0f, 3.0f, 10.81f},
        {"invalid statistics give the plain mean", {1.0f, 1.1f, 0.9f, 1.05f, 50.0f}, true, nan, 3.0f, 10.81f},
        {"factors are floored at 0.1", {1.0f, 2.0f, 2.1f, 3.5f}, true, 0.0f, -5.0f, 2.05f},
    };
    // Shared by all cases on purpose: leftovers from a longer earlier case must not leak into the
    // next result.
    std::vector<float> scratch;
    for (const auto& c : cases) {
        EXPECT_NEAR(clippedMean(c.values, scratch, c.clipping, c.low, c.high), c.expected, 1e-5f) << c.name;
    }
}

// Masks are small enough to check every pixel against a brute-force window.
TEST(MaskPasses, DilateAndFeatherMatchTheCutWindow) {
    const std::uint64_t w = 9;
    const std::uint64_t h = 7;
    std::vector<float> in(w * h, 0.0f);
    // One seed lies inside, one on the right edge and one in the corner. At pixel 0,0 with radius
    // 1 the window is cut to four pixels, so the maximum is 0.25 and the mean 0.25 / 4 = 0.0625.
    in[2 * w + 3] = 1.0f;
    in[5 * w + 8] = 0.5f;
    in[0] = 0.25f;
    // Radius 50 exceeds both sides, so each window covers the whole mask: the maximum is 1
    // everywhere and the mean 1.75 / 63.
    for (const std::int64_t radius : {1, 2, 4, 50}) {
        for (const std::uint64_t workers : {1u, 3u}) {
            std::vector<float> dilated;
            std::vector<float> feathered;
            dilateMask(dilated, in, w, h, radius, workers);
            featherMask(feathered, in, w, h, radius, workers);
            for (std::int64_t y = 0; y < static_cast<std::int64_t>(h); ++y) {
                for (std::int64_t x = 0; x < static_cast<std::int64_t>(w); ++x) {
                    float maxValue = 0.0f;
                    double sum = 0.0;
                    int count = 0;
                    for (std::int64_t v = y - radius; v <= y + radius; ++v) {
                        for (std::int64_t u = x - radius; u <= x + radius; ++u) {
                            // Pixels outside are left out of the count too, so the mean divides by
                            // the cut window's area and does not darken towards the border.
                            if (u < 0 || v < 0 || u >= static_cast<std::int64_t>(w) || v >= static_cast<std::int64_t>(h))
                                continue;
                            maxValue = std::max(maxValue, in[static_cast<std::size_t>(v) * w + static_cast<std::size_t>(u)]);
                            sum += in[static_cast<std::size_t>(v) * w + static_cast<std::size_t>(u)];
                            ++count;
                        }
                    }
                    const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
                    // Exact comparison works because a maximum is one of the input values, whereas
                    // the mean carries rounding.
                    ASSERT_EQ(dilated[i], maxValue) << "radius " << radius << " at " << x << "," << y;
                    // Separable mean of the cut window equals the 2-D mean of the cut rectangle.
                    ASSERT_NEAR(feathered[i], sum / count, 1e-6) << "radius " << radius << " at " << x << "," << y;
                }
            }
        }
    }
    // A radius of zero or less must give a plain copy, and the second call must replace what the
    // first left in the vector.
    for (const std::int64_t radius : {0, -3}) {
        std::vector<float> out;
        dilateMask(out, in, w, h, radius, 2);
        EXPECT_EQ(out, in);
        featherMask(out, in, w, h, radius, 2);
        EXPECT_EQ(out, in);
    }
}

// Against a brute-force nearest foreground pixel: the weight is 0 on every
// byte below 128, rises as a smoothstep over feather + 1 px inside the sky and
// is 1 beyond; a mask with no foreground is sky throughout.
TEST(MaskPasses, SkyBlendWeightsRampInsideTheSky) {
    const std::uint64_t w = 23;
    const std::uint64_t h = 17;
    std::vector<std::uint8_t> mask(w * h, 255);
    for (std::uint64_t y = 12; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x) mask[y * w + x] = 0;  // ridge
    for (std::uint64_t y = 4; y < 12; ++y) mask[y * w + 9] = 127;      // a 1 px pole, just below sky
    mask[3 * w + 9] = 128;                                             // its top is sky
    mask[6 * w + 20] = 100;                                            // a speck
    // Feather 40 makes a ramp of 41 px, longer than the mask's diagonal, so no sky pixel reaches 1
    // there.
    for (const std::int64_t feather : {1, 2, 5, 40}) {
        for (const std::uint64_t workers : {1u, 4u}) {
            std::vector<float> weights;
            skyBlendWeights(weights, mask, w, h, feather, workers);
            ASSERT_EQ(weights.size(), mask.size());
            for (std::uint64_t y = 0; y < h; ++y) {
                for (std::uint64_t x = 0; x < w; ++x) {
                    double nearest = 1e9;
                    for (std::uint64_t v = 0; v < h; ++v)
                        for (std::uint64_t u = 0; u < w; ++u)
                            if (mask[v * w + u] < 128)
                                nearest = std::min(nearest, std::hypot(double(u) - double(x), double(v) - double(y)));
                    // With feather 1 the ramp is 2 px long: a sky pixel right beside the
                    // foreground has t = 0.5 and weight 0.25 * 2 = 0.5. Foreground pixels find
                    // themselves at distance 0 and get 0.
                    const double t = std::min(1.0, nearest / static_cast<double>(feather + 1));
                    ASSERT_NEAR(weights[y * w + x], t * t * (3.0 - 2.0 * t), 1e-5)
                        << "feather " << feather << " at " << x << "," << y;
                }
            }
        }
    }
    std::vector<float> weights;
    // Without a feather the weight is a hard step at 128.
    for (const std::int64_t feather : {0, -2}) {
        skyBlendWeights(weights, mask, w, h, feather, 2);
        for (std::size_t i = 0; i < mask.size(); ++i) ASSERT_EQ(weights[i], mask[i] >= 128 ? 1.0f : 0.0f) << i;
    }
    // The vector still holds zeros from the ridge mask, so all of them have to be overwritten.
    skyBlendWeights(weights, std::vector<std::uint8_t>(w * h, 200), w, h, 18, 2);
    EXPECT_EQ(weights, std::vector<float>(w * h, 1.0f));
}

}  // namespace
}  // namespace velmora::landscape
