// Every live preview on one 24-megapixel 16-bit RGB star field published to
// the shared live cache (the Arcsinh previews read its 8-bit copy from the
// viewport cache), as a user moving sliders meets them: at fit (the whole
// document into 1200×800) and at 100 % (the whole document at 6000×4000),
// cold (the first preview after the source was published again) and warm (the
// same request with one setting moved, alternating between two values). Star
// Glow's cold figure includes its global analysis, also timed alone, and once
// more without it (coldAfterPrepare). Then one
// call of each synchronous ArrayBuffer apply on bands of the document, the
// time it holds the script thread. All threads, CPU; medians of 5 (3) runs.
//
// The field: the generated emission-nebula frame (stretched, sky gradient,
// noise, about 64 000 Moffat stars, a few saturated).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "caches/live_caches.h"
#include "effects/arcsinh_glue.h"
#include "effects/dynamic_contrast_glue.h"
#include "effects/milky_way_glue.h"
#include "effects/orton_glue.h"
#include "effects/star_glow_glue.h"
#include "effects/star_reduction_glue.h"
#include "fixtures/nebula_field.h"

namespace {

constexpr std::int32_t kWidth = 6000;
constexpr std::int32_t kHeight = 4000;
constexpr std::size_t kChunk = 4u << 20;

const velmora::fixtures::NebulaField& field() {
    static const velmora::fixtures::NebulaField f = velmora::fixtures::makeNebulaField(kWidth, kHeight, 78);
    return f;
}

// The field as the script sends it: little-endian 16-bit components.
const std::vector<std::uint8_t>& document16() {
    static const std::vector<std::uint8_t> bytes = [] {
        const std::vector<std::uint16_t>& rgb = field().rgb16;
        std::vector<std::uint8_t> out(rgb.size() * 2);
        for (std::size_t i = 0; i < rgb.size(); ++i) {
            out[2 * i] = static_cast<std::uint8_t>(rgb[i] & 0xFF);
            out[2 * i + 1] = static_cast<std::uint8_t>(rgb[i] >> 8);
        }
        return out;
    }();
    return bytes;
}

template <typename Begin, typename Chunk, typename Commit>
std::uint64_t transfer(const std::vector<std::uint8_t>& bytes, const std::string& metadata, const Begin& begin,
                       const Chunk& chunk, const Commit& commit) {
    const std::string token = begin(metadata);
    for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
        chunk(token + "|" + std::to_string(offset), bytes.data() + offset, std::min(kChunk, bytes.size() - offset));
    }
    return std::stoull(commit(token));
}

// A new publication of the field: every derived state of the old one is gone.
std::uint64_t publish() {
    return transfer(document16(), std::to_string(kWidth) + "|" + std::to_string(kHeight) + "|16",
                    VL_sharedLiveCacheBegin, VL_sharedLiveCacheChunkBuffer, VL_sharedLiveCacheCommit);
}

std::uint64_t publishViewport() {
    static const std::vector<std::uint8_t> rgb8 = velmora::fixtures::toRgb8(field().rgb16);
    VL_ArcsinhSourceCache& cache = VL_arcsinhViewportCache();
    const std::string name = "viewport";
    return transfer(
        rgb8, std::to_string(kWidth) + "|" + std::to_string(kHeight),
        [&](const std::string& m) { return VL_arcsinhCacheBegin(cache, name, m); },
        [&](const std::string& m, const std::uint8_t* data, std::size_t length) {
            return VL_arcsinhCacheChunkBuffer(cache, name, m, data, length);
        },
        [&](const std::string& t) { return VL_arcsinhCacheCommit(cache, name, t); });
}

enum class Zoom { fit, full };

// One effect's preview: its entry, the setting a slider moves with its two
// values, the settings every request carries, and the work a cold preview
// needs first (the Star Glow analysis).
struct Effect {
    std::function<std::string(const std::string&)> preview;
    std::string movedKey;
    double values[2];
    std::string fixedSettings;
    std::function<void(std::uint64_t)> prepare;
    bool viewportCache = false;
};

std::string request(std::uint64_t generation, Zoom zoom, const Effect& effect, int step) {
    const bool fit = zoom == Zoom::fit;
    return "{\"generation\":" + std::to_string(generation) +
           ",\"regionLeft\":0,\"regionTop\":0,\"regionRight\":6000,\"regionBottom\":4000,\"targetWidth\":" +
           (fit ? "1200" : "6000") + ",\"targetHeight\":" + (fit ? "800" : "4000") + ",\"" + effect.movedKey +
           "\":" + std::to_string(effect.values[step % 2]) + effect.fixedSettings + "}";
}

void analyseStarGlow(std::uint64_t generation) {
    VL_analyzeStarGlowCatalog("{\"generation\":" + std::to_string(generation) + "}");
}

const Effect& effectNamed(const std::string& name) {
    static const std::vector<std::pair<std::string, Effect>> effects = {
        {"Arcsinh", {VL_runArcsinhPreview, "stretchStrength", {50, 60}, ",\"sourceCache\":\"viewport\"", {}, true}},
        {"DynamicContrast", {VL_runDynamicContrastPreview, "strength", {70, 60}, "", {}}},
        {"MilkyWay", {VL_runMilkyWayPreview, "enhancementStrength", {35, 45}, "", {}}},
        {"Orton", {VL_runOrtonPreview, "glowStrength", {25, 35}, "", {}}},
        {"StarReduction", {VL_runStarReductionPreview, "smallReduction", {60, 70}, "", {}}},
        {"StarGlow", {VL_runStarGlowPreview, "starAmount", {60, 70}, "", analyseStarGlow}},
        {"AnalyzeStars", {VL_runAnalyzeStarsPreview, "detectionSensitivity", {55, 65}, "", {}}},
    };
    for (const auto& [n, e] : effects) {
        if (n == name) return e;
    }
    throw std::invalid_argument("no effect " + name);
}

