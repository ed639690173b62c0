// Dynamic Contrast, Milky Way and Orton on a 24-megapixel night sky (gradient,
// band with dust, sky noise, stars, hot pixels, a trail): a 1024×683 preview
// of the whole cached document through the glue, and a 16-bit apply of the
// whole document in bands of 1000 rows (with their halo), as the script sends
// it. All threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "caches/live_caches.h"
#include "effects/dynamic_contrast_glue.h"
#include "effects/milky_way_glue.h"
#include "effects/orton_glue.h"
#include "fixtures/tone_sky.h"

namespace {

// The apply requests below spell the width out as the text 6000, so a change here must be made
// there too. The height is a whole number of bands: 4000 / 1000 gives four full ones.
constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kBandRows = 1000;

// Built on the first call and kept for the whole process, so every benchmark that reads it gets
// the same 144,000,000 bytes (6000 x 4000 x 3 samples x 2 bytes).
const std::vector<std::uint8_t>& document16() {
    static const std::vector<std::uint8_t> bytes = [] {
        const std::vector<float> sky = velmora::fixtures::toneSky(kWidth, kHeight, 2026);
        std::vector<std::uint8_t> out(sky.size() * 2);
        for (std::size_t i = 0; i < sky.size(); ++i) {
            // Samples must lie in 0 to 1, or the cast to 16 bits would wrap. A sample of 0.5 gives
            // 32767.5, which rounds to 32768 and is stored low byte first as 0x00, 0x80.
            const auto v = static_cast<std::uint16_t>(std::lround(sky[i] * 65535.0));
            out[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
            out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        return out;
    }();
    return bytes;
}

// The 16-bit document in the shared cache (its RGB8 copy serves previews).
std::uint64_t cachedRevision() {
    // Publishes once per process: begin gives a token, one chunk at offset 0 carries the whole
    // document, and commit returns the revision as decimal text. Later calls return the same
    // number, so requests from different benchmarks name the same cached document.
    static const std::uint64_t revision = [] {
        const std::vector<std::uint8_t>& bytes = document16();
        const std::string token = VL_sharedLiveCacheBegin(std::to_string(kWidth) + "|" + std::to_string(kHeight) + "|16");
        VL_sharedLiveCacheChunkBuffer(token + "|0", bytes.data(), bytes.size());
        return std::stoull(VL_sharedLiveCacheCommit(token));
    }();
    return revision;
}

// The settings text is spliced in before the closing brace, so it must be empty or start with a
// comma. The target keeps the document's shape: 1024 x 4000 / 6000 is 682.7, rounded to 683.
std::string previewRequest(const std::string& settings) {
    return "{\"generation\":" + std::to_string(cachedRevision()) + ",\"targetWidth\":1024,\"targetHeight\":683" +
           settings + "}";
}

// The counter holds all megapixels processed, and kIsRate divides them by the measured time: 10
// passes over 24 MP in 2 s show as 120 MP/s.
void report(benchmark::State& state, double pixels) {
    state.counters["MP/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * pixels / 1e6, benchmark::Counter::kIsRate);
}

void BM_DynamicContrastPreview1024(benchmark::State& state) {
    const std::string request = previewRequest(",\"strength\":70");
    VL_runDynamicContrastPreview(request);  // the LUT of this revision is built once, before timing
    for (auto _ : state) benchmark::DoNotOptimize(VL_runDynamicContrastPreview(request));
}
// Timed by the wall clock, because the CPU time of the calling thread would miss work done on
// other threads.
BENCHMARK(BM_DynamicContrastPreview1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DynamicContrastLut24Mp(benchmark::State& state) {
    // Called only for its effect: the cache must hold the document before its pixels are read
    // below.
    cachedRevision();
    auto& cache = VL_sharedLiveSourceCache();
    for (auto _ : state) {
        // Calls the histogram builder directly instead of sending a preview request, so each pass
        // does the full count over 24,000,000 pixels.
        benchmark::DoNotOptimize(velmora::dynamiccontrast::BuildHistogram(
            cache.pixels.data(), static_cast<std::uint64_t>(kWidth) * kHeight, {}));
    }
    report(state, static_cast<double>(kWidth) * kHeight);
}
BENCHMARK(BM_DynamicContrastLut24Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MilkyWayPreview1024(benchmark::State& state) {
    // Building the request also publishes the document, which keeps that cost out of the timed
    // loop.
    const std::string request = previewRequest("");
    for (auto _ : state) benchmark::DoNotOptimize(VL_runMilkyWayPreview(request));
}
BENCHMARK(BM_MilkyWayPreview1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OrtonPreview1024(benchmark::State& state) {
    const std::string request = previewRequest("");
    for (auto _ : state) benchmark::DoNotOptimize(VL_runOrtonPreview(request));
}
BENCHMARK(BM_OrtonPreview1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each band: the rows [top, top + rows) with `halo` context rows either side.
template <typename Apply>
void applyInBands(int halo, const Apply& apply) {
    // Hands out pointers into the one shared document, so no band is copied here. The callback
    // gets the bytes, their length, the rows sent, the index of the first output row within them,
    // and the output row count.
    const std::vector<std::uint8_t>& bytes = document16();
    const std::size_t rowBytes = static_cast<std::size_t>(kWidth) * 3 * 2;
    for (int top = 0; top < kHeight; top += kBandRows) {
        const int rows = std::min(kBandRows, kHeight - top);
        // The halo is cut at the frame's edges. With a halo of 50, the band at 1000 sends rows 950
        // to 2049, a height of 1100 with output starting at row 50; the band at 0 sends 1050 rows
        // with output starting at row 0.
        const int first = std::max(0, top - halo);
        const int last = std::min(kHeight, top + rows + halo);
        apply(bytes.data() + static_cast<std::size_t>(first) * rowBytes,
              static_cast<std::size_t>(last - first) * rowBytes, last - first, top - first, rows);
    }
}

void BM_DynamicContrastApply16Bit24Mp(benchmark::State& state) {
    const std::uint64_t revision = cachedRevision();
    for (auto _ : state) {
        for (int top = 0; top < kHeight; top += kBandRows) {
            VL_DynamicContrastChunkResult result;
            // Unlike the other two applies, this one passes no document bytes: the generation
            // names the cached document and sourceTop places the band in it, so no halo is sent.
            VL_applyDynamicContrastChunk(result,
                                         "{\"generation\":" + std::to_string(revision) + ",\"width\":6000,\"height\":" +
                                             std::to_string(std::min(kBandRows, kHeight - top)) + ",\"sourceTop\":" +
                                             std::to_string(top) + ",\"componentSize\":16,\"strength\":70}",
                                         {});
            benchmark::DoNotOptimize(result.output.data());
        }
    }
    report(state, static_cast<double>(kWidth) * kHeight);
}
BENCHMARK(BM_DynamicContrastApply16Bit24Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MilkyWayApply16Bit24Mp(benchmark::State& state) {
    // The halo comes from the default settings, and the request names no others; a setting added
    // to the request would need its own halo.
    const int halo = velmora::milkyway::HaloRows(velmora::milkyway::DefaultSettings());
    for (auto _ : state) {
        applyInBands(halo, [](const std::uint8_t* bytes, std::size_t length, int height, int top, int rows) {
            benchmark::DoNotOptimize(VL_applyMilkyWayBuffer(
                "{\"width\":6000,\"height\":" + std::to_string(height) + ",\"outputTop\":" + std::to_string(top) +
                    ",\"outputHeight\":" + std::to_string(rows) + ",\"componentSize\":16}",
                bytes, length));
        });
    }
    report(state, static_cast<double>(kWidth) * kHeight);
}
BENCHMARK(BM_MilkyWayApply16Bit24Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OrtonApply16Bit24Mp(benchmark::State& state) {
    // The halo follows from the blur radius of default settings, so it changes with them without
    // an edit here.
    const int halo = velmora::orton::HaloRowsForRadius(velmora::orton::BlurRadius(velmora::orton::Settings{}));
    for (auto _ : state) {
        applyInBands(halo, [](const std::uint8_t* bytes, std::size_t length, int height, int top, int rows) {
            benchmark::DoNotOptimize(VL_applyOrtonBuffer(
                "{\"width\":6000,\"height\":" + std::to_string(height) + ",\"outputTop\":" + std::to_string(top) +
                    ",\"outputHeight\":" + std::to_string(rows) + ",\"componentSize\":16}",
                bytes, length));
        });
    }
    report(state, static_cast<double>(kWidth) * kHeight);
}
BENCHMARK(BM_OrtonApply16Bit24Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
