#pragma once
// The star-trail run that keeps one frame in memory at a time.

#include <cstdint>
#include <vector>

#include "startrail/registration_plan.h"
#include "startrail/settings.h"

namespace velmora::startrail {

// Turns a fixed-camera sequence into a star-trail image, one frame in memory at
// a time: plan (when rejection is on), per-frame rejection mask and lighten
// merge, foreground stack, sky-mask composite and the key=value log. The
// settings are clamped on a copy. Failures are reported in `error`.
StarTrailResult runStreamingStarTrail(const StreamingInput& input, const std::vector<std::uint8_t>& skyMask,
                                      const Settings& settings, const ProgressFunction& progress,
                                      const CancelFunction& cancel);

}  // namespace velmora::startrail
