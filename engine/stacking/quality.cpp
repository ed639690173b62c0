/*
 * Grades frames against the other frames of their analysis group. Member indexes are first
 * collected by group key, then each group takes medians over its valid members, and a second pass
 * scores each member against them and blends the scores into its registration. The medians must be
 * complete before the first score, which is why each group is walked twice.
 */
#include "stacking/quality.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "stacking/frame_statistics.h"
#include "stacking/grouping.h"

namespace velmora::stacking {

namespace {

// NaN (only from non-finite measures) scores as `fallback`, never as a NaN weight.
double clampScore(double score, double fallback) {
    // NaN is tested first because std::clamp would hand it back: each comparison with NaN is
    // false.
    return std::isnan(score) ? fallback : std::clamp(score, 0.0, 100.0);
}

struct GroupMedians {
    double fwhm = 0.0;
    double snr = 0.0;
    double noise = 0.0;
    double flux = 0.0;
    double stars = 0.0;
};

}  // namespace

double scoreHigherIsBetter(double value, double reference) {
    if (!(value > 0.0 && reference > 0.0)) return 50.0;
    return clampScore(50.0 * value / reference, 50.0);
}

double scoreLowerIsBetter(double value, double reference) {
    if (!(value > 0.0 && reference > 0.0)) return 50.0;
    return clampScore(50.0 * reference / value, 50.0);
}

void scoreFrameQualityByGroup(const std::vector<const imaging::ImageBuffer*>& frames,
                              const std::vector<AnalysisCatalog>& catalogs, const std::vector<bool>& members,
                              const Settings& settings, std::vector<Registration>& registrations) {
    const std::size_t count =
        std::min({frames.size(), catalogs.size(), members.size(), registrations.size()});
    std::unordered_map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < count; ++i) {
        if (members[i] && frames[i] != nullptr) groups[analysisGroupKey(*frames[i])].push_back(i);
    }

    for (const auto& [key, indexes] : groups) {
        std::vector<double> fwhm;
        std::vector<double> snr;
        std::vector<double> noise;
        std::vector<double> flux;
        std::vector<double> stars;
        for (const std::size_t i : indexes) {
            // Invalid members stay out of the medians but remain in indexes, so the second pass
            // can zero them.
            if (!registrations[i].valid) continue;
            const AnalysisCatalog& catalog = catalogs[i];
            fwhm.push_back(catalog.fwhm);
            snr.push_back(catalog.snr);
            noise.push_back(catalog.noise);
            flux.push_back(catalog.flux);
            stars.push_back(static_cast<double>(catalog.stars.size()));
        }
        // The initializers follow the field order of GroupMedians. All fields are doubles, so a
        // swapped pair would still compile.
        const GroupMedians medians{medianOfDoubles(std::move(fwhm)), medianOfDoubles(std::move(snr)),
                                   medianOfDoubles(std::move(noise)), medianOfDoubles(std::move(flux)),
                                   medianOfDoubles(std::move(stars))};

        for (const std::size_t i : indexes) {
            Registration& r = registrations[i];
            if (!r.valid) {
                r.quality = 0.0;
                r.weight = 0.0;
                r.accepted = false;
                continue;
            }
            const AnalysisCatalog& catalog = catalogs[i];
            const double fwhmScore = scoreLowerIsBetter(r.fwhm, medians.fwhm);
            // Measured on a fixed scale, not against the group: 0 scores 100, 0.425 scores 50, and
            // 0.85 or more scores 0.
            const double eccentricityScore = clampScore((1.0 - r.eccentricity / 0.85) * 100.0, 0.0);
            const double snrScore = scoreHigherIsBetter(r.snr, medians.snr);
            const double noiseScore = scoreLowerIsBetter(r.noise, medians.noise);
            const double starScore = scoreHigherIsBetter(static_cast<double>(catalog.stars.size()), medians.stars);
            const double fluxScore = scoreHigherIsBetter(catalog.flux, medians.flux);
            r.transparency = std::clamp(0.45 * fluxScore + 0.55 * starScore, 0.0, 100.0);
            // Cloud falls as transparency and the noise score rise: 44.5 and 50 give 100 - (33.375
            // + 12.5) = 54.125.
            r.cloud = std::clamp(100.0 - (0.75 * r.transparency + 0.25 * noiseScore), 0.0, 100.0);
            // The five shares add up to 1. A frame at its group's medians with eccentricity 0 gets
            // 14 + 0.86 * 50 = 57.
            r.quality = std::clamp(0.14 * eccentricityScore + 0.28 * fwhmScore + 0.28 * snrScore + 0.14 * noiseScore +
                                       0.16 * r.transparency,
                                   0.0, 100.0);
            // Quality 57 weighs 0.6775. A valid frame of quality 0 still weighs 0.25, unlike an
            // invalid one, which weighs nothing.
            r.weight = settings.qualityWeighting ? 0.25 + 0.75 * r.quality / 100.0 : 1.0;
            r.accepted = true;
        }
    }
}

}  // namespace velmora::stacking
