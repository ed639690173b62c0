// The add-on's own OpenCV star registration on 24-megapixel 16-bit frames:
// candidate detection, and pair registration of a frame shifted by (13, 7)
// against its reference, on a sparse noisy Light (sky gradient, noise, hot
// pixels, 200 stars) and on a dense field (6000 stars). The moving frame is a
// shifted window of the same render, so both share their noise. Also the
// cascade's fallback stages alone (shared solver failing) on 1500-candidate
// lists under a 30 degree rotation. Frames are rendered once.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "fixtures/random.h"
#include "fixtures/star_field.h"
#include "images/image_adapters.h"
#include "jobs/registration_kit/pair_registration.h"
#include "noisy_frame.h"

namespace {

struct Pair {
    cv::Mat reference;
    cv::Mat moving;
};

// Reference is the window at (13, 7), moving the window at the origin: a
// star at p in the moving frame lies at p - (13, 7) in the reference.
Pair windows(const cv::Mat& frame) {
    const cv::Rect size(0, 0, frame.cols - 20, frame.rows - 20);
    return {frame(size + cv::Point(13, 7)).clone(), frame(size).clone()};
}

const Pair& noisyPair() {
    static const Pair pair = windows(VL_engineImageToMat(velmora::bench::makeNoisyFrame().image, CV_16U));
    return pair;
}

const Pair& densePair() {
    static const Pair pair = [] {
        velmora::fixtures::FieldOptions options;
        options.width = 6000;
        options.height = 4000;
        options.channels = 1;
        options.background = 0.04;
        options.noiseSigma = 0.004;
        options.seed = 5;
        velmora::fixtures::ScatterOptions scatter;
        scatter.count = 6000;
        scatter.peakMin = 0.02;
        scatter.peakMax = 0.9;
        scatter.fwhmMin = 2.0;
        scatter.fwhmMax = 4.5;
        scatter.seed = 9;
        return windows(VL_engineImageToMat(velmora::fixtures::makeStarField(options, scatter).image, CV_16U));
    }();
    return pair;
}

const Pair& pairFor(std::int64_t which) { return which == 0 ? noisyPair() : densePair(); }

void CandidateDetection(benchmark::State& state) {
    const cv::Mat& frame = pairFor(state.range(0)).reference;
    std::size_t found = 0;
    for (auto _ : state) {
        const auto candidates = VL_detectStarCandidates(frame, 2.5, 6000);
        found = candidates.size();
        benchmark::DoNotOptimize(candidates.data());
    }
    state.counters["candidates"] = static_cast<double>(found);
    state.counters["MP/s"] = benchmark::Counter(
        static_cast<double>(frame.total()) / 1e6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void PairRegistration(benchmark::State& state) {
    const Pair& pair = pairFor(state.range(0));
    cv::Mat homography;
    VLMatchList inliers;
    bool ok = false;
    for (auto _ : state) {
        ok = VL_registerFramePair(pair.reference, pair.moving, 2.5, 4500, 500, 12.0, homography, &inliers);
        benchmark::DoNotOptimize(homography.data);
    }
    state.counters["ok"] = ok ? 1.0 : 0.0;
    state.counters["inliers"] = static_cast<double>(inliers.size());
    state.counters["tx_error"] = ok ? std::abs(homography.at<double>(0, 2) + 13.0) : -1.0;
}

void FallbackStages(benchmark::State& state) {
    VLCandidates reference;
    VLCandidates moving;
    velmora::fixtures::Random random(17);
    const double angle = 30.0 * 3.14159265358979323846 / 180.0;
    for (int i = 0; i < 1500; ++i) {
        const double x = 100.0 + 5800.0 * random.uniform();
        const double y = 100.0 + 3800.0 * random.uniform();
        VLStarCandidate r;
        r.preciseX = x;
        r.preciseY = y;
        r.x = static_cast<std::int32_t>(std::round(x));
        r.y = static_cast<std::int32_t>(std::round(y));
        r.peak = 255 - i / 6;
        r.area = 9;
        VLStarCandidate m = r;
        m.preciseX = std::cos(angle) * (x - 3000.0) - std::sin(angle) * (y - 2000.0) + 3000.0;
        m.preciseY = std::sin(angle) * (x - 3000.0) + std::cos(angle) * (y - 2000.0) + 2000.0;
        m.x = static_cast<std::int32_t>(std::round(m.preciseX));
        m.y = static_cast<std::int32_t>(std::round(m.preciseY));
        reference.push_back(r);
        moving.push_back(m);
    }
    const VL_SharedRegistrationStage failing = [](const VLCandidates&, const VLCandidates&, std::int32_t, double) {
        return VLRegistrationResult{};
    };
    VLRegistrationResult result;
    for (auto _ : state) {
        result = VL_registerStarSets(reference, moving, 500, 12.0, failing);
        benchmark::DoNotOptimize(result.homography.data);
    }
    state.counters["ok"] = result.ok ? 1.0 : 0.0;
    state.counters["inliers"] = static_cast<double>(result.inlierCount);
}

}  // namespace

// 0: sparse noisy Light, 1: dense field.
BENCHMARK(CandidateDetection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PairRegistration)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(FallbackStages)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
