#include "jobs/stack_job.h"

#include <chrono>
#include <exception>
#include <mutex>

#include "jobs/job_files.h"
#include "jobs/job_paths.h"
#include "jobs/job_runners.h"
#include "jobs/job_kinds.h"
#include "jobs/job_progress.h"
#include "jobs/registration_kit/alignment_gate.h"
#include "jobs/registration_kit/frame_quality_gate.h"
#include "jobs/registration_kit/homography_stacks.h"
#include "images/opencv_loader.h"
#include "jobs/progress_file.h"
#include "jobs/stack_methods.h"
#include "os.h"
#include "text/json_reader.h"
#include "text/text_files.h"

namespace {

// The method the OpenCV road stacks `lights` Lights with.
const VL_StackMethod* openCvMethod(const std::string& text, std::size_t lights) {
    const VL_StackMethod* named = VL_findStackMethod(text);
    return named == nullptr || named->code == VL_kStackAuto.code ? &VL_stackMethodForCount(lights) : named;
}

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

// Every failure's log has one shape; the sentence is also the progress detail.
std::string failedBeforeStacking(const Road& road, const std::string& text, const std::string& details = {}) {
    road.progress(100, "Failed", VL_oneLine(text));
    return VL_failedJobLog("Duskpile", text, details);
}

// The OpenCV road; `ended` is set when the job was cancelled on it.
std::string runOpenCvRoad(const Road& road, bool& wasCancelled) {
    const TestJobConfig& job = road.job;
    using Clock = std::chrono::steady_clock;
    const VL_StackMethod* method = openCvMethod(job.method, job.inputs.size());

    road.progress(10, "Checking Frame Quality", "Measuring star compactness and selecting the best frames.");
    const Clock::time_point qualityStart = Clock::now();
    std::string qualityLog;
    const std::vector<std::string> kept = VL_filterInputsByFrameQuality(
        job.inputs, job.qualityKeepPercent, method->minimumLights, qualityLog, road.services.load, road.progress);
    const std::int64_t qualityMs = VL_elapsedMilliseconds(qualityStart);
    if (road.cancel()) {
        wasCancelled = true;
        return {};
    }

    road.progress(25, "Checking Frame Alignment", "Checking whether the frames can be aligned cleanly.");
    const Clock::time_point alignmentStart = Clock::now();
    std::string alignmentLog;
    const std::vector<std::string> aligned =
        VL_filterInputsByAlignmentQuality(kept, method->minimumLights, alignmentLog, road.services.load, road.progress);
    const std::int64_t alignmentMs = VL_elapsedMilliseconds(alignmentStart);
    if (road.cancel()) {
        wasCancelled = true;
        return {};
    }
    if (job.method == VL_kStackAuto.text) method = &VL_stackMethodForCount(aligned.size());

    const Clock::time_point stackStart = Clock::now();
    std::string stackLog;
    bool stacked = false;
    if (aligned.size() >= static_cast<std::size_t>(method->minimumLights)) {
        VL_LegacyStackServices stackServices{road.services.load, road.progress};
        if (method->code == VL_kStackMedian.code) {
            road.progress(35, "Creating Stacked Image", "Creating a registered median stack.");
            stacked = VL_registeredMedianHomography(aligned, job.output, stackLog, stackServices);
        } else if (method->code == VL_kStackSigma.code) {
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

    const std::string log = "selectedMethod = " + std::string(method->text) + "\n" +
                            "timingQualityMs = " + std::to_string(qualityMs) + "\n" +
                            "timingAlignmentMs = " + std::to_string(alignmentMs) + "\n" +
                            "timingStackMs = " + std::to_string(stackMs) + "\n" + qualityLog + alignmentLog + stackLog;
    if (stacked) {
        road.progress(100, "Completed", "Stacking finished successfully.");
        return "Duskpile Hybrid stack completed.\n" + log;
    }
    const std::string reason = VL_firstLogLine(stackLog);
    return failedBeforeStacking(road, reason.empty() ? "Stacking failed." : "Stacking failed. " + reason,
                                "Duskpile Hybrid stack failed.\n" + log);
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
                return failedBeforeStacking(road, "Duskpile failed: " + message);
            }
            hasFallback = true;
            fallbackReason = message;
            road.placement.fallBack();
        }
    }

    if ((job.drizzle || job.bayerDrizzle) && hasFallback) {
        return failedBeforeStacking(road, "Duskpile shared Drizzle failed closed.\n" + fallbackReason);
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
    if (hasFallback) {
        // A failure's log keeps its first three lines; the fallback's reason follows them.
        const std::string line = "sharedCoreFallback = " + fallbackReason + "\n";
        result = result.rfind("Duskpile native job failed.\n", 0) == 0 ? result + line : line + result;
    }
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

// A Star Trail job file reaches the stack job when its file name lacks the
// kind's marker: the background worker tells that kind by name alone (the
// Star Glow and Zav Overe jobs it also tells by content).
std::string knownJsonKind(const std::string& text) {
    if (VL_jobJsonString(text, "type") != "startrail-native-job") return {};
    return "a Star Trail job file (type startrail-native-job), not a stack job: my_start_job_background "
           "recognises a Star Trail job by a file name containing \"startrail_job_native\"; rename the file, or "
           "run it with my_echo.";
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
    } else if (json && !knownJsonKind(text).empty()) {
        message = "Duskpile failed: the job file " + jobPath + " is " + knownJsonKind(text);
    } else if (json) {
        message = "Duskpile failed: the job file " + jobPath +
                  " is JSON; a stack job file holds key = value lines (input = <frame>, output = <file>, "
                  "progress = <file>, resultLog = <file>).";
    } else {
        message = "Duskpile failed: the job file " + jobPath +
                  " holds no key = value line of a stack job (input, output, progress, resultLog).";
    }
    const std::string log = VL_failedJobLog("Duskpile", message);
    if (json) VL_refuseJsonJobFile(jobPath, message, log);
    throw VL_JobRefused(message);
}

}  // namespace

std::string VL_runDuskpileJobWith(const std::string& jobPath, const VL_StackJobServices& services) {
    const TestJobConfig job = VL_readTestJobConfig(jobPath);
    refuseUnreadableJobFile(jobPath, job);
    if (std::string log = VL_refuseJobOnPathProblem(jobPaths(jobPath, job), "Duskpile"); !log.empty()) return log;
    if (!job.problem.empty()) {
        // A typo refused before anything runs: a default would change the result unseen.
        const std::string message = "Duskpile failed: in the job file " + jobPath + ", " + job.problem;
        const std::string log = VL_failedJobLog("Duskpile", message);
        VL_writeTextFileIfPathSet(job.resultLog, log);
        VL_writeProgressFile(job.progress, 100, "Failed", message);
        return log;
    }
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
        result = VL_failedJobLog("Duskpile", e.what());
    } catch (...) {
        const std::string message = VL_unknownBackgroundJobError(VL_JobKind::Duskpile);
        progress(100, "Failed", message);
        result = VL_failedJobLog("Duskpile", message);
    }
    VL_writeTextFileIfPathSet(job.resultLog, result);
    placement.releaseEnd();
    return result;
}

std::string VL_runDuskpileJob(const std::string& jobPath) { return VL_runDuskpileJobWith(jobPath, {}); }
