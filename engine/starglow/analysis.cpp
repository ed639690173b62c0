// Star analysis: detection, measurement, admission, colour and ranks.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "stardetection/detector.h"
#include "starglow/star_glow.h"
#include "starreduction/star_reduction.h"

namespace velmora::starglow {
namespace {

double smooth(double t) { return t * t * (3.0 - 2.0 * t); }
double clamp01(double v) { return std::max(std::min(v, 1.0), 0.0); }
double clampTo(double v, double lo, double hi) { return std::max(std::min(v, hi), lo); }

// max(lo, min(hi, v)) where only a number below hi survives the min, so NaN becomes hi.
double clampUpperFirst(double v, double lo, double hi) {
    const double upper = v < hi ? v : hi;
    return upper > lo ? upper : lo;
}

CharacterizedStar characterize(const starreduction::PreparedStar& p) {
    CharacterizedStar c;
    c.x = p.x;
    c.y = p.y;
    c.sigmaX = p.sigmaX;
    c.sigmaY = p.sigmaY;
    c.orientation = p.orientation;
    c.relativeRadius = p.relativeRadius;
    c.peak = p.peak;
    c.flux = p.flux;
    c.background = p.background;
    c.backgroundR = p.backgroundR;
    c.backgroundG = p.backgroundG;
    c.backgroundB = p.backgroundB;
    c.snr = p.snr;
    c.ellipticity = p.ellipticity;
    c.detectorConfidence = p.detectorConfidence;
    c.coreRadius = p.coreRadius;
    c.moffatBeta = p.moffatBeta;
    c.plateauRadius = p.plateauRadius;
    c.supportRadius = p.supportRadius;
    c.modelAmplitude = p.modelAmplitude;
    c.modelConfidence = p.modelConfidence;
    c.modelResidual = p.modelResidual;
    c.monotonicity = p.monotonicity;
    c.colorRatioR = p.colorRatioR;
    c.colorRatioG = p.colorRatioG;
    c.colorRatioB = p.colorRatioB;
    c.isolation = p.isolation;
    c.halo = p.halo;
    c.modelValid = p.modelValid ? 1 : 0;
    c.sizeClass = p.sizeClass;
    return c;
}

double starRadius(double sigmaX, double sigmaY) { return std::sqrt(std::max(sigmaX * sigmaY, 0.25)); }

// Up to 33 weighted colour ratios around a star.
struct ColourSamples {
    static constexpr std::size_t kMaximum = 33;
    double ratio[3][kMaximum] = {};
    double weight[kMaximum] = {};
    std::size_t count = 0;
    double total = 0.0;
};

void addColourSample(ColourSamples& samples, const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                     const double background[3], double n, double x, double y, double w1, double w2) {
    if (samples.count >= ColourSamples::kMaximum) return;
    const starreduction::Rgb c = starreduction::SampleRgb8Bilinear(rgb, width, height, x, y);
    const double d[3] = {c.r - background[0], c.g - background[1], c.b - background[2]};
    const double lum = 0.2126 * std::max(d[0], 0.0) + 0.7152 * std::max(d[1], 0.0) + 0.0722 * std::max(d[2], 0.0);
    const double lo = 0.65 * n;
    const double hi = 8.0 * n;
    if (lum <= lo) return;
    const double top = std::max({c.r, c.g, c.b});
    const double bottom = std::min({c.r, c.g, c.b});
    const bool clipped = top >= 0.985 || (top >= 0.95 && top - bottom < 0.04);
    double level = lo < hi ? smooth(clamp01((lum - lo) / (hi - lo))) : (lum >= hi ? 1.0 : 0.0);
    level = 0.2 + 0.8 * level;
    // A clipped sample has lost its colour: it counts as white, with a modest
    // weight, so that unclipped samples of the wing decide a coloured star.
    const double weight = w1 * w2 * (clipped ? 0.35 : 1.0) * level;
    if (weight <= 1e-7) return;
    // On a stretched image the same starlight lifts a bright sky channel less
    // than a dark one, so the plain difference from the sky leans to the
    // sky's complement. Where the star outshines the sky the sample's own
    // colour is the star's: the sky is taken off only in the share the star
    // does not dominate.
    const double skyLum = 0.2126 * background[0] + 0.7152 * background[1] + 0.0722 * background[2];
    const double sampleLum = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    const double starShare = sampleLum > 1e-6 ? clamp01((sampleLum - skyLum) / sampleLum) : 0.0;
    double star[3] = {1.0, 1.0, 1.0};
    if (!clipped) {
        star[0] = std::max(d[0] + starShare * background[0], 0.0);
        star[1] = std::max(d[1] + starShare * background[1], 0.0);
        star[2] = std::max(d[2] + starShare * background[2], 0.0);
    }
    const double starLum = std::max(0.2126 * star[0] + 0.7152 * star[1] + 0.0722 * star[2], 1e-6);
    for (int ch = 0; ch < 3; ++ch) samples.ratio[ch][samples.count] = clampTo(star[ch] / starLum, 0.2, 3.2);
    samples.weight[samples.count] = weight;
    samples.total += weight;
    ++samples.count;
}

double weightedMedian(const ColourSamples& samples, int channel) {
    std::vector<std::size_t> order(samples.count);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return samples.ratio[channel][a] < samples.ratio[channel][b]; });
    double running = 0.0;
    for (const std::size_t i : order) {
        running += samples.weight[i];
        if (running >= 0.5 * samples.total) return samples.ratio[channel][i];
    }
    return samples.ratio[channel][order.back()];
}

}  // namespace

