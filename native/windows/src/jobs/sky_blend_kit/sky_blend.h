#pragma once
// The last step of the landscape job's OpenCV road: the registered sky stack
// composited over the fixed foreground stack through the sky mask, with a
// smooth ramp just inside the skyline, and the image borders that too few sky
// frames reached cropped away.

#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "jobs/cancel_request.h"
#include "jobs/registration_kit/gate_services.h"
#include "jobs/sky_blend_kit/sky_coverage.h"

// Reads both stacks and the mask, blends, crops by `coverage` and writes the
// output (format from its extension). The reference path only stands in the
// log. True once written, with the blend log in `result`; otherwise `result`
// holds the one failure text. `cancel` is asked between the steps, before
// every band of rows of the blend (from the workers too) and between the
// write's rounds of strips; once it answers yes the call ends with "Blend
// cancelled." and no output file.
bool VL_blendSkyForegroundWithMask(const std::string& skyPath, const std::string& foregroundPath,
                                   const std::string& referencePath, const std::string& maskPath,
                                   const std::string& outputPath, const VLSkyCoverage& coverage, std::string& result,
                                   const VL_ImageLoader& load = VL_loadJobImage, const VL_CancelPredicate& cancel = {});

// The region of the image to keep: borders are trimmed while a row or column
// holds enough sky and more than a tenth of its sky got fewer than 60 % of the
// frames (at least 2), then padded inwards by 4 px. The whole mask when the
// crop is off; `log` holds the crop's result-log lines.
cv::Rect VL_autoCoverageCrop(const cv::Mat& coverageMap, std::int32_t frameCount, const cv::Mat& skyMask,
                             std::string& log);

// What the crop's line tests read: the sky mask (non-zero is sky), the
// coverage map of its size and the frames a sky pixel needs.
struct VLCoverageCropLines {
    const cv::Mat& sky;
    const cv::Mat& coverage;
    std::int32_t requiredFrames;
};

// Whether a line is poorly covered: it has at least `minimumSky` sky pixels
// and more than a tenth of them are below the required frames.
bool VL_isPoorlyCoveredRow(const VLCoverageCropLines& lines, std::int32_t row, std::int32_t minimumSky);
bool VL_isPoorlyCoveredColumn(const VLCoverageCropLines& lines, std::int32_t column, std::int32_t firstRow,
                              std::int32_t lastRow, std::int32_t minimumSky);

// The sky weight over `rows`: 0 outside the inset mask, a smoothstep of
// distance / 18 inside it, 1 from a distance of 18 on. 32-bit float out.
void VL_blendWeightRows(const cv::Mat& inset, const cv::Mat& distance, cv::Mat& weight, const cv::Range& rows);

// output = sky x w + (1 - w) x foreground per channel over `rows`, w the
// weight clamped to 0..1; all of one size, the stacks of one type.
void VL_blendCompositeRows(const cv::Mat& sky, const cv::Mat& foreground, const cv::Mat& weight, cv::Mat& output,
                           const cv::Range& rows);
