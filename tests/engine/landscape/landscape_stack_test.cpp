/*
 * Runs the whole landscape stack on synthetic sequences whose sky turns over a fixed foreground. A
 * run registers the frames on their masked stars, stacks the sky along those warps, stacks the
 * foreground without them, and blends the two by the mask. One shared run serves the checks of
 * registration, stacks, report and progress, and the remaining tests start their own runs for mask
 * settings, slow motion, bad input and cancellation. A failed run leaves its reason in the
 * result's error text, so the tests look at that first.
 */
#include "landscape/landscape_stack.h"

#include <gtest/gtest.h>
#ifdef VELMORA_OPENCV_REFERENCE
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/landscape_sequence.h"
#include "fixtures/trail_scene.h"

namespace velmora::landscape {
namespace {

using imaging::ImageBuffer;

// Clipping is off, which makes each stack a plain mean that the tests can recompute. The sigmas,
// the catalogue dimension and the worker limit appear again as text in the report test, so a
// change here has to be repeated there.
LandscapeSettings testSettings() {
    LandscapeSettings s;
    s.sigmaClipping = 0;
    s.sigmaLow = 3.0f;
    s.sigmaHigh = 3.0f;
    s.detectionStarBudget = 400;
    s.registrationStarBudget = 400;
    s.catalogMaximumDimension = 2048;
    s.workerLimit = 4;
    return s;
}

// Rendered on the first call and then shared by reference, so the tests must copy a frame before
// altering it.
const fixtures::LandscapeSequence& sequence() {
    static const fixtures::LandscapeSequence shared = fixtures::makeLandscapeSequence({});
    return shared;
}

struct StageCall {
    int percent;
    std::string stage;
    std::string detail;
};

struct Recorder {
    std::vector<StageCall> calls;
    // The returned function holds a pointer to this recorder, which therefore has to stay alive
    // and in place for the whole run. It appends without a lock and so relies on progress calls
    // arriving one at a time.
    LandscapeProgress callback() {
        return [this](int percent, const std::string& stage, const std::string& detail) {
            calls.push_back({percent, stage, detail});
        };
    }
};

#ifdef VELMORA_OPENCV_REFERENCE
cv::Mat toMat(const ImageBuffer& image) {
    cv::Mat mat(static_cast<int>(image.height), static_cast<int>(image.width),
                CV_32FC(static_cast<int>(image.channels)));
    // One copy is enough because a newly created matrix has no gaps between its rows and
    // interleaves its channels as the pixel list does. The image's sample count must match its
    // geometry.
    std::memcpy(mat.data, image.pixels.data(), image.pixels.size() * sizeof(float));
    return mat;
}
#endif

// Rotating sky over a fixed foreground, binary mask without expand or feather.
class LandscapeRun : public ::testing::Test {
protected:
    // The run is costly, so it happens once for the suite and the tests only read its result.
    // Nothing is asserted here; each test checks the error text itself before it goes on. The
    // foreground list is empty, in which case the sky frames supply the foreground too.
    static void SetUpTestSuite() {
        result_ = new LandscapeResult;
        recorder_ = new Recorder;
        runLandscapeStack(*result_, sequence().frames, {}, sequence().mask, 0, testSettings(), recorder_->callback(),
                          {});
    }
    static void TearDownTestSuite() {
        delete result_;
        delete recorder_;
    }
    static LandscapeResult* result_;
    static Recorder* recorder_;
};
LandscapeResult* LandscapeRun::result_ = nullptr;
Recorder* LandscapeRun::recorder_ = nullptr;

TEST_F(LandscapeRun, RegistersEveryFrameCloseToTheTrueRotation) {
    const LandscapeResult& r = *result_;
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.frames.size(), sequence().frames.size());
    // The last column and row of a 256 x 192 frame, since pixel positions count from zero.
    const double w = 255.0;
    const double h = 191.0;
    for (std::size_t k = 0; k < r.frames.size(); ++k) {
        const LandscapeFrame& f = r.frames[k];
        EXPECT_TRUE(f.accepted) << "frame " << k << " " << f.mode;
        EXPECT_FALSE(f.warp.mesh.enabled) << "a pure rotation needs no mesh, frame " << k;
        const auto& truth = sequence().toReference[k];
        // Sky corners (above the horizon) land within a third of a pixel of the truth.
        for (const auto& [x, y] : {std::pair{0.0, 0.0}, std::pair{w, 0.0}, std::pair{0.0, 0.5 * h}, std::pair{w, 0.5 * h}}) {
            const auto& m = f.warp.homography;
            // The homography is stored row by row and takes a point of frame k into the reference,
            // so the first two rows are divided by the third. The truth has six numbers and no
            // third row, and needs no division.
            const double wz = m[6] * x + m[7] * y + m[8];
            const double ex = (m[0] * x + m[1] * y + m[2]) / wz;
            const double ey = (m[3] * x + m[4] * y + m[5]) / wz;
            const double tx = truth[0] * x + truth[1] * y + truth[2];
            const double ty = truth[3] * x + truth[4] * y + truth[5];
            EXPECT_LT(std::hypot(ex - tx, ey - ty), 0.35) << "frame " << k << " corner " << x << "," << y;
        }
        // The sign is reversed because the registration has to turn the frame back by the angle it
        // was drawn at. The shared sequence uses default options, so a default object gives the
        // same angles.
        EXPECT_NEAR(f.rotationDeg, -fixtures::LandscapeSequenceOptions{}.anglesDeg[k], 0.05) << "frame " << k;
    }
    EXPECT_EQ(r.frames[0].mode, "reference");
    // The reference is not matched against another frame; it counts its whole catalogue as
    // matched.
    EXPECT_EQ(r.frames[0].matches, r.frames[0].catalogStars);
}

#ifdef VELMORA_OPENCV_REFERENCE
// The engine samples each frame by inverse mapping; OpenCV's warp and a plain
// mean over the frames that reach each pixel must give the same sky.
TEST_F(LandscapeRun, SkyStackMatchesAnIndependentWarpAndMean) {
    const LandscapeResult& r = *result_;
    ASSERT_EQ(r.error, "");
    const auto& seq = sequence();
    const int w = 256;
    const int h = 192;
    const int channels = 3;
    cv::Mat sum = cv::Mat::zeros(h, w, CV_64FC3);
    cv::Mat count = cv::Mat::zeros(h, w, CV_32S);
    // Wraps the mask without copying it. The matrix type has no read-only form, hence the cast;
    // the mask is only read here.
    cv::Mat mask(h, w, CV_8U, const_cast<std::uint8_t*>(seq.mask.data()));
    for (std::size_t k = 0; k < seq.frames.size(); ++k) {
        cv::Mat homography(3, 3, CV_64F);
        // Turns the flat index into a row and a column: entry 5 goes to row 1, column 2.
        for (int i = 0; i < 9; ++i) homography.at<double>(i / 3, i % 3) = r.frames[k].warp.homography[static_cast<std::size_t>(i)];
        cv::Mat warped;
        // Takes the forward matrix, from frame to reference, and inverts it internally. Replicated
        // borders give values beyond the frame as well, but the range check on the source position
        // below leaves those out of the mean.
        cv::warpPerspective(toMat(seq.frames[k]), warped, homography, cv::Size(w, h), cv::INTER_LINEAR,
                            cv::BORDER_REPLICATE);
        // Where each reference pixel comes from in frame k.
        std::vector<cv::Point2d> points;
        // Filled row by row, so that y * w + x finds the source of a pixel later on.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) points.emplace_back(x, y);
        std::vector<cv::Point2d> sources;
        cv::perspectiveTransform(points, sources, homography.inv());
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // The reference pixel itself must be sky before its source in the frame matters.
                if (mask.at<std::uint8_t>(y, x) < 128) continue;
                const cv::Point2d s = sources[static_cast<std::size_t>(y * w + x)];
                if (s.x < 0 || s.y < 0 || s.x > w - 1 || s.y > h - 1) continue;
                // Every pixel the bilinear sample weighs must be sky.
                const int x0 = static_cast<int>(std::floor(s.x));
                const int y0 = static_cast<int>(std::floor(s.y));
                const double fx = s.x - x0;
                const double fy = s.y - y0;
                bool clean = true;
                // The four neighbours with their bilinear weights. A source at (10.25, 20.5) gives
                // 0.375, 0.125, 0.375 and 0.125.
                for (const auto& [u, v, weight] : {std::tuple{x0, y0, (1 - fx) * (1 - fy)},
                                                   std::tuple{x0 + 1, y0, fx * (1 - fy)},
                                                   std::tuple{x0, y0 + 1, (1 - fx) * fy},
                                                   std::tuple{x0 + 1, y0 + 1, fx * fy}}) {
                    // The weight is tested first: a source exactly on the last column or row has a
                    // neighbour outside the frame, but with weight 0. The clamp keeps the lookup
                    // inside the mask in any case.
                    if (weight > 1e-3 && mask.at<std::uint8_t>(std::min(v, h - 1), std::min(u, w - 1)) < 128)
                        clean = false;
                }
                if (!clean) continue;
                count.at<int>(y, x) += 1;
                sum.at<cv::Vec3d>(y, x) += cv::Vec3d(warped.at<cv::Vec3f>(y, x));
            }
        }
    }
    std::size_t compared = 0;
    std::size_t coverageMismatches = 0;
    double worst = 0.0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t pixel = static_cast<std::size_t>(y * w + x);
            const int expectedCount = count.at<int>(y, x);
            // Pixels whose source lies within float rounding of a border or of
            // a tap's negligible weight may be counted either way; they are rare.
            if (r.skyCoverage[pixel] != expectedCount) {
                ++coverageMismatches;
                // A mean over a different number of frames cannot be compared, so the pixel is
                // counted and left out.
                continue;
            }
            for (int c = 0; c < channels; ++c) {
                const float engine = r.sky.pixels[pixel * 3 + static_cast<std::size_t>(c)];
                if (expectedCount == 0) {
                    // A pixel that no frame reaches must be exactly zero in the sky stack.
                    ASSERT_EQ(engine, 0.0f) << x << "," << y;
                    continue;
                }
                const double reference = sum.at<cv::Vec3d>(y, x)[c] / expectedCount;
                worst = std::max(worst, std::abs(engine - reference));
                ++compared;
            }
        }
    }
    // At most 97 of the 49152 pixels may disagree.
    EXPECT_LT(coverageMismatches, static_cast<std::size_t>(w * h) / 500);
    // Counts samples in three channels, so at least a third of the image must have been compared;
    // without this the limit on the worst difference could pass with almost nothing measured.
    EXPECT_GT(compared, static_cast<std::size_t>(w * h));
    // OpenCV interpolates at 1/32 pixel; a star's steepest slope is about 0.2 per pixel.
    EXPECT_LT(worst, 0.01);
    // Most of the sky is reached by every frame.
    std::size_t full = 0;
    for (const std::uint16_t c : r.skyCoverage) full += c == seq.frames.size() ? 1 : 0;
    EXPECT_GT(full, static_cast<std::size_t>(w * h) / 2);
}
#endif

