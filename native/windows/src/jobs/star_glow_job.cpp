/*
 * Renders a star glow for one exported image, driven by a JSON job file, and reports through a
 * result log and a progress file. VL_runStarGlowJobFile checks the job file and hands over to
 * runJob, which takes the stages in a fixed order: wait for the input to settle, decode it, load
 * the mask, render, write. The stages share one log stream owned by the outermost function, so
 * what they logged before a failure is still there when the catch block writes it out. Progress
 * percents rise from stage to stage, so a new stage needs a value between those of its neighbours.
 */
#include "jobs/star_glow_job.h"

#include "jobs/job_paths.h"
#include "jobs/job_runners.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "effects/star_glow_glue.h"
#include "effects/tone_protocol.h"
#include "images/image_adapters.h"
#include "images/opencv_loader.h"
#include "jobs/progress_file.h"
#include "images/temp_images.h"
#include "runtime/counting.h"
#include "starglow/star_glow.h"
#include "text/failure.h"
#include "text/json_reader.h"
#include "text/text_files.h"

namespace sg = velmora::starglow;

namespace {

// The two report files, kept apart from the rest of the job so that the failure path can find them
// without reading the settings again.
struct JobPaths {
    std::string resultLog;
    std::string progress;
};
JobPaths readPaths(const std::string& text) {
    JobPaths paths;
    paths.resultLog = VL_jsonString(text, "resultLog", "");
    // The "progressPath" value is only the fallback: when a job carries both keys, "progress"
    // wins.
    paths.progress = VL_jsonString(text, "progress", VL_jsonString(text, "progressPath", ""));
    return paths;
}

// The job file read once: its paths, the settings and the ignored legacy
// live-catalog fields that the log still reports.
struct StarGlowJob {
    // The raw JSON is kept because runJob still reads "type" from it after the path check.
    std::string text;
    JobPaths paths;
    std::string inputPath;
    std::string outputPath;
    // Logged as given, but checked and loaded only when settings.useSkyMask is on.
    std::string skyMaskPath;
    // Zero means there is nothing to report: renderGlow then leaves the legacy lines out of the
    // log.
    std::uint64_t liveGeneration = 0;
    std::int32_t liveWidth = 0;
    std::int32_t liveHeight = 0;
    std::string device;  // "processingDevice" as asked
    VL_StarGlowRequestSettings settings;
};

// Reads every value in one pass, so the later stages work from the same job even if the file
// changes meanwhile. The type is not judged here, because the path check has to come first.
StarGlowJob readJob(const std::string& jobPath) {
    StarGlowJob job;
    job.text = VL_readJobFileText(jobPath);
    // The caller has already seen text in this file; this covers a file that became unreadable or
    // empty between the two reads.
    if (job.text.empty()) VL_fail("Could not read Star Glow job JSON.");
    const std::string& text = job.text;
    job.paths = readPaths(text);
    job.inputPath = VL_jsonString(text, "inputPath", "");
    job.outputPath = VL_jsonString(text, "outputPath", "");
    job.skyMaskPath = VL_jsonString(text, "skyMaskPath", "");
    const VL_JsonKeys keys(text);
    job.liveGeneration = VL_toneGeneration(keys, "liveCatalogGeneration");
    // Negative sizes become 0. These numbers reach the log and nothing else, so they never affect
    // the canvas.
    job.liveWidth = std::max(VL_toneRoundedInt(keys, "liveCatalogWidth", 0), 0);
    job.liveHeight = std::max(VL_toneRoundedInt(keys, "liveCatalogHeight", 0), 0);
    job.device = keys.string("processingDevice", "cpu");
    job.settings = VL_readStarGlowSettings(keys);
    return job;
}

// A missing input is refused here, at once and by name, instead of being
// waited on as a file still being written. Answers true when the job ended
// refused, its log written.
bool refuseOnPathProblem(const std::string& jobPath, const StarGlowJob& job, std::ostringstream& log) {
    VL_JobPaths checked;
    // The mask path is handed over only when the job uses a mask, so a leftover path in a job with
    // Sky Only off is not checked.
    checked.images = {{"inputPath", job.inputPath},
                      {"skyMaskPath", job.settings.useSkyMask ? job.skyMaskPath : std::string()}};
    checked.reads = {{"the job file", jobPath}};
    checked.outputs = {{"outputPath", job.outputPath}};
    checked.progress.path = job.paths.progress;
    checked.resultLog.path = job.paths.resultLog;
    const VL_JobPathCheck check = VL_checkJobPaths(checked);
    if (check.problem.empty()) return false;
    const std::string message = "Star Glow failed: " + check.problem;
    log << "status = failed\nerror = " << message << "\n";
    // This ends the job's reports itself, and the true returned below makes runJob return
    // normally, so the catch block in VL_runStarGlowJobFile does not report the same refusal a
    // second time.
    VL_endRefusedJob(checked, check, message, log.str());
    return true;
}

// Has to run before the first OpenCV call, which comes in decodeInput. The loader's own text goes
// to the log as well as into the failure message.
void loadOpenCv(std::ostringstream& log) {
    std::string loaderError;
    if (!VL_ensureOpenCvLoaded(loaderError)) {
        log << "opencvDllStatus = failed\n" << loaderError << "\n";
        VL_fail("Star Glow failed to initialize required OpenCV DLLs. " + loaderError);
    }
    log << "opencvDllStatus = ready\n";
}

// Runs before the input is touched, so the log of a job that fails later still shows what was
// asked for.
void logSettings(const StarGlowJob& job, std::ostringstream& log) {
    const VL_StarGlowRequestSettings& r = job.settings;
    log << "input = " << job.inputPath << "\noutput = " << job.outputPath << "\noutputMode = " << r.outputMode
        << "\nuseSkyMask = " << (r.useSkyMask ? "on" : "off") << "\nskyMask = " << job.skyMaskPath
        << "\nstarClasses = continuous adaptive response";
    // Each row names its log label and points to its field in the settings, so a new row in the
    // table is logged without a change here. Rows without a label stay out of the log.
    for (const VL_StarGlowSettingRow& row : VL_kStarGlowSettingRows) {
        if (row.logName == nullptr) continue;
        log << "\n" << row.logName << " = " << r.*row.field;
        // The control mode has its line among the numbers.
        if (row.field == &VL_StarGlowRequestSettings::detectionSensitivity) {
            log << "\ncontrolMode = " << (r.advancedControl ? "advanced" : "simple");
        }
    }
    // Every entry above starts with its own line break, so the last one is closed here, ready for
    // the next stage's lines.
    log << "\n";
}

// Waits up to 60 seconds for the exported image to validate at one size over
// eight checks in a row, and fails when it never does.
void waitForCompleteInput(const StarGlowJob& job, const VL_StarGlowJobClock& clock, std::ostringstream& log) {
    const std::string& inputPath = job.inputPath;
    VL_writeProgressFile(job.paths.progress, 8, "Loading image",
                         "Waiting for the temporary image to become complete and stable.");
    // The running lines are added to a copy of the log text, not to the stream, so they do not
    // turn up in the final log.
    VL_writeTextFileIfPathSet(job.paths.resultLog, log.str() + "status = running\nstage = waiting_for_input_image\n");
    const auto waitStart = clock.now();
    std::uint64_t size = 0;
    std::uint64_t previous = 0;
    int stable = 0;
    int steadiest = 0;  // the percent follows the best run of stable checks, so a size change never lowers it
    bool ready = false;
    std::string container;
    std::string reason;
    for (;;) {
        // In whole nanoseconds this stops the wait once a full 60 seconds have passed. It is
        // tested only at the top of the loop, so a check already under way is finished and its
        // values are the ones reported.
        if (clock.now() - waitStart > std::chrono::nanoseconds(59999999999LL)) break;
        size = VL_fileSizeOf(inputPath);
        // Cleared on each round because a file under 4096 bytes skips the validation, and an
        // earlier round's container or reason must not be reported as the latest.
        container.clear();
        reason.clear();
        const bool valid = size >= 4096 && VL_validateTemporaryImage(inputPath, size, container, reason);
        // The first check compares with 0 and so cannot count: a file that is complete from the
        // start gives 0, 1, 2 up to 8 and is accepted on the ninth check, after eight pauses or
        // about 2 seconds. One invalid check or one change of size starts the count again at 0.
        stable = !valid || size != previous ? 0 : stable + 1;
        // The cap of 6 keeps this stage at 14 percent or less, below the 15 that decodeInput
        // writes next. If the count reaches 5 and falls back to 0, the percent stays at 13.
        steadiest = std::max(steadiest, std::min(stable, 6));
        VL_writeProgressFile(job.paths.progress, 8 + steadiest, "Loading image",
                             "Waiting for complete image data (size=" + std::to_string(size) +
                                 " bytes, stable=" + std::to_string(stable) + "/8).");
        if (valid && stable > 7) {
            ready = true;
            break;
        }
        clock.sleep(std::chrono::milliseconds(250));
        // Remembered after an invalid check too, so a file that turns valid without changing size
        // counts 1 at once.
        previous = size;
    }
    // Written before the outcome is judged, so a timeout leaves the size, container and file head
    // in the log as well.
    log << "inputFileSize = " << size << "\ninputContainer = " << (container.empty() ? "unknown" : container)
        << "\ninputFilePrefix = " << VL_describeFileHead(inputPath) << "\ninputFileStableChecks = " << stable
        << " / 8\n";
    if (!ready) {
        VL_fail("The exported temporary image never became complete within 60 seconds. Last validation: " +
                (reason.empty() ? std::string("file size was not stable") : reason));
    }
}

// The decoded input as float BGR in [0, 1].
cv::Mat decodeInput(const StarGlowJob& job, const VL_StarGlowJobClock& clock, std::ostringstream& log) {
    // A further half second of rest after the file has settled, taken from the passed clock like
    // the waits before it.
    clock.sleep(std::chrono::milliseconds(500));
    VL_writeProgressFile(job.paths.progress, 15, "Loading image", "Decoding the completed temporary image.");
    // Uses the real clock even when the caller passed its own, because this measures the work of
    // decoding and not a wait.
    const auto decodeStart = std::chrono::steady_clock::now();
    cv::Mat decoded;
    // IMREAD_UNCHANGED keeps the file's own depth and channels, which the log reports below before
    // VL_toFloatBgr brings them to one form.
    const bool read = VL_readImageFile(job.inputPath, cv::IMREAD_UNCHANGED, decoded, VL_kStarGlowFloatCopies) ==
                      VL_ImageRead::kDecoded;
    const std::string method = read ? "imdecode-memory" : "failed";
    log << "inputDecodeMs = " << velmora::runtime::elapsedWholeMs(decodeStart) << "\ninputDecodeMethod = " << method
        << "\n";
    if (decoded.empty()) {
        VL_fail("OpenCV could not decode the completed temporary image with either imread or in-memory imdecode: " +
                job.inputPath + " (" + VL_unreadableImageReason(job.inputPath) + ").");
    }
    log << "inputDepth = " << decoded.depth() << "\ninputChannels = " << decoded.channels() << "\n";

    VL_writeProgressFile(job.paths.progress, 16, "Preparing image", "Converting image data for Star Glow.");
    double scale = 255.0;
    const cv::Mat floatBgr = VL_toFloatBgr(decoded, &scale);
    log << "canvas = " << floatBgr.cols << " x " << floatBgr.rows << "\n";
    return floatBgr;
}

// The job's sky mask at the canvas size, continuous; empty when Sky Only is off.
cv::Mat loadSkyMask(const StarGlowJob& job, cv::Size canvas, std::ostringstream& log) {
    if (!job.settings.useSkyMask) return {};
    VL_writeProgressFile(job.paths.progress, 24, "Loading sky mask", "Reading active Photoshop selection mask.");
    cv::Mat mask = VL_loadJobSkyMask(job.skyMaskPath, canvas, log);
    if (mask.empty()) VL_fail("Sky Only is enabled, but sky mask could not be loaded.");
    // renderGlow passes on the bare data pointer without a row stride, so the rows must lie in
    // memory without gaps.
    if (!mask.isContinuous()) mask = mask.clone();
    return mask;
}

// The engine's composite or glow layer (as the output mode asks), in RGB
// floats at the canvas size.
std::vector<float> renderGlow(const StarGlowJob& job, const cv::Mat& floatBgr, const cv::Mat& mask,
                              std::ostringstream& log) {
    const VL_StarGlowRequestSettings& r = job.settings;
    VL_writeProgressFile(job.paths.progress, 34, "Detecting stars", "Running the Standalone Star Glow authority.");
    const sg::Settings engine = VL_starGlowPreviewEngineSettings(r);
    cv::Mat rgb;
    // The engine's buffers are in RGB order while OpenCV's images are BGR; writeOutput swaps the
    // channels back.
    cv::cvtColor(floatBgr, rgb, cv::COLOR_BGR2RGB);
    if (!rgb.isContinuous()) rgb = rgb.clone();
    VL_writeProgressFile(job.paths.progress, 56, "Rendering glow", "Rendering with the shared Standalone processor.");
    // One call does both the detection and the rendering, so the progress stays at 56 until it
    // returns. A null mask pointer stands for a job without Sky Only.
    const sg::GlowRenderResult result = sg::ProcessFloat3(rgb.ptr<float>(), rgb.cols, rgb.rows, engine,
                                                          mask.empty() ? nullptr : mask.data);
    // Only the exact value "final" selects the composite; any other output mode yields the glow
    // layer.
    const bool composite = r.outputMode == "final";
    std::vector<float> chosen = composite ? result.image : result.glowLayer;
    // writeOutput lays an image of the canvas size over this buffer, so a shorter one would be
    // read past its end. A 6000 x 4000 canvas needs 72,000,000 floats. The product is formed in
    // std::size_t so that a large canvas does not overflow an int.
    if (chosen.size() != static_cast<std::size_t>(rgb.cols) * static_cast<std::size_t>(rgb.rows) * 3) {
        VL_fail("Standalone Star Glow returned an invalid output size.");
    }
    log << "starGlowAuthority = standalone_StarGlowProcessor\nstarGlowAdapterMode = "
        << (composite ? "composite" : "glow-layer") << "\nstarGlowDetected = " << result.detectedStars
        << "\nstarGlowCharacterized = " << result.characterizedStars
        << "\nstarGlowRejectedNonStellar = " << result.rejectedCandidates
        << "\nstarGlowRescuedDominant = " << result.rescuedStars << "\nstarGlowRendered = " << result.renderedStars
        << "\nstarGlowProcessorMs = " << result.elapsedMs << "\nstarGlowDevice = CPU\n";
    if (job.device == "gpu" || job.device == "auto") {
        log << "starGlowDeviceReason = processingDevice " << job.device
            << " asked; the GPU renderer draws previews only, the whole image renders on the CPU engine\n";
    }
    if (job.liveGeneration != 0) {
        log << "legacyLiveCatalogIgnored = " << job.liveGeneration << "\nlegacyLiveCatalogUiCanvas = " << job.liveWidth
            << " x " << job.liveHeight << "\n";
    }
    return chosen;
}

// The RGB floats clamped to [0, 1] and written as a 16-bit BGR image.
void writeOutput(const StarGlowJob& job, std::vector<float>& chosen, cv::Size canvas) {
    VL_writeProgressFile(job.paths.progress, 78, "Compositing output", "Preparing Standalone-compatible Star Glow result.");
    VL_writeProgressFile(job.paths.progress, 90, "Writing Final Result", "Writing temporary Star Glow TIFF.");
    // This image borrows the vector's memory and does not copy it, so `chosen` must stay alive and
    // unchanged in size until the conversion below is done.
    const cv::Mat chosenRgb(canvas.height, canvas.width, CV_32FC3, chosen.data());
    cv::Mat bgr;
    cv::cvtColor(chosenRgb, bgr, cv::COLOR_RGB2BGR);
    cv::Mat clamped = cv::min(cv::max(bgr, 0.0), 1.0);
    cv::Mat out16;
    // Full scale maps 1.0 to 65535, so 0.25 is stored as 16384 after rounding. A value of 1.3 was
    // already clamped and also ends as 65535.
    clamped.convertTo(out16, CV_16UC3, 65535.0);
    std::string writeError;
    if (!VL_writeImageFile(job.outputPath, out16, writeError)) VL_fail("Could not write output image. " + writeError);
}

// Returns the log text on success and after a path refusal; every other failure leaves as an
// exception for VL_runStarGlowJobFile to report.
std::string runJob(const std::string& jobPath, const VL_StarGlowJobClock& clock, std::ostringstream& log) {
    const StarGlowJob job = readJob(jobPath);
    if (refuseOnPathProblem(jobPath, job, log)) return log.str();
    // Checked after the paths: the failure it ends with writes the log and progress.
    if (VL_jsonString(job.text, "type", "") != "star-glow-native-job") VL_fail("Job type is not star-glow-native-job.");

    VL_writeProgressFile(job.paths.progress, 2, "Preparing Native Engine", "Preparing Star Glow native job.");
    loadOpenCv(log);
    logSettings(job, log);
    if (job.inputPath.empty()) VL_fail("Missing inputPath.");
    if (job.outputPath.empty()) VL_fail("Missing outputPath.");
    waitForCompleteInput(job, clock, log);
    const cv::Mat floatBgr = decodeInput(job, clock, log);
    // Loaded after the decode because the mask has to match the size of the decoded canvas.
    const cv::Mat mask = loadSkyMask(job, floatBgr.size(), log);
    std::vector<float> chosen = renderGlow(job, floatBgr, mask, log);
    writeOutput(job, chosen, floatBgr.size());
    log << "write = success\nstatus = success\n";
    // The log first: the plugin reads it as soon as it sees 100.
    VL_writeTextFileIfPathSet(job.paths.resultLog, log.str());
    VL_writeProgressFile(job.paths.progress, 100, "Completed", "Star Glow finished successfully.");
    return log.str();
}

}  // namespace

