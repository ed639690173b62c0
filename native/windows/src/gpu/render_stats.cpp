/*
 * Turns the statistics of one render into JSON and keeps the latest such text for the whole
 * process. VL_renderStatsToJson stores it and VL_lastRenderStatsText hands it out. Both go through
 * the one object that VL_lastRenderStatsJson returns and hold its lock, so a reader gets the old
 * record or the new one, not a mix.
 */
#include "gpu/render_stats.h"

#include <cstdio>
#include <mutex>

#include "gpu/gpu_adapters.h"
#include "host/bridge.h"

namespace {

std::string quoted(const std::string& text) { return "\"" + VL_escapeJsonString(text) + "\""; }

// Rounds to three decimals, so 12.3456 becomes 12.346. The largest double takes 315 characters
// with sign, point, decimals and terminator.
std::string ms(double value) {
    char text[400];  // fixed notation of any double fits
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

}  // namespace

std::string VL_renderStatsJsonText(const VL_GpuPreviewRenderStats& s) {
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    // The status follows `error` alone; the `fallback` flag is written separately and does not
    // change it.
    return std::string("{\"status\":\"") + (s.error.empty() ? "ok" : "fallback") +
           "\",\"backend\":" + quoted(s.backend) + ",\"adapterName\":" + quoted(s.adapterName) +
           ",\"adapterIndex\":" + std::to_string(s.adapterIndex) + ",\"requestId\":" + std::to_string(s.requestId) +
           ",\"cropPreparationMs\":" + ms(s.cropPreparationMs) + ",\"prepareMs\":" + ms(s.prepareMs) +
           ",\"compileMs\":" + ms(s.compileMs) + ",\"uploadMs\":" + ms(s.uploadMs) +
           ",\"gpuUploadMs\":" + ms(s.gpuUploadMs) + ",\"gpuDispatchMs\":" + ms(s.gpuDispatchMs) +
           ",\"executeReadbackMs\":" + ms(s.executeReadbackMs) + ",\"gpuReadbackMs\":" + ms(s.gpuReadbackMs) +
           ",\"imageEncodingMs\":" + ms(s.imageEncodingMs) + ",\"totalMs\":" + ms(s.totalMs) +
           ",\"outputWidth\":" + std::to_string(s.outputWidth) + ",\"outputHeight\":" + std::to_string(s.outputHeight) +
           ",\"internalWidth\":" + std::to_string(s.internalWidth) +
           ",\"internalHeight\":" + std::to_string(s.internalHeight) +
           ",\"preparedStars\":" + std::to_string(s.preparedStars) +
           ",\"tileReferences\":" + std::to_string(s.tileReferences) +
           ",\"pipelineCacheHit\":" + flag(s.pipelineCacheHit) + ",\"previewCacheHit\":" + flag(s.previewCacheHit) +
           ",\"fallback\":" + flag(s.fallback) + ",\"error\":" + quoted(s.error) + "}";
}

void VL_renderStatsToJson(const VL_GpuPreviewRenderStats& stats) {
    // Formatted before the lock is taken, so readers wait only for the swap.
    std::string text = VL_renderStatsJsonText(stats);
    VL_RenderStatsText& last = VL_lastRenderStatsJson();
    const std::lock_guard<std::mutex> lock(last.lock);
    // The old text moves into `text`, which outlives the guard and is freed after the unlock.
    last.json.swap(text);
}

std::string VL_lastRenderStatsText() {
    VL_RenderStatsText& last = VL_lastRenderStatsJson();
    const std::lock_guard<std::mutex> lock(last.lock);
    return last.json;
}
