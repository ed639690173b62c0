/*
 * Checks how a registered Light is resampled onto a canvas and how large a shared canvas must be.
 * The resampling tests build a Light with a known answer, either seeded noise or an analytic scene
 * seen through the mapping from Light to canvas pixels, then hand the same mapping to
 * materializeRegistration and inspect the result. The mapping is an affine plus a text: an empty
 * text leaves the affine alone, a serialized grid adds to it and a serialized warp replaces it.
 * The canvas tests compare the origin and size from computeUnionCanvas with values worked out by
 * hand.
 */
#include "stacking/resampling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/images.h"
#include "fixtures/random.h"
#include "registration/warp_field.h"

namespace {

using velmora::fixtures::bitIdentical;
using velmora::fixtures::filledImage;
using velmora::fixtures::Random;
using velmora::imaging::CalibrationFrame;
using velmora::imaging::ImageBuffer;
using velmora::registration::WarpField;
using velmora::stacking::Affine;
using velmora::stacking::CanvasRefusal;
using velmora::stacking::canvasAffine;
using velmora::stacking::computeUnionCanvas;
using velmora::stacking::materializeRegistration;
using velmora::stacking::Registration;
using velmora::stacking::ResidualGrid;
using velmora::stacking::sampleResidualGrid;
using velmora::stacking::serializeResidualGrid;
using velmora::stacking::UnionCanvas;

// The order is {xx, xy, yx, yy, tx, ty}: x' = a[0]*x + a[1]*y + a[4] and y' = a[2]*x + a[3]*y +
// a[5], so the translation sits in the last two places.
constexpr Affine kIdentity{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};

// The seed fixes the pixels, so two calls with equal arguments give the same image. The EXPTIME
// entry is there so that the identity test can see whether metadata survives the resampling.
ImageBuffer noiseImage(std::uint64_t width, std::uint64_t height, std::uint64_t channels, std::uint64_t seed) {
    ImageBuffer image = filledImage(width, height, channels, 0.0F, {{"EXPTIME", "30"}});
    Random random(seed);
    for (float& v : image.pixels) v = static_cast<float>(random.uniform());
    return image;
}

// A smooth scene on canvas coordinates; its range is about 0.6.
double scene(double x, double y) {
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    // The two waves add at most 0.2 and 0.1 to the middle value, so the scene stays within 0.2 and
    // 0.8. The periods are long against a pixel, which keeps the interpolation error far below the
    // limits the tests set.
    return 0.5 + 0.2 * std::sin(kTwoPi * x / 97.0) * std::cos(kTwoPi * y / 83.0) + 0.1 * std::sin(kTwoPi * (x + y) / 151.0);
}

// A Light whose pixel s shows the scene at map(s), in two channels that differ.
template <typename Map>
ImageBuffer lightOfScene(std::uint64_t width, std::uint64_t height, const Map& map) {
    ImageBuffer image = filledImage(width, height, 3, 0.0F);
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            double u = 0.0;
            double v = 0.0;
            // The map runs forward, from Light pixel to canvas position. A resampler has to go the
            // other way, from canvas pixel to Light, so an error in its inversion shows up as a
            // wrong scene value.
            map(static_cast<double>(x), static_cast<double>(y), u, v);
            const double value = scene(u, v);
            float* p = image.pixels.data() + (y * width + x) * 3;
            // The channels hold value, 1 - value and 2 * value, so swapped or mixed channels
            // cannot pass for correct ones. At a scene value of 0.3 a pixel reads 0.3, 0.7, 0.6.
            p[0] = static_cast<float>(value);
            p[1] = static_cast<float>(1.0 - value);
            p[2] = static_cast<float>(2.0 * value);
        }
    }
    return image;
}

// Largest error against the scene over the finite canvas pixels, and how many there were.
std::pair<double, std::uint64_t> sceneError(const ImageBuffer& canvas) {
    double worst = 0.0;
    std::uint64_t finite = 0;
    for (std::uint64_t y = 0; y < canvas.height; ++y) {
        for (std::uint64_t x = 0; x < canvas.width; ++x) {
            const float* p = canvas.pixels.data() + (y * canvas.width + x) * 3;
            // Uncovered pixels are NaN and have no truth to compare with. The first channel stands
            // for the whole pixel, which suits Lights from lightOfScene because their samples are
            // finite in the three channels alike. Callers must check the returned count too, since
            // a canvas without finite pixels would report an error of 0.
            if (!std::isfinite(p[0])) continue;
            ++finite;
            const double truth = scene(static_cast<double>(x), static_cast<double>(y));
            // The third channel holds twice the scene, so its error is halved to weigh the same as
            // the other two.
            worst = std::max({worst, std::fabs(p[0] - truth), std::fabs(p[1] - (1.0 - truth)),
                              std::fabs(p[2] - 2.0 * truth) / 2.0});
        }
    }
    return {worst, finite};
}

