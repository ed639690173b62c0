#include "jobs/sky_blend_job.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include <opencv2/imgcodecs.hpp>

#include "jobs/job_paths.h"
#include "jobs/job_kinds.h"
#include "jobs/job_progress.h"
#include "jobs/job_runners.h"
#include "jobs/sky_blend_kit/fixed_foreground.h"
#include "jobs/sky_blend_kit/sky_blend.h"
#include "jobs/sky_blend_kit/sky_masks.h"
#include "images/opencv_loader.h"
#include "os.h"
#include "jobs/progress_file.h"
#include "images/temp_images.h"
#include "text/text_files.h"

namespace {

constexpr const char* kCancelledByEngine = "Landscape stack cancelled.";

// Thrown by the road's image loader once the job is cancelled: it leaves a
// step between two frames, on the job thread.
struct JobCancelled {};

// Writes the log first: the plugin reads it as soon as it sees 100.
std::string endJob(const VLSkyBlendNativeJob& job, const std::string& text, const char* stage,
                   const std::string& detail) {
    VL_writeTextFileIfPathSet(job.resultLog, text);
    VL_writeProgressFile(job.progress, 100, stage, detail);
    return text;
}

std::string failJob(const VLSkyBlendNativeJob& job, const std::string& text, const std::string& detail) {
    return endJob(job, text, "Failed", detail);
}

// A step that failed: its own sentence, then the reason its log gives.
std::string failStep(const VLSkyBlendNativeJob& job, const char* sentence, const char* detail,
                     const std::string& stepLog) {
    const std::string reason = VL_firstLogLine(stepLog);
    const std::string why = reason.empty() ? std::string() : " " + reason;
    return failJob(job, VL_failedJobLog("Zav Overe", sentence + why, stepLog), detail + why);
}

// A check that refuses the job: the text is also its progress detail.
std::string refuseJob(const VLSkyBlendNativeJob& job, const std::string& text) {
    return failJob(job, VL_failedJobLog("Zav Overe", text), VL_oneLine(text));
}

// The sky mask decoded once, without the loader's retries: a mask that is
// not an image fails the job within a second. The decoded `mask` is what
// the roads then read for the mask's file.
std::string unreadableSkyMask(const std::string& maskPath, cv::Mat& mask) {
    const std::string found = VL_skyMaskCandidates(maskPath).front();
    if (VL_readImageFile(found, cv::IMREAD_UNCHANGED, mask, VL_kLandscapeFloatCopies) == VL_ImageRead::kDecoded) {
        return {};
    }
    return "Zav Overe failed: skyMaskPath is not an image that can be read: " + found;
}

struct Road {
    const VLSkyBlendNativeJob& job;
    const VL_CancelPredicate& cancel;
    VL_SkyBlendServices services;  // a copy: the mask's load is replaced by the mask decoded once
    VL_JobProgress& placement;
    const VL_JobPathCheck& check;
    const std::function<std::string()>& refusePaths;
    bool cancelled = false;
    std::vector<const std::string*> written;  // the outputs of steps that finished
};

// A cancelled job leaves none of its outputs: those of the steps that
// finished go (a stopped step removes its own partial file).
std::string endCancelled(const Road& road) {
    for (const std::string* output : road.written) (void)velmora::os::removeFile(*output);
    return VL_writeSkyBlendCancelled(road.job);
}

const char* methodName(const VLSkyBlendNativeJob& job) { return job.stackMethod == "average" ? "average" : "sigma"; }

std::string runOpenCvRoad(Road& road, const std::vector<std::string>& inputs, const std::string& fallbackReason) {
    const VLSkyBlendNativeJob& job = road.job;
    const VL_SkyBlendServices& services = road.services;
    VL_SkyBlendProgressState progress;
    progress.path = job.progress;
    progress.sink = road.placement.reporter();
    const auto report = [&progress](std::int32_t percent, const std::string& stage, const std::string& detail) {
        VL_reportSkyBlendProgress(progress, percent, stage, detail);
    };
    const auto band = [&progress](std::int32_t lo, std::int32_t hi) -> VL_StageProgress {
        return [&progress, lo, hi](std::int32_t percent, const std::string& stage, const std::string& detail) {
            VL_reportSkyBlendProgress(progress, VL_skyBlendBandPercent(lo, hi, percent), stage, detail);
        };
    };
    const VL_CancelPredicate& cancel = road.cancel;
    const VL_ImageLoader load = [&services, &cancel](const std::string& path) {
        if (cancel()) throw JobCancelled{};
        const VL_ImageReadStop stop(cancel);
        cv::Mat image = services.load(path);
        if (image.empty() && cancel()) throw JobCancelled{};
        return image;
    };
    const std::string method = methodName(job);

    report(10, "Creating Registered Sky Stack", "Creating registered sky stack.");
    report(10, "Creating Registered Sky Stack", "Stack method: " + method + ".");
    std::string skyLog;
    VLSkyCoverage coverage;
    const bool sky = services.skyStack ? services.skyStack(inputs, job.skyOutput, job.skyMaskPath, skyLog,
                                                           band(10, 55), method, coverage, cancel, load)
                                       : VL_registeredSigmaReferenceCanvas(inputs, job.skyOutput, job.skyMaskPath,
                                                                           skyLog, band(10, 55), method, coverage,
                                                                           cancel, load);
    if (sky) road.written.push_back(&job.skyOutput);
    if (cancel()) {
        road.cancelled = true;
        return {};
    }
    if (!sky) return failStep(job, "Zav Overe failed during sky stack.", "Sky stack failed.", skyLog);

    report(55, "Creating Optional Foreground Stack", "Creating fixed foreground stack.");
    std::string foregroundLog;
    const bool foreground =
        services.foreground
            ? services.foreground(inputs, job.foregroundOutput, foregroundLog, band(55, 80), method, load, cancel)
            : VL_createFixedForegroundStack(inputs, job.foregroundOutput, foregroundLog, band(55, 80), method, load,
                                            cancel);
    if (foreground) road.written.push_back(&job.foregroundOutput);
    if (cancel()) {
        road.cancelled = true;
        return {};
    }
    if (!foreground) {
        return failStep(job, "Zav Overe failed during foreground stack.", "Foreground stack failed.", foregroundLog);
    }

    report(80, "Blend", "Creating blend preview.");
    std::string blendLog;
    const bool blend =
        services.blend
            ? services.blend(job.skyOutput, job.foregroundOutput, job.referencePath, job.skyMaskPath, job.blendOutput,
                             coverage, blendLog, load, cancel)
            : VL_blendSkyForegroundWithMask(job.skyOutput, job.foregroundOutput, job.referencePath, job.skyMaskPath,
                                            job.blendOutput, coverage, blendLog, load, cancel);
    // A blend that was written completes the job, whenever a cancel comes.
    if (!blend && cancel()) {
        road.cancelled = true;
        return {};
    }
    if (!blend) return failStep(job, "Zav Overe failed during blend preview.", "Blend preview failed.", blendLog);

    const std::string text = "sharedCoreFallback = " + fallbackReason + "\nZav Overe Native completed.\ninputs = " +
                             std::to_string(inputs.size()) + "\nreference = " + job.referencePath +
                             "\nskyMask = " + job.skyMaskPath + "\n" + skyLog + foregroundLog + blendLog;
    return endJob(job, text, "Completed", "Zav Overe finished successfully.");
}

std::string runRoads(Road& road) {
    const VLSkyBlendNativeJob& job = road.job;
    std::string loadError;
    if (!VL_ensureOpenCvLoaded(loadError)) return refuseJob(job, "Zav Overe failed before processing.\n" + loadError);
    if (job.inputs.size() < 2) {
        return refuseJob(job, "Zav Overe failed: at least two input files are required. Parsed inputs=" +
                                  std::to_string(job.inputs.size()) +
                                  ". Check skyblend_job_native.json inputs[].path entries.");
    }
    if (job.referencePath.empty()) return refuseJob(job, "Zav Overe failed: referencePath is empty.");
    if (job.skyMaskPath.empty()) return refuseJob(job, "Zav Overe failed: skyMaskPath is empty.");
    if (job.skyOutput.empty() || job.foregroundOutput.empty() || job.blendOutput.empty()) {
        return refuseJob(job, "Zav Overe failed: one or more output paths are empty.");
    }
    // A missing frame or a bad mask ends the job at once, naming the file,
    // instead of after the loader's retries.
    if (!road.check.problem.empty()) return road.refusePaths();
    cv::Mat mask;
    std::string maskProblem;
    {
        // A mask the size of the frames takes seconds to read and decode on a busy machine.
        const VL_ImageReadStop stop(road.cancel);
        maskProblem = unreadableSkyMask(job.skyMaskPath, mask);
    }
    if (road.cancel()) {
        road.cancelled = true;
        return {};
    }
    if (!maskProblem.empty()) return refuseJob(job, maskProblem);
    road.services.load = [load = road.services.load, file = VL_skyMaskCandidates(job.skyMaskPath).front(),
                          mask](const std::string& path) { return path == file ? mask : load(path); };

    const std::vector<std::string> inputs = VL_buildReferenceFirstInputList(job.inputs, job.referencePath);
    std::string engineText;
    VL_LandscapeServices landscape;
    landscape.load = road.services.load;
    landscape.run = road.services.landscape;
    landscape.progress = road.placement.reporter();
    bool inputRefused = false;
    if (VL_landscapeStandaloneCore(job, inputs, engineText, road.cancel, landscape, &inputRefused)) {
        return endJob(job, "Zav Overe shared Standalone core completed.\n" + engineText, "Completed",
                      "Zav Overe finished with the shared Standalone core.");
    }
    if (road.cancel() || engineText == kCancelledByEngine) {
        road.cancelled = true;
        return {};
    }
    // An input that vanished, is damaged or of a kind no road reads: the
    // OpenCV road would fail on it too, later and without naming it.
    if (inputRefused) return refuseJob(job, "Zav Overe failed: " + engineText);
    road.placement.fallBack();
    return runOpenCvRoad(road, inputs, engineText);
}

}  // namespace

