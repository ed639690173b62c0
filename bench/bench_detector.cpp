// DetectStars on a 6000 x 4000 RGB8 star field at 1, 2 and all hardware
// threads, with a fresh working memory per call and with one workspace kept
// between calls; reports megapixels per second. The field is rendered once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "fixtures/star_field.h"
#include "runtime/parallel.h"
#include "stardetection/detector.h"

namespace {

constexpr std::int32_t kWidth = 6000;
constexpr std::int32_t kHeight = 4000;

const std::vector<std::uint8_t>& field() {
    static const std::vector<std::uint8_t> bytes = [] {
        velmora::fixtures::FieldOptions options;
        options.width = kWidth;
        options.height = kHeight;
        options.background = 30.0 / 255.0;
        options.noiseSigma = 3.0 / 255.0;
        options.seed = 5;
        velmora::fixtures::ScatterOptions scatter;
        scatter.count = 6000;
        scatter.peakMin = 4.0 / 255.0;
        scatter.peakMax = 1.2;  // the brightest saturate
        scatter.fwhmMin = 2.0;
        scatter.fwhmMax = 5.0;
        scatter.seed = 9;
        return velmora::fixtures::toRgb8(velmora::fixtures::makeStarField(options, scatter).image);
    }();
    return bytes;
}

void DetectStarsField(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = field();
    velmora::stardetection::Settings settings;
    settings.workerCap = static_cast<std::uint64_t>(state.range(0));
    const bool kept = state.range(1) != 0;
    velmora::stardetection::DetectionWorkspace workspace;
    velmora::stardetection::DetectionResult result;
    for (auto _ : state) {
        if (kept) {
            velmora::stardetection::DetectStars(result, bytes.data(), kWidth, kHeight, settings, {}, workspace);
        } else {
            velmora::stardetection::DetectStars(result, bytes.data(), kWidth, kHeight, settings, {});
        }
        benchmark::DoNotOptimize(result.stars.data());
    }
    state.counters["stars"] = static_cast<double>(result.totalStars);
    state.counters["workers"] = static_cast<double>(result.workerCount);
    state.counters["MP/s"] =
        benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

}  // namespace

// Arguments: worker cap, whether a workspace is kept between calls.
BENCHMARK(DetectStarsField)
    ->ArgsProduct({{1, 2, static_cast<std::int64_t>(velmora::runtime::hardwareThreads())}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
