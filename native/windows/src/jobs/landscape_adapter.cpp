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

bool isAverage(const VLSkyBlendNativeJob& job) { return job.stackMethod == "average"; }

std::string adapterLog(const VLSkyBlendNativeJob& job, const ls::LandscapeSettings& settings, std::size_t inputs) {
    const VL_SkyBlendNumberKeys& k = VL_kSkyBlendKeys;
    std::ostringstream log;
    log << "landscapeAuthority = standalone_LandscapeStackEngine\n"
        << "sharedAdapter = normalized OpenCV image/mask transport\n"
        << "inputs = " << inputs << "\n"
        << "integration = " << (isAverage(job) ? "average" : "sigma") << "\n"
        << k.sigmaLow.logName << " = " << settings.sigmaLow << "\n"
        << k.sigmaHigh.logName << " = " << settings.sigmaHigh << "\n"
        << k.expandPx.logName << " = " << job.expandPx << "\n"
        << k.blendOverlapPx.logName << " = " << job.blendOverlapPx << "\n"
        << "effectiveMaskExpandPx = " << settings.maskExpandPx << "\n"
        << "maskFeatherPx = " << settings.maskFeatherPx << "\n";
    return log.str();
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
    const VL_SkyBlendNumberKeys& k = VL_kSkyBlendKeys;
    // Only a record made by hand holds a sigma the reader would have clamped.
    const auto sigma = [](double value, const VL_JobNumberKey& key) {
        return static_cast<float>(std::clamp(std::isfinite(value) ? value : key.fallback, -1e30, 1e30));
    };
    s.sigmaLow = sigma(job.sigmaLow, k.sigmaLow);
    s.sigmaHigh = sigma(job.sigmaHigh, k.sigmaHigh);
    s.searchRadiusPx = 500;
    s.detectionStarBudget = 1000;
    s.registrationStarBudget = 4500;
    s.catalogMaximumDimension = 6144;
    s.workerLimit = 0;
    s.maskExpandPx = static_cast<std::int32_t>(std::lround(VL_limitJobNumber(job.expandPx, k.expandPx) +
                                                           VL_limitJobNumber(job.blendOverlapPx, k.blendOverlapPx)));
    s.maskFeatherPx = static_cast<std::int32_t>(std::lround(VL_limitJobNumber(job.featherPx, k.featherPx)));
    return s;
}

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
        gray.convertTo(eight, CV_8U, 255.0 / 65535.0);
    } else {
        error = "sky mask must be 8-bit or 16-bit";
        return false;
    }
    bytes.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        std::memcpy(bytes.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width), eight.ptr<std::uint8_t>(y),
                    static_cast<std::size_t>(width));
    }
    return true;
}

