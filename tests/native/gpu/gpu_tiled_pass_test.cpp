// The tiled compute pass the two GPU preview renderers share: tile lists,
// pixel packing, the Star Glow sizes, the Star Reduction star mapping, and the
// pass itself on the machine's GPU device (the software device admitted).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "gpu_machine.h"
#include "gpu/gpu_adapters.h"
#include "gpu/gpu_deferred_release.h"
#include "gpu/gpu_pipeline_cache.h"
#include "gpu/gpu_tiled_pass.h"
#include "gpu/star_glow_sizes.h"
#include "gpu/star_reduction_gpu_stars.h"
#include "gpu_testing.h"
#include "native/support.h"
#include "starglow/star_glow.h"

namespace gpu = velmora::gpu;
using velmora::nativetest::messageOf;

namespace {

// Turns the flat lists into one vector per tile. Tile t owns the indices from offsets[t] up to,
// but not including, offsets[t + 1], so there is one offset more than there are tiles: offsets {0,
// 1, 1} with index {0} gives {{0}, {}}. Writing the bound as t + 1 also keeps an empty offset list
// from wrapping below zero.
std::vector<std::vector<std::uint32_t>> tileContents(const VL_TileLists& lists) {
    std::vector<std::vector<std::uint32_t>> out;
    for (std::size_t t = 0; t + 1 < lists.offsets.size(); ++t) {
        out.emplace_back(lists.indices.begin() + lists.offsets[t], lists.indices.begin() + lists.offsets[t + 1]);
    }
    return out;
}

}  // namespace

// Tiles are 32 pixels wide and high, and a part tile at the edge counts as a whole one, so 33
// pixels need two columns. Tiles are numbered row by row, and within a tile the stars keep their
// input order.
TEST(GpuTileLists, StarsAreListedInTheTilesTheirBoxesTouch) {
    using Tiles = std::vector<std::vector<std::uint32_t>>;
    struct Case {
        const char* name;
        std::int32_t width, height;
        // Boxes are x0, y0, x1, y1 with the end excluded. That is why 0-32 stays in column 0,
        // while 31-33 holds pixels 31 and 32 and so touches both columns.
        std::vector<VL_TileBox> boxes;
        std::int32_t tilesX, tilesY;
        Tiles tiles;
    };
    // In the last case the box at 40 falls in column 1 and row 1, which is tile 1 * 2 + 1 = 3.
    // Only that tile lists both stars; the other three hold just star 1, whose box covers the
    // image.
    const Case cases[] = {
        {"33x1 has two columns", 33, 1, {{0, 0, 33, 1}}, 2, 1, {{0}, {0}}},
        {"box 31-33 touches columns 0 and 1", 64, 1, {{31, 0, 33, 1}}, 2, 1, {{0}, {0}}},
        {"box 0-32 touches column 0 only", 64, 1, {{0, 0, 32, 1}}, 2, 1, {{0}, {}}},
        {"32x32 is one tile", 32, 32, {{0, 0, 32, 32}, {5, 5, 6, 6}}, 1, 1, {{0, 1}}},
        {"rows outer, columns inner, stars in order", 64, 64, {{40, 40, 41, 41}, {0, 0, 64, 64}}, 2, 2,
         {{1}, {1}, {1}, {0, 1}}},
    };
    for (const Case& c : cases) {
        const VL_TileLists lists = VL_buildTileLists(c.boxes, c.width, c.height);
        EXPECT_EQ(lists.tilesX, c.tilesX) << c.name;
        EXPECT_EQ(lists.tilesY, c.tilesY) << c.name;
        EXPECT_EQ(tileContents(lists), c.tiles) << c.name;
        // These two agree only when at least one star is listed; the empty case below differs.
        EXPECT_EQ(lists.references, lists.indices.size()) << c.name;
        EXPECT_EQ(lists.offsets.back(), lists.indices.size()) << c.name;
    }
    // A 40x40 image has 2 x 2 tiles and so five offsets, all zero. The index list still holds a
    // single 0 as filler, so there is an element to upload, and references tells that no star is
    // meant by it.
    const VL_TileLists empty = VL_buildTileLists({}, 40, 40);
    EXPECT_EQ(empty.offsets, std::vector<std::uint32_t>(5, 0));
    EXPECT_EQ(empty.indices, std::vector<std::uint32_t>{0});
    EXPECT_EQ(empty.references, 0u);
}

