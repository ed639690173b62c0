// The detector's noise estimate on noisy and clipped 8-bit frames, and what it
// lets through: the thresholds scale with it, so an estimate that shrinks
// with the noise lets noise peaks in by the thousand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/random.h"
#include "fixtures/star_field.h"
#include "stardetection/detector.h"

namespace {

using velmora::fixtures::FieldOptions;
using velmora::fixtures::Random;
using velmora::fixtures::ScatterOptions;
using velmora::stardetection::DetectionResult;
using velmora::stardetection::DetectStars;
using velmora::stardetection::Settings;

constexpr std::int32_t kWidth = 1200;
constexpr std::int32_t kHeight = 1000;
constexpr double kMegapixels = kWidth * kHeight / 1e6;
// Noise stars that flat noise may leave per 24 megapixels, whatever its level.
constexpr double kNoiseStarsPer24Mp = 450.0;

DetectionResult detect(const std::vector<std::uint8_t>& rgb, std::int32_t width, std::int32_t height) {
    Settings settings;
    settings.catalogOnly = true;
    DetectionResult result;
    DetectStars(result, rgb.data(), width, height, settings, {});
    return result;
}

// Grey 8-bit Gaussian noise of sigma levels around level 110.
std::vector<std::uint8_t> flatNoise(double sigma, std::uint64_t seed) {
    Random random(seed);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        const double v = std::clamp(std::round(110.0 + sigma * random.normal()), 0.0, 255.0);
        rgb[i] = rgb[i + 1] = rgb[i + 2] = static_cast<std::uint8_t>(v);
    }
    return rgb;
}

// With the estimate the fixed background cut gave, 4,000 to 85,000 noise
// stars per 24 megapixels passed the gates; with the estimate right but the
// minimum peak judged on the smoothed clipped residual, about a thousand.
TEST(NoiseEstimate, HoldsOnFlatNoiseAtAnyLevel) {
    for (const double sigma : {4.0, 8.0, 13.6, 18.0, 28.0}) {
        const DetectionResult r = detect(flatNoise(sigma, 17), kWidth, kHeight);
        EXPECT_NEAR(r.estimatedNoise * 255.0, sigma, 0.1 * sigma) << "sigma " << sigma;
        EXPECT_LE(static_cast<double>(r.totalStars), kNoiseStarsPer24Mp * kMegapixels / 24.0) << "sigma " << sigma;
    }
}

// The thresholds are multiples of the noise estimate, so on the same noise
// scaled to another level the same peaks pass. The plain median of 8-bit
// differences moved in whole levels, several percent at these levels, and
// the count of noise peaks followed that step by a factor of two and more.
TEST(NoiseEstimate, NoisePeaksDoNotDependOnTheNoiseLevel) {
    std::vector<double> counts;
    for (const double sigma : {6.0, 17.0, 26.0}) {
        const DetectionResult r = detect(flatNoise(sigma, 23), kWidth, kHeight);
        EXPECT_NEAR(r.estimatedNoise * 255.0, sigma, 0.025 * sigma) << "sigma " << sigma;
        counts.push_back(static_cast<double>(r.totalStars));
    }
    const auto [fewest, most] = std::minmax_element(counts.begin(), counts.end());
    ASSERT_GT(*fewest, 0.0);
    EXPECT_LE(*most / *fewest, 1.25) << *fewest << " to " << *most;
}

// A star field whose black point was set above the sky over half the frame:
// the sky runs from 40 levels below black at the left to 40 above at the
// right, with noise of 8 levels. Half the pixels are black and a pair of them
// differs by 0; the pixels just above black are the upper half of their noise.
TEST(NoiseEstimate, HalfClippedSkyKeepsItsStarsAndFewOthers) {
    constexpr double kSigma = 8.0;
    FieldOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.background = 0.0;
    options.noiseSigma = kSigma / 255.0;
    options.seed = 4;
    ScatterOptions scatter;
    scatter.count = 120;
    scatter.peakMin = 60.0 / 255.0;  // above the deepest clipped sky
    scatter.peakMax = 0.8;
    scatter.seed = 5;
    velmora::fixtures::StarField field = velmora::fixtures::makeStarField(options, scatter);
    for (std::uint64_t y = 0; y < options.height; ++y) {
        for (std::uint64_t x = 0; x < options.width; ++x) {
            const auto sky = static_cast<float>((static_cast<double>(x) / (kWidth - 1) - 0.5) * 80.0 / 255.0);
            float* p = field.image.pixels.data() + 3 * (y * options.width + x);
            for (int c = 0; c < 3; ++c) p[c] += sky;
        }
    }
    const DetectionResult r = detect(velmora::fixtures::toRgb8(field.image), kWidth, kHeight);

    EXPECT_NEAR(r.estimatedNoise * 255.0, kSigma, 0.1 * kSigma);
    std::size_t found = 0;
    for (const auto& truth : field.stars) {
        const bool seen = std::any_of(r.stars.begin(), r.stars.end(),
                                      [&](const auto& s) { return std::hypot(s.x - truth.x, s.y - truth.y) <= 1.5; });
        if (seen) ++found;
    }
    EXPECT_GE(found, field.stars.size() * 95 / 100);
    // Others: the noise peaks of the lit half, as on flat noise.
    EXPECT_LE(r.totalStars - found, kNoiseStarsPer24Mp * kMegapixels / 24.0);
}