void VL_reportSkyBlendProgress(VL_SkyBlendProgressState& state, std::int32_t percent, const std::string& stage,
                               const std::string& detail) {
    // Held while writing: a percent placed under the lock but written after
    // it could reach the file after a higher one.
    std::lock_guard<std::mutex> guard(state.lock);
    percent = std::max(std::clamp(percent, 0, 100), state.highest);
    state.highest = percent;
    if (state.sink) {
        state.sink(percent, stage, detail);
    } else {
        VL_writeProgressFile(state.path, percent, stage, detail);
    }
}

std::int32_t VL_skyBlendBandPercent(std::int32_t lo, std::int32_t hi, std::int32_t percent) {
    return lo + VL_roundPercent(static_cast<double>(hi - lo) * std::clamp(percent, 0, 100) / 100.0);
}

std::vector<std::string> VL_buildReferenceFirstInputList(const std::vector<std::string>& inputs,
                                                         const std::string& referencePath) {
    std::vector<std::string> list;
    list.reserve(inputs.size() + 1);
    if (!referencePath.empty()) list.push_back(referencePath);
    for (const std::string& input : inputs) {
        if (input != referencePath) list.push_back(input);
    }
    return list;
}

VL_JobPaths VL_skyBlendJobPaths(const std::string& jobPath, const VLSkyBlendNativeJob& job) {
    VL_JobPaths paths;
    VL_addIndexedPaths(paths.images, "inputs", job.inputs);
    paths.images.push_back({"referencePath", job.referencePath});
    // The mask the job will read: the path itself, or the variant beside it
    // with another image extension.
    if (!job.skyMaskPath.empty()) paths.images.push_back({"skyMaskPath", VL_skyMaskCandidates(job.skyMaskPath).front()});
    paths.reads = {{"the job file", jobPath}, {"cancelRequest", job.cancelRequest}};
    paths.outputs = {{"outputs.sky", job.skyOutput},
                     {"outputs.foreground", job.foregroundOutput},
                     {"outputs.blend", job.blendOutput}};
    paths.progress.path = job.progress;
    paths.resultLog.path = job.resultLog;
    return paths;
}