bool isNaNAt(const ImageBuffer& image, std::uint64_t x, std::uint64_t y, std::uint64_t c) {
    return std::isnan(image.pixels[(y * image.width + x) * image.channels + c]);
}

// Source and reference share one size, and the fixed seed makes repeated calls return the same
// field. The 7 x 5 nodes take 35 values per axis, drawn with a spread of 1.5 px; it is the
// interpolation between nodes that makes the field smooth.
ResidualGrid smoothGrid(std::uint64_t width, std::uint64_t height) {
    ResidualGrid grid;
    grid.sourceWidth = width;
    grid.sourceHeight = height;
    grid.referenceWidth = width;
    grid.referenceHeight = height;
    grid.columns = 7;
    grid.rows = 5;
    Random random(17);
    for (int k = 0; k < 35; ++k) {
        grid.dx.push_back(1.5 * random.normal());
        grid.dy.push_back(1.5 * random.normal());
    }
    return grid;
}

TEST(Materialize, IdentityReturnsTheFrameWholeAtAnyThreadCount) {
    for (std::uint64_t channels : {1U, 3U}) {
        const ImageBuffer light = noiseImage(97, 61, channels, channels);
        // A canvas of the Light's own size with a zero origin puts each canvas pixel exactly on a
        // Light pixel. Interpolation then has nothing to blend, and the result can be compared bit
        // for bit instead of within a tolerance.
        const ImageBuffer one = materializeRegistration(light, kIdentity, "", 97, 61, 0.0, 0.0, 1);
        EXPECT_TRUE(bitIdentical(one, light)) << channels;  // last row and column included
        EXPECT_EQ(one.metadata, light.metadata);
        const ImageBuffer many = materializeRegistration(light, kIdentity, "", 97, 61, 0.0, 0.0, 0);
        EXPECT_TRUE(bitIdentical(many, one));
    }
}

// A resampling is stopped between bands of rows, at any thread count and on
// the affine, grid and warp roads alike: a yes from any ask on throws, and a
// cancel that never says yes changes nothing.
TEST(Materialize, StopsAtEveryAskOfTheCancelAndAQuietOneChangesNothing) {
    const ImageBuffer light = noiseImage(97, 261, 3, 4);
    WarpField warp;
    warp.sourceWidth = warp.referenceWidth = warp.mesh.width = 97;
    warp.sourceHeight = warp.referenceHeight = warp.mesh.height = 261;
    // A slight shear and shift in row-major order, with the bottom row 0, 0, 1 leaving out
    // perspective. The values only have to send the work down the warp road; this test never
    // compares the image with a known scene.
    warp.homography = {1.0, 0.001, 0.4, -0.002, 1.0, 0.3, 0.0, 0.0, 1.0};
    warp.mesh.cols = 2;
    warp.mesh.rows = 2;
    warp.mesh.enabled = true;
    warp.mesh.dx = {0.1, -0.2, 0.3, 0.0};
    warp.mesh.dy = {0.0, 0.2, -0.1, 0.1};
    const std::string roads[] = {"", serializeResidualGrid(smoothGrid(97, 261)),
                                 velmora::registration::serializeWarpField(warp)};
    // An empty text means a plain affine, so a warp that failed to serialize would quietly test
    // the affine road twice.
    ASSERT_FALSE(roads[2].empty());
    for (const std::string& text : roads) {
        for (std::uint64_t threads : {1U, 0U}) {
            const Affine shift{1.0, 0.0, 0.0, 1.0, 0.3, 0.4};
            const ImageBuffer plain = materializeRegistration(light, shift, text, 97, 261, 0.0, 0.0, threads);
            // The counter is atomic because the predicate may be asked from several worker threads
            // at once.
            std::atomic<int> asks{0};
            const velmora::stacking::CancelPredicate quiet = [&] {
                ++asks;
                return false;
            };
            EXPECT_TRUE(
                bitIdentical(materializeRegistration(light, shift, text, 97, 261, 0.0, 0.0, threads, &quiet), plain))
                << text.substr(0, 20) << " threads " << threads;
            const int total = asks.load();
            // More than one ask shows that the cancel is polled during the work and not just once
            // at the start.
            ASSERT_GT(total, 1) << text.substr(0, 20);
            for (int k = 1; k <= total; ++k) {
                std::atomic<int> seen{0};
                // Says no to the first k - 1 asks and yes from then on. With k = 3 the asks return
                // false, false, true, true and so on. Staying at yes matters with several threads,
                // where another worker may be the next to ask. The last round, k = total, demands
                // that even a yes at the final ask throws.
                const velmora::stacking::CancelPredicate yes = [&] { return ++seen >= k; };
                EXPECT_THROW(materializeRegistration(light, shift, text, 97, 261, 0.0, 0.0, threads, &yes),
                             velmora::stacking::CancellationRequested)
                    << "yes from ask " << k << " of " << total;
            }
        }
    }
}

