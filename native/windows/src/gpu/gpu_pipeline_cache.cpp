/*
 * Builds compute pipelines for the star effects and keeps them per adapter position. A spec names
 * its cache, shader, constant count and error texts, so one build routine serves both effects.
 * Acquiring a pipeline looks in the spec's cache under a shared mutex, checks that the entry still
 * fits the adapter, and otherwise builds and stores a new one. A failed step throws before
 * anything is stored, so the next request tries again.
 */
#include "gpu/gpu_pipeline_cache.h"

#include <chrono>
#include <stdexcept>

#include "runtime/counting.h"
#include "text/failure.h"

namespace gpu = velmora::gpu;

// Each effect has its own map because the key is only the adapter position; in a shared map one
// effect would be handed the other's pipeline. The map is never deleted, so its devices are not
// released by static destruction at process exit.
VL_GpuPipelineCache& VL_starGlowPipelineCache() {
    static auto* cache = new VL_GpuPipelineCache;
    return *cache;
}

VL_GpuPipelineCache& VL_starReductionPipelineCache() {
    static auto* cache = new VL_GpuPipelineCache;
    return *cache;
}

std::mutex& VL_gpuPipelineCacheMutex() {
    static auto* lock = new std::mutex;
    return *lock;
}

// The initializer is positional, so its order must follow the struct's fields. The last value
// makes the encoder's own text follow the root signature message, which is why that message ends
// in a colon here; the Star Reduction one is a complete sentence and passes false.
VL_GpuPipelineSpec VL_starGlowPipelineSpec(std::string shaderText) {
    return VL_GpuPipelineSpec{&VL_starGlowPipelineCache(),
                              std::move(shaderText),
                              "VelmoraStarGlowPreview",
                              12,
                              "D3D12CreateDevice for Star Glow",
                              "Create Star Glow compute queue",
                              "Create Star Glow root signature",
                              "Create Star Glow compute pipeline",
                              "D3D12 Star Glow shader compilation failed: ",
                              "D3D12 Star Glow root signature failed: ",
                              true};
}

VL_GpuPipelineSpec VL_starReductionPipelineSpec(std::string shaderText) {
    return VL_GpuPipelineSpec{&VL_starReductionPipelineCache(),
                              std::move(shaderText),
                              "VelmoraStarReductionPreview",
                              8,
                              "D3D12CreateDevice for Star Reduction",
                              "Create Star Reduction compute queue",
                              "Create Star Reduction root signature",
                              "Create Star Reduction pipeline",
                              "D3D12 Star Reduction shader compilation failed: ",
                              "Create Star Reduction root signature failed.",
                              false};
}

