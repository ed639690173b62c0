#pragma once
// Matrices of image size on the engines' large blocks. A fresh page costs a
// fault, and a decoded frame or a written stack spans tens of thousands of
// small pages: on large ones the same matrix faults in a fraction of the time.

#include <opencv2/core/mat.hpp>

// Allocates from kLargeBlockBytes on as the engines' image records do, smaller
// matrices as OpenCV's own allocator does. Lives until the process ends.
cv::MatAllocator* VL_largeBlockMatAllocator();

// An empty matrix whose allocations take large blocks.
cv::Mat VL_largeBlockMat();