TEST(Materialize, ANonFiniteSampleSpoilsOnlyItsFourNeighboursInItsChannel) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf}) {
        ImageBuffer light = noiseImage(40, 30, 3, 5);
        // The index is (row * width + column) * channels + channel, so this spoils column 5, row 5
        // in the middle channel only.
        light.pixels[(5 * 40 + 5) * 3 + 1] = bad;
        const ImageBuffer canvas =
            materializeRegistration(light, {1.0, 0.0, 0.0, 1.0, 0.3, 0.4}, "", 40, 30, 0.0, 0.0, 1);
        std::uint64_t spoiled = 0;
        // Row 0 and column 0 are left out because the shift leaves them uncovered: canvas column 0
        // would need Light column -0.3. They would add NaN pixels that have nothing to do with the
        // bad sample.
        for (std::uint64_t y = 1; y < 30; ++y) {
            for (std::uint64_t x = 1; x < 40; ++x) {
                EXPECT_FALSE(isNaNAt(canvas, x, y, 0));
                // An infinite sample must come out as NaN and not as an infinity, so a canvas
                // value is either finite or NaN.
                EXPECT_TRUE(std::isfinite(canvas.pixels[(y * 40 + x) * 3 + 1]) || isNaNAt(canvas, x, y, 1)) << bad;
                if (isNaNAt(canvas, x, y, 1)) {
                    ++spoiled;
                    // Canvas column x reads the Light at x - 0.3. Column 5 reads 4.7, between 4
                    // and 5, and column 6 reads 5.7, between 5 and 6, so both touch the bad column
                    // 5. Rows 5 and 6 read 4.6 and 5.6 in the same way, which makes four pixels.
                    EXPECT_TRUE((x == 5 || x == 6) && (y == 5 || y == 6)) << bad << " at " << x << "," << y;
                }
            }
        }
        EXPECT_EQ(spoiled, 4U) << bad;
        EXPECT_TRUE(isNaNAt(canvas, 0, 10, 0));  // before the first column: uncovered
    }
}

TEST(Materialize, AffinePlusGridMatchesTheAnalyticScene) {
    constexpr std::uint64_t kWidth = 300;
    constexpr std::uint64_t kHeight = 240;
    const double angle = 3.0 * std::numbers::pi / 180.0;
    // A rotation by 3 degrees with a scale of 1.01, then a shift of 20 px right and 10 px up.
    const Affine affine{1.01 * std::cos(angle), -1.01 * std::sin(angle), 1.01 * std::sin(angle), 1.01 * std::cos(angle),
                        20.0, -10.0};
    const ResidualGrid grid = smoothGrid(kWidth, kHeight);
    const ImageBuffer light = lightOfScene(kWidth, kHeight, [&](double x, double y, double& u, double& v) {
        // The grid is sampled at the Light pixel, before the affine, and its offset is added after
        // it. The resampler has to keep this same convention, or the scene lands displaced.
        const auto [gx, gy] = sampleResidualGrid(grid, x, y);
        u = affine[0] * x + affine[1] * y + affine[4] + gx;
        v = affine[2] * x + affine[3] * y + affine[5] + gy;
    });
    const ImageBuffer canvas =
        materializeRegistration(light, affine, serializeResidualGrid(grid), 340, 260, 0.0, 0.0, 0);
    const auto [worst, finite] = sceneError(canvas);
    // At least nine tenths of the Light's 72000 pixels must reach the canvas; without this a
    // nearly empty result would pass the error check below.
    EXPECT_GT(finite, kWidth * kHeight * 9 / 10);
    EXPECT_LT(worst, 1e-3 * 0.6);
    EXPECT_FALSE(isNaNAt(canvas, 170, 130, 0));  // well inside
    // Taken back through the affine alone, this corner lands near Light column 316, well past the
    // last column 299.
    EXPECT_TRUE(isNaNAt(canvas, 339, 0, 0));     // outside the rotated Light

    // Without the grid the same Light lands up to a few pixels off.
    const auto [affineOnly, unused] = sceneError(materializeRegistration(light, affine, "", 340, 260, 0.0, 0.0, 0));
    // Proves that the grid matters here: if the affine alone came close to the scene, the tight
    // limit above would say nothing about the grid.
    EXPECT_GT(affineOnly, 0.02);
}

