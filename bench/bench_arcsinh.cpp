// Arcsinh apply on a 24-megapixel 16-bit block, through the ArrayBuffer glue
// (conversion both ways included) and through the float engine alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "effects/arcsinh_glue.h"
#include "effects/arcsinh.h"

namespace {

constexpr std::int32_t kWidth = 6000;
constexpr std::int32_t kHeight = 4000;
// The cast widens the product to 64 bits before it is multiplied up into sample and byte counts.
constexpr std::uint64_t kPixels = static_cast<std::uint64_t>(kWidth) * kHeight;

// A faint sky with brighter structure, as a linear astro frame looks.
const std::vector<std::uint8_t>& block16() {
    // Built once on first use and then shared, so both benchmarks get identical input; call it
    // before the timed loop to keep generation out of the figure.
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> out(kPixels * 3 * 2);
        std::uint32_t state = 2024;
        for (std::size_t i = 0; i < out.size(); i += 2) {
            state = state * 1664525u + 1013904223u;
            // The top 12 bits give 0..4095, and a set top bit adds the top 14 bits. Half the
            // samples thus land in 0..2047 and the rest in 10240..20478, which still fits 16 bits.
            const std::uint32_t value = (state >> 20) + (state >> 31 ? (state >> 18) & 0x3FFF : 0);
            // Low byte first; the float benchmark reassembles samples in the same order.
            out[i] = static_cast<std::uint8_t>(value & 0xFF);
            out[i + 1] = static_cast<std::uint8_t>(value >> 8);
        }
        return out;
    }();
    return bytes;
}

// Width, height and sample size are literals here, so they must change together with kWidth,
// kHeight and the layout block16 builds.
const std::string kRequest = "{\"width\":6000,\"height\":4000,\"componentSize\":16,\"stretchStrength\":70,"
                             "\"blackPoint\":12,\"shadowProtection\":75,\"highlightProtection\":50,"
                             "\"vibrance\":20,\"saturation\":5,\"outputOpacity\":100}";

void megapixelsPerSecond(benchmark::State& state) {
    // Counts pixels, not channel samples: each iteration adds 24, and kIsRate divides the sum by
    // elapsed time.
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPixels / 1e6,
                                                benchmark::Counter::kIsRate);
}

void BM_ApplyArcsinhBuffer16Bit24Mp(benchmark::State& state) {
    const auto& bytes = block16();
    for (auto _ : state) benchmark::DoNotOptimize(VL_applyArcsinhBuffer(kRequest, bytes.data(), bytes.size()));
    megapixelsPerSecond(state);
}
BENCHMARK(BM_ApplyArcsinhBuffer16Bit24Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ArcsinhEngineFloat24Mp(benchmark::State& state) {
    std::vector<float> source(kPixels * 3);
    const auto& bytes = block16();
    // Conversion to 0..1 floats happens before timing starts, so 20478 becomes about 0.312 at no
    // measured cost.
    for (std::size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<float>(bytes[2 * i] | (bytes[2 * i + 1] << 8)) / 65535.0f;
    }
    std::vector<float> destination(source.size());
    velmora::arcsinh::Settings settings;
    // Strength and black point repeat the request's values; the other settings keep their
    // defaults.
    settings.stretchStrength = 70;
    settings.blackPoint = 12;
    velmora::arcsinh::Diagnostics diagnostics;
    for (auto _ : state) {
        // The count is in pixels, while both buffers hold three floats per pixel.
        velmora::arcsinh::ProcessFloat3(source.data(), destination.data(), kPixels, settings, &diagnostics, {});
        benchmark::DoNotOptimize(destination.data());
    }
    state.counters["workers"] = static_cast<double>(diagnostics.workerCount);
    megapixelsPerSecond(state);
}
BENCHMARK(BM_ArcsinhEngineFloat24Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
