#pragma once
// What the registered sky stack hands to the blend of the same job: per
// pixel, how many of its frames reached it. Passed explicitly from one step
// to the next, so that jobs running side by side never see each other's.

#include <cstdint>

#include <opencv2/core/mat.hpp>

struct VLSkyCoverage {
    cv::Mat map;                   // 16-bit unsigned, one channel, the sky canvas size; empty: none
    std::int32_t frameCount = 0;   // frames warped into the map
};
