#pragma once
// Shared helpers of the sky-blend tests: a loader that reads files at once
// (the job's loader waits seconds for a missing one), a loader over named
// in-memory frames, a progress recorder, and a cancel that comes at a chosen
// question after a step has begun.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "jobs/cancel_request.h"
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

// Records the progress details; once `detail` is reported, the cancel answers
// yes from the `question`-th question on, whichever threads ask.
struct CancelAfterDetail {
    std::string detail;
    std::int64_t question;
    Reports reports;
    std::atomic<bool> armed{false};
    std::atomic<std::int64_t> asked{0};

    CancelAfterDetail(std::string step, std::int64_t n) : detail(std::move(step)), question(n) {}
    VL_StageProgress progress() {
        return [this](std::int32_t percent, const std::string& stage, const std::string& reported) {
            reports.sink()(percent, stage, reported);
            if (reported == detail) armed = true;
        };
    }
    VL_CancelPredicate cancel() {
        return [this] { return armed && asked.fetch_add(1) + 1 >= question; };
    }
    bool reported(const std::string& text) {
        std::lock_guard<std::mutex> guard(reports.lock);
        return std::any_of(reports.all.begin(), reports.all.end(), [&](const Report& r) { return r.detail == text; });
    }
};

}  // namespace kit
