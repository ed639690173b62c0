/*
 * Clamps detection settings field by field on a copy, leaving the caller's object and the unlisted
 * fields as they were.
 */
#include "stardetection/settings.h"

#include <algorithm>
#include <cmath>

namespace velmora::stardetection {
namespace {

// Settings come from requests; NaN would pass std::clamp untouched.
double clampOrDefault(double value, double fallback, double lo, double hi) noexcept {
    return std::clamp(std::isnan(value) ? fallback : value, lo, hi);
}

}  // namespace

Settings NormalizeSettings(const Settings& settings) noexcept {
    const Settings defaults;
    Settings out = settings;
    out.detectionSensitivity = clampOrDefault(settings.detectionSensitivity, defaults.detectionSensitivity, 0.0, 100.0);
    out.minimumStarSize = clampOrDefault(settings.minimumStarSize, defaults.minimumStarSize, 0.6, 20.0);
    // Reads the minimum already clamped, so this step has to follow it. A request of minimum 30
    // and maximum 10 becomes 20 and 20.5. As the minimum ends at 20, the lower bound stays below
    // 64, as std::clamp requires.
    out.maximumStarSize =
        clampOrDefault(settings.maximumStarSize, defaults.maximumStarSize, out.minimumStarSize + 0.5, 64.0);
    out.noiseRejection = clampOrDefault(settings.noiseRejection, defaults.noiseRejection, 0.0, 100.0);
    out.backgroundProtection =
        clampOrDefault(settings.backgroundProtection, defaults.backgroundProtection, 0.0, 100.0);
    out.structureRejection = clampOrDefault(settings.structureRejection, defaults.structureRejection, 0.0, 100.0);
    return out;
}

}  // namespace velmora::stardetection
