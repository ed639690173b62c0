#include "jobs/star_trail_job.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "jobs/job_runners.h"
#include "jobs/opencv_loader.h"
#include "jobs/progress_file.h"
#include "jobs/star_trail_adapter.h"
#include "jobs/temp_images.h"
#include "os.h"
#include "text/text_files.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kCancelled = "Star Trail cancelled.";
constexpr std::uint64_t kReservedMemory = 4294967296ull;  // left to the host and the system

// Thrown to end the job as cancelled; the handlers tell it by its text.
[[noreturn]] void cancelled() { throw std::runtime_error(kCancelled); }
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

std::string canonical(const std::string& path) {
    std::error_code ignored;
    const auto resolved = std::filesystem::weakly_canonical(path, ignored);
    return resolved.empty() ? path : resolved.string();
}

struct Run {
    const VLStarTrailNativeJob& job;
    const VL_CancelPredicate& cancel;
    const VL_StarTrailJobServices& services;
    const VL_StageProgress& report;
    Clock::time_point start;
    std::string requestedOutput;
};

// The host path's own merge. Until it is part of the build the fallback fails
// with the engine's reason, so that the job never ends without a result.
std::string runHostRoad(Run&, const cv::Mat&, const std::string& reason) {
    fail("Star Trail failed: the host fallback path is not available in this build. " + reason);
}

std::string runSteps(Run& run) {
    const VLStarTrailNativeJob& job = run.job;
    if (run.cancel()) cancelled();
    if (job.inputs.size() < 2) fail("Star Trail failed: at least two input frames are required.");
    if (job.output.empty()) fail("Star Trail failed: no output path was provided.");

    VLStarTrailNativeJob numbered = job;
    numbered.output = VL_makeUniqueOutputPath(job.output);
    if (numbered.output.empty()) fail("Star Trail failed: no free output filename was found for " + job.output);
    if (numbered.output != job.output)
        run.report(1, "Output filename", "Existing output found. Using a numbered filename instead.");
    const std::string conflict = VL_starTrailSideOutputConflict(numbered, job.output);
    if (!conflict.empty()) fail(conflict);
    Run numberedRun{numbered, run.cancel, run.services, run.report, run.start, job.output};

    run.report(1, "Preparing Native Engine", "Preparing native OpenCV image engine.");
    std::string error;
    if (!VL_ensureOpenCvLoaded(error)) fail("Star Trail failed before processing. " + error);

    run.report(2, "Loading Images", "Loading first star trail frame.");
    const cv::Mat first = VL_loadImageWithRetry(job.inputs.front(), cv::IMREAD_UNCHANGED);
    if (first.empty()) fail("Star Trail failed: could not load input: " + job.inputs.front());
    if (first.depth() != CV_8U && first.depth() != CV_16U)
        fail("Star Trail failed: only 8-bit and 16-bit images are supported.");
    if (first.channels() != 1 && first.channels() != 3 && first.channels() != 4)
        fail("Star Trail failed: only 1, 3 or 4 channel images are supported.");

    std::string text;
    const bool done = run.services.engine ? run.services.engine(numbered, first, text, run.cancel)
                                          : VL_starTrailStandaloneCore(numbered, first, text, run.cancel);
    if (done) {
        run.report(100, "Completed", "Star Trail finished with the shared Standalone core.");
        return "Star Trail shared Standalone core completed.\nstatus=success\n" + text;
    }
    if (text == kCancelled) cancelled();
    if (job.windowIntegrationEnabled)
        fail("Star Trail Window Integration requires the shared RGB/mono core and cannot use the legacy host "
             "fallback: " +
             text);
    return runHostRoad(numberedRun, first, text);
}

}  // namespace

