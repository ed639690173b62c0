#pragma once
// The Star Reduction GPU preview renderer, as the preview glue calls it.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "gpu/render_stats.h"
#include "stardetection/detection_result.h"
#include "starreduction/star_reduction.h"

// Renders the preview image (8-bit RGB, `region` of the full-resolution source
// scaled to the preview size) on the adapter at `adapterIndex`, with the
// stars of the whole source and normalised settings; fills `stats` and
// `diagnostics` and answers an 8-bit RGB image of the preview's size.
// Throws std::runtime_error when it cannot render.
cv::Mat VL_renderLiveStarReductionPreviewD3D12(const cv::Mat& source, const cv::Rect& region,
                                               const std::vector<velmora::starreduction::PreparedStar>& preparedStars,
                                               const velmora::stardetection::DetectionResult& detection,
                                               const velmora::starreduction::Settings& settings,
                                               std::int32_t adapterIndex, VL_GpuPreviewRenderStats& stats,
                                               velmora::starreduction::Diagnostics& diagnostics);
