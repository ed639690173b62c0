#pragma once
// The compute pass both GPU preview renderers share: stars binned into
// 32-pixel tiles, the source packed one word per pixel, one dispatch of
// 16 x 16 groups, a fenced wait and the read-back unpacked into a matrix.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "gpu/render_stats.h"
#include "gpu/gpu_pipeline_cache.h"

inline constexpr std::int32_t VL_kTileSize = 32;

// Half-open pixel box of one star: columns x0..x1-1, rows y0..y1-1.
struct VL_TileBox {
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
};

struct VL_TileLists {
    std::int32_t tilesX = 0;
    std::int32_t tilesY = 0;
    std::vector<std::uint32_t> offsets;  // tilesX * tilesY + 1 entries
    std::vector<std::uint32_t> indices;  // never empty: one 0 when no star touches a tile
    std::uint64_t references = 0;        // the last offset
};

VL_TileLists VL_buildTileLists(const std::vector<VL_TileBox>& boxes, std::int32_t width, std::int32_t height);

// c0 | c1 << 8 | c2 << 16 | 0xFF << 24, rows in parallel.
std::vector<std::uint32_t> VL_packRgb8(const cv::Mat& source);
void VL_unpackRgb8(const std::uint32_t* words, cv::Mat& result);

// The texts that differ between the two renderers.
struct VL_TiledPassNames {
    const char* uploadBuffer;
    const char* inputBuffer;
    const char* mapUpload;
    const char* outputBuffer;
    const char* readbackBuffer;
    const char* descriptorHeap;
    const char* timestampHeap;      // null: no dispatch timestamps
    const char* timestampReadback;
    const char* allocator;
    const char* commandList;
    const char* close;
    const char* fence;
    const char* signal;
    const char* wait;
    const char* timestampFrequency;
    const char* mapTimestamps;
    const char* mapOutput;
    const char* eventFailure;
    const char* timeout;
    const char* incompletePipeline;  // null: no completeness check
};

const VL_TiledPassNames& VL_starGlowPassNames();
const VL_TiledPassNames& VL_starReductionPassNames();

struct VL_TiledPassInput {
    const std::vector<std::uint32_t>* packedSource = nullptr;
    const void* stars = nullptr;
    std::uint64_t starCount = 0;
    std::uint32_t starStride = 0;
    const VL_TileLists* tiles = nullptr;
    std::vector<std::uint32_t> constants;
    std::int32_t outputWidth = 0;
    std::int32_t outputHeight = 0;
};

// What the pass reads besides the stars: their boxes binned into tiles and the
// source packed.
struct VL_TiledPassSource {
    VL_TileLists tiles;
    std::vector<std::uint32_t> packed;
};

// Bins and packs, then closes the preparation statistics: the time since
// `prepareStart` (taken before the renderer built its stars), the star count
// and the tile references.
VL_TiledPassSource VL_prepareTiledPass(const cv::Mat& source, const std::vector<VL_TileBox>& boxes,
                                       std::uint64_t starCount, std::chrono::steady_clock::time_point prepareStart,
                                       VL_GpuPreviewRenderStats& stats);

// The pass over prepared sources and a renderer's star records, which must
// outlive the pass.
template <typename Star>
VL_TiledPassInput VL_tiledPassInput(const VL_TiledPassSource& prepared, const std::vector<Star>& stars,
                                    std::vector<std::uint32_t> constants, std::int32_t outputWidth,
                                    std::int32_t outputHeight) {
    VL_TiledPassInput input;
    input.packedSource = &prepared.packed;
    input.stars = stars.data();
    input.starCount = stars.size();
    input.starStride = sizeof(Star);
    input.tiles = &prepared.tiles;
    input.constants = std::move(constants);
    input.outputWidth = outputWidth;
    input.outputHeight = outputHeight;
    return input;
}

// The bindings both renderers' shaders declare, in the order the pass binds
// them, and the unpacking of a source word; `starType` names the shader's
// star record.
std::string VL_tiledPassShaderBindings(std::string_view starType);

// Largest thread-group count of one dispatch dimension.
inline constexpr std::uint64_t VL_kMaxDispatchGroups = 65535;

// Adapter, pipeline, upload, dispatch, wait and read-back (the renderer has
// already prepared its inputs and preparation statistics). Fills the backend,
// adapter, compile, cache, upload, execute and (with timestamps) dispatch
// times of `stats`; answers the adapter's name and the output image.
// Throws std::runtime_error; objects the GPU may still use after a failed
// wait are kept until its fence passes.
cv::Mat VL_runTiledPass(const VL_GpuPipelineSpec& spec, const VL_TiledPassNames& names,
                        const VL_TiledPassInput& input, std::int32_t adapterIndex, VL_GpuPreviewRenderStats& stats);

// Both renderers' uploads: an upload buffer filled with max(bytes, 4) bytes
// of `data` (zeros when null) and a GPU buffer in copy-destination state.
void VL_uploadTiledInput(const VL_TiledPassNames& names, velmora::gpu::Device& device, const void* data,
                         std::uint64_t byteSize, std::shared_ptr<velmora::gpu::Resource>& upload,
                         std::shared_ptr<velmora::gpu::Resource>& gpuBuffer);
void VL_uploadStarGlowInput(velmora::gpu::Device& device, const void* data, std::uint64_t byteSize,
                            std::shared_ptr<velmora::gpu::Resource>& upload,
                            std::shared_ptr<velmora::gpu::Resource>& gpuBuffer);
void VL_uploadStarReductionInput(velmora::gpu::Device& device, const void* data, std::uint64_t byteSize,
                                 std::shared_ptr<velmora::gpu::Resource>& upload,
                                 std::shared_ptr<velmora::gpu::Resource>& gpuBuffer);
