/*
 * Tests the helpers that a star trail run is built from: luminance conversion, comet fade weights,
 * sky mask weights and the splitting of work into parallel slices. The first three are checked on
 * tiny inputs whose results can be worked out by hand. The slice tests let real worker threads
 * record what they were given, then check that the recorded ranges join up without gaps or
 * overlaps and that a worker's exception reaches the caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "startrail/slices.h"

namespace velmora::startrail {
namespace {

TEST(StarTrailLuminance, ChannelWeights) {
    imaging::ImageBuffer rgb;
    rgb.width = 3;
    rgb.height = 1;
    rgb.channels = 3;
    // One pure red, one pure green and one pure blue pixel, so each output sample is exactly one
    // channel's weight.
    rgb.pixels = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    rgb.metadata["KEY"] = "v";
    const imaging::ImageBuffer lum = makeLuminanceImage(rgb);
    EXPECT_EQ(lum.width, 3u);
    EXPECT_EQ(lum.height, 1u);
    EXPECT_EQ(lum.channels, 1u);
    EXPECT_TRUE(lum.metadata.empty());
    ASSERT_EQ(lum.pixels.size(), 3u);
    EXPECT_FLOAT_EQ(lum.pixels[0], 0.2126f);
    EXPECT_FLOAT_EQ(lum.pixels[1], 0.7152f);
    EXPECT_FLOAT_EQ(lum.pixels[2], 0.0722f);

    imaging::ImageBuffer mono;
    mono.width = 2;
    mono.height = 2;
    mono.channels = 1;
    // One-channel input comes back as it is; -1 and 7 show that nothing is clamped to 0..1.
    mono.pixels = {0.5f, -1.0f, 7.0f, 0.25f};
    EXPECT_EQ(makeLuminanceImage(mono).pixels, mono.pixels);
}

TEST(StarTrailLuminance, ShortSampleListGivesNoSamples) {
    imaging::ImageBuffer broken;
    broken.width = 4;
    broken.height = 4;
    broken.channels = 3;
    // A 4 x 4 image with 3 channels needs 48 samples. With 5 the result has no samples, so nothing
    // is read past the end.
    broken.pixels.assign(5, 1.0f);
    EXPECT_TRUE(makeLuminanceImage(broken).pixels.empty());
}

TEST(StarTrailComet, WeightTables) {
    Settings s;
    s.comet = true;
    s.cometStrength = 50.0f;
    struct Case {
        std::int32_t direction;
        std::vector<float> weights;
    };
    // Ten frames at strength 50 give a fade of 5 frames at one end, with weight (i + 1) / 5, so
    // frame 0 gets 0.2. Direction 2 shares the fade between both ends: 2.5 frames each, rounded up
    // to 3. Direction 7 names no fade, so all weights stay 1.
    const Case cases[] = {
        {0, {0.2f, 0.4f, 0.6f, 0.8f, 1, 1, 1, 1, 1, 1}},
        {1, {1, 1, 1, 1, 1, 1, 0.8f, 0.6f, 0.4f, 0.2f}},
        {2, {1.0f / 3, 2.0f / 3, 1, 1, 1, 1, 1, 1, 2.0f / 3, 1.0f / 3}},
        {7, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        s.cometDirection = c.direction;
        for (std::uint64_t i = 0; i < 10; ++i)
            EXPECT_FLOAT_EQ(cometFrameWeight(i, 10, s), c.weights[i]) << "direction " << c.direction << " frame " << i;
    }
}

TEST(StarTrailComet, FadeLengthLimitsAndNoFade) {
    Settings s;
    s.comet = true;
    s.cometStrength = 50.0f;
    // Forward over 1000 frames: the fade stops at 100 frames.
    EXPECT_FLOAT_EQ(cometFrameWeight(0, 1000, s), 0.01f);
    EXPECT_FLOAT_EQ(cometFrameWeight(98, 1000, s), 0.99f);
    EXPECT_FLOAT_EQ(cometFrameWeight(99, 1000, s), 1.0f);
    EXPECT_FLOAT_EQ(cometFrameWeight(100, 1000, s), 1.0f);
    // Both ends are not limited to 100: L = 250.
    s.cometDirection = 2;
    EXPECT_FLOAT_EQ(cometFrameWeight(0, 1000, s), 1.0f / 250);
    EXPECT_FLOAT_EQ(cometFrameWeight(999, 1000, s), 1.0f / 250);
    EXPECT_FLOAT_EQ(cometFrameWeight(248, 1000, s), 249.0f / 250);
    EXPECT_FLOAT_EQ(cometFrameWeight(249, 1000, s), 1.0f);
    // Short fades round up to one frame.
    s.cometDirection = 0;
    s.cometStrength = 1.0f;
    EXPECT_FLOAT_EQ(cometFrameWeight(0, 10, s), 1.0f);

    // Zero strength, a single frame and a switched-off comet each give full weight. The strength
    // is restored in between so that each check has one cause.
    s.cometStrength = 0.0f;
    EXPECT_FLOAT_EQ(cometFrameWeight(0, 10, s), 1.0f);
    s.cometStrength = 50.0f;
    EXPECT_FLOAT_EQ(cometFrameWeight(0, 1, s), 1.0f);
    s.comet = false;
    EXPECT_FLOAT_EQ(cometFrameWeight(0, 10, s), 1.0f);
}

// A radius of zero or less means no feathering. The comparison is exact, so the weights must come
// from the same float division: 51 gives 51 / 255.
TEST(StarTrailSkyMask, UnfeatheredWeightsAreBytesOver255) {
    const std::vector<std::uint8_t> mask = {0, 255, 51, 0, 255, 102};
    for (const std::int32_t radius : {0, -2}) {
        const std::vector<float> w = buildSkyMaskWeights(mask, 3, 2, radius);
        ASSERT_EQ(w.size(), mask.size());
        for (std::size_t i = 0; i < mask.size(); ++i) EXPECT_EQ(w[i], static_cast<float>(mask[i]) / 255.0f);
    }
}

TEST(StarTrailSkyMask, BoxFeatherInsideAndAtTheBorder) {
    const std::uint64_t w = 21, h = 19;
    std::vector<std::uint8_t> mask(w * h, 0);
    mask[9 * w + 10] = 255;
    const std::vector<float> inner = buildSkyMaskWeights(mask, w, h, 4);
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x) {
            // Radius 4 makes a 9 x 9 box, so the single sky pixel at column 10, row 9 spreads 1/81
            // over columns 6 to 14 and rows 5 to 13.
            const bool inside = x >= 6 && x <= 14 && y >= 5 && y <= 13;
            EXPECT_NEAR(inner[y * w + x], inside ? 1.0f / 81 : 0.0f, 1e-7) << x << "," << y;
        }

    // At the corner the box holds only 5 x 5 pixels, so the corner itself gets 1/25.
    std::fill(mask.begin(), mask.end(), 0);
    mask[0] = 255;
    const std::vector<float> corner = buildSkyMaskWeights(mask, w, h, 4);
    EXPECT_NEAR(corner[0], 1.0f / 25, 1e-7);
    // Pixel (4, 4) is the nearest to the corner with a full box, rows and columns 0 to 8. The box
    // of row 5 starts at row 1 and misses the sky pixel.
    EXPECT_NEAR(corner[4 * w + 4], 1.0f / 81, 1e-7);
    EXPECT_EQ(corner[5 * w], 0.0f);

    // An all-sky mask stays exactly 1 everywhere, border included.
    std::fill(mask.begin(), mask.end(), 255);
    // This holds because each sum is divided by the pixels really in the box; a fixed 49 would
    // darken the border.
    for (const float v : buildSkyMaskWeights(mask, w, h, 3)) EXPECT_FLOAT_EQ(v, 1.0f);
}

TEST(StarTrailSlices, ThreadCountAndCoverage) {
    // The arguments are the item count, the fewest items per slice and the thread limit. 3 items
    // give 3 threads, 100000 items do not fill one slice of 262144 so one thread runs, and no
    // items need no thread.
    EXPECT_EQ(sliceThreadCount(3, 1, 8), 3u);
    EXPECT_EQ(sliceThreadCount(100000, 262144, 8), 1u);
    EXPECT_EQ(sliceThreadCount(1000, 8, 4), 4u);
    EXPECT_EQ(sliceThreadCount(0, 8, 4), 0u);

    // Every item is handled exactly once, by consecutive slices.
    const std::uint64_t count = 1003;
    std::vector<std::atomic<int>> seen(count);
    std::mutex lock;
    std::set<std::pair<std::uint64_t, std::uint64_t>> slices;
    parallelForSlices(
        count,
        [&](std::uint64_t b, std::uint64_t e) {
            for (std::uint64_t i = b; i < e; ++i) seen[i].fetch_add(1);
            // Slices finish in any order and std::set is not thread-safe. The set sorts them by
            // begin, which the walk below relies on.
            std::lock_guard<std::mutex> guard(lock);
            slices.insert({b, e});
        },
        8);
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
    std::uint64_t expectBegin = 0;
    for (const auto& [b, e] : slices) {
        EXPECT_EQ(b, expectBegin);
        expectBegin = e;
    }
    EXPECT_EQ(expectBegin, count);
    EXPECT_EQ(slices.size(), sliceThreadCount(count, 8, runtime::hardwareThreads()));
}

TEST(StarTrailSlices, WorkerExceptionReachesTheCaller) {
    EXPECT_THROW(parallelForSlices(
                     64,
                     [&](std::uint64_t b, std::uint64_t) {
                         // Some slice begins at 0 however many threads the machine has, so the
                         // throw does not depend on the split.
                         if (b == 0) throw std::runtime_error("hook failed");
                     },
                     1),
                 std::runtime_error);
}

}  // namespace
}  // namespace velmora::startrail
