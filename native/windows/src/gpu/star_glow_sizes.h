#pragma once
// The sizes of one Star Glow GPU render: the preview's own size and the
// internal size the GPU renders at (the core's own size, as on the CPU).

#include <cstdint>
#include <string>

struct VL_StarGlowGpuSizes {
    double scale = 1.0;
    double internalScale = 1.0;
    std::int32_t outputWidth = 1;
    std::int32_t outputHeight = 1;
    std::int32_t internalWidth = 1;
    std::int32_t internalHeight = 1;
};

VL_StarGlowGpuSizes VL_starGlowGpuSizes(std::int32_t coreWidth, std::int32_t coreHeight, std::int32_t targetWidth,
                                        std::int32_t targetHeight);

std::string VL_starGlowShaderText();