Settings NormalizeSettings(const Settings& settings) noexcept {
    Settings s = settings;
    s.amount = clampUpperFirst(s.amount, 0.0, 100.0);
    s.focus = clampUpperFirst(s.focus, 0.0, 100.0);
    s.detectionSensitivity = clampUpperFirst(s.detectionSensitivity, 0.0, 100.0);
    s.glowStrength = clampUpperFirst(s.glowStrength, 0.0, 3.0);
    s.glowSize = clampUpperFirst(s.glowSize, 0.5, 160.0);
    s.largeStarEmphasis = clampUpperFirst(s.largeStarEmphasis, 0.0, 100.0);
    s.colorSaturation = clampUpperFirst(s.colorSaturation, 0.0, 400.0);
    s.softness = clampUpperFirst(s.softness, 0.0, 100.0);
    s.outputOpacity = clampUpperFirst(s.outputOpacity, 0.0, 100.0);
    return s;
}

double MidRankPercentile(const std::vector<double>& ascending, double value) {
    const std::size_t n = ascending.size();
    if (n < 2) return 1.0;
    const auto lo = static_cast<double>(std::lower_bound(ascending.begin(), ascending.end(), value) - ascending.begin());
    const auto hi = static_cast<double>(std::upper_bound(ascending.begin(), ascending.end(), value) - ascending.begin());
    return clamp01(((hi - 1.0) + lo) / 2.0 / static_cast<double>(n - 1));
}

CharacterizationResult CharacterizeCandidates(const stardetection::DetectionResult& detection,
                                              const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                                              double confidenceThreshold, const runtime::CancellationToken& token) {
    CharacterizationResult out;
    out.width = width;
    out.height = height;
    out.detectedCount = detection.stars.size();
    out.noise = detection.estimatedNoise;
    if (rgb == nullptr || width < 1 || height < 1) return out;
    runtime::throwIfCancelled(token);
    std::vector<starreduction::PreparedStar> prepared =
        starreduction::PrepareStars(detection, starreduction::Clamp01(confidenceThreshold), true, token);
    starreduction::MeasureStarProfiles(prepared, rgb, width, height, detection.estimatedNoise, token);
    out.stars.reserve(prepared.size());
    for (const starreduction::PreparedStar& p : prepared) {
        runtime::throwIfCancelled(token);
        out.stars.push_back(characterize(p));
    }
    return out;
}

