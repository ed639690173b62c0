#pragma once
// The stack job's own registered stacks: every frame is registered onto the
// first by a star-matched homography, warped with local residual correction
// onto a canvas that holds all frames, and combined per pixel and channel
// over the frames that cover it (mean, median, or mean after a two-sided
// sigma clip). Each answers true only when the output was written; `result`
// then holds the result-log lines, otherwise exactly one failure sentence.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "jobs/registration_kit/gate_services.h"

// Where the stacks load frames and report progress; the defaults are the
// job's retrying loader and the running stack job's progress file.
struct VL_LegacyStackServices {
    VL_ImageLoader load = VL_loadJobImage;
    VL_StageProgress progress = VL_reportStackProgress;
};

bool VL_registeredAverageHomography(const std::vector<std::string>& inputs, const std::string& output,
                                    std::string& result, const VL_LegacyStackServices& services = {});
bool VL_registeredMedianHomography(const std::vector<std::string>& inputs, const std::string& output,
                                   std::string& result, const VL_LegacyStackServices& services = {});
bool VL_registeredSigmaHomography(const std::vector<std::string>& inputs, const std::string& output,
                                  std::string& result, const VL_LegacyStackServices& services = {});

// Whole milliseconds since `start`, truncated.
std::int64_t VL_elapsedMilliseconds(std::chrono::steady_clock::time_point start);

// The canvas that holds the bounding box of all registered frames (reference
// pixel coordinates), with the reference placed at (offsetX, offsetY).
struct VLLegacyCanvas {
    std::int32_t offsetX = 0;
    std::int32_t offsetY = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    cv::Mat translation;  // 3 x 3 CV_64F
};

// False with a reason for a box that is not finite, does not hold the
// reference, or spans more than four times the reference's area.
bool VL_legacyCanvasFromBox(double minX, double minY, double maxX, double maxY, std::int32_t referenceWidth,
                            std::int32_t referenceHeight, VLLegacyCanvas& canvas, std::string& reason);

enum class VL_LegacyCombine { Average, Median, Sigma };

// Combines warped frames (all of one size and type) over their coverage masks,
// in parallel over the rows, reporting the combine band of the member. The
// average answers a CV_32F canvas, the median and sigma one of the frames'
// type (8- or 16-bit); uncovered pixels are 0.
cv::Mat VL_combineLegacyFrames(VL_LegacyCombine kind, const std::vector<cv::Mat>& warped,
                               const std::vector<cv::Mat>& masks, const VL_StageProgress& progress);
