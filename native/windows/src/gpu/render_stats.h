#pragma once
// Timings, sizes and outcome of one GPU or CPU preview render. The live source
// cache keeps the statistics of its last Star Glow preview and resets them to
// these defaults whenever a new source is published.

#include <cstdint>
#include <string>

struct VL_GpuPreviewRenderStats {
    std::string backend = "CPU";
    std::string adapterName;
    std::int32_t adapterIndex = -1;
    std::uint64_t requestId = 0;
    double cropPreparationMs = 0.0;
    double prepareMs = 0.0;
    double compileMs = 0.0;
    double uploadMs = 0.0;
    double gpuUploadMs = 0.0;
    double gpuDispatchMs = 0.0;
    double executeReadbackMs = 0.0;
    double gpuReadbackMs = 0.0;
    double imageEncodingMs = 0.0;
    double totalMs = 0.0;
    std::int32_t outputWidth = 0;
    std::int32_t outputHeight = 0;
    std::int32_t internalWidth = 0;
    std::int32_t internalHeight = 0;
    std::uint64_t preparedStars = 0;
    std::uint64_t tileReferences = 0;
    bool pipelineCacheHit = false;
    bool previewCacheHit = false;
    bool fallback = false;
    std::string error;
};

// The record as one JSON object: "status" ("fallback" when `error` is not
// empty, else "ok"), then the fields in record order, times with three decimals.
std::string VL_renderStatsJsonText(const VL_GpuPreviewRenderStats& stats);

// Replaces the process-wide last render statistics text with the record's JSON.
void VL_renderStatsToJson(const VL_GpuPreviewRenderStats& stats);

// A copy of the last render statistics text, taken under its lock.
std::string VL_lastRenderStatsText();