// Unit-variance noise shared by neighbouring pixels, as debayering and
// registration leave it: white noise averaged over a 2 x 2 box, or weighted
// (1, 2, 1) x (1, 2, 1) / 16, and scaled back to unit spread.
std::vector<double> correlatedNoise(bool tent, std::uint64_t seed) {
    Random random(seed);
    const std::size_t w = kWidth + 2;
    std::vector<double> white(w * (kHeight + 2));
    for (double& v : white) v = random.normal();
    std::vector<double> out(static_cast<std::size_t>(kWidth) * kHeight);
    const double tentWeights[3] = {1.0, 2.0, 1.0};
    const double boxWeights[3] = {0.0, 1.0, 1.0};
    const double* k = tent ? tentWeights : boxWeights;
    const double spread = tent ? std::sqrt(36.0) / 16.0 : 0.5;  // of the weighted sum of unit white noise
    const double total = tent ? 16.0 : 4.0;
    for (std::size_t y = 0; y < static_cast<std::size_t>(kHeight); ++y) {
        for (std::size_t x = 0; x < static_cast<std::size_t>(kWidth); ++x) {
            double sum = 0.0;
            for (std::size_t dy = 0; dy < 3; ++dy)
                for (std::size_t dx = 0; dx < 3; ++dx) sum += k[dy] * k[dx] * white[(y + dy) * w + x + dx];
            out[y * static_cast<std::size_t>(kWidth) + x] = sum / total / spread;
        }
    }
    return out;
}

// The differences of neighbours see little of correlated noise and the
// smoothing before the peak search removes far less of it than of white
// noise: judged against the white-noise figure, the grain's peaks passed as
// small stars by the ten thousand on this frame. Judged against the grain
// measured on the frame, about as few pass as on white noise, and stars
// standing clear of the grain are all found.
TEST(NoiseEstimate, CorrelatedGrainIsNotCountedAsStars) {
    struct Case {
        bool tent;
        double sigma;  // levels per pixel
    };
    for (const Case c : {Case{false, 6.0}, Case{false, 12.0}, Case{true, 6.0}, Case{true, 12.0}}) {
        const std::vector<double> grain = correlatedNoise(c.tent, 31);
        FieldOptions options;
        options.width = kWidth;
        options.height = kHeight;
        options.background = 110.0 / 255.0;
        options.noiseSigma = 0.0;
        options.seed = 8;
        ScatterOptions scatter;
        scatter.count = 120;
        scatter.peakMin = 12.0 * c.sigma / 255.0;  // well clear of the grain
        scatter.peakMax = 0.5;
        scatter.seed = 9;
        velmora::fixtures::StarField field = velmora::fixtures::makeStarField(options, scatter);
        for (std::size_t i = 0; i < grain.size(); ++i) {
            float* p = field.image.pixels.data() + 3 * i;
            for (int ch = 0; ch < 3; ++ch) p[ch] += static_cast<float>(c.sigma / 255.0 * grain[i]);
        }
        const DetectionResult r = detect(velmora::fixtures::toRgb8(field.image), kWidth, kHeight);
        std::size_t found = 0;
        for (const auto& truth : field.stars) {
            const bool seen = std::any_of(r.stars.begin(), r.stars.end(), [&](const auto& s) {
                return std::hypot(s.x - truth.x, s.y - truth.y) <= 1.5;
            });
            if (seen) ++found;
        }
        const std::string label = std::string(c.tent ? "tent" : "box") + " " + std::to_string(c.sigma);
        EXPECT_GE(found, field.stars.size() * 95 / 100) << label;
        // A few times the white-noise allowance: the grain's peaks are fewer but wider.
        EXPECT_LE(static_cast<double>(r.totalStars - found), 4.0 * kNoiseStarsPer24Mp * kMegapixels / 24.0) << label;
    }
}

// Grain of unit spread shared by neighbouring pixels, (1, 2, 1) x (1, 2, 1)
// weighted, whose white source gives `share` of its pixels an outlier eight
// times as wide, of either sign: heavy tails under a nearly Gaussian spread.
std::vector<double> heavyTailedGrain(double share, std::uint64_t seed) {
    Random random(seed);
    const std::size_t w = kWidth + 2;
    std::vector<double> white(w * (kHeight + 2));
    for (double& v : white) {
        const double gain = random.uniform() < share ? 8.0 : 1.0;
        v = gain * random.normal();
    }
    const double tent[3] = {1.0, 2.0, 1.0};
    std::vector<double> out(static_cast<std::size_t>(kWidth) * kHeight);
    for (std::size_t y = 0; y < static_cast<std::size_t>(kHeight); ++y) {
        for (std::size_t x = 0; x < static_cast<std::size_t>(kWidth); ++x) {
            double sum = 0.0;
            for (std::size_t dy = 0; dy < 3; ++dy)
                for (std::size_t dx = 0; dx < 3; ++dx) sum += tent[dy] * tent[dx] * white[(y + dy) * w + x + dx];
            out[y * static_cast<std::size_t>(kWidth) + x] = sum / 6.0;
        }
    }
    return out;
}