TEST_F(LandscapeRun, ForegroundIsTheUnregisteredMeanAndABinaryMaskBlendsExactly) {
    const LandscapeResult& r = *result_;
    ASSERT_EQ(r.error, "");
    const auto& seq = sequence();
    for (std::size_t i = 0; i < r.foreground.pixels.size(); ++i) {
        double mean = 0.0;
        for (const ImageBuffer& frame : seq.frames) mean += frame.pixels[i];
        // Recomputed in double from the frames as they are, without any warp, which is what keeps
        // the ground sharp.
        mean /= static_cast<double>(seq.frames.size());
        ASSERT_NEAR(r.foreground.pixels[i], mean, 1e-6) << "sample " << i;
        // Mask and coverage have one entry per pixel and the images three per pixel, so sample 7
        // belongs to pixel 2.
        const std::size_t pixel = i / 3;
        // Being sky in the mask is not enough: where no frame reached the pixel, the blend has to
        // fall back to the foreground instead of showing the stack's zero.
        const bool sky = seq.mask[pixel] == 255 && r.skyCoverage[pixel] > 0;
        ASSERT_EQ(r.blend.pixels[i], sky ? r.sky.pixels[i] : r.foreground.pixels[i]) << "sample " << i;
    }
    EXPECT_EQ(r.sky.width, 256u);
    EXPECT_EQ(r.blend.channels, 3u);
}

