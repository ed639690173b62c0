#pragma once
// The stages of the stacking run, each a step of its driver.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/calibration_frames.h"
#include "stacking/run_context.h"

namespace velmora::stacking {

// The stages of StackingEngine::run, each a step of its driver. Every stage
// answers true to go on; false ends the run (see RunContext).

// Calibration frames sorted by a calibration key, input order kept per key.
using FrameGroups = std::map<std::string, std::vector<imaging::CalibrationFrame>>;

// Calibration masters: one of each kind, or one family per key in a grouped
// run. Releases the calibration frames when it ends.
bool buildCalibrationMasters(RunContext& run, std::vector<imaging::CalibrationFrame>& bias,
                             std::vector<imaging::CalibrationFrame>& darks,
                             std::vector<imaging::CalibrationFrame>& flats);

// One master per group, in key order, marked with its key and persisted as
// `kind` with its position in key order as index.
bool buildMasterFamilies(RunContext& run, FrameGroups& groups, MasterFamilies& families, std::string_view kind);

// Every Light has role 0 and pixels (or, on the catalog and streamed roads, a
// source descriptor).
bool checkLights(RunContext& run);

// Each Light's masters and Flat response.
bool assignLightCalibration(RunContext& run);

// Source-linear conversion and grouped star analysis, then the run ends.
bool runAnalysisRoad(RunContext& run);

// Streaming, reuse or development of the Lights before registration.
bool prepareLightsForRegistration(RunContext& run);

// Calibrates and converts the Lights in batches of parallel jobs, reporting
// base + done * span / n. `persist` offers each as "Calibrated".
bool developLights(RunContext& run, int base, int span, bool persist);

// Normalizes the accepted and selected Lights for Drizzle, reporting
// base + k * span / m.
bool prepareDrizzleLights(RunContext& run, int base, int span);

// The road a stack tail was entered from; the roads differ only in percents,
// texts and whether keys and artifacts are written.
enum class TailRoad { Fresh, VirtualCheckpoint };

// Keeps the best qualityKeepPercent (clamped to 1..100, at least one) of each
// analysis group of valid Lights: sets `accepted` on the kept records, clears
// it on every other. Answers how many are kept.
std::size_t selectLightsByQuality(RunContext& run);

// Once every record is settled and selected: the Drizzle road or the
// resampling road through integration. A Light whose registration would
// stretch the union canvas beyond its cap is dropped first, on both roads.
// Ends the run (always false); the Lights are consumed.
bool finishStack(RunContext& run, TailRoad road);

// Roads after the Light preparation.
bool runNormalizedCheckpointRoad(RunContext& run);
bool runRegisteredCheckpointRoad(RunContext& run);
bool runVirtualCheckpointRoad(RunContext& run);
bool runFreshRegistrationRoad(RunContext& run);

}  // namespace velmora::stacking
