#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "fixtures/trail_scene.h"
#include "registration/warp_field.h"
#include "runtime/parallel.h"
#include "startrail/registration_plan.h"

namespace velmora::startrail {
namespace {

constexpr std::uint64_t kWidth = 320;
constexpr std::uint64_t kHeight = 240;

struct SkyStar {
    double x, y, amplitude;
};

std::vector<SkyStar> makeSky() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> ux(-40.0, kWidth + 40.0), uy(-40.0, kHeight + 40.0), ua(0.2, 0.9);
    std::vector<SkyStar> sky;
    for (int i = 0; i < 220; ++i) sky.push_back({ux(rng), uy(rng), ua(rng)});
    return sky;
}

// Sky star s in frame f: the field turns by 0.4 degrees per frame about a
// point off the image, as the sky does around the pole.
void starPosition(const SkyStar& s, std::uint64_t frame, double& x, double& y) {
    const double angle = 0.4 * static_cast<double>(frame) * 3.14159265358979 / 180.0;
    const double cx = -200.0, cy = 500.0;
    const double dx = s.x - cx, dy = s.y - cy;
    x = cx + std::cos(angle) * dx - std::sin(angle) * dy;
    y = cy + std::sin(angle) * dx + std::cos(angle) * dy;
}

imaging::ImageBuffer renderFrame(const std::vector<SkyStar>& sky, std::uint64_t frame) {
    imaging::ImageBuffer image;
    image.width = kWidth;
    image.height = kHeight;
    image.channels = 1;
    image.pixels.assign(kWidth * kHeight, 0.05f);
    std::mt19937 rng(static_cast<unsigned>(100 + frame));
    std::normal_distribution<float> noise(0.0f, 0.004f);
    for (float& v : image.pixels) v += noise(rng);
    for (const SkyStar& s : sky) {
        double sx = 0, sy = 0;
        starPosition(s, frame, sx, sy);
        const long x0 = std::lround(sx), y0 = std::lround(sy);
        for (long y = y0 - 5; y <= y0 + 5; ++y)
            for (long x = x0 - 5; x <= x0 + 5; ++x) {
                if (x < 0 || y < 0 || x >= static_cast<long>(kWidth) || y >= static_cast<long>(kHeight)) continue;
                const double fx = static_cast<double>(x) - sx, fy = static_cast<double>(y) - sy;
                const double r2 = fx * fx + fy * fy;
                image.pixels[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)] +=
                    static_cast<float>(s.amplitude * std::exp(-r2 / (2.0 * 1.3 * 1.3)));
            }
    }
    return image;
}

struct Sequence {
    std::vector<SkyStar> sky = makeSky();
    std::vector<imaging::ImageBuffer> frames;
    std::mutex lock;
    std::map<std::uint64_t, int> loads;
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};

    explicit Sequence(std::uint64_t n) {
        for (std::uint64_t f = 0; f < n; ++f) frames.push_back(renderFrame(sky, f));
    }

    StreamingInput input() {
        StreamingInput in;
        in.frameCount = frames.size();
        in.loadFrame = [this](std::uint64_t index, imaging::ImageBuffer& frame, std::string& error) {
            const int now = running.fetch_add(1) + 1;
            int seen = mostRunning.load();
            while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            {
                std::lock_guard<std::mutex> guard(lock);
                ++loads[index];
            }
            running.fetch_sub(1);
            if (index >= frames.size()) {
                error = "no such frame";
                return false;
            }
            frame = frames[index];
            return true;
        };
        return in;
    }
};

