/*
 * Turns a job record and a list of image paths into three written images by way of the landscape
 * engine. Control runs straight through runCore: the frames are checked and loaded, the mask is
 * validated against the first frame, the settings are mapped, the engine runs, and its images are
 * converted and written. A CoreRun carries the services, the cancel test, the progress report and
 * the failure text through these steps, and the first step to answer false ends the run.
 */
#include "jobs/landscape_adapter.h"

#include "images/temp_images.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <sstream>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "jobs/job_progress.h"
#include "images/image_adapters.h"
#include "images/tiff_writer.h"
#include "jobs/progress_file.h"
#include "os.h"
#include "images/temp_images.h"

namespace ls = velmora::landscape;
using velmora::imaging::ImageBuffer;

namespace {

constexpr const char* kCancelled = "Landscape stack cancelled.";

// Only the exact text "average" selects averaging; any other value, an empty one included, means
// sigma clipping.
bool isAverage(const VLSkyBlendNativeJob& job) { return job.stackMethod == "average"; }

// The sigmas are the ones the engine got, while the two pixel values are the job's own, before
// limiting, so the effective expansion is logged beside them. With 12 and 8 in the job, both
// inside their limits, the log shows 12, 8 and 20.
std::string adapterLog(const VLSkyBlendNativeJob& job, const ls::LandscapeSettings& settings, std::size_t inputs) {
    const auto logName = [](double VLSkyBlendNativeJob::*field) {
        return velmora::effects::RowOf(VL_kSkyBlendJobRows, field).logName;
    };
    using J = VLSkyBlendNativeJob;
    std::ostringstream log;
    log << "landscapeAuthority = standalone_LandscapeStackEngine\n"
        << "sharedAdapter = normalized OpenCV image/mask transport\n"
        << "inputs = " << inputs << "\n"
        << "integration = " << (isAverage(job) ? "average" : "sigma") << "\n"
        << logName(&J::sigmaLow) << " = " << settings.sigmaLow << "\n"
        << logName(&J::sigmaHigh) << " = " << settings.sigmaHigh << "\n"
        << logName(&J::expandPx) << " = " << job.expandPx << "\n"
        << logName(&J::blendOverlapPx) << " = " << job.blendOverlapPx << "\n"
        << "effectiveMaskExpandPx = " << settings.maskExpandPx << "\n"
        << "maskFeatherPx = " << settings.maskFeatherPx << "\n";
    return log.str();
}

// One run of the adapter: its inputs, its reports and what it has loaded.
struct CoreRun {
    // The reference members point at the caller's objects, so a CoreRun must not outlive the
    // runCore call that made it.
    const VL_LandscapeServices& services;
    std::function<bool()> cancelled;
    VL_StageProgress report;
    std::string& text;
    bool& refused;

