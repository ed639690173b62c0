#pragma once
// cv::parallel_for_ for the add-on's loops. OpenCV's thread pool synchronises
// inside libraries that ThreadSanitizer does not see, so under it the pool's
// own guarantees are stated: every stripe starts after the call and ends
// before it returns. Stripes are not ordered with each other, so a race
// between two of them is still reported.

#include <algorithm>
#include <atomic>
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

// VL_parallelFor over `range` cut into pieces of `grain` indices (the last
// may be shorter), each handed to `body` alone. The workers ask `stop` before
// each piece: once it has answered yes no piece starts, and the call answers
// false after the pieces already started have ended. One loop for the whole
// range: a cancel check costs no barrier.
inline bool VL_parallelForUntil(const cv::Range& range, int grain, const std::function<bool()>& stop,
                                const std::function<void(const cv::Range&)>& body) {
    if (range.end <= range.start) return true;
    grain = std::max(grain, 1);
    const int pieces = (range.end - range.start - 1) / grain + 1;
    std::atomic<bool> stopped{false};
    VL_parallelFor(cv::Range(0, pieces), [&](const cv::Range& run) {
        for (int piece = run.start; piece < run.end; ++piece) {
            if (stopped.load(std::memory_order_relaxed)) return;
            if (stop && stop()) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            const int first = range.start + piece * grain;
            body(cv::Range(first, std::min(first + grain, range.end)));
        }
    });
    return !stopped.load(std::memory_order_relaxed);
}