// The first component goes into the lowest byte and the top byte is always 0xFF: {10, 20, 30} is
// 0x0A, 0x14, 0x1E and becomes 0xFF1E140A. Three different values are used so that swapped
// components would show.
TEST(GpuPixelPacking, WordsCarryTheThreeComponentsAndAnOpaqueTop) {
    cv::Mat source(2, 3, CV_8UC3, cv::Scalar(0, 0, 0));
    source.at<cv::Vec3b>(0, 0) = {10, 20, 30};
    source.at<cv::Vec3b>(1, 2) = {255, 0, 7};
    const auto words = VL_packRgb8(source);
    ASSERT_EQ(words.size(), 6u);
    EXPECT_EQ(words[0], 0xFF1E140Au);
    // Words follow the image row by row: row 1, column 2 of a three-column image is word 1 * 3 + 2
    // = 5.
    EXPECT_EQ(words[5], 0xFF0700FFu);
    EXPECT_EQ(words[1], 0xFF000000u);
    cv::Mat back(2, 3, CV_8UC3);
    VL_unpackRgb8(words.data(), back);
    // The largest difference of any component is zero, so the way back is exact and the added top
    // byte is dropped.
    EXPECT_EQ(cv::norm(back, source, cv::NORM_INF), 0.0);
}

// The GPU draws at the core's size, as the CPU renderer does, and the
// preview is that image area-reduced.
TEST(GpuStarGlowSizes, TheGpuRendersAtTheCoreSize) {
    struct Case {
        int coreW, coreH, targetW, targetH, outW, outH, internalW, internalH;
    };
    // The output fits into the target box with its shape kept: 1000x500 into 250x250 scales by
    // 0.25 to 250x125. It is never enlarged, so a 2000 target still gives 1000x500, and neither
    // side falls below 1, even for a target of 0. In the last row the height scales to just under
    // 1 and stays 1. The internal size is the core size in each row.
    const Case cases[] = {
        {1000, 500, 250, 250, 250, 125, 1000, 500},
        {1000, 500, 2000, 2000, 1000, 500, 1000, 500},
        {1000, 500, 0, 0, 1, 1, 1000, 500},
        {2000000, 1, 1999999, 1, 1999999, 1, 2000000, 1},
    };
    for (const Case& c : cases) {
        const auto s = VL_starGlowGpuSizes(c.coreW, c.coreH, c.targetW, c.targetH);
        EXPECT_EQ(s.outputWidth, c.outW) << c.coreW << "x" << c.coreH << " -> " << c.targetW;
        EXPECT_EQ(s.outputHeight, c.outH) << c.coreW << "x" << c.coreH << " -> " << c.targetW;
        EXPECT_EQ(s.internalWidth, c.internalW) << c.coreW << "x" << c.coreH << " -> " << c.targetW;
        EXPECT_EQ(s.internalHeight, c.internalH) << c.coreW << "x" << c.coreH << " -> " << c.targetW;
    }
}

