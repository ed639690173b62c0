#include "jobs/stacking_adapter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "jobs/job_progress.h"
#include "jobs/opencv/image_adapters.h"
#include "stacking/stacking_engine.h"

using velmora::imaging::CalibrationFrame;
using velmora::stacking::Result;
using velmora::stacking::Settings;

Result VL_runSharedStackingEngine(std::vector<CalibrationFrame> lights, const Settings& settings,
                                  const velmora::stacking::ProgressCallback& progress,
                                  const velmora::stacking::CancelPredicate& cancel) {
    return velmora::stacking::StackingEngine::run(std::move(lights), {}, {}, {}, settings, progress, {}, {}, {}, {}, {},
                                                  cancel, {}, {});
}

std::int32_t VL_mapEnginePercent(int percent) { return 10 + std::clamp(percent, 0, 100) * 84 / 100; }

Settings VL_stackingSettingsForJob(const TestJobConfig& job) {
    Settings s;
    s.maxAnalysisStars = 1000;
    s.keepAllStars = false;
    s.sigmaLow = 3.0;
    s.sigmaHigh = 3.0;
    if (job.drizzle || job.method == "registered-average-homography") {
        s.integrationMethod = 5;
    } else if (job.method == "registered-median-homography") {
        s.integrationMethod = 4;
    } else if (job.method == "registered-sigma-homography") {
        s.integrationMethod = 1;
    } else {
        s.integrationMethod = 0;
    }
    s.groupingMode = 0;
    s.normalizationMethod = 0;
    s.maxShiftPx = 512.0;
    s.qualityKeepPercent = std::clamp(job.qualityKeepPercent, 50, 100);
    s.qualityWeighting = true;
    s.drizzle = job.drizzle;
    s.drizzleScale = job.drizzleScale;
    s.drizzlePixfrac = job.drizzlePixfrac;
    s.drizzleFillSparseCoverage = true;
    s.bayerDrizzle = false;
    s.stopAfterAnalysis = false;
    s.stopAfterCalibration = false;
    s.stopAfterRegistration = false;
    s.stopAfterNormalization = false;
    s.flagIntegrationComplete = false;
    s.lightsCalibrated = true;
    s.registeredCheckpoint = false;
    s.normalizedCheckpoint = false;
    s.storedRegistrations = false;
    s.storedNormalization = false;
    s.ddcRefinement = true;
    s.ddcResidualLimitPx = 0.5;
    s.runId.clear();
    s.maxThreads = 0;
    s.memoryBudgetBytes = 0;
    return s;
}

namespace {

// The coverage samples as a float matrix in the writer's channel order.
cv::Mat coverageMatrix(const velmora::imaging::ImageBuffer& coverage) {
    const int channels = static_cast<int>(coverage.channels);
    constexpr std::uint64_t kLargestSide = 1u << 30;
    if (coverage.width > kLargestSide || coverage.height > kLargestSide) return {};  // the writer refuses empty
    cv::Mat mat(static_cast<int>(coverage.height), static_cast<int>(coverage.width), CV_32FC(channels));
    const std::size_t rowSamples = static_cast<std::size_t>(coverage.width) * coverage.channels;
    for (int y = 0; y < mat.rows; ++y) {
        std::memcpy(mat.ptr<float>(y), coverage.pixels.data() + static_cast<std::size_t>(y) * rowSamples,
                    rowSamples * sizeof(float));
    }
    if (channels == 3) cv::cvtColor(mat, mat, cv::COLOR_RGB2BGR);
    return mat;
}

}  // namespace