// A field of 120 stars at least `clearance` times clear of grain of
// kGrainSigma levels, with that grain scaled per pixel by `gain` (x, y) and
// added; the stars found and the others.
struct GrainVerdict {
    std::size_t stars = 0;
    std::size_t found = 0;
    std::vector<velmora::stardetection::StarRecord> others;
};

constexpr double kGrainSigma = 6.0;

template <typename Gain>
GrainVerdict detectOnGrain(const std::vector<double>& grain, const Gain& gain, double clearance = 12.0) {
    FieldOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.background = 110.0 / 255.0;
    options.noiseSigma = 0.0;
    options.seed = 14;
    ScatterOptions scatter;
    scatter.count = 120;
    scatter.peakMin = clearance * kGrainSigma / 255.0;
    scatter.peakMax = 0.5;
    scatter.seed = 15;
    velmora::fixtures::StarField field = velmora::fixtures::makeStarField(options, scatter);
    for (std::size_t i = 0; i < grain.size(); ++i) {
        const double g = gain(static_cast<double>(i % kWidth), static_cast<double>(i / kWidth));
        float* p = field.image.pixels.data() + 3 * i;
        for (int ch = 0; ch < 3; ++ch) p[ch] += static_cast<float>(g * kGrainSigma / 255.0 * grain[i]);
    }
    Settings settings;
    DetectionResult r;
    const std::vector<std::uint8_t> rgb = velmora::fixtures::toRgb8(field.image);
    DetectStars(r, rgb.data(), kWidth, kHeight, settings, {});
    GrainVerdict verdict;
    verdict.stars = field.stars.size();
    for (const auto& truth : field.stars) {
        const bool seen = std::any_of(r.stars.begin(), r.stars.end(), [&](const auto& s) {
            return std::hypot(s.x - truth.x, s.y - truth.y) <= 1.5;
        });
        verdict.found += seen ? 1 : 0;
    }
    for (const auto& s : r.stars) {
        const bool truth = std::any_of(field.stars.begin(), field.stars.end(),
                                       [&](const auto& t) { return std::hypot(s.x - t.x, s.y - t.y) <= 1.5; });
        if (!truth) verdict.others.push_back(s);
    }
    return verdict;
}

// Heavy tails under a spread the thresholds already know: a few pixels in a
// thousand carry an outlier eight times as wide. Their peaks passed as small
// stars by the hundred: 8 to 15 times as many as on the same grain without
// outliers. Judged by how deep the grain reaches below the sky, at most
// about twice as many pass, and the stars are found.
TEST(NoiseEstimate, HeavyTailedGrainIsNotCountedAsStars) {
    const auto flat = [](double, double) { return 1.0; };
    const double gaussian = static_cast<double>(detectOnGrain(heavyTailedGrain(0.0, 53), flat).others.size());
    for (const double share : {0.002, 0.004}) {
        const GrainVerdict v = detectOnGrain(heavyTailedGrain(share, 53), flat);
        EXPECT_GE(v.found, v.stars * 95 / 100) << "share " << share;
        EXPECT_LE(static_cast<double>(v.others.size()), 2.0 * gaussian + 10.0) << "share " << share;
    }
}

// Beside the noisy band of a stack, where the grain's spread is already back
// to the middle's, fewer Lights still leave more outliers. Judged with the
// sky, of which that margin is a small share, they passed as stars ten times
// as densely as the middle's grain; judged by the margin's own tails, a few
// times at most.
TEST(NoiseEstimate, HeavyTailsBesideANoisyBandAreNotCountedAsStars) {
    constexpr double kBand = 48.0;     // px along the left and top edges, three times as noisy
    constexpr double kMargin = 112.0;  // the outliers' margin ends this far in
    const std::vector<double> gaussian = heavyTailedGrain(0.0, 61);
    const std::vector<double> heavy = heavyTailedGrain(0.006, 61);
    std::vector<double> grain(gaussian.size());
    const auto inMargin = [&](double x, double y) { return std::min(x, y) >= kBand && std::min(x, y) < kMargin; };
    for (std::size_t i = 0; i < grain.size(); ++i) {
        grain[i] = inMargin(static_cast<double>(i % kWidth), static_cast<double>(i / kWidth)) ? heavy[i] : gaussian[i];
    }
    const auto band = [&](double x, double y) { return std::min(x, y) < kBand ? 3.0 : 1.0; };
    const GrainVerdict v = detectOnGrain(grain, band, 36.0);  // clear of the band's grain too
    EXPECT_GE(v.found, v.stars * 95 / 100);
    const auto marginOthers = static_cast<double>(std::count_if(
        v.others.begin(), v.others.end(), [&](const auto& s) { return inMargin(s.x, s.y); }));
    const auto middleOthers = static_cast<double>(std::count_if(
        v.others.begin(), v.others.end(), [&](const auto& s) { return std::min(s.x, s.y) >= kMargin; }));
    const double marginShare = (kMargin - kBand) * (kWidth + kHeight - kMargin - kBand) /
                               ((kWidth - kMargin) * (kHeight - kMargin));
    EXPECT_LE(marginOthers, 4.0 * middleOthers * marginShare + 5.0);
}

