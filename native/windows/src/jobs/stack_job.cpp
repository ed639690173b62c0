#include "jobs/stack_job.h"

#include <chrono>
#include <exception>
#include <mutex>

#include "jobs/job_paths.h"
#include "jobs/job_runners.h"
#include "jobs/job_kinds.h"
#include "jobs/job_progress.h"
#include "jobs/registration_kit/alignment_gate.h"
#include "jobs/registration_kit/frame_quality_gate.h"
#include "jobs/registration_kit/homography_stacks.h"
#include "images/opencv_loader.h"
#include "jobs/progress_file.h"
#include "os.h"
#include "text/json_reader.h"
#include "text/text_files.h"

namespace {

constexpr const char* kAverage = "registered-average-homography";
constexpr const char* kMedian = "registered-median-homography";
constexpr const char* kSigma = "registered-sigma-homography";

const char* methodForCount(std::size_t frames) {
    if (frames < 3) return kAverage;
    if (frames <= 5) return kMedian;
    return kSigma;
}

std::int32_t minimumFramesFor(const std::string& method) { return method == kSigma ? 3 : 2; }

// Keeps the process-wide progress path pointing at this job while it runs,
// for any writer that still reports through it, and gives it up at the end
// unless a later job has taken it over.
class GlobalProgressClaim {
public:
    explicit GlobalProgressClaim(std::string path) : path_(std::move(path)) {
        VL_GlobalProgressPath& global = VL_globalProgressPath();
        std::lock_guard<std::mutex> guard(global.lock);
        global.path = path_;
    }
    ~GlobalProgressClaim() {
        VL_GlobalProgressPath& global = VL_globalProgressPath();
        std::lock_guard<std::mutex> guard(global.lock);
        if (global.path == path_) global.path.clear();
    }
    GlobalProgressClaim(const GlobalProgressClaim&) = delete;
    GlobalProgressClaim& operator=(const GlobalProgressClaim&) = delete;

private:
    std::string path_;
};

struct Road {
    const TestJobConfig& job;
    const VL_CancelPredicate& cancel;
    VL_JobProgress& placement;  // where `progress` writes; the fallback road starts its band here
    const VL_StageProgress& progress;
    const VL_StackJobServices& services;
};

std::string cancelled(const TestJobConfig& job) { return VL_writeDuskpileCancelled(job.progress, job.resultLog); }

std::string failedBeforeStacking(const Road& road, const std::string& text) {
    road.progress(100, "Failed", text);
    return text;
}

// The OpenCV road; `ended` is set when the job was cancelled on it.
std::string runOpenCvRoad(const Road& road, bool& wasCancelled) {
    const TestJobConfig& job = road.job;
    using Clock = std::chrono::steady_clock;
    std::string method = job.method == "auto" ? methodForCount(job.inputs.size()) : job.method;
    std::int32_t minimumFrames = minimumFramesFor(method);

    road.progress(10, "Checking Frame Quality", "Measuring star compactness and selecting the best frames.");
    const Clock::time_point qualityStart = Clock::now();
    std::string qualityLog;
    const std::vector<std::string> kept = VL_filterInputsByFrameQuality(
        job.inputs, job.qualityKeepPercent, minimumFrames, qualityLog, road.services.load, road.progress);
    const std::int64_t qualityMs = VL_elapsedMilliseconds(qualityStart);
    if (road.cancel()) {
        wasCancelled = true;
        return {};
    }

    road.progress(25, "Checking Frame Alignment", "Checking whether the frames can be aligned cleanly.");
    const Clock::time_point alignmentStart = Clock::now();
    std::string alignmentLog;
    const std::vector<std::string> aligned =
        VL_filterInputsByAlignmentQuality(kept, minimumFrames, alignmentLog, road.services.load, road.progress);
    const std::int64_t alignmentMs = VL_elapsedMilliseconds(alignmentStart);
    if (road.cancel()) {
        wasCancelled = true;
        return {};
    }
    if (job.method == "auto") {
        method = methodForCount(aligned.size());
        minimumFrames = minimumFramesFor(method);
    }

    const Clock::time_point stackStart = Clock::now();
    std::string stackLog;
    bool stacked = false;
    if (aligned.size() >= static_cast<std::size_t>(minimumFrames)) {
        VL_LegacyStackServices stackServices{road.services.load, road.progress};
        if (method == kMedian) {
            road.progress(35, "Creating Stacked Image", "Creating a registered median stack.");
            stacked = VL_registeredMedianHomography(aligned, job.output, stackLog, stackServices);
        } else if (method == kSigma) {
            road.progress(35, "Creating Stacked Image", "Creating a registered sigma-clipped stack.");
            stacked = VL_registeredSigmaHomography(aligned, job.output, stackLog, stackServices);
        } else {
            road.progress(35, "Creating Stacked Image", "Creating a registered average stack.");
            stacked = VL_registeredAverageHomography(aligned, job.output, stackLog, stackServices);
        }
    } else {
        stackLog = "Quality/alignment gates left too few frames for selected method.\n" + qualityLog + alignmentLog;
    }
    const std::int64_t stackMs = VL_elapsedMilliseconds(stackStart);
    if (road.cancel()) {
        wasCancelled = true;
        return {};
    }

    const std::string log = "selectedMethod = " + method + "\n" + "timingQualityMs = " + std::to_string(qualityMs) +
                            "\n" + "timingAlignmentMs = " + std::to_string(alignmentMs) + "\n" +
                            "timingStackMs = " + std::to_string(stackMs) + "\n" + qualityLog + alignmentLog + stackLog;
    if (stacked) {
        road.progress(100, "Completed", "Stacking finished successfully.");
        return "Duskpile Hybrid stack completed.\n" + log;
    }
    road.progress(100, "Failed", "Stacking failed.");
    return "Duskpile Hybrid stack failed.\n" + log;
}

// Every road but the cancelled one; `wasCancelled` is set when the job ends
// cancelled (its own writer has then written the files).
std::string runRoads(const Road& road, bool& wasCancelled) {
    const TestJobConfig& job = road.job;
    const bool validMethod = VL_isValidStackMethod(job.method);
    bool hasFallback = false;
    std::string fallbackReason;
    if (validMethod && !job.output.empty() && job.inputs.size() >= 2) {
        std::string error;
        if (!VL_ensureOpenCvLoaded(error)) {
            hasFallback = true;
            fallbackReason = error;
        } else {
            std::string message;
            bool inputRefused = false;
            if (VL_registeredStackStandaloneCore(job, message, road.cancel, road.progress, road.services,
                                                 &inputRefused)) {
                road.progress(100, "Completed", VL_stackCompletionDetail(message));
                return "Duskpile shared Standalone stack completed.\n" + message;
            }
            if (road.cancel() || message == "Stacking cancelled.") {
                wasCancelled = true;
                return {};
            }
            // An input that vanished, is damaged or is of a kind no road stacks:
            // the OpenCV road would only stack the others without it (Drizzle
            // fails closed below in its own words).
            if (inputRefused && !job.drizzle && !job.bayerDrizzle) {
                const std::string text = "Duskpile failed: " + message;
                road.progress(100, "Failed", text);
                return text;
            }
            hasFallback = true;
            fallbackReason = message;
            road.placement.fallBack();
        }
    }

    if ((job.drizzle || job.bayerDrizzle) && hasFallback) {
        const std::string text = "Duskpile shared Drizzle failed closed.\n" + fallbackReason;
        road.progress(100, "Failed", text);
        return text;
    }

    std::string result;
    std::string error;
    if (!validMethod) {
        result = failedBeforeStacking(road, VL_stackMethodRefusal(job.method));
    } else if (job.output.empty()) {
        result = failedBeforeStacking(road, "Duskpile Hybrid test failed: output is empty.");
    } else if (job.inputs.size() < 2) {
        result = failedBeforeStacking(road, "Duskpile Hybrid test failed: at least two inputs are required.");
    } else if (!VL_ensureOpenCvLoaded(error)) {
        result = failedBeforeStacking(road, "Duskpile Hybrid failed before stacking.\n" + error);
    } else {
        result = runOpenCvRoad(road, wasCancelled);
        if (wasCancelled) return {};
    }
    if (hasFallback) result = "sharedCoreFallback = " + fallbackReason + "\n" + result;
    return result;
}

VL_JobPaths jobPaths(const std::string& jobPath, const TestJobConfig& job) {
    VL_JobPaths paths;
    VL_addIndexedPaths(paths.images, "input", job.inputs);
    paths.reads = {{"the job file", jobPath}, {"cancelRequest", job.cancelRequest}};
    paths.outputs = {{"output", job.output}, {"coverageOutput", job.coverageOutput}};
    paths.progress.path = job.progress;
    paths.resultLog.path = job.resultLog;
    return paths;
}

// A stack job file holds key = value lines. One that is missing or in another
// format (a JSON job file written for the wrong job) names nothing the job can
// trust; the progress and result log a JSON file names still show its end.
void refuseUnreadableJobFile(const std::string& jobPath, const TestJobConfig& job) {
    if (job.keysRead > 0) return;
    const std::string text = VL_readJobFileText(jobPath);
    const auto first = text.find_first_not_of(" \t\r\n");
    const bool json = first != std::string::npos &&
                      (text[first] == '{' || text[first] == '[' || text.compare(first, 2, "//") == 0 ||
                       text.compare(first, 2, "/*") == 0);
    std::string message;
    if (velmora::os::pathKind(jobPath) == velmora::os::PathKind::kMissing) {
        message = "Duskpile failed: the job file does not exist: " + jobPath;
    } else if (json) {
        message = "Duskpile failed: the job file " + jobPath +
                  " is JSON; a stack job file holds key = value lines (input = <frame>, output = <file>, "
                  "progress = <file>, resultLog = <file>).";
    } else {
        message = "Duskpile failed: the job file " + jobPath +
                  " holds no key = value line of a stack job (input, output, progress, resultLog).";
    }
    const std::string log = "Duskpile native job failed.\nstatus=failed\nerror=" + message + "\n";
    if (json) VL_refuseJsonJobFile(jobPath, message, log);
    throw VL_JobRefused(message);
}

}  // namespace

