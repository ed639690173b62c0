// Star Reduction on a 24-megapixel 16-bit star field held in the shared live
// cache: a 1024 x 683 preview of the whole document with cold caches
// (detection, preparation and the pixel pass) and with warm caches (the pixel
// pass alone), the warm preview on the GPU, and the document-wide apply in 256-row bands. All threads.
//
// The field: a sky gradient, Gaussian noise, hot pixels, a satellite trail and
// 4000 stars from faint to saturated.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "caches/live_caches.h"
#include "effects/star_reduction_glue.h"

namespace {

// Times Star Reduction through its JSON entry points, on a synthetic 16-bit document that
// publishOnce builds and commits to the live cache once for all rows. Each request names that
// document by its revision. The rows differ in what is cached when the clock runs: the cold row
// empties the detection and preparation caches before each pass, while the others make one untimed
// preview first. That keeps them valid when a filter selects a single row or the order changes.
constexpr std::int32_t kWidth = 6000;
constexpr std::int32_t kHeight = 4000;
constexpr std::size_t kChunk = 4u << 20;

std::vector<std::uint8_t> starField16() {
    std::vector<float> v(static_cast<std::size_t>(kWidth) * kHeight);
    std::uint64_t state = 77;
    const auto uniform = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (std::int32_t y = 0; y < kHeight; ++y) {
        for (std::int32_t x = 0; x < kWidth; ++x) {
            const double gauss = (uniform() + uniform() + uniform() - 1.5) * 2.0;  // sky noise, sigma about 1
            v[static_cast<std::size_t>(y) * kWidth + x] =
                static_cast<float>(0.06 + 0.05 * x / kWidth + 0.02 * y / kHeight + 0.004 * gauss);
        }
    }
    for (int i = 0; i < 4000; ++i) {
        const double cx = 10 + uniform() * (kWidth - 20);
        const double cy = 10 + uniform() * (kHeight - 20);
        const double peak = 0.03 * std::pow(50.0, uniform());  // 0.03 to 1.5
        const double sigma = 0.9 + 2.5 * uniform() * uniform();
        const int r = static_cast<int>(std::ceil(4 * sigma)) + 1;
        for (int y = std::max(0, static_cast<int>(cy) - r); y <= std::min(kHeight - 1, static_cast<int>(cy) + r); ++y) {
            for (int x = std::max(0, static_cast<int>(cx) - r); x <= std::min(kWidth - 1, static_cast<int>(cx) + r); ++x) {
                const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                v[static_cast<std::size_t>(y) * kWidth + x] += static_cast<float>(peak * std::exp(-d2 / (2 * sigma * sigma)));
            }
        }
    }
    // Assigned after the stars are added, so a hot pixel is exactly 1.0 whatever lies beneath.
    // Draws may repeat an index, so 2000 is an upper limit.
    for (int i = 0; i < 2000; ++i) {  // hot pixels
        v[static_cast<std::size_t>(uniform() * static_cast<double>(v.size() - 1))] = 1.0F;
    }
    for (std::int32_t x = 0; x < kWidth; ++x) {  // a satellite trail
        // The trail falls 3 rows in 10 columns, from row 1000 to row 2799 at the right edge. The
        // check below matters only if the height is made smaller.
        const auto y = static_cast<std::size_t>(1000 + x * 0.3);
        if (y < static_cast<std::size_t>(kHeight)) v[y * kWidth + static_cast<std::size_t>(x)] += 0.2F;
    }
    std::vector<std::uint8_t> bytes(v.size() * 3 * 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto s = static_cast<std::uint16_t>(std::lround(std::clamp(v[i], 0.0F, 1.0F) * 65535.0F));
        for (std::size_t c = 0; c < 3; ++c) {
            // Samples are stored low byte first: 0x1234 becomes 0x34, 0x12. The three channels get
            // the same value, so the field is grey.
            bytes[(i * 3 + c) * 2] = static_cast<std::uint8_t>(s & 0xFF);
            bytes[(i * 3 + c) * 2 + 1] = static_cast<std::uint8_t>(s >> 8);
        }
    }
    return bytes;
}

std::uint64_t publishOnce() {
    // The static initialiser runs on the first call only, so later benchmarks reuse the revision
    // and the large byte buffer is freed once the commit is done. If stoull throws on a reply that
    // is not a number, the static stays unset and the next call tries again.
    static const std::uint64_t revision = [] {
        const std::vector<std::uint8_t> bytes = starField16();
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

std::string previewRequest(std::uint64_t revision) {
    // The region is the whole document in source pixels, written as literals that must follow
    // kWidth and kHeight. The target keeps the 3:2 shape: 1024 * 2 / 3 rounds to 683.
    return "{\"generation\":" + std::to_string(revision) +
           ",\"regionLeft\":0,\"regionTop\":0,\"regionRight\":6000,\"regionBottom\":4000,"
           "\"targetWidth\":1024,\"targetHeight\":683,\"reduction\":60}";
}

void clearStarCaches() {
    auto& cache = VL_sharedLiveSourceCache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    // Both results go under one lock, so no other holder of the mutex sees one cleared and the
    // other still present. The source pixels stay published.
    cache.derived.starReductionDetection = {};
    cache.derived.starReductionPrepared = {};
}

void BM_PreviewColdCaches(benchmark::State& state) {
    const std::string request = previewRequest(publishOnce());
    for (auto _ : state) {
        state.PauseTiming();
        // Runs while the clock is paused, so neither the wait for the lock nor the freeing of old
        // results counts as preview time.
        clearStarCaches();
        state.ResumeTiming();
        benchmark::DoNotOptimize(VL_runStarReductionPreview(request));
    }
}
BENCHMARK(BM_PreviewColdCaches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PreviewWarmCaches(benchmark::State& state) {
    const std::string request = previewRequest(publishOnce());
    VL_runStarReductionPreview(request);
    for (auto _ : state) benchmark::DoNotOptimize(VL_runStarReductionPreview(request));
}
BENCHMARK(BM_PreviewWarmCaches)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same preview on the GPU (a software device admitted when there is no
// other): warm star caches and a warm pipeline.
void BM_PreviewWarmCachesGpu(benchmark::State& state) {
    std::string request = previewRequest(publishOnce());
    // Turns the closing brace into a comma so that more fields can follow, which relies on
    // previewRequest ending in exactly that brace: 60} becomes 60, and the appended text closes
    // the object again.
    request.back() = ',';
    request += "\"processingDevice\":\"gpu\",\"allowCpuFallback\":false}";
    VL_runStarReductionPreview(request);
    for (auto _ : state) benchmark::DoNotOptimize(VL_runStarReductionPreview(request));
}
BENCHMARK(BM_PreviewWarmCachesGpu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Apply16Bit24MpInBands(benchmark::State& state) {
    const std::uint64_t revision = publishOnce();
    VL_runStarReductionPreview(previewRequest(revision));  // warm caches, as after a preview
    for (auto _ : state) {
        for (std::int32_t top = 0; top < kHeight; top += 256) {
            // 4000 rows make 15 full bands and a last one of 160, since 4000 - 3840 = 160; without
            // the minimum the last request would reach past the bottom row.
            const std::int32_t rows = std::min(256, kHeight - top);
            benchmark::DoNotOptimize(VL_applyStarReductionBuffer(
                "{\"generation\":" + std::to_string(revision) + ",\"width\":6000,\"height\":" + std::to_string(rows) +
                    ",\"sourceTop\":" + std::to_string(top) + ",\"componentSize\":16,\"reduction\":60}",
                {}));
        }
    }
    // Items are pixels, so the rate column reads as pixels per second over whole documents, not
    // per band; two iterations count 48,000,000.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(BM_Apply16Bit24MpInBands)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    setenv("VELMORA_GPU_ALLOW_SOFTWARE", "1", 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