// Mono and RGB Lights take different row loops; each channel of an RGB Light
// must come out as that plane alone would, non-finite samples included.
TEST(Materialize, MonoThroughAGridMatchesEachChannelOfAnRgbLight) {
    constexpr std::uint64_t kWidth = 150;
    constexpr std::uint64_t kHeight = 90;
    constexpr std::uint64_t kCanvasWidth = 171;  // not a whole number of pixel blocks
    constexpr std::uint64_t kCanvasHeight = 97;
    const double angle = 2.0 * std::numbers::pi / 180.0;
    const Affine affine{std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle), 9.5, 3.25};
    const std::string text = serializeResidualGrid(smoothGrid(kWidth, kHeight));
    constexpr float kInf = std::numeric_limits<float>::infinity();
    std::vector<ImageBuffer> planes;
    ImageBuffer rgb = filledImage(kWidth, kHeight, 3, 0.0F);
    for (std::uint64_t c = 0; c < 3; ++c) {
        planes.push_back(noiseImage(kWidth, kHeight, 1, 10 + c));
        // Two bad places lie in different rows. At column 60, row 40 the planes hold NaN,
        // +infinity and +infinity; at column 90, row 41 only the last one holds -infinity. A bad
        // sample that leaks into a neighbouring channel therefore shows up as a mismatch.
        planes.back().pixels[40 * kWidth + 60] = c == 0 ? std::numeric_limits<float>::quiet_NaN() : kInf;
        planes.back().pixels[(41 * kWidth + 90)] = c == 2 ? -kInf : 0.25F;
        for (std::uint64_t i = 0; i < kWidth * kHeight; ++i) rgb.pixels[i * 3 + c] = planes.back().pixels[i];
    }
    for (const std::uint64_t threads : {std::uint64_t{1}, std::uint64_t{0}}) {
        const ImageBuffer colour = materializeRegistration(rgb, affine, text, kCanvasWidth, kCanvasHeight, 0.0, 0.0, threads);
        for (std::uint64_t c = 0; c < 3; ++c) {
            const ImageBuffer mono =
                materializeRegistration(planes[c], affine, text, kCanvasWidth, kCanvasHeight, 0.0, 0.0, threads);
            ASSERT_EQ(mono.pixels.size(), kCanvasWidth * kCanvasHeight);
            std::uint64_t mismatches = 0;
            std::uint64_t finite = 0;
            std::uint64_t nan = 0;
            for (std::uint64_t i = 0; i < kCanvasWidth * kCanvasHeight; ++i) {
                const float m = mono.pixels[i];
                const float k = colour.pixels[i * 3 + c];
                // Finite values must agree to the bit, which also tells 0 from -0. Two NaNs count
                // as equal whatever their bits, since the row loops may produce different NaN
                // patterns.
                if (std::memcmp(&m, &k, sizeof m) != 0 && !(std::isnan(m) && std::isnan(k))) ++mismatches;
                finite += std::isfinite(m) ? 1 : 0;
                nan += std::isnan(m) ? 1 : 0;
            }
            EXPECT_EQ(mismatches, 0U) << "channel " << c << ", threads " << threads;
            // Covered and uncovered canvas both, and the spoiled neighbours of the bad samples.
            EXPECT_GT(finite, kWidth * kHeight * 8 / 10);
            // The canvas has 16587 pixels and the Light 13500, so at least half of the 3087
            // surplus pixels must be NaN.
            EXPECT_GT(nan, (kCanvasWidth * kCanvasHeight - kWidth * kHeight) / 2);
        }
    }
}

