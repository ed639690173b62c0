#pragma once
// The engine's row runner: [0, count) cut into T contiguous ranges, one per
// worker, worker 0 on the calling thread. T grows by one per 98 304 units of
// work, capped at 32 and at the hardware thread count.

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "runtime/parallel.h"

namespace velmora::starreduction {

inline constexpr std::uint64_t kWorkPerRowWorker = 98304;
inline constexpr std::uint64_t kMaxRowWorkers = 32;
inline constexpr runtime::SlicePolicy kRowPolicy{
    .unitsPerWorker = kWorkPerRowWorker, .maxWorkers = kMaxRowWorkers, .caller = runtime::CallerRole::runsWorkerZero};

// min(max(ceil(work / 98304), 1), min(hardware, 32), count); count >= 1.
constexpr std::uint64_t rowWorkerCount(std::uint64_t count, std::uint64_t work, std::uint64_t hardware) noexcept {
    return runtime::workerCount(kRowPolicy, work, hardware, count);
}

// Calls body(begin, end) for worker k of T on [count k / T, count (k + 1) / T)
// and answers T; 1 without calling the body when count < 1. The first
// exception of any worker reaches the caller after all are joined.
template <typename Body>
std::uint64_t parallelForRows(std::int32_t count, std::uint64_t work, const Body& body) {
    if (count < 1) return 1;
    return runtime::parallelSlices(kRowPolicy, runtime::SliceShape::even, static_cast<std::uint64_t>(count), work,
                                   [&](std::uint64_t begin, std::uint64_t end) {
                                       body(static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end));
                                   });
}

}  // namespace velmora::starreduction
