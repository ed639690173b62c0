#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "startrail/rejection_mask.h"

namespace velmora::startrail {
namespace {

std::uint64_t countSet(const std::vector<std::uint8_t>& mask) {
    return static_cast<std::uint64_t>(std::count(mask.begin(), mask.end(), std::uint8_t{255}));
}

TEST(StarTrailMaskGrowth, DiscTable) {
    struct Case {
        std::int32_t radius;
        std::uint64_t x, y;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {0, 10, 10, 1},  {-3, 10, 10, 1}, {1, 10, 10, 5}, {2, 10, 10, 13}, {3, 10, 10, 29},
        {2, 0, 0, 6},    // a quarter disc of 13 plus its two edges
        {1, 0, 10, 4},   // a plus cut at the left edge
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> mask(21 * 21, 0);
        mask[c.y * 21 + c.x] = 255;
        growMaskByDisc(mask, 21, 21, c.radius);
        EXPECT_EQ(countSet(mask), c.expected) << "radius " << c.radius << " at " << c.x << "," << c.y;
    }
    // Growth reads the unchanged mask: two seeds grow into two discs, not a chain.
    std::vector<std::uint8_t> pair(21 * 21, 0);
    pair[10 * 21 + 5] = 255;
    pair[10 * 21 + 15] = 255;
    growMaskByDisc(pair, 21, 21, 1);
    EXPECT_EQ(countSet(pair), 10u);
    EXPECT_EQ(pair[10 * 21 + 10], 0);
}

imaging::ImageBuffer skyFrame(std::uint64_t w, std::uint64_t h, unsigned seed) {
    imaging::ImageBuffer frame;
    frame.width = w;
    frame.height = h;
    frame.channels = 3;
    frame.pixels.assign(w * h * 3, 0.1f);
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.005f);
    for (float& v : frame.pixels) v += noise(rng);
    // One bright star at the same place in every frame.
    for (std::uint64_t c = 0; c < 3; ++c) frame.pixels[(20 * w + 30) * 3 + c] = 0.9f;
    return frame;
}

TEST(StarTrailRejection, StreakIsRejectedAndStarsAreKept) {
    const std::uint64_t w = 64, h = 48;
    imaging::ImageBuffer current = skyFrame(w, h, 1);
    for (std::uint64_t x = 5; x < 60; ++x)
        for (std::uint64_t c = 0; c < 3; ++c) current.pixels[(30 * w + x) * 3 + c] = 0.8f;
    std::vector<imaging::ImageBuffer> neighbors;
    for (unsigned s = 2; s < 6; ++s) neighbors.push_back(skyFrame(w, h, s));

    Settings settings;
    settings.maskGrowPx = 1;
    const RejectionMaskResult result = buildNeighborRejectionMask(current, neighbors, settings);
    ASSERT_TRUE(result.error.empty()) << result.error;
    ASSERT_EQ(result.mask.size(), w * h);
    EXPECT_EQ(result.evidence, std::vector<std::uint16_t>(w * h, 0));
    EXPECT_EQ(result.rejectedPixels, 55u);  // the whole streak, nothing else
    // Grown by a plus: the streak row and the rows above and below it, plus its two ends.
    EXPECT_EQ(countSet(result.mask), 55u * 3 + 2);
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x) {
            const bool streak = (y >= 29 && y <= 31 && x >= 5 && x < 60) || (y == 30 && (x == 4 || x == 60));
            EXPECT_EQ(result.mask[y * w + x], streak ? 255 : 0) << x << "," << y;
        }

    // One neighbour is not enough evidence.
    const std::vector<imaging::ImageBuffer> one(neighbors.begin(), neighbors.begin() + 1);
    EXPECT_EQ(buildNeighborRejectionMask(current, one, settings).rejectedPixels, 0u);

    // Rejection off: an all-zero mask and no evidence.
    settings.rejection = false;
    const RejectionMaskResult off = buildNeighborRejectionMask(current, neighbors, settings);
    EXPECT_EQ(off.mask, std::vector<std::uint8_t>(w * h, 0));
    EXPECT_TRUE(off.evidence.empty());
    EXPECT_EQ(off.rejectedPixels, 0u);
}

