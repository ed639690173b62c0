#pragma once
// The counter through which parallel work reports progress that never falls.

#include <cstdint>
#include <mutex>

namespace velmora::runtime {

// The one way parallel work reports progress. Workers finish items in any
// order; a worker that counts an item and reports it after another worker has
// counted and reported a later one would make the bar jump back. Here the
// count and its report happen under one lock, so reports leave in the order of
// their counts and a percent made from the count never falls.
//
// The report runs under the lock: it must not call back into the counter, and
// should be cheap next to one item (a progress-file write is).
class ProgressCounter {
public:
    explicit ProgressCounter(std::uint64_t total) noexcept : total_(total) {}
    ProgressCounter(const ProgressCounter&) = delete;
    ProgressCounter& operator=(const ProgressCounter&) = delete;

    // Counts `items` more finished items and calls report(done, total), done
    // being the count including them.
    template <typename Report>
    void finish(std::uint64_t items, const Report& report) {
        const std::lock_guard<std::mutex> guard(lock_);
        done_ += items;
        report(done_, total_);
    }

    template <typename Report>
    void finishOne(const Report& report) {
        finish(1, report);
    }

    std::uint64_t total() const noexcept { return total_; }

private:
    std::mutex lock_;
    std::uint64_t done_ = 0;
    const std::uint64_t total_;
};

}  // namespace velmora::runtime
