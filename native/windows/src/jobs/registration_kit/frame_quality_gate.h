#pragma once
// The frame quality gate of the stack job's OpenCV road: measures every
// frame's stars in parallel, ranks the frames by how compact their stars are
// (smaller median blob area is better), keeps a share of the best with the
// best frame first, and writes a result-log text with every frame's verdict.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "jobs/registration_kit/gate_services.h"
#include "jobs/registration_kit/star_candidates.h"

struct VLFrameQualityMetrics {
    std::string path;
    std::int32_t index = 0;    // position in the input list, from 0
    std::int32_t stars = 0;    // candidates detected
    std::int32_t sampled = 0;  // candidates whose areas were sampled
    double medianArea = 0.0;
    double medianRadius = 0.0;  // of a disc of the median area
    double avgBrightness = 0.0;
    double backgroundMean = 0.0;
    double backgroundStdDev = 0.0;
    double compact = 0.0;  // equal to score
    double count = 0.0;
    double brightness = 0.0;
    double background = 0.0;
    double score = 0.0;  // 0..100
    bool used = false;
    std::string reason;
};

// Loads and measures one frame; a frame that cannot be loaded or measured
// gets score 0 and its reason.
VLFrameQualityMetrics VL_measureFrameQuality(const std::string& path, std::int32_t index,
                                             const VL_ImageLoader& load = VL_loadJobImage);

// The star measures and verdict of a frame from its candidates, brightest
// first: the brightest few are skipped as likely saturated, then up to 1500
// are sampled.
void VL_summarizeFrameStars(VLFrameQualityMetrics& metrics, const std::vector<VLStarCandidate>& candidates);

// Marks the kept frames `used` and answers their indices, best first: the
// keep percent (clamped to 50..100) of the frames, at least `minimumFrames`,
// at most all of them.
std::vector<std::int32_t> VL_rankFrameQuality(std::vector<VLFrameQualityMetrics>& metrics, std::int32_t keepPercent,
                                              std::int32_t minimumFrames);

std::vector<std::string> VL_filterInputsByFrameQuality(const std::vector<std::string>& inputs,
                                                       std::int32_t keepPercent, std::int32_t minimumFrames,
                                                       std::string& log,
                                                       const VL_ImageLoader& load = VL_loadJobImage,
                                                       const VL_StageProgress& progress = VL_reportStackProgress);

// Single-channel float copy: BGR and BGRA become gray, anything else keeps its values.
cv::Mat VL_toGrayFloat(const cv::Mat& image);

std::string VL_formatFixed2(double value);
