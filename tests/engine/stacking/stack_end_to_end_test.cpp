#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/float_field.h"
#include "run_harness.h"
#include "stacking/normalization.h"

namespace {

using velmora::fixtures::FieldStar;
using velmora::imaging::ImageBuffer;
using velmora::stacking::metadataDouble;
using velmora::testing::StackRun;

constexpr std::uint64_t kWidth = 320;
constexpr std::uint64_t kHeight = 240;
constexpr double kSky = 0.1;
constexpr double kNoise = 0.01;
constexpr float kStreak = 0.3F;
constexpr std::size_t kStreakLight = 3;

struct Shift {
    int dx;
    int dy;
};

// Light k's pixel (x, y) shows reference point (x + dx, y + dy).
const std::vector<Shift> kShifts{{0, 0}, {3, -2}, {-4, 1}, {5, 4}, {-2, -5}, {1, 3}, {-6, 2}, {4, -3}};

// Where the streak of the streak Light runs, in its own pixels: rows 100 to 102.
bool onStreak(std::uint64_t y) { return y >= 100 && y <= 102; }

std::vector<FieldStar> referenceStars() {
    return velmora::fixtures::scatterStars(150, kWidth + 20, kHeight + 20, 0.0, 10.0, 3.0, 0.05, 0.6, 17);
}

// Noisy frames of one star field under whole-pixel shifts, a satellite streak
// across one of them: the stack must find the scene again, with the noise
// down by about the square root of the frame count and the streak rejected.
TEST(StackEndToEnd, NoisyShiftedFramesStackNearTheTruthAndRejectAStreak) {
    std::vector<FieldStar> stars = referenceStars();
    for (FieldStar& star : stars) {
        star.x -= 10.0;
        star.y -= 10.0;
    }
    StackRun run;
    run.settings.lightsCalibrated = true;
    run.settings.integrationMethod = 1;  // average with sigma clipping
    run.settings.qualityKeepPercent = 100;
    for (std::size_t k = 0; k < kShifts.size(); ++k) {
        std::vector<FieldStar> seen = stars;
        for (FieldStar& star : seen) {
            star.x -= kShifts[k].dx;
            star.y -= kShifts[k].dy;
        }
        velmora::fixtures::FloatFieldOptions options;
        options.width = kWidth;
        options.height = kHeight;
        options.sky = kSky;
        options.noiseSigma = kNoise;
        options.seed = 40 + k;
        ImageBuffer image = velmora::fixtures::renderFloatField(options, seen);
        if (k == kStreakLight) {
            for (std::uint64_t y = 0; y < kHeight; ++y) {
                for (std::uint64_t x = 0; x < kWidth && onStreak(y); ++x) image.pixels[y * kWidth + x] += kStreak;
            }
        }
        run.lights.push_back({std::move(image), 0, 60.0});
    }

    const auto result = run.run();
    ASSERT_EQ(result.error, "");
    ASSERT_TRUE(result.integrated.isValid());
    ASSERT_EQ(result.registrations.size(), kShifts.size());
    for (std::size_t k = 0; k < kShifts.size(); ++k) {
        EXPECT_TRUE(result.registrations[k].valid && result.registrations[k].accepted) << k;
        EXPECT_NEAR(result.registrations[k].dx, kShifts[k].dx, 0.1) << k;
        EXPECT_NEAR(result.registrations[k].dy, kShifts[k].dy, 0.1) << k;
    }
    double originX = -1.0;
    double originY = -1.0;
    for (const auto& artifact : run.persisted) {
        if (artifact.kind != "Normalized") continue;
        ImageBuffer keys;
        keys.metadata = artifact.metadata;
        originX = metadataDouble(keys, "VLCANVX", -1.0);
        originY = metadataDouble(keys, "VLCANVY", -1.0);
    }
    // Light 7 reaches 6 px left of the reference, Light 5 5 px above it (a pixel
    // more when the solved shift lands a hair beyond the whole pixel).
    ASSERT_TRUE(originX == 6.0 || originX == 7.0) << originX;
    ASSERT_TRUE(originY == 5.0 || originY == 6.0) << originY;
    velmora::fixtures::FloatFieldOptions noiseless;
    noiseless.width = kWidth;
    noiseless.height = kHeight;
    noiseless.sky = kSky;
    const ImageBuffer scene = velmora::fixtures::renderFloatField(noiseless, stars);

    // Sky pixels that every Light covers, away from the border of the overlap.
    const ImageBuffer& stack = result.integrated;
    double squares = 0.0;
    std::size_t skyPixels = 0;
    double streakResidue = 0.0;
    std::size_t streakPixels = 0;
    const Shift streakShift = kShifts[kStreakLight];
    for (std::uint64_t y = 10; y + 10 < kHeight; ++y) {
        for (std::uint64_t x = 10; x + 10 < kWidth; ++x) {
            const double rx = static_cast<double>(x);
            const double ry = static_cast<double>(y);
            const double value = stack.pixels[static_cast<std::size_t>((ry + originY) * static_cast<double>(stack.width) +
                                                                       rx + originX)];
            const double truth = scene.pixels[y * kWidth + x];
            const double residual = value - truth;
            const double streakRow = ry - streakShift.dy;
            if (streakRow >= 0.0 && onStreak(static_cast<std::uint64_t>(streakRow))) {
                streakResidue += residual;
                ++streakPixels;
            } else if (truth - kSky < 0.2 * kNoise) {
                squares += residual * residual;
                ++skyPixels;
            }
        }
    }
    ASSERT_GT(skyPixels, 20000U);
    const double expected = kNoise / std::sqrt(static_cast<double>(kShifts.size()));
    const double rms = std::sqrt(squares / static_cast<double>(skyPixels));
    EXPECT_GT(rms, 0.8 * expected);
    EXPECT_LT(rms, 1.25 * expected);
    // Kept, the streak would leave kStreak / 8 = 0.0375 on its rows.
    ASSERT_GT(streakPixels, 500U);
    EXPECT_LT(std::abs(streakResidue / static_cast<double>(streakPixels)), expected);
}

struct Stacked {
    velmora::stacking::Result result;
    double originX = -1.0;  // where the reference's pixel (0, 0) lies on the canvas
    double originY = -1.0;
};

// The shifted set without a streak, its second half turned by `turn` degrees
// about the frame centre, as a meridian flip leaves it.
Stacked stackShiftedSet(std::uint64_t channels, double turn, std::uint64_t maxThreads = 0) {
    std::vector<FieldStar> stars = referenceStars();
    for (FieldStar& star : stars) {
        star.x -= 10.0;
        star.y -= 10.0;
    }
    StackRun run;
    run.settings.lightsCalibrated = true;
    run.settings.integrationMethod = 1;
    run.settings.qualityKeepPercent = 100;
    run.settings.maxThreads = maxThreads;
    for (std::size_t k = 0; k < kShifts.size(); ++k) {
        std::vector<FieldStar> seen = stars;
        for (FieldStar& star : seen) {
            star.x -= kShifts[k].dx;
            star.y -= kShifts[k].dy;
        }
        if (k >= kShifts.size() / 2) seen = velmora::fixtures::turnField(std::move(seen), turn, kWidth, kHeight);
        velmora::fixtures::FloatFieldOptions options;
        options.width = kWidth;
        options.height = kHeight;
        options.channels = channels;
        options.sky = kSky;
        options.noiseSigma = kNoise;
        options.seed = 40 + k;
        run.lights.push_back({velmora::fixtures::renderFloatField(options, seen), 0, 60.0});
    }
    Stacked stacked;
    stacked.result = run.run();
    for (const auto& artifact : run.persisted) {
        if (artifact.kind != "Normalized") continue;
        ImageBuffer keys;
        keys.metadata = artifact.metadata;
        stacked.originX = metadataDouble(keys, "VLCANVX", -1.0);
        stacked.originY = metadataDouble(keys, "VLCANVY", -1.0);
    }
    return stacked;
}

// Half the Lights turned by a meridian flip: every Light registers, and the
// stack is the unturned set's to within the noise of the stack, in mono and
// in colour. Losing the turned half would leave the noise 1.41 times higher;
// a turned Light put down a hair off would smear every star.
TEST(StackEndToEnd, MeridianFlippedHalfStacksLikeTheUnturnedSet) {
    for (const std::uint64_t channels : {std::uint64_t{1}, std::uint64_t{3}}) {
        SCOPED_TRACE(channels);
        const Stacked plain = stackShiftedSet(channels, 0.0);
        const Stacked flipped = stackShiftedSet(channels, 180.0);
        ASSERT_EQ(plain.result.error, "");
        ASSERT_EQ(flipped.result.error, "");
        ASSERT_TRUE(flipped.result.integrated.isValid());
        ASSERT_EQ(flipped.result.integrated.channels, channels);
        for (std::size_t k = 0; k < kShifts.size(); ++k) {
            const auto& r = flipped.result.registrations[k];
            EXPECT_TRUE(r.valid && r.accepted) << k;
            EXPECT_NEAR(std::abs(r.rotationDegrees), k >= kShifts.size() / 2 ? 180.0 : 0.0, 0.05) << k;
        }
        ASSERT_GE(plain.originX, 0.0);
        ASSERT_GE(flipped.originX, 0.0);
        const ImageBuffer& a = plain.result.integrated;
        const ImageBuffer& b = flipped.result.integrated;
        velmora::fixtures::FloatFieldOptions noiseless;
        noiseless.width = kWidth;
        noiseless.height = kHeight;
        noiseless.sky = kSky;
        std::vector<FieldStar> stars = referenceStars();
        for (FieldStar& star : stars) {
            star.x -= 10.0;
            star.y -= 10.0;
        }
        const ImageBuffer scene = velmora::fixtures::renderFloatField(noiseless, stars);
        const auto at = [channels](const ImageBuffer& image, double originX, double originY, std::uint64_t x,
                                   std::uint64_t y, std::uint64_t c) {
            const auto cx = static_cast<std::uint64_t>(static_cast<double>(x) + originX);
            const auto cy = static_cast<std::uint64_t>(static_cast<double>(y) + originY);
            return static_cast<double>(image.pixels[(cy * image.width + cx) * channels + c]);
        };
        double differences = 0.0;
        double skySquares = 0.0;
        std::size_t pixels = 0;
        std::size_t skyPixels = 0;
        for (std::uint64_t y = 10; y + 10 < kHeight; ++y) {
            for (std::uint64_t x = 10; x + 10 < kWidth; ++x) {
                for (std::uint64_t c = 0; c < channels; ++c) {
                    const double turned = at(b, flipped.originX, flipped.originY, x, y, c);
                    const double d = turned - at(a, plain.originX, plain.originY, x, y, c);
                    differences += d * d;
                    ++pixels;
                    const double truth = scene.pixels[y * kWidth + x];
                    if (truth - kSky < 0.2 * kNoise) {
                        skySquares += (turned - truth) * (turned - truth);
                        ++skyPixels;
                    }
                }
            }
        }
        ASSERT_GT(skyPixels, 20000U * channels);
        // Each stack holds noise / sqrt(8); the two share the unturned half's
        // noise, so they differ by the turned halves' noise alone: noise / sqrt(8) again.
        const double expected = kNoise / std::sqrt(static_cast<double>(kShifts.size()));
        const double skyRms = std::sqrt(skySquares / static_cast<double>(skyPixels));
        EXPECT_GT(skyRms, 0.8 * expected);
        EXPECT_LT(skyRms, 1.25 * expected);
        EXPECT_LT(std::sqrt(differences / static_cast<double>(pixels)), 1.25 * expected);
    }
}

// Small Lights are analysed side by side, as many at once as there are
// threads, and turned ones solved rotation-free first: none of it may change
// the stack, bit for bit, or any Light's registration.
TEST(StackEndToEnd, TurnedSetStacksTheSameAtAnyThreadCount) {
    const Stacked one = stackShiftedSet(1, 180.0, 1);
    ASSERT_EQ(one.result.error, "");
    ASSERT_TRUE(one.result.integrated.isValid());
    for (const std::uint64_t threads : {std::uint64_t{3}, std::uint64_t{0}}) {
        SCOPED_TRACE(threads);
        const Stacked other = stackShiftedSet(1, 180.0, threads);
        ASSERT_EQ(other.result.error, "");
        // Bit for bit: uncovered canvas pixels are NaN, which no == would match.
        const auto& pixelsA = one.result.integrated.pixels;
        const auto& pixelsB = other.result.integrated.pixels;
        ASSERT_EQ(pixelsA.size(), pixelsB.size());
        EXPECT_EQ(std::memcmp(pixelsA.data(), pixelsB.data(), pixelsA.size() * sizeof(float)), 0);
        ASSERT_EQ(other.result.registrations.size(), one.result.registrations.size());
        for (std::size_t k = 0; k < one.result.registrations.size(); ++k) {
            const auto& a = one.result.registrations[k];
            const auto& b = other.result.registrations[k];
            EXPECT_TRUE(a.accepted && b.accepted) << k;
            EXPECT_EQ(a.dx, b.dx) << k;
            EXPECT_EQ(a.dy, b.dy) << k;
            EXPECT_EQ(a.rotationDegrees, b.rotationDegrees) << k;
            EXPECT_EQ(a.mode, b.mode) << k;
        }
    }
}

}  // namespace