TEST(StarTrailRejection, InputErrorsAndCancel) {
    const imaging::ImageBuffer current = skyFrame(40, 40, 1);
    imaging::ImageBuffer broken = current;
    broken.pixels.pop_back();
    std::vector<imaging::ImageBuffer> neighbors{skyFrame(40, 40, 2), skyFrame(40, 40, 3)};

    RejectionMaskResult r = buildNeighborRejectionMask(broken, neighbors, Settings{});
    EXPECT_EQ(r.error, "unsupported current Star Trail image");
    EXPECT_TRUE(r.mask.empty());
    neighbors.push_back(skyFrame(40, 41, 4));
    r = buildNeighborRejectionMask(current, neighbors, Settings{});
    EXPECT_EQ(r.error, "registered Star Trail neighbor size or channel mismatch");
    EXPECT_TRUE(r.mask.empty());
    neighbors.pop_back();

    imaging::ImageBuffer streaked = current;
    for (std::uint64_t y = 1; y < 39; ++y)
        for (std::uint64_t c = 0; c < 3; ++c) streaked.pixels[(y * 40 + 10) * 3 + c] = 0.9f;
    Settings settings = clampStarTrailSettings(Settings{});
    settings.maskGrowPx = 2;
    const RejectionMaskResult cancelled =
        buildRejectionMask(streaked, settings, NeighborWindowView{&streaked, &neighbors}, [] { return true; });
    EXPECT_EQ(cancelled.error, "Star Trail cancelled.");
    EXPECT_EQ(cancelled.rejectedPixels, 0u);
}

}  // namespace
}  // namespace velmora::startrail