TEST(GpuStarReductionStars, StarsAreMappedIntoPreviewPixelsWithTheirBoxes) {
    // Left 1000, top 500, right 3000, bottom 1500, drawn at 1000x500 pixels: 2000 source pixels on
    // 1000 give a scale of 0.5 in both directions.
    const VL_StarReductionRegion region{1000, 500, 3000, 1500, 1000, 500};
    velmora::starreduction::Settings settings;
    settings.correctStarProfiles = false;
    velmora::starreduction::ReductionStarParameters star;
    star.x = 1100;
    star.y = 600;
    star.coreRadius = 2;
    star.supportRadius = 8;
    star.supportSoftness = 2;
    std::vector<VL_ReductionStarRecord> records;
    std::vector<VL_TileBox> boxes;
    ASSERT_TRUE(VL_mapReductionStar(star, settings, region, records, boxes));
    // The centre is (1100 - 1000) * 0.5 = 50 and (600 - 500) * 0.5 = 50, and the core radius of 2
    // becomes 1 for each axis. The profile below scales the same way: support 8 to 4 and softness
    // 2 to 1.
    EXPECT_EQ(std::vector<float>(records[0].geometry, records[0].geometry + 4), (std::vector<float>{50, 50, 1, 1}));
    EXPECT_EQ(std::vector<float>(records[0].profile, records[0].profile + 2), (std::vector<float>{4, 1}));
    // Profile correction is off in the settings, and the fourth background value is then 0.
    EXPECT_EQ(records[0].backgroundColor[3], 0.0f);
    // The reach is support plus softness, (8 + 2) * 0.5 = 5 pixels. The box covers pixels 44 to
    // 56, six to each side of 50, which is the reach and one pixel of margin; 57 is the excluded
    // end.
    EXPECT_EQ(boxes[0].x0, 44);
    EXPECT_EQ(boxes[0].y0, 44);
    EXPECT_EQ(boxes[0].x1, 57);
    EXPECT_EQ(boxes[0].y1, 57);

    // The reach is 10 source pixels: 989.9 + 10 = 999.9 stays left of the region's edge at 1000,
    // while 991 + 10 = 1001 crosses it.
    star.x = 989.9;  // reach ends before the region
    EXPECT_FALSE(VL_mapReductionStar(star, settings, region, records, boxes));
    star.x = 991;  // reach touches it: kept, box clipped to the image
    star.coreRadius = 0.2;
    ASSERT_TRUE(VL_mapReductionStar(star, settings, region, records, boxes));
    EXPECT_EQ(boxes[1].x0, 0);
    // A core radius under 0.35 source pixels is raised to 0.35 before scaling, so 0.2 gives 0.35 *
    // 0.5 = 0.175.
    EXPECT_FLOAT_EQ(records[1].geometry[2], 0.35f * 0.5f);
    // Three calls but two records: a rejected star adds nothing, so records and boxes stay in step
    // and share their indexes.
    EXPECT_EQ(records.size(), 2u);

    // Right <= left counts as one pixel wide.
    const VL_StarReductionRegion thin{1100, 500, 1100, 1500, 4, 500};
    star.x = 1100;
    ASSERT_TRUE(VL_mapReductionStar(star, settings, thin, records, boxes));
    EXPECT_FLOAT_EQ(records[2].geometry[2], 0.35f * 4.0f);
}

