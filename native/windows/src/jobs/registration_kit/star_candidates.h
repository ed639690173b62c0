#pragma once
// The geometric base of the add-on's own OpenCV star registration: star
// candidates (bright blobs) of one frame, their spatially spread selection,
// homography mapping and fitting, reprojection errors and the sanity check of
// a fitted homography. All functions are pure and reentrant.
//
// Homographies are 3 x 3 CV_64F matrices mapping moving-frame coordinates onto
// reference-frame coordinates; an empty matrix means there is none. Error
// figures use 9999.0 for "no value"; a non-finite reprojection error counts as
// no error and is skipped everywhere.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

struct VLStarCandidate {
    std::int32_t x = 0;  // centroid column, rounded half away from zero
    std::int32_t y = 0;
    double preciseX = 0.0;  // sub-pixel centroid
    double preciseY = 0.0;
    std::int32_t area = 0;  // blob pixels
    std::int32_t peak = 0;  // highest smoothed 8-bit value of the blob
};

// Reference candidate first, moving candidate second.
using VLStarMatch = std::pair<VLStarCandidate, VLStarCandidate>;
using VLMatchList = std::vector<VLStarMatch>;

struct VLAlignmentErrorStats {
    double averageError = 9999.0;
    double medianError = 9999.0;
    double maxError = 9999.0;
    double centerError = 9999.0;
    double edgeError = 9999.0;
    double cornerError = 9999.0;
};

inline constexpr double VL_kNoError = 9999.0;

struct VLPoint {
    double x = 0.0;
    double y = 0.0;
};

// The position every reader of a candidate uses: the precise value unless it
// is exactly 0.0, then the integer one. Candidates built from other sources
// (solver samples) rely on it.
inline VLPoint VL_candidatePosition(const VLStarCandidate& c) {
    return {c.preciseX != 0.0 ? c.preciseX : static_cast<double>(c.x),
            c.preciseY != 0.0 ? c.preciseY : static_cast<double>(c.y)};
}

// Blobs of at most 120 pixels above a threshold of the background-subtracted,
// stretched and smoothed frame, brightest peak first; at most `cap` of them
// when the cap is above 0. Empty for an empty or flat frame. Frames of other
// than 1, 3 or 4 channels are refused with std::invalid_argument; OpenCV's own
// errors pass through. `stop`, when given, is asked between the steps, per
// band of the background blur and per band of rows of the blob search; once it
// answers true the search throws velmora::runtime::OperationCancelled.
std::vector<VLStarCandidate> VL_detectStarCandidates(const cv::Mat& image, double detectionFactor,
                                                     std::int32_t cap, const std::function<bool()>& stop = {});

// At most 180 candidates from each cell of a 5 x 5 grid over the frame, taken
// in the given order, up to `limit` in all (no limit when not above 0);
// brightest peak first.
std::vector<VLStarCandidate> VL_selectSpreadStars(const std::vector<VLStarCandidate>& candidates,
                                                  std::int32_t width, std::int32_t height, std::int32_t limit);

// The point through H, divided by w only when |w| >= 1e-9. NaN for a matrix
// that is not a 3 x 3 CV_64F.
VLPoint VL_applyHomographyToPoint(const cv::Mat& homography, VLPoint point);

// The affine (2 x 3 CV_64F) carrying the three source points onto the three
// destination points; empty when the solver fails.
cv::Mat VL_solveAffineLeastSquares(const VLPoint source[3], const VLPoint destination[3]);

// Least-squares homography with h22 = 1 from at least 4 matches. On false the
// output is untouched.
bool VL_fitHomographyDlt(const VLMatchList& matches, cv::Mat& homography);

// One fit on all matches, then one refit on those within `threshold` pixels
// when there are at least 4 of them (otherwise the first fit stands).
bool VL_fitHomographyWithInlierRefit(const VLMatchList& matches, cv::Mat& homography, double threshold,
                                     std::int32_t& inlierCount);

// Distance from the reference position to the moving position mapped through H.
double VL_reprojectionError(const cv::Mat& homography, const VLStarMatch& match);

double VL_meanReprojectionError(const cv::Mat& homography, const VLMatchList& matches);

VLMatchList VL_selectInliersByError(const VLMatchList& matches, const cv::Mat& homography, double threshold);

// Mean, median and largest error, and the means over the centre, edge and
// corner zones of the reference frame.
VLAlignmentErrorStats VL_computeAlignmentErrorStats(const cv::Mat& homography, const VLMatchList& matches,
                                                    std::int32_t width, std::int32_t height);

// Whether H is usable on a frame of the given size; `reason` is "ok" or the
// first failed test's text.
bool VL_validateHomography(const cv::Mat& homography, std::int32_t width, std::int32_t height,
                           std::string& reason);
