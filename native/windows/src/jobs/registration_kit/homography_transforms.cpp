/*
 * Registers every later frame onto frames[0] in parallel, then reduces their projected corners to
 * one box in reference pixels. Each worker writes only the entries of its own frame index in the
 * slots, homographies and matches, so these need no lock. The calling thread reads the slots once
 * the parallel loop has ended, first for failures and then for corners.
 */
#include "jobs/registration_kit/homography_transforms.h"

#include <algorithm>
#include <array>
#include <exception>

#include <opencv2/core.hpp>

#include "jobs/registration_kit/pair_registration.h"
#include "images/parallel_for.h"
#include "runtime/progress.h"

namespace {

constexpr const char* kStage = "Aligning Frames";

// One frame's outcome, kept apart from the outputs so that failures and corners can be gathered
// after the loop. Slot 0 belongs to the reference and is never filled or read.
struct FrameSlot {
    bool registered = true;
    std::string error;
    std::array<VLPoint, 4> corners{};
};

}  // namespace

// On failure the box arguments keep their old values, while homographies and matches may already
// be partly filled.
bool VL_computeHomographyTransformsParallel(const std::vector<cv::Mat>& frames, double detectionFactor,
                                            std::int32_t starLimit, std::int32_t maxShift, double tolerance,
                                            std::vector<cv::Mat>& homographies, std::vector<VLMatchList>& matches,
                                            double& minX, double& minY, double& maxX, double& maxY,
                                            std::string& error, const VL_StageProgress& progress) {
    if (frames.empty()) {
        error = "no images loaded";
        return false;
    }
    const auto n = static_cast<std::int32_t>(frames.size());
    homographies.assign(frames.size(), cv::Mat());
    matches.assign(frames.size(), VLMatchList());
    homographies[0] = cv::Mat::eye(3, 3, CV_64F);
    std::vector<FrameSlot> slots(frames.size());
    progress(42, kStage, "Computing homography transforms.");

    velmora::runtime::ProgressCounter registered(static_cast<std::uint64_t>(n - 1));
    const cv::Mat& reference = frames[0];
    VL_parallelFor(cv::Range(1, n), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            auto& slot = slots[static_cast<std::size_t>(i)];
            const cv::Mat& frame = frames[static_cast<std::size_t>(i)];
            cv::Mat homography;
            VLMatchList inliers;
            bool ok = false;
            std::string cause;
            try {
                ok = VL_registerFramePair(reference, frame, detectionFactor, starLimit, maxShift, tolerance,
                                          homography, &inliers);
            } catch (const std::exception& e) {
                cause = std::string(": ") + e.what();  // no exception may leave an OpenCV worker
            }
            if (!ok) {
                slot.registered = false;
                // The index is 1-based: a failure of frames[3] is reported as input index 4.
                slot.error = "homography failed for input index " + std::to_string(i + 1) + cause;
                continue;
            }
            homographies[static_cast<std::size_t>(i)] = homography;
            matches[static_cast<std::size_t>(i)] = std::move(inliers);
            const double w = frame.cols;
            const double h = frame.rows;
            // Corners lie on the outer pixel edges, w and h rather than w - 1 and h - 1, matching
            // the reference box below.
            const VLPoint corners[4] = {{0.0, 0.0}, {w, 0.0}, {w, h}, {0.0, h}};
            for (std::size_t c = 0; c < 4; ++c) slot.corners[c] = VL_applyHomographyToPoint(homography, corners[c]);
            // Only registered frames get here. With n = 5 and done = 2, 16 * 2 / 4 = 8 is added to
            // 42, and the text says frame 3 of 5 because the reference counts as the first.
            registered.finishOne([&](std::uint64_t done, std::uint64_t) {
                progress(42 + VL_roundPercent(16.0 * static_cast<double>(done) / std::max(1, n - 1)), kStage,
                         "Registered frame " + std::to_string(done + 1) + " of " + std::to_string(n) + ".");
            });
        }
    });

    // Scanning in index order makes the reported error independent of which worker finished first.
    for (std::size_t i = 1; i < slots.size(); ++i) {
        if (!slots[i].registered) {
            error = slots[i].error;
            return false;
        }
    }
    // Starting from the reference's own extent keeps it inside the box, so minX and minY never
    // rise above 0.
    minX = 0.0;
    minY = 0.0;
    maxX = reference.cols;
    maxY = reference.rows;
    for (std::size_t i = 1; i < slots.size(); ++i) {
        for (const VLPoint& p : slots[i].corners) {
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
    }
    return true;
}