AdmissionDecision AdmitCandidate(const CharacterizedStar& star, double noise, double flooredNoise) {
    AdmissionDecision reject;
    const double area = std::max(star.sigmaX * star.sigmaY, 0.25);
    const double radius = std::sqrt(area);
    const double fluxRatio = star.flux / std::max(area * std::numbers::pi * std::max(noise, 0.25 / 255.0), 1e-6);
    const bool saturated = star.sizeClass == 3;
    const double shape = saturated ? 1.0
                                   : std::sqrt(smooth(clamp01((fluxRatio - 2.0) / 1.5)) *
                                               smooth(clamp01((star.snr - 2.0) / 3.5))) *
                                         (1.0 - smooth(clamp01((star.ellipticity - 0.72) / 0.22)));
    const double amplitude = std::max(std::max(star.peak - star.background, 0.0), star.modelAmplitude);
    const double amplitudeRatio = amplitude / std::max(flooredNoise, 1e-6);

    const bool bright = star.sizeClass == 2 || saturated || star.relativeRadius >= 1.55 || radius >= 3.0 ||
                        (star.halo >= 0.22 && star.relativeRadius >= 1.1);
    const bool fallback = bright && star.ellipticity <= (saturated ? 0.9 : 0.68) &&
                          (star.monotonicity >= 0.58 || saturated) && star.detectorConfidence >= 0.68 &&
                          star.snr >= 7.0 && fluxRatio >= 4.5 && amplitudeRatio >= 9.0 &&
                          (star.isolation >= 0.012 || star.halo >= 0.3);

    if (star.isolation < 0.08 && !fallback) {
        reject.reason = static_cast<std::uint32_t>(RejectionReason::low_isolation);
        return reject;
    }
    double isolationTerm = 0.07 + 0.93 * smooth(clamp01((star.isolation - 0.1) / 0.62));
    if (fallback) isolationTerm = std::max(isolationTerm, 0.72);
    double strength = isolationTerm * shape;
    const bool hasModel = star.modelAmplitude > flooredNoise;
    if (hasModel && !fallback && star.modelValid == 0) {
        reject.reason = static_cast<std::uint32_t>(RejectionReason::invalid_profile);
        return reject;
    }
    double confidence = hasModel ? star.modelConfidence : star.isolation;
    if (fallback) {
        const double k = std::cbrt(std::max(smooth(clamp01((star.snr - 7.0) / 11.0)) *
                                                smooth(clamp01((amplitudeRatio - 9.0) / 15.0)) *
                                                smooth(clamp01((star.detectorConfidence - 0.68) / 0.26)),
                                            0.0));
        strength = std::max(0.58 + 0.34 * k, strength);
        confidence = std::max(0.55 + 0.35 * k, confidence);
    }
    const double evidence = clamp01(confidence) * strength;
    if (!(evidence > 0.02)) {
        reject.reason = static_cast<std::uint32_t>(RejectionReason::low_stellar_evidence);
        return reject;
    }
    AdmissionDecision out;
    out.admitted = true;
    out.fallback = fallback;
    out.evidence = evidence;
    out.modelConfidence = confidence;
    out.reason = static_cast<std::uint32_t>(RejectionReason::accepted);
    return out;
}

