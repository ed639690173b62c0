#include "jobs/sky_blend_kit/fixed_foreground.h"

#include <opencv2/core.hpp>

#include "images/image_adapters.h"
#include "jobs/sky_blend_kit/masked_combines.h"

namespace {

constexpr const char* kStage = "Creating Optional Foreground Stack";
constexpr const char* kFailed = "Fixed foreground stack failed: ";

}  // namespace

bool VL_createFixedForegroundStack(const std::vector<std::string>& inputs, const std::string& output,
                                   std::string& result, const VL_StageProgress& progress,
                                   const std::string& stackMethod, const VL_ImageLoader& load) {
    const auto report = [&](std::int32_t percent, const std::string& detail) {
        if (progress) progress(percent, kStage, detail);
    };
    report(0, "Loading foreground frames.");
    std::vector<cv::Mat> frames;
    std::string error;
    if (!VL_loadFramesForCombine(inputs, frames, error, progress, 25, kStage, load)) {
        result = kFailed + error;
        return false;
    }

    const bool average = stackMethod == "average";
    cv::Mat stacked;
    const bool combined =
        average ? VL_averageCombineImagesWithMasks(frames, {}, stacked, error, progress, 30, 90, kStage,
                                                   "Average combining fixed foreground stack")
                : VL_sigmaCombineImagesWithMasks(frames, {}, stacked, error, progress, 30, 90, kStage,
                                                 "Sigma combining fixed foreground stack");
    if (!combined) {
        result = kFailed + error;
        return false;
    }
    frames.clear();

    report(95, "Writing foreground stack output.");
    if (!VL_writeImageFile(output, stacked, error)) {
        result = std::string(kFailed) + "could not write output: " + output;
        return false;
    }
    result = "Fixed foreground stack success.\noutput = " + output + "\ninputs = " + std::to_string(inputs.size()) +
             "\nstackMethod = " + (average ? "average" : "sigma") + "\ncanvas = " + std::to_string(stacked.cols) +
             " x " + std::to_string(stacked.rows) + "\n";
    return true;
}
