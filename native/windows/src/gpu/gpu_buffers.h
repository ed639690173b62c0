#pragma once
// Descriptions of the plain buffers and heaps the GPU passes create, and the
// barriers they record around them.

#include <cstdint>
#include <memory>

#include "gpu.h"

// The objects every pass records, submits and waits with. A pass's own set
// derives from it, so that the whole set reaches the deferred-release list.
struct VL_GpuSubmissionObjects {
    std::shared_ptr<velmora::gpu::DescriptorHeap> descriptors;
    std::shared_ptr<velmora::gpu::QueryHeap> timestamps;
    std::shared_ptr<velmora::gpu::CommandAllocator> allocator;
    std::shared_ptr<velmora::gpu::CommandList> list;
    std::shared_ptr<velmora::gpu::Fence> fence;
    std::shared_ptr<velmora::gpu::Event> event;
};

// A row-major buffer of `bytes` with resource `flags`.
inline velmora::gpu::ResourceDesc VL_gpuBufferDesc(std::uint64_t bytes, std::uint32_t flags) {
    velmora::gpu::ResourceDesc desc;
    desc.dimension = velmora::gpu::kResourceDimensionBuffer;
    desc.width = bytes;
    desc.layout = velmora::gpu::kTextureLayoutRowMajor;
    desc.flags = flags;
    return desc;
}

inline velmora::gpu::HeapProperties VL_gpuHeap(velmora::gpu::HeapType type) {
    velmora::gpu::HeapProperties props;
    props.type = type;
    return props;
}

// The whole of `resource` moving from one state to another.
inline velmora::gpu::ResourceBarrier VL_gpuTransition(velmora::gpu::Resource* resource,
                                                      velmora::gpu::ResourceStates before,
                                                      velmora::gpu::ResourceStates after) {
    velmora::gpu::ResourceBarrier barrier;
    barrier.type = velmora::gpu::ResourceBarrierType::kTransition;
    barrier.transition = {resource, velmora::gpu::kBarrierAllSubresources, before, after};
    return barrier;
}

// Records the end of a pass that wrote `buffer` as unordered access: its
// writes finish, it becomes a copy source and its first `bytes` go to `readback`.
inline void VL_gpuCopyOutWritten(velmora::gpu::CommandList& list, velmora::gpu::Resource* buffer,
                                 velmora::gpu::Resource* readback, std::uint64_t bytes) {
    velmora::gpu::ResourceBarrier after[2];
    after[0].type = velmora::gpu::ResourceBarrierType::kUav;
    after[0].uav.resource = buffer;
    after[1] = VL_gpuTransition(buffer, velmora::gpu::kStateUnorderedAccess, velmora::gpu::kStateCopySource);
    list.ResourceBarrier(2, after);
    list.CopyBufferRegion(readback, 0, buffer, 0, bytes);
}
