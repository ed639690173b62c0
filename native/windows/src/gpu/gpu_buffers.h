#pragma once
// Descriptions of the plain buffers and heaps the GPU passes create.

#include <cstdint>

#include "gpu.h"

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
