#pragma once
// The Star Glow GPU preview renderer, as the preview glue calls it.

#include <cstdint>
#include <sstream>

#include <opencv2/core.hpp>

#include "gpu/render_stats.h"
#include "starglow/star_glow.h"

// Renders the glow over the `core` rectangle of `source` (8-bit RGB) at the
// preview size, the catalog placed by origin; fills `stats`, writes log lines.
// Throws std::runtime_error when it cannot render.
cv::Mat VL_renderLivePreviewD3D12(const cv::Mat& source, const cv::Rect& core,
                                  const velmora::starglow::StarCatalog& catalog,
                                  const velmora::starglow::Settings& settings, std::int32_t originX,
                                  std::int32_t originY, std::int32_t targetWidth, std::int32_t targetHeight,
                                  std::int32_t adapterIndex, VL_GpuPreviewRenderStats& stats, std::ostringstream& log);
