#pragma once
// Warping a registered frame onto a stack's canvas, and the local residual
// correction that removes what one homography leaves: the residuals of the
// frame's inlier matches are fitted as a smooth shift field on a 21 x 21 mesh
// across the canvas, and the warped frame and its coverage mask are resampled
// through it when the field is large enough to matter.

#include <cstdint>
#include <functional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "jobs/registration_kit/star_candidates.h"

// Counters of one stack call; written as result-log lines.
struct VLLocalCorrectionStats {
    std::int32_t frames = 0;           // handed to the correction
    std::int32_t corrected = 0;        // resampled
    std::int32_t skipped = 0;          // left as warped
    std::int32_t residualMatches = 0;  // inlier matches of all frames handed in
    std::int32_t strongCells = 0;      // nodes fitted with confidence 0.65 or more
    std::int32_t weakCells = 0;        // nodes with at least one sample and less confidence
    double maxShiftPx = 0.0;           // largest clamped node shift of any frame
    double sumMaxShiftPx = 0.0;        // over frames, of each frame's largest clamped shift
};

// One node's fit; all zero when there is none.
struct VLResidualCellFit {
    double shiftX = 0.0;
    double shiftY = 0.0;
    std::int32_t samples = 0;  // matches kept by the second pass
    double confidence = 0.0;   // 0..1
};

// Warps `frame` through canvasTranslation x homography onto a canvas of the
// given size (Lanczos-4, zero border) with its coverage mask (8-bit, nearest),
// then corrects both. OpenCV's errors (a type the warp refuses) pass through.
// `stop` is asked before every band of rows of both resamplings, from the
// worker threads too; once it answers yes the call returns false with both
// outputs empty.
bool VL_warpFrameWithLocalCorrection(const cv::Mat& frame, const cv::Mat& homography, const cv::Mat& canvasTranslation,
                                     std::int32_t canvasWidth, std::int32_t canvasHeight, const VLMatchList& matches,
                                     std::int32_t offsetX, std::int32_t offsetY, cv::Mat& warped, cv::Mat& mask,
                                     VLLocalCorrectionStats* stats, const std::function<bool()>& stop = {});

// True when the frame was resampled; on false the outputs are the inputs.
// `homography` maps the frame onto the reference; the canvas is the reference
// grid moved by (offsetX, offsetY). A resampling that `stop` ends (asked
// before every band of rows, from the workers too) is a false answer with
// both outputs empty.
bool VL_applyLocalResidualCorrection(const cv::Mat& warped, const cv::Mat& warpedMask, const cv::Mat& homography,
                                     const VLMatchList& matches, std::int32_t offsetX, std::int32_t offsetY,
                                     cv::Mat& output, cv::Mat& outputMask, VLLocalCorrectionStats* stats,
                                     const std::function<bool()>& stop = {});

// The weighted residual shift near (nodeX, nodeY) in reference coordinates,
// from matches whose residual is at most `largestResidual`.
VLResidualCellFit VL_fitResidualMesh(const VLMatchList& matches, const cv::Mat& homography, double nodeX,
                                     double nodeY, double largestResidual, double sigma);

// "localCorrection = not used" or the counters' lines; no final line feed.
std::string VL_appendLocalCorrectionSummary(const VLLocalCorrectionStats& stats);