    bool fail(std::string why) {
        text = std::move(why);
        return false;
    }
    // Marks the failure as one of an input file. A plain fail leaves the flag alone, so a
    // cancellation or frames that do not match each other do not set it.
    bool refuse(std::string why) {
        refused = true;
        return fail(std::move(why));
    }
};

// A progress service replaces the job's progress file; the two are not both written.
VL_StageProgress stageReport(const std::string& progressPath, const VL_LandscapeServices& services) {
    if (services.progress) return services.progress;
    return [progressPath](std::int32_t percent, const std::string& stage, const std::string& detail) {
        VL_writeProgressFile(progressPath, percent, stage, detail);
    };
}

std::string unreadable(const std::string& path) {
    return "could not load input: " + path + " (" + VL_unreadableImageReason(path) + ")";
}

// The frames of one bit depth, channel count and geometry, the reference first.
struct LoadedFrames {
    std::vector<ImageBuffer> frames;
    // -1 means that no frame has been decoded yet. OpenCV's depth codes start at 0, so no real
    // depth can be taken for it.
    int depth = -1;
    int channels = 0;
};

// The number of frames already stored is the index of this one, so no counter is passed: with two
// stored out of five, the text says frame 3 of 5.
bool loadFrame(CoreRun& run, const std::string& path, std::size_t total, LoadedFrames& loaded) {
    std::vector<ImageBuffer>& frames = loaded.frames;
    run.report(VL_stepPercent(2, 9, frames.size(), total), "Loading Images",
               "Loading frame " + std::to_string(frames.size() + 1) + " of " + std::to_string(total) + ": " +
                   VL_fileNameOf(path) + ".");
    const VL_ImageReadStop stop(run.cancelled);
    const cv::Mat image = run.services.load(path);
    // An empty image can also come from a read that the cancel request stopped. Asking for that
    // first keeps a cancelled job from being reported as an unreadable input and from setting the
    // refused flag.
    if (image.empty() && run.cancelled()) return run.fail(kCancelled);
    if (image.empty()) return run.refuse(unreadable(path));
    if (loaded.depth < 0) {
        loaded.depth = image.depth();
        loaded.channels = image.channels();
    } else if (image.depth() != loaded.depth || image.channels() != loaded.channels) {
        return run.fail("Landscape shared adapter requires one bit depth and channel count");
    }
    ImageBuffer frame;
    if (!VL_matToEngineImage(image, frame, run.text, run.cancelled)) {
        if (run.cancelled()) return run.fail(kCancelled);
        return run.refuse("the input " + path + " is a " + VL_describeMatKind(image) +
                          " image; a landscape stack takes 8-bit or 16-bit gray or RGB images (TIFF, PNG, JPEG, BMP or "
                          "PNM)");
    }
    if (!frames.empty() && !ls::matchesReferenceGeometry(frame, frames.front())) {
        return run.fail("Landscape shared adapter requires equal input geometry");
    }
    frames.push_back(std::move(frame));
    return true;
}

bool loadFrames(CoreRun& run, const std::vector<std::string>& inputs, LoadedFrames& loaded) {
    // Frames load one after another: a damaged one the checks find, with
    // every frame before it sound, fails the job before those are decoded.
    if (run.services.check) {
        if (const std::optional<std::size_t> damaged = run.services.check(inputs, run.cancelled)) {
            return run.refuse(unreadable(inputs[*damaged]));
        }
    }
    loaded.frames.reserve(inputs.size());
    for (const std::string& path : inputs) {
        if (run.cancelled()) return run.fail(kCancelled);
        if (!loadFrame(run, path, inputs.size(), loaded)) return false;
    }
    // Also rejects an empty list, which the loop passes over; runCore takes the first frame right
    // after this without a check of its own.
    if (loaded.frames.size() < 2) return run.fail("at least two Landscape inputs are required");
    return true;
}

bool runEngine(CoreRun& run, const ls::LandscapeSettings& settings, std::vector<ImageBuffer>& frames,
               const std::vector<std::uint8_t>& maskBytes, const VL_CancelPredicate& cancel,
               ls::LandscapeResult& result) {
    // The engine ends at 100 before the outputs are written; the plugin opens
    // them at 100, so the job's 100 is left to the runner.
    const VL_StageProgress& report = run.report;
    // The clamp keeps an engine percent outside 0 to 100 from leaving the share of 10 to 95: -5
    // counts as 0 and 120 as 100.
    const ls::LandscapeProgress progress = [&report](int percent, const std::string& stage, const std::string& detail) {
        report(VL_stepPercent(10, 95, static_cast<std::uint64_t>(std::clamp(percent, 0, 100)), 100), stage, detail);
    };
    run.services.run(result, frames, maskBytes, settings, progress, cancel);
    frames.clear();  // the inputs are no longer needed while the outputs are converted
    if (!result.error.empty() || !result.sky.isValid() || !result.foreground.isValid() || !result.blend.isValid()) {
        return run.fail(result.error.empty() ? "Landscape shared engine returned no images" : result.error);
    }
    if (run.cancelled()) return run.fail(kCancelled);
    return true;
}

bool writeOutputs(CoreRun& run, const VLSkyBlendNativeJob& job, const ls::LandscapeResult& result, int depth) {
    // 16-bit frames give 16-bit outputs; any other depth is written as 8-bit.
    const int outputDepth = depth == CV_16U ? CV_16U : CV_8U;
    const cv::Mat sky = VL_engineImageToMat(result.sky, outputDepth, run.cancelled);
    const cv::Mat foreground = VL_engineImageToMat(result.foreground, outputDepth, run.cancelled);
    const cv::Mat blend = VL_engineImageToMat(result.blend, outputDepth, run.cancelled);
    // The conversions take the same cancel test, so an empty image may only mean a cancellation;
    // this has to come before the check for empty images.
    if (run.cancelled()) return run.fail(kCancelled);
    if (sky.empty() || foreground.empty() || blend.empty()) {
        return run.fail("Landscape shared adapter produced an invalid output image");
    }
    std::string writeError;
    // The order fixes the percents: sky 96, foreground 97, blend 98.
    const std::pair<const std::string*, const cv::Mat*> outputs[] = {
        {&job.skyOutput, &sky}, {&job.foregroundOutput, &foreground}, {&job.blendOutput, &blend}};
    std::int32_t percent = 96;
    std::vector<const std::string*> written;
    for (const auto& [path, image] : outputs) {
        run.report(percent++, "Writing Final Result", "Writing " + VL_fileNameOf(*path) + ".");
        if (!VL_writeImageFileInParallel(*path, *image, writeError, {}, run.cancelled)) {
            if (!run.cancelled()) return run.fail("Landscape shared adapter could not write all requested outputs");
            // A cancelled job leaves none of its outputs.
            for (const std::string* done : written) (void)velmora::os::removeFile(*done);
            return run.fail(kCancelled);
        }
        written.push_back(path);
    }
    return true;
}

bool runCore(const VLSkyBlendNativeJob& job, const std::vector<std::string>& inputs, std::string& text,
             const VL_CancelPredicate& cancel, const VL_LandscapeServices& services, bool& refused) {
    CoreRun run{services, [&cancel] { return cancel && cancel(); }, stageReport(job.progress, services), text, refused};
    LoadedFrames loaded;
    if (!loadFrames(run, inputs, loaded)) return false;

    std::vector<std::uint8_t> maskBytes;
    run.report(9, "Loading Images", "Loading the sky mask: " + VL_fileNameOf(job.skyMaskPath) + ".");
    // Refers into loaded.frames, which runEngine empties, so it must not be read after that call.
    const ImageBuffer& reference = loaded.frames.front();
    // A bad mask puts its reason straight into text and leaves the refused flag unset, as that
    // flag speaks of frames only.
    if (!VL_validateSkyMask(services.load(job.skyMaskPath), static_cast<int>(reference.width),
                            static_cast<int>(reference.height), maskBytes, text)) {
        return false;
    }

    const ls::LandscapeSettings settings = VL_landscapeSettingsForJob(job);
    ls::LandscapeResult result;
    if (!runEngine(run, settings, loaded.frames, maskBytes, cancel, result)) return false;
    if (!writeOutputs(run, job, result, loaded.depth)) return false;
    text = adapterLog(job, settings, inputs.size()) + result.report;
    return true;
}

}  // namespace

