#pragma once
// The Zav Overe job's road into the shared Landscape engine: loads the frames
// (reference first) and the sky mask, maps the job onto the engine's settings,
// runs it with the job's cancel predicate, and writes the sky, foreground and
// blend images. Progress: loading in 2..9, the engine's percents in 10..95,
// writing in 96..98; the job's 100 is the runner's. Every failure is a false answer with one text; a
// cancellation is exactly "Landscape stack cancelled.".

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "jobs/cancel_request.h"
#include "jobs/job_files.h"
#include "jobs/registration_kit/gate_services.h"
#include "landscape/landscape_stack.h"

using VL_LandscapeRun = std::function<void(
    velmora::landscape::LandscapeResult& result, const std::vector<velmora::imaging::ImageBuffer>& skyFrames,
    const std::vector<std::uint8_t>& skyMask, const velmora::landscape::LandscapeSettings& settings,
    const velmora::landscape::LandscapeProgress& progress, const velmora::landscape::LandscapeCancel& cancel)>;

// The engine with the sky frames also as foreground, the first frame as reference.
void VL_runSharedLandscapeEngine(velmora::landscape::LandscapeResult& result,
                                 const std::vector<velmora::imaging::ImageBuffer>& skyFrames,
                                 const std::vector<std::uint8_t>& skyMask,
                                 const velmora::landscape::LandscapeSettings& settings,
                                 const velmora::landscape::LandscapeProgress& progress,
                                 const velmora::landscape::LandscapeCancel& cancel);

// Where the adapter loads images and runs the engine; tests put their own in.
struct VL_LandscapeServices {
    VL_ImageLoader load = VL_jobImageLoader(VL_kLandscapeFloatCopies);
    VL_LandscapeRun run = VL_runSharedLandscapeEngine;
    VL_StageProgress progress;  // empty: the job's progress file
    // Asked before any frame is decoded; empty: the loads alone find a damaged one.
    VL_FrameCheck check = VL_jobFrameCheck(VL_kLandscapeFloatCopies);
};

// The job's settings; the pixel radii arrive unclamped, possibly not finite.
velmora::landscape::LandscapeSettings VL_landscapeSettingsForJob(const VLSkyBlendNativeJob& job);

// Checks a loaded mask against the reference size and turns it into one byte
// per pixel (grey of 3 or 4 channels; 16 bits scaled by 255 / 65535).
bool VL_validateSkyMask(const cv::Mat& mask, int width, int height, std::vector<std::uint8_t>& bytes,
                        std::string& error);

// True when all three outputs were written; `text` is then the adapter's log
// followed by the engine's report, otherwise the failure. `inputRefused`,
// when given, is set when a frame could not be loaded or is of a kind the
// engine cannot take (`text` names it).
bool VL_landscapeStandaloneCore(const VLSkyBlendNativeJob& job, const std::vector<std::string>& inputs,
                                std::string& text, const VL_CancelPredicate& cancel,
                                const VL_LandscapeServices& services = {}, bool* inputRefused = nullptr);