namespace velmora::startrail {
namespace {

// Frame f of a sky drifting 2 px right per frame, with a streak in frame 2 only.
imaging::ImageBuffer driftingFrame(std::uint64_t f) {
    const std::uint64_t w = 60, h = 40;
    imaging::ImageBuffer frame;
    frame.width = w;
    frame.height = h;
    frame.channels = 1;
    frame.pixels.assign(w * h, 0.1f);
    for (const auto& [sx, sy] : {std::pair<std::uint64_t, std::uint64_t>{10, 10}, {30, 25}, {20, 33}})
        frame.pixels[sy * w + sx + 2 * f] = 0.9f;
    if (f == 2)
        for (std::uint64_t x = 3; x < 57; ++x) frame.pixels[18 * w + x] = 0.7f;
    return frame;
}

// Every pair of n frames of that sky, registered by its true drift.
RegistrationPlan driftPlan(std::uint64_t n) {
    RegistrationPlan plan;
    plan.frameUsable.assign(n, 1);
    plan.neighbors.assign(n, {});
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < n; ++j) {
            if (j == i) continue;
            const std::uint64_t a = std::min(i, j), b = std::max(i, j);
            WindowNeighbor entry;
            entry.frame = j;
            registration::WarpField& warp = entry.registration.warp;
            warp.sourceWidth = warp.referenceWidth = 60;
            warp.sourceHeight = warp.referenceHeight = 40;
            warp.homography = {1, 0, -2.0 * static_cast<double>(b - a), 0, 1, 0, 0, 0, 1};  // later -> earlier
            EXPECT_TRUE(registration::invertHomography(warp.homography, entry.registration.inverseHomography));
            entry.registration.forward = i == b;
            entry.registration.valid = registration::isWarpFieldValid(warp);
            plan.neighbors[i].push_back(entry);
        }
    return plan;
}

TEST(StarTrailRejection, WindowMaskFollowsThePlanWarps) {
    const std::uint64_t n = 5;
    RegistrationPlan plan = driftPlan(n);
    std::map<std::uint64_t, imaging::ImageBuffer> luminance;
    for (std::uint64_t f = 0; f < n; ++f) luminance[f] = driftingFrame(f);
    const Settings settings = clampStarTrailSettings(Settings{});
    const std::uint64_t start = 0, end = n;
    for (std::uint64_t i = 0; i < n; ++i) {
        const TemporalWindowView view{start, end, i, plan, luminance};
        const RejectionMaskResult r = buildWindowRejectionMask(luminance[i], settings, view, nullptr);
        ASSERT_TRUE(r.error.empty());
        // The streak (54 pixels) goes in frame 2; the drifting stars stay everywhere.
        EXPECT_EQ(r.rejectedPixels, i == 2 ? 54u : 0u) << "frame " << i;
        if (i == 2) {
            for (std::uint64_t x = 3; x < 57; ++x) EXPECT_EQ(r.mask[18 * 60 + x], 255) << x;
        }
    }

    // Without registered neighbours nothing has evidence against it.
    for (auto& list : plan.neighbors)
        for (auto& entry : list) entry.registration.valid = false;
    const TemporalWindowView view{start, end, 2, plan, luminance};
    EXPECT_EQ(buildWindowRejectionMask(luminance[2], settings, view, nullptr).rejectedPixels, 0u);
}

// A star that sets behind the foreground: seen in frame 0 just beside a
// wall that starts at column 43, behind it in every later frame. Where the
// neighbours could not see its place, their pixels there are no evidence and
// the star stays: the sky mask says so, and without one a wall clearly darker
// than the sky beside it says so too. A wall as bright as the sky can only be
// told by the mask. With `notch` the star lies in a corner of the wall and of
// a ridge below it, so that most of its 3 x 3 block is wall. A streak across
// open sky in frame 2 goes in every case.
TEST(StarTrailRejection, PlaceHiddenBehindTheForegroundIsNoEvidence) {
    const std::uint64_t n = 5, w = 60, h = 40, wall = 43;
    struct Case {
        float wallLevel;
        bool withMask;
        bool notch;
        std::uint8_t starByte;
    };
    const Case cases[] = {{0.02f, false, false, 0}, {0.02f, true, false, 0}, {0.1f, false, false, 255},
                          {0.1f, true, false, 0},   {0.02f, false, true, 0},  {0.02f, true, true, 0}};
    for (const Case& c : cases) {
        const std::uint64_t starX = c.notch ? wall - 1 : wall - 2;
        std::vector<std::uint8_t> sky(w * h, 255);
        std::map<std::uint64_t, imaging::ImageBuffer> luminance;
        for (std::uint64_t f = 0; f < n; ++f) {
            imaging::ImageBuffer frame = driftingFrame(f);
            for (std::uint64_t y = 0; y < h; ++y)
                for (std::uint64_t x = 0; x < w; ++x)
                    if (x >= wall || (c.notch && y > 20 && x + 5 > wall)) {
                        frame.pixels[y * w + x] = c.wallLevel;
                        sky[y * w + x] = 0;
                    }
            if (starX + 2 * f < wall) frame.pixels[20 * w + starX + 2 * f] = 0.9f;
            luminance[f] = std::move(frame);
        }
        const RegistrationPlan plan = driftPlan(n);
        const Settings settings = clampStarTrailSettings(Settings{});
        const std::uint64_t start = 0, end = n;
        for (const std::uint64_t i : {std::uint64_t{0}, std::uint64_t{2}}) {
            const TemporalWindowView view{start, end, i, plan, luminance, c.withMask ? &sky : nullptr};
            const RejectionMaskResult r = buildWindowRejectionMask(luminance[i], settings, view, nullptr);
            ASSERT_TRUE(r.error.empty());
            if (i == 0)
                EXPECT_EQ(r.mask[20 * w + starX], c.starByte)
                    << "wall " << c.wallLevel << " mask " << c.withMask << " notch " << c.notch;
            else
                for (std::uint64_t x = 3; x < 36; ++x)
                    EXPECT_EQ(r.mask[18 * w + x], 255) << "wall " << c.wallLevel << " mask " << c.withMask << " at " << x;
        }
    }
}

// A star that sets behind a wall on the right of the frame while the sky
// leaves it: in frame 2 it shines at column 58, two columns from the edge,
// behind the wall in frames 0 and 1 and past the edge in frames 3 and 4. The
// plan's warps lag the true 2 px per frame a little, as real pair warps do,
// and put its place in frame 3 just inside the last column, where that frame
// shows bare sky: the star that lit the pixel is past the edge there, so that
// place is no evidence either and the star stays. The streak still goes.
TEST(StarTrailRejection, PlaceAtTheFrameEdgeIsNoEvidence) {
    const std::uint64_t n = 5, w = 60, h = 40;
    RegistrationPlan plan = driftPlan(n);
    for (auto& list : plan.neighbors)
        for (WindowNeighbor& entry : list) {
            registration::WarpField& warp = entry.registration.warp;
            warp.homography[2] *= 0.9;
            ASSERT_TRUE(registration::invertHomography(warp.homography, entry.registration.inverseHomography));
        }
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    std::map<std::uint64_t, imaging::ImageBuffer> luminance;
    for (std::uint64_t f = 0; f < n; ++f) {
        imaging::ImageBuffer frame = driftingFrame(f);
        for (float& v : frame.pixels) v += noise(rng);
        for (std::uint64_t y = 0; y < h; ++y)
            for (std::uint64_t x = 50; x < 58; ++x) frame.pixels[y * w + x] = 0.02f;
        if (f == 2) frame.pixels[20 * w + 58] = 0.9f;
        luminance[f] = std::move(frame);
    }
    const Settings settings = clampStarTrailSettings(Settings{});
    const std::uint64_t start = 0, end = n, i = 2;
    const TemporalWindowView view{start, end, i, plan, luminance};
    const RejectionMaskResult r = buildWindowRejectionMask(luminance[i], settings, view, nullptr);
    ASSERT_TRUE(r.error.empty());
    EXPECT_EQ(r.mask[20 * w + 58], 0);
    for (std::uint64_t x = 3; x < 45; ++x) EXPECT_EQ(r.mask[18 * w + x], 255) << x;
}

}  // namespace
}  // namespace velmora::startrail

