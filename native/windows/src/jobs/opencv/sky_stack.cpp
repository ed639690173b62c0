/*
 * Stacks sky frames into one image on a canvas of the first frame's size. The frames are loaded
 * and aligned, each usable one is warped onto the canvas together with a mask of the pixels it
 * covers, and a masked combine averages or sigma-clips them before the output is written. Frames
 * and masks travel as two lists with equal indices. The sky mask is optional, and a run goes on
 * when the masks made from it cannot be built.
 */
#include "jobs/opencv/sky_stack.h"

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "jobs/opencv/image_adapters.h"
#include "jobs/opencv/local_correction.h"
#include "jobs/opencv/masked_combines.h"
#include "jobs/opencv/parallel_for.h"
#include "jobs/opencv/sky_masks.h"
#include "jobs/opencv/sky_registration.h"

namespace {

constexpr const char* kStage = "Creating Registered Sky Stack";
constexpr const char* kFailed = "Reference-canvas sky stack failed: ";
constexpr double kDetectionFactor = 2.5;
constexpr double kMatchTolerance = 12.0;

}  // namespace

// Counts for each canvas pixel the masks that are not zero there: two out of three give 2. Masks
// of another size or type are left out. An empty list gives an empty Mat, while a list without a
// usable mask gives a map of zeros.
cv::Mat VL_countSkyCoverage(const std::vector<cv::Mat>& masks, cv::Size canvas) {
    std::vector<const cv::Mat*> present;
    for (const cv::Mat& mask : masks) {
        if (!mask.empty() && mask.size() == canvas && mask.type() == CV_8UC1) present.push_back(&mask);
    }
    if (masks.empty()) return {};
    cv::Mat coverage = cv::Mat::zeros(canvas, CV_16UC1);
    // Each call writes only the rows of its own range, so the counters need no lock. The test in
    // the inner loop stops a count at 65535, where it would otherwise wrap to 0.
    VL_parallelFor(cv::Range(0, canvas.height), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            auto* out = coverage.ptr<std::uint16_t>(y);
            for (const cv::Mat* mask : present) {
                const auto* in = mask->ptr<std::uint8_t>(y);
                for (int x = 0; x < canvas.width; ++x) {
                    if (in[x] != 0 && out[x] < 65535) ++out[x];
                }
            }
        }
    });
    return coverage;
}

