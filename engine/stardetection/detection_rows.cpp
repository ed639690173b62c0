/*
 * Keeps a worker cap for each thread, which nested scopes replace and put back in reverse order,
 * and sizes the detector's row passes by it.
 */
#include "stardetection/detection_rows.h"

#include <algorithm>

namespace velmora::stardetection {
namespace {

thread_local std::uint64_t workerCap = 0;

}  // namespace

std::uint64_t CurrentWorkerCap() noexcept { return workerCap; }

WorkerCapScope::WorkerCapScope(std::uint64_t cap) noexcept : previous_(workerCap) { workerCap = cap; }

WorkerCapScope::~WorkerCapScope() { workerCap = previous_; }

std::uint64_t WorkerCount(std::uint64_t rows, std::uint64_t minimumRowsPerWorker) noexcept {
    runtime::SlicePolicy policy = kBandPolicy;
    policy.unitsPerWorker = minimumRowsPerWorker;
    // With 100 rows and a minimum of 30, three workers result unless this cap or the hardware
    // allows fewer.
    policy.maxWorkers = workerCap;
    return runtime::workerCount(policy, rows, runtime::hardwareThreads());
}

}  // namespace velmora::stardetection
