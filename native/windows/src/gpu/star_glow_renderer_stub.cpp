// This build has no GPU Star Glow renderer: every attempt fails with one clear
// text, so the glue's fallback and statistics paths run as on a failing GPU.
#include <stdexcept>

#include "gpu/star_glow_renderer.h"

cv::Mat VL_renderLivePreviewD3D12(const cv::Mat&, const cv::Rect&, const velmora::starglow::StarCatalog&,
                                  const velmora::starglow::Settings&, std::int32_t, std::int32_t, std::int32_t,
                                  std::int32_t, std::int32_t adapterIndex, VL_GpuPreviewRenderStats& stats,
                                  std::ostringstream&) {
    stats.adapterIndex = adapterIndex;
    throw std::runtime_error("The D3D12 Star Glow renderer is not available in this build.");
}
