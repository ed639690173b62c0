#pragma once
// What one star detection gives: the stars, rejected candidates and peaks, and the pass's statistics.

#include <cstdint>
#include <vector>

#include "stardetection/settings.h"
#include "stardetection/star_record.h"

namespace velmora::stardetection {

enum class RejectionReason : std::uint32_t {
    Weak = 1,       // empty footprint, low peak, too few pixels, tiny moments or low confidence
    Shape = 2,      // too elongated, or saturated while saturated stars are not kept
    Size = 3,       // equivalent radius outside [minimumStarSize, maximumStarSize]
    Structure = 4,  // failed the local-contrast test
};

// A peak that was not admitted as a star.
struct RejectedCandidate {
    double x = 0.0;  // the peak pixel
    double y = 0.0;
    double size = 1.0;      // equivalent radius, at least 1
    double strength = 0.0;  // in [0, 1]
    RejectionReason reason = RejectionReason::Weak;
};

// A local maximum of the smoothed luminance, before measurement.
struct PeakCandidate {
    std::int32_t x = 0;
    std::int32_t y = 0;
    float value = 0.0F;     // smoothed, background-subtracted luminance at the peak
    float residual = 0.0F;  // unsmoothed, background-subtracted luminance there
};

struct DetectionResult {
    std::int32_t width = 0;
    std::int32_t height = 0;
    Settings settings;                     // the normalised settings that were used
    std::vector<StarRecord> stars;         // raster order of the centroids, ids 1..n
    std::vector<RejectedCandidate> rejected;  // at most 5000; empty for catalogOnly
    std::uint64_t totalStars = 0;
    std::uint64_t smallStars = 0;
    std::uint64_t mediumStars = 0;
    std::uint64_t largeStars = 0;
    std::uint64_t saturatedStars = 0;
    std::uint64_t clusterCount = 0;  // clusters of two or more stars
    std::uint64_t rejectedCandidates = 0;
    std::uint64_t workerCount = 1;  // the largest worker count of any detection pass
    double averagePeak = 0.0;
    double averageRadius = 0.0;  // mean of (majorAxis + minorAxis) / 2
    double averageEllipticity = 0.0;
    double averageConfidence = 0.0;
    double estimatedBackground = 0.0;  // 0 to 1
    double estimatedNoise = 0.0;
    double elapsedMs = 0.0;
};

}  // namespace velmora::stardetection