std::uint64_t freshSource(const Effect& effect) { return effect.viewportCache ? publishViewport() : publish(); }

// `timePrepare` false leaves the work a cold preview needs first (Star Glow's
// analysis) out of the figure: the preview's own cold cost.
void coldPreview(benchmark::State& state, const std::string& name, Zoom zoom, bool timePrepare = true) {
    const Effect& effect = effectNamed(name);
    for (auto _ : state) {
        state.PauseTiming();
        const std::uint64_t generation = freshSource(effect);
        if (effect.prepare && !timePrepare) effect.prepare(generation);
        state.ResumeTiming();
        if (effect.prepare && timePrepare) effect.prepare(generation);
        benchmark::DoNotOptimize(effect.preview(request(generation, zoom, effect, 0)));
    }
}

void warmPreview(benchmark::State& state, const std::string& name, Zoom zoom) {
    const Effect& effect = effectNamed(name);
    const std::uint64_t generation = freshSource(effect);
    if (effect.prepare) effect.prepare(generation);
    effect.preview(request(generation, zoom, effect, 0));
    int step = 0;
    for (auto _ : state) benchmark::DoNotOptimize(effect.preview(request(generation, zoom, effect, ++step)));
}

void BM_StarGlowAnalysis(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::uint64_t generation = publish();
        state.ResumeTiming();
        analyseStarGlow(generation);
    }
}
BENCHMARK(BM_StarGlowAnalysis)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Publish16Bit24Mp(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(publish());
}
BENCHMARK(BM_Publish16Bit24Mp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One call of a synchronous ArrayBuffer apply, as the script thread waits on
// it: `rows` output rows of the 16-bit document from its middle, with the
// context rows the effect needs either side (Arcsinh needs none).
void syncApply(benchmark::State& state, int halo,
               std::vector<std::uint8_t> (*apply)(const std::string&, const std::uint8_t*, std::size_t)) {
    const auto rows = static_cast<int>(state.range(0));
    const int top = std::max(0, kHeight / 2 - rows / 2 - halo);
    const int bottom = std::min(kHeight, kHeight / 2 - rows / 2 + rows + halo);
    const std::size_t rowBytes = static_cast<std::size_t>(kWidth) * 3 * 2;
    const std::uint8_t* bytes = document16().data() + static_cast<std::size_t>(top) * rowBytes;
    const std::string request = "{\"width\":6000,\"height\":" + std::to_string(bottom - top) +
                                ",\"outputTop\":" + std::to_string(kHeight / 2 - rows / 2 - top) +
                                ",\"outputHeight\":" + std::to_string(rows) + ",\"componentSize\":16}";
    for (auto _ : state) {
        benchmark::DoNotOptimize(apply(request, bytes, static_cast<std::size_t>(bottom - top) * rowBytes));
    }
}

// Each run timed once, on its own, and only the aggregates of `repetitions` reported.
benchmark::internal::Benchmark* timedOnce(benchmark::internal::Benchmark* b, int repetitions) {
    return b->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
}

void BM_MilkyWayBufferApply(benchmark::State& state) {
    syncApply(state, velmora::milkyway::HaloRows(velmora::milkyway::DefaultSettings()), VL_applyMilkyWayBuffer);
}
BENCHMARK(BM_MilkyWayBufferApply)->Apply([](benchmark::internal::Benchmark* b) {
    timedOnce(b->Arg(64)->Arg(256)->Arg(1000), 3);
});

void BM_OrtonBufferApply(benchmark::State& state) {
    syncApply(state, velmora::orton::HaloRowsForRadius(velmora::orton::BlurRadius(velmora::orton::Settings{})),
              VL_applyOrtonBuffer);
}
BENCHMARK(BM_OrtonBufferApply)->Apply([](benchmark::internal::Benchmark* b) {
    timedOnce(b->Arg(64)->Arg(256)->Arg(1000), 3);
});

void BM_ArcsinhBufferApply(benchmark::State& state) { syncApply(state, 0, VL_applyArcsinhBuffer); }
BENCHMARK(BM_ArcsinhBufferApply)->Apply([](benchmark::internal::Benchmark* b) {
    timedOnce(b->Arg(1000)->Arg(4000), 3);
});

void registerPreviews() {
    for (const char* name :
         {"Arcsinh", "DynamicContrast", "MilkyWay", "Orton", "StarReduction", "StarGlow", "AnalyzeStars"}) {
        for (const auto& [zoomName, zoom] : {std::pair{"Fit", Zoom::fit}, std::pair{"Full", Zoom::full}}) {
            const std::string effect = name;
            const Zoom z = zoom;
            timedOnce(benchmark::RegisterBenchmark((effect + "/" + zoomName + "/cold").c_str(),
                                                   [effect, z](benchmark::State& s) { coldPreview(s, effect, z); }),
                      5);
            timedOnce(benchmark::RegisterBenchmark((effect + "/" + zoomName + "/warm").c_str(),
                                                   [effect, z](benchmark::State& s) { warmPreview(s, effect, z); }),
                      5);
            if (effectNamed(effect).prepare) {
                timedOnce(benchmark::RegisterBenchmark(
                              (effect + "/" + zoomName + "/coldAfterPrepare").c_str(),
                              [effect, z](benchmark::State& s) { coldPreview(s, effect, z, false); }),
                          5);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerPreviews();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
