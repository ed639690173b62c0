// This build has no GPU Star Reduction renderer: every attempt fails with one
// clear text, so the glue's fallback and statistics paths run as on a machine
// whose GPU fails.
#include <stdexcept>

#include "gpu/star_reduction_renderer.h"

cv::Mat VL_renderLiveStarReductionPreviewD3D12(const cv::Mat&, std::int32_t, std::int32_t, std::int32_t,
                                               std::int32_t, const std::vector<velmora::starreduction::PreparedStar>&,
                                               const velmora::stardetection::DetectionResult&,
                                               const velmora::starreduction::Settings&, std::int32_t adapterIndex,
                                               VL_GpuPreviewRenderStats& stats, velmora::starreduction::Diagnostics&) {
    stats.backend = "D3D12";
    stats.adapterIndex = adapterIndex;
    throw std::runtime_error("The D3D12 Star Reduction renderer is not available in this build.");
}