bool VL_landscapeStandaloneCore(const VLSkyBlendNativeJob& job, const std::vector<std::string>& inputs,
                                std::string& text, const VL_CancelPredicate& cancel,
                                const VL_LandscapeServices& services, bool* inputRefused) {
    if (inputRefused != nullptr) *inputRefused = false;
    const auto cancelled = [&cancel] { return cancel && cancel(); };
    const std::string progressPath = job.progress;
    const VL_StageProgress report =
        services.progress ? services.progress
                          : VL_StageProgress([&progressPath](std::int32_t percent, const std::string& stage,
                                                             const std::string& detail) {
                                VL_writeProgressFile(progressPath, percent, stage, detail);
                            });
    // Frames load one after another: a damaged one the checks find, with
    // every frame before it sound, fails the job before those are decoded.
    if (services.check) {
        if (const std::optional<std::size_t> damaged = services.check(inputs, cancelled)) {
            const std::string& path = inputs[*damaged];
            text = "could not load input: " + path + " (" + VL_unreadableImageReason(path) + ")";
            if (inputRefused != nullptr) *inputRefused = true;
            return false;
        }
    }
    std::vector<ImageBuffer> frames;
    frames.reserve(inputs.size());
    int depth = -1;
    int channels = 0;
    for (const std::string& path : inputs) {
        if (cancelled()) {
            text = kCancelled;
            return false;
        }
        report(VL_stepPercent(2, 9, frames.size(), inputs.size()), "Loading Images",
               "Loading frame " + std::to_string(frames.size() + 1) + " of " + std::to_string(inputs.size()) + ": " +
                   VL_fileNameOf(path) + ".");
        const VL_ImageReadStop stop(cancelled);
        const cv::Mat image = services.load(path);
        if (image.empty() && cancelled()) {
            text = kCancelled;
            return false;
        }
        if (image.empty()) {
            text = "could not load input: " + path + " (" + VL_unreadableImageReason(path) + ")";
            if (inputRefused != nullptr) *inputRefused = true;
            return false;
        }
        if (depth < 0) {
            depth = image.depth();
            channels = image.channels();
        } else if (image.depth() != depth || image.channels() != channels) {
            text = "Landscape shared adapter requires one bit depth and channel count";
            return false;
        }
        ImageBuffer frame;
        if (!VL_matToEngineImage(image, frame, text)) {
            text = "the input " + path + " is a " + VL_describeMatKind(image) +
                   " image; a landscape stack takes 8-bit or 16-bit gray or RGB images (TIFF, PNG, JPEG, BMP or PNM)";
            if (inputRefused != nullptr) *inputRefused = true;
            return false;
        }
        if (!frames.empty() && !ls::matchesReferenceGeometry(frame, frames.front())) {
            text = "Landscape shared adapter requires equal input geometry";
            return false;
        }
        frames.push_back(std::move(frame));
    }
    if (frames.size() < 2) {
        text = "at least two Landscape inputs are required";
        return false;
    }

    std::vector<std::uint8_t> maskBytes;
    report(9, "Loading Images", "Loading the sky mask: " + VL_fileNameOf(job.skyMaskPath) + ".");
    if (!VL_validateSkyMask(services.load(job.skyMaskPath), static_cast<int>(frames.front().width),
                            static_cast<int>(frames.front().height), maskBytes, text)) {
        return false;
    }

    const ls::LandscapeSettings settings = VL_landscapeSettingsForJob(job);
    // The engine ends at 100 before the outputs are written; the plugin opens
    // them at 100, so the job's 100 is left to the runner.
    const ls::LandscapeProgress progress = [&report](int percent, const std::string& stage,
                                                     const std::string& detail) {
        report(VL_stepPercent(10, 95, static_cast<std::uint64_t>(std::clamp(percent, 0, 100)), 100), stage, detail);
    };
    ls::LandscapeResult result;
    services.run(result, frames, maskBytes, settings, progress, cancel);
    frames.clear();  // the inputs are no longer needed while the outputs are converted
    if (!result.error.empty() || !result.sky.isValid() || !result.foreground.isValid() || !result.blend.isValid()) {
        text = result.error.empty() ? "Landscape shared engine returned no images" : result.error;
        return false;
    }
    if (cancelled()) {
        text = kCancelled;
        return false;
    }
    const int outputDepth = depth == CV_16U ? CV_16U : CV_8U;
    const cv::Mat sky = VL_engineImageToMat(result.sky, outputDepth, cancelled);
    const cv::Mat foreground = VL_engineImageToMat(result.foreground, outputDepth, cancelled);
    const cv::Mat blend = VL_engineImageToMat(result.blend, outputDepth, cancelled);
    if (cancelled()) {
        text = kCancelled;
        return false;
    }
    if (sky.empty() || foreground.empty() || blend.empty()) {
        text = "Landscape shared adapter produced an invalid output image";
        return false;
    }
    std::string writeError;
    const std::pair<const std::string*, const cv::Mat*> outputs[] = {
        {&job.skyOutput, &sky}, {&job.foregroundOutput, &foreground}, {&job.blendOutput, &blend}};
    std::int32_t percent = 96;
    std::vector<const std::string*> written;
    for (const auto& [path, image] : outputs) {
        report(percent++, "Writing Final Result", "Writing " + VL_fileNameOf(*path) + ".");
        if (!VL_writeImageFileInParallel(*path, *image, writeError, {}, cancelled)) {
            if (!cancelled()) {
                text = "Landscape shared adapter could not write all requested outputs";
                return false;
            }
            // A cancelled job leaves none of its outputs.
            for (const std::string* done : written) (void)velmora::os::removeFile(*done);
            text = kCancelled;
            return false;
        }
        written.push_back(path);
    }
    text = adapterLog(job, settings, inputs.size()) + result.report;
    return true;
}
