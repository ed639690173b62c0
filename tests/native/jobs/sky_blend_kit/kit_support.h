#pragma once
// Shared helpers of the sky-blend tests: a loader that reads files at once
// (the job's loader waits seconds for a missing one), a loader over named
// in-memory frames, and a progress recorder.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "jobs/registration_kit/gate_services.h"

namespace kit {

inline cv::Mat readNow(const std::string& path) { return cv::imread(path, cv::IMREAD_UNCHANGED); }

inline VL_ImageLoader servingFrames(std::map<std::string, cv::Mat> frames) {
    return [frames = std::move(frames)](const std::string& path) {
        const auto it = frames.find(path);
        return it == frames.end() ? cv::Mat() : it->second;
    };
}

struct Report {
    std::int32_t percent;
    std::string stage;
    std::string detail;
};

struct Reports {
    std::mutex lock;
    std::vector<Report> all;
    VL_StageProgress sink() {
        return [this](std::int32_t percent, const std::string& stage, const std::string& detail) {
            std::lock_guard<std::mutex> guard(lock);
            all.push_back({percent, stage, detail});
        };
    }
};

}  // namespace kit
