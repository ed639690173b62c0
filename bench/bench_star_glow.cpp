// Star Glow on a 24-megapixel star field held in the shared live cache: the
// global analysis (detection, measurement, admission, colour, ranks) and a
// warm 1024 x 683 preview of the whole document. All threads.
//
// The field: a sky gradient, noise, hot pixels, a satellite trail and 4000
// stars from faint to saturated.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "caches/live_caches.h"
#include "effects/star_glow_glue.h"
#include "jobs/star_glow_job.h"
#include "starglow/star_glow.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

namespace {

// Times Star Glow at several depths: the catalog analysis, the preview on CPU and GPU, a whole
// file job and the glow renderer alone. The analysis and the previews share one synthetic
// document, which publishOnce puts in the live cache on first use and which their requests name by
// its revision. The job writes the same pixels to a TIFF, and the renderer gets a hand-made
// catalog. The analysis row drops its cached result before each pass and the preview rows run the
// analysis untimed first, so no row relies on another having run.
constexpr std::int32_t kWidth = 6000;
constexpr std::int32_t kHeight = 4000;
constexpr std::size_t kChunk = 4u << 20;

std::vector<std::uint8_t> starField8() {
    std::vector<float> v(static_cast<std::size_t>(kWidth) * kHeight);
    std::uint64_t state = 91;
    // The top 53 bits of the state over 2^53 give a double in [0, 1). Seed and draw order are
    // fixed, so every run sees the same field; adding or removing a draw changes everything after
    // it.
    const auto uniform = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (std::int32_t y = 0; y < kHeight; ++y) {
        for (std::int32_t x = 0; x < kWidth; ++x) {
            // Three uniform draws have a summed variance of 3/12, so centring and doubling gives a
            // sigma of 1 within -3 to 3. Scaled by 0.004, that is about one 8-bit step.
            const double noise = (uniform() + uniform() + uniform() - 1.5) * 2.0;
            v[static_cast<std::size_t>(y) * kWidth + x] =
                static_cast<float>(0.06 + 0.05 * x / kWidth + 0.02 * y / kHeight + 0.004 * noise);
        }
    }
    for (int i = 0; i < 4000; ++i) {
        const double cx = 10 + uniform() * (kWidth - 20);
        const double cy = 10 + uniform() * (kHeight - 20);
        // An even draw in the exponent spreads the peaks evenly on a log scale, so faint stars
        // outnumber bright ones: a draw of 0.5 gives about 0.21, one near 1 about 1.5.
        const double peak = 0.03 * std::pow(50.0, uniform());
        const double sigma = 0.9 + 2.5 * uniform() * uniform();
        // At 4 sigma the Gaussian is down to exp(-8), about 0.0003 of the peak, which is under
        // half an 8-bit step even for a peak of 1.5. The extra pixel makes up for truncating the
        // centre to int.
        const int r = static_cast<int>(std::ceil(4 * sigma)) + 1;
        for (int y = std::max(0, static_cast<int>(cy) - r); y <= std::min(kHeight - 1, static_cast<int>(cy) + r); ++y) {
            for (int x = std::max(0, static_cast<int>(cx) - r); x <= std::min(kWidth - 1, static_cast<int>(cx) + r); ++x) {
                const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                v[static_cast<std::size_t>(y) * kWidth + x] += static_cast<float>(peak * std::exp(-d2 / (2 * sigma * sigma)));
            }
        }
    }
    for (int i = 0; i < 2000; ++i) v[static_cast<std::size_t>(uniform() * static_cast<double>(v.size() - 1))] = 1.0F;
    for (std::int32_t x = 0; x < kWidth; ++x) {
        const auto y = static_cast<std::size_t>(1000 + x * 0.3);
        if (y < static_cast<std::size_t>(kHeight)) v[y * kWidth + static_cast<std::size_t>(x)] += 0.2F;
    }
    std::vector<std::uint8_t> bytes(v.size() * 3);
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The sums can pass 1, so the clamp must come before the narrowing: 1.5 would round to 383
        // and wrap to 127, a grey core in a saturated star.
        const auto b = static_cast<std::uint8_t>(std::lround(std::clamp(v[i], 0.0F, 1.0F) * 255.0F));
        bytes[i * 3] = bytes[i * 3 + 1] = bytes[i * 3 + 2] = b;
    }
    return bytes;
}

std::uint64_t publishOnce() {
    static const std::uint64_t revision = [] {
        const std::vector<std::uint8_t> bytes = starField8();
        const std::string token = VL_sharedLiveCacheBegin(std::to_string(kWidth) + "|" + std::to_string(kHeight));
        // Offsets count bytes, not pixels: the 72,000,000 bytes go out as 17 full chunks and a
        // last one of 696,832.
        for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
            VL_sharedLiveCacheChunkBuffer(token + "|" + std::to_string(offset), bytes.data() + offset,
                                          std::min(kChunk, bytes.size() - offset));
        }
        return std::stoull(VL_sharedLiveCacheCommit(token));
    }();
    return revision;
}

