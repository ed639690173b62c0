#pragma once
// Items worked on several lanes at once, their results handed over in item order on the calling thread.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/parallel.h"

namespace velmora::runtime {

// Calls produce(i, lane) for every i in [0, count) on `lanes` worker threads
// (lane in [0, lanes), the worker's own, say for a workspace), items claimed
// in index order; meanwhile the calling thread hands each result to
// consume(i, result) in index order as soon as it is there, so a slow item
// does not hold the others back. consume answers whether to go on: false ends
// the hand-over, and the lanes start no further item.
//
// Failures keep the order too: every result before the first item that threw
// is handed over, then that item's exception is rethrown on the caller once
// all lanes have finished (as a queue of futures taken in order would). An
// exception from consume ends the run the same way. The lanes start no item
// after a failure. One lane (or one item) runs in turn on the calling thread.
template <typename Produce, typename Consume>
void runLanesInOrder(std::uint64_t count, std::uint64_t lanes, const Produce& produce, const Consume& consume) {
    using Result = std::invoke_result_t<const Produce&, std::uint64_t, std::uint64_t>;
    if (lanes <= 1 || count <= 1) {
        for (std::uint64_t i = 0; i < count; ++i)
            if (!consume(i, produce(i, std::uint64_t{0}))) return;
        return;
    }
    struct Slot {
        std::optional<Result> result;
        std::exception_ptr failure;
        bool done = false;
    };
    std::vector<Slot> slots(static_cast<std::size_t>(count));
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> ended{false};  // a failure, or consume said stop
    const auto finish = [&](std::uint64_t i, std::optional<Result> result, std::exception_ptr failure) {
        if (failure) ended.store(true, std::memory_order_relaxed);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            Slot& slot = slots[static_cast<std::size_t>(i)];
            slot.result = std::move(result);
            slot.failure = std::move(failure);
            slot.done = true;
        }
        ready.notify_all();
    };
    const auto runLane = [&](std::uint64_t lane, const std::atomic<bool>& stop) {
        while (!ended.load(std::memory_order_relaxed) && !stop.load(std::memory_order_relaxed)) {
            const std::uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                finish(i, produce(i, lane), nullptr);
            } catch (...) {
                finish(i, std::nullopt, std::current_exception());
            }
        }
    };
    const auto handOver = [&] {
        for (std::uint64_t i = 0; i < count; ++i) {
            std::optional<Result> result;
            {
                std::unique_lock<std::mutex> lock(mutex);
                Slot& slot = slots[static_cast<std::size_t>(i)];
                ready.wait(lock, [&] { return slot.done; });
                if (slot.failure) std::rethrow_exception(slot.failure);
                result = std::move(slot.result);
                slot.result.reset();
            }
            if (!consume(i, std::move(*result))) break;
        }
        ended.store(true, std::memory_order_relaxed);
    };
    runOnWorkerThreads(
        std::min(lanes, count) + 1,
        [&](std::uint64_t worker, const std::atomic<bool>& stop) {
            if (worker != 0) {
                runLane(worker - 1, stop);
                return;
            }
            try {
                handOver();
            } catch (...) {
                ended.store(true, std::memory_order_relaxed);
                throw;
            }
        },
        CallerRole::runsWorkerZero);
}

}  // namespace velmora::runtime
