#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fixtures/nebula_field.h"
#include "stardetection/detector.h"
#include "starreduction/star_reduction.h"

// Star Reduction on a stretched emission-nebula frame, judged as a viewer
// would: how far each star stands above the sky around it, before and after.

namespace {

namespace sr = velmora::starreduction;
namespace fx = velmora::fixtures;

// The Star Reduction request's detector defaults.
velmora::stardetection::Settings defaultDetector() {
    velmora::stardetection::Settings detector;
    detector.detectionSensitivity = 55.0;
    detector.noiseRejection = 60.0;
    detector.backgroundProtection = 70.0;
    detector.structureRejection = 70.0;
    return velmora::stardetection::NormalizeSettings(detector);
}

sr::Settings maximumSettings() {
    sr::Settings maximum;
    maximum.reduction = maximum.smallReduction = maximum.mediumReduction = maximum.largeReduction =
        maximum.saturatedReduction = 100.0;
    return maximum;
}

struct Reduced {
    fx::NebulaField field;
    std::vector<float> source;
    std::vector<float> defaults;
    std::vector<float> maximum;
};

const Reduced& reduced() {
    static const Reduced r = [] {
        Reduced out;
        out.field = fx::makeNebulaField(1500, 1000, 41);
        const std::int32_t w = out.field.width;
        const std::int32_t h = out.field.height;
        const std::vector<std::uint8_t> rgb = fx::toRgb8(out.field.rgb16);
        out.source = fx::toFloat(out.field.rgb16);
        const velmora::runtime::CancellationToken never;
        velmora::stardetection::DetectionResult detection;
        velmora::stardetection::DetectStars(detection, rgb.data(), w, h, defaultDetector(), never);
        std::vector<sr::PreparedStar> stars = sr::PrepareStars(detection, 0.8, true, never);
        sr::MeasureStarProfiles(stars, rgb.data(), w, h, detection.estimatedNoise, never);
        const sr::Settings maximum = maximumSettings();
        out.defaults = sr::ProcessFloat3(out.source.data(), w, h, 0, 0, w, h, detection, sr::Settings{}, nullptr, {},
                                         &stars, never);
        out.maximum = sr::ProcessFloat3(out.source.data(), w, h, 0, 0, w, h, detection, maximum, nullptr, {}, &stars,
                                        never);
        return out;
    }();
    return r;
}

bool isolated(const fx::NebulaField& field, const fx::NebulaStar& star) {
    return std::none_of(field.stars.begin(), field.stars.end(), [&](const fx::NebulaStar& other) {
        return &other != &star && other.peak > 0.2 * star.peak && std::hypot(other.x - star.x, other.y - star.y) < 18.0;
    });
}

// Where the truth says the star stands 3 noise above the sky.
double expectedRadius(const fx::NebulaStar& star, double noise) {
    const double alpha = star.fwhm / (2.0 * std::sqrt(std::pow(2.0, 1.0 / star.beta) - 1.0));
    return alpha * std::sqrt(std::max(std::pow(star.peak / (3.0 * noise), 1.0 / star.beta) - 1.0, 0.0));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

TEST(StarReductionOnNebula, StarsShrinkAndFallSmoothlyToTheSky) {
    const Reduced& r = reduced();
    const fx::NebulaField& f = r.field;
    std::vector<double> before;
    std::vector<double> atDefaults;
    std::vector<double> atMaximum;
    std::size_t stepped = 0;
    for (const fx::NebulaStar& star : f.stars) {
        const int ring = fx::skyRingFor(star, f.noiseSigma);
        if (star.x < ring + 8 || star.y < ring + 8 || star.x > f.width - ring - 8 || star.y > f.height - ring - 8) continue;
        const double expected = expectedRadius(star, f.noiseSigma);
        if (expected < 2.0 || !isolated(f, star)) continue;
        const fx::StarProfile b = fx::measureStarProfile(r.source, f.width, f.height, star.x, star.y, ring, f.noiseSigma);
        const double rb = fx::visibleRadius(b);
        if (std::abs(rb - expected) > 0.5 * expected + 1.0) continue;  // a filament or a dust edge under the star
        fx::StarProfile d = fx::measureStarProfile(r.defaults, f.width, f.height, star.x, star.y, ring, f.noiseSigma);
        fx::StarProfile m = fx::measureStarProfile(r.maximum, f.width, f.height, star.x, star.y, ring, f.noiseSigma);
        d.noise = m.noise = b.noise;  // judged against the sky's noise before
        before.push_back(rb);
        atDefaults.push_back(fx::visibleRadius(d));
        atMaximum.push_back(fx::visibleRadius(m));
        // A reduced star falls to the sky: no ring darker than it, no shelf
        // or bright ring at the old edge (a ring median rising again).
        bool smooth = true;
        for (std::size_t k = 1; k < m.excess.size(); ++k) {
            if (m.excess[k] < -2.0 * b.noise || m.excess[k] > m.excess[k - 1] + 1.5 * b.noise) smooth = false;
        }
        if (!smooth) ++stepped;
    }
    ASSERT_GE(before.size(), 100U);
    const double b = median(before);
    EXPECT_LE(median(atDefaults), 0.75 * b) << "before " << b;
    EXPECT_LE(median(atMaximum), 0.6 * b) << "before " << b;
    // The maximum is visibly stronger than the defaults, not a shade of them.
    EXPECT_LE(median(atMaximum), 0.8 * median(atDefaults)) << "defaults " << median(atDefaults);
    // Neighbours below the isolation cut and noise make a few rings uneven.
    EXPECT_LE(stepped, before.size() / 5) << stepped << " of " << before.size();
}

// The whole frame, for enough saturated stars (about thirty) that one kept
// star is a measurable share.
struct SaturatedRun {
    fx::NebulaField field;
    std::vector<float> source;
    std::vector<float> maximum;
    sr::Diagnostics diagnostics;
};

const SaturatedRun& saturatedRun() {
    static const SaturatedRun run = [] {
    SaturatedRun out;
    out.field = fx::makeNebulaField(3000, 2000, 41);
    const std::int32_t w = out.field.width;
    const std::int32_t h = out.field.height;
    out.source = fx::toFloat(out.field.rgb16);
    const velmora::runtime::CancellationToken never;
    velmora::stardetection::DetectionResult detection;
    std::vector<sr::PreparedStar> stars;
    {
        const std::vector<std::uint8_t> rgb = fx::toRgb8(out.field.rgb16);
        velmora::stardetection::DetectStars(detection, rgb.data(), w, h, defaultDetector(), never);
        stars = sr::PrepareStars(detection, 0.8, true, never);
        sr::MeasureStarProfiles(stars, rgb.data(), w, h, detection.estimatedNoise, never);
    }
    out.maximum = sr::ProcessFloat3(out.source.data(), w, h, 0, 0, w, h, detection, maximumSettings(),
                                    &out.diagnostics, {}, &stars, never);
    return out;
    }();
    return run;
}

// Smaller where it shows: its visible edge, or its light half way out.
bool shrinks(const SaturatedRun& r, const fx::NebulaStar& star) {
    const fx::NebulaField& f = r.field;
    const int ring = fx::skyRingFor(star, f.noiseSigma);
    const fx::StarProfile b = fx::measureStarProfile(r.source, f.width, f.height, star.x, star.y, ring, f.noiseSigma);
    fx::StarProfile m = fx::measureStarProfile(r.maximum, f.width, f.height, star.x, star.y, ring, f.noiseSigma);
    m.noise = b.noise;
    const std::size_t half = static_cast<std::size_t>(fx::visibleRadius(b) / 2.0);
    return fx::visibleRadius(m) < fx::visibleRadius(b) - 0.5 ||
           (half < m.excess.size() && m.excess[half] < 0.8 * b.excess[half]);
}

// The brightest channel of the 3 x 3 core.
double coreLevel(const SaturatedRun& r, const fx::NebulaStar& star) {
    const auto cx = static_cast<std::int32_t>(std::lround(star.x));
    const auto cy = static_cast<std::int32_t>(std::lround(star.y));
    double level = 0.0;
    for (std::int32_t y = std::max(cy - 1, 0); y <= std::min(cy + 1, r.field.height - 1); ++y)
        for (std::int32_t x = std::max(cx - 1, 0); x <= std::min(cx + 1, r.field.width - 1); ++x)
            for (std::size_t c = 0; c < 3; ++c)
                level = std::max(level, static_cast<double>(r.source[(static_cast<std::size_t>(y) * static_cast<std::size_t>(r.field.width) + static_cast<std::size_t>(x)) * 3 + c]));
    return level;
}

TEST(StarReductionOnNebula, SaturatedStarsGetSmallerAtTheMaximumOrAreNamed) {
    const SaturatedRun& r = saturatedRun();
    const fx::NebulaField& f = r.field;
    std::size_t saturated = 0;
    std::size_t smaller = 0;
    std::string kept;
    for (const fx::NebulaStar& star : f.stars) {
        if (!star.saturated) continue;
        ++saturated;
        if (shrinks(r, star)) {
            ++smaller;
            continue;
        }
        const fx::StarProfile b = fx::measureStarProfile(r.source, f.width, f.height, star.x, star.y,
                                                         fx::skyRingFor(star, f.noiseSigma), f.noiseSigma);
        kept += " (" + std::to_string(star.x) + ", " + std::to_string(star.y) + ")";
        // A star the gates keep is named, with its reason, near where it is.
        const double reach = 0.5 * fx::visibleRadius(b) + 2.0;
        EXPECT_TRUE(std::any_of(r.diagnostics.keptSaturatedStars.begin(), r.diagnostics.keptSaturatedStars.end(),
                                [&](const sr::KeptStar& k) {
                                    return std::hypot(k.x - star.x, k.y - star.y) < reach && *k.reason != '\0';
                                }))
            << "unreduced and unnamed: (" << star.x << ", " << star.y << ")";
    }
    ASSERT_GE(saturated, 20U);
    EXPECT_GE(static_cast<double>(smaller), 0.95 * static_cast<double>(saturated)) << "kept:" << kept;
    // Every named star is a saturated star of the truth, not a stray piece.
    for (const sr::KeptStar& k : r.diagnostics.keptSaturatedStars) {
        EXPECT_TRUE(std::any_of(f.stars.begin(), f.stars.end(), [&](const fx::NebulaStar& s) {
            return s.saturated && std::hypot(k.x - s.x, k.y - s.y) < 0.5 * fx::skyRingFor(s, f.noiseSigma);
        })) << "(" << k.x << ", " << k.y << ") " << k.reason;
    }
}

// Stars whose stretched core stands at 90 % of full scale or more without
// clipping look as white and as large as clipped ones; their flat tops once
// failed the detector's structure test, so they were never reduced.
TEST(StarReductionOnNebula, NearlyClippedStarsGetSmallerAtTheMaximum) {
    const SaturatedRun& r = saturatedRun();
    std::size_t bright = 0;
    std::size_t smaller = 0;
    std::string kept;
    for (const fx::NebulaStar& star : r.field.stars) {
        if (star.saturated || !isolated(r.field, star) || coreLevel(r, star) < 0.9) continue;
        ++bright;
        if (shrinks(r, star)) {
            ++smaller;
        } else {
            kept += " (" + std::to_string(star.x) + ", " + std::to_string(star.y) + ")";
        }
    }
    ASSERT_GE(bright, 15U);
    EXPECT_GE(static_cast<double>(smaller), 0.95 * static_cast<double>(bright)) << "kept:" << kept;
}

}  // namespace