VL_StarGlowJobClock VL_realStarGlowJobClock() {
    return {[] { return std::chrono::steady_clock::now(); }, [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }};
}

namespace {

// The job's own keys and every Star Glow setting, each with its kind.
const VL_JobKeys& starGlowJobKeys() {
    // Built once, on the first call, and shared by reference afterwards. A key that readJob starts
    // to read belongs in these lists, with the kind it is read as.
    static const VL_JobKeys keys = [] {
        VL_JobKeys k;
        for (const char* key : {"type", "inputPath", "outputPath", "resultLog", "progressPath", "progress",
                                "skyMaskPath", "processingDevice"}) {
            k.push_back({key, VL_JsonKind::text});
        }
        // Still listed although the render ignores them, because readJob reads them for the log.
        for (const char* key : {"liveCatalogGeneration", "liveCatalogWidth", "liveCatalogHeight"}) {
            k.push_back({key, VL_JsonKind::number});
        }
        for (const VL_JobKeys& rows :
             {VL_jobKeysOf(VL_kStarGlowSettingRows), VL_jobKeysOf(VL_kStarGlowOtherSettingRows)}) {
            k.insert(k.end(), rows.begin(), rows.end());
        }
        return k;
    }();
    return keys;
}

}  // namespace

// Once runJob has been entered, failures no longer leave as exceptions: they come back as ordinary
// log text, so a caller has to look at the status line to tell success from failure.
std::string VL_runStarGlowJobFile(const std::string& jobPath, const VL_StarGlowJobClock& clock) {
    std::ostringstream log;
    log << "Native Star Glow result.\njob = " << jobPath << "\n";
    // Without a job file there is nowhere to write the failure: the caller hears it.
    if (VL_readJobFileText(jobPath).empty()) throw VL_JobRefused("Could not read Star Glow job JSON.");
    if (const std::string problem = VL_jsonJobFileProblem(jobPath, &starGlowJobKeys()); !problem.empty()) {
        const std::string message = "Star Glow failed: " + problem;
        log << "status = failed\nerror = " << message << "\n";
        VL_refuseJsonJobFile(jobPath, message, log.str());
    }
    try {
        return runJob(jobPath, clock, log);
    } catch (...) {
        // Stands when the thrown object is not a std::exception and so carries no text to show.
        std::string message = "Star Glow failed with an error it cannot describe.";
        // Throwing again inside the handler brings back the current exception, so its type can be
        // sorted out here while one outer handler covers every kind.
        try {
            throw;
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
        // Reporting can itself fail, for instance on a full disk. Such an error is swallowed so
        // that the caller still receives the log text.
        try {
            log << "status = failed\nerror = " << message << "\n";
            // The job read by runJob is gone once the exception has left it, so the paths are read
            // from the file again.
            const JobPaths paths = readPaths(VL_readJobFileText(jobPath));
            VL_writeTextFileIfPathSet(paths.resultLog, log.str());
            // A failed job also ends at 100, after its log is written, so a reader that waits for
            // 100 finds the reason in place.
            VL_writeProgressFile(paths.progress, 100, "Failed", message);
        } catch (...) {
        }
        return log.str();
    }
}

std::string VL_runStarGlowNativeJob(const std::string& jobPath) {
    return VL_runStarGlowJobFile(jobPath, VL_realStarGlowJobClock());
}
