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
    const std::uint64_t wanted = std::max<std::uint64_t>(1, rows / std::max<std::uint64_t>(minimumRowsPerWorker, 1));
    const std::uint64_t hardware = runtime::hardwareThreads();
    const std::uint64_t limit = (workerCap != 0 && workerCap < hardware) ? workerCap : hardware;
    return std::min(wanted, limit);
}

}  // namespace velmora::stardetection
