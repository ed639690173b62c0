/*
 * Brings a run's settings into the ranges the engine works with. The caller's object is left as it
 * was: limits are applied to a copy, integers directly and floats through a helper that also deals
 * with NaN.
 */
#include "startrail/settings.h"

#include <algorithm>
#include <cmath>

namespace velmora::startrail {
namespace {

// Infinities need no fallback: they compare normally and land on `low` or `high`.
float clampFloat(float value, float fallback, float low, float high) {
    if (std::isnan(value)) value = fallback;
    return std::min(std::max(value, low), high);
}

}  // namespace

Settings clampStarTrailSettings(const Settings& settings) {
    const Settings defaults;
    Settings out = settings;
    // Made odd first, so -4 becomes -3 and then the lower limit.
    out.temporalWindow = std::clamp(out.temporalWindow | 1, 3, 9);
    // The explicit type is needed because the int limits would otherwise conflict with the field's
    // type in deduction.
    out.registrationCatalogMaximumStars =
        std::clamp<std::uint64_t>(out.registrationCatalogMaximumStars, 100, 5000);
    out.maskGrowPx = std::clamp(out.maskGrowPx, 0, 8);
    out.sigmaLow = clampFloat(out.sigmaLow, defaults.sigmaLow, 0.5f, 6.0f);
    out.sigmaHigh = clampFloat(out.sigmaHigh, defaults.sigmaHigh, 0.5f, 6.0f);
    out.rejectionThresholdPct = clampFloat(out.rejectionThresholdPct, defaults.rejectionThresholdPct, 50.0f, 220.0f);
    out.aircraftSensitivity = clampFloat(out.aircraftSensitivity, defaults.aircraftSensitivity, 0.0f, 100.0f);
    out.cometStrength = clampFloat(out.cometStrength, defaults.cometStrength, 0.0f, 100.0f);
    return out;
}

}  // namespace velmora::startrail