namespace {

// The caches outlive a test, and a pipeline left in them would spoil two things: it still counts
// as live GPU objects, and the next render would skip the build whose calls are counted. Both
// caches share one mutex, which is held over both clears.
void clearCaches() {
    std::lock_guard<std::mutex> guard(VL_gpuPipelineCacheMutex());
    VL_starGlowPipelineCache().clear();
    VL_starReductionPipelineCache().clear();
}

// One glow star record as the Star Glow shader reads it (16 floats).
std::vector<float> glowStar(float x, float y, float support2, float sigma2, float halo, float amplitude,
                            float r, float g, float b) {
    return {x, y, support2, sigma2, halo, amplitude, 0, 0, r, g, b, 0, 0, 0, 0, 0};
}

// Prepares one small render, a 40x20 image with two stars, that the tests run as it is or change
// first. The caches are emptied and the deferred releases swept before the baseline is taken, so
// that neither counts towards it.
class GpuTiledPass : public ::testing::Test {
protected:
    void SetUp() override {
        gpu::testing::reset();
        gpu::testing::admitSoftwareAdapters(true);
        clearCaches();
        VL_sweepDeferredReleases();
        baseline = gpu::testing::liveObjects();
        source = cv::Mat(20, 40, CV_8UC3);
        for (int y = 0; y < source.rows; ++y) {
            for (int x = 0; x < source.cols; ++x) {
                // The largest values are 3 * 39 = 117, 5 * 19 = 95 and 40 + 39 + 19 = 98, so no
                // byte wraps and there is room above for the glow to brighten each component.
                source.at<cv::Vec3b>(y, x) = {static_cast<std::uint8_t>(3 * x), static_cast<std::uint8_t>(5 * y),
                                              static_cast<std::uint8_t>(40 + x + y)};
            }
        }
        packed = VL_packRgb8(source);
        // A glowing star, and one listed in the same tiles but out of reach.
        stars = glowStar(10, 10, 25, 4, 2, 0.5f, 1.0f, 0.5f, 0.25f);
        const auto far = glowStar(30, 10, 4, 1, 1, 1, 1, 1, 1);
        stars.insert(stars.end(), far.begin(), far.end());
        // 40x20 gives two columns and one row. The first box ends at 16 and lies in column 0 only,
        // the second covers the image, so the lists are {0, 1} and {1}: three offsets and three
        // indices.
        tiles = VL_buildTileLists({{5, 5, 16, 16}, {0, 0, 40, 20}}, 40, 20);
        input.packedSource = &packed;
        // Taken after the second star was appended, because growing the vector may move its
        // storage and leave an older pointer dangling.
        input.stars = stars.data();
        input.starCount = 2;
        input.starStride = 64;
        input.tiles = &tiles;
        // Twelve values, as the command trace expects; the order is the shader's. 32 is the tile
        // edge.
        input.constants = {40, 20, 40, 20, 0, 0, 40, 20, 32, static_cast<std::uint32_t>(tiles.tilesX), 2, 0};
        input.outputWidth = 40;
        input.outputHeight = 20;
    }
    void TearDown() override {
        // Cached pipelines are dropped first, while the test's hooks are still in place, and the
        // next test then finds empty caches.
        clearCaches();
        gpu::testing::reset();
    }
    // Counts the GPU calls of one whole render, then fails each of the last
    // steps.size() of them in turn: each failure gives its step's text
    // (`check` looks at the failed render's statistics) and, once the held
    // signals are released, nothing of the render stays alive. Signals wait
    // for the wait, so that every render takes the wait path; every render
    // builds its pipeline afresh, so that each counts the same calls.
    template <typename Render, typename Check>
    void expectEachStepFails(const std::vector<std::string>& steps, const Render& render, const Check& check) {
        gpu::testing::holdFenceSignals(gpu::testing::SignalHold::kUntilWait);
        // The counting render must start without a cached pipeline, as each failing render below
        // does. Otherwise it would make fewer calls, and the numbers worked out from the total
        // would point at the wrong steps.
        clearCaches();
        VL_GpuPreviewRenderStats stats;
        gpu::testing::failCall(0, gpu::kOk);
        render(stats);
        const std::uint64_t total = gpu::testing::callsCounted();
        // Stops the helper before an unsigned wrap if fewer calls were made than there are steps.
        ASSERT_GT(total, steps.size());
        for (std::size_t i = 0; i < steps.size(); ++i) {
            clearCaches();
            // The steps are the tail of the render in call order. With 40 calls and 27 steps, i =
            // 0 fails call 14 and the last i fails call 40; what comes before, such as the
            // pipeline's build, is not failed here.
            gpu::testing::failCall(total - steps.size() + 1 + i, gpu::kErrorDeviceRemoved);
            EXPECT_EQ(messageOf([&] { render(stats); }), steps[i]);
            check(stats);
            gpu::testing::releaseHeldSignals();
            // A render that fails late has already put its pipeline into the cache. It must be
            // cleared before the count, or the pipeline's objects would look like a leak.
            clearCaches();
            EXPECT_EQ(VL_sweepDeferredReleases(), 0u) << steps[i];
            EXPECT_EQ(gpu::testing::liveObjects(), baseline) << steps[i];
        }
    }
    // Reads the fixture's input at the time of the call, so a test changes input first and then
    // runs. The pipeline comes from the Star Glow specification and the texts from its pass names.
    cv::Mat run(VL_GpuPreviewRenderStats& stats) {
        return VL_runTiledPass(VL_starGlowPipelineSpec(VL_starGlowShaderText()), VL_starGlowPassNames(), input, 0,
                               stats);
    }

