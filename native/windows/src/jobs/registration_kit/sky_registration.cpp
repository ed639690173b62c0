/*
 * Aligns a series of sky frames with its middle frame in parallel and decides which of them are
 * good enough to use. Each worker registers one moving frame against the anchor, passes the
 * figures through the quality gate and writes only to its own index in vectors sized beforehand,
 * so the results need no lock. The log is put together after the loop, once it is known that
 * nobody cancelled. The call succeeds only if at least one moving frame passes.
 */
#include "jobs/registration_kit/sky_registration.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <sstream>

#include <opencv2/core.hpp>

#include "images/parallel_for.h"
#include "runtime/cancellation.h"
#include "runtime/progress.h"

namespace {

constexpr const char* kStage = "Creating Registered Sky Stack";
// These limits sit on top of those in VL_diagnoseRegistration and are much tighter: 80 inliers
// instead of 8, an average error of 1.1 instead of 12.
constexpr std::int32_t kLeastInliers = 80;
constexpr double kSmallestRatio = 0.25;
constexpr double kLargestAverage = 1.1;
constexpr double kLargestMedian = 0.85;
constexpr double kLargestEdge = 3.5;
constexpr double kLargestCorner = 5.0;
// Above this an error is the "no stars in that zone" placeholder, not a measure.
constexpr double kPlaceholderFloor = 9000.0;

std::string fixed3(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.3f", value);
    return text;
}

// An edge error of 9999 passes as unmeasured and 6.0 fails; NaN fails both comparisons and so
// counts as a miss.
bool withinOrUnmeasured(double error, double largest) { return error <= largest || error > kPlaceholderFloor; }

std::string frameLine(std::size_t index, std::size_t anchor, bool used, const std::string& reason,
                      const VLRegistrationDiagnostics& d) {
    return "skyRegistrationFrame " + std::to_string(index + 1) + " = " + (used ? "used" : "skipped") +
           " | reason=" + reason + " | anchorFrame=" + std::to_string(anchor + 1) + " | mode=" + d.method +
           " | stars=" + std::to_string(d.movingStars) + " | matches=" + std::to_string(d.matches) +
           " | inliers=" + std::to_string(d.inliers) + " | ratio=" + fixed3(d.inlierRatio) +
           " | avg=" + fixed3(d.averageError) + " | median=" + fixed3(d.medianError) +
           " | edge=" + fixed3(d.edgeError) + " | corner=" + fixed3(d.cornerError) + "\n";
}

// The anchor's detection, done once and shared by the workers. The fields are written inside
// call_once and read only after it returns, which orders the accesses without a further lock.
struct AnchorStars {
    std::once_flag once;
    VLCandidates stars;
    std::exception_ptr failure;  // what the selection threw, for every caller
};

}  // namespace

// The returned function keeps the stars of the first anchor it is called with and ignores the
// pixels of any later one, so make a new one for each anchor. The state is behind a shared_ptr
// because std::function needs a copyable callable and a once_flag cannot be copied; all copies
// share one detection.
VL_SkyPairRegistration VL_makeSkyPairRegistration(double detectionFactor, double tolerance,
                                                  const VL_CancelPredicate& cancel) {
    constexpr std::int32_t kStarLimit = 4500;
    constexpr std::int32_t kMaxShift = 500;
    auto anchorStars = std::make_shared<AnchorStars>();
    return [anchorStars, detectionFactor, tolerance, cancel](const cv::Mat& anchor, const cv::Mat& moving,
                                                             cv::Mat& homography, VLRegistrationDiagnostics& diagnostics,
                                                             VLMatchList* inliers) {
        // Nothing may leave call_once by an exception: where it rests on
        // pthread_once (MinGW's), the other callers would wait for ever.
        std::call_once(anchorStars->once, [&] {
            try {
                anchorStars->stars = VL_selectRegistrationStars(anchor, detectionFactor, kStarLimit, cancel);
            } catch (...) {
                anchorStars->failure = std::current_exception();
            }
        });
        // Since the once_flag is spent even after a failure, each caller rethrows the stored
        // exception instead of matching against an empty star list.
        if (anchorStars->failure) std::rethrow_exception(anchorStars->failure);
        const VLCandidates movingStars = VL_selectRegistrationStars(moving, detectionFactor, kStarLimit, cancel);
        // The last point at which a stop is noticed for this pair, as the matching below is not
        // given the predicate.
        if (cancel && cancel()) throw velmora::runtime::OperationCancelled();
        return VL_diagnoseRegistration(anchorStars->stars, movingStars, anchor.size(), moving.size(), kMaxShift,
                                       tolerance, homography, diagnostics, inliers);
    };
}

