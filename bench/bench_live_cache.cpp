// Transfer and commit of a 24-megapixel 16-bit document in 4 MiB chunks, and
// a 1024 x 683 preview of it from the shared live source cache.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "caches/live_caches.h"
#include "caches/preview.h"

namespace {

constexpr std::int32_t kWidth = 6000;
constexpr std::int32_t kHeight = 4000;
constexpr std::size_t kChunk = 4u << 20;

// Built once on first use and shared by both benchmarks: 6000 x 4000 x 3 samples of 2 bytes,
// 144,000,000 bytes in all.
const std::vector<std::uint8_t>& document16() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(kWidth) * kHeight * 3 * 2);
        std::uint32_t state = 12345;
        for (std::size_t i = 0; i < out.size(); i += 2) {
            // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run.
            state = state * 1664525u + 1013904223u;
            out[i] = static_cast<std::uint8_t>(state >> 24);
            // The second byte of each sample is a ramp along the row: sample 0 gives 0, sample
            // 9000 gives 127 and the last, 17999, gives 254.
            out[i + 1] = static_cast<std::uint8_t>(((i / 2) % (kWidth * 3)) * 255 / (kWidth * 3));
        }
        return out;
    }();
    return bytes;
}

std::uint64_t transferAndCommit(const std::vector<std::uint8_t>& bytes) {
    const std::string token = VL_sharedLiveCacheBegin(std::to_string(kWidth) + "|" + std::to_string(kHeight) + "|16");
    for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
        // The last chunk is shorter: 34 full chunks leave 1,393,664 bytes for the 35th.
        const std::size_t length = std::min(kChunk, bytes.size() - offset);
        VL_sharedLiveCacheChunkBuffer(token + "|" + std::to_string(offset), bytes.data() + offset, length);
    }
    // The commit's reply is parsed as the decimal revision; std::stoull throws if it does not
    // start with a number.
    return std::stoull(VL_sharedLiveCacheCommit(token));
}

void BM_TransferAndCommit16Bit24Mp(benchmark::State& state) {
    // Fetched before the loop so that generating the samples is not timed.
    const auto& bytes = document16();
    for (auto _ : state) benchmark::DoNotOptimize(transferAndCommit(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_TransferAndCommit16Bit24Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Preview1024x683Of24Mp(benchmark::State& state) {
    // One commit outside the loop; its revision goes into the request as the generation.
    const std::uint64_t revision = transferAndCommit(document16());
    // The region repeats kWidth and kHeight as literals, so change them together.
    const std::string request = "{\"generation\":" + std::to_string(revision) +
                                ",\"regionLeft\":0,\"regionTop\":0,\"regionRight\":6000,\"regionBottom\":4000,"
                                "\"targetWidth\":1024,\"targetHeight\":683}";
    for (auto _ : state) benchmark::DoNotOptimize(VL_renderSharedLiveSourcePreview(request));
    // Counts preview output at 3 bytes per pixel, not the source bytes read.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024 * 683 * 3);
}
BENCHMARK(BM_Preview1024x683Of24Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
