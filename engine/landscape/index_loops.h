#pragma once
// The sequence engines' index loops, thin adapters over the runtime's worker rule.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "runtime/parallel.h"

namespace velmora::landscape {

// Index loops of the sequence engines, thin adapters over the runtime's one
// parallel primitive. Indices are handed out one at a time from a shared
// counter, so frames with many or few stars and rows of sky or foreground
// balance. Threads are created per call and all joined before it returns; the
// first exception of a body stops the others from taking new indices and is
// rethrown on the caller after the joins. Bodies run concurrently on distinct
// indices and must write disjoint data.

// max(min(threadLimit, count), 1).
constexpr std::uint64_t indexLoopWorkers(std::uint64_t count, std::uint64_t threadLimit) noexcept {
    return std::max<std::uint64_t>(runtime::itemWorkerCount(count, threadLimit), 1);
}

// Calls body(i) once for every i in [0, count). One worker runs the indices in
// order on the calling thread.
template <typename Body>
void parallelForIndices(std::uint64_t count, std::uint64_t threadLimit, const Body& body) {
    runtime::runSlices(runtime::itemPolicy(threadLimit), count, indexLoopWorkers(count, threadLimit), body);
}

// As parallelForIndices, and tells progress(done) how many bodies have
// finished, always on the calling thread. Inline: after index i when i + 1 is a
// multiple of max(count / 20, 1) or equals count. Threaded: the caller polls
// every 50 ms and reports the finished count whenever it has changed, then
// count once more after a run without exception; nothing is reported before
// the first body is done, and nothing after a failure.
template <typename Body, typename Progress>
void parallelForIndicesWithProgress(std::uint64_t count, std::uint64_t threadLimit, const Body& body,
                                    const Progress& progress) {
    const std::uint64_t workers = indexLoopWorkers(count, threadLimit);
    if (workers == 1) {
        const std::uint64_t step = std::max<std::uint64_t>(count / 20, 1);
        for (std::uint64_t i = 0; i < count; ++i) {
            body(i);
            if ((i + 1) % step == 0 || i + 1 == count) progress(i + 1);
        }
        return;
    }
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> finished{0};
    // Worker 0 is the calling thread, which only polls; workers 1..n run bodies.
    runtime::runOnWorkerThreads(
        workers + 1,
        [&](std::uint64_t worker, const std::atomic<bool>& stop) {
            if (worker == 0) {
                std::uint64_t reported = 0;
                while (!stop.load(std::memory_order_acquire)) {
                    const std::uint64_t done = finished.load(std::memory_order_acquire);
                    if (done >= count) return;
                    if (done != reported) {
                        progress(done);
                        reported = done;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                return;
            }
            runtime::claimSlices(next, count, stop, [&](std::uint64_t i) {
                body(i);
                finished.fetch_add(1, std::memory_order_acq_rel);
            });
        },
        runtime::CallerRole::runsWorkerZero);
    progress(count);
}

}  // namespace velmora::landscape
