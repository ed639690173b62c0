// Per-star reduction records: where the settings meet the per-star evidence.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "starreduction/math.h"
#include "starreduction/star_reduction.h"

namespace velmora::starreduction {

using detail::S;
using detail::smooth;

// Turns prepared stars into the per-star parameters of the reduction. BuildReductionStars asks
// ReductionSkipReason about each star; a null answer keeps the star and delivers its weight, while
// a reason string drops it. For a kept star the size class picks a strength, and ContractionScale,
// coreReduction and haloFactor turn class and strength into shrink factors. ContractionScale takes
// a strength from 0 to 1 and returns 1.0 at 0: class 2 gives 0.68 at 0.3 and 0.42 at 1.0. Both
// passes over a star judge its model against the same noise floor, so weight and mask confidence
// rest on the same evidence.
double ContractionScale(std::uint32_t sizeClass, double strength) noexcept {
    const double t = Clamp01(strength);
    const double a = std::pow(std::min(t / 0.3, 1.0), 0.78);
    const double b = t > 0.3 ? std::pow((t - 0.3) / 0.7, 0.9) : 0.0;
    // Beyond the default strength (b > 0) every class contracts on, the
    // large and saturated ones nearly as far as the small near the maximum
    // (the b³ terms), or the maximum hardly shrank a visible star more than
    // the default did; halfway the response stays as gentle as before.
    const double late = b * b * b;
    switch (sizeClass) {
        case 1:
            return std::max(std::min(1.0 - 0.5 * a - 0.2 * b - 0.05 * late - 0.015 * std::sqrt(t), 1.0), 0.25);
        case 2:
            return std::max(std::min(1.0 - 0.32 * a - 0.1 * b - 0.16 * late, 1.0), 0.42);
        case 3:
            return std::max(std::min(1.0 - 0.24 * a - 0.07 * b - 0.15 * late, 1.0), 0.54);
        default:
            return std::max(std::min(1.0 - 0.5 * a - 0.2 * b - 0.05 * late, 1.0), 0.25);
    }
}

namespace {

double classStrength(const Settings& s, std::uint32_t sizeClass) {
    switch (sizeClass) {
        case 1:
            return s.mediumReduction;
        case 2:
            return s.largeReduction;
        case 3:
            return s.saturatedReduction;
        default:
            return s.smallReduction;
    }
}

// Takes the strength as a fraction. Classes 2 and 3 follow a square root and so respond early: at
// 0.25 class 2 already gives 0.07, half its maximum of 0.14, while the linear class 1 gives
// 0.01875, a quarter of its own.
double coreReduction(std::uint32_t sizeClass, double r) {
    const double t = Clamp01(r);
    switch (sizeClass) {
        case 1:
            return 0.075 * t;
        case 2:
            return 0.14 * std::sqrt(t);
        case 3:
            return 0.18 * std::sqrt(t);
        default:
            return 0.045 * t;
    }
}

double haloFactor(const PreparedStar& star) {
    const double u = Clamp01((star.relativeRadius - 1.5) / 4.5);
    const double h = Clamp01(star.halo);
    if (star.sizeClass == 2) return (1.0 - 0.18 * S(u)) * (0.98 - 0.18 * h);
    if (star.sizeClass == 3) return (1.0 - 0.15 * S(u)) * (0.9 - 0.2 * h);
    return 1.0;
}

}  // namespace

const char* ReductionSkipReason(const PreparedStar& star, const Settings& settings, double noise,
                                double* weightOut) noexcept {
    const Settings s = NormalizeSettings(settings);
    const double c = s.confidenceThreshold / 100.0;
    // Two floors: one for the mask's noise, one for the integrated SNR.
    const double n = noise >= 0.35 / 255.0 ? noise : 0.35 / 255.0;
    const double nSnr = noise >= 0.25 / 255.0 ? noise : 0.25 / 255.0;
    // The 1e-9 slack keeps a star whose confidence equals the threshold from being lost to
    // rounding.
    if (c > star.detectorConfidence + 1e-9) return kSkipConfidence;

    const double fluxSnr =
        star.flux / std::max(std::max(star.sigmaX * star.sigmaY, 0.25) * std::numbers::pi * nSnr, 1e-6);
    const double wSnr = smooth(s.snrThreshold, s.snrThreshold + 1.5, fluxSnr);
    double evidence = 1.0;
    // Class 3 keeps an evidence of 1.0, so neither SNR nor ellipticity lowers its weight. For the
    // others b1 rises over SNR 2.5 to 6 and b2 over ellipticity 0.72 to 0.94.
    if (star.sizeClass != 3) {
        const double b1 = Clamp01((star.snr - 2.5) / 3.5);
        const double b2 = Clamp01((star.ellipticity - 0.72) / 0.22);
        evidence = std::sqrt(S(b1) * wSnr) * (1.0 - S(b2));
    }

    const double isolation = star.isolation;
    if (isolation < 0.08 && s.edgeProtection >= 20.0) return kSkipIsolation;
    const double t3 = Clamp01((isolation - 0.1) / 0.62);

    const bool measured = star.modelAmplitude > n;
    if (measured && !star.modelValid) return kSkipModel;
    const double confidence = measured ? star.modelConfidence : Clamp01(isolation);

    // Edge protection sets how much poor isolation costs. Where S(t3) is 0, a setting of 100 gives
    // 0.78 + 0.22 = 1 and removes the whole weight, while a setting of 0 still leaves 0.22 of it.
    const double weight = confidence * (1.0 - (1.0 - S(t3)) * (0.78 + 0.0022 * s.edgeProtection)) * evidence;
    // Written as a negated comparison so that a NaN weight is skipped too. weightOut is written
    // only for a kept star.
    if (!(weight > 0.015)) return kSkipWeight;
    if (weightOut != nullptr) *weightOut = weight;
    return nullptr;
}

std::vector<ReductionStarParameters> BuildReductionStars(const stardetection::DetectionResult& detection,
                                                         const Settings& settings,
                                                         const std::vector<PreparedStar>& stars,
                                                         const runtime::CancellationToken& token) {
    const Settings s = NormalizeSettings(settings);
    const double noise = detection.estimatedNoise;
    const double n = noise >= 0.35 / 255.0 ? noise : 0.35 / 255.0;

    std::vector<ReductionStarParameters> out;
    out.reserve(stars.size());
    for (const PreparedStar& star : stars) {
        runtime::throwIfCancelled(token);
        double weight = 0.0;
        if (ReductionSkipReason(star, s, noise, &weight) != nullptr) continue;
        // The overall reduction only switches the contraction on or off.
        const double r = s.reduction <= 0.0 ? 0.0 : classStrength(s, star.sizeClass) / 100.0;
        const bool measured = star.modelAmplitude > n;
        const double confidence = measured ? star.modelConfidence : Clamp01(star.isolation);

        ReductionStarParameters p;
        p.x = star.x;
        p.y = star.y;
        double baseSupport = 0.0;
        if (measured) {
            p.coreRadius = star.coreRadius;
            p.moffatBeta = star.moffatBeta;
            p.plateauRadius = star.plateauRadius;
            baseSupport = star.supportRadius;
            p.modelAmplitude = star.modelAmplitude;
        } else {
            // Without a usable model the core is the geometric mean of the sigmas, at least 0.8,
            // and the amplitude below is held at three noise floors or more.
            p.coreRadius = std::sqrt(std::max(star.sigmaX * star.sigmaY, 0.64));
            p.moffatBeta = 2.5;
            p.plateauRadius = 0.0;
            baseSupport = std::max(star.maskMajor, star.maskMinor);
            p.modelAmplitude = std::max(star.peak - star.background, 3.0 * n);
        }
        p.supportRadius = std::max(std::max(s.maskExpansion, 0.0) + baseSupport, 1.0);
        // Softness grows with the core: a setting of 26 and a core radius of 2 give (0.1 + 0.12) *
        // 2 = 0.44. Tiny cores stop at 0.35.
        p.supportSoftness = std::max((s.maskSoftness / 260.0 + 0.12) * p.coreRadius, 0.35);
        p.maskConfidence = confidence;
        p.reductionWeight = weight;
        p.contractionScale = ContractionScale(star.sizeClass, r);
        p.coreReduction = coreReduction(star.sizeClass, r);
        p.haloFactor = haloFactor(star);
        p.background = Clamp01(star.background);
        p.backgroundR = Clamp01(star.backgroundR);
        p.backgroundG = Clamp01(star.backgroundG);
        p.backgroundB = Clamp01(star.backgroundB);
        p.noise = n;
        // Counted in the sky's own spread where it is quieter than the frame:
        // in dark sky a floor in frame-wide noise kept a visible rim as a ring.
        const double frameNoise = std::max(noise, 0.25 / 255.0);
        p.floorNoise = star.skyNoise > 0.0 ? std::min(std::max(star.skyNoise, 0.25 / 255.0), frameNoise) : frameNoise;
        p.halo = Clamp01(star.halo);
        p.sizeClass = star.sizeClass;
        out.push_back(p);
    }
    return out;
}

}  // namespace velmora::starreduction
