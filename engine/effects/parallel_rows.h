#pragma once
// The row runner of the tone engines: a range of rows (or columns, pixels,
// histogram chunks) cut into contiguous slices, one thread per slice, slice 0
// on the calling thread. Small work stays on the caller alone.

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "runtime/parallel.h"

namespace velmora::effects {

// Pixels of work that justify one more thread, and the thread cap.
inline constexpr std::uint64_t kPixelsPerRowWorker = 65536;
inline constexpr std::uint64_t kMaxRowWorkers = 32;
inline constexpr runtime::SlicePolicy kRowPolicy{
    .unitsPerWorker = kPixelsPerRowWorker, .maxWorkers = kMaxRowWorkers, .caller = runtime::CallerRole::runsWorkerZero};

// min(max(ceil(pixels / 65536), 1), min(hardware, 32), rows), with a hardware
// count of 0 taken as 1. Only called with rows > 0.
constexpr std::uint64_t parallelRowsWorkerCount(std::uint64_t rows, std::uint64_t pixels,
                                                std::uint64_t hardware) noexcept {
    return runtime::workerCount(kRowPolicy, pixels, hardware, rows);
}

// First row of slice k when slices are `per` rows long: min(k * per, rows),
// without forming an overflowing product.
constexpr std::uint64_t parallelRowsSliceBegin(std::uint64_t rows, std::uint64_t per, std::uint64_t k) noexcept {
    return runtime::chunkSliceBegin(rows, per, k);
}

// Calls body(begin, end), end exclusive, once per non-empty slice of [0, rows)
// and answers the number of workers used (1 for no rows, without calling the
// body). The first exception of any slice reaches the caller after every
// thread has been joined; slices not yet begun are then skipped.
// A cap on the row runner's workers for the passes the constructing thread
// runs while the scope lives (0: none; the innermost scope holds). A chain of
// dozens of short passes over a small plane spends more on starting and
// waiting for threads than on the work they would share.
class RowWorkerCap {
public:
    explicit RowWorkerCap(std::uint64_t cap) noexcept : previous_(current()) { current() = cap; }
    ~RowWorkerCap() { current() = previous_; }
    RowWorkerCap(const RowWorkerCap&) = delete;
    RowWorkerCap& operator=(const RowWorkerCap&) = delete;

    static std::uint64_t& current() noexcept {
        thread_local std::uint64_t cap = 0;
        return cap;
    }

private:
    std::uint64_t previous_;
};

template <typename Body>
std::uint64_t parallelRows(std::uint64_t rows, std::uint64_t pixels, const Body& body) {
    runtime::SlicePolicy policy = kRowPolicy;
    if (const std::uint64_t cap = RowWorkerCap::current(); cap != 0)
        policy.maxWorkers = std::min(policy.maxWorkers, cap);
    return runtime::parallelSlices(policy, runtime::SliceShape::chunked, rows, pixels, body);
}

}  // namespace velmora::effects