TEST(StarTrailWindow, RangesAreCentredAndSlideInwardsAtTheEnds) {
    struct Case {
        std::uint64_t index, count;
        std::int32_t window;
        std::uint64_t begin, end;
    };
    const Case cases[] = {
        {0, 10, 5, 0, 5}, {1, 10, 5, 0, 5}, {2, 10, 5, 0, 5}, {4, 10, 5, 2, 7}, {7, 10, 5, 5, 10},
        {9, 10, 5, 5, 10}, {0, 2, 5, 0, 2}, {1, 2, 5, 0, 2},  {3, 10, 1, 2, 5},  {0, 0, 5, 0, 0},
        {4, 4, 9, 0, 4},
    };
    for (const Case& c : cases) {
        const FrameRange r = temporalWindowRange(c.index, c.count, c.window);
        EXPECT_EQ(r.begin, c.begin) << c.index << " of " << c.count;
        EXPECT_EQ(r.end, c.end) << c.index << " of " << c.count;
    }
}

// How many frames are analysed at once follows the memory: a frame is
// charged its float record, the finder's images at the analysis scale and
// the loader's own bytes, and as many fit the budget as there are threads.
TEST(StarTrailPlan, FramesUnderAnalysisFitTheMemoryBudget) {
    constexpr std::uint64_t MiB = 1 << 20;
    // 6000 x 4000 RGB: 288 MB of float samples, a 96 MB residual (no reduction), its 6 MB lattice.
    EXPECT_EQ(catalogFrameWorkingBytes(6000, 4000, 3, 144000000), 288000000u + 96000000u + 6000000u + 144000000u);
    // 8000 x 6000 is reduced to 6144 x 4608 and needs a second image there.
    EXPECT_EQ(catalogFrameWorkingBytes(8000, 6000, 1, 0), 192000000u + 6144u * 4608u * 8u + 6144u * 4608u / 16u * 4u);
    struct Case {
        std::uint64_t pending, threads, frameBytes, budget, expected;
    };
    const Case cases[] = {
        {30, 8, 500 * MiB, 0, 2},            // budget unknown: two at a time
        {30, 1, 500 * MiB, 0, 1},            //   ... never more than the threads
        {30, 8, 500 * MiB, 1600 * MiB, 3},   // three fit
        {30, 8, 500 * MiB, 100 * MiB, 1},    // not even one fits: one at a time
        {30, 8, 500 * MiB, 64000 * MiB, 8},  // all threads
        {5, 8, 500 * MiB, 64000 * MiB, 5},   // no more than are pending
        {0, 8, 500 * MiB, 64000 * MiB, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(catalogAnalysisJobs(c.pending, c.threads, c.frameBytes, c.budget), c.expected)
            << c.pending << " pending, " << c.threads << " threads, budget " << c.budget / MiB << " MiB";

    // A budget for three of these frames besides the reference.
    Sequence seq(5);
    StreamingInput input = seq.input();
    const imaging::ImageBuffer& f = seq.frames[0];
    const std::uint64_t frameBytes = catalogFrameWorkingBytes(f.width, f.height, f.channels, 1000);
    input.loaderBytesPerFrame = 1000;
    input.analysisMemoryBudget = f.pixels.size() * sizeof(float) + 3 * frameBytes + frameBytes / 2;
    std::string error;
    const RegistrationPlan plan = buildStreamingRegistrationPlan(input, f, {}, clampStarTrailSettings(Settings{}),
                                                                 nullptr, nullptr, error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(plan.analysisJobs, std::min<std::uint64_t>(3, runtime::hardwareThreads()));
    EXPECT_LE(static_cast<std::uint64_t>(seq.mostRunning.load()), plan.analysisJobs);
    for (std::uint64_t k = 0; k < 5; ++k) EXPECT_EQ(seq.loads[k], 1) << k;
}

TEST(StarTrailPlan, RotatingFieldWarpsMapStarsAndLoadsAreBounded) {
    Sequence seq(5);
    StreamingInput input = seq.input();
    std::mutex storeLock;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> stored;
    input.storeTransform = [&](std::uint64_t a, std::uint64_t b, const std::string& text) {
        std::lock_guard<std::mutex> guard(storeLock);
        stored[{a, b}] = text;
    };
    std::vector<std::uint64_t> catalogStores;
    input.storeCatalog = [&](std::uint64_t index, const std::vector<stardetection::StarRecord>&) {
        catalogStores.push_back(index);
    };
    Settings settings;
    settings.temporalWindow = 3;
    settings = clampStarTrailSettings(settings);
    std::string error;
    const RegistrationPlan plan =
        buildStreamingRegistrationPlan(input, seq.frames[0], {}, settings, nullptr, nullptr, error);
    ASSERT_TRUE(error.empty()) << error;

    EXPECT_LE(seq.mostRunning.load(), 2);
    EXPECT_EQ(plan.analysisJobs, std::min<std::uint64_t>(2, runtime::hardwareThreads()));
    for (std::uint64_t f = 0; f < 5; ++f) EXPECT_EQ(seq.loads[f], 1) << f;
    EXPECT_EQ(catalogStores, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(plan.detectedFrames, 5u);
    // Centred windows of 3 over 5 frames: pairs (0,1) (0,2) (1,2) (2,3) (2,4) (3,4).
    EXPECT_EQ(plan.attemptedPairs, 6u);
    EXPECT_EQ(plan.registeredPairs, 6u);
    EXPECT_EQ(stored.size(), 6u);
    EXPECT_EQ(plan.minWindowNeighbors, 2u);
    EXPECT_EQ(plan.incompleteWindowFrames, 0u);

    ASSERT_EQ(plan.neighbors.size(), 5u);
    for (std::uint64_t i = 0; i < 5; ++i) {
        ASSERT_EQ(plan.neighbors[i].size(), 2u) << i;
        for (const WindowNeighbor& neighbor : plan.neighbors[i]) {
            const WindowPairRegistration& r = neighbor.registration;
            ASSERT_TRUE(r.valid) << i << "->" << neighbor.frame;
            EXPECT_EQ(r.forward, neighbor.frame < i);
            const std::uint64_t a = std::min(i, neighbor.frame), b = std::max(i, neighbor.frame);
            // The warp takes star positions of the later frame onto the earlier one.
            double worst = 0.0;
            int checked = 0;
            for (const SkyStar& s : seq.sky) {
                double ax = 0, ay = 0, bx = 0, by = 0, mx = 0, my = 0;
                starPosition(s, a, ax, ay);
                starPosition(s, b, bx, by);
                if (bx < 10 || by < 10 || bx > kWidth - 10 || by > kHeight - 10) continue;
                ASSERT_TRUE(registration::warpPoint(r.warp, bx, by, mx, my));
                worst = std::max(worst, std::hypot(mx - ax, my - ay));
                double ix = 0, iy = 0;
                ASSERT_TRUE(registration::warpPointInverse(r.warp, r.inverseHomography, ax, ay, ix, iy));
                worst = std::max(worst, std::hypot(ix - bx, iy - by));
                ++checked;
            }
            EXPECT_GT(checked, 50);
            EXPECT_LT(worst, 0.5) << "pair " << a << "," << b;
        }
    }

    // A second run takes every catalog and every transform from the caches and
    // loads nothing; a cached text of the wrong size is solved and stored afresh.
    std::map<std::uint64_t, std::vector<stardetection::StarRecord>> catalogs;
    for (std::uint64_t f = 0; f < 5; ++f) catalogs[f] = plan.catalogs[f];
    StreamingInput cachedInput = seq.input();
    cachedInput.lookupCatalog = [&](std::uint64_t index, std::vector<stardetection::StarRecord>& stars) {
        stars = catalogs[index];
        return true;
    };
    registration::WarpField wrong;
    ASSERT_TRUE(registration::parseWarpField(stored[{0, 1}], wrong));
    wrong.sourceWidth = kWidth / 2;
    wrong.referenceWidth = kWidth / 2;
    const std::string wrongText = registration::serializeWarpField(wrong);
    cachedInput.lookupTransform = [&](std::uint64_t a, std::uint64_t b, std::string& text) {
        text = (a == 0 && b == 1) ? wrongText : stored.at({a, b});
        return true;
    };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> restored;
    cachedInput.storeTransform = [&](std::uint64_t a, std::uint64_t b, const std::string&) {
        std::lock_guard<std::mutex> guard(storeLock);
        restored.emplace_back(a, b);
    };
    std::vector<std::pair<int, std::string>> reports;
    const ProgressFunction progress = [&](int percent, const std::string& stage, const std::string&) {
        std::lock_guard<std::mutex> guard(storeLock);
        reports.emplace_back(percent, stage);
    };
    seq.loads.clear();
    const RegistrationPlan again =
        buildStreamingRegistrationPlan(cachedInput, seq.frames[0], {}, settings, progress, nullptr, error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_TRUE(seq.loads.empty());
    EXPECT_EQ(again.cachedCatalogs, 5u);
    EXPECT_EQ(again.registeredPairs, 6u);
    EXPECT_EQ(again.cachedTransforms, 5u);
    EXPECT_EQ(restored, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}}));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), (std::pair<int, std::string>{18, "Loading Star Analysis Cache"}));
    for (const auto& r : reports) EXPECT_NE(r.second, "Analyzing Star Trail Frames");
    EXPECT_EQ(reports.back(), (std::pair<int, std::string>{28, "Registering Star Trail Windows"}));
}

