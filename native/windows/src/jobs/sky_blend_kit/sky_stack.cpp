/*
 * Stacks the sky of a frame sequence into one image and counts, per pixel, how many frames reached
 * it. The entry point loads the frames, prepares the two masks, registers the sky, warps the used
 * frames onto the canvas, counts coverage from their masks, combines and writes. Frames and
 * registration results are paired by index, so the frame list keeps its length while frames are
 * released. Memory is handed back on the way: blanked copies after matching, source frames after
 * warping, warped frames before writing. A failed mask does not end the job; a failed later step
 * does.
 */
#include "jobs/sky_blend_kit/sky_stack.h"

#include <algorithm>
#include <functional>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "images/image_adapters.h"
#include "images/tiff_writer.h"
#include "jobs/registration_kit/local_correction.h"
#include "jobs/sky_blend_kit/masked_combines.h"
#include "images/parallel_for.h"
#include "jobs/sky_blend_kit/sky_masks.h"
#include "jobs/registration_kit/sky_registration.h"

namespace {

constexpr const char* kStage = "Creating Registered Sky Stack";
constexpr const char* kFailed = "Reference-canvas sky stack failed: ";
constexpr double kDetectionFactor = 2.5;
constexpr double kMatchTolerance = 12.0;

}  // namespace

cv::Mat VL_countSkyCoverage(const std::vector<cv::Mat>& masks, cv::Size canvas) {
    std::vector<const cv::Mat*> present;
    for (const cv::Mat& mask : masks) {
        // Masks that are empty, of another size or of another type are left out without an error;
        // if none remains, the map is all zeros, not empty.
        if (!mask.empty() && mask.size() == canvas && mask.type() == CV_8UC1) present.push_back(&mask);
    }
    if (masks.empty()) return {};
    cv::Mat coverage = cv::Mat::zeros(canvas, CV_16UC1);
    VL_parallelFor(cv::Range(0, canvas.height), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            auto* out = coverage.ptr<std::uint16_t>(y);
            for (const cv::Mat* mask : present) {
                const auto* in = mask->ptr<std::uint8_t>(y);
                for (int x = 0; x < canvas.width; ++x) {
                    // Three masks holding 255, 0 and 255 here count as 2. A full counter stays at
                    // 65535, where another step would wrap it to 0.
                    if (in[x] != 0 && out[x] < 65535) ++out[x];
                }
            }
        }
    });
    return coverage;
}

