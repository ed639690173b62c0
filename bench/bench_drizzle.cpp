// Drizzle of 8 dithered 24-megapixel mono Lights (sky noise, gradient, stars,
// hot pixels) at scale 2 and pixfrac 0.7, one pass (average) and two passes
// (sigma-clip model and rejection), at all threads, with dithers only (drops
// stay axis-aligned) and with a field rotation of up to 1.5 degrees. Rate:
// input megapixels per second over all frames (items/s); cpu_s: CPU seconds of
// all threads per run, which a loaded machine does not inflate as it does wall
// time; peak_rss_mb: the process's high-water mark after the run, Lights
// included.

#include <benchmark/benchmark.h>


#include <cmath>
#include <vector>

#include "fixtures/random.h"
#include "noisy_frame.h"
#include "stacking/drizzle.h"
#include "resident_memory.h"

namespace {

using velmora::imaging::CalibrationFrame;
using velmora::stacking::Registration;

constexpr std::size_t kFrames = 8;

struct Group {
    std::vector<CalibrationFrame> lights;
    std::vector<Registration> registrations;
};

Group makeGroup(std::uint64_t width, std::uint64_t height, bool rotated) {
        Group built;
        const velmora::imaging::ImageBuffer base = velmora::bench::makeNoisyFrame(width, height, 21).image;
        velmora::fixtures::Random random(3);
        for (std::size_t k = 0; k < kFrames; ++k) {
            CalibrationFrame frame;
            frame.image = base;  // same sky; the dithers differ
            built.lights.push_back(std::move(frame));
            Registration r;
            r.dx = k == 0 ? 0.0 : 6.0 * (random.uniform() - 0.5);
            r.dy = k == 0 ? 0.0 : 6.0 * (random.uniform() - 0.5);
            if (rotated && k != 0) {
                const double angle = (random.uniform() - 0.5) * 3.0 * 3.14159265358979 / 180.0;
                r.a = std::cos(angle);
                r.b = -std::sin(angle);
                r.c = std::sin(angle);
                r.d = std::cos(angle);
            }
            r.valid = true;
            r.accepted = true;
            built.registrations.push_back(r);
        }
        return built;
}

// Frames of width x 2/3 width: 6000 is the real size, 1500 a quick look.
// One group is resident at a time.
const Group& group(std::uint64_t width, bool rotated) {
    static Group held;
    static std::uint64_t heldWidth = 0;
    static bool heldRotated = false;
    if (heldWidth != width || heldRotated != rotated) {
        held = {};
        held = makeGroup(width, width * 2 / 3, rotated);
        heldWidth = width;
        heldRotated = rotated;
    }
    return held;
}

void run(benchmark::State& state, std::int32_t method) {
    const auto width = static_cast<std::uint64_t>(state.range(0));
    const Group& g = group(width, state.range(1) != 0);
    velmora::stacking::Settings settings;
    settings.drizzle = true;
    settings.drizzleScale = 2.0;
    settings.drizzlePixfrac = 0.7;
    settings.integrationMethod = method;
    settings.drizzleFillSparseCoverage = true;
    settings.memoryBudgetBytes = std::uint64_t{16} << 30;
    double cpu = 0.0;
    for (auto _ : state) {
        const double cpuBefore = velmora::bench::processCpuSeconds();
        const auto result = velmora::stacking::drizzleIntegrateGroup(g.lights, g.registrations, settings, {}, {}, {});
        if (!result.error.empty()) state.SkipWithError(result.error.c_str());
        benchmark::DoNotOptimize(result.science.pixels.data());
        cpu += velmora::bench::processCpuSeconds() - cpuBefore;
    }
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames * width * (width * 2 / 3)));
    state.counters["peak_rss_mb"] = velmora::bench::lifetimePeakMiB();
}

void BM_DrizzleOnePass(benchmark::State& state) { run(state, 5); }
void BM_DrizzleTwoPass(benchmark::State& state) { run(state, 1); }

}  // namespace

// Arguments: frame width, rotated (0 or 1).
BENCHMARK(BM_DrizzleOnePass)
    ->ArgsProduct({{1500, 6000}, {0, 1}})
    ->ArgNames({"width", "rotated"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_DrizzleTwoPass)
    ->ArgsProduct({{1500, 6000}, {0, 1}})
    ->ArgNames({"width", "rotated"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
