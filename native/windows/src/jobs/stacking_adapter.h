#pragma once
// Runs a stack job through the shared stacking engine: loads the inputs as
// Light frames (several at once, within the run's memory budget), fills the
// run's settings from the job, maps the engine's percents into the job's band
// 10..94, and writes the integrated image (and, for Drizzle, the float
// coverage map). The stack keeps the first input's integer depth unless that
// would lose precision the integration had (Drizzle above scale 1, values
// the integer range would clip): a TIFF output is then written as 32-bit float.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imaging/calibration_frames.h"
#include "jobs/cancel_request.h"
#include "jobs/registration_kit/gate_services.h"
#include "jobs/stack_job_file.h"
#include "stacking/callbacks.h"
#include "stacking/result.h"
#include "stacking/settings.h"

// The engine run as the adapter calls it: Lights only, no stored state and no
// persistence, conversion, registration or loading callbacks.
using VL_StackingRun = std::function<velmora::stacking::Result(
    std::vector<velmora::imaging::CalibrationFrame> lights, const velmora::stacking::Settings& settings,
    const velmora::stacking::ProgressCallback& progress, const velmora::stacking::CancelPredicate& cancel)>;

velmora::stacking::Result VL_runSharedStackingEngine(std::vector<velmora::imaging::CalibrationFrame> lights,
                                                     const velmora::stacking::Settings& settings,
                                                     const velmora::stacking::ProgressCallback& progress,
                                                     const velmora::stacking::CancelPredicate& cancel);

// Where a stack job loads frames and runs the engine; tests put their own in.
struct VL_StackJobServices {
    VL_ImageLoader load = VL_jobImageLoader(VL_kStackFloatCopies);
    VL_StackingRun run = VL_runSharedStackingEngine;
    // Asked before any Light is decoded; empty: the loads alone find a damaged one.
    VL_FrameCheck check = VL_jobFrameCheck(VL_kStackFloatCopies);
};

// Engine percent (clamped to 0..100) to job percent: 10 + p x 84 / 100.
std::int32_t VL_mapEnginePercent(int percent);

velmora::stacking::Settings VL_stackingSettingsForJob(const TestJobConfig& job);

// True when the stack (and the coverage map where due) was written; `message`
// then holds the result-log lines, otherwise the reason. Progress goes to
// `progress`, the job's own progress context. `inputRefused`, when given, is
// set when an input could not be loaded or is of a kind a stack cannot take:
// `message` then names it, and no other road can do better.
bool VL_registeredStackStandaloneCore(const TestJobConfig& job, std::string& message, const VL_CancelPredicate& cancel,
                                      const VL_StageProgress& progress, const VL_StackJobServices& services = {},
                                      bool* inputRefused = nullptr);

// The job's last progress detail on this road, from the result-log lines: when
// the run left Lights out it says how many of how many it stacked.
std::string VL_stackCompletionDetail(const std::string& resultLines);
