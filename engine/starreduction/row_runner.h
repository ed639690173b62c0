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

// min(max(ceil(work / 98304), 1), min(hardware, 32), count); count >= 1.
constexpr std::uint64_t rowWorkerCount(std::uint64_t count, std::uint64_t work, std::uint64_t hardware) noexcept {
    const std::uint64_t wanted =
        std::max<std::uint64_t>(work / kWorkPerRowWorker + (work % kWorkPerRowWorker != 0 ? 1 : 0), 1);
    return std::min({wanted, std::min(std::max<std::uint64_t>(hardware, 1), kMaxRowWorkers), count});
}

// Calls body(begin, end) for worker k of T on [count k / T, count (k + 1) / T)
// and answers T; 1 without calling the body when count < 1. The first
// exception of any worker reaches the caller after all are joined.
template <typename Body>
std::uint64_t parallelForRows(std::int32_t count, std::uint64_t work, const Body& body) {
    if (count < 1) return 1;
    const auto n = static_cast<std::uint64_t>(count);
    const std::uint64_t workers = rowWorkerCount(n, work, runtime::hardwareThreads());
    if (workers == 1) {
        body(std::int32_t{0}, count);
        return 1;
    }
    runtime::runOnWorkerThreads(
        workers,
        [&](std::uint64_t k, const std::atomic<bool>& stop) {
            if (stop.load(std::memory_order_relaxed)) return;
            body(static_cast<std::int32_t>(n * k / workers), static_cast<std::int32_t>(n * (k + 1) / workers));
        },
        runtime::CallerRole::runsWorkerZero);
    return workers;
}

}  // namespace velmora::starreduction
