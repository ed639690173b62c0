// Drizzle of 8 dithered 24-megapixel mono Lights (sky noise, gradient, stars,
// hot pixels) at scale 2 and pixfrac 0.7, one pass (average) and two passes
// (sigma-clip model and rejection), at all threads. Rate: input megapixels per
// second over all frames (items/s); peak_rss_mb is the process's high-water
// mark after the run, Lights included.

#include <benchmark/benchmark.h>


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

Group makeGroup(std::uint64_t width, std::uint64_t height) {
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
            r.valid = true;
            r.accepted = true;
            built.registrations.push_back(r);
        }
        return built;
}

// Frames of width x 2/3 width: 6000 is the real size, 1500 a quick look.
const Group& group(std::uint64_t width) {
    if (width == 6000) {
        static const Group full = makeGroup(6000, 4000);
        return full;
    }
    static const Group small = makeGroup(1500, 1000);
    return small;
}

void run(benchmark::State& state, std::int32_t method) {
    const auto width = static_cast<std::uint64_t>(state.range(0));
    const Group& g = group(width);
    velmora::stacking::Settings settings;
    settings.drizzle = true;
    settings.drizzleScale = 2.0;
    settings.drizzlePixfrac = 0.7;
    settings.integrationMethod = method;
    settings.drizzleFillSparseCoverage = true;
    settings.memoryBudgetBytes = std::uint64_t{16} << 30;
    for (auto _ : state) {
        const auto result = velmora::stacking::drizzleIntegrateGroup(g.lights, g.registrations, settings, {}, {}, {});
        if (!result.error.empty()) state.SkipWithError(result.error.c_str());
        benchmark::DoNotOptimize(result.science.pixels.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames * width * (width * 2 / 3)));
    state.counters["peak_rss_mb"] = velmora::bench::lifetimePeakMiB();
}

void BM_DrizzleOnePass(benchmark::State& state) { run(state, 5); }
void BM_DrizzleTwoPass(benchmark::State& state) { run(state, 1); }

}  // namespace

BENCHMARK(BM_DrizzleOnePass)->Arg(1500)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DrizzleTwoPass)->Arg(1500)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