bool VL_registeredStackStandaloneCore(const TestJobConfig& job, std::string& message, const VL_CancelPredicate& cancel,
                                      const VL_StageProgress& progress, const VL_StackJobServices& services) {
    if (job.inputs.size() < 2) {
        message = "at least two inputs are required";
        return false;
    }
    if (job.bayerDrizzle) {
        message =
            "Bayer Drizzle requires one-channel CFA sensor planes with retained Bayer metadata; the Photoshop raster "
            "adapter receives already developed TIFF/PNG/JPEG pixels. Use the Standalone RAW/FITS workflow for Bayer "
            "Drizzle.";
        return false;
    }

    std::vector<CalibrationFrame> lights;
    lights.reserve(job.inputs.size());
    int channels = 0;
    int depth = -1;
    const std::size_t count = job.inputs.size();
    for (const std::string& path : job.inputs) {
        if (cancel && cancel()) {
            message = "Stacking cancelled.";
            return false;
        }
        progress(VL_stepPercent(2, 9, lights.size(), count), "Loading Images",
                 "Loading frame " + std::to_string(lights.size() + 1) + " of " + std::to_string(count) + ": " +
                     VL_fileNameOf(path) + ".");
        const cv::Mat image = services.load(path);
        if (image.empty()) {
            message = "could not load input: " + path;
            return false;
        }
        if (depth < 0) {
            channels = image.channels();
            depth = image.depth();
        } else if (image.channels() != channels) {
            message = "mixed channel counts are not supported by the Photoshop shared adapter";
            return false;
        }
        CalibrationFrame light;
        if (!VL_matToEngineImage(image, light.image, message)) return false;
        light.role = 0;
        light.exposure = 0.0;
        lights.push_back(std::move(light));
    }

    const Settings settings = VL_stackingSettingsForJob(job);
    // The engine's stages overlap (its catalog analysis runs to 50, the
    // registration that follows starts at 35): the job holds its highest
    // percent until the engine passes it. Reports arrive one at a time (a
    // parallel pass reports under its counter's lock).
    std::int32_t held = 0;
    const velmora::stacking::ProgressCallback onProgress = [&progress, &held](int percent, const std::string& stage,
                                                                             const std::string& detail) {
        held = std::max(held, VL_mapEnginePercent(percent));
        progress(held, stage, detail);
    };
    const Result run = services.run(std::move(lights), settings, onProgress, cancel);
    if (!run.error.empty() || !run.integrated.isValid()) {
        message = run.error.empty() ? "shared StackingEngine returned no integrated image" : run.error;
        return false;
    }

    const cv::Mat stacked = VL_engineImageToMat(run.integrated, depth == CV_16U ? CV_16U : CV_8U);
    progress(95, "Writing Final Result", "Writing the stacked image: " + VL_fileNameOf(job.output) + ".");
    std::string writeError;
    if (stacked.empty() || !VL_writeImageFile(job.output, stacked, writeError)) {
        message = "shared StackingEngine could not write output: " + job.output;
        return false;
    }
    if (job.drizzle && run.coverage.isValid() && !job.coverageOutput.empty()) {
        progress(97, "Writing Final Result", "Writing the Drizzle coverage map: " + VL_fileNameOf(job.coverageOutput) + ".");
        if (!VL_writeImageFile(job.coverageOutput, coverageMatrix(run.coverage), writeError)) {
            message = "shared StackingEngine could not write float Drizzle coverage: " + job.coverageOutput;
            return false;
        }
    }

    const auto accepted = std::count_if(run.registrations.begin(), run.registrations.end(),
                                        [](const velmora::stacking::Registration& r) { return r.accepted; });
    std::ostringstream lines;
    lines << "stackAuthority = standalone_StackingEngine\n"
          << "sharedAdapter = normalized OpenCV 1/3-channel transport\n"
          << "inputs = " << job.inputs.size() << "\n"
          << "validRegistrations = " << accepted << "\n"
          << "outputSize = " << stacked.cols << "x" << stacked.rows << "\n"
          << "outputDepth = " << depth << "\n"
          << "qualityKeepPercent = " << settings.qualityKeepPercent << "\n";
    if (job.drizzle) {
        lines << "drizzleScale = " << job.drizzleScale << "\n"
              << "drizzlePixfrac = " << job.drizzlePixfrac << "\n"
              << "drizzleLowFrameWarning = " << (job.inputs.size() < 20 ? "true" : "false") << "\n"
              << "coverageOutput = " << job.coverageOutput << "\n";
    }
    message = lines.str();
    return true;
}
