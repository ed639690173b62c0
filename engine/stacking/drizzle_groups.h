#pragma once
// Drizzle across a run's groups on one shared canvas, and how each group's progress maps into the run's percent.

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/calibration_frames.h"
#include "stacking/callbacks.h"
#include "stacking/records.h"
#include "stacking/result.h"
#include "stacking/settings.h"

namespace velmora::stacking {

// Drizzles the valid and accepted Lights per group (channel family "mono" or
// "rgb", one-channel CFA Lights counting as rgb under Bayer Drizzle, and the
// filter when grouping by filter), groups in order of their first Light, all
// on one union canvas (VLDRZC* keys). A Light whose registration the canvas
// cap refuses is left out. Each group's science and coverage are labelled,
// cropped and offered to `persistArtifact` as "DrizzleCoverage" then
// "Integrated" with the group index; the first group's go to
// result.integrated and result.coverage, the others to result.otherGroups.
// Progress is base + span across the groups; `loadFrame` (may be empty)
// streams Lights by their index in `lights`. False with `error` set on
// failure; throws CancellationRequested between groups.
bool integrateDrizzleGrouped(Result& result, std::vector<imaging::CalibrationFrame> lights,
                             const std::vector<Registration>& registrations, const Settings& settings,
                             const PersistArtifact& persistArtifact, std::string& error, const CancelPredicate& cancel,
                             int keepPercent, const ProgressCallback& progress, int percentBase, int percentSpan,
                             const LoadFrame& loadFrame);

// The run's percent for the Drizzle core's `corePercent` (clamped to 0..100)
// in group `group` of `groups`: the band base..base+span split evenly.
int drizzleGroupPercent(int base, int span, std::uint64_t group, std::uint64_t groups, int corePercent) noexcept;

}  // namespace velmora::stacking
