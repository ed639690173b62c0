#pragma once
// The Zav Overe (landscape) job runner: the shared Landscape engine first;
// when it declines the job or fails (not cancelled), the add-on's own OpenCV
// road of a registered sky stack, a fixed foreground stack and their blend
// with a coverage crop. Every ending writes the result log and a final
// progress line: 100 "Completed", "Failed" or "Cancelled".

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "images/temp_images.h"
#include "jobs/cancel_request.h"
#include "jobs/job_files.h"
#include "jobs/job_paths.h"
#include "jobs/landscape_adapter.h"
#include "jobs/registration_kit/gate_services.h"
#include "jobs/sky_blend_kit/sky_stack.h"

using VL_SkyStackStep = std::function<bool(
    const std::vector<std::string>& inputs, const std::string& output, const std::string& skyMaskPath,
    std::string& log, const VL_StageProgress& progress, const std::string& stackMethod, VLSkyCoverage& coverage,
    const VL_CancelPredicate& cancel, const VL_ImageLoader& load)>;
using VL_ForegroundStackStep =
    std::function<bool(const std::vector<std::string>& inputs, const std::string& output, std::string& log,
                       const VL_StageProgress& progress, const std::string& stackMethod, const VL_ImageLoader& load,
                       const VL_CancelPredicate& cancel)>;
using VL_BlendStep =
    std::function<bool(const std::string& skyPath, const std::string& foregroundPath, const std::string& referencePath,
                       const std::string& skyMaskPath, const std::string& output, const VLSkyCoverage& coverage,
                       std::string& log, const VL_ImageLoader& load, const VL_CancelPredicate& cancel)>;

// Where the job loads images and what runs each step; tests put their own in.
struct VL_SkyBlendServices {
    // Counting the float copies the job keeps of a frame in the size check.
    VL_ImageLoader load = VL_jobImageLoader(VL_kLandscapeFloatCopies);
    VL_LandscapeRun landscape = VL_runSharedLandscapeEngine;
    VL_SkyStackStep skyStack;     // empty: the registered sky stack
    VL_ForegroundStackStep foreground;  // empty: the fixed foreground stack
    VL_BlendStep blend;           // empty: the masked blend with coverage crop
    VL_CancelPredicate cancel;    // empty: the job's cancel-request file
};

// The progress of the OpenCV road: never lower than the highest percent
// reported so far, whichever thread reports. Written to `sink` when set (the
// job's placement, after a fallback), otherwise to the file at `path`.
struct VL_SkyBlendProgressState {
    std::string path;
    VL_StageProgress sink;
    std::mutex lock;
    std::int32_t highest = 0;
};
void VL_reportSkyBlendProgress(VL_SkyBlendProgressState& state, std::int32_t percent, const std::string& stage,
                               const std::string& detail);

// A step's own percent p mapped into the band [lo, hi], halves away from zero.
std::int32_t VL_skyBlendBandPercent(std::int32_t lo, std::int32_t hi, std::int32_t percent);

// The reference first (when given), then every input except those equal to it.
std::vector<std::string> VL_buildReferenceFirstInputList(const std::vector<std::string>& inputs,
                                                         const std::string& referencePath);

// Every path of the job for the shared path check.
VL_JobPaths VL_skyBlendJobPaths(const std::string& jobPath, const VLSkyBlendNativeJob& job);

std::string VL_runSkyBlendNativeJobWith(const std::string& jobPath, const VL_SkyBlendServices& services);