    std::int64_t baseline = 0;
    cv::Mat source;
    std::vector<std::uint32_t> packed;
    std::vector<float> stars;
    VL_TileLists tiles;
    // Holds plain pointers to packed, stars and tiles above and owns none of them. Giving tiles a
    // new value keeps its address valid; changing the size of stars means setting input.stars
    // again.
    VL_TiledPassInput input;
};

}  // namespace

static double glowAt(double dx, double dy, double support2, double sigma2, double halo, double amplitude) {
    const double d2 = dx * dx + dy * dy;
    if (d2 > support2) return 0.0;
    const double t = 1 - d2 / support2;
    return amplitude * (0.58 * std::exp(-d2 / (2 * sigma2)) + 0.42 * std::exp(-std::sqrt(d2) / halo)) * t * t * (3 - 2 * t);
}

// The glow of the listed stars over the source, as the CPU computes it.
TEST_F(GpuTiledPass, TheGlowShaderAddsTheListedStarsToTheSource) {
    if (const std::string why = velmora::nativetest::gpuShaderSkipReason(); !why.empty()) GTEST_SKIP() << why;
    VL_GpuPreviewRenderStats stats;
    const cv::Mat result = run(stats);
    ASSERT_EQ(result.size(), source.size());
    EXPECT_EQ(stats.backend, "D3D12");
    // SetUp emptied the caches, so the first render has to build its pipeline and spend time on
    // it.
    EXPECT_FALSE(stats.pipelineCacheHit);
    EXPECT_GT(stats.compileMs, 0.0);
    int worst = 0;
    int glowing = 0;
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 40; ++x) {
            // Star 0: (10, 10), support 25, sigma 4, halo 2, amplitude 0.5, colour (1, 0.5, 0.25);
            // star 1: (30, 10), support 4, sigma 1, halo 1, amplitude 1, white.
            const double glow0 = glowAt(x - 10.0, y - 10.0, 25, 4, 2, 0.5);
            const double glow1 = glowAt(x - 30.0, y - 10.0, 4, 1, 1, 1);
            const float glow[3] = {static_cast<float>(glow0 + glow1), static_cast<float>(0.5 * glow0 + glow1),
                                   static_cast<float>(0.25 * glow0 + glow1)};
            float composed[3];
            for (int c = 0; c < 3; ++c) composed[c] = static_cast<float>(source.at<cv::Vec3b>(y, x)[c] / 255.0);
            // Works in place: composed goes in as the source colour in 0..1 and comes out with the
            // glow added, by the same function the CPU renderer uses.
            velmora::starglow::ComposeGlow(composed, glow);
            for (int c = 0; c < 3; ++c) {
                const double expected = std::round(composed[c] * 255.0);
                const int got = result.at<cv::Vec3b>(y, x)[c];
                worst = std::max(worst, std::abs(got - static_cast<int>(expected)));
                // Counts components, not pixels, so one brightened pixel can add three.
                if (got > source.at<cv::Vec3b>(y, x)[c]) ++glowing;
            }
        }
    }
    // One level of difference is allowed, as the shader's float arithmetic may round to the
    // neighbouring value. The count below shows that a real glow was compared, and not two
    // unchanged images.
    EXPECT_LE(worst, 1);
    EXPECT_GT(glowing, 100);

    // The same specification again, with the caches left alone: the pipeline is found and no
    // compile time is reported.
    VL_GpuPreviewRenderStats again;
    run(again);
    EXPECT_TRUE(again.pipelineCacheHit);
    EXPECT_EQ(again.compileMs, 0.0);
}

