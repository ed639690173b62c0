// Star Reduction and Star Glow on the generated 3000 x 2000 emission-nebula
// frame (red and teal emission, filaments, dust lanes, sky gradient, noise,
// about 16 000 stars, a few dozen saturated; stretched, 16-bit) held in the
// shared live cache: a 600 x 400 preview at 100 % and the whole-frame apply of
// each effect. All threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "caches/live_caches.h"
#include "effects/star_glow_glue.h"
#include "effects/star_reduction_glue.h"
#include "fixtures/nebula_field.h"
#include "jobs/star_glow_job.h"

namespace {

constexpr std::int32_t kWidth = 3000;
constexpr std::int32_t kHeight = 2000;
constexpr std::size_t kChunk = 4u << 20;
const std::string kRegion =
    ",\"regionLeft\":1200,\"regionTop\":800,\"regionRight\":1800,\"regionBottom\":1200,\"targetWidth\":600,"
    "\"targetHeight\":400";

const velmora::fixtures::NebulaField& field() {
    static const velmora::fixtures::NebulaField f = velmora::fixtures::makeNebulaField(kWidth, kHeight, 41);
    return f;
}

std::uint64_t publishOnce() {
    static const std::uint64_t revision = [] {
        const std::vector<std::uint16_t>& samples = field().rgb16;
        std::vector<std::uint8_t> bytes(samples.size() * 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            bytes[i * 2] = static_cast<std::uint8_t>(samples[i] & 0xFF);
            bytes[i * 2 + 1] = static_cast<std::uint8_t>(samples[i] >> 8);
        }
        const std::string token =
            VL_sharedLiveCacheBegin(std::to_string(kWidth) + "|" + std::to_string(kHeight) + "|16");
        for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
            VL_sharedLiveCacheChunkBuffer(token + "|" + std::to_string(offset), bytes.data() + offset,
                                          std::min(kChunk, bytes.size() - offset));
        }
        return std::stoull(VL_sharedLiveCacheCommit(token));
    }();
    return revision;
}

std::string generation() { return "{\"generation\":" + std::to_string(publishOnce()); }

// Detection, preparation and the pixel pass.
void BM_ReductionPreviewColdCaches(benchmark::State& state) {
    const std::string request = generation() + kRegion + ",\"reduction\":100,\"saturatedReduction\":100}";
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto& cache = VL_sharedLiveSourceCache();
            const std::lock_guard<std::mutex> lock(cache.mutex);
            cache.derived.starReductionDetection = {};
            cache.derived.starReductionPrepared = {};
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(VL_runStarReductionPreview(request));
    }
}
BENCHMARK(BM_ReductionPreviewColdCaches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The pixel pass alone, as while a slider moves.
void BM_ReductionPreviewWarmCaches(benchmark::State& state) {
    const std::string request = generation() + kRegion + ",\"reduction\":100,\"saturatedReduction\":100}";
    VL_runStarReductionPreview(request);
    for (auto _ : state) benchmark::DoNotOptimize(VL_runStarReductionPreview(request));
}
BENCHMARK(BM_ReductionPreviewWarmCaches)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole frame in 250-row bands, caches warm as after a preview.
void BM_ReductionApplyInBands(benchmark::State& state) {
    VL_runStarReductionPreview(generation() + kRegion + "}");
    for (auto _ : state) {
        for (std::int32_t top = 0; top < kHeight; top += 250) {
            benchmark::DoNotOptimize(VL_applyStarReductionBuffer(
                generation() + ",\"width\":3000,\"height\":250,\"sourceTop\":" + std::to_string(top) +
                    ",\"componentSize\":16}",
                {}));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(BM_ReductionApplyInBands)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_GlowAnalysis(benchmark::State& state) {
    const std::string request = generation() + "}";
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto& cache = VL_sharedLiveSourceCache();
            const std::lock_guard<std::mutex> lock(cache.mutex);
            cache.derived.starGlowAnalysis = {};
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(VL_analyzeStarGlowCatalog(request));
    }
}
BENCHMARK(BM_GlowAnalysis)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// After the analysis; each request is new, so no stored answer serves it.
void BM_GlowPreviewWarm(benchmark::State& state) {
    VL_analyzeStarGlowCatalog(generation() + "}");
    const std::string request = generation() + kRegion + ",\"starAmount\":80,\"glowStrength\":2,\"renderSignature\":\"";
    int n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(VL_runStarGlowPreview(request + std::to_string(++n) + "\"}"));
}
BENCHMARK(BM_GlowPreviewWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The job on the frame as a 16-bit TIFF, composite output. The input wait
// runs on a clock without sleeps, so the figure is the job's own work.
void BM_GlowJob(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "velmora-bench-stars-nebula";
    std::filesystem::create_directories(dir);
    cv::Mat image(kHeight, kWidth, CV_16UC3);
    const std::vector<std::uint16_t>& samples = field().rgb16;
    for (std::size_t i = 0; i < samples.size(); i += 3) {  // OpenCV keeps BGR
        auto* p = reinterpret_cast<std::uint16_t*>(image.data) + i;
        p[0] = samples[i + 2];
        p[1] = samples[i + 1];
        p[2] = samples[i];
    }
    const std::string input = (dir / "input.tif").string();
    cv::imwrite(input, image);
    const std::string job = (dir / "job.json").string();
    std::ofstream(job) << "{\"type\":\"star-glow-native-job\",\"inputPath\":\"" << input << "\",\"outputPath\":\""
                       << (dir / "out.tif").string()
                       << "\",\"outputMode\":\"final\",\"starAmount\":80,\"glowStrength\":2}";
    auto now = std::chrono::steady_clock::time_point{};
    const VL_StarGlowJobClock clock{[&] { return now; }, [&](std::chrono::milliseconds ms) { now += ms; }};
    for (auto _ : state) benchmark::DoNotOptimize(VL_runStarGlowJobFile(job, clock));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GlowJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