// A stack is noisier along its edges, where fewer Lights overlap after
// registration. Judged against the noise of its middle, the grain of such a
// band passed as stars by the thousand; judged against its own, it leaves
// about as few as the middle, and the stars in the band are still found.
TEST(NoiseEstimate, NoisierEdgeBandOfAStackIsNotCountedAsStars) {
    constexpr double kSigma = 4.0;       // levels per pixel in the middle
    constexpr double kBandGain = 3.0;    // the band's noise against the middle's
    constexpr std::int32_t kBand = 48;   // px along the left and top edges
    const std::vector<double> grain = correlatedNoise(false, 41);
    FieldOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.background = 110.0 / 255.0;
    options.noiseSigma = 0.0;
    options.seed = 12;
    ScatterOptions scatter;
    scatter.count = 160;
    scatter.peakMin = 12.0 * kBandGain * kSigma / 255.0;  // clear of the band's grain too
    scatter.peakMax = 0.6;
    scatter.seed = 13;
    velmora::fixtures::StarField field = velmora::fixtures::makeStarField(options, scatter);
    const auto inBand = [](double x, double y) { return x < kBand || y < kBand; };
    std::size_t starsInBand = 0;
    for (const auto& truth : field.stars) starsInBand += inBand(truth.x, truth.y) ? 1 : 0;
    ASSERT_GE(starsInBand, 5U) << "the band needs stars of its own";
    for (std::size_t i = 0; i < grain.size(); ++i) {
        const auto x = static_cast<double>(i % kWidth);
        const auto y = static_cast<double>(i / kWidth);
        const double gain = inBand(x, y) ? kBandGain : 1.0;
        float* p = field.image.pixels.data() + 3 * i;
        for (int ch = 0; ch < 3; ++ch) p[ch] += static_cast<float>(gain * kSigma / 255.0 * grain[i]);
    }
    const DetectionResult r = detect(velmora::fixtures::toRgb8(field.image), kWidth, kHeight);
    std::size_t found = 0;
    std::size_t foundInBand = 0;
    for (const auto& truth : field.stars) {
        const bool seen = std::any_of(r.stars.begin(), r.stars.end(), [&](const auto& s) {
            return std::hypot(s.x - truth.x, s.y - truth.y) <= 1.5;
        });
        found += seen ? 1 : 0;
        foundInBand += seen && inBand(truth.x, truth.y) ? 1 : 0;
    }
    EXPECT_GE(found, field.stars.size() * 95 / 100);
    EXPECT_GE(foundInBand, starsInBand * 9 / 10);
    std::size_t othersInBand = 0;
    for (const auto& s : r.stars) {
        const bool truth = std::any_of(field.stars.begin(), field.stars.end(), [&](const auto& t) {
            return std::hypot(s.x - t.x, s.y - t.y) <= 1.5;
        });
        othersInBand += !truth && inBand(s.x, s.y) ? 1 : 0;
    }
    // Twice the band's share of the allowance correlated grain has over the
    // whole frame: tiles where band and middle meet judge on a mix of the two.
    const double bandShare = (kBand * (kWidth + kHeight) - kBand * kBand) / static_cast<double>(kWidth * kHeight);
    EXPECT_LE(static_cast<double>(othersInBand), 2.0 * 4.0 * kNoiseStarsPer24Mp * kMegapixels / 24.0 * bandShare);
    EXPECT_LE(static_cast<double>(r.totalStars - found), 4.0 * kNoiseStarsPer24Mp * kMegapixels / 24.0);
}

}  // namespace

