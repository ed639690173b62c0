#include "images/opencv_thread_scope.h"

#include <mutex>

#include <opencv2/core/utility.hpp>

namespace {

struct ThreadCountHolds {
    std::mutex lock;
    int holders = 0;   // guarded by lock
    int saved = 0;     // the count before the first holder, guarded by lock
};

// Detached job threads may still hold a scope at unload: never destroyed.
ThreadCountHolds& holds() {
    static auto* state = new ThreadCountHolds;
    return *state;
}

}  // namespace

VL_OpenCvSingleThreadScope::VL_OpenCvSingleThreadScope() {
    ThreadCountHolds& h = holds();
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.holders == 0) {
        h.saved = cv::getNumThreads();
        cv::setNumThreads(1);
    }
    ++h.holders;
}

VL_OpenCvSingleThreadScope::~VL_OpenCvSingleThreadScope() {
    ThreadCountHolds& h = holds();
    std::lock_guard<std::mutex> guard(h.lock);
    if (--h.holders > 0) return;
    try {
        cv::setNumThreads(h.saved);
    } catch (...) {
        // Tuning only: OpenCV keeps working single-threaded.
    }
}