TEST_F(LandscapeRun, ReportAndProgress) {
    const LandscapeResult& r = *result_;
    ASSERT_EQ(r.error, "");
    const std::string prefix =
        "Landscape stack success\n"
        "analysisAuthority = stacking-AnalysisCatalog\n"
        "registrationAuthority = native-shared-wide-field-registration\n"
        "registrationProfile = landscape-masked-sky\n"
        "frames = 4\n"
        "accepted = 4\n"
        "reference = 0\n"
        "stars = " + std::to_string(r.frames[0].catalogStars) + "\n"
        "catalogMaximumDimension = 2048\n"
        "sigmaLow = 3\n"
        "sigmaHigh = 3\n"
        "workers = 4\n"
        "timing.registrationMs = ";
    // The text is fixed up to the first timing, whose value changes from run to run. The later
    // timings are looked up by key alone.
    EXPECT_EQ(r.report.substr(0, prefix.size()), prefix);
    // The leading line break makes sure that a key starts its own line and is not found inside
    // another.
    for (const char* key : {"\ntiming.skyIntegrationMs = ", "\ntiming.foregroundIntegrationMs = ",
                            "\ntiming.maskAndBlendMs = ", "\ntiming.totalCoreMs = "}) {
        EXPECT_NE(r.report.find(key), std::string::npos) << key;
    }
    const std::string referenceLine = "\nframe 0 transform = 1, 0, 0, 1, 0, 0 | mode = reference | matches = " +
                                      std::to_string(r.frames[0].matches) +
                                      " | residual = 0 | warp = affine-fallback | accepted = yes\n";
    EXPECT_NE(r.report.find(referenceLine), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("\nframe 3 transform = "), std::string::npos);
    EXPECT_EQ(r.report.back(), '\n');

    const auto& calls = recorder_->calls;
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls.front().percent, 5);
    EXPECT_EQ(calls.front().stage, "Analyze stars");
    EXPECT_EQ(calls.front().detail, "Building shared masked-sky catalogs.");
    EXPECT_EQ(calls.back().percent, 100);
    EXPECT_EQ(calls.back().stage, "Output");
    EXPECT_EQ(calls.back().detail, "Landscape stack is complete.");
    const std::vector<std::string> order{"Analyze stars", "Align sky", "Stack sky", "Stack foreground", "Blend", "Output"};
    // The position in the list moves forward and does not go back. If "Stack sky" came after
    // "Blend", the search would run from 4 to the end and the assertion would fail. A stage that
    // was left out would pass here; the exact lookups below catch that.
    std::size_t at = 0;
    int lastPercent = 0;
    for (const StageCall& call : calls) {
        while (at < order.size() && order[at] != call.stage) ++at;
        ASSERT_LT(at, order.size()) << "stage out of order: " << call.stage;
        // A percentage may repeat but must not fall.
        EXPECT_GE(call.percent, lastPercent) << call.stage;
        lastPercent = call.percent;
    }
    // Looks for one call in which all three parts match, wherever it comes in the sequence.
    const auto has = [&](int percent, const std::string& stage, const std::string& detail) {
        for (const StageCall& call : calls)
            if (call.percent == percent && call.stage == stage && call.detail == detail) return true;
        return false;
    };
    EXPECT_TRUE(has(35, "Align sky", "Analyzing and registering Landscape frames in parallel."));
    EXPECT_TRUE(has(40, "Stack sky", "Integrating registered sky frames."));
    EXPECT_TRUE(has(65, "Stack sky", "Integrating sky rows in parallel."));
    EXPECT_TRUE(has(68, "Stack foreground", "Integrating fixed foreground frames."));
    EXPECT_TRUE(has(78, "Stack foreground", "Integrating foreground rows in parallel."));
    EXPECT_TRUE(has(85, "Blend", "Blending sky and foreground."));
    EXPECT_TRUE(has(95, "Blend", "Blending output rows in parallel."));
}

