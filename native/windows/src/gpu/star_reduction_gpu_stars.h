#pragma once
// The Star Reduction records as the GPU shader reads them: the stars whose
// reach touches the preview region, mapped into preview pixels with their boxes.

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/gpu_tiled_pass.h"
#include "starreduction/star_reduction.h"

// Six float4, 96 bytes, as the shader's ReductionStar.
struct VL_ReductionStarRecord {
    float geometry[4];
    float profile[4];
    float evidence[4];
    float protection[4];
    float reduction[4];
    float backgroundColor[4];
};
static_assert(sizeof(VL_ReductionStarRecord) == 96);

struct VL_StarReductionRegion {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::int32_t width = 0;   // the preview's
    std::int32_t height = 0;
};

// Appends the record and its box when the star's reach touches the region
// and its box inside the preview is not empty; answers whether it did.
bool VL_mapReductionStar(const velmora::starreduction::ReductionStarParameters& star,
                         const velmora::starreduction::Settings& settings, const VL_StarReductionRegion& region,
                         std::vector<VL_ReductionStarRecord>& records, std::vector<VL_TileBox>& boxes);

std::string VL_starReductionShaderText();