namespace {

// A green sky of 140 levels with grain of 5 levels; red and blue grain six
// times as strong, and coarser, around `redSky` and `blueSky`, which a
// stretch linking the channels of an unbalanced stack puts below the black
// point, so that 0 clips them. 120 stars of a warm white, clear of the green
// grain, and one star whose light is nearly all red. The stars found and the
// others.
struct ColourSky {
    double redSky = 0.0;  // levels
    double blueSky = 0.0;
};

GrainVerdict detectOnColourGrain(const ColourSky& sky) {
    constexpr double kGreen = 5.0;
    constexpr double kColour = 6.0 * kGreen;
    FieldOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.background = 0.0;
    options.noiseSigma = 0.0;
    options.seed = 22;
    ScatterOptions scatter;
    scatter.count = 120;
    scatter.peakMin = 12.0 * kGreen / 255.0;
    scatter.peakMax = 0.5;
    scatter.seed = 23;
    velmora::fixtures::StarField field = velmora::fixtures::makeStarField(options, scatter);
    const velmora::fixtures::TrueStar red{300.5, 400.5, 4.6, 3.0};  // 0.45 high
    const velmora::imaging::ImageBuffer redLight = velmora::fixtures::renderField(options, {red});
    const std::vector<double> green = correlatedNoise(false, 71);
    const std::vector<double> reds = correlatedNoise(true, 72);
    const std::vector<double> blues = correlatedNoise(true, 73);
    for (std::size_t i = 0; i < green.size(); ++i) {
        float* p = field.image.pixels.data() + 3 * i;
        const double star = p[1];
        const double redStar = redLight.pixels[3 * i];
        p[0] = static_cast<float>((sky.redSky + kColour * reds[i]) / 255.0 + 0.9 * star + redStar);
        p[1] = static_cast<float>((140.0 + kGreen * green[i]) / 255.0 + star + 0.08 * redStar);
        p[2] = static_cast<float>((sky.blueSky + kColour * blues[i]) / 255.0 + 0.7 * star);
    }
    field.stars.push_back(red);
    Settings settings;
    DetectionResult r;
    const std::vector<std::uint8_t> rgb = velmora::fixtures::toRgb8(field.image);
    DetectStars(r, rgb.data(), kWidth, kHeight, settings, {});
    GrainVerdict verdict;
    verdict.stars = field.stars.size();
    for (const auto& truth : field.stars) {
        verdict.found += std::any_of(r.stars.begin(), r.stars.end(), [&](const auto& s) {
            return std::hypot(s.x - truth.x, s.y - truth.y) <= 1.5;
        }) ? 1 : 0;
    }
    for (const auto& s : r.stars) {
        const bool truth = std::any_of(field.stars.begin(), field.stars.end(),
                                       [&](const auto& t) { return std::hypot(s.x - t.x, s.y - t.y) <= 1.5; });
        if (!truth) verdict.others.push_back(s);
    }
    return verdict;
}

}  // namespace

// A linked stretch puts the sky of a weaker channel below the black point:
// the clip hides that channel's grain from the luminance's spread and its
// upward grains rise over the minimum peak with no light in green. Judged on
// the luminance alone, 7 to 13 times as many grains passed as on the same
// grain with every channel's sky above black; judged against each channel's
// own grain as well, a few times as many at most, and every star is still
// found, the red one included.
TEST(NoiseEstimate, ClippedColourGrainIsNotCountedAsStars) {
    const GrainVerdict open = detectOnColourGrain({110.0, 100.0});
    ASSERT_GE(open.found, open.stars * 95 / 100) << "the unclipped frame finds its stars";
    const double baseline = static_cast<double>(open.others.size());
    const struct {
        const char* name;
        ColourSky sky;
    } cases[] = {
        {"red clipped", {-30.0, 100.0}},
        {"red and blue clipped", {-30.0, -40.0}},
        {"red deep under black", {-60.0, 100.0}},
    };
    for (const auto& c : cases) {
        const GrainVerdict v = detectOnColourGrain(c.sky);
        EXPECT_EQ(v.found, v.stars) << c.name;
        EXPECT_LE(static_cast<double>(v.others.size()), 4.0 * baseline + 10.0) << c.name;
    }
}

// Beyond a registered stack's frames the pixels hold no Light and are black
// in every channel, and beside them lies the noisy band where few Lights
// overlap. Pairs of black pixels differ by nothing, so the tiles along the
// margin read as quiet and the band's grain there was judged as the sky's:
// in the 16 px beside the margin 9 times as many grains passed as the rest
// of the band holds per unit of area. Read without the black pixels, that
// strip is as noisy as the rest of the band; the box mean there still takes
// in black and stands below the sky, so a few times the band's density
// remain, and the stars are all found.
TEST(NoiseEstimate, GrainBesideAStacksBlackMarginIsNotCountedAsStars) {
    constexpr double kSigma = 4.0;     // levels per pixel in the middle
    constexpr double kBandGain = 3.0;  // the band's noise against the middle's
    constexpr double kBlack = 7.0;     // px of no Light along the left and top edges
    constexpr double kBand = 56.0;     // the noisy band ends this far in
    constexpr double kStrip = 16.0;    // px beside the margin
    const std::vector<double> grain = correlatedNoise(false, 43);
    FieldOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.background = 60.0 / 255.0;
    options.noiseSigma = 0.0;
    options.seed = 16;
    ScatterOptions scatter;
    scatter.count = 160;
    scatter.margin = kBlack + 6.0;
    scatter.peakMin = 12.0 * kBandGain * kSigma / 255.0;
    scatter.peakMax = 0.6;
    scatter.seed = 17;
    velmora::fixtures::StarField field = velmora::fixtures::makeStarField(options, scatter);
    const auto edge = [](double x, double y) { return std::min(x, y); };
    for (std::size_t i = 0; i < grain.size(); ++i) {
        const double d = edge(static_cast<double>(i % kWidth), static_cast<double>(i / kWidth));
        const double gain = d < kBand ? kBandGain : 1.0;
        float* p = field.image.pixels.data() + 3 * i;
        for (int ch = 0; ch < 3; ++ch)
            p[ch] = d < kBlack ? 0.0F : p[ch] + static_cast<float>(gain * kSigma / 255.0 * grain[i]);
    }
    Settings settings;
    DetectionResult r;
    const std::vector<std::uint8_t> rgb = velmora::fixtures::toRgb8(field.image);
    DetectStars(r, rgb.data(), kWidth, kHeight, settings, {});
    std::size_t found = 0;
    for (const auto& truth : field.stars) {
        found += std::any_of(r.stars.begin(), r.stars.end(), [&](const auto& s) {
            return std::hypot(s.x - truth.x, s.y - truth.y) <= 1.5;
        }) ? 1 : 0;
    }
    EXPECT_GE(found, field.stars.size() * 95 / 100);
    double inStrip = 0.0;
    double inRestOfBand = 0.0;
    for (const auto& s : r.stars) {
        const bool truth = std::any_of(field.stars.begin(), field.stars.end(),
                                       [&](const auto& t) { return std::hypot(s.x - t.x, s.y - t.y) <= 1.5; });
        if (truth) continue;
        const double d = edge(s.x, s.y);
        inStrip += d < kBlack + kStrip ? 1.0 : 0.0;
        inRestOfBand += d >= kBlack + kStrip && d < kBand ? 1.0 : 0.0;
    }
    const double stripShare = kStrip / (kBand - kBlack - kStrip);
    EXPECT_LE(inStrip, 4.0 * stripShare * inRestOfBand + 5.0);
}

