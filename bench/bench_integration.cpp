// Integration of 20 registered mono frames of 24 megapixels (6000 x 4000) by
// sigma clipping, with one worker, the automatic worker count and every
// hardware thread. The frames are a sky with stars plus per-frame Gaussian
// noise, a satellite trail in a few frames and hot pixels, so the rejection
// has work to do. Rates: input samples (frames x pixels) and output samples
// per second. The frames take 1.9 GB.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fixtures/float_field.h"
#include "fixtures/random.h"
#include "runtime/parallel.h"
#include "stacking/integration.h"

namespace {

constexpr std::uint64_t kWidth = 6000;
constexpr std::uint64_t kHeight = 4000;
constexpr std::uint64_t kFrames = 20;
constexpr std::uint64_t kSamples = kWidth * kHeight;

const std::vector<velmora::imaging::CalibrationFrame>& frames() {
    static const std::vector<velmora::imaging::CalibrationFrame> stack = [] {
        velmora::fixtures::FloatFieldOptions options;
        options.width = kWidth;
        options.height = kHeight;
        options.sky = 0.12;
        options.seed = 5;
        const velmora::imaging::ImageBuffer sky = velmora::fixtures::renderFloatField(
            options, velmora::fixtures::scatterStars(9000, kWidth, kHeight, 8.0, 12.0, 3.0, 0.02, 0.9, 6));
        // Noise from a table of Gaussian values picked by a hash: drawing
        // 480 million normal deviates one by one would dominate the set-up.
        velmora::fixtures::Random random(7);
        std::vector<float> gaussian(std::size_t{1} << 20);
        for (float& g : gaussian) g = static_cast<float>(0.004 * random.normal());
        std::vector<velmora::imaging::CalibrationFrame> result(kFrames);
        for (std::uint64_t f = 0; f < kFrames; ++f) {
            velmora::imaging::ImageBuffer& frame = result[f].image;
            frame = sky;
            velmora::fixtures::Random pick(100 + f);
            for (float& v : frame.pixels) v += gaussian[pick.next() & (gaussian.size() - 1)];
            if (f % 7 == 0) {  // a trail along a diagonal band
                for (std::uint64_t x = 0; x < kWidth; ++x) {
                    const std::uint64_t y = x * kHeight / kWidth;
                    for (std::uint64_t d = 0; d < 3 && y + d < kHeight; ++d) frame.pixels[(y + d) * kWidth + x] += 0.5F;
                }
            }
            for (int h = 0; h < 20000; ++h) frame.pixels[pick.below(kSamples)] += 1.0F;
        }
        return result;
    }();
    return stack;
}

// Arguments: method code, worker limit (0 = automatic, -1 = every hardware thread).
void BM_Integrate20Frames24Mp(benchmark::State& state) {
    const auto& stack = frames();
    velmora::stacking::Settings settings;
    settings.integrationMethod = static_cast<std::int32_t>(state.range(0));
    settings.maxThreads =
        state.range(1) < 0 ? velmora::runtime::hardwareThreads() : static_cast<std::uint64_t>(state.range(1));
    for (auto _ : state) {
        const velmora::imaging::ImageBuffer master = velmora::stacking::integrate(stack, {}, settings, {});
        benchmark::DoNotOptimize(master.pixels.data());
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["in_samples/s"] =
        benchmark::Counter(static_cast<double>(kFrames * kSamples) * iterations, benchmark::Counter::kIsRate);
    state.counters["out_samples/s"] =
        benchmark::Counter(static_cast<double>(kSamples) * iterations, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Integrate20Frames24Mp)
    ->ArgNames({"method", "threads"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({1, -1})
    ->Args({2, -1})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