void VL_runSharedLandscapeEngine(ls::LandscapeResult& result, const std::vector<ImageBuffer>& skyFrames,
                                 const std::vector<std::uint8_t>& skyMask, const ls::LandscapeSettings& settings,
                                 const ls::LandscapeProgress& progress, const ls::LandscapeCancel& cancel) {
    ls::runLandscapeStack(result, skyFrames, {}, skyMask, 0, settings, progress, cancel);
}

ls::LandscapeSettings VL_landscapeSettingsForJob(const VLSkyBlendNativeJob& job) {
    ls::LandscapeSettings s;
    s.sigmaClipping = isAverage(job) ? 0u : 1u;
    using J = VLSkyBlendNativeJob;
    const auto row = [](double J::*field) -> const VL_SkyBlendJobRow& {
        return velmora::effects::RowOf(VL_kSkyBlendJobRows, field);
    };
    // Only a record made by hand holds a sigma the reader would have clamped.
    const auto sigma = [&row](double value, double J::*field) {
        // A sigma that is not finite becomes the row's fallback. The clamp to 1e30 stays inside
        // the range of a float, about 3.4e38, so the cast cannot end in infinity.
        return static_cast<float>(std::clamp(std::isfinite(value) ? value : row(field).fallback, -1e30, 1e30));
    };
    s.sigmaLow = sigma(job.sigmaLow, &J::sigmaLow);
    s.sigmaHigh = sigma(job.sigmaHigh, &J::sigmaHigh);
    s.searchRadiusPx = 500;
    s.detectionStarBudget = 1000;
    s.registrationStarBudget = 4500;
    s.catalogMaximumDimension = 6144;
    s.workerLimit = 0;
    // The two radii are limited one by one and rounded once, after adding: 12.4 and 8.3, if within
    // their limits, give 20.7 and so 21, where rounding each first would give 20.
    s.maskExpandPx =
        static_cast<std::int32_t>(std::lround(VL_limitJobNumber(job.expandPx, row(&J::expandPx)) +
                                              VL_limitJobNumber(job.blendOverlapPx, row(&J::blendOverlapPx))));
    s.maskFeatherPx = static_cast<std::int32_t>(std::lround(VL_limitJobNumber(job.featherPx, row(&J::featherPx))));
    return s;
}