// The commands reach the queue in the recorded order, each input read only
// after its copy, the output copied only after the dispatch's writes.
TEST_F(GpuTiledPass, TheRecordedCommandsFollowTheirOrderAndStates) {
    if (const std::string why = velmora::nativetest::gpuShaderSkipReason(); !why.empty()) GTEST_SKIP() << why;
    gpu::testing::holdFenceSignals(gpu::testing::SignalHold::kUntilWait);  // the wait path always runs
    gpu::testing::traceCommands(true);
    VL_GpuPreviewRenderStats stats;
    run(stats);
    const std::vector<std::string> trace = gpu::testing::commandTrace();
    gpu::testing::traceCommands(false);

    // In D3D12's state values 0x400 is a copy destination and 0x40 a resource that a compute
    // shader may read.
    const std::string toShaderRead = "barrier transition default all 0x400 -> 0x40";
    // The sizes follow from SetUp: 40 * 20 * 4 = 3200 bytes of pixels and 2 * 64 = 128 bytes of
    // stars. The four inputs take slots 0 to 3, so the output's table starts at slot 4. The
    // dispatch of 3 by 2 fits groups of 16 pixels, 40 / 16 and 20 / 16 rounded up. The two queries
    // enclose the dispatch and nothing else, and the UAV barrier lets its writes finish before the
    // copy. The wait is in milliseconds.
    const std::vector<std::string> expected = {
        "copy upload -> default 3200",  // 40 x 20 packed pixels
        toShaderRead,
        "copy upload -> default 128",  // two 64-byte stars
        toShaderRead,
        "copy upload -> default " + std::to_string(tiles.offsets.size() * 4),
        toShaderRead,
        "copy upload -> default " + std::to_string(tiles.indices.size() * 4),
        toShaderRead,
        "set descriptor heaps 1",
        "set compute root signature",
        "set pipeline state",
        "root table 0 slot 0",
        "root table 1 slot 4",
        "root constants 2 count 12 offset 0",
        "end query 0",
        "dispatch 3 2 1",
        "end query 1",
        "barrier uav default; transition default all 0x8 -> 0x800",
        "copy default -> readback 3200",
        "resolve queries 0 count 2 -> readback offset 0",
        "close",
        "execute 1",
        "signal 1",
        "set event on completion 1",
        "wait 30000",
    };
    // The whole list is compared, so an added, dropped or moved command fails the test too.
    EXPECT_EQ(trace, expected);
}