namespace {

// The length comes from the blob, not from a search for a terminator. The blob must not be null,
// so callers test it first.
std::string blobText(const std::shared_ptr<gpu::Blob>& blob) {
    return std::string(static_cast<const char*>(blob->GetBufferPointer()), blob->GetBufferSize());
}

std::shared_ptr<VL_GpuPreviewPipelineContext> buildContext(const VL_GpuPipelineSpec& spec,
                                                           const VL_GpuAdapterInfo& adapter,
                                                           std::int32_t adapterPosition) {
    // The clock starts before device and queue creation, so compileMs covers the whole build and
    // not the shader compilation alone.
    const auto start = std::chrono::steady_clock::now();
    auto context = std::make_shared<VL_GpuPreviewPipelineContext>();
    context->adapterIndex = adapterPosition;
    context->adapterName = adapter.name;
    context->adapterLuid = adapter.luid;

    VL_throwIfFailed(spec.deviceStep,
                     gpu::CreateDevice(adapter.adapter.get(), gpu::kFeatureLevel11_0, &context->device));
    gpu::CommandQueueDesc queueDesc;
    queueDesc.type = gpu::CommandListType::kCompute;
    queueDesc.priority = gpu::kCommandQueuePriorityNormal;
    queueDesc.flags = gpu::kCommandQueueFlagNone;
    queueDesc.nodeMask = 0;
    VL_throwIfFailed(spec.queueStep, context->device->CreateCommandQueue(&queueDesc, &context->commandQueue));

    std::shared_ptr<gpu::Blob> shader, shaderErrors;
    if (gpu::failed(gpu::CompileShader(spec.shaderText.data(), spec.shaderText.size(), spec.sourceName, nullptr,
                                       nullptr, "main", "cs_5_0", gpu::kCompileOptimizationLevel3, 0, &shader,
                                       &shaderErrors))) {
        VL_fail(spec.compileFailure + (shaderErrors ? blobText(shaderErrors) : std::string("unknown shader error")));
    }

    // Four shader resources starting at t0 and one unordered access view at u0, each range in its
    // own table.
    gpu::DescriptorRange srvRange{gpu::DescriptorRangeType::kSrv, 4, 0, 0, 0};
    gpu::DescriptorRange uavRange{gpu::DescriptorRangeType::kUav, 1, 0, 0, 0};
    // The order fixes the root indices a recording pass must bind by: 0 for inputs, 1 for the
    // output, 2 for the constants at b0. A spec with 12 constants passes 48 bytes, one with 8
    // passes 32.
    gpu::RootParameter params[3];
    params[0].parameterType = gpu::RootParameterType::kDescriptorTable;
    params[0].descriptorTable = {1, &srvRange};
    params[1].parameterType = gpu::RootParameterType::kDescriptorTable;
    params[1].descriptorTable = {1, &uavRange};
    params[2].parameterType = gpu::RootParameterType::k32BitConstants;
    params[2].constants = {0, 0, spec.rootConstants};
    gpu::RootSignatureDesc rootDesc;
    rootDesc.numParameters = 3;
    // The description holds only pointers, so the parameters and ranges must stay alive until it
    // has been serialized.
    rootDesc.parameters = params;
    std::shared_ptr<gpu::Blob> encoded, encodeErrors;
    if (gpu::failed(gpu::SerializeRootSignature(&rootDesc, gpu::kRootSignatureVersion1, &encoded, &encodeErrors))) {
        std::string text = spec.rootEncodingFailure;
        if (spec.appendEncoderText) {
            text += encodeErrors ? blobText(encodeErrors) : std::string("unknown root signature error");
        }
        VL_fail(text);
    }
    VL_throwIfFailed(spec.rootSignatureStep,
                     context->device->CreateRootSignature(0, encoded->GetBufferPointer(), encoded->GetBufferSize(),
                                                          &context->rootSignature));
    gpu::ComputePipelineStateDesc pipelineDesc;
    // The pipeline needs the finished root signature, and the bytecode pointer below refers into
    // the shader blob, so both must exist until the create call returns.
    pipelineDesc.rootSignature = context->rootSignature.get();
    pipelineDesc.cs = {shader->GetBufferPointer(), shader->GetBufferSize()};
    VL_throwIfFailed(spec.pipelineStep,
                     context->device->CreateComputePipelineState(&pipelineDesc, &context->pipelineState));

    context->compileMs = velmora::runtime::elapsedMs(start);
    return context;
}

}  // namespace

std::pair<std::shared_ptr<VL_GpuPreviewPipelineContext>, bool> VL_acquirePipelineContext(
    const VL_GpuPipelineSpec& spec, const VL_GpuAdapterInfo& adapter, std::int32_t adapterPosition) {
    // Held through a build as well, so concurrent requests for one adapter build once and the
    // later ones find the result. It also makes the other effect wait. The mutex is not recursive:
    // a caller must not already hold it.
    std::lock_guard<std::mutex> guard(VL_gpuPipelineCacheMutex());
    VL_GpuPipelineCache& cache = *spec.cache;
    const auto found = cache.find(adapterPosition);
    if (found != cache.end() && found->second) {
        const auto& context = found->second;
        // A lost device never comes back, and a list position may name another
        // adapter after a driver change: either way the pipeline is rebuilt.
        if (!gpu::failed(context->device->GetDeviceRemovedReason()) && context->adapterLuid == adapter.luid) {
            // The flag tells a reused pipeline from a new one; on reuse, compileMs is still the
            // time of the original build.
            return {context, true};
        }
        // Removed before rebuilding, so a build that throws leaves no stale entry. Callers still
        // holding the old context keep it alive through their shared pointer.
        cache.erase(found);
    }
    auto context = buildContext(spec, adapter, adapterPosition);
    cache[adapterPosition] = context;
    return {context, false};
}