// On false, result holds the reason; on true, the log of the run. The coverage stays as the caller
// passed it until the alignment has succeeded, and it may be filled even though a later combine or
// write fails.
bool VL_registeredSigmaReferenceCanvas(const std::vector<std::string>& inputs, const std::string& output,
                                       const std::string& skyMaskPath, std::string& result,
                                       const VL_StageProgress& progress, const std::string& stackMethod,
                                       VLSkyCoverage& coverage, const VL_CancelPredicate& cancel,
                                       const VL_ImageLoader& load) {
    const auto report = [&progress](std::int32_t percent, const std::string& detail) {
        if (progress) progress(percent, kStage, detail);
    };
    // Writes the cancelled text itself, so the places that ask only have to return false. An empty
    // predicate counts as not cancelled.
    const auto cancelled = [&cancel, &result] {
        if (!cancel || !cancel()) return false;
        result = "Reference-canvas sky stack cancelled.";
        return true;
    };

    report(0, "Loading sky frames.");
    std::vector<cv::Mat> frames;
    std::string error;
    if (!VL_loadFramesForCombine(inputs, frames, error, progress, 10, kStage, load)) {
        result = kFailed + error;
        return false;
    }
    if (cancelled()) return false;
    // All frames go onto the first one's size. The anchor is copied without a warp, so it has to
    // have this size as well.
    const cv::Size canvas = frames.front().size();

    report(12, "Preparing sky registration mask.");
    std::vector<cv::Mat> registrationFrames;
    std::string registrationMaskText;
    if (skyMaskPath.empty()) {
        registrationMaskText = "skyRegistrationMask = off | no mask path supplied\n";
    } else if (!VL_buildSkyRegistrationMask(frames, skyMaskPath, registrationFrames, registrationMaskText, load)) {
        // Not fatal: an empty list makes the alignment below use the full frames, and a partly
        // filled one must not reach it.
        registrationFrames.clear();
    }
    cv::Mat stackMask;
    std::string stackMaskText;
    if (skyMaskPath.empty()) {
        stackMaskText = "skyStackMask = off | no mask path supplied\n";
    } else if (!VL_buildSkyStackMask(skyMaskPath, canvas, stackMask, stackMaskText, load)) {
        stackMaskText += "skyStackMaskFallback = off | using canvas masks only\n";
        stackMask.release();
    }

    report(20, "Aligning sky frames for stacking.");
    std::vector<cv::Mat> homographies;
    std::vector<VLMatchList> matches;
    std::vector<std::uint8_t> used;
    std::string registrationLog;
    const VL_StageProgress registrationProgress = [&progress](std::int32_t percent, const std::string& stage,
                                                              const std::string& detail) {
        // Maps the alignment's 0 to 100 onto 20 to 48: its 50 becomes 34.
        if (progress) progress(20 + VL_roundPercent(std::clamp(percent, 0, 100) * 28.0 / 100.0), stage, detail);
    };
    const bool registered = VL_computeSkyHomographyTransformsParallelRobust(
        registrationFrames.empty() ? frames : registrationFrames, kDetectionFactor, kMatchTolerance, homographies,
        matches, used, registrationLog, error, registrationProgress, cancel);
    registrationFrames.clear();  // only the star matching needed the blanked copies
    if (cancelled()) return false;
    if (!registered) {
        result = kFailed + error + "\n" + registrationMaskText;
        return false;
    }

    coverage = VLSkyCoverage{};
    VLLocalCorrectionStats correction;
    report(50, "Warping aligned sky frames.");
    // The anchor goes in unwarped with a full mask, so the canvas has its coordinates, and the
    // identity translation adds no offset to the others.
    const std::size_t anchor = VL_skyAnchorIndex(frames.size());
    const cv::Mat canvasTranslation = cv::Mat::eye(3, 3, CV_64F);
    const auto total = static_cast<std::int32_t>(std::max<std::size_t>(frames.size(), 1));
    std::vector<cv::Mat> warpedFrames;
    std::vector<cv::Mat> coverageMasks;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // A frame skipped here gets no entry in either list, so an index into warpedFrames is not
        // an index into inputs; only the two lists match each other.
        if (used[i] == 0) continue;
        if (cancelled()) return false;
        cv::Mat warped;
        cv::Mat mask;
        cv::Mat frameStackMask;
        if (i == anchor) {
            warped = frames[i].clone();
            mask = cv::Mat(canvas, CV_8UC1, cv::Scalar(255));
            if (!stackMask.empty()) frameStackMask = stackMask.clone();
        } else {
            VL_warpFrameWithLocalCorrection(frames[i], homographies[i], canvasTranslation, canvas.width, canvas.height,
                                            matches[i], 0, 0, warped, mask, &correction);
            if (!stackMask.empty()) {
                // The foreground does not move, so each frame's own sky area
                // lands on the canvas where its homography takes it.
                cv::warpPerspective(stackMask, frameStackMask, homographies[i], canvas, cv::INTER_NEAREST,
                                    cv::BORDER_CONSTANT, cv::Scalar(0));
                // Leaves only 0 and 255 (127 becomes 0, 128 becomes 255), so that the bitwise AND
                // below keeps a covered 255 whole instead of cutting bits out of it.
                cv::threshold(frameStackMask, frameStackMask, 127, 255, cv::THRESH_BINARY);
            }
        }
        if (!frameStackMask.empty() && frameStackMask.size() == mask.size()) cv::bitwise_and(mask, frameStackMask, mask);
        frames[i].release();  // keeps one copy of each frame alive at a time
        warpedFrames.push_back(std::move(warped));
        coverageMasks.push_back(std::move(mask));
        const auto warpedCount = static_cast<std::int32_t>(warpedFrames.size());
        // The total counts skipped frames too: 5 of 10 gives 59, and with only 9 of 10 used the
        // last step adds 16.2 instead of 18.
        report(50 + VL_roundPercent(18.0 * warpedCount / total),
               "Warped sky frame " + std::to_string(warpedCount) + " of " + std::to_string(total) + ".");
    }
    if (!warpedFrames.empty()) {
        report(70, "Checking usable sky coverage.");
        coverage.map = VL_countSkyCoverage(coverageMasks, canvas);
        coverage.frameCount = static_cast<std::int32_t>(warpedFrames.size());
    }
    if (cancelled()) return false;

    // Any other name falls back to sigma, and the final log shows the method that was used, not
    // the text passed in.
    const std::string method = stackMethod == "average" ? "average" : "sigma";
    report(76, "Combining registered sky stack.");
    cv::Mat stacked;
    const bool combined =
        method == "average"
            ? VL_averageCombineImagesWithMasks(warpedFrames, coverageMasks, stacked, result, progress, 76, 94, kStage,
                                               "Average combining registered sky frames")
            : VL_sigmaCombineImagesWithMasks(warpedFrames, coverageMasks, stacked, result, progress, 76, 94, kStage,
                                             "Sigma combining registered sky frames");
    if (!combined) {
        // At this point result holds the combine's own error text, which the prefix goes in front
        // of.
        result = kFailed + result;
        return false;
    }
    warpedFrames.clear();
    if (cancelled()) return false;

    report(98, "Writing registered sky stack output.");
    std::string writeError;
    if (!VL_writeImageFile(output, stacked, writeError)) {
        result = std::string(kFailed) + "could not write output: " + output;
        return false;
    }
    result = "Reference-canvas sky stack success.\noutput = " + output + "\ninputs = " + std::to_string(inputs.size()) +
             "\nstackMethod = " + method + "\ncanvas = " + std::to_string(canvas.width) + " x " +
             std::to_string(canvas.height) + "\n" + registrationMaskText + registrationLog + stackMaskText +
             VL_appendLocalCorrectionSummary(correction) + "\n";
    return true;
}
