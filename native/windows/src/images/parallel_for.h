#pragma once
// cv::parallel_for_ for the add-on's loops. OpenCV's thread pool synchronises
// inside libraries that ThreadSanitizer does not see, so under it the pool's
// own guarantees are stated: every stripe starts after the call and ends
// before it returns. Stripes are not ordered with each other, so a race
// between two of them is still reported.

#include <functional>

#include <opencv2/core/utility.hpp>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

class VL_ParallelStripes final : public cv::ParallelLoopBody {
public:
    explicit VL_ParallelStripes(const std::function<void(const cv::Range&)>& body) : body_(body) {}

    void operator()(const cv::Range& stripe) const override {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(const_cast<char*>(&started_));
        body_(stripe);
        __tsan_release(const_cast<char*>(&finished_));
#else
        body_(stripe);
#endif
    }

    // The loop lives on the caller's stack until the pool is done with it.
    void run(const cv::Range& range) {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(&started_);
        cv::parallel_for_(range, *this);
        __tsan_acquire(&finished_);
#else
        cv::parallel_for_(range, *this);
#endif
    }

private:
    const std::function<void(const cv::Range&)>& body_;
    char started_ = 0;
    char finished_ = 0;
};

inline void VL_parallelFor(const cv::Range& range, const std::function<void(const cv::Range&)>& body) {
    VL_ParallelStripes(body).run(range);
}
