#pragma once
// Drizzle of one stacking group: its result record, output size limit, CFA pattern lookup and the group core.

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/calibration_frames.h"
#include "imaging/image_buffer.h"
#include "stacking/callbacks.h"
#include "stacking/records.h"
#include "stacking/settings.h"

namespace velmora::stacking {

// What Drizzle of one group gives. The images mean something only when
// `error` is empty.
struct DrizzleGroupResult {
    imaging::ImageBuffer science;
    imaging::ImageBuffer coverage;  // accumulated drop weight per output sample
    std::string error;
    std::uint64_t observedSamples = 0;  // output samples that received drops
    std::uint64_t filledSamples = 0;    // holes filled by interpolation
    std::uint64_t blendedSamples = 0;   // sparse samples blended with an interpolation (Bayer Drizzle)
    // Rejected by the two-pass model: each counts one Light's drops on one
    // output sample, taken out of it together.
    std::uint64_t rejectedLow = 0;
    std::uint64_t rejectedHigh = 0;
    // One byte per output pixel, 1 where every accepted Light's drops cover it.
    std::vector<std::uint8_t> shared;
};

// Output sides must stay below this: output pixels are indexed in 32 bits.
inline constexpr std::uint64_t kMaxDrizzleSide = std::uint64_t{1} << 31;

// A Drizzle memory budget of 0 means this.
inline constexpr std::uint64_t kDefaultDrizzleBudget = std::uint64_t{2} << 30;

// The CFA pattern of a one-channel Light ("RGGB", "GRBG", "GBRG" or "BGGR")
// from VLBAYER, BAYERPAT or BAYERPATTERN, letters only, upper-cased; empty
// when no key spells one.
std::string drizzleCfaPattern(const imaging::ImageBuffer& image);

// Drizzles the valid and accepted Lights of one group onto the union canvas
// (or the canvas their VLDRZC* keys name) at settings.drizzleScale with drops
// of settings.drizzlePixfrac, with two-pass rejection for the average-clip
// methods when 5 or more Lights take part, and Bayer Drizzle when switched on.
// `load` (may be empty) streams Light i instead of using the resident one.
// Never throws for bad input or cancellation: every failure is `error`.
DrizzleGroupResult drizzleIntegrateGroup(const std::vector<imaging::CalibrationFrame>& lights,
                                         const std::vector<Registration>& registrations, const Settings& settings,
                                         const CancelPredicate& cancel, const ProgressCallback& progress,
                                         const LoadFrame& load);

}  // namespace velmora::stacking
