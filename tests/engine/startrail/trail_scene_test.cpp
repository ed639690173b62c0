#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "fixtures/trail_scene.h"
#include "startrail/streaming_run.h"

namespace velmora::startrail {
namespace {

using fixtures::TrailFigures;
using fixtures::TrailScene;
using fixtures::TrailSceneOptions;

struct SceneRun {
    StarTrailResult result;
    std::map<std::uint64_t, std::vector<std::uint8_t>> masks;
    TrailFigures trail;      // the trail against the clean lighten
    TrailFigures composite;  // the composite against the clean lighten
};

SceneRun runScene(const TrailScene& scene, std::uint64_t foregroundFrames, const Settings& settings,
                  bool withSkyMask = true) {
    const std::uint64_t n = scene.options().frames;
    std::vector<imaging::ImageBuffer> frames, ground;
    std::vector<std::uint16_t> clean, darkest, rgb;
    for (std::uint64_t f = 0; f < n; ++f) {
        frames.push_back(scene.render(f, true));
        scene.renderAdu(f, false, rgb);
        if (clean.empty()) clean = rgb;
        for (std::size_t s = 0; s < rgb.size(); ++s) clean[s] = std::max(clean[s], rgb[s]);
        const std::vector<std::uint16_t> streaked = fixtures::toAdu(frames.back());
        if (darkest.empty()) darkest = streaked;
        for (std::size_t s = 0; s < rgb.size(); ++s) darkest[s] = std::min(darkest[s], streaked[s]);
    }
    for (std::uint64_t k = 0; k < foregroundFrames; ++k) ground.push_back(scene.renderForeground(k));

    SceneRun run;
    std::mutex lock;
    StreamingInput input;
    input.frameCount = n;
    input.loadFrame = [&](std::uint64_t i, imaging::ImageBuffer& out, std::string&) {
        out = frames[i];
        return true;
    };
    input.foregroundFrameCount = foregroundFrames;
    input.loadForegroundFrame = [&](std::uint64_t k, imaging::ImageBuffer& out, std::string&) {
        out = ground[k];
        return true;
    };
    input.storeRejectionMask = [&](std::uint64_t i, const std::vector<std::uint8_t>& mask) {
        std::lock_guard<std::mutex> guard(lock);
        run.masks[i] = mask;
    };
    run.result = runStreamingStarTrail(input, withSkyMask ? scene.skyMask() : std::vector<std::uint8_t>{}, settings,
                                       nullptr, nullptr);
    run.trail = fixtures::measureTrail(scene, fixtures::toAdu(run.result.trail), clean, darkest);
    run.composite = fixtures::measureTrail(scene, fixtures::toAdu(run.result.composite), clean, darkest);
    return run;
}

// A turning sky over hills, conifers, a tower with a lit window, a 5 px pole
// and a fence, with a satellite across frames 14-15 and one across the last
// two frames: the trail keeps every star up to the silhouettes, never
// rejects a still foreground pixel, and loses the streaks.
TEST(StarTrailScene, TrailsReachTheSilhouettesAndStreaksAreGone) {
    TrailSceneOptions options;
    const TrailScene scene(options);
    const SceneRun run = runScene(scene, 0, Settings{});
    ASSERT_TRUE(run.result.error.empty()) << run.result.error;

    // Centred windows of 5 over 30 frames: the 57 pairs one or two frames
    // apart and 3 more at each end.
    const std::size_t at = run.result.log.find("\nregistrationPairs=");
    ASSERT_NE(at, std::string::npos);
    const std::string pairs = run.result.log.substr(at + 19, run.result.log.find('\n', at + 1) - at - 19);
    EXPECT_EQ(pairs, "63/63");

    const std::vector<std::uint8_t>& sky = scene.skyMask();
    ASSERT_EQ(run.masks.size(), options.frames);
    for (const auto& [frame, mask] : run.masks)
        for (std::size_t p = 0; p < mask.size(); ++p)
            ASSERT_FALSE(mask[p] != 0 && sky[p] == 0)
                << "frame " << frame << " rejects foreground pixel " << p % options.width << "," << p / options.width;

    const TrailFigures& f = run.trail;
    EXPECT_EQ(f.blackPixels, 0u);
    EXPECT_EQ(f.belowDarkestInput, 0u);
    EXPECT_EQ(f.darkerForeground, 0u);
    // The trail equals the plain lighten up to the silhouettes, also where a
    // star rises or sets behind them in the first and last frames.
    EXPECT_EQ(f.darkerBesideEdges, 0u);
    EXPECT_EQ(f.darkerElsewhere, 0u);
    ASSERT_GT(f.streakPixels, 5000u);
    EXPECT_LE(f.streakResidue * 100, f.streakPixels) << f.streakResidue << " of " << f.streakPixels;
}

// A user without a sky mask: the run must tell the still foreground from the
// turning sky itself, or the registrations follow the foreground's own
// detections and a neighbour that saw only the silhouette where a star set
// counts against it. Windows of 3 leave such a star one neighbour that saw
// it. At 1200 px faint foreground features found in some frames only pulled
// the pair warps off near the ground.
//
// A sky turning 1.5 degrees (15-35 px) per frame with every exposure
// trailing its stars over most of that: the pair warps, fitted to a subset
// of the arcs, were pixels off near the ground, and whole dashes of trail
// beside the silhouettes were taken for transients.
TEST(StarTrailScene, WithoutASkyMaskTrailsStillReachTheSilhouettes) {
    struct Case {
        std::uint64_t width, height, frames;
        double degreesPerFrame, trailedShare;
        std::int32_t window;
        std::uint64_t maxElsewhere;
    };
    // At 1200 px a few trail pixels just beside the streak of the last frame,
    // whose window holds only one frame without a streak, go with it.
    for (const Case& c : {Case{600, 400, 30, 0.2, 0.0, 3, 0}, Case{1200, 800, 30, 0.2, 0.0, 3, 5},
                          Case{1200, 800, 12, 1.5, 0.95, 3, 20}}) {
        TrailSceneOptions options;
        options.width = c.width;
        options.height = c.height;
        options.frames = c.frames;
        options.degreesPerFrame = c.degreesPerFrame;
        options.trailedShare = c.trailedShare;
        const TrailScene scene(options);
        Settings settings;
        settings.temporalWindow = c.window;
        const SceneRun run = runScene(scene, 0, settings, false);
        ASSERT_TRUE(run.result.error.empty()) << run.result.error;
        const std::string label = std::to_string(c.width) + " px, " + std::to_string(c.degreesPerFrame) +
                                  " degrees per frame, window " + std::to_string(c.window);
        const TrailFigures& f = run.trail;
        EXPECT_EQ(f.blackPixels, 0u) << label;
        EXPECT_EQ(f.darkerForeground, 0u) << label;
        EXPECT_LE(f.darkerBesideEdges, 20u) << label;
        EXPECT_LE(f.darkerElsewhere, c.maxElsewhere) << label;
        ASSERT_GT(f.streakPixels, 5000u) << label;
        EXPECT_LE(f.streakResidue * 100, f.streakPixels) << label << ": " << f.streakResidue << " of " << f.streakPixels;
    }
}

// With the fixed foreground the composite keeps the trail on every sky pixel
// up to the silhouette: the feathered edge reaches into the foreground only.
TEST(StarTrailScene, CompositeKeepsTheTrailBesideTheSilhouettes) {
    TrailSceneOptions options;
    options.frames = 12;
    const TrailScene scene(options);
    Settings settings;
    settings.rejection = false;
    const SceneRun run = runScene(scene, 3, settings);
    ASSERT_TRUE(run.result.error.empty()) << run.result.error;
    EXPECT_EQ(run.composite.blackPixels, 0u);
    EXPECT_EQ(run.composite.darkerBesideEdges, 0u);
    EXPECT_EQ(run.composite.darkerElsewhere, 0u);
}

}  // namespace
}  // namespace velmora::startrail