std::string VL_runSkyBlendNativeJobWith(const std::string& jobPath, const VL_SkyBlendServices& services) {
    if (const std::string problem = VL_jsonJobFileProblem(jobPath, &VL_skyBlendJobKeys()); !problem.empty()) {
        const std::string message = "Zav Overe failed: " + problem;
        VL_refuseJsonJobFile(jobPath, message, "Zav Overe native job failed.\nstatus=failed\nerror=" + message + "\n");
    }
    const VLSkyBlendNativeJob job = VL_parseSkyBlendJob(jobPath);
    // Every path is checked before anything is written: a progress file or
    // log that names an input or cannot be written ends the job here, and is
    // never written over.
    const VL_JobPaths paths = VL_skyBlendJobPaths(jobPath, job);
    const VL_JobPathCheck check = VL_checkJobPaths(paths);
    const std::function<std::string()> refusePaths = [&paths, &check] {
        const std::string message = "Zav Overe failed: " + check.problem;
        const std::string log = VL_failedJobLog("Zav Overe", message);
        VL_endRefusedJob(paths, check, message, log);
        return log;
    };
    if (!check.progressUsable || !check.resultLogUsable) return refusePaths();
    const VL_CancelPredicate cancel = services.cancel ? services.cancel : VL_makeSkyBlendCancelPredicate(job);
    if (cancel()) return VL_writeSkyBlendCancelled(job);
    VL_JobProgress placement(job.progress);
    placement(1, "Preparing Native Engine", "Zav Overe native job started.");
    // Every job ends visibly: whatever escapes the roads (an allocation that
    // fails, an OpenCV error) ends the job as failed in its own files.
    Road road{job, cancel, services, placement, check, refusePaths, false, {}};
    try {
        std::string text = runRoads(road);
        if (road.cancelled) return endCancelled(road);
        return text;
    } catch (const JobCancelled&) {
        return endCancelled(road);
    } catch (const VL_ImageRefused& e) {
        // Thrown from whichever load met the image first (the mask, a frame, either road).
        const std::string message = std::string("Zav Overe failed: ") + e.what();
        return failJob(job, VL_failedJobLog("Zav Overe", message), message);
    } catch (const std::exception& e) {
        return failJob(job, VL_failedJobLog("Zav Overe", e.what()), e.what());
    } catch (...) {
        const std::string message = VL_unknownBackgroundJobError(VL_JobKind::SkyBlend);
        return failJob(job, VL_failedJobLog("Zav Overe", message), message);
    }
}

std::string VL_runSkyBlendNativeJob(const std::string& jobPath) { return VL_runSkyBlendNativeJobWith(jobPath, {}); }
