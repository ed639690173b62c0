// Star analysis of a 24-megapixel float frame (6000 x 4000, about 9000 stars
// over a noisy sky): the dense detector as the wide-field stage runs it, and
// the per-Light analysis of the stacking run, each with every hardware thread
// and with one. Rates are in megapixels of the input frame per second.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "fixtures/float_field.h"
#include "stacking/dense_stars.h"
#include "stacking/frame_analysis.h"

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

}  // namespace

BENCHMARK_MAIN();