#ifdef VELMORA_OPENCV_REFERENCE
// OpenCV's distance transform and dilation measure the skyline here.
const fixtures::SkylineSequence& skyline() {
    static const fixtures::SkylineSequence shared = fixtures::makeSkylineSequence({});
    return shared;
}

// A ridge with conifers, a 3 px pole and a tower under a turning sky. Whatever
// the feather and overlap, every pixel the mask calls foreground is the
// foreground stack (the pole and the tree tips too), the sky beyond the ramp
// is the sky stack, and inside the ramp the blend dips below neither stack
// nor does the sky stack dip below the sky; the sky stack reaches no farther
// under the skyline than the overlap.
TEST(LandscapeStack, SkylineKeepsTheForegroundWholeAtEverySetting) {
    const auto& seq = skyline();
    const fixtures::SkylineOptions options;
    const int w = static_cast<int>(options.width);
    const int h = static_cast<int>(options.height);
    const cv::Mat mask(h, w, CV_8U, const_cast<std::uint8_t*>(seq.mask.data()));
    cv::Mat skyDistance;
    // Gives each sky pixel its exact straight-line distance to the nearest foreground pixel, and
    // each foreground pixel 0.
    cv::distanceTransform(mask, skyDistance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    std::size_t thin = 0;
    for (const fixtures::SkylinePart part : seq.parts) thin += part == fixtures::SkylinePart::pole ? 1 : 0;
    // Makes sure that the mask really holds a pole of some 3 x 40 pixels; without it the check of
    // thin foreground would prove nothing.
    ASSERT_GT(thin, 3u * 40u);
    // A frame's sample may carry its noise alone; five sigma of it is far
    // below the contrast of sky and ground.
    const float skyFloor = static_cast<float>(options.sky - 5.0 * options.noiseSigma);
    const struct {
        // The pairs cover a wide ramp, a narrow one, a feather without overlap, and an overlap
        // without feather.
        std::int32_t expand;
        std::int32_t feather;
    } cases[] = {{4, 18}, {4, 2}, {0, 7}, {12, 0}};
    for (const auto& c : cases) {
        LandscapeSettings settings = testSettings();
        settings.maskExpandPx = c.expand;
        settings.maskFeatherPx = c.feather;
        LandscapeResult r;
        runLandscapeStack(r, seq.frames, {}, seq.mask, 0, settings, {}, {});
        const std::string name = "overlap " + std::to_string(c.expand) + ", feather " + std::to_string(c.feather);
        ASSERT_EQ(r.error, "") << name;
        cv::Mat overlap;
        // A square of side 2e + 1 grows the sky by e pixels in each direction: 9 x 9 for an
        // overlap of 4. An overlap of 0 gives a 1 x 1 square, which leaves the mask as it is.
        cv::dilate(mask, overlap, cv::Mat::ones(2 * c.expand + 1, 2 * c.expand + 1, CV_8U));
        std::size_t foregroundMixed = 0, farSkyMixed = 0, dips = 0, skyDips = 0, ramp = 0;
        std::size_t underSkyline = 0, overlapWrong = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::size_t pixel = static_cast<std::size_t>(y * w + x);
                const bool sky = seq.mask[pixel] >= 128;
                if (!sky && r.skyCoverage[pixel] > 0) {
                    ++underSkyline;
                    // Sky stacked beneath the skyline must stay within the grown mask.
                    overlapWrong += overlap.at<std::uint8_t>(y, x) == 0 ? 1 : 0;
                }
                const float distance = skyDistance.at<float>(y, x);
                for (std::size_t ch = 0; ch < 3; ++ch) {
                    const std::size_t i = pixel * 3 + ch;
                    const float blend = r.blend.pixels[i];
                    const float fg = r.foreground.pixels[i];
                    const float stack = r.sky.pixels[i];
                    if (!sky) {
                        // Compared exactly, since even a trace of sky would alter the foreground.
                        foregroundMixed += blend != fg ? 1 : 0;
                    } else if (distance > static_cast<float>(c.feather + 2)) {
                        // Two pixels beyond the feather the ramp must have ended, so from there on
                        // the blend has to equal the sky stack bit for bit.
                        farSkyMixed += blend != stack ? 1 : 0;
                    } else {
                        ++ramp;
                        // The blend may fall below the darker of the two stacks by rounding alone;
                        // a larger drop would show as a dark line along the skyline.
                        dips += blend < std::min(fg, stack) - 1e-6f ? 1 : 0;
                        skyDips += stack < skyFloor ? 1 : 0;
                    }
                }
            }
        }
        EXPECT_EQ(foregroundMixed, 0u) << name;
        EXPECT_EQ(farSkyMixed, 0u) << name;
        // On average at least one ramp pixel per column in three channels, so the zero dips below
        // are not zero for want of pixels.
        EXPECT_GT(ramp, 3u * static_cast<std::size_t>(w)) << name;
        EXPECT_EQ(dips, 0u) << name;
        EXPECT_EQ(skyDips, 0u) << name;
        EXPECT_EQ(overlapWrong, 0u) << name;
        // Rotated frames see sky behind the ridge; the overlap stacks it.
        EXPECT_EQ(underSkyline > 0, c.expand > 0) << name;
    }
}
#endif

