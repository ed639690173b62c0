#pragma once
// OpenCV's thread count is one process-wide setting, but several jobs may run
// at once. A job that needs OpenCV on its own threads only (it runs workers of
// its own) holds a scope for that time: the first scope saves the count and
// sets 1, the last one to end restores the saved count, in whatever order
// overlapping jobs end.

class VL_OpenCvSingleThreadScope {
public:
    VL_OpenCvSingleThreadScope();
    ~VL_OpenCvSingleThreadScope();
    VL_OpenCvSingleThreadScope(const VL_OpenCvSingleThreadScope&) = delete;
    VL_OpenCvSingleThreadScope& operator=(const VL_OpenCvSingleThreadScope&) = delete;
};