namespace {

// Lights between whole pixels (resampling smooths their noise), the second
// half under another sky: brighter or dimmer by `gain` and shifted by
// `skyShift` per channel, as a second night or a moonrise leaves them.
struct NightCase {
    const char* name;
    std::uint64_t channels;
    double gain;
    std::vector<double> skyShift;  // per channel
};

const std::vector<std::array<double, 2>> kFractionalShifts{{0.0, 0.0}, {2.5, -1.5},  {-3.5, 0.5},
                                                           {4.5, 3.5}, {-1.5, -4.5}, {0.5, 2.5}};

// The median of channel c over the sky (truth within a fifth of the noise of
// the sky) that every Light covers, in the stack.
double stackSky(const ImageBuffer& stack, const ImageBuffer& scene, const Stacked& at, std::uint64_t c) {
    std::vector<float> values;
    for (std::uint64_t y = 10; y + 10 < kHeight; ++y) {
        for (std::uint64_t x = 10; x + 10 < kWidth; ++x) {
            if (scene.pixels[y * kWidth + x] - kSky >= 0.2 * kNoise) continue;
            const auto cx = static_cast<std::uint64_t>(static_cast<double>(x) + at.originX);
            const auto cy = static_cast<std::uint64_t>(static_cast<double>(y) + at.originY);
            values.push_back(stack.pixels[(cy * stack.width + cx) * stack.channels + c]);
        }
    }
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The flux above the local sky of a star at (x, y) of the reference, channel c:
// the sum over a box of 4 FWHM less the box's edge median.
double stackFlux(const ImageBuffer& stack, const Stacked& at, double x, double y, std::uint64_t c) {
    const auto cx = static_cast<std::int64_t>(std::lround(x + at.originX));
    const auto cy = static_cast<std::int64_t>(std::lround(y + at.originY));
    constexpr std::int64_t kHalf = 7;
    std::vector<float> edge;
    double sum = 0.0;
    for (std::int64_t v = cy - kHalf; v <= cy + kHalf; ++v) {
        for (std::int64_t u = cx - kHalf; u <= cx + kHalf; ++u) {
            const float value =
                stack.pixels[(static_cast<std::uint64_t>(v) * stack.width + static_cast<std::uint64_t>(u)) *
                                 stack.channels +
                             c];
            sum += value;
            if (std::abs(v - cy) == kHalf || std::abs(u - cx) == kHalf) edge.push_back(value);
        }
    }
    std::nth_element(edge.begin(), edge.begin() + static_cast<std::ptrdiff_t>(edge.size() / 2), edge.end());
    return sum - static_cast<double>(edge[edge.size() / 2]) * static_cast<double>((2 * kHalf + 1) * (2 * kHalf + 1));
}

}  // namespace

// The stack keeps the reference Light's sky in every channel and the stars'
// flux: a sky colour matched by one luminance figure shifts each channel by
// its difference from the mean, and a scale matched on noise the resampling
// smoothed brightens every star of a shifted Light.
TEST(StackEndToEnd, SkyPerChannelAndStarFluxHoldAcrossNights) {
    const std::vector<NightCase> cases{
        {"mono", 1, 0.8, {0.0076}},
        {"colour, one night", 3, 1.0, {0.0, 0.0, 0.0}},
        {"colour, two nights", 3, 0.85, {0.0076, -0.0046, 0.0031}},
    };
    std::vector<FieldStar> stars = referenceStars();
    for (FieldStar& star : stars) {
        star.x -= 10.0;
        star.y -= 10.0;
    }
    velmora::fixtures::FloatFieldOptions noiseless;
    noiseless.width = kWidth;
    noiseless.height = kHeight;
    noiseless.sky = kSky;
    const ImageBuffer scene = velmora::fixtures::renderFloatField(noiseless, stars);
    for (const NightCase& night : cases) {
        SCOPED_TRACE(night.name);
        StackRun run;
        run.settings.lightsCalibrated = true;
        run.settings.integrationMethod = 5;  // a plain average: what is measured is the normalization
        run.settings.qualityKeepPercent = 100;
        for (std::size_t k = 0; k < kFractionalShifts.size(); ++k) {
            std::vector<FieldStar> seen = stars;
            for (FieldStar& star : seen) {
                star.x -= kFractionalShifts[k][0];
                star.y -= kFractionalShifts[k][1];
            }
            velmora::fixtures::FloatFieldOptions options = noiseless;
            options.channels = night.channels;
            options.noiseSigma = kNoise;
            options.seed = 60 + k;
            ImageBuffer image = velmora::fixtures::renderFloatField(options, seen);
            if (k >= kFractionalShifts.size() / 2) {
                for (std::size_t i = 0; i < image.pixels.size(); ++i) {
                    const double shifted = night.gain * image.pixels[i] + night.skyShift[i % night.channels];
                    image.pixels[i] = static_cast<float>(shifted);
                }
            }
            run.lights.push_back({std::move(image), 0, 60.0});
        }
        Stacked stacked;
        stacked.result = run.run();
        for (const auto& artifact : run.persisted) {
            if (artifact.kind != "Normalized") continue;
            ImageBuffer keys;
            keys.metadata = artifact.metadata;
            stacked.originX = metadataDouble(keys, "VLCANVX", -1.0);
            stacked.originY = metadataDouble(keys, "VLCANVY", -1.0);
        }
        ASSERT_EQ(stacked.result.error, "");
        ASSERT_GE(stacked.originX, 0.0);
        const ImageBuffer& stack = stacked.result.integrated;
        ASSERT_EQ(stack.channels, night.channels);
        for (std::uint64_t c = 0; c < night.channels; ++c) {
            // 20 ADU of a 16-bit Light; the luminance match leaves 60 to 350.
            EXPECT_NEAR(stackSky(stack, scene, stacked, c), kSky, 3e-4) << c;
            std::vector<double> ratios;
            for (const FieldStar& star : stars) {
                if (star.peak < 0.3 || star.x < 12 || star.y < 12 || star.x > kWidth - 13 || star.y > kHeight - 13) {
                    continue;
                }
                const double sigma = star.fwhm / 2.3548;
                const double truth = star.peak * 2.0 * 3.14159265358979 * sigma * sigma;
                ratios.push_back(stackFlux(stack, stacked, star.x, star.y, c) / truth);
            }
            ASSERT_GE(ratios.size(), 5U);
            std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2),
                             ratios.end());
            EXPECT_NEAR(ratios[ratios.size() / 2], 1.0, 0.02) << c;
        }
    }
}