// The output bytes are touched only after every check has passed, so a false answer leaves them as
// they were.
bool VL_validateSkyMask(const cv::Mat& mask, int width, int height, std::vector<std::uint8_t>& bytes,
                        std::string& error) {
    if (mask.empty()) {
        error = "sky mask is empty";
        return false;
    }
    if (mask.cols != width || mask.rows != height) {
        error = "sky mask dimensions do not match the reference";
        return false;
    }
    cv::Mat gray;
    switch (mask.channels()) {
        case 1: gray = mask; break;
        case 3: cv::cvtColor(mask, gray, cv::COLOR_BGR2GRAY); break;
        case 4: cv::cvtColor(mask, gray, cv::COLOR_BGRA2GRAY); break;
        default: error = "unsupported sky mask channel count"; return false;
    }
    cv::Mat eight;
    if (gray.depth() == CV_8U) {
        eight = gray;
    } else if (gray.depth() == CV_16U) {
        // 257 steps of 16 bits make one step of 8 bits: 65535 becomes 255, and 32768, at about
        // 127.502, rounds to 128.
        gray.convertTo(eight, CV_8U, 255.0 / 65535.0);
    } else {
        error = "sky mask must be 8-bit or 16-bit";
        return false;
    }
    bytes.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // Copied row by row because a Mat may have padding between its rows, while bytes is packed:
    // pixel (x, y) sits at y * width + x.
    for (int y = 0; y < height; ++y) {
        std::memcpy(bytes.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width), eight.ptr<std::uint8_t>(y),
                    static_cast<std::size_t>(width));
    }
    return true;
}

bool VL_landscapeStandaloneCore(const VLSkyBlendNativeJob& job, const std::vector<std::string>& inputs,
                                std::string& text, const VL_CancelPredicate& cancel,
                                const VL_LandscapeServices& services, bool* inputRefused) {
    // A local flag lets the steps set it without asking whether the caller wants it; a caller who
    // does gets false on success too.
    bool refused = false;
    const bool done = runCore(job, inputs, text, cancel, services, refused);
    if (inputRefused != nullptr) *inputRefused = refused;
    return done;
}