// Five frames give index 2, four also give index 2, and one gives 0.
std::size_t VL_skyAnchorIndex(std::size_t frames) { return frames / 2; }

bool VL_passesSkyRegistrationGate(bool registered, const VLRegistrationDiagnostics& d, std::string& reason) {
    reason = d.reason.empty() ? "ok" : d.reason;
    if (!registered || !d.ok) return false;
    // Written as "not within" so that a NaN figure fails its limit.
    const char* missed = nullptr;
    // The first limit missed names the reason: 120 inliers with a ratio of 0.22 report the ratio,
    // even if the average error is too high as well.
    if (d.inliers < kLeastInliers) {
        missed = "not enough reliable inliers";
    } else if (!(d.inlierRatio >= kSmallestRatio)) {
        missed = "inlier ratio too low";
    } else if (!(d.averageError <= kLargestAverage)) {
        missed = "average error too high";
    } else if (!(d.medianError <= kLargestMedian)) {
        missed = "median error too high";
    } else if (!withinOrUnmeasured(d.edgeError, kLargestEdge)) {
        missed = "edge error too high";
    } else if (!withinOrUnmeasured(d.cornerError, kLargestCorner)) {
        missed = "corner error too high";
    }
    if (missed == nullptr) return true;
    reason = missed;
    return false;
}