VLStarTrailHostSizing VL_sizeStarTrailHostPath(std::uint64_t frameBytes, std::int32_t frameCount,
                                               std::int32_t temporalWindow, bool directLighten,
                                               unsigned hardwareThreads, std::uint64_t freeMemory) {
    VLStarTrailHostSizing s;
    const std::uint64_t n = static_cast<std::uint64_t>(std::max(frameCount, 0));
    const std::uint64_t halfWindow = static_cast<std::uint64_t>(std::max(1, temporalWindow / 2));
    s.hardwareThreads = hardwareThreads == 0 ? 4 : hardwareThreads;
    s.cpuLimit = std::max<std::uint64_t>(1, (80 * s.hardwareThreads + 99) / 100);
    s.frameBytes = frameBytes;
    s.freeMemory = freeMemory;
    if (directLighten) {
        s.framesHeld = 3;
    } else {
        const std::uint64_t h = std::max<std::uint64_t>(1, std::min<std::uint64_t>(halfWindow, 5));
        const std::uint64_t k = std::min(2 * h, n == 0 ? 0 : n - 1);
        s.framesHeld = std::max<std::uint64_t>(4, k + 4);
    }
    // A frame of more than 2^61 bytes cannot exist; saturate instead of wrapping.
    s.bytesPerWorker = frameBytes > UINT64_MAX / s.framesHeld ? UINT64_MAX : frameBytes * s.framesHeld;
    s.memoryLimit = freeMemory <= kReservedMemory || s.bytesPerWorker == 0
                        ? s.cpuLimit
                        : std::max<std::uint64_t>(1, (freeMemory - kReservedMemory) / s.bytesPerWorker);
    const std::uint64_t workers = std::max<std::uint64_t>(1, std::min({s.memoryLimit, s.cpuLimit, n}));
    s.workers = static_cast<std::int32_t>(std::min<std::uint64_t>(workers, INT32_MAX));
    return s;
}

bool VL_isStarTrailDirectLighten(const std::string& rejectionMode) {
    for (const char* word : {"off", "Off", "false", "disabled", "none", "0"}) {
        if (rejectionMode == word) return true;
    }
    return false;
}

std::string VL_starTrailSideOutputConflict(const VLStarTrailNativeJob& job, const std::string& requestedOutput) {
    struct Named {
        const char* what;
        std::string path;
    };
    std::vector<Named> taken;
    for (const std::string* path : {&job.output, &requestedOutput}) {
        if (!path->empty()) taken.push_back({"the output", canonical(*path)});
    }
    for (const std::string& input : job.inputs) taken.push_back({"an input", canonical(input)});
    for (const std::string& input : job.foregroundInputs) taken.push_back({"a foreground input", canonical(input)});
    if (!job.maskInput.empty()) taken.push_back({"the mask", canonical(job.maskInput)});

    const std::pair<const char*, const std::string*> sides[] = {{"skyOutput", &job.skyOutput},
                                                               {"foregroundOutput", &job.foregroundOutput}};
    for (const auto& [key, path] : sides) {
        if (path->empty()) continue;
        const std::string target = canonical(*path);
        for (const Named& other : taken) {
            if (other.path == target)
                return std::string("Star Trail failed: ") + key + " names " + other.what + ": " + *path;
        }
    }
    if (!job.skyOutput.empty() && !job.foregroundOutput.empty() &&
        canonical(job.skyOutput) == canonical(job.foregroundOutput))
        return "Star Trail failed: skyOutput and foregroundOutput name the same file: " + job.skyOutput;
    return {};
}

std::string VL_runStarTrailNativeJobWith(const std::string& jobPath, const VL_StarTrailJobServices& services) {
    const Clock::time_point start = Clock::now();
    const VLStarTrailNativeJob job = VL_parseStarTrailJob(jobPath);
    const VL_StageProgress report =
        services.progress ? services.progress
                          : VL_StageProgress([path = job.progress](std::int32_t percent, const std::string& stage,
                                                                   const std::string& detail) {
                                VL_writeProgressFile(path, percent, stage, detail);
                            });
    std::string result;
    // Every end is visible in the job's own files: a failure of any step, an
    // OpenCV exception or an allocation that fails ends the job as failed.
    try {
        const VL_CancelPredicate cancel = VL_makeStarTrailCancelPredicate(job);
        Run run{job, cancel, services, report, start, job.output};
        result = runSteps(run);
    } catch (const std::exception& e) {
        if (std::string(e.what()) == kCancelled) {
            report(100, "Cancelled", "Star Trail processing stopped safely. No result will be opened.");
            result = "Star Trail native job cancelled.\nstatus=cancelled\n";
        } else {
            report(100, "Failed", e.what());
            result = std::string("Star Trail native job failed.\nstatus=failed\nerror=") + e.what() + "\n";
        }
    } catch (...) {
        report(100, "Failed", "Unknown native Star Trail error.");
        result = "Star Trail native job failed.\nstatus=failed\nerror=Unknown native Star Trail error.\n";
    }
    VL_writeTextFileIfPathSet(job.resultLog, result);
    return result;
}

std::string VL_runStarTrailNativeJob(const std::string& jobPath) { return VL_runStarTrailNativeJobWith(jobPath, {}); }