TEST(Materialize, WarpFieldMatchesTheAnalyticScene) {
    constexpr std::uint64_t kWidth = 280;
    constexpr std::uint64_t kHeight = 200;
    WarpField warp;
    warp.sourceWidth = kWidth;
    warp.sourceHeight = kHeight;
    warp.referenceWidth = kWidth;
    warp.referenceHeight = kHeight;
    // The third row has small non-zero terms, so the mapping has true perspective and cannot be
    // matched by an affine.
    warp.homography = {1.02, 0.03, 6.0, -0.02, 0.99, -4.0, 2e-5, -1e-5, 1.0};
    warp.mesh.width = kWidth;
    warp.mesh.height = kHeight;
    warp.mesh.cols = 5;
    warp.mesh.rows = 4;
    warp.mesh.enabled = true;
    Random random(3);
    for (int k = 0; k < 20; ++k) {
        warp.mesh.dx.push_back(random.normal());
        warp.mesh.dy.push_back(random.normal());
    }
    const std::string text = velmora::registration::serializeWarpField(warp);
    ASSERT_FALSE(text.empty());
    constexpr double kOriginX = 7.0;
    constexpr double kOriginY = 3.0;
    const ImageBuffer light = lightOfScene(kWidth, kHeight, [&](double x, double y, double& u, double& v) {
        ASSERT_TRUE(velmora::registration::warpPoint(warp, x, y, u, v));
        // warpPoint gives reference coordinates, while the scene is defined on the canvas. The
        // origin is the canvas position of the reference's pixel (0, 0), so it is added here and
        // passed to the resampler as well.
        u += kOriginX;
        v += kOriginY;
    });
    // The warp ignores the affine, which only has to be regular.
    const ImageBuffer canvas = materializeRegistration(light, kIdentity, text, 300, 220, kOriginX, kOriginY, 0);
    const auto [worst, finite] = sceneError(canvas);
    EXPECT_GT(finite, kWidth * kHeight * 9 / 10);
    EXPECT_LT(worst, 1e-3 * 0.6);
}

TEST(Materialize, SingularAffineGivesAnAllNaNImageAndBadSizesAreRefused) {
    const ImageBuffer light = noiseImage(20, 10, 1, 1);
    // The first affine has determinant 1*1 - 1*1 = 0 and the second contains a NaN. Neither can be
    // inverted, and this is answered with an image of the requested size and not with an
    // exception.
    for (const Affine& affine : {Affine{1, 1, 1, 1, 0, 0}, Affine{std::nan(""), 0, 0, 1, 0, 0}}) {
        const ImageBuffer canvas = materializeRegistration(light, affine, "", 25, 12, 0.0, 0.0, 0);
        EXPECT_EQ(canvas.width, 25U);
        for (float v : canvas.pixels) EXPECT_TRUE(std::isnan(v));
    }
    // A non-finite translation moves everything off the Light.
    for (float v : materializeRegistration(light, {1, 0, 0, 1, INFINITY, 0}, "", 25, 12, 0.0, 0.0, 0).pixels) {
        EXPECT_TRUE(std::isnan(v));
    }
    EXPECT_THROW(materializeRegistration(ImageBuffer{}, kIdentity, "", 25, 12, 0.0, 0.0, 0), std::invalid_argument);
    EXPECT_THROW(materializeRegistration(light, kIdentity, "", 0, 12, 0.0, 0.0, 0), std::invalid_argument);
    // 2^40 times 2^40 is 2^80, which wraps to 0 in 64 bits. The size must be refused before such a
    // product is used for an allocation.
    EXPECT_THROW(materializeRegistration(light, kIdentity, "", std::uint64_t{1} << 40, std::uint64_t{1} << 40, 0.0,
                                         0.0, 0),
                 std::invalid_argument);
}

// A registration counts towards the canvas only when it is both valid and accepted, so both flags
// are set here and the tests clear one of them where a Light has to be left out.
Registration shifted(double dx, double dy) {
    Registration registration;
    registration.dx = dx;
    registration.dy = dy;
    registration.valid = true;
    registration.accepted = true;
    return registration;
}