// A sky turning 0.2 degrees a frame moves a few pixels by the fourth frame,
// over hills, conifers, a tower, a pole and a fence. The still peaks that
// the finder leaves along the silhouettes must not pull the registrations
// towards the identity: every frame lands on its true motion.
TEST(LandscapeStack, SlowlyTurningSkyAboveASilhouetteRegistersAtItsTrueMotion) {
    fixtures::TrailSceneOptions options;
    options.frames = 5;
    options.streaks = {{99, 0.0, 0.0, 1.0, 1.0, 0.0, 1.0}};  // a frame that never comes: no streaks
    const fixtures::TrailScene scene(options);
    std::vector<ImageBuffer> frames;
    for (std::uint64_t f = 0; f < options.frames; ++f) frames.push_back(scene.render(f, false));
    LandscapeResult result;
    // Uses the default settings, not those of testSettings, and passes neither a progress callback
    // nor a cancel predicate.
    runLandscapeStack(result, frames, {}, scene.skyMask(), 0, LandscapeSettings{}, nullptr, nullptr);
    ASSERT_TRUE(result.error.empty()) << result.error;
    for (std::uint64_t k = 1; k < options.frames; ++k) {
        const LandscapeFrame& frame = result.frames[k];
        ASSERT_TRUE(frame.accepted) << k;
        double worst = 0.0;
        // Samples the sky on a 20-pixel grid that starts 10 pixels in. Foreground points are
        // skipped because they do not follow the sky's motion.
        for (std::uint64_t y = 10; y < options.height; y += 20)
            for (std::uint64_t x = 10; x < options.width; x += 20) {
                if (!scene.isSky(x, y)) continue;
                double tx = 0, ty = 0, mx = 0, my = 0;
                const auto px = static_cast<double>(x), py = static_cast<double>(y);
                scene.skyPointAt(px, py, k, 0, tx, ty);
                // Sends the point through the frame's whole warp, not its homography alone, and
                // compares it with where the scene puts the same sky point in frame 0. The call
                // reports failure through its return value, in which case mx and my are not used.
                ASSERT_TRUE(registration::warpPoint(frame.warp, px, py, mx, my));
                worst = std::max(worst, std::hypot(mx - tx, my - ty));
            }
        // A fit held at the identity would miss by the few pixels the sky has moved, well above
        // this limit.
        EXPECT_LT(worst, 0.5) << "frame " << k;
    }
}