std::string VL_runDuskpileJobWith(const std::string& jobPath, const VL_StackJobServices& services) {
    const TestJobConfig job = VL_readTestJobConfig(jobPath);
    refuseUnreadableJobFile(jobPath, job);
    if (std::string log = VL_refuseJobOnPathProblem(jobPaths(jobPath, job), "Duskpile"); !log.empty()) return log;
    const VL_CancelPredicate cancel = VL_makeCancelPredicate(job.cancelRequest);
    // The job's own progress file: a second stack job running at the same
    // time writes its own, never this one.
    VL_JobProgress placement(job.progress);
    placement.holdEnd();
    const VL_StageProgress progress = placement.reporter();
    const GlobalProgressClaim claim(job.progress);
    progress(1, "Preparing Native Engine", "Native Duskpile addon started. resultLog=" + job.resultLog);
    if (cancel()) return cancelled(job);

    // Every job ends visibly: whatever escapes the roads (an allocation that
    // fails, an OpenCV error) ends the job as failed in its own files.
    std::string result;
    try {
        bool wasCancelled = false;
        result = runRoads(Road{job, cancel, placement, progress, services}, wasCancelled);
        if (wasCancelled) return cancelled(job);
    } catch (const std::exception& e) {
        progress(100, "Failed", e.what());
        result = std::string("Duskpile native job failed.\nstatus=failed\nerror=") + e.what() + "\n";
    } catch (...) {
        const std::string message = VL_unknownBackgroundJobError(VL_JobKind::Duskpile);
        progress(100, "Failed", message);
        result = "Duskpile native job failed.\nstatus=failed\nerror=" + message + "\n";
    }
    VL_writeTextFileIfPathSet(job.resultLog, result);
    placement.releaseEnd();
    return result;
}

std::string VL_runDuskpileJob(const std::string& jobPath) { return VL_runDuskpileJobWith(jobPath, {}); }
