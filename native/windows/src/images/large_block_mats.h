#pragma once
// Matrices of image size on the engines' large blocks. A fresh page costs a
// fault, and a decoded frame or a written stack spans tens of thousands of
// small pages: on large ones the same matrix faults in a fraction of the time.

#include <cstdint>

#include <opencv2/core/mat.hpp>

// Allocates from kLargeBlockBytes on as the engines' image records do, smaller
// matrices as OpenCV's own allocator does. Lives until the process ends.
cv::MatAllocator* VL_largeBlockMatAllocator();

// An empty matrix whose allocations take large blocks.
cv::Mat VL_largeBlockMat();

// While one lives, an image-sized allocation by the allocator above on this
// thread that passes `bytes` fails (a cv::Exception) instead of being made:
// a decoder that reads a larger image than the header check approved stops
// there. Scopes nest; the innermost holds.
class VL_LargeBlockAllowance {
public:
    explicit VL_LargeBlockAllowance(std::uint64_t bytes);
    ~VL_LargeBlockAllowance();
    VL_LargeBlockAllowance(const VL_LargeBlockAllowance&) = delete;
    VL_LargeBlockAllowance& operator=(const VL_LargeBlockAllowance&) = delete;

private:
    std::uint64_t outer_;
};