// Every pair warp follows the sky at its true motion over the whole sky.
// A sky turning 0.2 degrees per frame moves a pixel or two, less than the
// solver's inlier tolerance, above a still foreground whose edges the star
// finder also picks up: the warps must follow the sky, not the ground. A sky
// that turns 25-60 px per frame, each exposure trailing its stars over most
// of that, leaves long arcs whose centroids scatter by a pixel or two: the
// solver then settled on a subset of the stars in one part of the sky and
// was several pixels off elsewhere, and the rejection test compared trail
// pixels with the wrong place in their neighbours.
TEST(StarTrailPlan, PairWarpsFollowTheSkyAtItsTrueMotion) {
    struct Case {
        const char* label;
        std::uint64_t width, height, frames;
        double degreesPerFrame, trailedShare;
        bool skyMask;
        double tolerance;  // px, worst over the sky
    };
    const Case cases[] = {
        // Point stars: centroids good to a tenth of a pixel, the fit over
        // dozens of them better still inside the sky.
        {"slow points", 600, 400, 4, 0.2, 0.0, true, 0.3},
        // Trailed arcs: a centroid along an arc scatters by a pixel or two;
        // a fit over a hundred of them holds within the rejection test's
        // block (2 px) out to the corners farthest from any star.
        {"fast trails", 1200, 800, 6, 2.5, 0.95, false, 2.0},
    };
    for (const Case& c : cases) {
        fixtures::TrailSceneOptions options;
        options.width = c.width;
        options.height = c.height;
        options.frames = c.frames;
        options.degreesPerFrame = c.degreesPerFrame;
        options.trailedShare = c.trailedShare;
        const fixtures::TrailScene scene(options);
        std::vector<imaging::ImageBuffer> frames;
        for (std::uint64_t f = 0; f < options.frames; ++f) frames.push_back(scene.render(f, true));
        StreamingInput input;
        input.frameCount = frames.size();
        input.loadFrame = [&](std::uint64_t index, imaging::ImageBuffer& frame, std::string&) {
            frame = frames[index];
            return true;
        };
        Settings settings;
        settings.temporalWindow = 3;
        settings = clampStarTrailSettings(settings);
        std::string error;
        const RegistrationPlan plan =
            buildStreamingRegistrationPlan(input, frames[0], c.skyMask ? scene.skyMask() : std::vector<std::uint8_t>{},
                                           settings, nullptr, nullptr, error);
        ASSERT_TRUE(error.empty()) << c.label << ": " << error;
        // Centred windows of 3: the n - 1 neighbouring pairs and one more at each end.
        EXPECT_EQ(plan.attemptedPairs, c.frames + 1) << c.label;
        EXPECT_EQ(plan.registeredPairs, c.frames + 1) << c.label;

        for (std::uint64_t i = 0; i < options.frames; ++i)
            for (const WindowNeighbor& neighbor : plan.neighbors[i]) {
                const WindowPairRegistration& r = neighbor.registration;
                ASSERT_TRUE(r.valid) << c.label << ": " << i << "->" << neighbor.frame;
                const std::uint64_t a = std::min(i, neighbor.frame), b = std::max(i, neighbor.frame);
                double worst = 0.0;
                for (std::uint64_t y = 10; y < options.height; y += 20)
                    for (std::uint64_t x = 10; x < options.width; x += 20) {
                        if (!scene.isSky(x, y)) continue;
                        double tx = 0, ty = 0, mx = 0, my = 0;
                        const auto px = static_cast<double>(x), py = static_cast<double>(y);
                        scene.skyPointAt(px, py, b, a, tx, ty);
                        ASSERT_TRUE(registration::warpPoint(r.warp, px, py, mx, my));
                        worst = std::max(worst, std::hypot(mx - tx, my - ty));
                    }
                EXPECT_LT(worst, c.tolerance) << c.label << ": pair " << a << "," << b;
            }
    }
}

