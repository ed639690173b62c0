// Resampling of one 24-megapixel Light onto the stacking canvas, through an
// affine plus a residual grid (RGB and mono), through the affine alone (mono)
// and through a wide-field warp
// (RGB), at one thread and at all threads. Rate: canvas megapixels per second
// (items/s); cpu_s: CPU seconds of all threads per run.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>

#include "fixtures/random.h"
#include "noisy_frame.h"
#include "resident_memory.h"
#include "registration/warp_field.h"
#include "stacking/resampling.h"

namespace {

using velmora::imaging::ImageBuffer;
using velmora::stacking::Affine;

// The frames, the residual grid and the warp field all take their size from these two constants,
// so they describe the same frame.
constexpr std::uint64_t kWidth = 6000;
constexpr std::uint64_t kHeight = 4000;

// The noisy sky Light as it comes from a mono camera (the stacking run's case).
const ImageBuffer& monoLight() {
    // Rendered on first use and kept for later runs. light() uses the same seed, so its middle
    // channel equals this frame.
    static const ImageBuffer frame = velmora::bench::makeNoisyFrame(kWidth, kHeight, 21).image;
    return frame;
}

// The noisy sky Light as an RGB frame with channel-dependent gains.
const ImageBuffer& light() {
    static const ImageBuffer frame = [] {
        const ImageBuffer mono = velmora::bench::makeNoisyFrame(kWidth, kHeight, 21).image;
        ImageBuffer rgb;
        rgb.width = kWidth;
        rgb.height = kHeight;
        rgb.channels = 3;
        // The loop below writes all three samples of each pixel, so the buffer's earlier contents
        // do not matter.
        velmora::imaging::resizeForOverwrite(rgb.pixels, mono.pixels.size() * 3);
        for (std::size_t i = 0; i < mono.pixels.size(); ++i) {
            // Channels are interleaved: pixel i occupies samples 3i to 3i + 2.
            rgb.pixels[3 * i] = mono.pixels[i] * 0.9F;
            rgb.pixels[3 * i + 1] = mono.pixels[i];
            rgb.pixels[3 * i + 2] = mono.pixels[i] * 1.1F;
        }
        return rgb;
    }();
    return frame;
}

// The 2 x 2 matrix comes first and the shift last, unlike the row order of the homography in
// warpText(). With sin(0.4 degrees) = 0.00698, a 6000-pixel row drifts by about 42 pixels from end
// to end.
Affine dithered() {
    const double angle = 0.4 * std::numbers::pi / 180.0;
    return {std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle), 37.3, -21.8};
}

std::string gridText() {
    velmora::stacking::ResidualGrid grid;
    grid.sourceWidth = kWidth;
    grid.sourceHeight = kHeight;
    grid.referenceWidth = kWidth;
    grid.referenceHeight = kHeight;
    grid.columns = 17;
    grid.rows = 13;
    velmora::fixtures::Random random(4);
    // One dx and one dy for each of the 221 nodes. The fixed seed and draw order give the same
    // grid in each run.
    for (int k = 0; k < 17 * 13; ++k) {
        grid.dx.push_back(1.5 * random.normal());
        grid.dy.push_back(1.5 * random.normal());
    }
    return velmora::stacking::serializeResidualGrid(grid);
}

std::string warpText() {
    velmora::registration::WarpField warp;
    warp.sourceWidth = kWidth;
    warp.sourceHeight = kHeight;
    warp.referenceWidth = kWidth;
    warp.referenceHeight = kHeight;
    // Close to dithered(): the same shift and nearly the same turn, plus perspective. At (6000, 0)
    // the divisor 1.0006 moves x by about 3.6 pixels.
    warp.homography = {1.0005, -0.007, 37.3, 0.007, 0.9995, -21.8, 1e-7, -2e-7, 1.0};
    warp.mesh.width = kWidth;
    warp.mesh.height = kHeight;
    warp.mesh.cols = 17;
    warp.mesh.rows = 13;
    warp.mesh.enabled = true;
    velmora::fixtures::Random random(5);
    for (int k = 0; k < 17 * 13; ++k) {
        warp.mesh.dx.push_back(1.5 * random.normal());
        warp.mesh.dy.push_back(1.5 * random.normal());
    }
    return velmora::registration::serializeWarpField(warp);
}

// The callers build the text and the frame before this function starts, so neither rendering nor
// serializing is timed.
void run(benchmark::State& state, const std::string& text, const ImageBuffer& frame) {
    const auto threads = static_cast<std::uint64_t>(state.range(0));
    double cpu = 0.0;
    for (auto _ : state) {
        const double cpuBefore = velmora::bench::processCpuSeconds();
        ImageBuffer canvas = velmora::stacking::materializeRegistration(frame, dithered(), text, kWidth + 80,
                                                                         kHeight + 60, 20.0, 30.0, threads);
        benchmark::DoNotOptimize(canvas.pixels.data());
        // Read before the canvas goes out of scope: freeing it counts in the wall time but not in
        // cpu_s.
        cpu += velmora::bench::processCpuSeconds() - cpuBefore;
    }
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    // 6080 x 4060 = 24,684,800 canvas pixels per iteration. Channels are not counted, so an RGB
    // pixel and a mono pixel weigh the same in the rate.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>((kWidth + 80) * (kHeight + 60)));
}

void BM_MaterializeAffineGrid(benchmark::State& state) { run(state, gridText(), light()); }
void BM_MaterializeAffineGridMono(benchmark::State& state) { run(state, gridText(), monoLight()); }
// Same frame and affine as the mono grid case, so the difference between the two is the cost of
// the grid.
void BM_MaterializeAffineMono(benchmark::State& state) { run(state, std::string(), monoLight()); }
void BM_MaterializeWarpField(benchmark::State& state) { run(state, warpText(), light()); }

}  // namespace

// 0 = all hardware threads.
BENCHMARK(BM_MaterializeAffineGrid)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// UseRealTime() bases the rate on wall time; by default it would rest on the calling thread's CPU
// time and miss the work of the other threads.
BENCHMARK(BM_MaterializeAffineGridMono)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaterializeAffineMono)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaterializeWarpField)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