// The three output vectors run parallel to `frames`. With no frames they are left untouched; after
// a cancellation they may be partly filled and the log is empty, so read them only when the call
// returns true.
bool VL_computeSkyHomographyTransformsParallelRobust(const std::vector<cv::Mat>& frames, double detectionFactor,
                                                     double tolerance, std::vector<cv::Mat>& homographies,
                                                     std::vector<VLMatchList>& matches,
                                                     std::vector<std::uint8_t>& used, std::string& log,
                                                     std::string& error, const VL_StageProgress& progress,
                                                     const VL_CancelPredicate& cancel,
                                                     const VL_SkyPairRegistration& registration) {
    log.clear();
    if (frames.empty()) {
        error = "no images loaded";
        return false;
    }
    const std::size_t n = frames.size();
    const std::size_t anchor = VL_skyAnchorIndex(n);
    homographies.assign(n, cv::Mat());
    matches.assign(n, VLMatchList{});
    // Bytes rather than vector<bool>, whose packed bits could not be written by several workers at
    // once.
    used.assign(n, 0);
    std::vector<std::string> lines(n);
    // The anchor maps onto itself and counts as used, but its match list stays empty.
    homographies[anchor] = cv::Mat::eye(3, 3, CV_64F);
    used[anchor] = 1;
    lines[anchor] =
        "skyRegistrationFrame " + std::to_string(anchor + 1) + " = registration-anchor | used | mode=middle-reference\n";
    if (progress) progress(0, kStage, "Aligning sky frames against the middle reference frame.");

    // Made once, outside the loop, so that the workers share one detection of the anchor's stars.
    const VL_SkyPairRegistration registerPair =
        registration ? registration : VL_makeSkyPairRegistration(detectionFactor, tolerance, cancel);
    // The anchor is not counted; the floor of 1 keeps the progress total above zero for a single
    // frame.
    const auto moving = static_cast<std::int32_t>(std::max<std::size_t>(n - 1, 1));
    velmora::runtime::ProgressCounter finished(static_cast<std::uint64_t>(moving));
    std::atomic<bool> stopped{false};
    VL_parallelFor(cv::Range(0, static_cast<int>(n)), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            const auto index = static_cast<std::size_t>(i);
            if (index == anchor) continue;
            // One worker's stop is seen by the others before their next frame.
            if (stopped.load() || (cancel && cancel())) {
                stopped.store(true);
                return;
            }
            VLRegistrationDiagnostics d;
            std::string reason;
            try {
                // Kept local because a refused registration may still have written a homography;
                // only a frame that passes the gate publishes its own.
                cv::Mat homography;
                VLMatchList inliers;
                const bool registered = registerPair(frames[anchor], frames[index], homography, d, &inliers);
                if (VL_passesSkyRegistrationGate(registered, d, reason)) {
                    used[index] = 1;
                    homographies[index] = homography;
                    matches[index] = std::move(inliers);
                }
            } catch (const velmora::runtime::OperationCancelled&) {
                // Caught ahead of the general handler so that a stop ends the run instead of being
                // logged as a dropped frame.
                stopped.store(true);
                return;
            } catch (const std::exception& e) {
                // No exception may leave an OpenCV worker; the frame is dropped with the cause.
                reason = std::string("registration failed: ") + e.what();
            }
            lines[index] = frameLine(index, anchor, used[index] != 0, reason, d);
            // Counts finished frames, not indices, since workers finish in any order: 4 of 8
            // moving frames report 50 percent. The callback runs on the worker's thread.
            finished.finishOne([&](std::uint64_t done, std::uint64_t) {
                if (!progress) return;
                progress(VL_roundPercent(100.0 * static_cast<double>(done) / moving), kStage,
                         "Registered sky frame " + std::to_string(done) + " of " + std::to_string(moving) + ".");
            });
        }
    });
    if (stopped.load()) {
        error = "sky registration cancelled";
        return false;
    }

    // Includes the anchor, so 5 accepted frames out of 6 moving ones give 6 / 7 used and 1
    // skipped.
    const auto usedCount = static_cast<std::size_t>(std::count(used.begin(), used.end(), std::uint8_t{1}));
    std::ostringstream summary;
    summary << "skyRegistrationQualityGate = on\n"
            << "skyRegistrationAnchorMode = middle-reference\n"
            << "skyRegistrationAnchorFrame = " << anchor + 1 << " / " << n << "\n"
            << "skyRegistrationReferenceUsage = middle frame used for star alignment; final composite still uses no "
               "reference pixels\n"
            << "skyRegistrationUsedFrames = " << usedCount << " / " << n << "\n"
            << "skyRegistrationSkippedFrames = " << n - usedCount << "\n"
            << "skyRegistrationGateAverageErrorMax = " << kLargestAverage << "\n"
            << "skyRegistrationGateMedianErrorMax = " << kLargestMedian << "\n"
            << "skyRegistrationGateEdgeErrorMax = " << kLargestEdge << "\n"
            << "skyRegistrationGateCornerErrorMax = " << kLargestCorner << "\n"
            << "skyRegistrationGateInliersMin = " << kLeastInliers << "\n"
            << "skyRegistrationGateInlierRatioMin = " << kSmallestRatio << "\n"
            << "performanceSkyRegistration = parallel middle-anchor frame alignment, threads=" << cv::getNumThreads()
            << "\n";
    log = summary.str();
    // Joined by index, so the log is in frame order whichever worker finished first.
    for (const std::string& line : lines) log += line;
    // A count of 1 is the anchor alone. The log goes into the error text too, so the reasons for
    // each refusal reach the caller.
    if (usedCount < 2) {
        error = "robust sky registration rejected all moving frames\n" + log;
        return false;
    }
    return true;
}