TEST(StarTrailPlan, SkyMaskFilterAndLoaderFailure) {
    Sequence seq(3);
    StreamingInput input = seq.input();
    Settings settings = clampStarTrailSettings(Settings{});
    std::string error;
    // Every byte below the sky threshold: no star survives, nothing is attempted.
    const std::vector<std::uint8_t> ground(kWidth * kHeight, 63);
    const RegistrationPlan none =
        buildStreamingRegistrationPlan(input, seq.frames[0], ground, settings, nullptr, nullptr, error);
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(none.detectedFrames, 0u);
    EXPECT_EQ(none.attemptedPairs, 0u);
    EXPECT_EQ(none.minWindowNeighbors, 0u);
    EXPECT_EQ(none.incompleteWindowFrames, 3u);
    for (const auto& list : none.catalogs) EXPECT_TRUE(list.empty());

    // A frame of another size ends the plan with the mismatch message; the
    // loader's own message is passed on as it is.
    input.loadFrame = [&](std::uint64_t index, imaging::ImageBuffer& frame, std::string& message) {
        if (index == 2) {
            message = "disk on fire";
            return false;
        }
        frame = seq.frames[index];
        if (index == 1) frame.channels = 3, frame.pixels.resize(kWidth * kHeight * 3, 0.0F);
        return true;
    };
    buildStreamingRegistrationPlan(input, seq.frames[0], {}, settings, nullptr, nullptr, error);
    EXPECT_EQ(error, "Star Trail frame size or channel mismatch");
    input.loadFrame = [&](std::uint64_t index, imaging::ImageBuffer& frame, std::string& message) {
        if (index == 2) {
            message = "disk on fire";
            return false;
        }
        frame = seq.frames[index];
        return true;
    };
    error.clear();
    buildStreamingRegistrationPlan(input, seq.frames[0], {}, settings, nullptr, nullptr, error);
    EXPECT_EQ(error, "disk on fire");
}

TEST(StarTrailPlan, CancelDuringThePairs) {
    Sequence seq(6);
    StreamingInput input = seq.input();
    std::atomic<bool> inPairs{false};
    const ProgressFunction progress = [&](int, const std::string& stage, const std::string&) {
        if (stage == "Registering Star Trail Windows") inPairs.store(true);
    };
    const CancelFunction cancel = [&] { return inPairs.load(); };
    std::string error;
    const RegistrationPlan plan = buildStreamingRegistrationPlan(input, seq.frames[0], {}, clampStarTrailSettings({}),
                                                                 progress, cancel, error);
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(plan.catalogs.size(), 6u);
    EXPECT_EQ(plan.attemptedPairs, 0u);
    EXPECT_EQ(plan.registeredPairs, 0u);
}

}  // namespace
}  // namespace velmora::startrail