StarColour SampleStarColour(const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                            const CharacterizedStar& star, double noise) {
    StarColour out;
    if (rgb == nullptr || width < 1 || height < 1) return out;
    const double a = clampTo(star.sigmaX, 0.75, 24.0);
    const double b = clampTo(star.sigmaY, 0.75, 24.0);
    const double phi = star.orientation * std::numbers::pi / 180.0;
    const double background[3] = {clamp01(star.backgroundR), clamp01(star.backgroundG), clamp01(star.backgroundB)};
    const double n = std::max(noise, 0.35 / 255.0);
    ColourSamples samples;
    addColourSample(samples, rgb, width, height, background, n, star.x, star.y, 0.35, 0.3);
    const double rings[4][2] = {{0.35, 0.62}, {0.65, 1.0}, {0.95, 0.88}, {1.3, 0.55}};
    for (const auto& ring : rings) {
        for (int k = 0; k < 8; ++k) {
            const double theta = k * 2.0 * std::numbers::pi / 8.0;
            const double ex = std::cos(theta) * a * ring[0];
            const double ey = std::sin(theta) * b * ring[0];
            addColourSample(samples, rgb, width, height, background, n, star.x + ex * std::cos(phi) - ey * std::sin(phi),
                            star.y + ex * std::sin(phi) + ey * std::cos(phi), ring[1], 1.0);
        }
    }
    if (samples.count < 4 || !(samples.total > 1e-6)) return out;
    const double mR = weightedMedian(samples, 0);
    const double mG = weightedMedian(samples, 1);
    const double mB = weightedMedian(samples, 2);
    const double lum = std::max(0.7152 * mG + 0.2126 * mR + 0.0722 * mB, 1e-6);
    out.red = static_cast<float>(clampTo(mR / lum, 0.35, 2.4));
    out.green = static_cast<float>(clampTo(mG / lum, 0.35, 2.4));
    out.blue = static_cast<float>(clampTo(mB / lum, 0.35, 2.4));
    out.weight = clamp01(smooth(clamp01((static_cast<double>(samples.count) - 4.0) / 14.0)) *
                         smooth(clamp01((samples.total - 2.0) / 10.0)));
    return out;
}

