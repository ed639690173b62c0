/*
 * Loads a list of frames, combines them without masks or registration and writes the single
 * result, with the percentages rising from loading (0 to 25) through the combine (30 to 90) to the
 * write (95). Each step runs only if the one before succeeded, and `result` ends up holding either
 * the log lines or one sentence on why the call stopped.
 */
#include "jobs/sky_blend_kit/fixed_foreground.h"

#include <opencv2/core.hpp>

#include "images/image_adapters.h"
#include "images/tiff_writer.h"
#include "jobs/sky_blend_kit/masked_combines.h"

namespace {

constexpr const char* kStage = "Creating Optional Foreground Stack";
constexpr const char* kFailed = "Fixed foreground stack failed: ";
constexpr const char* kCancelled = "Fixed foreground stack cancelled.";

}  // namespace

bool VL_createFixedForegroundStack(const std::vector<std::string>& inputs, const std::string& output,
                                   std::string& result, const VL_StageProgress& progress,
                                   const std::string& stackMethod, const VL_ImageLoader& load,
                                   const VL_CancelPredicate& cancel) {
    // Fills `result` itself on a yes, so a caller need only return false; an empty predicate
    // counts as no.
    const auto cancelled = [&cancel, &result] {
        if (!cancel || !cancel()) return false;
        result = kCancelled;
        return true;
    };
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
    if (cancelled()) return false;

    const bool average = stackMethod == "average";
    cv::Mat stacked;
    const bool combined =
        VL_combineImagesWithMasks(stackMethod, frames, {}, stacked, error,
                                  {progress, 30, 90, kStage, "combining fixed foreground stack", cancel});
    if (!combined) {
        // The combine returns false for a cancel as well as for a failure, so the predicate is
        // asked before `error` is reported as a failure.
        if (cancelled()) return false;
        result = kFailed + error;
        return false;
    }
    // The frames are no longer needed, so this function lets go of them before the write.
    frames.clear();
    if (cancelled()) return false;

    report(95, "Writing foreground stack output.");
    if (!VL_writeImageFileInParallel(output, stacked, error, {}, cancel)) {
        if (cancelled()) return false;
        result = std::string(kFailed) + "could not write output: " + output;
        return false;
    }
    result = "Fixed foreground stack success.\noutput = " + output + "\ninputs = " + std::to_string(inputs.size()) +
             "\nstackMethod = " + (average ? "average" : "sigma") + "\ncanvas = " + std::to_string(stacked.cols) +
             " x " + std::to_string(stacked.rows) + "\n";
    return true;
}