namespace velmora::startrail {
namespace {

// Luminance images of n frames of the drifting sky without its streak, with
// noise of `sigma`; `edit(f, frame)` adds what frame f holds besides.
template <typename Edit>
std::map<std::uint64_t, imaging::ImageBuffer> noisyDriftingFrames(std::uint64_t n, unsigned seed, float sigma,
                                                                  const Edit& edit) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, sigma);
    std::map<std::uint64_t, imaging::ImageBuffer> luminance;
    for (std::uint64_t f = 0; f < n; ++f) {
        imaging::ImageBuffer frame = driftingFrame(f);
        for (std::uint64_t x = 0; x < frame.width; ++x) frame.pixels[18 * frame.width + x] = 0.1f;
        for (float& v : frame.pixels) v += noise(rng);
        edit(f, frame);
        luminance[f] = std::move(frame);
    }
    return luminance;
}

// The first frame of a sky drifting 2 px right per frame holds a broad star
// (Gaussian width 2.4 px) centred 1.5 px inside its right edge; every later
// frame has it past the edge, and only its faint glow reached their last
// columns before their edge cut it off. Those frames show bare sky where the
// star's glow lies, so their places near the edge are no evidence: the glow
// stays up to the edge. A streak in the same frame that runs out of the left
// edge still goes all the way, although near that edge only the frame's own
// sky can judge it.
TEST(StarTrailRejection, StarLeavingTheFrameKeepsItsTrailToTheEdge) {
    const std::uint64_t n = 5, w = 60, h = 40;
    const double starX = 58.5, starY = 20.0, width = 2.4;
    std::map<std::uint64_t, imaging::ImageBuffer> luminance =
        noisyDriftingFrames(n, 3, 0.002f, [&](std::uint64_t f, imaging::ImageBuffer& frame) {
            if (f != 0) return;
            for (std::uint64_t y = 0; y < h; ++y)
                for (std::uint64_t x = 0; x < w; ++x) {
                    const double dx = static_cast<double>(x) - starX, dy = static_cast<double>(y) - starY;
                    frame.pixels[y * w + x] +=
                        static_cast<float>(0.9 * std::exp(-(dx * dx + dy * dy) / (2 * width * width)));
                }
            for (std::uint64_t x = 0; x < 30; ++x) frame.pixels[30 * w + x] = 0.6f;
        });
    const RegistrationPlan plan = driftPlan(n);
    const Settings settings = clampStarTrailSettings(Settings{});
    const std::uint64_t start = 0, end = n, i = 0;
    const TemporalWindowView view{start, end, i, plan, luminance};
    const RejectionMaskResult r = buildWindowRejectionMask(luminance[i], settings, view, nullptr);
    ASSERT_TRUE(r.error.empty());
    for (std::uint64_t y = 10; y < 31 - 2; ++y)
        for (std::uint64_t x = 45; x < w; ++x) EXPECT_EQ(r.mask[y * w + x], 0) << x << "," << y;
    for (std::uint64_t x = 1; x < 30; ++x) EXPECT_EQ(r.mask[30 * w + x], 255) << x;
}