void BM_GlobalAnalysis24Mp(benchmark::State& state) {
    const std::string request = "{\"generation\":" + std::to_string(publishOnce()) + "}";
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto& cache = VL_sharedLiveSourceCache();
            // The inner scope releases the lock before the clock restarts, so the analysis call
            // does not run with this thread holding the cache mutex.
            const std::lock_guard<std::mutex> lock(cache.mutex);
            // Only the analysis result is dropped; the published pixels stay, so the same
            // generation number remains usable in the next pass.
            cache.derived.starGlowAnalysis = {};
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(VL_analyzeStarGlowCatalog(request));
    }
}
BENCHMARK(BM_GlobalAnalysis24Mp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_WarmPreview1024x683(benchmark::State& state) {
    const std::uint64_t revision = publishOnce();
    VL_analyzeStarGlowCatalog("{\"generation\":" + std::to_string(revision) + "}");
    const std::string request = "{\"generation\":" + std::to_string(revision) +
                                ",\"targetWidth\":1024,\"targetHeight\":683,\"starAmount\":60}";
    for (auto _ : state) benchmark::DoNotOptimize(VL_runStarGlowPreview(request));
}
BENCHMARK(BM_WarmPreview1024x683)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same preview on the GPU (a software device admitted when there is no
// other), its pipeline built before timing.
void BM_WarmPreview1024x683Gpu(benchmark::State& state) {
    const std::uint64_t revision = publishOnce();
    VL_analyzeStarGlowCatalog("{\"generation\":" + std::to_string(revision) + "}");
    // The text stops inside an open string on purpose: each call appends a signature and the
    // closing quote and brace. Counting n up makes every timed request differ from the one before,
    // and with the CPU fallback off a CPU run cannot pass for a GPU figure.
    const std::string request = "{\"generation\":" + std::to_string(revision) +
                                ",\"targetWidth\":1024,\"targetHeight\":683,\"starAmount\":60,"
                                "\"processingDevice\":\"gpu\",\"allowCpuFallback\":false,\"renderSignature\":\"";
    int n = 0;
    VL_runStarGlowPreview(request + "warm\"}");
    for (auto _ : state) benchmark::DoNotOptimize(VL_runStarGlowPreview(request + std::to_string(++n) + "\"}"));
}
BENCHMARK(BM_WarmPreview1024x683Gpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The job on a 24 MP 16-bit TIFF, composite output. The input wait runs on a
// clock without sleeps, so the figure is the job's own work (decode, analysis,
// render, encode).
void BM_Job16Bit24MpTiff(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "velmora-bench-star-glow";
    std::filesystem::create_directories(dir);
    const std::vector<std::uint8_t> bytes = starField8();
    cv::Mat image(kHeight, kWidth, CV_16UC3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Multiplying by 257 repeats the byte in both halves of the sample, so 0 stays 0 and 255
        // becomes 65535. The flat index works because a newly allocated Mat has no gaps between
        // rows.
        reinterpret_cast<std::uint16_t*>(image.data)[i] = static_cast<std::uint16_t>(bytes[i] * 257);
    }
    const std::string input = (dir / "input.tif").string();
    cv::imwrite(input, image);
    const std::string job = (dir / "job.json").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // job file before the job reads it.
    std::ofstream(job) << "{\"type\":\"star-glow-native-job\",\"inputPath\":\"" << input << "\",\"outputPath\":\""
                       << (dir / "out.tif").string() << "\",\"outputMode\":\"final\",\"starAmount\":60}";
    auto now = std::chrono::steady_clock::time_point{};
    // A wait moves now forward instead of blocking, so a loop that polls until a deadline still
    // ends. Both lambdas hold now by reference, so it must outlive the clock.
    const VL_StarGlowJobClock clock{[&] { return now; }, [&](std::chrono::milliseconds ms) { now += ms; }};
    for (auto _ : state) benchmark::DoNotOptimize(VL_runStarGlowJobFile(job, clock));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Job16Bit24MpTiff)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The CPU renderer alone: 1500 planned glows over a 3000 x 2000 sky, one
// thread, no analysis (a catalog made by hand, ranks spread evenly).
void BM_RenderGlowLayer6Mp(benchmark::State& state) {
    constexpr std::int32_t w = 3000;
    constexpr std::int32_t h = 2000;
    const std::vector<float> sky(static_cast<std::size_t>(w) * h * 3, 0.12F);
    velmora::starglow::StarCatalog catalog;
    std::uint64_t seed = 5;
    const auto uniform = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    for (int i = 0; i < 1500; ++i) {
        velmora::starglow::CatalogStar star{};
        star.x = uniform() * w;
        star.y = uniform() * h;
        star.peak = 0.3 + 0.7 * uniform();
        star.flux = 5.0 + 60.0 * uniform();
        star.radius = star.coreRadius = 1.0 + 3.0 * uniform();
        star.relativeRadius = 1.0 + uniform();
        star.moffatBeta = 2.5;
        star.supportRadius = 4.0 * star.radius;
        // The amplitude is the height above the background of 0.1 set below, so the two values
        // must change together: a peak of 0.8 gives 0.7.
        star.modelAmplitude = star.peak - 0.1;
        star.background = 0.1;
        star.modelConfidence = star.evidence = star.detectorConfidence = star.isolation = 0.9;
        star.brightnessRank = star.sizeRank = uniform();
        star.sizeClass = static_cast<std::int32_t>(uniform() * 4);
        star.colorGainR = 1.2F;
        star.colorGainB = 0.8F;
        star.colorWeight = 1.0;
        catalog.stars.push_back(star);
    }
    velmora::starglow::Settings settings;
    settings.amount = 80.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            velmora::starglow::RenderGlowLayer(sky.data(), w, h, catalog, settings, nullptr, 0, 0));
    }
}
BENCHMARK(BM_RenderGlowLayer6Mp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // Set before any benchmark runs, which is why main is written out here. The final 0 keeps a
    // value the caller has already exported.
    setenv("VELMORA_GPU_ALLOW_SOFTWARE", "1", 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
