/*
 * Decides by plain tests whether creation arguments and buffer views keep to a subset made of
 * buffers, compute work and timestamp queries. The functions read only their parameters and share
 * no state, so they may be called in any order. They answer true or false and leave it to the
 * caller to turn a refusal into an error code.
 */
#include "gpu_internal.h"

namespace velmora::gpu::detail {

bool validBufferRequest(const HeapProperties& heap, std::uint32_t heapFlags, const ResourceDesc& desc,
                        ResourceStates initialState) {
    if (heapFlags != kHeapFlagNone || desc.dimension != kResourceDimensionBuffer || desc.width == 0 ||
        desc.height != 1 || desc.depthOrArraySize != 1 || desc.mipLevels != 1 || desc.format != kFormatUnknown ||
        desc.sampleCount != 1 || desc.layout != kTextureLayoutRowMajor) {
        return false;
    }
    if ((heap.type == HeapType::kUpload && initialState != kStateGenericRead) ||
        (heap.type == HeapType::kReadback && initialState != kStateCopyDest)) {
        return false;
    }
    return heap.type == HeapType::kDefault || (desc.flags & kResourceFlagAllowUnorderedAccess) == 0;
}

bool validDescriptorHeap(const DescriptorHeapDesc& desc) {
    return desc.type == DescriptorHeapType::kCbvSrvUav && desc.numDescriptors != 0 && desc.numDescriptors <= 4096;
}

bool validQueryHeap(const QueryHeapDesc& desc) { return desc.type == QueryHeapType::kTimestamp && desc.count != 0; }

bool validCommandQueue(const CommandQueueDesc& desc) {
    return desc.type == CommandListType::kCompute && desc.flags == 0;
}

bool validPipeline(const ComputePipelineStateDesc& desc) {
    return desc.cs.bytecode != nullptr && desc.cs.bytecodeLength >= 4 && desc.cachedPso.bytecodeLength == 0 &&
           desc.rootSignature != nullptr;
}

bool structuredBufferView(std::uint32_t format, std::uint32_t viewDimension) {
    return format == kFormatUnknown && viewDimension == kViewDimensionBuffer;
}

// Dividing instead of multiplying the inputs keeps huge element numbers from wrapping. With 100
// bytes and stride 16, firstElement 4 passes since 100 / 16 is 6; 36 bytes remain, so count 2 fits
// and 3 doesn't.
bool viewInside(std::uint64_t bufferBytes, std::uint64_t firstElement, std::uint64_t count, std::uint64_t stride) {
    return stride != 0 && count != 0 && firstElement <= bufferBytes / stride &&
           count <= (bufferBytes - firstElement * stride) / stride;
}

}  // namespace velmora::gpu::detail
