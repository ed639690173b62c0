#pragma once
// Row-band parallel loops of the star detector and the per-thread worker cap they honour.

#include <atomic>
#include <cstdint>

#include "runtime/parallel.h"

namespace velmora::stardetection {

// The most workers any detection pass of the calling thread may use; 0 means
// the hardware thread count. It is per thread so that concurrent detections
// with different caps do not interfere.
std::uint64_t CurrentWorkerCap() noexcept;

// Installs a worker cap on the calling thread and puts the previous one back.
class WorkerCapScope {
public:
    explicit WorkerCapScope(std::uint64_t cap) noexcept;
    ~WorkerCapScope();
    WorkerCapScope(const WorkerCapScope&) = delete;
    WorkerCapScope& operator=(const WorkerCapScope&) = delete;

private:
    std::uint64_t previous_;
};

// Bands of at least the minimum rows each, claimed in turn, the caller among the workers.
inline constexpr runtime::SlicePolicy kBandPolicy{
    .wholeUnitsOnly = true, .caller = runtime::CallerRole::runsWorkerZero, .dynamic = true};

// max(1, rows / max(minimumRowsPerWorker, 1)), limited by the thread's worker
// cap when that is set and below the hardware count, else by the hardware count.
std::uint64_t WorkerCount(std::uint64_t rows, std::uint64_t minimumRowsPerWorker) noexcept;

// Runs body(begin, end, band) over consecutive bands of [0, rows), with band i
// covering [rows*i/n, rows*(i+1)/n), on as many workers as bands, the calling
// thread among them. A single band runs on the calling thread. The workers
// claim bands in turn rather than own one each: on a busy machine a thread
// that starts late would otherwise hold the whole pass up, while now the
// others take its band. The first exception of any band is rethrown after
// every thread has been joined. Returns the number of bands used.
template <typename Body>
std::uint64_t parallelDetectionRows(std::uint64_t rows, std::uint64_t minimumRowsPerWorker, const Body& body) {
    const std::uint64_t bands = WorkerCount(rows, minimumRowsPerWorker);
    if (bands < 2) {
        body(std::uint64_t{0}, rows, std::uint64_t{0});
        return 1;
    }
    // After a failed band the others stop claiming: its exception is what the caller gets.
    runtime::runSlices(kBandPolicy, bands, bands, [&](std::uint64_t band) {
        body(runtime::rangeSliceBegin(rows, bands, band), runtime::rangeSliceBegin(rows, bands, band + 1), band);
    });
    return bands;
}

}  // namespace velmora::stardetection