// Clipped stars broad as a plate's, their flat tops rippled by the picture's
// grain: each ripple's maximum grew a footprint of its own, and Analyze Stars
// counted every such star two to four times.
TEST(NoiseEstimate, AClippedStarsRippledTopIsOneStar) {
    constexpr std::int32_t kW = 400;
    constexpr std::int32_t kH = 300;
    const double centres[3][2] = {{100.0, 100.0}, {280.0, 90.0}, {200.0, 210.0}};
    Random random(81);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kW) * kH * 3);
    for (std::int32_t y = 0; y < kH; ++y)
        for (std::int32_t x = 0; x < kW; ++x) {
            double light = 0.0;
            for (const auto& c : centres) light += 400.0 * std::exp(-std::pow(std::hypot(x - c[0], y - c[1]) / 7.0, 2));
            const double v = std::clamp(std::round(60.0 + light + 2.0 * random.normal()), 0.0, 255.0);
            std::fill_n(rgb.begin() + 3 * (static_cast<std::ptrdiff_t>(y) * kW + x), 3, static_cast<std::uint8_t>(v));
        }
    DetectionResult r;
    DetectStars(r, rgb.data(), kW, kH, Settings{}, {});
    for (const auto& c : centres) {
        const auto near = std::count_if(r.stars.begin(), r.stars.end(),
                                        [&](const auto& s) { return std::hypot(s.x - c[0], s.y - c[1]) < 14.0; });
        EXPECT_EQ(near, 1) << "star at " << c[0] << ", " << c[1];
    }
}

// A photographic plate's bright stars end in flat tops below full scale,
// rippled by the emulsion's grain and wider than the ring the structure test
// reads: each ripple's maximum was a candidate of its own, judged against a
// ring on the same top, and all were rejected. A top is one star whatever its
// width; a nebula's broad knot, which falls gently, is none.
TEST(NoiseEstimate, AFlatTopBelowFullScaleIsOneStar) {
    constexpr std::int32_t kW = 400;
    constexpr std::int32_t kH = 300;
    struct Blob {
        double x, y, width;  // a star's top reaches out to about 1.2 widths
    };
    const Blob stars[] = {{70.0, 70.0, 5.0}, {200.0, 70.0, 7.0}, {330.0, 80.0, 9.0}, {100.0, 210.0, 12.0}};
    const Blob knot{280.0, 210.0, 14.0};
    Random random(83);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kW) * kH * 3);
    for (std::int32_t y = 0; y < kH; ++y)
        for (std::int32_t x = 0; x < kW; ++x) {
            const auto r2 = [&](const Blob& b) { return std::pow(std::hypot(x - b.x, y - b.y) / b.width, 2); };
            double light = 95.0 * std::exp(-r2(knot) / 2.0);
            for (const Blob& b : stars) light += std::min(95.0, 400.0 * std::exp(-r2(b)));
            const double v = std::clamp(std::round(110.0 + light + 6.0 * random.normal()), 0.0, 255.0);
            std::fill_n(rgb.begin() + 3 * (static_cast<std::ptrdiff_t>(y) * kW + x), 3, static_cast<std::uint8_t>(v));
        }
    DetectionResult r;
    DetectStars(r, rgb.data(), kW, kH, Settings{}, {});
    const auto within = [&](const Blob& b, double reach) {
        return std::count_if(r.stars.begin(), r.stars.end(),
                             [&](const auto& s) { return std::hypot(s.x - b.x, s.y - b.y) < reach; });
    };
    for (const Blob& b : stars) EXPECT_EQ(within(b, 2.0 * b.width), 1) << "top of width " << b.width;
    EXPECT_EQ(within(knot, 2.0 * knot.width), 0) << "a nebula's knot";
}