TEST(LandscapeStack, InputChecksInOrder) {
    const auto& seq = sequence();
    ImageBuffer small = seq.frames[1];
    small.width = 128;
    // Width and sample count shrink together, so the image stays consistent in itself and differs
    // from the others in size alone.
    small.pixels.resize(128 * 192 * 3, 0.0F);
    ImageBuffer broken = seq.frames[0];
    // One sample too few for its geometry makes the image invalid while width, height and channels
    // still agree with the other frames.
    broken.pixels.pop_back();
    const std::vector<ImageBuffer> two{seq.frames[0], seq.frames[1]};
    const struct {
        const char* name;
        std::vector<ImageBuffer> sky;
        std::vector<ImageBuffer> foreground;
        std::vector<std::uint8_t> mask;
        std::uint64_t reference;
        const char* error;
    } cases[] = {
        {"one frame", {seq.frames[0]}, {}, seq.mask, 0, "at least two sequence frames are required"},
        {"reference out of range", two, {}, seq.mask, 2, "reference index is outside the sequence"},
        {"invalid reference", {broken, seq.frames[1]}, {}, seq.mask, 0, "reference frame is invalid"},
        {"frame size", {seq.frames[0], small}, {}, seq.mask, 0, "sequence dimensions or channels do not match"},
        {"foreground size", two, {small}, seq.mask, 0, "foreground dimensions or channels do not match"},
        {"mask size", two, {}, std::vector<std::uint8_t>(10, 255), 0,
         "sky mask dimensions do not match the reference"},
    };
    for (const auto& c : cases) {
        LandscapeResult r;
        // Leftovers from an earlier use of the result: a refused run has to clear them, or a
        // caller could read an old report next to the new error.
        r.report = "stale";
        r.frames.resize(3);
        runLandscapeStack(r, c.sky, c.foreground, c.mask, c.reference, testSettings(), {}, {});
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_TRUE(r.report.empty()) << c.name;
        EXPECT_TRUE(r.frames.empty()) << c.name;
    }
}

