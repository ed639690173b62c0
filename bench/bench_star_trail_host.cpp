// The per-frame work of the Star Trail host path on 6000 x 4000 16-bit RGB
// frames (sky gradient, noise, hot pixels, 200 stars; the source frame also
// carries a satellite trail and a dashed aircraft trail): the host outlier
// mask against four registered neighbours with its streak filter, the lighten
// merge with comet fade and a comet bridge band, and the edge-band bridge mask
// of a horizon mask. OpenCV runs single-threaded, as inside the host path,
// where the parallelism is one frame per worker.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "images/image_adapters.h"
#include "jobs/star_trail_kit/star_trail_composite.h"
#include "jobs/star_trail_kit/star_trail_host.h"
#include "jobs/star_trail_kit/star_trail_rejection.h"
#include "images/opencv_thread_scope.h"
#include "noisy_frame.h"

namespace {

cv::Mat rgbFrame(std::uint64_t seed) {
    const cv::Mat mono = VL_engineImageToMat(velmora::bench::makeNoisyFrame(6000, 4000, seed).image, CV_16U);
    std::vector<cv::Mat> planes = {mono * 0.85, mono, mono * 0.95};
    cv::Mat rgb;
    cv::merge(planes, rgb);
    return rgb;
}

struct Frames {
    cv::Mat source;
    std::vector<cv::Mat> neighbors;
};

const Frames& frames() {
    static const Frames f = [] {
        Frames out;
        out.source = rgbFrame(21);
        cv::line(out.source, cv::Point(100, 300), cv::Point(5900, 3100), cv::Scalar::all(30000), 3, cv::LINE_AA);
        for (int x = 400; x < 5600; x += 60) {
            cv::line(out.source, cv::Point(x, 3600 - x / 3), cv::Point(x + 25, 3600 - (x + 25) / 3),
                     cv::Scalar::all(26000), 2, cv::LINE_AA);
        }
        for (std::uint64_t seed : {31u, 41u, 51u, 61u}) out.neighbors.push_back(rgbFrame(seed));
        return out;
    }();
    return f;
}

void BM_HostOutlierMask(benchmark::State& state) {
    const Frames& f = frames();
    VL_OpenCvSingleThreadScope single;
    std::size_t rejected = 0;
    for (auto _ : state) {
        const cv::Mat mask = VL_starTrailBuildRegisteredOutlierMask(f.source, f.neighbors, "medium", 2, 220.0, 35.0);
        rejected = mask.empty() ? 0 : static_cast<std::size_t>(cv::countNonZero(mask));
        benchmark::DoNotOptimize(rejected);
    }
    state.counters["rejectedPixels"] = static_cast<double>(rejected);
    state.counters["MP/s"] = benchmark::Counter(24.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LightenMerge(benchmark::State& state) {
    const Frames& f = frames();
    VL_OpenCvSingleThreadScope single;
    VLStarTrailNativeJob job;
    job.cometEnabled = true;
    job.cometDirection = "both";
    VLLightenTarget target;
    VL_prepareLightenTarget(target, f.source, &job, 30, {});
    target.skyMask = cv::Mat(4000, 6000, CV_8UC1, cv::Scalar(255));
    target.skyMask(cv::Rect(0, 3200, 6000, 800)).setTo(0);
    target.bridgeMask = cv::Mat::zeros(4000, 6000, CV_8UC1);
    target.bridgeMask(cv::Rect(0, 3150, 6000, 100)).setTo(200);
    target.cometBridge = cv::Mat::zeros(f.source.size(), f.source.type());
    cv::Mat rejection = cv::Mat::zeros(4000, 6000, CV_8UC1);
    cv::line(rejection, cv::Point(100, 300), cv::Point(5900, 3100), cv::Scalar(255), 9);
    std::int32_t index = 0;
    for (auto _ : state) {
        VL_accumulateLighten(target, f.source, rejection, index);
        index = (index + 1) % 30;
    }
    state.counters["MP/s"] = benchmark::Counter(24.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BridgeMask(benchmark::State& state) {
    const std::string path = "/tmp/velmora_bench_star_trail_horizon.png";
    cv::Mat mask = cv::Mat::zeros(4000, 6000, CV_8UC1);
    std::vector<cv::Point> sky = {{0, 0}, {6000, 0}, {6000, 2900}, {4000, 3300}, {2500, 3000}, {0, 3400}};
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{sky}, cv::Scalar(255));
    cv::imwrite(path, mask);
    VL_OpenCvSingleThreadScope single;  // the runner builds it inside the host path's single-thread scope
    for (auto _ : state) {
        std::string message;
        benchmark::DoNotOptimize(VL_starTrailBuildThreeZoneBridgeMask(path, 6000, 4000, "strong", message));
    }
    std::remove(path.c_str());
}

}  // namespace

BENCHMARK(BM_HostOutlierMask)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LightenMerge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeMask)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
