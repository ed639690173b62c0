#pragma once
// The compute pipelines of the two GPU preview renderers: built once per
// renderer and adapter position (device, compute queue, root signature,
// pipeline) and kept in two process-wide caches that share one lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "gpu.h"
#include "gpu/gpu_adapters.h"

struct VL_GpuPreviewPipelineContext {
    std::int32_t adapterIndex = -1;
    std::string adapterName;
    std::shared_ptr<velmora::gpu::Device> device;
    std::shared_ptr<velmora::gpu::CommandQueue> commandQueue;
    std::shared_ptr<velmora::gpu::RootSignature> rootSignature;
    std::shared_ptr<velmora::gpu::PipelineState> pipelineState;
    double compileMs = 0.0;
    std::mutex renderMutex;  // held by a renderer for the whole of one render
    velmora::gpu::Luid adapterLuid;  // the adapter it was built on
};

using VL_GpuPipelineCache = std::map<std::int32_t, std::shared_ptr<VL_GpuPreviewPipelineContext>>;

// Process-wide, created on first use and never destroyed; both guarded by
// VL_gpuPipelineCacheMutex().
VL_GpuPipelineCache& VL_starGlowPipelineCache();
VL_GpuPipelineCache& VL_starReductionPipelineCache();
std::mutex& VL_gpuPipelineCacheMutex();

// What differs between the two renderers' pipelines.
struct VL_GpuPipelineSpec {
    VL_GpuPipelineCache* cache;
    std::string shaderText;
    const char* sourceName;
    std::uint32_t rootConstants;  // 32-bit values at b0
    const char* deviceStep;
    const char* queueStep;
    const char* rootSignatureStep;
    const char* pipelineStep;
    const char* compileFailure;        // followed by the compiler's text
    const char* rootEncodingFailure;   // followed by the encoder's text when appendEncoderText
    bool appendEncoderText;
};

VL_GpuPipelineSpec VL_starGlowPipelineSpec(std::string shaderText);
VL_GpuPipelineSpec VL_starReductionPipelineSpec(std::string shaderText);

// The cached context of `spec`'s renderer at `adapterPosition`, or a new one
// built there (hit = false). A cached context is dropped and rebuilt when its
// device reports removal or the adapter at that position is another one.
// Throws std::runtime_error on any failure and then stores nothing.
std::pair<std::shared_ptr<VL_GpuPreviewPipelineContext>, bool> VL_acquirePipelineContext(
    const VL_GpuPipelineSpec& spec, const VL_GpuAdapterInfo& adapter, std::int32_t adapterPosition);