TEST(LandscapeStack, ThreeMaskedStarsAreNotEnough) {
    const auto& seq = sequence();
    // Open the mask only around the three brightest stars of the reference.
    std::vector<fixtures::FieldStar> stars = seq.stars;
    // Brightest first, so the loop below opens the mask on the stars that are easiest to detect.
    std::sort(stars.begin(), stars.end(), [](const auto& a, const auto& b) { return a.peak > b.peak; });
    std::vector<std::uint8_t> mask(seq.mask.size(), 0);
    int opened = 0;
    for (const auto& star : stars) {
        if (opened == 3) break;
        // Passes over stars close to the left, top and right edges or below row 110, so that a 3 x
        // 3 patch always fits in the image.
        if (star.x < 3 || star.y < 3 || star.x > 252 || star.y > 110) continue;
        // Opens the star's nearest pixel and its eight neighbours. A star at (40.4, 20.6) is
        // centred on column 40 and row 21, which is index 21 * 256 + 40 = 5416.
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                mask[static_cast<std::size_t>((std::lround(star.y) + dy) * 256 + std::lround(star.x) + dx)] = 255;
        ++opened;
    }
    LandscapeResult r;
    runLandscapeStack(r, seq.frames, {}, mask, 0, testSettings(), {}, {});
    EXPECT_EQ(r.error, "not enough stars were detected in the masked reference");
    // The shortage is found in the reference before any frame has been recorded.
    EXPECT_TRUE(r.frames.empty());
    EXPECT_TRUE(r.report.empty());
}

