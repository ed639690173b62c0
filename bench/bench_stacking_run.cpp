// Light development of the stacking run: 8 realistic 24-megapixel mono Lights
// (noisy_frame.h: sky gradient, noise, stars, hot pixels) calibrated with a
// master Bias, an exposure-scaled master Dark and a master Flat, and passed
// through a conversion callback, in the run's memory-bounded batches. The
// argument is the memory budget in MiB (0 = the 2 GiB default), which sets the
// job count at 32 bytes per pixel plus 32 MiB per job. Counters: developed
// megapixels per second, the job count, and the process's peak resident
// memory in MiB (cumulative over the program, so read it on the first row).
#include <benchmark/benchmark.h>


#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "noisy_frame.h"
#include "stacking/integration.h"
#include "stacking/stacking_engine.h"
#include "resident_memory.h"

namespace {

constexpr std::uint64_t kWidth = 6000;
constexpr std::uint64_t kHeight = 4000;
constexpr std::size_t kLights = 8;

using velmora::imaging::CalibrationFrame;
using velmora::imaging::ImageBuffer;
using velmora::imaging::MasterFrame;

const std::vector<CalibrationFrame>& lights() {
    static const std::vector<CalibrationFrame> frames = [] {
        std::vector<CalibrationFrame> made;
        for (std::size_t i = 0; i < kLights; ++i) {
            made.push_back({velmora::bench::makeNoisyFrame(kWidth, kHeight, 21 + i).image, 0, 120.0});
        }
        return made;
    }();
    return frames;
}

MasterFrame flatMaster(float level, double exposure, bool vignetted) {
    MasterFrame master;
    master.image.width = kWidth;
    master.image.height = kHeight;
    master.image.channels = 1;
    velmora::imaging::resizeForOverwrite(master.image.pixels, kWidth * kHeight);
    for (std::uint64_t y = 0; y < kHeight; ++y) {
        for (std::uint64_t x = 0; x < kWidth; ++x) {
            const double dx = (static_cast<double>(x) - 3000.0) / 3000.0;
            const double dy = (static_cast<double>(y) - 2000.0) / 3000.0;
            const double falloff = vignetted ? 1.0 - 0.3 * (dx * dx + dy * dy) : 1.0;
            master.image.pixels[y * kWidth + x] = static_cast<float>(level * falloff);
        }
    }
    master.role = 1;
    master.exposure = exposure;
    master.frameCount = 20;
    return master;
}

void BM_DevelopLights24Mp(benchmark::State& state) {
    velmora::imaging::CalibrationMasters masters;
    masters.bias = flatMaster(0.0077F, 0.0, false);
    masters.dark = flatMaster(0.0080F, 300.0, false);
    masters.flat = flatMaster(0.45F, 1.0, true);
    velmora::stacking::Settings settings;
    settings.memoryBudgetBytes = static_cast<std::uint64_t>(state.range(0)) * 1024 * 1024;
    const velmora::stacking::ConvertSource convert = [](std::size_t, ImageBuffer& image,
                                                        const velmora::imaging::CalibrationMasterView&,
                                                        std::string&) {
        for (float& v : image.pixels) v = std::isfinite(v) ? v * 65535.0F : v;
        return true;
    };
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<CalibrationFrame> batch = lights();
        state.ResumeTiming();
        const auto result = velmora::stacking::StackingEngine::run(
            std::move(batch), {}, {}, {}, settings, {}, {}, convert, {}, masters, {}, {}, {}, {});
        benchmark::DoNotOptimize(result.error.data());
    }
    state.counters["MP/s"] = benchmark::Counter(
        static_cast<double>(kLights * kWidth * kHeight) / 1e6 * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
    state.counters["jobs"] = static_cast<double>(velmora::stacking::chooseIntegrationThreads(
        settings.maxThreads, settings.memoryBudgetBytes, lights()));
    state.counters["peakMiB"] = velmora::bench::lifetimePeakMiB();
}
BENCHMARK(BM_DevelopLights24Mp)->Arg(900)->Arg(0)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