StarCatalog AnalyzeRgb8(const std::uint8_t* rgb, std::int32_t width, std::int32_t height, const Settings& settings,
                        const std::uint8_t* skyMask) {
    StarCatalog catalog;
    catalog.width = width;
    catalog.height = height;
    if (rgb == nullptr || width < 1 || height < 1) return catalog;
    const Settings s = NormalizeSettings(settings);
    const runtime::CancellationToken never;

    stardetection::Settings detector;
    detector.detectionSensitivity = s.detectionSensitivity;
    detector.minimumStarSize = 0.8;
    detector.maximumStarSize = 24.0;
    detector.noiseRejection = 58.0;
    detector.backgroundProtection = 72.0;
    detector.structureRejection = 74.0;
    detector.handleSaturatedStars = detector.detectEllipticalStars = detector.deblendCloseStars = true;
    detector.catalogOnly = false;
    detector.workerCap = 0;
    detector.debugView = stardetection::DebugView::overlay;
    stardetection::DetectionResult detection;
    stardetection::DetectStars(detection, rgb, width, height, detector, never);

    catalog.detectedStars = detection.stars.size();
    catalog.detections.reserve(detection.stars.size());
    for (const stardetection::StarRecord& r : detection.stars) {
        catalog.detections.push_back(DetectedStar{r.x, r.y, r.majorAxis, r.minorAxis, r.confidence, r.sizeClass});
    }

    const CharacterizationResult measured = CharacterizeCandidates(detection, rgb, width, height, 0.55, never);
    catalog.characterizedStars = measured.stars.size();
    const double noise = measured.noise;
    const double flooredNoise = std::max(noise, 0.35 / 255.0);
    for (const CharacterizedStar& c : measured.stars) {
        AdmissionDecision decision;
        bool masked = false;
        if (skyMask != nullptr) {
            const auto px = static_cast<std::int64_t>(clampTo(static_cast<double>(std::lround(c.x)), 0.0, width - 1.0));
            const auto py = static_cast<std::int64_t>(clampTo(static_cast<double>(std::lround(c.y)), 0.0, height - 1.0));
            masked = skyMask[py * width + px] == 0;
        }
        if (masked) {
            decision.reason = static_cast<std::uint32_t>(RejectionReason::masked);
        } else {
            decision = AdmitCandidate(c, noise, flooredNoise);
        }
        CandidateRecord record;
        record.x = c.x;
        record.y = c.y;
        record.radius = starRadius(c.sigmaX, c.sigmaY);
        record.relativeRadius = c.relativeRadius;
        record.peak = c.peak;
        record.flux = c.flux;
        record.snr = c.snr;
        record.detectorConfidence = c.detectorConfidence;
        record.isolation = c.isolation;
        record.modelConfidence = c.modelConfidence;
        record.monotonicity = c.monotonicity;
        record.halo = c.halo;
        record.modelValid = c.modelValid;
        record.fallback = decision.fallback ? 1 : 0;
        record.reason = decision.reason;
        record.sizeClass = c.sizeClass;
        catalog.candidates.push_back(record);
        if (!decision.admitted) {
            ++catalog.rejectedCandidates;
            continue;
        }
        if (decision.fallback) ++catalog.rescuedStars;
        CatalogStar star;
        star.x = c.x;
        star.y = c.y;
        star.peak = c.peak;
        star.flux = c.flux;
        star.radius = record.radius;
        star.relativeRadius = c.relativeRadius;
        star.coreRadius = c.coreRadius;
        star.moffatBeta = c.moffatBeta;
        star.plateauRadius = c.plateauRadius;
        star.supportRadius = c.supportRadius;
        star.modelAmplitude = c.modelAmplitude;
        star.modelConfidence = decision.modelConfidence;
        star.background = c.background;
        star.snr = c.snr;
        star.detectorConfidence = c.detectorConfidence;
        star.isolation = c.isolation;
        star.evidence = decision.evidence;
        star.halo = c.halo;
        star.fallback = decision.fallback ? 1 : 0;
        star.sizeClass = static_cast<std::int32_t>(c.sizeClass);
        const StarColour colour = SampleStarColour(rgb, width, height, c, noise);
        star.colorGainR = colour.red;
        star.colorGainG = colour.green;
        star.colorGainB = colour.blue;
        star.colorWeight = colour.weight;
        if (!(colour.weight > 1e-6) && c.modelValid != 0) {
            star.colorGainR = static_cast<float>(clampTo(c.colorRatioR, 0.35, 2.4));
            star.colorGainG = static_cast<float>(clampTo(c.colorRatioG, 0.35, 2.4));
            star.colorGainB = static_cast<float>(clampTo(c.colorRatioB, 0.35, 2.4));
            star.colorWeight = clampTo(c.modelConfidence * 0.35, 0.0, 0.35);
        }
        catalog.stars.push_back(star);
    }

    std::vector<double> brightness(catalog.stars.size());
    std::vector<double> size(catalog.stars.size());
    for (std::size_t i = 0; i < catalog.stars.size(); ++i) {
        const CatalogStar& s2 = catalog.stars[i];
        brightness[i] = 0.45 * std::log1p(255.0 * std::max(std::max(s2.peak - s2.background, 0.0), s2.modelAmplitude)) +
                        std::log1p(std::max(s2.flux, 0.0));
        size[i] = std::log1p(std::max({s2.plateauRadius + s2.coreRadius, s2.radius, 0.25}));
    }
    std::vector<double> sortedBrightness = brightness;
    std::vector<double> sortedSize = size;
    std::sort(sortedBrightness.begin(), sortedBrightness.end());
    std::sort(sortedSize.begin(), sortedSize.end());
    for (std::size_t i = 0; i < catalog.stars.size(); ++i) {
        catalog.stars[i].brightnessRank = MidRankPercentile(sortedBrightness, brightness[i]);
        catalog.stars[i].sizeRank = MidRankPercentile(sortedSize, size[i]);
    }
    const auto key = [](const CatalogStar& s2) {
        return (0.4 * s2.sizeRank + 0.6 * s2.brightnessRank) * (0.75 * s2.evidence + 0.25);
    };
    // Stable, so ties keep admission order and the catalog is reproducible.
    std::stable_sort(catalog.stars.begin(), catalog.stars.end(),
                     [&](const CatalogStar& a, const CatalogStar& b) { return key(a) > key(b); });
    return catalog;
}

StarCatalog AnalyzeFloat3(const float* rgb, std::int32_t width, std::int32_t height, const Settings& settings,
                          const std::uint8_t* skyMask) {
    if (rgb == nullptr || width < 1 || height < 1) return StarCatalog{};
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float v = rgb[i];
        bytes[i] = std::isnan(v) ? std::uint8_t{255}
                                 : static_cast<std::uint8_t>(std::lround(std::min(std::max(v, 0.0F), 1.0F) * 255.0F));
    }
    return AnalyzeRgb8(bytes.data(), width, height, settings, skyMask);
}

}  // namespace velmora::starglow