namespace {

using Report = std::function<void(std::int32_t percent, const std::string& detail)>;
using Cancelled = std::function<bool()>;

// The two uses of the sky mask: frames with the foreground blanked for star
// matching (empty when matching sees whole frames) and the canvas's sky area
// for stacking (empty when every covered pixel stacks), each with its log text.
struct SkyMasks {
    std::vector<cv::Mat> registrationFrames;
    std::string registrationMaskText;
    cv::Mat stackMask;
    std::string stackMaskText;
};

// No failure here ends the job: the two masks are built separately, and either can be missing
// without the other. A cancel also comes back as a failed registration mask, so the caller has to
// ask for it right afterwards.
SkyMasks prepareSkyMasks(const std::vector<cv::Mat>& frames, const std::string& skyMaskPath, cv::Size canvas,
                         const VL_ImageLoader& load, const VL_CancelPredicate& cancel) {
    SkyMasks masks;
    if (skyMaskPath.empty()) {
        masks.registrationMaskText = "skyRegistrationMask = off | no mask path supplied\n";
    } else if (!VL_buildSkyRegistrationMask(frames, skyMaskPath, masks.registrationFrames, masks.registrationMaskText,
                                            load, cancel)) {
        masks.registrationFrames.clear();
    }
    if (skyMaskPath.empty()) {
        masks.stackMaskText = "skyStackMask = off | no mask path supplied\n";
    } else if (!VL_buildSkyStackMask(skyMaskPath, canvas, masks.stackMask, masks.stackMaskText, load)) {
        masks.stackMaskText += "skyStackMaskFallback = off | using canvas masks only\n";
        masks.stackMask.release();
    }
    return masks;
}

// The three lists are read with the index of the source frame. A homography takes frame pixels to
// canvas pixels; those of frames whose `used` is 0 are not read by the warping.
struct SkyRegistration {
    bool registered = false;
    std::vector<cv::Mat> homographies;
    std::vector<VLMatchList> matches;
    std::vector<std::uint8_t> used;
    std::string log;
    std::string error;
};

// Registers every frame's sky onto the anchor, reporting within 20..48; the
// blanked matching copies are released afterwards.
SkyRegistration registerSky(const std::vector<cv::Mat>& frames, SkyMasks& masks, const VL_StageProgress& progress,
                            const VL_CancelPredicate& cancel) {
    SkyRegistration r;
    const VL_StageProgress registrationProgress = [&progress](std::int32_t percent, const std::string& stage,
                                                              const std::string& detail) {
        // Maps the registration's own 0..100 into this job's 20..48: 50 becomes 20 + 14 = 34. The
        // clamp keeps a stray value from leaving that span.
        if (progress) progress(20 + VL_roundPercent(std::clamp(percent, 0, 100) * 28.0 / 100.0), stage, detail);
    };
    // The blanked copies stand in the same order and number as the frames, so the results fit the
    // original frames either way.
    r.registered = VL_computeSkyHomographyTransformsParallelRobust(
        masks.registrationFrames.empty() ? frames : masks.registrationFrames, kDetectionFactor, kMatchTolerance,
        r.homographies, r.matches, r.used, r.log, r.error, registrationProgress, cancel);
    masks.registrationFrames.clear();  // only the star matching needed the blanked copies
    return r;
}

// Frame and mask lists grow together and leave no gap for unused frames, so their index is not
// that of the source frame.
struct WarpedSky {
    std::vector<cv::Mat> frames;
    std::vector<cv::Mat> masks;
    VLLocalCorrectionStats correction;
};

// One used frame on the canvas with its coverage limited to its own sky area;
// false when cancelled while it is resampled.
bool warpSkyFrame(const cv::Mat& frame, std::size_t i, std::size_t anchor, const SkyRegistration& registration,
                  const cv::Mat& stackMask, cv::Size canvas, cv::Mat& warped, cv::Mat& mask,
                  VLLocalCorrectionStats& correction, const VL_CancelPredicate& cancel) {
    cv::Mat frameStackMask;
    if (i == anchor) {
        // The anchor sets the canvas, so it is taken without resampling and counts as covered
        // everywhere; its sky area needs no warp either.
        warped = frame.clone();
        mask = cv::Mat(canvas, CV_8UC1, cv::Scalar(255));
        if (!stackMask.empty()) frameStackMask = stackMask.clone();
    } else {
        const cv::Mat canvasTranslation = cv::Mat::eye(3, 3, CV_64F);
        if (!VL_warpFrameWithLocalCorrection(frame, registration.homographies[i], canvasTranslation, canvas.width,
                                             canvas.height, registration.matches[i], 0, 0, warped, mask, &correction,
                                             cancel)) {
            return false;
        }
        if (!stackMask.empty()) {
            // The foreground does not move, so each frame's own sky area
            // lands on the canvas where its homography takes it.
            cv::warpPerspective(stackMask, frameStackMask, registration.homographies[i], canvas, cv::INTER_NEAREST,
                                cv::BORDER_CONSTANT, cv::Scalar(0));
            cv::threshold(frameStackMask, frameStackMask, 127, 255, cv::THRESH_BINARY);
        }
    }
    // With a stack mask, a pixel counts where the warp covered it and the frame's own sky lands:
    // 255 and 255 stay 255, 255 and 0 give 0. Without one the coverage alone decides.
    if (!frameStackMask.empty() && frameStackMask.size() == mask.size()) cv::bitwise_and(mask, frameStackMask, mask);
    return true;
}

// Warps the used frames, releasing each source frame once warped; false when
// cancelled.
bool warpUsedFrames(std::vector<cv::Mat>& frames, const SkyRegistration& registration, const cv::Mat& stackMask,
                    cv::Size canvas, WarpedSky& warped, const Report& report, const Cancelled& cancelled,
                    const VL_CancelPredicate& cancel) {
    const std::size_t anchor = VL_skyAnchorIndex(frames.size());
    const auto total = static_cast<std::int32_t>(std::max<std::size_t>(frames.size(), 1));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (registration.used[i] == 0) continue;
        if (cancelled()) return false;
        cv::Mat frame;
        cv::Mat mask;
        if (!warpSkyFrame(frames[i], i, anchor, registration, stackMask, canvas, frame, mask, warped.correction,
                          cancel)) {
            (void)cancelled();  // sets the cancelled result: the answer stays yes
            return false;
        }
        frames[i].release();  // keeps one copy of each frame alive at a time
        warped.frames.push_back(std::move(frame));
        warped.masks.push_back(std::move(mask));
        const auto warpedCount = static_cast<std::int32_t>(warped.frames.size());
        // `total` includes unused frames: with 10 frames the fifth warped one reports 50 + 9 = 59,
        // and when some were skipped the step ends below 68.
        report(50 + VL_roundPercent(18.0 * warpedCount / total),
               "Warped sky frame " + std::to_string(warpedCount) + " of " + std::to_string(total) + ".");
    }
    return true;
}