// Three streaks cross the middle frame of a drifting sky of 0.1 with noise
// 0.001: a faint one (0.015 above the sky), a moderate one (0.03) and a
// bright one (0.3). Each rejection mode removes the streaks it should and keeps the rest
// whole: low only the bright one, medium the moderate one too, high all.
TEST(StarTrailRejection, ModesRemoveGradedStreaks) {
    const std::uint64_t n = 5, w = 60;
    const std::uint64_t rows[] = {12, 20, 28};
    const float levels[] = {0.015f, 0.03f, 0.3f};
    std::map<std::uint64_t, imaging::ImageBuffer> luminance =
        noisyDriftingFrames(n, 5, 0.001f, [&](std::uint64_t f, imaging::ImageBuffer& frame) {
            if (f != 2) return;
            for (std::size_t k = 0; k < 3; ++k)
                for (std::uint64_t x = 14; x < 46; ++x) frame.pixels[rows[k] * w + x] += levels[k];
        });
    const RegistrationPlan plan = driftPlan(n);
    struct Case {
        RejectionMode mode;
        bool rejection;
        bool removed[3];
    };
    const Case cases[] = {{RejectionMode::low, true, {false, false, true}},
                          {RejectionMode::medium, true, {false, true, true}},
                          {RejectionMode::high, true, {true, true, true}},
                          {RejectionMode::high, false, {false, false, false}}};
    for (const Case& c : cases) {
        Settings settings;
        settings.rejectionMode = c.mode;
        settings.rejection = c.rejection;
        const std::uint64_t start = 0, end = n, i = 2;
        const TemporalWindowView view{start, end, i, plan, luminance};
        const RejectionMaskResult r =
            buildWindowRejectionMask(luminance[i], clampStarTrailSettings(settings), view, nullptr);
        ASSERT_TRUE(r.error.empty());
        const int mode = static_cast<int>(c.mode);
        for (std::size_t k = 0; k < 3; ++k) {
            std::uint64_t onStreak = 0, beside = 0;
            for (std::uint64_t x = 14; x < 46; ++x) onStreak += r.mask[rows[k] * w + x] != 0;
            for (std::uint64_t x = 1; x + 1 < w; ++x)
                beside += (r.mask[(rows[k] - 2) * w + x] != 0) + (r.mask[(rows[k] + 2) * w + x] != 0);
            EXPECT_EQ(onStreak, c.removed[k] ? 32u : 0u) << "mode " << mode << " streak " << k;
            EXPECT_EQ(beside, 0u) << "mode " << mode << " streak " << k;
        }
    }
}

// A soft glow brightening along row 18 toward its head, with a faint rim.
float softGlow(std::uint64_t x, std::uint64_t y) {
    if (x < 3 || x > 57) return 0.0f;
    const double t = static_cast<double>(x - 3) / 54.0, dy = static_cast<double>(y) - 18.0;
    return static_cast<float>(0.3 * t * t * t * std::exp(-dy * dy / (2 * 2.5 * 2.5)));
}

// Lays the soft glow over frame `i` of drifting frames `w` wide and builds
// that frame's rejection mask at the default settings.
RejectionMaskResult maskOverSoftGlow(std::map<std::uint64_t, imaging::ImageBuffer>& frames, std::uint64_t n,
                                     std::uint64_t i, std::uint64_t w) {
    imaging::ImageBuffer& frame = frames[i];
    for (std::uint64_t p = 0; p < frame.pixels.size(); ++p) frame.pixels[p] += softGlow(p % w, p / w);
    const RegistrationPlan plan = driftPlan(n);
    const std::uint64_t start = 0, end = n;
    const TemporalWindowView view{start, end, i, plan, frames};
    return buildWindowRejectionMask(frame, clampStarTrailSettings(Settings{}), view, nullptr);
}

