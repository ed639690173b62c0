#pragma once
// The engines' threading: the one worker primitive, the one worker rule (a slicing policy) and the loops built on it.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <thread>
#include <vector>

#include "runtime/counting.h"

namespace velmora::runtime {

// The one way the engines run work on threads. Threads are created for the
// call and joined before it returns. A worker never lets an exception escape
// (that would terminate the host): the first exception of any worker, or the
// failure to start a thread, is kept, the other workers see `stop` raised and
// wind down at their next item, every started thread is joined, and then the
// exception is rethrown on the calling thread. By default the calling thread
// only waits; with CallerRole::runsWorkerZero it runs worker 0 itself once the
// other workers have started (under the same capture rule), which saves one
// thread per call for loops that are often small.
//
// task(worker, stop) is called once per worker, worker in [0, workers), from
// several threads at once; it must only read shared data and write its own.
enum class CallerRole { waits, runsWorkerZero };

template <typename Task>
void runOnWorkerThreads(std::uint64_t workers, const Task& task, CallerRole role = CallerRole::waits) {
    if (workers == 0) return;
    const std::uint64_t firstThreaded = role == CallerRole::runsWorkerZero ? 1 : 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> failureClaimed{false};
    std::exception_ptr failure;  // written by the single claimant, read after the joins
    const auto capture = [&](std::exception_ptr error) noexcept {
        if (!failureClaimed.exchange(true, std::memory_order_acq_rel)) failure = std::move(error);
        stop.store(true, std::memory_order_release);
    };

    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(workers - firstThreaded));  // nothing is running yet if this throws
    for (std::uint64_t worker = firstThreaded; worker < workers; ++worker) {
        if (stop.load(std::memory_order_acquire)) break;
        try {
            threads.emplace_back([&task, &stop, &capture, worker]() noexcept {
                try {
                    task(worker, static_cast<const std::atomic<bool>&>(stop));
                } catch (...) {
                    capture(std::current_exception());
                }
            });
        } catch (...) {
            capture(std::current_exception());
            break;
        }
    }
    // After a failure (a worker that threw, a thread that did not start) the
    // caller does not begin worker 0.
    if (firstThreaded == 1 && !stop.load(std::memory_order_acquire)) {
        try {
            task(std::uint64_t{0}, static_cast<const std::atomic<bool>&>(stop));
        } catch (...) {
            capture(std::current_exception());
        }
    }
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

// Runs `main` on the calling thread and `beside` on one more thread at the
// same time, or both in turn on the calling thread when `together` is false.
// Neither may write what the other reads.
template <typename Main, typename Beside>
void runBeside(bool together, const Main& main, const Beside& beside) {
    if (!together) {
        main();
        beside();
        return;
    }
    runOnWorkerThreads(
        2,
        [&](std::uint64_t worker, const std::atomic<bool>&) {
            if (worker == 0) {
                main();
            } else {
                beside();
            }
        },
        CallerRole::runsWorkerZero);
}

// The hardware thread count, at least 1.
inline std::uint64_t hardwareThreads() noexcept {
    const unsigned reported = std::thread::hardware_concurrency();
    return reported == 0 ? 1 : static_cast<std::uint64_t>(reported);
}

// ---------------------------------------------------------------------------
// The one worker rule. Every named loop of the engines is a policy value over
// the same three steps: how many workers its work earns (workerCount), where
// its slices begin (rangeSliceBegin for even slices, chunkSliceBegin for
// slices of a fixed length) and how they are run (runSlices, claimSlices).

struct SlicePolicy {
    // One worker per this many units of work (0 counts as 1). A part of a unit
    // left over earns a worker of its own unless `wholeUnitsOnly`.
    std::uint64_t unitsPerWorker = 1;
    bool wholeUnitsOnly = false;
    // The most workers; 0 means no cap of the loop's own.
    std::uint64_t maxWorkers = 0;
    // Whether the hardware thread count caps the workers too.
    bool hardwareBound = true;
    // Whether the calling thread runs worker 0 itself or only waits.
    CallerRole caller = CallerRole::waits;
    // Whether workers claim slices in turn from a shared counter, so unequal
    // slices balance, rather than worker k running slice k.
    bool dynamic = false;
};

// min(max(wanted, 1), cap, items): wanted is work / unitsPerWorker (rounded up,
// or down with wholeUnitsOnly); cap is maxWorkers and, when hardwareBound, the
// hardware count (0 taken as 1). `items` caps the count where a loop has fewer
// items than its work would earn workers; no items means 0 workers.
constexpr std::uint64_t workerCount(const SlicePolicy& policy, std::uint64_t work, std::uint64_t hardware,
                                    std::uint64_t items = std::numeric_limits<std::uint64_t>::max()) noexcept {
    const std::uint64_t units = std::max<std::uint64_t>(policy.unitsPerWorker, 1);
    const std::uint64_t wanted =
        std::max<std::uint64_t>(policy.wholeUnitsOnly ? work / units : ceilDiv(work, units), 1);
    std::uint64_t cap = policy.maxWorkers == 0 ? std::numeric_limits<std::uint64_t>::max() : policy.maxWorkers;
    if (policy.hardwareBound) cap = std::min(cap, std::max<std::uint64_t>(hardware, 1));
    return std::min({wanted, cap, items});
}

// First index of slice s of `slices` even slices of [0, count): s * count /
// slices, computed without forming that product, so any 64-bit count is safe
// (slices stays below 2^32).
constexpr std::uint64_t rangeSliceBegin(std::uint64_t count, std::uint64_t slices, std::uint64_t s) noexcept {
    const std::uint64_t quotient = count / slices;
    const std::uint64_t remainder = count % slices;
    return s * quotient + s * remainder / slices;
}

// First index of slice k when slices are `per` long: min(k * per, count),
// without forming an overflowing product.
constexpr std::uint64_t chunkSliceBegin(std::uint64_t count, std::uint64_t per, std::uint64_t k) noexcept {
    if (k != 0 && per > count / k) return count;
    return std::min(k * per, count);
}

// Worker side of a dynamic loop: claims slices from `next` and calls body(s)
// until none is left or `stop` is raised.
template <typename Body>
void claimSlices(std::atomic<std::uint64_t>& next, std::uint64_t slices, const std::atomic<bool>& stop,
                 const Body& body) {
    while (!stop.load(std::memory_order_relaxed)) {
        const std::uint64_t s = next.fetch_add(1, std::memory_order_relaxed);
        if (s >= slices) return;
        body(s);
    }
}

// Calls body(s) once for every slice s in [0, slices) under the policy: with
// one worker (or none) in order on the calling thread, so an exception reaches
// the caller directly; otherwise on `workers` workers (at most one a slice; a
// static policy needs one a slice), see runOnWorkerThreads. After a failure,
// slices not yet begun are skipped.
template <typename Body>
void runSlices(const SlicePolicy& policy, std::uint64_t slices, std::uint64_t workers, const Body& body) {
    if (workers <= 1) {
        for (std::uint64_t s = 0; s < slices; ++s) body(s);
        return;
    }
    if (policy.dynamic) {
        std::atomic<std::uint64_t> next{0};
        runOnWorkerThreads(
            std::min(workers, slices),
            [&](std::uint64_t, const std::atomic<bool>& stop) { claimSlices(next, slices, stop, body); },
            policy.caller);
        return;
    }
    runOnWorkerThreads(
        slices,
        [&](std::uint64_t s, const std::atomic<bool>& stop) {
            if (!stop.load(std::memory_order_relaxed)) body(s);
        },
        policy.caller);
}

// How a range is cut into one slice per worker: evenly, slice k being
// [count k / n, count (k + 1) / n), or in chunks of ceil(count / n), the last
// ones shorter or empty (and then skipped).
enum class SliceShape { even, chunked };

// Calls body(begin, end), end exclusive, on one slice of [0, count) per worker
// and answers the number of workers: those the work earns under the policy, at
// most count. One worker runs [0, count) on the calling thread; no items run
// nothing and answer 1. See runSlices for failures.
template <typename Body>
std::uint64_t parallelSlices(const SlicePolicy& policy, SliceShape shape, std::uint64_t count, std::uint64_t work,
                             const Body& body) {
    if (count == 0) return 1;
    const std::uint64_t workers = workerCount(policy, work, hardwareThreads(), count);
    if (workers == 1) {
        body(std::uint64_t{0}, count);
        return 1;
    }
    const std::uint64_t per = ceilDiv(count, workers);
    runSlices(policy, workers, workers, [&](std::uint64_t k) {
        if (shape == SliceShape::even) {
            body(rangeSliceBegin(count, workers, k), rangeSliceBegin(count, workers, k + 1));
            return;
        }
        const std::uint64_t begin = chunkSliceBegin(count, per, k);
        const std::uint64_t end = chunkSliceBegin(count, per, k + 1);
        if (begin < end) body(begin, end);
    });
    return workers;
}

// ---------------------------------------------------------------------------
// Item loop of registration: items are claimed one at a time from a shared
// counter, so unequal item costs balance. Every body writes only its own slot,
// so results do not depend on which thread ran which item.

// Items claimed one at a time, as many workers as the caller allows.
constexpr SlicePolicy itemPolicy(std::uint64_t threadCount) noexcept {
    return {.maxWorkers = std::max<std::uint64_t>(threadCount, 1), .hardwareBound = false, .dynamic = true};
}

// Number of workers: min(threadCount, count), a thread count of 0 counting as 1.
constexpr std::uint64_t itemWorkerCount(std::uint64_t count, std::uint64_t threadCount) noexcept {
    return workerCount(itemPolicy(threadCount), count, 1, count);
}

// Calls body(i) exactly once for every i in [0, count). With one worker the
// items run in order on the calling thread and an exception reaches the caller
// directly; otherwise see runOnWorkerThreads (after a failure, items not yet
// claimed are not run).
template <typename Body>
void parallelFor(std::uint64_t count, std::uint64_t threadCount, const Body& body) {
    if (count == 0) return;
    runSlices(itemPolicy(threadCount), count, itemWorkerCount(count, threadCount), body);
}

// ---------------------------------------------------------------------------
// Range loop of the stacking engine and the dense detector: [0, count) is cut
// into consecutive slices, one thread each. `grain` is the smallest number of
// items worth a slice of its own, so small ranges never start a thread.

// Number of slices: min(hardware, limit, ceil(count / grain)), where a limit of
// 0 means the hardware count and a grain of 0 counts as 1. Fewer than 2 slices
// means the whole range runs inline.
constexpr std::uint64_t rangeSliceCount(std::uint64_t count, std::uint64_t grain, std::uint64_t maxThreads,
                                        std::uint64_t hardware) noexcept {
    return workerCount({.unitsPerWorker = grain, .maxWorkers = maxThreads}, count, hardware, count);
}

// Calls body(begin, end), end exclusive, on disjoint consecutive slices that
// cover [0, count). One slice runs inline on the calling thread; otherwise see
// runOnWorkerThreads (after a failure, slices not yet begun are skipped).
template <typename Body>
void parallelForRange(std::uint64_t count, std::uint64_t grain, const Body& body, std::uint64_t maxThreads) {
    if (count == 0) return;
    const std::uint64_t slices = rangeSliceCount(count, grain, maxThreads, hardwareThreads());
    if (slices < 2) {
        body(std::uint64_t{0}, count);
        return;
    }
    runSlices({}, slices, slices,
              [&](std::uint64_t s) { body(rangeSliceBegin(count, slices, s), rangeSliceBegin(count, slices, s + 1)); });
}

}  // namespace velmora::runtime