TEST_F(GpuTiledPass, AFailureAtEachStepGivesItsTextAndReleasesTheRender) {
    if (const std::string why = velmora::nativetest::gpuShaderSkipReason(); !why.empty()) GTEST_SKIP() << why;
    // The first three texts come four times, once for each input in the order of the copies:
    // pixels, stars, tile offsets, tile indices. The list must follow the call order, as the
    // helper pairs text and call by position.
    const std::vector<std::string> steps = {
        "Create Star Glow upload buffer failed with HRESULT 0x887A0005",
        "Create Star Glow GPU input buffer failed with HRESULT 0x887A0005",
        "Map Star Glow upload buffer failed with HRESULT 0x887A0005",
        "Create Star Glow upload buffer failed with HRESULT 0x887A0005",
        "Create Star Glow GPU input buffer failed with HRESULT 0x887A0005",
        "Map Star Glow upload buffer failed with HRESULT 0x887A0005",
        "Create Star Glow upload buffer failed with HRESULT 0x887A0005",
        "Create Star Glow GPU input buffer failed with HRESULT 0x887A0005",
        "Map Star Glow upload buffer failed with HRESULT 0x887A0005",
        "Create Star Glow upload buffer failed with HRESULT 0x887A0005",
        "Create Star Glow GPU input buffer failed with HRESULT 0x887A0005",
        "Map Star Glow upload buffer failed with HRESULT 0x887A0005",
        "Create Star Glow output buffer failed with HRESULT 0x887A0005",
        "Create Star Glow readback buffer failed with HRESULT 0x887A0005",
        "Create Star Glow descriptor heap failed with HRESULT 0x887A0005",
        "Create Star Glow timestamp heap failed with HRESULT 0x887A0005",
        "Create Star Glow timestamp readback failed with HRESULT 0x887A0005",
        "Create Star Glow command allocator failed with HRESULT 0x887A0005",
        "Create Star Glow command list failed with HRESULT 0x887A0005",
        "Close Star Glow command list failed with HRESULT 0x887A0005",
        "Create Star Glow fence failed with HRESULT 0x887A0005",
        "CreateEvent failed for the Star Glow GPU renderer.",
        "Signal Star Glow fence failed with HRESULT 0x887A0005",
        "Wait for Star Glow GPU render failed with HRESULT 0x887A0005",
        "Get Star Glow GPU timestamp frequency failed with HRESULT 0x887A0005",
        "Map Star Glow timestamp readback failed with HRESULT 0x887A0005",
        "Map Star Glow output readback failed with HRESULT 0x887A0005",
    };
    // After each failure the statistics must still name D3D12; a render refused before any GPU
    // work reports CPU instead.
    expectEachStepFails(steps, [&](VL_GpuPreviewRenderStats& stats) { run(stats); },
                        [](const VL_GpuPreviewRenderStats& stats) { EXPECT_EQ(stats.backend, "D3D12"); });
}

