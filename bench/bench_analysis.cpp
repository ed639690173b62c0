// Star analysis of a 24-megapixel float frame (6000 x 4000, about 9000 stars
// over a noisy sky): the dense detector as the wide-field stage runs it, and
// the per-Light analysis of the stacking run, each with every hardware thread
// and with one. Rates are in megapixels of the input frame per second.
//
// The per-Light analysis also runs on a realistic noisy Light (noisy_frame.h),
// with a fresh working memory per frame and with one kept between frames; its
// counters say how much of the catalog is real: the detector's noise estimate
// in 8-bit levels, the admitted stars, how many of those lie within 1.5 px of
// a generated star, and the same for the capped 1000-star catalog.
//
// One 2 MP Light of the stack job's sets on one thread with a kept working
// memory gives the per-Light CPU of the analysis lanes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "fixtures/float_field.h"
#include "noisy_frame.h"
#include "stacking/dense_stars.h"
#include "stacking/frame_analysis.h"
#include "stardetection/detector.h"

namespace {

constexpr std::uint64_t kWidth = 6000;
constexpr std::uint64_t kHeight = 4000;
constexpr double kMegapixels = static_cast<double>(kWidth * kHeight) / 1e6;

const velmora::imaging::ImageBuffer& frame(std::uint64_t channels) {
    static const auto make = [](std::uint64_t c) {
        velmora::fixtures::FloatFieldOptions options;
        options.width = kWidth;
        options.height = kHeight;
        options.channels = c;
        options.sky = 0.12;
        options.noiseSigma = 0.004;
        options.seed = 11;
        return velmora::fixtures::renderFloatField(
            options, velmora::fixtures::scatterStars(9000, kWidth, kHeight, 8.0, 12.0, 3.0, 0.02, 0.9, 3));
    };
    static const velmora::imaging::ImageBuffer mono = make(1);
    static const velmora::imaging::ImageBuffer colour = make(3);
    return channels == 1 ? mono : colour;
}

void reportRate(benchmark::State& state) {
    state.counters["MP/s"] =
        benchmark::Counter(kMegapixels * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Arguments: channels, thread limit (0 = hardware).
void BM_DetectDenseStars24Mp(benchmark::State& state) {
    const auto& image = frame(static_cast<std::uint64_t>(state.range(0)));
    velmora::stacking::AnalysisCatalog catalog;
    for (auto _ : state) {
        velmora::stacking::detectDenseStars(catalog, image, 4500, 6144, static_cast<std::uint64_t>(state.range(1)));
        benchmark::DoNotOptimize(catalog.stars.data());
    }
    state.counters["stars"] = static_cast<double>(catalog.stars.size());
    reportRate(state);
}
BENCHMARK(BM_DetectDenseStars24Mp)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({3, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arguments: channels, thread limit (0 = no limit). The stack job's cap of 1000.
void BM_AnalyzeFrame24Mp(benchmark::State& state) {
    const auto& image = frame(static_cast<std::uint64_t>(state.range(0)));
    velmora::stacking::Settings settings;
    settings.maxAnalysisStars = 1000;
    velmora::stacking::AnalysisCatalog catalog;
    for (auto _ : state) {
        catalog = velmora::stacking::analyzeFrame(image, settings, static_cast<std::uint64_t>(state.range(1)));
        benchmark::DoNotOptimize(catalog.stars.data());
    }
    state.counters["stars"] = static_cast<double>(catalog.stars.size());
    reportRate(state);
}
BENCHMARK(BM_AnalyzeFrame24Mp)->Args({1, 0})->Args({1, 1})->Args({3, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

const velmora::bench::NoisyFrame& noisyFrame() {
    static const velmora::bench::NoisyFrame frame = velmora::bench::makeNoisyFrame(kWidth, kHeight, 21);
    return frame;
}

// Stars of `stars` within 1.5 px of a generated star.
std::size_t trueStars(const std::vector<velmora::stardetection::StarRecord>& stars,
                      const std::vector<velmora::fixtures::FieldStar>& truth) {
    std::unordered_map<std::int64_t, std::vector<const velmora::fixtures::FieldStar*>> cells;
    const auto key = [](std::int64_t cx, std::int64_t cy) { return cy * 100000 + cx; };
    for (const auto& t : truth)
        cells[key(static_cast<std::int64_t>(t.x / 4.0), static_cast<std::int64_t>(t.y / 4.0))].push_back(&t);
    std::size_t matched = 0;
    for (const auto& s : stars) {
        const auto cx = static_cast<std::int64_t>(s.x / 4.0);
        const auto cy = static_cast<std::int64_t>(s.y / 4.0);
        bool found = false;
        for (std::int64_t gy = cy - 1; gy <= cy + 1 && !found; ++gy)
            for (std::int64_t gx = cx - 1; gx <= cx + 1 && !found; ++gx) {
                const auto cell = cells.find(key(gx, gy));
                if (cell == cells.end()) continue;
                for (const auto* t : cell->second)
                    if (std::hypot(s.x - t->x, s.y - t->y) <= 1.5) found = true;
            }
        if (found) ++matched;
    }
    return matched;
}

// Arguments: thread limit (0 = no limit), whether one workspace is kept between frames.
void BM_AnalyzeNoisyFrame24Mp(benchmark::State& state) {
    const auto& frame = noisyFrame();
    const auto threads = static_cast<std::uint64_t>(state.range(0));
    velmora::stacking::Settings settings;
    settings.maxAnalysisStars = 1000;
    velmora::stacking::AnalysisWorkspace workspace;
    velmora::stacking::AnalysisCatalog catalog;
    for (auto _ : state) {
        if (state.range(1) != 0) {
            catalog = velmora::stacking::analyzeFrame(frame.image, settings, threads, workspace);
        } else {
            catalog = velmora::stacking::analyzeFrame(frame.image, settings, threads);
        }
        benchmark::DoNotOptimize(catalog.stars.data());
    }
    reportRate(state);
    // What the catalog holds, measured once outside the timing.
    state.counters["catalog"] = static_cast<double>(catalog.stars.size());
    state.counters["catalogTrue"] = static_cast<double>(trueStars(catalog.stars, frame.stars));
    velmora::stacking::Settings keepAll = settings;
    keepAll.keepAllStars = true;
    const velmora::stacking::AnalysisCatalog all = velmora::stacking::analyzeFrame(frame.image, keepAll, threads);
    state.counters["admitted"] = static_cast<double>(all.stars.size());
    state.counters["admittedTrue"] = static_cast<double>(trueStars(all.stars, frame.stars));
    // The detector's own noise estimate, with the settings the analysis uses.
    const std::vector<std::uint8_t> rendered = velmora::stacking::renderDetectionImage(frame.image, threads);
    velmora::stardetection::Settings detection;
    detection.detectionSensitivity = 58.0;
    detection.noiseRejection = 55.0;
    detection.catalogOnly = true;
    velmora::stardetection::DetectionResult result;
    velmora::stardetection::DetectStars(result, rendered.data(), static_cast<std::int32_t>(kWidth),
                                        static_cast<std::int32_t>(kHeight), detection, {});
    state.counters["noiseLevels"] = result.estimatedNoise * 255.0;
}
BENCHMARK(BM_AnalyzeNoisyFrame24Mp)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One Light of the stack job's 2 MP sets (bench_stack_job): the noisy Light
// with its dense field, stored as whole 16-bit levels as its file holds it.
const velmora::imaging::ImageBuffer& stackLight2Mp() {
    static const velmora::imaging::ImageBuffer light = [] {
        constexpr std::uint64_t kW = 1920;
        constexpr std::uint64_t kH = 1080;
        constexpr double kAdu = 1.0 / 65535.0;
        velmora::bench::NoisyFrame frame = velmora::bench::makeNoisyFrame(kW, kH, 100);
        velmora::fixtures::FloatFieldOptions options;
        options.width = kW;
        options.height = kH;
        options.sky = 0.0;
        options.noiseSigma = 0.0;
        const velmora::imaging::ImageBuffer field = velmora::fixtures::renderFloatField(
            options, velmora::fixtures::scatterStars(kW * kH / 8000, kW, kH, 12.0, 8.0, 3.0, 800.0 * kAdu,
                                                     30000.0 * kAdu, 5));
        for (std::size_t i = 0; i < field.pixels.size(); ++i) {
            const double adu = std::clamp(std::round((frame.image.pixels[i] + field.pixels[i]) / kAdu), 0.0, 65535.0);
            frame.image.pixels[i] = static_cast<float>(adu * kAdu);
        }
        return frame.image;
    }();
    return light;
}

// The per-Light analysis as a lane of the stack job runs it on a 2 MP Light:
// one thread, the lane's working memory kept from Light to Light, so the
// figure is the detector's and the float measures' CPU per Light.
void BM_AnalyzeStackLight2Mp(benchmark::State& state) {
    const auto& light = stackLight2Mp();
    velmora::stacking::Settings settings;
    settings.maxAnalysisStars = 1000;
    velmora::stacking::AnalysisWorkspace workspace;
    velmora::stacking::AnalysisCatalog catalog = velmora::stacking::analyzeFrame(light, settings, 1, workspace);
    for (auto _ : state) {
        catalog = velmora::stacking::analyzeFrame(light, settings, 1, workspace);
        benchmark::DoNotOptimize(catalog.stars.data());
    }
    state.counters["catalog"] = static_cast<double>(catalog.stars.size());
    state.counters["workspace_mb"] = static_cast<double>(workspace.detection.heldBytes() +
                                                         workspace.detectionImage.capacity()) /
                                     (1024.0 * 1024.0);
}
BENCHMARK(BM_AnalyzeStackLight2Mp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