// A soft transient (a fireball's wide glow, Gaussian width 2.5 px, along
// row 18 of the middle frame) whose tail fades from 0.3 above the sky of 0.1
// to nothing: the seed test finds only its bright part, the rest is rim and
// tail of a few times the noise. Merged by lighten with the mask, the frames
// must give the lighten of the frames without the transient: no pixel more
// than 3 sigma above it (a left rim would outline the removed part), none
// below it (the stars stay). A pixel the transient lifts by less than the
// noise may keep it, so a few single pixels beside the rim may pass 3 sigma.
TEST(StarTrailRejection, SoftTransientLeavesNoRim) {
    const std::uint64_t n = 5, w = 60, h = 40, i = 2;
    const float sigma = 0.001f;
    const auto glow = softGlow;
    const std::map<std::uint64_t, imaging::ImageBuffer> clean =
        noisyDriftingFrames(n, 9, sigma, [](std::uint64_t, imaging::ImageBuffer&) {});
    std::map<std::uint64_t, imaging::ImageBuffer> luminance = clean;
    const RejectionMaskResult r = maskOverSoftGlow(luminance, n, i, w);
    ASSERT_TRUE(r.error.empty());
    std::uint64_t above = 0, below = 0, lifted = 0;
    for (std::uint64_t p = 0; p < w * h; ++p) {
        float merged = 0.0f, truth = 0.0f;
        for (std::uint64_t f = 0; f < n; ++f) {
            truth = std::max(truth, clean.at(f).pixels[p]);
            if (f != i || r.mask[p] == 0) merged = std::max(merged, luminance[f].pixels[p]);
        }
        above += merged - truth > 3 * sigma;
        below += truth - merged > 3 * sigma;
        lifted += glow(p % w, p / w) > 3 * sigma;
    }
    EXPECT_LE(above * 50, lifted) << above << " of " << lifted << " pixels the transient lifts by 3 sigma";
    EXPECT_EQ(below, 0u);
}

// The same glow's faint rim over a trail: a broad star (Gaussian width
// 1.5 px) that moves 2 px a frame along row 14, so that beside each copy's
// core the next frames' copies hold the same light. There the glow goes with
// the rest of the rim, although the star outshines it, and the trail stays
// whole, as the other frames fill the place to within the noise.
TEST(StarTrailRejection, SoftTransientLeavesNoRimOnTheTrailItCrosses) {
    const std::uint64_t n = 5, w = 60, h = 40, i = 2;
    const float sigma = 0.001f;
    const auto glow = softGlow;
    const auto star = [](std::uint64_t f, std::uint64_t x, std::uint64_t y) {
        const double dx = static_cast<double>(x) - 22.0 - 2.0 * static_cast<double>(f),
                     dy = static_cast<double>(y) - 14.0;
        return static_cast<float>(0.05 * std::exp(-(dx * dx + dy * dy) / (2 * 1.5 * 1.5)));
    };
    const auto addStar = [&](std::uint64_t f, imaging::ImageBuffer& frame) {
        for (std::uint64_t y = 0; y < h; ++y)
            for (std::uint64_t x = 0; x < w; ++x) frame.pixels[y * w + x] += star(f, x, y);
    };
    const std::map<std::uint64_t, imaging::ImageBuffer> clean = noisyDriftingFrames(n, 11, sigma, addStar);
    std::map<std::uint64_t, imaging::ImageBuffer> luminance = clean;
    const RejectionMaskResult r = maskOverSoftGlow(luminance, n, i, w);
    ASSERT_TRUE(r.error.empty());
    std::uint64_t covered = 0, above = 0, below = 0, kept = 0;
    for (std::uint64_t p = 0; p < w * h; ++p) {
        const std::uint64_t x = p % w, y = p / w;
        float merged = 0.0f, truth = 0.0f, others = 0.0f;
        for (std::uint64_t f = 0; f < n; ++f) {
            truth = std::max(truth, clean.at(f).pixels[p]);
            if (f != i) others = std::max(others, star(f, x, y));
            if (f != i || r.mask[p] == 0) merged = std::max(merged, luminance[f].pixels[p]);
        }
        // On the trail (the star adds more than the glow), where the other
        // frames' copies hold the star to within the noise.
        if (star(i, x, y) > glow(x, y) && glow(x, y) > 4 * sigma && std::fabs(others - star(i, x, y)) < sigma) {
            ++covered;
            above += merged - truth > 3 * sigma;
            below += truth - merged > 3 * sigma;
            kept += r.mask[p] == 0;
        }
    }
    EXPECT_GE(covered, 4u);
    EXPECT_EQ(above, 0u) << above << " of " << covered << " covered trail pixels keep the glow";
    EXPECT_EQ(below, 0u);
    EXPECT_EQ(kept, 0u);
}

}  // namespace
}  // namespace velmora::startrail