TEST(UnionCanvas, GrowsToHoldEveryAcceptedLight) {
    std::vector<CalibrationFrame> lights(4);
    for (CalibrationFrame& light : lights) light.image = filledImage(200, 100, 1, 0.5F);
    std::vector<Registration> registrations{shifted(0.0, 0.0), shifted(-10.5, 3.0), shifted(500.0, 0.0),
                                            shifted(0.0, -70.0)};
    // If they counted, the shift of 500 would widen the canvas to the right and the shift of -70
    // would raise originY to 70, so the numbers below would change.
    registrations[2].valid = false;      // not registered
    registrations[3].accepted = false;   // not selected

    const UnionCanvas alone = computeUnionCanvas({lights[0]}, {registrations[0]});
    EXPECT_EQ(alone.width, 200U);
    EXPECT_EQ(alone.height, 100U);
    EXPECT_EQ(alone.originX, 0.0);
    EXPECT_EQ(alone.originY, 0.0);

    const UnionCanvas canvas = computeUnionCanvas(lights, registrations);
    // The second Light starts at x = -10.5. The origin is rounded up to the whole pixel 11, so the
    // width becomes 11 + 200 = 211. In y that Light runs 3 px past the first one, giving 100 + 3 =
    // 103 with no origin shift.
    EXPECT_EQ(canvas.originX, 11.0);
    EXPECT_EQ(canvas.width, 211U);
    EXPECT_EQ(canvas.originY, 0.0);
    EXPECT_EQ(canvas.height, 103U);
    const Affine onCanvas = canvasAffine(registrations[1], canvas);
    // Moving to the canvas only adds the origin to the translation: -10.5 + 11 = 0.5.
    EXPECT_EQ(onCanvas[4], 0.5);
    EXPECT_EQ(onCanvas[5], 3.0);
    EXPECT_EQ(computeUnionCanvas({}, {}).width, 0U);

    // A grid stored with the registration moves its corners too.
    ResidualGrid grid = smoothGrid(200, 100);
    // A constant field moves the whole Light by -4 px although its affine is the identity, so the
    // origin has to become 4.
    grid.dx.assign(35, -4.0);
    grid.dy.assign(35, 0.0);
    std::vector<Registration> withGrid{shifted(0.0, 0.0), shifted(0.0, 0.0)};
    withGrid[1].transformText = serializeResidualGrid(grid);
    EXPECT_EQ(computeUnionCanvas({lights[0], lights[1]}, withGrid).originX, 4.0);
}

TEST(UnionCanvas, FollowsAWarpAndRefusesALightBeyondTheCap) {
    std::vector<CalibrationFrame> lights(3);
    for (CalibrationFrame& light : lights) light.image = filledImage(200, 100, 1, 0.5F);
    WarpField warp;
    warp.sourceWidth = 200;
    warp.sourceHeight = 100;
    warp.referenceWidth = 200;
    warp.referenceHeight = 100;
    // A pure translation by -30 in x and +20 in y. The origin becomes 30, the width 200 + 30 = 230
    // and the height 100 + 20 = 120.
    warp.homography = {1.0, 0.0, -30.0, 0.0, 1.0, 20.0, 0.0, 0.0, 1.0};
    std::vector<Registration> registrations{shifted(0.0, 0.0), shifted(0.0, 0.0), shifted(700.0, 0.0)};
    registrations[1].transformText = velmora::registration::serializeWarpField(warp);  // the affine is ignored
    std::vector<CanvasRefusal> refusals;
    const UnionCanvas canvas = computeUnionCanvas(lights, registrations, &refusals);
    EXPECT_EQ(canvas.originX, 30.0);
    // The refused Light leaves no trace in the size; only the first two count.
    EXPECT_EQ(canvas.width, 230U);
    EXPECT_EQ(canvas.height, 120U);
    ASSERT_EQ(refusals.size(), 1U);  // 900 px would exceed 4 x 200
    EXPECT_EQ(refusals[0].index, 2U);
    // The index counts from 0 but the message counts from 1, so index 2 is reported as Light 3.
    EXPECT_NE(refusals[0].message.find("Light 3 was excluded"), std::string::npos);

    registrations[2].dx = 560.0;  // 790 px wide with the warped Light: within the cap
    // Emptied so that the last check sees only what the second call reports.
    refusals.clear();
    EXPECT_EQ(computeUnionCanvas(lights, registrations, &refusals).width, 790U);
    EXPECT_TRUE(refusals.empty());
}

}  // namespace