// A grey 8-bit picture saved as a JPEG: each 8 x 8 block's cosine transform
// divided by the standard luminance table scaled for `quality`, rounded, and
// transformed back to whole levels.
std::vector<std::uint8_t> jpegBlocks(const std::vector<double>& grey, std::int32_t width, std::int32_t height,
                                     int quality) {
    static constexpr int kTable[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                       14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                       18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                       49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    const double scale = quality < 50 ? 50.0 / quality : 2.0 - quality / 50.0;
    double basis[8][8];
    for (int u = 0; u < 8; ++u)
        for (int x = 0; x < 8; ++x)
            basis[u][x] = (u == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * x + 1) * u * std::numbers::pi / 16.0);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (std::int32_t by = 0; by + 8 <= height; by += 8) {
        for (std::int32_t bx = 0; bx + 8 <= width; bx += 8) {
            double block[8][8];
            double coefficient[8][8] = {};
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    block[y][x] = std::round(grey[static_cast<std::size_t>(by + y) * width + bx + x]) - 128.0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) {
                    for (int y = 0; y < 8; ++y)
                        for (int x = 0; x < 8; ++x) coefficient[v][u] += basis[v][y] * basis[u][x] * block[y][x];
                    const double step = std::max(std::floor(kTable[v * 8 + u] * scale + 0.5), 1.0);
                    coefficient[v][u] = step * std::round(coefficient[v][u] / step);
                }
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    double value = 128.0;
                    for (int v = 0; v < 8; ++v)
                        for (int u = 0; u < 8; ++u) value += basis[v][y] * basis[u][x] * coefficient[v][u];
                    const auto byte = static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
                    std::fill_n(rgb.begin() + 3 * (static_cast<std::ptrdiff_t>(by + y) * width + bx + x), 3, byte);
                }
        }
    }
    return rgb;
}

// An 8-bit sky of a level of grain, under broad nebula clouds, with and
// without faint stars, saved as a JPEG. The blocks' quantised frequencies
// leave grain a few pixels wide that differences of neighbours hardly see,
// plateaus a level or two above their neighbours, and ringing beside every
// star; judged against the frame's pixel noise, Analyze Stars counted it as
// stars by the hundred. Grain alone gives a handful at most, and stars a
// dozen levels above the sky are still found.
TEST(NoiseEstimate, JpegGrainIsNotCountedAsStars) {
    constexpr std::int32_t kW = 800;
    constexpr std::int32_t kH = 600;
    for (const int quality : {60, 85}) {
        for (const bool withStars : {false, true}) {
            Random random(71);
            std::vector<double> grey(static_cast<std::size_t>(kW) * kH);
            for (std::int32_t y = 0; y < kH; ++y)
                for (std::int32_t x = 0; x < kW; ++x) {
                    const double cloud = 30.0 * std::exp(-(std::pow(x - 250.0, 2) + std::pow(y - 300.0, 2)) / 2e4) +
                                         20.0 * std::exp(-(std::pow(x - 600.0, 2) + std::pow(y - 200.0, 2)) / 8e3);
                    grey[static_cast<std::size_t>(y) * kW + x] = 40.0 + cloud + random.normal();
                }
            std::vector<velmora::fixtures::TrueStar> stars;
            if (withStars) {
                ScatterOptions scatter;
                scatter.count = 150;
                scatter.peakMin = 12.0 / 255.0;
                scatter.peakMax = 0.3;
                scatter.seed = 72;
                stars = velmora::fixtures::scatterStars(kW, kH, scatter);
                FieldOptions options;
                options.width = kW;
                options.height = kH;
                options.background = 0.0;
                options.noiseSigma = 0.0;
                const velmora::imaging::ImageBuffer light = velmora::fixtures::renderField(options, stars);
                for (std::size_t i = 0; i < grey.size(); ++i) grey[i] += 255.0 * light.pixels[3 * i];
            }
            const std::vector<std::uint8_t> rgb = jpegBlocks(grey, kW, kH, quality);
            DetectionResult r;
            DetectStars(r, rgb.data(), kW, kH, Settings{}, {});
            std::size_t found = 0;
            for (const auto& truth : stars) {
                const bool seen = std::any_of(r.stars.begin(), r.stars.end(), [&](const auto& s) {
                    return std::hypot(s.x - truth.x, s.y - truth.y) <= 1.5;
                });
                if (seen) ++found;
            }
            const std::string label = "quality " + std::to_string(quality) + (withStars ? " with stars" : "");
            EXPECT_GE(found, stars.size() * 95 / 100) << label;
            if (!withStars) {
                EXPECT_LE(r.stars.size(), 5U) << label;
                continue;
            }
            // The share of the pixels that Gaussian grain lifts past the minimum peak.
            EXPECT_LE(static_cast<double>(r.stars.size() - found), 0.5 * std::erfc(3.66 / std::sqrt(2.0)) * kW * kH)
                << label;
        }
    }
}

