#pragma once
// The user's detection settings, the debug views a caller can ask for, and the clamp to working ranges.

#include <cstdint>

namespace velmora::stardetection {

// The view a caller renders from a detection; the detector ignores it.
enum class DebugView : std::int32_t {
    overlay = 0,
    detectionMask = 1,
    confidence = 2,
    sizeClassification = 3,
    rejectedCandidates = 4,
};

// The user's detection settings; the six numbers are on a 0 to 100 scale
// except the two sizes, which are equivalent radii in pixels.
struct Settings {
    double detectionSensitivity = 55.0;  // lowers the minimum peak height
    double minimumStarSize = 0.8;
    double maximumStarSize = 24.0;  // also sizes the background window and a footprint's reach
    double noiseRejection = 60.0;
    double backgroundProtection = 70.0;
    double structureRejection = 70.0;  // strictness against nebula structure
    bool handleSaturatedStars = true;   // false rejects saturated stars
    bool detectEllipticalStars = true;  // looser shape limits
    bool deblendCloseStars = true;      // false drops a peak within sqrt(10) px of a stronger kept one
    bool catalogOnly = false;           // stars and statistics only; set by stacking, not by requests
    std::uint64_t workerCap = 0;        // 0 = hardware thread count
    DebugView debugView = DebugView::overlay;
};

// A copy clamped to the ranges the detector works in: sensitivity and the
// three rejection strengths to [0, 100], minimumStarSize to [0.6, 20],
// maximumStarSize to [minimumStarSize + 0.5, 64]. A NaN takes the field's
// default before clamping; flags, workerCap and debugView pass unchanged.
Settings NormalizeSettings(const Settings& settings) noexcept;

}  // namespace velmora::stardetection