// The masked mean or two-sigma clipped mean of the warped frames, reporting
// within 76..94; on failure `result` holds the combiner's reason.
bool combineWarped(const std::string& method, const WarpedSky& warped, cv::Mat& stacked, std::string& result,
                   const VL_StageProgress& progress, const VL_CancelPredicate& cancel) {
    return VL_combineImagesWithMasks(method, warped.frames, warped.masks, stacked, result,
                                     {progress, 76, 94, kStage, "combining registered sky frames", cancel});
}

// `inputs` counts all paths given, also frames the registration left out. The mask texts end with
// their own line break, so none is added after them.
std::string successLog(const std::string& output, std::size_t inputs, const std::string& method, cv::Size canvas,
                       const SkyMasks& masks, const SkyRegistration& registration, const WarpedSky& warped) {
    return "Reference-canvas sky stack success.\noutput = " + output + "\ninputs = " + std::to_string(inputs) +
           "\nstackMethod = " + method + "\ncanvas = " + std::to_string(canvas.width) + " x " +
           std::to_string(canvas.height) + "\n" + masks.registrationMaskText + registration.log + masks.stackMaskText +
           VL_appendLocalCorrectionSummary(warped.correction) + "\n";
}

}  // namespace

bool VL_registeredSigmaReferenceCanvas(const std::vector<std::string>& inputs, const std::string& output,
                                       const std::string& skyMaskPath, std::string& result,
                                       const VL_StageProgress& progress, const std::string& stackMethod,
                                       VLSkyCoverage& coverage, const VL_CancelPredicate& cancel,
                                       const VL_ImageLoader& load) {
    const Report report = [&progress](std::int32_t percent, const std::string& detail) {
        if (progress) progress(percent, kStage, detail);
    };
    // Not a plain question: a yes also puts the cancel text into `result`, so the places that ask
    // can return false at once.
    const Cancelled cancelled = [&cancel, &result] {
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
    const cv::Size canvas = frames.front().size();

    report(12, "Preparing sky registration mask.");
    SkyMasks masks = prepareSkyMasks(frames, skyMaskPath, canvas, load, cancel);
    if (cancelled()) return false;
    report(20, "Aligning sky frames for stacking.");
    const SkyRegistration registration = registerSky(frames, masks, progress, cancel);
    // Asked before `registered` is looked at, so that a registration stopped by the cancel is
    // reported as cancelled and not as failed.
    if (cancelled()) return false;
    if (!registration.registered) {
        result = kFailed + registration.error + "\n" + masks.registrationMaskText;
        return false;
    }

    // Emptied only now: a failure further up leaves the caller's value as it was. Once filled it
    // stays filled even if combining or writing then fails, so callers have to go by the return
    // value.
    coverage = VLSkyCoverage{};
    WarpedSky warped;
    report(50, "Warping aligned sky frames.");
    if (!warpUsedFrames(frames, registration, masks.stackMask, canvas, warped, report, cancelled, cancel)) return false;
    if (!warped.frames.empty()) {
        report(70, "Checking usable sky coverage.");
        coverage.map = VL_countSkyCoverage(warped.masks, canvas);
        // Frames warped, not files given: with 10 inputs and 2 left out it is 8, the most a pixel
        // of the map can reach.
        coverage.frameCount = static_cast<std::int32_t>(warped.frames.size());
    }
    if (cancelled()) return false;

    // Every text but "average" means sigma, an empty one included.
    const std::string method = stackMethod == "average" ? "average" : "sigma";
    report(76, "Combining registered sky stack.");
    cv::Mat stacked;
    if (!combineWarped(method, warped, stacked, result, progress, cancel)) {
        // `result` holds the combiner's reason here. The cancel is asked first because its text
        // replaces that reason; the failure prefix is added only when the job was not cancelled.
        if (cancelled()) return false;
        result = kFailed + result;
        return false;
    }
    // Frees the frames before the output is written; the correction figures stay, as the success
    // log reads them.
    warped.frames.clear();
    if (cancelled()) return false;

    report(98, "Writing registered sky stack output.");
    std::string writeError;
    if (!VL_writeImageFileInParallel(output, stacked, writeError, {}, cancel)) {
        if (cancelled()) return false;
        result = kFailed;
        result += "could not write output: " + output + "\n" + writeError;
        return false;
    }
    result = successLog(output, inputs.size(), method, canvas, masks, registration, warped);
    return true;
}