namespace {

// A 3 px star whose peak stands `levels` 8-bit levels high.
velmora::fixtures::TrueStar StarOfPeak(double x, double y, double levels) {
    velmora::fixtures::TrueStar s;
    s.x = x;
    s.y = y;
    s.fwhm = 3.0;
    s.flux = velmora::fixtures::fluxForPeak(s.profile, s.fwhm, levels / 255.0);
    return s;
}

// The stars alone on black; each test lays its own sky and grain under them.
velmora::imaging::ImageBuffer NoiselessField(std::int32_t width, std::int32_t height,
                                             const std::vector<velmora::fixtures::TrueStar>& stars) {
    FieldOptions options;
    options.width = width;
    options.height = height;
    options.background = 0.0;
    options.noiseSigma = 0.0;
    return velmora::fixtures::renderField(options, stars);
}

}  // namespace

// A grey sky of correlated grain with six dark holes, down to 15 levels, and
// seven faint stars 30 levels high, each 100 px from a hole. The holes'
// pixels lie deeper below the sky than any grain and, by their number, set
// how deep the grain's lower tail was taken to reach over the whole frame:
// the floor far from the holes rose fivefold and every star was rejected as
// weak.
TEST(NoiseEstimate, DarkHolesDoNotRaiseTheFloorFarFromThem) {
    constexpr std::int32_t kW = 600;
    constexpr std::int32_t kH = 400;
    const std::vector<double> grain = correlatedNoise(true, 5);
    std::vector<velmora::fixtures::TrueStar> stars;
    const double holes[6][2] = {{100, 100}, {300, 100}, {500, 100}, {100, 300}, {300, 300}, {500, 300}};
    for (const auto& h : holes)
        for (const auto& [dx, dy] : {std::pair{100.0, 0.0}, std::pair{0.0, 100.0}}) {
            if (h[0] + dx >= kW || h[1] + dy >= kH) continue;
            stars.push_back(StarOfPeak(h[0] + dx + 0.3, h[1] + dy + 0.4, 30.0));
        }
    const velmora::imaging::ImageBuffer light = NoiselessField(kW, kH, stars);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kW) * kH * 3);
    for (std::int32_t y = 0; y < kH; ++y)
        for (std::int32_t x = 0; x < kW; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * kW + static_cast<std::size_t>(x);
            double v = 110.0 + 4.0 * grain[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)] +
                       255.0 * light.pixels[3 * i];
            for (const auto& h : holes) {
                const double r = std::hypot(x - h[0], y - h[1]);
                v -= std::min(90.0 * std::exp(-(r / 12.0) * (r / 12.0)) + (r < 15.0 ? 60.0 : 0.0), 95.0);
            }
            std::fill_n(rgb.begin() + 3 * static_cast<std::ptrdiff_t>(i), 3,
                        static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)));
        }
    DetectionResult r;
    DetectStars(r, rgb.data(), kW, kH, Settings{}, {});
    std::size_t found = 0;
    for (const auto& truth : stars)
        found += std::any_of(r.stars.begin(), r.stars.end(),
                             [&](const auto& s) { return std::hypot(s.x - truth.x, s.y - truth.y) <= 1.5; });
    EXPECT_EQ(found, stars.size());
}

// Four bright discs with halos on a grey sky, three faint stars beside each.
// The halos' grain stood clear of the frame's noise but not of the sky's own
// scatter: 36 detections stood beside 12 stars and 4 discs.
TEST(NoiseEstimate, BrightDiscsHalosAddNoStars) {
    constexpr std::int32_t kW = 800;
    constexpr std::int32_t kH = 600;
    struct Disc {
        double x, y;
    };
    constexpr double kRadius = 9.0;
    constexpr double kHeight = 185.0;  // over the sky
    const std::vector<Disc> discs = {{150, 150}, {650, 150}, {150, 450}, {650, 450}};
    std::vector<velmora::fixtures::TrueStar> stars;
    for (const Disc& d : discs)
        for (const double angle : {0.3, 2.4, 4.5}) {
            stars.push_back(StarOfPeak(d.x + 45.0 * std::cos(angle), d.y + 45.0 * std::sin(angle), 18.0));
        }
    const velmora::imaging::ImageBuffer light = NoiselessField(kW, kH, stars);
    Random random(91);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kW) * kH * 3);
    for (std::int32_t y = 0; y < kH; ++y)
        for (std::int32_t x = 0; x < kW; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * kW + static_cast<std::size_t>(x);
            double v = 70.0 + 255.0 * light.pixels[3 * i] + 1.5 * random.normal();
            for (const Disc& d : discs) {
                const double r = std::hypot(x - d.x, y - d.y);
                v += r <= kRadius ? kHeight : kHeight * 0.25 * std::exp(-(r - kRadius) / 12.0);
            }
            std::fill_n(rgb.begin() + 3 * static_cast<std::ptrdiff_t>(i), 3,
                        static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)));
        }
    DetectionResult r;
    DetectStars(r, rgb.data(), kW, kH, Settings{}, {});
    std::size_t found = 0;
    for (const auto& truth : stars)
        found += std::any_of(r.stars.begin(), r.stars.end(),
                             [&](const auto& s) { return std::hypot(s.x - truth.x, s.y - truth.y) <= 1.5; });
    EXPECT_EQ(found, stars.size());
    EXPECT_LE(r.stars.size(), stars.size() + discs.size() + 3);
}