TEST(LandscapeStack, OnlyTheReferenceRegisteredListsEveryFrame) {
    const auto& seq = sequence();
    ImageBuffer starless = seq.frames[1];
    // A flat image has the right size and passes the input checks, but offers no peak to detect,
    // so its catalogue is empty.
    for (float& v : starless.pixels) v = 0.08f;
    LandscapeResult r;
    runLandscapeStack(r, {seq.frames[0], starless}, {}, seq.mask, 0, testSettings(), {}, {});
    // The count is read from the result, not fixed here. The conditional avoids indexing an empty
    // list if the run failed earlier, so the test then fails with a message.
    const std::string stars = std::to_string(r.frames.empty() ? 0 : r.frames[0].catalogStars);
    const std::string expectedStart = "fewer than two frames could be registered; reference catalog = " + stars +
                                      "; frame 0 catalog = " + stars + ", matches = " + stars +
                                      ", mode = reference; frame 1 catalog = 0, matches = 0, mode = ";
    // Only the start is compared, because the text that follows the second frame's mode is left
    // open here.
    EXPECT_EQ(r.error.substr(0, expectedStart.size()), expectedStart) << r.error;
    // Unlike the earlier refusals, this one keeps the frame records, so a caller can see which
    // frame failed, but it produces neither images nor a report.
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_FALSE(r.frames[1].accepted);
    EXPECT_TRUE(r.report.empty());
    EXPECT_TRUE(r.sky.pixels.empty());
}

// The cancel predicate turns true once a given stage has been announced; every
// checkpoint then ends the run with the same text and nothing after it runs.
TEST(LandscapeStack, CancellingAtEachCheckpoint) {
    const auto& seq = sequence();
    const struct {
        const char* trigger;  // nullptr: from the start
        const char* neverReached;
    } cases[] = {
        {nullptr, "Analyze stars"},
        {"Analyze stars", "Stack sky"},
        {"Stack sky", "Stack foreground"},
        {"Stack foreground", "Blend"},
        {"Blend", "Output"},
    };
    for (const auto& c : cases) {
        // Atomic because the predicate may be asked from another thread than the one that
        // announces the stage. Without a trigger it is true before the run begins.
        std::atomic<bool> fire{c.trigger == nullptr};
        std::vector<std::string> stages;
        std::mutex lock;
        const LandscapeProgress progress = [&](int, const std::string& stage, const std::string&) {
            std::lock_guard<std::mutex> guard(lock);
            stages.push_back(stage);
            // Set while the stage is being announced and not cleared again, so whichever
            // checkpoint comes next ends the run.
            if (c.trigger != nullptr && stage == c.trigger) fire = true;
        };
        LandscapeResult r;
        runLandscapeStack(r, seq.frames, {}, seq.mask, 0, testSettings(), progress, [&] { return fire.load(); });
        const std::string name = c.trigger == nullptr ? "start" : c.trigger;
        EXPECT_EQ(r.error, "Landscape stack cancelled.") << name;
        EXPECT_TRUE(r.report.empty()) << name;
        // Each row names a stage beyond the trigger that must not be announced. After "Analyze
        // stars" that is "Stack sky", so the row leaves open whether "Align sky" was still
        // announced.
        EXPECT_EQ(std::count(stages.begin(), stages.end(), std::string(c.neverReached)), 0) << name;
        if (c.trigger != nullptr && std::string(c.trigger) == "Analyze stars") {
            // The reference's star analysis stops at the cancel: no frame is recorded, none accepted.
            EXPECT_TRUE(r.frames.empty());
        }
    }
}

}  // namespace
}  // namespace velmora::landscape