TEST_F(GpuTiledPass, ATimedOutWaitKeepsTheRenderUntilTheFencePasses) {
    if (const std::string why = velmora::nativetest::gpuShaderSkipReason(); !why.empty()) GTEST_SKIP() << why;
    gpu::testing::holdFenceSignals(gpu::testing::SignalHold::kForever);
    VL_GpuPreviewRenderStats stats;
    EXPECT_EQ(messageOf([&] { run(stats); }), "The Star Glow GPU render timed out.");
    // One release is waiting: the GPU may still use the render's objects, so they may not be freed
    // with the exception.
    EXPECT_EQ(VL_sweepDeferredReleases(), 1u);
    gpu::testing::releaseHeldSignals();
    gpu::testing::holdFenceSignals(gpu::testing::SignalHold::kNone);
    // Gives the queue up to about five seconds to reach the signal. The sweep after the loop
    // decides whether it did.
    for (int i = 0; i < 500 && VL_sweepDeferredReleases() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(VL_sweepDeferredReleases(), 0u);
    // The pipeline was built before the wait ran out and stays cached, so it has to go before the
    // objects are counted.
    clearCaches();
    EXPECT_EQ(gpu::testing::liveObjects(), baseline);
}

// Needs no shader and so has no skip: both refusals come before a pipeline is built, and the live
// count at the end confirms that nothing was created.
TEST_F(GpuTiledPass, RefusalsComeBeforeAnyGpuWork) {
    VL_GpuPreviewRenderStats stats;
    // More than 65,535 groups in one dimension would fail on real hardware.
    input.outputWidth = 1'100'000;
    input.outputHeight = 1;
    EXPECT_EQ(messageOf([&] { run(stats); }), "The GPU preview needs more thread groups than one dispatch allows.");
    EXPECT_EQ(stats.backend, "CPU");
    // The size is put back first, so that the second refusal can come only from the empty adapter
    // list.
    input.outputWidth = 40;
    input.outputHeight = 20;
    gpu::testing::setAdapters(std::vector<gpu::testing::SimulatedAdapter>{});
    EXPECT_EQ(messageOf([&] { run(stats); }), "No compatible hardware D3D12 adapter was found.");
    EXPECT_EQ(gpu::testing::liveObjects(), baseline);
}

// The Star Reduction pass: a star too faint to claim any pixel leaves the
// image as it was, and each failing step gives the Star Reduction text.
TEST_F(GpuTiledPass, TheReductionPassCopiesUnclaimedPixelsAndNamesItsSteps) {
    if (const std::string why = velmora::nativetest::gpuShaderSkipReason(); !why.empty()) GTEST_SKIP() << why;
    // All fields start at zero, and the amplitude is left there. The star is otherwise placed
    // inside the image at (10, 10) and listed in every tile, so the shader does get to look at it.
    VL_ReductionStarRecord faint{};
    faint.geometry[0] = faint.geometry[1] = 10;
    faint.geometry[2] = faint.geometry[3] = 1;
    faint.profile[0] = 3;
    faint.profile[2] = 2.5f;
    faint.evidence[2] = faint.evidence[3] = 1;  // amplitude 0: no signal, no claim
    // Points at a local record, which lives as long as the renders in this test. The stride is
    // taken from the record's type, as it differs from the glow star's layout.
    input.stars = &faint;
    input.starCount = 1;
    input.starStride = sizeof faint;
    // input.tiles still points at this member, so the new lists are used without setting it again.
    tiles = VL_buildTileLists({{0, 0, 40, 20}}, 40, 20);
    // This pass takes eight constants where the glow takes twelve, so the whole list is replaced.
    input.constants = {40, 20, 32, static_cast<std::uint32_t>(tiles.tilesX), 1, 0, 0, 0};
    const auto runReduction = [&](VL_GpuPreviewRenderStats& stats) {
        return VL_runTiledPass(VL_starReductionPipelineSpec(VL_starReductionShaderText()),
                               VL_starReductionPassNames(), input, 0, stats);
    };
    VL_GpuPreviewRenderStats stats;
    // A largest difference of zero means that each component came back exactly, with no rounding
    // allowed.
    EXPECT_EQ(cv::norm(runReduction(stats), source, cv::NORM_INF), 0.0);
    EXPECT_EQ(stats.gpuDispatchMs, 0.0);  // no timestamps on this pass

    const char* const once[] = {"Create Star Reduction upload", "Create Star Reduction input",
                                "Map Star Reduction upload"};
    std::vector<std::string> steps;
    // Four inputs are uploaded in turn, each with the same three calls.
    for (int i = 0; i < 4; ++i) {
        for (const char* step : once) steps.push_back(std::string(step) + " failed with HRESULT 0x887A0005");
    }
    // No timestamp steps stand in this list, in line with the dispatch time of 0 above.
    for (const char* step : {"Create Star Reduction output", "Create Star Reduction readback",
                             "Create Star Reduction descriptor heap", "Create Star Reduction allocator",
                             "Create Star Reduction list", "Close Star Reduction list", "Create Star Reduction fence"}) {
        steps.push_back(std::string(step) + " failed with HRESULT 0x887A0005");
    }
    // Stands between the fence and its signal and is added alone, because its text carries no
    // HRESULT.
    steps.push_back("CreateEvent failed for GPU Star Reduction.");
    for (const char* step : {"Signal Star Reduction fence", "Wait for GPU Star Reduction", "Map Star Reduction result"}) {
        steps.push_back(std::string(step) + " failed with HRESULT 0x887A0005");
    }
    // The list has 12 + 7 + 1 + 3 = 23 steps. The statistics are not looked at here, so the check
    // is empty.
    expectEachStepFails(steps, [&](VL_GpuPreviewRenderStats& failed) { runReduction(failed); },
                        [](const VL_GpuPreviewRenderStats&) {});
}
